"""The filters built from Gaussian smoothing and derivatives: difference of
Gaussians, the structure tensor and its eigenvalues, the Hessian's
eigenvalues, anisotropy, and the one-call feature stack whose every channel is
its single filter's result."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxkit
from oracle import assert_bits_equal
from voxkit_cases import awkward

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

F32 = np.float32
MODES = ["constant", "nearest", "reflect", "mirror", "wrap"]
CVAL = 0.1
PAIRS = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))
GRADIENT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


@pytest.mark.parametrize("low, high", [(1.0, None), (0.7, 2.0), ((0.5, 1.0, 1.5), (1.0, 1.0, 3.0))])
def test_difference_of_gaussians_is_two_smoothings_and_one_subtraction(low, high):
    volume = awkward((8, 9, 10), 20)
    wide = tuple(1.6 * s for s in np.broadcast_to(low, 3)) if high is None else high
    expected = ndimage.gaussian_filter(volume, low, output=F32) - ndimage.gaussian_filter(volume, wide, output=F32)
    assert_bits_equal(voxkit.difference_of_gaussians(volume, low, high), expected)


def test_difference_of_gaussians_refuses_a_high_sigma_below_the_low():
    with pytest.raises(ValueError, match=r"^high_sigma: expected at least low_sigma"):
        voxkit.difference_of_gaussians(np.ones((4, 4, 4), F32), 2.0, 1.0)


@pytest.mark.parametrize("mode", MODES)
def test_structure_tensor_is_the_scipy_composition(mode, core_isa):
    volume = awkward((7, 9, 12), 21)
    sigma, rho = (1.0, 0.7, 1.3), 2.0
    g = [ndimage.gaussian_filter(volume, sigma, order=o, output=F32, mode=mode, cval=CVAL) for o in GRADIENT]
    for threads in (1, 3):
        s = voxkit.structure_tensor(volume, sigma, rho, mode=mode, cval=CVAL, kernels="scipy", threads=threads)
        for (a, b), got in zip(PAIRS, s):
            # NaN-ness only: which NaN scipy's passes return depends on its release.
            expected = ndimage.gaussian_filter(g[b] * g[a], rho, output=F32, mode=mode, cval=CVAL)
            assert_bits_equal(got, expected, what="%s threads=%d pair %s" % (core_isa, threads, (a, b)))


@pytest.mark.parametrize("mode", ["constant", "mirror"])
def test_structure_tensor_of_an_image_is_the_2d_scipy_composition(mode):
    image = awkward((11, 14), 25)
    sigma, rho = (1.0, 0.7), 1.5
    gy, gx = (ndimage.gaussian_filter(image, sigma, order=o, output=F32, mode=mode, cval=CVAL) for o in ((1, 0), (0, 1)))
    s = voxkit.structure_tensor(image, sigma, rho, mode=mode, cval=CVAL, kernels="scipy")
    assert type(s) is voxkit.StructureTensor2D
    for got, product in zip(s, (gy * gy, gy * gx, gx * gx)):
        assert_bits_equal(got, ndimage.gaussian_filter(product, rho, output=F32, mode=mode, cval=CVAL))
    values, vectors = voxkit.hessian_eigen(s)
    assert values.shape == (2,) + image.shape and vectors.shape == (2, 2) + image.shape
    m = np.stack([np.stack([s.syy, s.sxy], -1), np.stack([s.sxy, s.sxx], -1)], -2).astype(np.float64)
    expected = np.moveaxis(np.linalg.eigvalsh(m)[..., ::-1], -1, 0)
    np.testing.assert_allclose(values, expected, rtol=2e-7, atol=1e-7 * np.abs(m).max())


def fields():
    """Volumes whose structure tensors have repeated and zero eigenvalues: a
    constant (all 0), a ramp (rank one: two zeros), a radial bowl and noise."""
    z, y, x = np.mgrid[:12, :12, :12].astype(F32)
    return {
        "constant": np.full((12, 12, 12), 3.0, F32),
        "ramp": 2 * x + 1,
        "bowl": (x - 5.5) ** 2 + (y - 5.5) ** 2 + (z - 5.5) ** 2,
        "noise": np.random.default_rng(4).normal(size=(12, 12, 12)).astype(F32),
    }


@pytest.mark.parametrize("name", sorted(fields()))
def test_structure_tensor_eigenvalues_against_float64_eigvalsh(name):
    s = voxkit.structure_tensor(fields()[name], 1.0, 1.5, mode="nearest")
    values = voxkit.hessian_eigen(s, vectors=False)
    m = np.empty(values.shape[1:] + (3, 3))
    for c, (a, b) in enumerate(PAIRS):
        m[..., a, b] = m[..., b, a] = s[c]
    expected = np.linalg.eigvalsh(m)[..., ::-1]
    scale = np.abs(m).max(axis=(-1, -2), keepdims=False)
    error = np.abs(np.moveaxis(values, 0, -1) - expected).max(axis=-1)
    # float32 rounding of the inputs' solution, relative to the matrix's size.
    assert np.all(error <= 4 * np.finfo(F32).eps * scale + 1e-30)
    if name == "constant":
        assert np.all(values == 0)


@pytest.mark.parametrize("sigma, kernels", [(1.0, "exact"), ((0.8, 1.5, 2.0), "scipy")])
def test_hessian_eigenvalues_are_hessian_eigens_values(sigma, kernels, core_isa):
    """With solver="qr"; the closed form (the default) is test_closed_eigenvalues.py's."""
    volume = awkward((9, 10, 11), 22)
    expected, _ = voxkit.hessian_eigen(voxkit.hessian(volume, sigma, kernels=kernels, mode="mirror"))
    for threads in (1, 3):
        got = voxkit.hessian_eigenvalues(volume, sigma, kernels=kernels, mode="mirror", solver="qr", threads=threads)
        assert_bits_equal(got, expected, nan_payloads=True, what="%s threads=%d" % (core_isa, threads))
    h = voxkit.hessian(volume, sigma, kernels=kernels, mode="mirror")
    assert_bits_equal(voxkit.hessian_eigen(h, vectors=False, solver="qr"), expected, nan_payloads=True)


def test_anisotropy():
    values = np.array([[2.0, 5.0, 0.0, 3.0], [2.0, 0.0, 0.0, 3.0], [2.0, 0.0, 0.0, 0.0]], F32)
    got = voxkit.anisotropy(values)
    assert got.dtype == F32
    # (3, 3, 0): sqrt(3/2) * sqrt(6) / sqrt(18) = sqrt(1/2).
    np.testing.assert_allclose(got, [0.0, 1.0, 0.0, np.sqrt(0.5)], atol=1e-7)
    with pytest.raises(ValueError, match=r"^values: "):
        voxkit.anisotropy(np.ones((4, 5), F32))


def test_anisotropy_of_nan_and_infinite_eigenvalues():
    """A NaN eigenvalue leaves the anisotropy unknown (it gave 0, isotropic); infinities take the
    limit (one infinite eigenvalue: a single direction) without a RuntimeWarning (an error here)."""
    inf, nan = np.inf, np.nan
    values = np.array([[nan, inf, inf, inf, 1.0], [1.0, 0.0, 7.0, inf, nan], [1.0, 0.0, 3.0, inf, inf]], F32)
    got = voxkit.anisotropy(values)
    assert np.isnan(got[0]) and np.isnan(got[4])
    np.testing.assert_array_equal(got[1:4], [1.0, 1.0, 0.0])


SMALL = [0.7, 1.6]


def single(volume, name, sigma, **kw):
    """The channels a feature's single filter gives at one scale."""
    if name == "gaussian":
        return [voxkit.gaussian(volume, sigma, **kw)]
    if name == "laplace":
        return [voxkit.gaussian_laplace(volume, sigma, **kw)]
    if name == "gradient_magnitude":
        return [voxkit.gaussian_gradient_magnitude(volume, sigma, **kw)]
    if name == "difference_of_gaussians":
        return [voxkit.difference_of_gaussians(volume, 0.66 * sigma, sigma, **kw)]
    if name == "structure_tensor_eigenvalues":
        return list(voxkit.hessian_eigen(voxkit.structure_tensor(volume, sigma, 0.5 * sigma, **kw), vectors=False))
    return list(voxkit.hessian_eigenvalues(volume, sigma, **kw))


@pytest.mark.parametrize("mode", ["reflect", "constant"])
def test_every_channel_is_its_single_filter(mode):
    volume = awkward((10, 11, 12), 23)
    stack, names = voxkit.features(volume, SMALL, mode=mode, cval=CVAL, kernels="scipy", spacing=(2.0, 1.0, 1.0))
    assert stack.shape == (20,) + volume.shape and len(names) == 20
    expected = [
        channel
        for sigma in SMALL
        for name in voxkit._base.hints.FEATURES
        for channel in single(volume, name, sigma, mode=mode, cval=CVAL, kernels="scipy", spacing=(2.0, 1.0, 1.0))
    ]
    for c, (got, want) in enumerate(zip(stack, expected)):
        assert_bits_equal(got, want, nan_payloads=True, what=names[c])


def test_every_channel_of_an_image_is_its_single_filter():
    image = awkward((13, 17), 26)
    stack, names = voxkit.features(image, SMALL, kernels="scipy", spacing=(2.0, 1.0))
    # Two eigenvalues per eigen-feature: eight channels per scale.
    assert stack.shape == (16,) + image.shape and len(names) == 16
    assert names[4:8] == [
        "structure_tensor_eigenvalues[0](sigma=0.7)", "structure_tensor_eigenvalues[1](sigma=0.7)",
        "hessian_eigenvalues[0](sigma=0.7)", "hessian_eigenvalues[1](sigma=0.7)",
    ]
    expected = [
        channel
        for sigma in SMALL
        for name in voxkit._base.hints.FEATURES
        for channel in single(image, name, sigma, kernels="scipy", spacing=(2.0, 1.0))
    ]
    # The 2x2 eigenvalues give every NaN as the default quiet NaN, so NaN bits compare too.
    for c, (got, want) in enumerate(zip(stack, expected)):
        assert_bits_equal(got, want, nan_payloads=True, what=names[c])


def test_a_subset_of_names_into_a_memmap(tmp_path):
    volume = awkward((8, 9, 10), 24)
    out = np.lib.format.open_memmap(tmp_path / "stack.npy", mode="w+", dtype=F32, shape=(8, 8, 9, 10))
    stack, names = voxkit.features(volume, [1.0, 2.0], ["hessian_eigenvalues", "gaussian"], out=out)
    assert stack is out
    assert names[:4] == ["hessian_eigenvalues[0](sigma=1)", "hessian_eigenvalues[1](sigma=1)",
                         "hessian_eigenvalues[2](sigma=1)", "gaussian(sigma=1)"]
    assert_bits_equal(out[3], voxkit.gaussian(volume, 1.0), nan_payloads=True)
    assert_bits_equal(out[4:7], voxkit.hessian_eigenvalues(volume, 2.0), nan_payloads=True)


# Subsets that leave the tensor without enough of the stack's channels for
# scratch, with a repeated scale (each copy its own channels).
SUBSETS = [
    (["structure_tensor_eigenvalues"], [1.0]),
    (["structure_tensor_eigenvalues", "difference_of_gaussians"], [0.7, 1.2]),
    (["difference_of_gaussians", "structure_tensor_eigenvalues", "laplace"], [1.3, 1.3]),
]


@pytest.mark.parametrize("names, sigmas", SUBSETS, ids=str)
@pytest.mark.parametrize("shape", [(7, 9, 8), (9, 11)], ids=str)
def test_every_channel_of_a_subset_is_its_single_filter(names, sigmas, shape):
    volume = awkward(shape, 27)
    stack, labels = voxkit.features(volume, sigmas, names, mode="nearest")
    expected = [c for sigma in sigmas for name in names for c in single(volume, name, sigma, mode="nearest")]
    assert len(stack) == len(expected) == len(labels)
    for c, (got, want) in enumerate(zip(stack, expected)):
        assert_bits_equal(got, want, nan_payloads=volume.ndim == 3, what=labels[c])


def test_the_stack_holds_its_scratch_in_its_own_channels():
    """Beyond the output, the whole stack allocates less than one volume in NumPy."""
    import tracemalloc

    volume = np.random.default_rng(5).normal(size=(24, 26, 28)).astype(F32)
    out = np.empty((20,) + volume.shape, F32)
    voxkit.features(volume, [1.0, 2.0], out=out, threads=1)
    tracemalloc.start()
    try:
        voxkit.features(volume, [1.0, 2.0], out=out, threads=1)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < volume.nbytes


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(sigmas=[]), ValueError, r"^sigmas: "),
        (dict(sigmas=[1.0, -1.0]), ValueError, r"^sigmas: "),
        (dict(sigmas=[float("nan")]), ValueError, r"^sigmas: "),
        (dict(names=["gaussian", "sobel"]), ValueError, r"^names: "),
        (dict(names="gaussian"), TypeError, r"^names: "),
        (dict(out=np.zeros((9, 6, 7, 8), F32)), ValueError, r"^out: "),
        (dict(out=np.zeros((10, 6, 7, 8))), TypeError, r"^out: "),
        (dict(mode="edge"), ValueError, r"^mode: "),
    ],
)
def test_bad_arguments_are_refused_before_any_work(kwargs, error, message):
    out = kwargs.pop("out", np.full((10, 6, 7, 8), 5.0, F32))
    before = out.copy()
    with pytest.raises(error, match=message):
        voxkit.features(np.ones((6, 7, 8), F32), **{"sigmas": [1.0], **kwargs}, out=out)
    assert np.array_equal(out, before)


def test_rho_is_checked():
    with pytest.raises(ValueError, match=r"^rho: expected a number >= 0 or three, got -1.0"):
        voxkit.structure_tensor(np.ones((4, 4, 4), F32), 1.0, -1.0)


@pytest.mark.parametrize("axis", [0, 2])
def test_zero_along_an_axis_is_no_smoothing_there(axis):
    """As for gaussian: the difference of Gaussians' sigmas and the structure tensor's rho may be 0 along an axis."""
    volume = awkward((8, 9, 10), 27)
    low, high = [0.8] * 3, [1.5] * 3
    low[axis] = high[axis] = 0.0
    expected = ndimage.gaussian_filter(volume, low, output=F32) - ndimage.gaussian_filter(volume, high, output=F32)
    assert_bits_equal(voxkit.difference_of_gaussians(volume, low, high), expected)
    rho = [1.2] * 3
    rho[axis] = 0.0
    g = [ndimage.gaussian_filter(volume, 1.0, order=o, output=F32) for o in GRADIENT]
    for (a, b), got in zip(PAIRS, voxkit.structure_tensor(volume, 1.0, rho, kernels="scipy")):
        assert_bits_equal(got, ndimage.gaussian_filter(g[b] * g[a], rho, output=F32))


def test_the_stack_without_the_shared_pass_gives_the_same_bits(monkeypatch):
    volume = awkward((8, 9, 10), 25)
    shared, _ = voxkit.features(volume, [1.0], mode="wrap")
    monkeypatch.setattr(voxkit._kernels.compiled, "feature_planes", lambda *a, **k: False)
    apart, _ = voxkit.features(volume, [1.0], mode="wrap")
    assert_bits_equal(apart, shared, nan_payloads=True)


def test_the_shared_pass_needs_a_target():
    from voxkit import _core
    from voxkit._kernels import weights as _weights

    table = [[_weights.weights(1.0, k, 4.0) for k in range(3)]] * 3
    with pytest.raises(ValueError, match=r"expected at least one target"):
        _core.gaussian.feature_planes(np.ones((3, 4, 5), F32), table, "reflect")


def test_the_eigenvalues_alone_refuse_outputs_sharing_memory():
    from voxkit import _core

    six = [np.ones((2, 3, 4), F32) for _ in range(6)]
    with pytest.raises(ValueError, match=r"^values: the outputs must not share memory with the components"):
        _core.eigen.eigenvalues(six, [six[0], np.empty_like(six[0]), np.empty_like(six[0])])
    with pytest.raises(ValueError, match=r"^values\[1\]: expected the shape"):
        _core.eigen.eigenvalues(six, [np.empty_like(six[0]), np.empty((2, 3, 5), F32), np.empty_like(six[0])])


@pytest.mark.parametrize("budget", [0, None], ids=["chunk by chunk", "merged rows"])
@pytest.mark.parametrize("mode", ["reflect", "constant", "wrap"])
@pytest.mark.parametrize("tensor", [True, False], ids=["with the tensor", "separable"])
def test_features_dask_merges_chunks_into_rows_and_splits_the_stack_back(budget, mode, tensor, monkeypatch):
    da = pytest.importorskip("dask.array")
    from voxkit._filters import gaussian as _gaussian

    if budget is not None:
        monkeypatch.setattr(_gaussian, "FEATURE_BLOCK_BYTES", budget)
    volume = awkward((20, 17, 23), 31)
    chunks = ((7, 6, 7), (6, 6, 5), (8, 7, 8))
    names = ["gaussian", "difference_of_gaussians", "laplace", "gradient_magnitude", "hessian_eigenvalues"]
    names += ["structure_tensor_eigenvalues"] if tensor else []
    lazy, labels = voxkit.features_dask(da.from_array(volume, chunks=chunks), [0.5, 0.8], names, mode=mode, cval=CVAL)
    assert lazy.chunks == ((len(labels),),) + chunks
    expected, same = voxkit.features(volume, [0.5, 0.8], names, mode=mode, cval=CVAL)
    assert labels == same
    # Merged, the filter runs on blocks of whole planes here: one per chunk along z.
    (layer,) = [layer for name, layer in lazy.dask.layers.items() if name.startswith("voxkern-features")]
    assert len(layer) == (27 if budget == 0 else 3)
    assert_bits_equal(lazy.compute(scheduler="sync"), expected)


@pytest.mark.parametrize("shape, chunks", [((11, 17), (6, 14)), ((63, 17), (3, 9)), ((18, 51), (14, 7))])
def test_two_dimensional_eigenvalues_on_dask_keep_the_nan_bits(shape, chunks):
    """Which NaN NumPy's float64 loops return depends on the block's length: the 2-D closed form
    returns one NaN, so the twin is the in-memory call bit for bit, NaN payloads included."""
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    image = awkward(shape, 24)
    expected = voxkit.hessian_eigenvalues(image, 1.2)
    assert np.isnan(expected).any()
    got = voxkit.hessian_eigenvalues_dask(da.from_array(image, chunks=chunks), 1.2).compute(scheduler="sync")
    assert_bits_equal(got, expected, nan_payloads=True)
    values, _ = voxkit.hessian_eigen(voxkit.hessian(image, 1.2))
    assert_bits_equal(values, expected, nan_payloads=True)


# ---- the 2-D stack in one pass per scale ----------------------------------------

# Enough rows that the shared pass cuts the image into bands for the threads.
IMAGE_2D = awkward((203, 131), 31)


def _eigen64_values(three):
    """The NumPy definition of the 2x2 eigenvalues, rounded once to float32."""
    with np.errstate(all="ignore"):
        return voxkit._kernels.planar.eigen64(*three)[0].astype(F32)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kernels, mode", [("exact", "reflect"), ("scipy", "constant"), ("exact", "wrap")])
def test_every_channel_of_an_image_is_its_single_filter_on_every_set(kernels, mode, threads, core_isa):
    stack, names = voxkit.features(IMAGE_2D, SMALL, mode=mode, cval=CVAL, kernels=kernels, threads=threads)
    kw = dict(mode=mode, cval=CVAL, kernels=kernels, threads=1)
    expected = [
        channel
        for sigma in SMALL
        for name in voxkit._base.hints.FEATURES
        for channel in single(IMAGE_2D, name, sigma, **kw)
    ]
    for c, (got, want) in enumerate(zip(stack, expected)):
        assert_bits_equal(got, want, nan_payloads=True, what=names[c])
    # The Hessian's eigenvalues against eigen64 of hessian's own components.
    for i, sigma in enumerate(SMALL):
        at = names.index("hessian_eigenvalues[0](sigma=%g)" % sigma)
        want = _eigen64_values(voxkit.hessian(IMAGE_2D, sigma, mode=mode, cval=CVAL, kernels=kernels))
        assert_bits_equal(stack[at : at + 2], want, nan_payloads=True, what="hessian_eigenvalues at %g" % sigma)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("spacing", [None, (2.0, 0.5)])
def test_hessian_eigenvalues_of_an_image_are_eigen64s(spacing, threads, core_isa):
    for sigma in (0.8, (1.5, 3.0)):
        h = voxkit.hessian(IMAGE_2D, sigma, spacing=spacing)
        got = voxkit.hessian_eigenvalues(IMAGE_2D, sigma, spacing=spacing, threads=threads)
        assert_bits_equal(got, _eigen64_values(h), nan_payloads=True)


@pytest.mark.parametrize("names", [["gaussian", "hessian_eigenvalues"], ["laplace"], ["gradient_magnitude", "gaussian"],
                                   ["structure_tensor_eigenvalues", "difference_of_gaussians"]], ids=str)
def test_the_2d_stack_without_the_shared_pass_gives_the_same_bits(names, monkeypatch):
    shared, _ = voxkit.features(IMAGE_2D, [1.0, 2.5], names, mode="mirror", threads=3)
    monkeypatch.setattr(voxkit._kernels.compiled, "planar_feature_planes", lambda *a, **k: False)
    apart, _ = voxkit.features(IMAGE_2D, [1.0, 2.5], names, mode="mirror", threads=3)
    assert_bits_equal(apart, shared, nan_payloads=True)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("band", [None, 1, 131 * 9], ids=["compiled", "bands of 4 r rows", "bands of 9 rows"])
def test_the_2d_tensor_by_bands_is_the_single_filter(mode, band, monkeypatch):
    # The compiled stage, or (for kernels it does not take) the Python bands.
    if band is not None:
        monkeypatch.setattr(voxkit._engine.separable, "TENSOR_BAND_PIXELS", band)
        monkeypatch.setattr(voxkit._kernels.compiled, "planar_tensor_values", lambda *a, **k: False)
    names = ["structure_tensor_eigenvalues"]
    for sigma in (0.7, 2.6):
        stack, _ = voxkit.features(IMAGE_2D, [sigma], names, mode=mode, cval=CVAL, threads=3)
        want = single(IMAGE_2D, names[0], sigma, mode=mode, cval=CVAL)
        assert_bits_equal(stack, np.stack(want), nan_payloads=True, what="sigma %g" % sigma)


# A tall image cut into several bands by the compiled tensor stage (the last
# one shorter than the reach), and one of fewer rows than the reach.
@pytest.mark.parametrize("shape", [(259, 600), (5, 23)], ids=["bands", "rows within reach"])
@pytest.mark.parametrize("mode", MODES)
def test_the_compiled_2d_tensor_stage_is_products_smoothed_and_solved(shape, mode, core_isa):
    from voxkit import _core
    from voxkit._engine import separable as _separable
    from voxkit._filters import gaussian as _gaussian

    gradient = np.stack([awkward(shape, 41), awkward(shape, 42)])
    gy, gx = gradient
    for rho in (0.5, 2.6):
        args = _gaussian._block_args(rho, None, mode, CVAL, 4.0, "exact", False, 2)
        plane, flat = _separable.lifted(gy, args)
        table = _separable.kernel_table(flat, _separable.SMOOTH, plane.shape)
        with np.errstate(all="ignore"):
            smoothed = [ndimage.gaussian_filter(p, rho, output=F32, mode=mode, cval=CVAL) for p in (gy * gy, gy * gx, gx * gx)]
        want = _eigen64_values(smoothed)
        for threads in (1, 3):
            got = gradient.copy()
            assert _core.gaussian.planar_tensor_values(got, table, mode, CVAL, threads=threads)
            assert_bits_equal(got, want, what="%s rho %g threads %d" % (core_isa, rho, threads))


def test_the_compiled_2d_tensor_stage_takes_symmetric_kernels_and_a_gradient_of_two():
    from voxkit import _core

    table = [[np.array([1.0]), None, None], [np.array([0.25, 0.5, 0.25]), None, None],
             [np.array([0.2, 0.5, 0.3]), None, None]]
    gradient = np.full((2, 6, 7), 3.0, F32)
    assert not _core.gaussian.planar_tensor_values(gradient, table, "reflect")
    assert (gradient == 3.0).all()
    with pytest.raises(ValueError, match=r"^gradient: expected the shape \(2, ny, nx\), got \(3, 6, 7\)"):
        _core.gaussian.planar_tensor_values(np.ones((3, 6, 7), F32), table, "reflect")


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("mode", ["reflect", "constant"])
def test_the_2d_shared_pass_smooths_with_its_own_kernels(mode, threads, core_isa):
    # The smoothing's kernels (scipy's) beside the exact derivatives' order 0,
    # in one pass: each output is gaussian's, and the Laplacian beside it its own.
    from voxkit import _core
    from voxkit._engine import separable as _separable
    from voxkit._filters import gaussian as _gaussian

    image = awkward((67, 45), 43)
    args = _gaussian._block_args(1.7, None, mode, CVAL, 4.0, "exact", False, 2)
    plane, flat = _separable.lifted(image, args)
    table = _separable.kernel_table(flat, _separable.PLANAR_SHARED[1:], plane.shape)
    own = _separable.kernel_table(flat, _separable.SMOOTH, plane.shape)
    assert not np.array_equal(own[1][0], table[1][0])
    smooth, laplace = np.empty((2, 1) + image.shape, F32)
    assert _core.gaussian.planar_feature_planes(
        plane, table, mode, CVAL, smooth=smooth, laplace=laplace, smooth_weights=[w[0] for w in own], threads=threads
    )
    assert_bits_equal(smooth[0], voxkit.gaussian(image, 1.7, mode=mode, cval=CVAL), nan_payloads=True)
    assert_bits_equal(laplace[0], voxkit.gaussian_laplace(image, 1.7, mode=mode, cval=CVAL), nan_payloads=True)


def test_the_2d_shared_pass_refuses_smoothing_kernels_of_other_lengths_or_forms():
    from voxkit import _core
    from voxkit._kernels import weights as _weights

    table = [[np.ones(1)] * 3] + [[_weights.weights(1.0, k, 4.0) for k in range(3)]] * 2
    out = np.full((1, 6, 7), 7.0, F32)
    with pytest.raises(ValueError, match=r"^smooth_weights\[1\]: expected as many weights as order 0 along the axis"):
        _core.gaussian.planar_feature_planes(np.ones((1, 6, 7), F32), table, "reflect", smooth=out,
                                             smooth_weights=[np.ones(1), np.ones(3) / 3, table[2][0]])
    lopsided = np.linspace(1.0, 2.0, len(table[1][0]))
    assert not _core.gaussian.planar_feature_planes(np.ones((1, 6, 7), F32), table, "reflect", smooth=out,
                                                    smooth_weights=[np.ones(1), lopsided, table[2][0]])
    assert (out == 7.0).all()


def test_the_2d_shared_pass_needs_a_target_and_the_identity_along_z():
    from voxkit import _core
    from voxkit._kernels import weights as _weights

    table = [[_weights.weights(1.0, k, 4.0) for k in range(3)]] * 3
    with pytest.raises(ValueError, match=r"expected at least one target"):
        _core.gaussian.planar_feature_planes(np.ones((1, 4, 5), F32), table, "reflect")
    # A z kernel other than [1.0] is not a 2-D image's: nothing is computed.
    out = np.full((1, 4, 5), 7.0, F32)
    assert not _core.gaussian.planar_feature_planes(np.ones((1, 4, 5), F32), table, "reflect", laplace=out)
    assert (out == 7.0).all()


MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, resource
    import numpy as np
    import voxkit

    # No temporaries before the measurement, and outputs whose every page is
    # touched: the peak so far is what the process holds.
    image = np.random.default_rng(0).standard_normal((2048, 2048), dtype=np.float32)
    stack = np.ones((16,) + image.shape, np.float32)
    values = np.ones((2,) + image.shape, np.float32)
    # Warm: the module, the threads, NumPy's and the allocator's own memory.
    voxkit.features(image[:64, :64], [1.0, 3.5], threads=4)
    voxkit.hessian_eigenvalues(image[:64, :64], 1.0, threads=4)
    grown = {{}}
    for name, call in [
        ("hessian_eigenvalues", lambda: voxkit.hessian_eigenvalues(image, 2.0, out=values, threads=4)),
        ("features", lambda: voxkit.features(image, [1.0, 3.5], out=stack, threads=4)),
    ]:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        call()
        grown[name] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / image.nbytes
    print(json.dumps(grown))
    """
)


def test_2d_eigenvalues_and_stack_stay_within_a_fraction_of_the_image():
    # Beyond input and output (out= given), a few rows per thread: today's
    # 35 images of float64 temporaries would show as growth many times the
    # image's bytes. Peak RSS only grows, so each call is measured against
    # the peak before it; the bounds leave room for the allocator.
    found = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT.format()], capture_output=True, text=True, timeout=300)
    assert found.returncode == 0, found.stderr
    grown = json.loads(found.stdout.strip().splitlines()[-1])
    assert grown["hessian_eigenvalues"] <= 0.25, grown
    assert grown["features"] <= 1.0, grown

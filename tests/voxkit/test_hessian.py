"""voxkit.hessian and hessian_eigen: scipy's derivatives bit for bit, the
component order made explicit, and the dask versions."""
import numpy as np
import pytest

import voxkern
import voxkit
from voxkit_cases import CHUNKINGS, F32, SHAPE, VOLUME, assert_same_bits, noise

da = pytest.importorskip("dask.array", reason="dask is not installed")
ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

NAMES = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")
ORDERS = {"hzz": (2, 0, 0), "hyz": (1, 1, 0), "hyy": (0, 2, 0), "hxz": (1, 0, 1), "hxy": (0, 1, 1), "hxx": (0, 0, 2)}
GAUSSIAN_MODES = ["constant", "nearest", "reflect", "mirror", "wrap"]


def module_eigen(six):
    """The module's twelve outputs for the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx)."""
    hzz, hyz, hyy, hxz, hxy, hxx = (np.ascontiguousarray(c, F32) for c in six)
    outs = [np.empty(hzz.shape, F32) for _ in range(12)]
    voxkern.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *outs)
    return np.stack(outs[:3]), np.stack(outs[3:]).reshape((3, 3) + hzz.shape)


@pytest.mark.parametrize("mode", GAUSSIAN_MODES)
@pytest.mark.parametrize("sigma", [1.5, (0.8, 2.0, 1.2)])
def test_each_component_is_scipys_gaussian_derivative(mode, sigma):
    # 0.3 is no float32: scipy extends its double line buffer with the double.
    h = voxkit.hessian(VOLUME.astype(np.float64), sigma, mode=mode, cval=0.3, kernels="scipy")
    assert isinstance(h, voxkit.Hessian) and h._fields == NAMES
    for name in NAMES:
        expected = ndimage.gaussian_filter(VOLUME, sigma, order=ORDERS[name], mode=mode, cval=0.3)
        assert_same_bits(getattr(h, name), expected)


def test_spacing_makes_sigma_and_derivatives_physical():
    spacing = (2.0, 0.5, 1.0)
    h = voxkit.hessian(VOLUME, 1.0, spacing=spacing, truncate=3.0, kernels="scipy")
    for name in NAMES:
        in_voxels = ndimage.gaussian_filter(VOLUME, (0.5, 2.0, 1.0), order=ORDERS[name], truncate=3.0)
        unit = F32(np.prod([s**k for s, k in zip(spacing, ORDERS[name])]))
        assert_same_bits(getattr(h, name), (in_voxels / unit).astype(F32))


def test_known_curvatures():
    z, y, x = np.mgrid[:16, :16, :16].astype(F32)
    h = voxkit.hessian(0.5 * x * x - y * z + 1.5 * z * z, 1.0, mode="nearest", kernels="scipy")
    inner = (slice(6, 10),) * 3
    expected = {"hzz": 3.0, "hyz": -1.0, "hyy": 0.0, "hxz": 0.0, "hxy": 0.0, "hxx": 1.0}
    for name, value in expected.items():
        np.testing.assert_allclose(getattr(h, name)[inner], value, atol=0.02)  # the sampled kernel: within 1 %


# ---- the component order ---------------------------------------------------------

SIX = [noise((4, 5, 6), 10 + i) for i in range(6)]


def test_a_bare_six_tuple_is_refused():
    with pytest.raises(TypeError, match=r"^hessian: six unnamed components are ambiguous: pass order='lower'"):
        voxkit.hessian_eigen(tuple(SIX))
    with pytest.raises(TypeError, match=r"ambiguous"):
        voxkit.hessian_eigen(np.stack(SIX))


def test_scikit_image_order_is_taken_when_named():
    feature = pytest.importorskip("skimage.feature", reason="scikit-image is not installed")
    volume = noise((10, 11, 12), 3)
    rc = feature.hessian_matrix(volume, sigma=1.5, order="rc", use_gaussian_derivatives=True)
    hzz, hyz, hxz, hyy, hxy, hxx = rc  # H00, H01, H02, H11, H12, H22 with axes z, y, x
    expected = module_eigen((hzz, hyz, hyy, hxz, hxy, hxx))
    for order in ("rc", "skimage"):
        for given in (rc, np.stack(rc)):
            values, vectors = voxkit.hessian_eigen(given, order=order)
            assert_same_bits(values, expected[0])
            assert_same_bits(vectors, expected[1])
    # The trap: the same tuple read as the lower triangle gives other numbers.
    wrong, _ = voxkit.hessian_eigen(rc, order="lower")
    assert not np.allclose(wrong, expected[0], atol=1e-3)


@pytest.mark.parametrize(
    "given",
    [
        pytest.param(voxkit.Hessian(*SIX), id="Hessian"),
        pytest.param(dict(zip(NAMES, SIX)), id="mapping"),
        pytest.param(SIX, id="list, order='lower'"),
        pytest.param(np.stack(SIX), id="stacked, order='lower'"),
    ],
)
def test_named_and_ordered_forms(given):
    order = "lower" if isinstance(given, (list, np.ndarray)) else None
    values, vectors = voxkit.hessian_eigen(given, order=order)
    expected = module_eigen(SIX)
    assert_same_bits(values, expected[0])
    assert_same_bits(vectors, expected[1])


@pytest.mark.parametrize(
    "given, kwargs, error, message",
    [
        (dict(zip(NAMES[:5], SIX)), {}, ValueError, r"^hessian: missing components hxx \(expected hzz, hyz"),
        (SIX[:5], {"order": "lower"}, TypeError, r"^hessian: expected a Hessian, a mapping of hzz, .* got object of type list$"),
        (SIX, {"order": "xy"}, ValueError, r"^order: expected 'lower', 'rc' or 'skimage', got 'xy'$"),
        (voxkit.Hessian(*SIX), {"order": "rc"}, ValueError, r"^order: a Hessian names its components; order='rc' does not apply$"),
        (SIX[:2] + [SIX[2][:, :4]] + SIX[3:], {"order": "lower"}, ValueError, r"^hyy: expected the shape of hzz \(4, 5, 6\)"),
    ],
)
def test_refusals(given, kwargs, error, message):
    with pytest.raises(error, match=message):
        voxkit.hessian_eigen(given, **kwargs)


# ---- dask ------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["reflect", "constant", "wrap"])
@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_hessian_dask_is_the_in_memory_call(mode, chunks):
    volume = da.from_array(VOLUME, chunks=CHUNKINGS[chunks])
    lazy = voxkit.hessian_dask(volume, (1.0, 1.5, 0.7), mode=mode, cval=1.0, spacing=(1.0, 1.0, 0.5))
    got = da.compute(*lazy, scheduler="sync")
    expected = voxkit.hessian(VOLUME, (1.0, 1.5, 0.7), mode=mode, cval=1.0, spacing=(1.0, 1.0, 0.5))
    for g, e in zip(got, expected):
        assert_same_bits(g, e)


THIN = [
    ((1, 9, 8), (1, 4, 3)),
    ((9, 2, 8), (2, 1, 8)),
    ((9, 8, 1), (4, 3, 1)),
    ((2, 3, 1), (1, 1, 1)),
]


@pytest.mark.parametrize("mode", GAUSSIAN_MODES)
@pytest.mark.parametrize("shape, chunks", THIN, ids=["%s in %s" % c for c in THIN])
def test_hessian_dask_on_volumes_thinner_than_the_kernel(mode, shape, chunks):
    """Kernel radii (6, 3, 5) reach past the thin axes, from every chunk."""
    volume = noise(shape, 9)
    sigma = (1.5, 0.8, 1.2)
    lazy = voxkit.hessian_dask(da.from_array(volume, chunks=chunks), sigma, mode=mode, cval=-0.75, kernels="scipy")
    got = da.compute(*lazy, scheduler="sync")
    for name, g in zip(NAMES, got):
        expected = ndimage.gaussian_filter(volume, sigma, order=ORDERS[name], mode=mode, cval=-0.75)
        assert_same_bits(g, expected)


@pytest.mark.parametrize("chunks", ["regular", "uneven"])
def test_hessian_eigen_dask_is_the_in_memory_call(chunks):
    h = voxkit.hessian_dask(da.from_array(VOLUME, chunks=CHUNKINGS[chunks]), 1.2)
    values, vectors = voxkit.hessian_eigen_dask(h)
    assert values.shape == (3,) + SHAPE and vectors.shape == (3, 3) + SHAPE
    got = da.compute(values, vectors, scheduler="sync")
    expected = voxkit.hessian_eigen(voxkit.hessian(VOLUME, 1.2))
    assert_same_bits(got[0], expected[0])
    assert_same_bits(got[1], expected[1])

"""frangi, sato, meijering and blobness: agreement with scikit-image, scale normalisation and
scale invariance, NaN, argument checks, the order of the scales, and the screens that skip
eigen-analysis."""
import numpy as np
import pytest

import voxkit
from voxkit._kernels import measures as _measures
from voxkit._engine import multiscale as _multiscale
from voxkit._kernels import tensor as _tensor
from voxkit_cases import F32, anatomical, assert_same_bits, noise

pytest.importorskip("scipy.ndimage", reason="scipy is not installed")
filters = pytest.importorskip("skimage.filters", reason="scikit-image is not installed")


@pytest.fixture(scope="module")
def volume():
    return anatomical()


def interior_correlation(a, b, margin):
    inner = (slice(margin, -margin),) * 3
    return np.corrcoef(np.asarray(a[inner], np.float64).ravel(), np.asarray(b[inner], np.float64).ravel())[0, 1]


@pytest.mark.parametrize(
    "name, sigmas",
    [("sato", (1.0, 2.0)), ("meijering", (1.0, 2.0)), ("frangi", (1.5,))],
)
@pytest.mark.parametrize("black_ridges", [True, False])
def test_agrees_with_scikit_image(volume, name, sigmas, black_ridges):
    ours = getattr(voxkit, name)(volume, sigmas, black_ridges=black_ridges)
    theirs = getattr(filters, name)(volume, sigmas, black_ridges=black_ridges)
    assert ours.dtype == F32 and ours.shape == volume.shape
    # scikit-image's kernels reach 8 sigma / sqrt(2): compare beyond that.
    assert interior_correlation(ours, theirs, int(np.ceil(5.66 * max(sigmas)))) >= 0.99


def test_frangi_is_the_maximum_over_its_scales(volume):
    """Multi-scale frangi: each scale's response with one gamma, then the maximum."""
    both = voxkit.frangi(volume, [1, 2], gamma=50.0, black_ridges=False)
    each = [voxkit.frangi(volume, [s], gamma=50.0, black_ridges=False) for s in (1, 2)]
    assert_same_bits(both, np.maximum(*each))


def tube(width, shape=(9, 41, 41)):
    """A bright Gaussian tube along z, of standard deviation ``width`` across."""
    _, y, x = np.mgrid[: shape[0], : shape[1], : shape[2]]
    r2 = (y - shape[1] // 2) ** 2 + (x - shape[2] // 2) ** 2
    return np.exp(-r2 / (2.0 * width * width)).astype(F32)


@pytest.mark.parametrize("width", [1.5, 2.5, 4.0])
def test_scale_normalisation_finds_the_tube_width(width):
    """With sigma**2 * H the centre's response is largest at sigma = the tube's width."""
    scales = np.arange(1.0, 6.01, 0.25)
    centre = tube(width)
    responses = [float(voxkit.sato(centre, [s], black_ridges=False)[4, 20, 20]) for s in scales]
    assert abs(scales[int(np.argmax(responses))] - width) <= 0.25


def test_blobness_finds_a_blob_and_not_a_tube():
    z, y, x = np.mgrid[:21, :21, :21] - 10.0
    blob = np.exp(-(z * z + y * y + x * x) / 8).astype(F32)
    b = voxkit.blobness(blob, [1, 1.5, 2])
    assert np.unravel_index(int(np.argmax(b)), b.shape) == (10, 10, 10)
    assert voxkit.blobness(tube(2.0), [1, 1.5, 2]).max() < 0.2 * b.max()
    np.testing.assert_array_equal(voxkit.blobness(-blob, [1, 2], black_blobs=True), voxkit.blobness(blob, [1, 2]))


@pytest.mark.parametrize("t", [0.0, 0.7, -1.3])
def test_count_above_is_descartes_rule(t):
    rng = np.random.default_rng(4)
    values = rng.choice([-1.0, 1.0], size=(3, 2000)) * rng.uniform(0.1, 2.0, size=(3, 2000))
    rotations = np.linalg.qr(rng.normal(size=(2000, 3, 3)))[0]
    matrices = np.einsum("nij,jn,nkj->nik", rotations, values, rotations).astype(F32)
    # Diagonal matrices, exact in float32, with eigenvalues 0 among them.
    diagonal = rng.choice([-1.0, 0.0, 1.0], size=(200, 3))
    matrices = np.concatenate([matrices, np.einsum("ij,jk->ijk", diagonal, np.eye(3)).astype(F32)])
    six = [matrices[:, i, j].reshape(1, 1, -1) for i, j in [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]]
    eigenvalues = np.linalg.eigvalsh(matrices.astype(np.float64))
    if t != 0:
        # Away from t by more than rounding: the rule is exact, rounding is not.
        apart = (np.abs(eigenvalues - t) > 1e-9).all(axis=1)
        matrices, eigenvalues = matrices[apart], eigenvalues[apart]
        six = [m[..., apart] for m in six]
    expected = (eigenvalues > t).sum(axis=1)
    count, certain = (x.ravel() for x in _tensor.count_above(six, t))
    np.testing.assert_array_equal(count[certain], expected[certain])
    # Uncertain only where an eigenvalue is at t to rounding (the exact zeros are certain).
    assert (np.abs(eigenvalues[~certain] - t) < 1e-6).any(axis=1).all()


@pytest.mark.parametrize("name", ["frangi", "sato", "meijering", "blobness"])
def test_the_screen_changes_nothing(monkeypatch, volume, name):
    """Voxels the screen skips are those whose response is 0 anyway."""
    screened = getattr(voxkit, name)(volume, [1.0, 2.0])
    monkeypatch.setattr(_multiscale, "_screening", False)
    full = getattr(voxkit, name)(volume, [1.0, 2.0])
    assert_same_bits(screened, full)


def test_spacing_equals_sigma_in_voxels():
    volume = noise((12, 14, 16), 9)
    physical = voxkit.sato(volume, [2.0], spacing=(2.0, 1.0, 1.0))
    assert_same_bits(physical, voxkit.sato(volume, [(1.0, 2.0, 2.0)]))


@pytest.mark.parametrize("name", ["frangi", "sato", "meijering", "blobness"])
@pytest.mark.parametrize("mode", ["reflect", "constant"])
def test_nan_stays_nan_where_the_hessian_is_nan(name, mode):
    """NaN in, NaN out: exactly where the Hessian of some scale is NaN, and no warning."""
    volume = noise((20, 21, 22), 11)
    volume[5, 9, 15] = np.nan
    sigmas = (1.0, 1.5)
    response = getattr(voxkit, name)(volume, sigmas, mode=mode)
    hessian_nan = np.zeros(volume.shape, bool)
    for sigma in sigmas:
        for component in voxkit.hessian(volume, sigma, mode=mode):
            hessian_nan |= np.isnan(component)
    assert 729 <= hessian_nan.sum() < volume.size
    np.testing.assert_array_equal(np.isnan(response), hessian_nan)


BAD_ARGUMENTS = [
    # (filter, bad keyword arguments, exception, fragment of the message)
    ("frangi", dict(threads=-1), ValueError, "threads: expected None or an integer from 0 to 1024, got -1"),
    ("frangi", dict(threads=True), TypeError, "threads: expected None or an integer"),
    ("sato", dict(threads=1025), ValueError, "threads: expected None or an integer from 0 to 1024, got 1025"),
    ("blobness", dict(threads=2.0), TypeError, "threads: expected None or an integer"),
    ("frangi", dict(sigmas=[1, 2, -3]), ValueError, "sigmas: expected finite positive scales"),
    ("meijering", dict(sigmas=[1, float("nan")]), ValueError, "sigmas: expected finite positive scales"),
    ("sato", dict(sigmas=[]), ValueError, "sigmas: expected at least one scale, got []"),
    ("blobness", dict(sigmas="12"), TypeError, "sigmas: expected finite positive scales"),
    ("frangi", dict(beta=0), ValueError, "beta: expected a positive number, got 0"),
    ("frangi", dict(alpha=float("nan")), ValueError, "alpha: expected a positive number, got nan"),
    ("frangi", dict(gamma=-1.0), ValueError, "gamma: expected a positive number, got -1.0"),
    ("frangi", dict(gamma=float("inf")), ValueError, "gamma: expected a positive number, got inf"),
    ("frangi", dict(alpha="0.5"), TypeError, "alpha: expected a positive number, got '0.5'"),
    ("meijering", dict(alpha=float("inf")), ValueError, "alpha: expected a finite number, got inf"),
    ("frangi", dict(black_ridges="no"), TypeError, "black_ridges: expected True or False, got 'no'"),
    ("sato", dict(black_ridges=1), TypeError, "black_ridges: expected True or False, got 1"),
    ("meijering", dict(black_ridges=None), TypeError, "black_ridges: expected True or False, got None"),
    ("blobness", dict(black_blobs="no"), TypeError, "black_blobs: expected True or False, got 'no'"),
    ("sato", dict(spacing=(1.0, 0.0, 1.0)), ValueError, "spacing: expected a positive number or three"),
    ("meijering", dict(mode="edge"), ValueError, "mode: expected one of"),
    ("blobness", dict(truncate=-0.5), ValueError, "truncate: expected a finite number >= 0, got -0.5"),
    ("frangi", dict(cval="zero"), TypeError, "cval: expected a real number, got 'zero'"),
    ("sato", dict(kernels="gauss"), ValueError, "kernels: expected 'exact' or 'scipy', got 'gauss'"),
    ("meijering", dict(kernels=None), ValueError, "kernels: expected 'exact' or 'scipy', got None"),
    ("blobness", dict(scale_normalize="yes"), TypeError, "scale_normalize: expected True or False, got 'yes'"),
    ("frangi", dict(return_gamma=0), TypeError, "return_gamma: expected True or False, got 0"),
]


@pytest.mark.parametrize("name, bad, exception, fragment", BAD_ARGUMENTS)
def test_arguments_are_refused_before_any_work(name, bad, exception, fragment):
    calls = []
    kwargs = dict(sigmas=[1.0, 2.0], progress=calls.append)
    kwargs.update(bad)
    with pytest.raises(exception) as raised:
        getattr(voxkit, name)(noise((16, 16, 16), 3), **kwargs)
    assert fragment in str(raised.value)
    assert calls == []


@pytest.mark.parametrize("name", ["frangi", "sato", "meijering", "blobness"])
def test_progress_must_be_a_flag_or_a_callable(name):
    with pytest.raises(TypeError, match="progress: expected None, True, False or a callable, got int"):
        getattr(voxkit, name)(noise((8, 8, 8), 3), [1.0], progress=3)


def six_of(matrices):
    """The (hzz, hyz, hyy, hxz, hxy, hxx) components of (n, 3, 3) matrices, each of shape (1, 1, n)."""
    pairs = [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]
    return [np.ascontiguousarray(matrices[:, i, j]).reshape(1, 1, -1) for i, j in pairs]


def adversarial_matrices():
    """Float32 symmetric matrices that a sign count from the characteristic polynomial could get wrong."""
    rng = np.random.default_rng(21)
    triples = np.array(
        [(1, 1, 1), (1, 1, -1), (1, -1, -1), (-1, -1, -1), (0, 0, 0), (2, 0, -4), (1, 0, 0), (1, 1, 0),
         (1, -1, 0), (2, 1, -1), (1, 1e-8, -1), (1, -1e-8, 1), (1, 1e-7, 1e-7), (1, 1, 1e-9), (1, 1, -1e-9),
         (3, 3, -3), (1, 1, 2), (-1, 1, 2), (1e-3, 1, 1e3), (1, 1 + 1e-7, 1 - 1e-7)]
    )
    triples = np.concatenate([triples, -triples])
    signed = rng.choice([-1.0, 1.0], size=(300, 3)) * 10.0 ** rng.uniform(-9, 0, size=(300, 3))
    values = np.concatenate([np.repeat(triples, 30, axis=0), signed])
    rotations = np.linalg.qr(rng.normal(size=(len(values), 3, 3)))[0]
    rotations[::5] = np.eye(3)
    unit = np.einsum("nij,nj,nkj->nik", rotations, values, rotations)
    # Small integer matrices: exactly singular ones among them.
    integers = rng.integers(-2, 3, size=(600, 3, 3)).astype(np.float64)
    integers = integers + integers.transpose(0, 2, 1)
    # Condition about 1e17: the solver finds three positive eigenvalues, a float64 sign count two.
    hzz, hyz, hyy = 2767.1015625, -2716.521484375, 2789.7490234375
    hxz, hxy, hxx = -1656.849609375, 1625.3046875, 992.080078125
    near_singular = np.array([[[hzz, hyz, hxz], [hyz, hyy, hxy], [hxz, hxy, hxx]]])
    base = np.concatenate([unit, integers / 2, near_singular / 2767])
    scaled = [base * s for s in (1e-30, 1e-20, 1e-8, 1.0, 1e8, 1e20, 1e30)]
    subnormal = [np.round(base * 8) * 1e-45, base * 1e-40]
    return np.concatenate(scaled + subnormal + [near_singular]).astype(F32)


MEASURES = {
    "frangi": (lambda v: _measures.frangi_measure(v, 0.5, 0.5, 0.7), _tensor.at_least(2)),
    "frangi, tiny gamma": (lambda v: _measures.frangi_measure(v, 0.5, 0.5, 1e-30), _tensor.at_least(2)),
    "sato": (_measures.sato_measure, _tensor.at_least(2)),
    "meijering": (lambda v: _measures.meijering_measure(v, 0.25), _tensor.meijering_screen(0.25)),
    "meijering, alpha -0.5": (lambda v: _measures.meijering_measure(v, -0.5), _tensor.meijering_screen(-0.5)),
    "meijering, alpha 0.9": (lambda v: _measures.meijering_measure(v, 0.9), _tensor.meijering_screen(0.9)),
    "blobness": (_measures.blob_measure, _tensor.at_least(3)),
}


@pytest.mark.parametrize("name", list(MEASURES))
def test_screens_drop_only_exact_zeros(monkeypatch, name):
    """Screen on and off give the same bits on adversarial Hessians, and the screen does drop voxels."""
    measure, screen = MEASURES[name]
    six = six_of(adversarial_matrices())
    on = np.empty(six[0].shape, F32)
    _multiscale.respond(six, measure, screen, on)
    monkeypatch.setattr(_multiscale, "_screening", False)
    off = np.empty(six[0].shape, F32)
    _multiscale.respond(six, measure, screen, off)
    assert_same_bits(on, off)
    assert 0.1 < (~screen(six)).mean() < 0.9


@pytest.mark.parametrize("measure, params, screen", [
    ("frangi", (0.5, 0.5, 0.7), _tensor.at_least(2)),
    ("frangi", (0.5, 0.5, 1e-30), _tensor.at_least(2)),
    ("sato", (), _tensor.at_least(2)),
    ("blobness", (), _tensor.at_least(3)),
    ("meijering", (0.25, 1.0), _tensor.meijering_screen(0.25)),
    ("meijering", (-0.5, 3.0), _tensor.meijering_screen(-0.5)),
    ("meijering", (0.9, 0.5), _tensor.meijering_screen(0.9)),
    ("meijering", (1.5, 1.0), None),  # a >= 1: no screen
], ids=lambda v: v if isinstance(v, str) else "")
def test_the_compiled_screen_drops_only_exact_zeros(measure, params, screen, core_isa):
    """The compiled fold (which screens, by batches of lanes, the voxels after the last batch padded to one)
    against the NumPy measure of every voxel's eigenvalues (no screen), on every instruction set."""
    six = six_of(adversarial_matrices())
    got = np.empty(six[0].shape, F32)
    _measures.fold(six, got, measure=measure, params=params, first=True, scale=1.0)
    values = _tensor.eigen_block(*six)[0]
    with np.errstate(all="ignore"):
        expected = {
            "frangi": lambda v: _measures.frangi_measure(v, *params),
            "sato": _measures.sato_measure,
            "blobness": _measures.blob_measure,
            "meijering": lambda v: _measures.meijering_measure(v, params[0]) / F32(params[1]),
        }[measure](values)
    # Exp, expm1 and cbrt may differ from NumPy's in the last bit, never in being zero.
    assert np.array_equal(got == 0, expected == 0) and np.array_equal(np.signbit(got), np.signbit(expected))
    if measure in ("sato", "meijering"):
        assert_same_bits(got, expected)
    if screen is not None:  # the screen has voxels to drop here
        assert 0.1 < (~screen(six)).mean()


def frangi_definition(matrices, alpha, beta, gamma):
    """Frangi's response by its definition, from float64 eigenvalues, one matrix at a time."""
    out = []
    for m in np.asarray(matrices, np.float64):
        l1, l2, l3 = sorted(np.linalg.eigvalsh(m), key=abs)
        if not (l2 > 0 and l3 > 0):
            out.append(0.0)
            continue
        ra, rb, s = l2 / l3, abs(l1) / np.sqrt(l2 * l3), np.sqrt(l1 * l1 + l2 * l2 + l3 * l3)
        plate, blob = 1 - np.exp(-ra**2 / (2 * alpha**2)), np.exp(-rb**2 / (2 * beta**2))
        out.append(plate * blob * (1 - np.exp(-s**2 / (2 * gamma**2))))
    return np.array(out)


def test_frangi_measure_is_its_definition():
    """Zero exactly where l2 or l3 is not positive (no absolute clip), the formula elsewhere."""
    rng = np.random.default_rng(5)
    values = rng.choice([-1.0, 1.0], size=(3000, 3)) * 10.0 ** rng.uniform(-3, 0, size=(3000, 3))
    rotations = np.linalg.qr(rng.normal(size=(3000, 3, 3)))[0]
    matrices = np.einsum("nij,nj,nkj->nik", rotations, values, rotations).astype(F32)
    # Eigenvalues (2, 0, -4): the largest two by magnitude are 2 and -4, so 0.
    matrices[0] = np.diag([0.0, 2.0, -4.0]).astype(F32)
    # Scaled down, the same shapes must keep their responses.
    matrices = np.concatenate([matrices, matrices * F32(1e-12)])
    expected = frangi_definition(matrices, 0.5, 0.5, 0.3)
    expected[len(expected) // 2:] = frangi_definition(matrices[len(matrices) // 2:], 0.5, 0.5, 0.3e-12)
    six = six_of(matrices)
    values = _tensor.eigen_block(*six)[0]
    half = values.shape[-1] // 2
    got = np.concatenate([
        _measures.frangi_measure(values[..., :half], 0.5, 0.5, 0.3),
        _measures.frangi_measure(values[..., half:], 0.5, 0.5, 0.3e-12),
    ], axis=-1).ravel()
    assert got[0] == 0 and expected[0] == 0
    np.testing.assert_array_equal(got == 0, expected == 0)
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-6)


def tubes_volume():
    """Bright tubes of radii 1, 2 and 4 voxels along z, x and a diagonal, on a little noise (32 x 32 x 32)."""
    z, y, x = np.mgrid[:32, :32, :32].astype(np.float64)
    v = np.exp(-((y - 8) ** 2 + (x - 8) ** 2) / 2.0)
    v += np.exp(-((z - 22) ** 2 + (y - 20) ** 2) / 8.0)
    v += np.exp(-(((z - y) / np.sqrt(2)) ** 2 + (x - 22) ** 2) / 32.0)
    return (v + 0.05 * np.random.default_rng(3).normal(size=v.shape)).astype(F32)


@pytest.mark.parametrize("k", [1e-8, 1e-4, 3.0, 1e8])
def test_frangi_is_scale_invariant(k):
    """frangi(k v, gamma=k g) is frangi(v, gamma=g) up to float32 rounding: no absolute threshold."""
    v = tubes_volume()
    reference = voxkit.frangi(v, [1.0, 2.0], gamma=0.2, black_ridges=False)
    scaled = voxkit.frangi(v * F32(k), [1.0, 2.0], gamma=0.2 * k, black_ridges=False)
    np.testing.assert_allclose(scaled, reference, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "kernels, scale_normalize, spacing",
    [("exact", True, None), ("scipy", True, None), ("exact", False, None), ("scipy", False, (2.0, 1.0, 0.5))],
)
def test_one_scale_is_the_measure_of_the_hessian(kernels, scale_normalize, spacing):
    """One scale of sato: its measure of the eigenvalues of voxkit.hessian, times sigma**2 when normalised."""
    volume = noise((10, 12, 14), 8)
    h = voxkit.hessian(volume, 1.5, kernels=kernels, spacing=spacing)
    if scale_normalize:
        # The filters divide each component by the float32 of 1 / sigma**2.
        h = voxkit.Hessian(*(c / F32(1.0 / 2.25) for c in h))
    values = voxkit.hessian_eigen(h)[0].astype(np.float64)
    expected = np.sqrt(np.maximum(values[0], 0) * np.maximum(values[1], 0)).astype(F32)
    got = voxkit.sato(volume, [1.5], kernels=kernels, scale_normalize=scale_normalize, spacing=spacing)
    assert_same_bits(got, expected)


def test_meijering_does_not_depend_on_scale_normalisation():
    volume = noise((12, 13, 14), 4)
    assert_same_bits(voxkit.meijering(volume, [1.0, 2.0], scale_normalize=False), voxkit.meijering(volume, [1.0, 2.0]))


def skimage_tubes():
    """Bright Gaussian tubes of widths 1, 2 and 3 voxels along z, x and a diagonal, with noise (56 x 56 x 56)."""
    z, y, x = np.mgrid[:56, :56, :56].astype(np.float64)
    v = np.exp(-((y - 20) ** 2 + (x - 18) ** 2) / 2.0)
    v += np.exp(-((z - 34) ** 2 + (y - 36) ** 2) / 8.0)
    v += np.exp(-(((z - y) / np.sqrt(2)) ** 2 + (x - 38) ** 2) / 18.0)
    return (v + 0.05 * np.random.default_rng(3).normal(size=v.shape)).astype(F32)


def test_without_scale_normalisation_frangi_is_scikit_images():
    """scale_normalize=False follows skimage.filters.frangi (no sigma**2, its gamma for ascending sigmas)."""
    v = skimage_tubes()
    theirs = filters.frangi(v, [1, 2, 3], black_ridges=False)
    ours = voxkit.frangi(v, [1, 2, 3], black_ridges=False, scale_normalize=False)
    assert interior_correlation(ours, theirs, 17) >= 0.99
    # The default normalises, which scikit-image does not: large tubes keep their response.
    assert interior_correlation(voxkit.frangi(v, [1, 2, 3], black_ridges=False), theirs, 17) < 0.9


@pytest.mark.parametrize("order", [(3.0, 2.0, 1.0), (2.0, 3.0, 1.0)])
def test_default_gamma_does_not_depend_on_the_order_of_sigmas(order):
    v = tubes_volume()
    ascending, gamma = voxkit.frangi(v, [1.0, 2.0, 3.0], black_ridges=False, return_gamma=True)
    permuted, same = voxkit.frangi(v, list(order), black_ridges=False, return_gamma=True)
    assert_same_bits(permuted, ascending)
    assert same == gamma
    # The gamma returned is the one used: passing it changes nothing.
    assert_same_bits(voxkit.frangi(v, list(order), black_ridges=False, gamma=gamma), ascending)


def test_default_gamma_is_half_the_largest_structureness_over_the_scales():
    v = tubes_volume()
    norms = []
    for sigma in (1.0, 2.0, 3.0):
        h = voxkit.hessian(-v, sigma)
        scaled = [np.asarray(c, np.float64) / np.float64(F32(1.0 / sigma**2)) for c in h]
        hzz, hyz, hyy, hxz, hxy, hxx = scaled
        norms.append(np.sqrt(hzz**2 + hyy**2 + hxx**2 + 2 * (hyz**2 + hxz**2 + hxy**2)).max())
    _, gamma = voxkit.frangi(v, [2.0, 3.0, 1.0], black_ridges=False, return_gamma=True)
    # Each component is divided by the float32 of 1 / sigma**2, then rounded to float32.
    assert gamma == pytest.approx(max(norms) / 2, rel=1e-6)
    assert voxkit.frangi(v, [1.0], gamma=0.25, return_gamma=True)[1] == 0.25

"""frangi, sato, meijering and blobness: agreement with scikit-image on a real
MRI volume, scale normalisation, and the screen that skips eigen-analysis."""
import numpy as np
import pytest

import voxkit
from voxkit import _vesselness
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
    np.testing.assert_array_equal(_vesselness.count_above(_vesselness.characteristic(six), t).ravel(), expected)


@pytest.mark.parametrize("name", ["frangi", "sato", "meijering", "blobness"])
def test_the_screen_changes_nothing(monkeypatch, volume, name):
    """Voxels the screen skips are those whose response is 0 anyway."""
    screened = getattr(voxkit, name)(volume, [1.0, 2.0])
    for factory in ("_at_least", "_meijering_screen"):
        monkeypatch.setattr(_vesselness, factory, lambda n: lambda six: np.ones(six[0].shape, bool))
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
    ("blobness", dict(truncate=0), ValueError, "truncate: expected a positive number, got 0"),
    ("frangi", dict(cval="zero"), TypeError, "cval: expected a real number, got 'zero'"),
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

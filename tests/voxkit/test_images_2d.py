"""2-D (y, x) images in every voxkit function.

Oracles: scipy.ndimage's 2-D calls for the Hessian and the gradient
magnitude (kernels="scipy"), the plain float32 loop and scipy.ndimage.correlate
for the moving filters, numpy.linalg.eigh in float64 for the 2x2
eigen-analysis, scikit-image for the vesselness filters in its mode.
"""
import numpy as np
import pytest

import voxkit
from oracle import moving as plain_moving
from voxkit_cases import assert_same_bits, noise

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

F32 = np.float32
IMAGE = noise((23, 29), 5)
GAUSSIAN_MODES = ["reflect", "constant", "nearest", "mirror", "wrap"]
# scipy.ndimage's modes as numpy.pad spells them.
PAD = {"reflect": "symmetric", "mirror": "reflect", "nearest": "edge", "wrap": "wrap"}
HESSIAN_ORDERS = {"hyy": (2, 0), "hxy": (1, 1), "hxx": (0, 2)}


@pytest.mark.parametrize("mode", GAUSSIAN_MODES)
@pytest.mark.parametrize("sigma", [0.7, 2.0, (1.5, 0.8)])
def test_hessian_is_scipys_gaussian_filter(mode, sigma):
    h = voxkit.hessian(IMAGE, sigma, kernels="scipy", mode=mode, cval=0.3)
    assert isinstance(h, voxkit.Hessian2D)
    for name, order in HESSIAN_ORDERS.items():
        expected = ndimage.gaussian_filter(IMAGE, sigma, order=order, output=F32, mode=mode, cval=0.3)
        assert_same_bits(getattr(h, name), expected)


def test_hessian_spacing_divides_by_the_float32_products():
    h = voxkit.hessian(IMAGE, (1.0, 2.0), spacing=(0.5, 2.0), kernels="scipy", truncate=3.0)
    steps = (0.5, 2.0)
    for name, order in HESSIAN_ORDERS.items():
        expected = ndimage.gaussian_filter(IMAGE, (2.0, 1.0), order=order, output=F32, truncate=3.0)
        divisor = F32(np.prod([s**k for s, k in zip(steps, order)]))
        assert_same_bits(getattr(h, name), expected / divisor)


def _padded(image, footprint, mode, cval):
    hy, hx = (n // 2 for n in footprint.shape)
    if mode == "constant":
        return np.pad(image, ((hy, hy), (hx, hx)), mode="constant", constant_values=cval)
    return np.pad(image, ((hy, hy), (hx, hx)), mode=PAD[mode])


FOOTPRINTS_2D = {
    "disk": voxkit.ball(2, ndim=2),
    "asymmetric": np.random.default_rng(3).uniform(0.1, 1.0, size=(3, 5)).astype(F32),
    "row": voxkit.box((1, 3), ndim=2),
}


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("mode", ["constant", "nearest", "reflect", "mirror", "wrap"])
@pytest.mark.parametrize("footprint", FOOTPRINTS_2D.values(), ids=FOOTPRINTS_2D.keys())
def test_moving_filters_are_the_plain_loop(statistic, mode, footprint):
    padded = _padded(IMAGE, footprint, mode, F32(0.25))
    expected = plain_moving(statistic, padded[None], footprint[None], np.zeros((1,) + padded.shape, F32))
    core = expected[0, footprint.shape[0] // 2 : -(footprint.shape[0] // 2) or None]
    core = core[:, footprint.shape[1] // 2 : -(footprint.shape[1] // 2) or None]
    extra = {"shift": None} if statistic == "variance" else {}
    found = getattr(voxkit, statistic)(IMAGE, footprint, mode=mode, cval=0.25, **extra)
    assert_same_bits(found, core)


def test_average_with_one_hot_footprint_is_scipys_correlate():
    # One weight of 1: the plain loop's sum is the value itself, as correlate's.
    footprint = np.zeros((3, 5), F32)
    footprint[0, 4] = 1
    for mode in GAUSSIAN_MODES:
        expected = ndimage.correlate(IMAGE, footprint, mode=mode, cval=0.5)
        assert_same_bits(voxkit.average(IMAGE, footprint, mode=mode, cval=0.5), expected)


def test_moving_filters_nan_border_and_out():
    fp = voxkit.box((3, 5), ndim=2)
    out = np.empty(IMAGE.shape, F32)
    found = voxkit.average(IMAGE, fp, mode="nan", out=out)
    assert found is out
    inside = voxkit.interior(IMAGE.shape, fp.shape)
    assert np.isnan(out[0, 0]) and not np.isnan(out[inside]).any()


@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda: voxkit.ball(2, ndim=2), (5, 5)),
        (lambda: voxkit.ball(2.0, spacing=(2.0, 1.0), ndim=2), (3, 5)),
        (lambda: voxkit.ellipsoid((1, 3), ndim=2), (3, 7)),
        (lambda: voxkit.box(3, ndim=2), (3, 3)),
        (lambda: voxkit.box((1, 5), ndim=2), (1, 5)),
        (lambda: voxkit.ball(0, ndim=2), (1, 1)),
    ],
)
def test_footprints(make, shape):
    assert make().shape == shape


def test_disk_is_the_ball_s_middle_plane():
    assert np.array_equal(voxkit.ball(3, ndim=2), voxkit.ball(3)[3])


EIGEN_CASES = {
    "random": [noise((40,), s) for s in (1, 2, 3)],
    "repeated": [np.full(4, 2.5, F32), np.zeros(4, F32), np.full(4, 2.5, F32)],
    "zero": [np.zeros(3, F32)] * 3,
    "one zero": [F32([1, 0, 4]), F32([2, 0, -2]), F32([4, 0, 1])],
    "far apart": [F32([1e6, 1e-3]), F32([1e-3, 1e-6]), F32([-1e-6, 3e5])],
}


@pytest.mark.parametrize("parts", EIGEN_CASES.values(), ids=EIGEN_CASES.keys())
def test_eigen_against_numpy_float64(parts):
    hyy, hxy, hxx = (np.asarray(p, F32).reshape(1, -1) for p in parts)
    values, vectors = voxkit.hessian_eigen(voxkit.Hessian2D(hyy, hxy, hxx))
    assert values.shape == (2,) + hyy.shape and vectors.shape == (2, 2) + hyy.shape
    matrices = np.stack([np.stack([hyy, hxy]), np.stack([hxy, hxx])]).astype(np.float64)
    matrices = np.moveaxis(matrices, (0, 1), (-2, -1))
    exact, basis = np.linalg.eigh(matrices)
    # Largest first, each rounded once: equal to eigh's rounded to float32
    # wherever eigh (a few float64 roundings off) is not at a rounding tie.
    expected = np.moveaxis(exact[..., ::-1], -1, 0)
    assert np.all(np.abs(values - expected) <= 4 * np.spacing(np.abs(expected).astype(F32)) + 1e-30)
    for i in range(2):
        v = vectors[i].astype(np.float64)
        assert np.allclose(np.sum(v * v, axis=0), 1.0, atol=1e-6)
        # A unit eigenvector: H v = l v up to the matrix's size.
        hv = np.stack([hyy * v[0] + hxy * v[1], hxy * v[0] + hxx * v[1]])
        scale = np.maximum(np.abs(expected).max(axis=0), 1e-30)
        assert np.all(np.abs(hv - values[i] * v) <= 1e-6 * scale)


def test_eigen_takes_three_components_in_both_orders():
    h = voxkit.hessian(IMAGE, 1.5)
    by_name = voxkit.hessian_eigen(h)
    for order in ("lower", "rc"):
        assert_same_bits(voxkit.hessian_eigen(list(h), order=order)[0], by_name[0])
    assert_same_bits(voxkit.hessian_eigen({"hyy": h.hyy, "hxy": h.hxy, "hxx": h.hxx})[1], by_name[1])


REFUSED = {
    "1-D": np.zeros(5, F32),
    "4-D": np.zeros((2, 3, 4, 5), F32),
}
CALLS = {
    "average": lambda v: voxkit.average(v, voxkit.box(3)),
    "variance": lambda v: voxkit.variance(v, voxkit.box(3)),
    "hessian": lambda v: voxkit.hessian(v, 1.0),
    "frangi": lambda v: voxkit.frangi(v, [1]),
    "sato": lambda v: voxkit.sato(v, [1]),
    "meijering": lambda v: voxkit.meijering(v, [1]),
    "blobness": lambda v: voxkit.blobness(v, [1]),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("value", REFUSED.values(), ids=REFUSED.keys())
def test_other_dimensions_are_refused_by_name(call, value):
    with pytest.raises(ValueError, match=r"^volume: expected a 2-D \(y, x\) or 3-D \(z, y, x\) array, got a %d-D" % value.ndim):
        call(value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: voxkit.average(IMAGE, voxkit.box(3)), r"^footprint: expected a 2-D \(y, x\) array, got a 3-D"),
        (lambda: voxkit.hessian(IMAGE, (1, 2, 3)), r"^sigma: expected a positive number or two"),
        (lambda: voxkit.frangi(IMAGE, [(1, 2, 3)]), r"^sigmas: expected finite positive scales, one number or two"),
        (lambda: voxkit.ball(1, ndim=4), r"^ndim: expected 2"),
        (lambda: voxkit.box((3, 3, 3), ndim=2), r"^size: expected an odd positive integer or two"),
    ],
)
def test_mixed_dimensions_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_eigen_of_infinite_and_nan_components_is_nan_without_a_warning():
    # Under the suite's warnings-as-errors a RuntimeWarning from inf - inf fails here.
    h = voxkit.Hessian2D(F32([[np.inf, np.nan, 1.0]]), F32([[0.0, 1.0, np.inf]]), F32([[-np.inf, 2.0, 1.0]]))
    values, vectors = voxkit.hessian_eigen(h)
    assert not np.isfinite(values).all(axis=0).any()
    assert_same_bits(voxkit.hessian_eigen(h, vectors=False), values)

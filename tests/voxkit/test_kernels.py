"""The Gaussian derivative kernels of voxkit.hessian and the vesselness filters:
moment-exact by default, scipy's on request, applied with scipy's arithmetic."""
import numpy as np
import pytest

import voxkit
from voxkit._kernels import weights as _weights
from voxkit_cases import F32, VOLUME, assert_same_bits, noise

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

NAMES = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")
ORDERS = {"hzz": (2, 0, 0), "hyz": (1, 1, 0), "hyy": (0, 2, 0), "hxz": (1, 0, 1), "hxy": (0, 1, 1), "hxx": (0, 0, 2)}
SIGMAS = [0.7, 0.8, 1.0, 1.7, 3.0, 5.0]


@pytest.mark.parametrize("sigma", SIGMAS)
@pytest.mark.parametrize("truncate", [4.0, 2.5])
def test_exact_weights_have_the_continuum_moments(sigma, truncate):
    r = int(truncate * sigma + 0.5)
    j = np.arange(-r, r + 1, dtype=np.float64)
    smooth, first, second = (_weights.weights(sigma, order, truncate) for order in range(3))
    eps = 1e-15
    assert abs(smooth.sum() - 1) < eps and np.array_equal(smooth, smooth[::-1])
    assert np.array_equal(first, -first[::-1]) and abs(np.dot(j, first) - 1) < eps
    assert np.array_equal(second, second[::-1]) and abs(second.sum()) < eps and abs(np.dot(j * j, second) - 2) < eps
    # At the default reach, corrections, not new kernels: close to scipy's sampled ones.
    for order, w in enumerate((smooth, first, second) if truncate == 4.0 else ()):
        sampled = _weights.weights(sigma, order, truncate, "scipy")
        assert np.abs(w - sampled).max() <= 0.1 * np.abs(sampled).max()


@pytest.mark.parametrize("mode", ["constant", "nearest", "reflect", "mirror", "wrap"])
@pytest.mark.parametrize("sigma", [1.5, (0.8, 2.0, 1.2)])
def test_passes_are_scipys_correlate1d_with_the_exact_weights(mode, sigma):
    h = voxkit.hessian(VOLUME, sigma, mode=mode, cval=0.3)
    sig = np.broadcast_to(np.asarray(sigma, float), (3,))
    for name in NAMES:
        expected = VOLUME
        for axis, order in enumerate(ORDERS[name]):
            expected = ndimage.correlate1d(
                expected, _weights.weights(sig[axis], order, 4.0), axis=axis, output=F32, mode=mode, cval=0.3
            )
        assert_same_bits(getattr(h, name), expected)


@pytest.mark.parametrize("level", [1000.0, -1000.0, 3.0e4])
@pytest.mark.parametrize("sigma", [0.8, 2.0])
def test_a_constant_has_no_curvature(level, sigma):
    h = voxkit.hessian(np.full((24, 24, 24), level, F32), sigma)
    for name in NAMES:
        assert np.abs(getattr(h, name)).max() <= 1e-9 * abs(level), name
    scipy_h = voxkit.hessian(np.full((24, 24, 24), level, F32), sigma, kernels="scipy")
    assert np.abs(scipy_h.hxx).max() > 1e-6 * abs(level)  # the sampled kernel's leak, for contrast


@pytest.mark.parametrize("sigma", SIGMAS)
@pytest.mark.parametrize("spacing", [None, (1.0, 0.5, 2.0)])
def test_quadratics_give_their_exact_second_derivatives(sigma, spacing):
    step = (1.0, 1.0, 1.0) if spacing is None else spacing
    n = 2 * int(4 * sigma / min(step) + 0.5) + 8
    z, y, x = (np.arange(n, dtype=np.float64)[s] * d for s, d in zip(np.ix_(*[range(n)] * 3), step))
    c = {"hzz": 0.5, "hyz": -1.0, "hyy": 0.0, "hxz": 2.0, "hxy": 0.25, "hxx": 1.5}
    volume = (c["hzz"] / 2 * z * z + c["hyz"] * y * z + c["hxz"] * x * z + c["hxy"] * x * y + c["hxx"] / 2 * x * x).astype(F32)
    h = voxkit.hessian(volume, sigma, spacing=spacing, mode="nearest")
    centre = (n // 2,) * 3
    scale = float(np.abs(volume).max())
    for name in NAMES:
        # Exact up to the float32 rounding of values of the volume's size.
        assert abs(float(getattr(h, name)[centre]) - c[name]) <= 1e-5 * scale / min(step) ** 2, name


def test_a_ramp_along_z_has_no_cross_talk():
    # The volume z**2 has no x-dependence: scipy's kernels give hxx of about -0.54 here.
    z = np.arange(48, dtype=F32)[:, None, None] * np.ones((1, 16, 16), F32)
    h = voxkit.hessian(z * z, 2.0, mode="nearest")
    assert abs(float(h.hxx[24, 8, 8])) < 1e-4 and abs(float(h.hzz[24, 8, 8]) - 2) < 1e-4


@pytest.mark.parametrize("measure", [voxkit.frangi, voxkit.sato])
def test_vesselness_does_not_move_with_an_intensity_offset(measure):
    volume = noise((24, 24, 24), 5)
    base = measure(volume, sigmas=[1, 2], gamma=2.0) if measure is voxkit.frangi else measure(volume, sigmas=[1, 2])
    kwargs = {"gamma": 2.0} if measure is voxkit.frangi else {}
    shifted = measure(volume + F32(1000), sigmas=[1, 2], **kwargs)
    np.testing.assert_allclose(shifted, base, atol=2e-3 * float(np.abs(base).max()))


def test_constant_mode_uses_cval_as_a_double():
    volume = noise((12, 14, 16), 3)
    h = voxkit.hessian(volume, 1.2, mode="constant", cval=0.3, kernels="scipy")
    rounded = voxkit.hessian(volume, 1.2, mode="constant", cval=float(F32(0.3)), kernels="scipy")
    assert_same_bits(h.hxx, ndimage.gaussian_filter(volume, 1.2, order=(0, 0, 2), mode="constant", cval=0.3))
    assert not np.array_equal(h.hxx, rounded.hxx)


@pytest.mark.parametrize("kernels", ["Exact", "", None, 1])
def test_unknown_kernels_are_refused(kernels):
    with pytest.raises(ValueError, match=r"^kernels: expected 'exact' or 'scipy', got "):
        voxkit.hessian(VOLUME, 1.0, kernels=kernels)

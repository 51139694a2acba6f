"""voxkit.variance: the shift that keeps it accurate under an intensity offset."""
import numpy as np
import pytest

import voxkern
import voxkit
from voxkit_cases import ASYMMETRIC, CHUNKINGS, F32, VOLUME, anatomical, assert_same_bits, ball

da = pytest.importorskip("dask.array", reason="dask is not installed")
ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")


def shifted_call(volume, footprint, shift, cval=0.0):
    """The module on (numpy.pad(volume) - shift) in float32: the documented identity."""
    width = [(n // 2, n // 2) for n in footprint.shape]
    padded = np.pad(np.asarray(volume, F32), width, mode="constant", constant_values=F32(cval))
    shifted = (padded - F32(shift)).astype(F32)
    out = np.empty(padded.shape, F32)
    voxkern.variance(shifted, out, footprint)
    return out[tuple(slice(h, -h or None) for h, _ in width)]


def lower_median_of_grid(volume):
    """The documented automatic shift, written out: a 17-point grid per axis, the lower median."""
    picks = [[(i * n + n // 2) // min(n, 17) for i in range(min(n, 17))] for n in volume.shape]
    sample = np.sort(volume[np.ix_(*picks)], axis=None)
    sample = sample[np.isfinite(sample)]
    return sample[(sample.size - 1) // 2]


OFFSET_VOLUME = (VOLUME + F32(3000)).astype(F32)


@pytest.mark.parametrize("shift", ["auto", 2999.75, np.float64(1e4), 0, -7])
def test_bit_identical_to_the_module_on_the_shifted_volume(shift):
    expected_shift = lower_median_of_grid(OFFSET_VOLUME) if shift == "auto" else shift
    got = voxkit.variance(OFFSET_VOLUME, ASYMMETRIC, mode="constant", cval=2.0, shift=shift)
    assert_same_bits(got, shifted_call(OFFSET_VOLUME, ASYMMETRIC, expected_shift, cval=2.0))


def test_no_shift_is_the_raw_module_result():
    got = voxkit.variance(OFFSET_VOLUME, ASYMMETRIC, mode="constant", shift=None)
    assert_same_bits(got, shifted_call(OFFSET_VOLUME, ASYMMETRIC, 0.0))


def test_automatic_shift_ignores_non_finite_values():
    volume = OFFSET_VOLUME.copy()
    volume[::2] = np.nan
    volume[1::4] = np.inf
    expected = lower_median_of_grid(volume)
    assert np.isfinite(expected)
    got = voxkit.variance(volume, ASYMMETRIC, mode="constant")
    assert_same_bits(got, shifted_call(volume, ASYMMETRIC, expected))


@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_dask_takes_the_same_shift(chunks):
    lazy = voxkit.variance_dask(da.from_array(OFFSET_VOLUME, chunks=CHUNKINGS[chunks]), ASYMMETRIC, mode="mirror")
    assert_same_bits(lazy.compute(scheduler="sync"), voxkit.variance(OFFSET_VOLUME, ASYMMETRIC, mode="mirror"))


def float64_variance(volume, footprint):
    """Two-pass population variance in float64 over each window, scipy's "reflect" border."""
    v = np.asarray(volume, np.float64)
    v = v - v.mean()
    w = footprint.astype(np.float64) / footprint.sum()
    mean = ndimage.correlate(v, w, mode="reflect")
    return ndimage.correlate(v * v, w, mode="reflect") - mean * mean


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e4])
def test_accurate_on_real_data_under_an_offset(offset):
    volume = anatomical()
    # Intensities from 0 to 100, as in an MRI template; then the offset.
    volume = ((volume - volume.min()) * F32(100 / (volume.max() - volume.min())) + F32(offset)).astype(F32)
    footprint = ball(2)
    reference = float64_variance(volume, footprint)
    valid = reference > 1e-3 * reference.max()
    accurate = voxkit.variance(volume, footprint)
    relative = np.abs(accurate - reference)[valid] / reference[valid]
    assert relative.max() < 1e-4
    raw = voxkit.variance(volume, footprint, shift=None)
    raw_relative = np.abs(raw - reference)[valid] / reference[valid]
    if offset >= 1e3:
        # What the shift is for: the raw single-pass result is far off.
        assert raw_relative.max() > 0.1


@pytest.mark.parametrize("shift", ["mean", "1000", [1.0], 1j])
def test_bad_shift(shift):
    with pytest.raises(TypeError, match=r"^shift: expected 'auto', a real number or None, got "):
        voxkit.variance(VOLUME, ASYMMETRIC, shift=shift)

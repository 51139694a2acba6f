"""Zero weights lie outside voxkit's footprints: a NaN or an infinity reaches
exactly the voxels whose footprint covers it with a nonzero weight, as
scipy.ndimage.correlate says, on every instruction set and thread count.
voxkern keeps multiplying them; on finite volumes the two give the same bits,
signed zeros included."""
import numpy as np
import pytest

import _voxkern_reference as reference
import voxkern
import voxkit
from cases import ELEMENTS, VOLUMES, ball
from oracle import F32, assert_bits_equal, moving

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

FILTERS = ["average", "variance"]
ENGINES = reference.supported_engines()  # "plain" and every instruction set of this CPU
ZERO_ELEMENTS = ["ball2", "zeros-and-negatives", "all-zero", "box3"]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("element", ZERO_ELEMENTS)
@pytest.mark.parametrize("volume", ["nonfinite-6x7x45", "normal-7x9x11"])
@pytest.mark.parametrize("name", FILTERS)
def test_engines_leave_zero_weights_out(name, volume, element, engine, threads):
    vol, el = VOLUMES[volume](), ELEMENTS[element]()
    out = np.full(vol.shape, -7.0, F32)
    getattr(reference, name)(vol, out, el, engine=engine, threads=threads, skip_zero_weights=True)
    assert_bits_equal(out, moving(name, vol, el, np.full(vol.shape, -7.0, F32), skip_zero=True))


# A ball and random weights of both signs with holes: a window summing to
# +-inf or to inf - inf shows in the average's masks.
SIGNED_HOLES = np.random.default_rng(31).normal(size=(3, 5, 5)).astype(F32)
SIGNED_HOLES[np.random.default_rng(32).random(size=SIGNED_HOLES.shape) < 0.4] = 0
SIGNED_HOLES[1, 2, 2] = 1.5  # the centre weighs
FOOTPRINTS = {"ball2": ball(2), "signed-with-holes": SIGNED_HOLES}


def nonfinite_volume():
    v = np.random.default_rng(33).uniform(1, 2, size=(16, 17, 18)).astype(F32)
    v[8, 8, 8] = np.nan
    v[3, 12, 5] = np.inf
    v[4, 13, 7] = -np.inf  # near the +inf: some windows hold both
    v[12, 2, 15] = np.inf
    return v


def padded_voxkern(name, volume, footprint):
    """voxkern on the volume padded as mode="reflect" pads it, interior cut out."""
    width = [(n // 2, n // 2) for n in footprint.shape]
    padded = np.ascontiguousarray(np.pad(volume, width, mode="symmetric"))
    out = np.empty(padded.shape, F32)
    getattr(voxkern, name)(padded, out, footprint)
    return out[tuple(slice(h, h + n) for (h, _), n in zip(width, volume.shape))]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("footprint", FOOTPRINTS)
@pytest.mark.parametrize("name", FILTERS)
def test_nonfinite_reaches_what_scipy_says(name, footprint, threads):
    vol, fp = nonfinite_volume(), FOOTPRINTS[footprint]
    kwargs = {"shift": None} if name == "variance" else {}
    got = getattr(voxkit, name)(vol, fp, mode="reflect", threads=threads, **kwargs)

    # The module's formulas in float64 over scipy's sums (the weights sum to
    # a negative for the signed footprint, which flips infinities).
    v64, w64 = vol.astype(np.float64), fp.astype(np.float64)
    total = w64.sum()
    with np.errstate(invalid="ignore"):
        sums = ndimage.correlate(v64, w64, mode="reflect")
        if name == "average":
            want = sums / total
        else:
            squares = ndimage.correlate(v64 * v64, w64 * w64, mode="reflect")
            want = (squares - sums * sums / total) / total
    assert np.isnan(want).any() and np.isfinite(want).any()
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.isposinf(got), np.isposinf(want))
    np.testing.assert_array_equal(np.isneginf(got), np.isneginf(want))

    # Everywhere else the non-finite voxels weigh nothing: voxkern's bits for
    # the volume with them replaced.
    finite = np.isfinite(got)
    replaced = np.where(np.isfinite(vol), vol, F32(0))
    assert_bits_equal(got[finite], padded_voxkern(name, replaced, fp)[finite])


def signed_zero_case():
    """Zero regions under weights summing to a negative: averages and
    variances of -0.0 (+0 / negative), and finite values elsewhere."""
    v = np.random.default_rng(34).normal(size=(12, 13, 40)).astype(F32)
    v[:, :, :20] = 0
    v[2, 3, 4] = -0.0
    fp = np.array([[[0, -1, 0.5], [-0.0, -2, 0], [0.25, 0, -1]]], F32)
    return v, fp


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("mode", ["nan", "constant"])
@pytest.mark.parametrize("name", FILTERS)
def test_finite_volumes_keep_voxkern_bits(name, mode, threads):
    vol, fp = signed_zero_case()
    kwargs = {"shift": None} if name == "variance" else {}
    got = getattr(voxkit, name)(vol, fp, mode=mode, cval=0.0, threads=threads, **kwargs)
    if mode == "nan":
        expected = np.full(vol.shape, np.nan, F32)
        getattr(voxkern, name)(vol, expected, fp)
    else:
        width = [(n // 2, n // 2) for n in fp.shape]
        padded = np.pad(vol, width, mode="constant")
        full = np.empty(padded.shape, F32)
        getattr(voxkern, name)(padded, full, fp)
        expected = full[tuple(slice(h, h + n) for (h, _), n in zip(width, vol.shape))]
    assert (np.signbit(expected) & (expected == 0)).any()  # the sign of zero is tested
    assert_bits_equal(got, expected)

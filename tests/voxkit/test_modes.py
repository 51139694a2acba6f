"""voxkit.average/variance: border modes and full-size output, in memory and on dask.

Every mode is checked against two oracles that share no code with voxkit:
NumPy's pad followed by one direct call of the module (bit for bit), and
scipy.ndimage's own meaning of the mode, read through one-hot footprints.
"""
import sys

import numpy as np
import pytest

import voxkern
import voxkit
from voxkit_cases import ASYMMETRIC, CHUNKINGS, F32, FOOTPRINTS, MODES, SHAPE, VOLUME, assert_same_bits

da = pytest.importorskip("dask.array", reason="dask is not installed")
ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

# scipy.ndimage's modes as numpy.pad spells them.
NUMPY_PAD = {"nearest": "edge", "reflect": "symmetric", "mirror": "reflect", "wrap": "wrap"}
CVAL = -2.5


def padded_call(statistic, volume, footprint, mode, cval=CVAL):
    """numpy.pad by the half-extents, one module call, the interior cut out; NaN border for "nan"."""
    volume = np.asarray(volume, F32)
    if mode == "nan":
        out = np.full(volume.shape, np.nan, F32)
        getattr(voxkern, statistic)(volume, out, footprint)
        return out
    width = [(n // 2, n // 2) for n in footprint.shape]
    if mode == "constant":
        padded = np.pad(volume, width, mode="constant", constant_values=F32(cval))
    else:
        padded = np.pad(volume, width, mode=NUMPY_PAD[mode])
    out = np.empty(padded.shape, F32)
    getattr(voxkern, statistic)(np.ascontiguousarray(padded), out, footprint)
    return out[tuple(slice(h, h + n) for (h, _), n in zip(width, volume.shape))]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("footprint", FOOTPRINTS)
@pytest.mark.parametrize("mode", MODES)
def test_in_memory_is_the_padded_call(core_isa, statistic, footprint, mode, threads):
    kwargs = {"shift": None} if statistic == "variance" else {}
    got = getattr(voxkit, statistic)(VOLUME, FOOTPRINTS[footprint], mode=mode, cval=CVAL, threads=threads, **kwargs)
    assert_same_bits(got, padded_call(statistic, VOLUME, FOOTPRINTS[footprint], mode))


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("footprint", FOOTPRINTS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_dask_is_the_in_memory_call(statistic, footprint, mode, chunks):
    volume = da.from_array(VOLUME, chunks=CHUNKINGS[chunks])
    lazy = getattr(voxkit, statistic + "_dask")(volume, FOOTPRINTS[footprint], mode=mode, cval=CVAL)
    assert isinstance(lazy, da.Array) and lazy.shape == SHAPE
    expected = getattr(voxkit, statistic)(VOLUME, FOOTPRINTS[footprint], mode=mode, cval=CVAL)
    assert_same_bits(lazy.compute(scheduler="sync"), expected)


# Footprints reaching past the whole volume along one axis or all three: the
# padding is wider than the axis and repeats (numpy.pad's pattern), and chunks
# of one voxel need more than their neighbours for their halo.
WIDE = {
    "one slice, ball(2)": ((1, 8, 8), (5, 5, 5), [(1, 8, 8), (1, 3, 5)]),
    "(13, 2, 1), (5, 3, 5)": ((13, 2, 1), (5, 3, 5), [(13, 2, 1), (1, 1, 1), ((6, 7), (1, 1), (1,))]),
    "wider than every axis": ((3, 4, 2), (9, 11, 7), [(3, 4, 2), (1, 2, 1)]),
}
WIDE_CASES = [(case, chunks) for case, (_, _, chunkings) in WIDE.items() for chunks in chunkings]


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case, chunks", WIDE_CASES, ids=["%s, chunks %s" % c for c in WIDE_CASES])
def test_footprints_wider_than_the_volume(core_isa, statistic, mode, case, chunks):
    shape, extents, _ = WIDE[case]
    volume = np.random.default_rng(7).normal(size=shape).astype(F32)
    footprint = np.random.default_rng(8).uniform(0.1, 1.0, size=extents).astype(F32)
    kwargs = {"shift": None} if statistic == "variance" else {}
    expected = padded_call(statistic, volume, footprint, mode)
    in_memory = getattr(voxkit, statistic)(volume, footprint, mode=mode, cval=CVAL, threads=3, **kwargs)
    assert_same_bits(in_memory, expected)
    lazy = getattr(voxkit, statistic + "_dask")(da.from_array(volume, chunks=chunks), footprint, mode=mode, cval=CVAL, **kwargs)
    assert lazy.shape == shape
    assert_same_bits(lazy.compute(scheduler="sync"), expected)


def one_hot(shape, at):
    fp = np.zeros(shape, F32)
    fp[at] = 1
    return fp


@pytest.mark.parametrize("mode", MODES[1:])
@pytest.mark.parametrize("shape", [SHAPE, (2, 3, 9)], ids=["13x17x19", "thinner than the reach"])
@pytest.mark.parametrize("at", [(0, 0, 0), (4, 2, 6), (0, 2, 3), (2, 1, 3)])
def test_modes_mean_what_scipy_means(mode, shape, at):
    """With a one-hot footprint the average is the extended volume at one offset: scipy says which value."""
    volume = np.random.default_rng(5).normal(size=shape).astype(F32)
    footprint = one_hot((5, 3, 7), at)
    expected = ndimage.correlate(volume, footprint, mode=mode, cval=CVAL)
    assert_same_bits(voxkit.average(volume, footprint, mode=mode, cval=CVAL), expected)


def test_default_mode_is_reflect():
    assert_same_bits(voxkit.average(VOLUME, ASYMMETRIC), voxkit.average(VOLUME, ASYMMETRIC, mode="reflect"))


@pytest.mark.parametrize("mode", ["nan", "wrap"])
def test_out(mode):
    out = np.full(SHAPE, 7.0, F32)
    result = voxkit.average(VOLUME, ASYMMETRIC, mode=mode, out=out)
    assert result is out
    assert_same_bits(out, padded_call("average", VOLUME, ASYMMETRIC, mode))


def test_out_may_be_the_volume():
    volume = VOLUME.copy()
    voxkit.average(volume, ASYMMETRIC, mode="nan", out=volume)
    assert_same_bits(volume, padded_call("average", VOLUME, ASYMMETRIC, "nan"))


BAD_CALLS = [
    ({"mode": "edge"}, ValueError, r"^mode: expected one of 'nan', 'constant', 'nearest', 'reflect', 'mirror', 'wrap', got 'edge'$"),
    ({"cval": "zero"}, TypeError, r"^cval: expected a real number, got 'zero'$"),
    ({"out": np.zeros(SHAPE)}, TypeError, r"^out: expected a writable, C-contiguous float32 array, got float64 array"),
    ({"out": np.zeros((13, 17, 18), F32)}, ValueError, r"^out: expected the shape of the volume \(13, 17, 19\)"),
    ({"out": np.zeros(SHAPE[::-1], F32).T}, TypeError, r"^out: expected a writable, C-contiguous float32 array"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_CALLS, ids=[str(c[0])[:20] for c in BAD_CALLS])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        voxkit.average(VOLUME, ASYMMETRIC, **kwargs)
    if "out" not in kwargs:
        with pytest.raises(error, match=message):
            voxkit.variance_dask(da.from_array(VOLUME), ASYMMETRIC, **kwargs)


def test_footprint_is_checked_by_name():
    with pytest.raises(ValueError, match=r"^footprint: extents must be odd so that the element has a centre"):
        voxkit.average(VOLUME, np.ones((2, 3, 3)))


# ---- a refused call leaves out as it was -----------------------------------------


def unaligned_out():
    """A C-contiguous float32 array at an odd address, which the compiled core refuses."""
    buf = np.zeros(VOLUME.nbytes + 1, np.uint8)
    out = np.frombuffer(buf.data, F32, count=VOLUME.size, offset=1).reshape(SHAPE)
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.aligned
    return out


def strided_copy_fails(monkeypatch):
    """Copying the strided volume into C order runs out of memory."""
    real = np.ascontiguousarray

    def copy(a, *args, **kwargs):
        if np.ndim(a) == 3 and np.shape(a) == SHAPE and not np.asarray(a).flags.c_contiguous:
            raise MemoryError("no memory for the copy")
        return real(a, *args, **kwargs)

    monkeypatch.setattr(np, "ascontiguousarray", copy)
    return {"volume": np.asfortranarray(VOLUME)}


def no_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    return {"progress": True}


REFUSED = {
    "threads=-1": (lambda mp: {"threads": -1}, ValueError, ["nan", "reflect"]),
    "threads=True": (lambda mp: {"threads": True}, TypeError, ["nan", "reflect"]),
    "threads=2000": (lambda mp: {"threads": 2000}, ValueError, ["nan", "reflect"]),
    "threads=2.0": (lambda mp: {"threads": 2.0}, TypeError, ["nan", "reflect"]),
    "progress=True without tqdm": (no_tqdm, ImportError, ["nan", "reflect"]),
    # A border mode writes an unaligned out through an aligned result, and
    # copies no strided volume (it pads it): only "nan" refuses these.
    "unaligned out": (lambda mp: {"out": unaligned_out()}, ValueError, ["nan"]),
    "no memory for a strided copy": (strided_copy_fails, MemoryError, ["nan"]),
}
REFUSED_CASES = [(case, mode) for case, (_, _, modes) in REFUSED.items() for mode in modes]


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("case, mode", REFUSED_CASES, ids=["%s-%s" % c for c in REFUSED_CASES])
def test_refused_call_leaves_out_untouched(monkeypatch, statistic, case, mode):
    setup, error, _ = REFUSED[case]
    kwargs = {"volume": VOLUME, "out": np.random.default_rng(6).normal(size=SHAPE).astype(F32)}
    kwargs.update(setup(monkeypatch))
    out = kwargs["out"]
    before = out.copy()
    with pytest.raises(error):
        getattr(voxkit, statistic)(kwargs.pop("volume"), ASYMMETRIC, mode=mode, **kwargs)
    assert_same_bits(out, before)


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("mode", MODES)
def test_unaligned_out_in_a_border_mode(statistic, mode):
    out = unaligned_out()
    if mode == "nan":
        with pytest.raises(ValueError, match="^out: output data must be aligned"):
            getattr(voxkit, statistic)(VOLUME, ASYMMETRIC, mode=mode, out=out)
        return
    assert getattr(voxkit, statistic)(VOLUME, ASYMMETRIC, mode=mode, cval=CVAL, out=out) is out
    assert_same_bits(out, getattr(voxkit, statistic)(VOLUME, ASYMMETRIC, mode=mode, cval=CVAL))


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("mode", ["nan", "reflect"])
def test_out_may_be_the_volume_with_a_shift(statistic, mode):
    # The shifted or padded copy is read while the volume's memory is written.
    kwargs = {"shift": 0.5} if statistic == "variance" else {}
    volume = VOLUME.copy()
    expected = getattr(voxkit, statistic)(VOLUME, ASYMMETRIC, mode=mode, **kwargs)
    assert getattr(voxkit, statistic)(volume, ASYMMETRIC, mode=mode, out=volume, **kwargs) is volume
    assert_same_bits(volume, expected)


@pytest.mark.parametrize("statistic", ["average", "variance"])
def test_nan_mode_where_the_footprint_fits_nowhere(statistic):
    volume = np.ones((2, 3, 9), F32)
    out = np.zeros(volume.shape, F32)
    getattr(voxkit, statistic)(volume, ASYMMETRIC, mode="nan", out=out)
    assert np.isnan(out).all()

"""average and variance read the border through the mode: every voxel is the
interior of the padded (and shifted) volume, with no padded copy made.

The oracle pads with numpy.pad, subtracts the shift in NumPy float32 and
filters the padded volume one window offset at a time (tests/oracle.py), zero
weights outside the footprint; it shares no code with voxkit. Every case runs
on every instruction set the CPU has (core_isa) and at one and three threads.
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxkit
from oracle import F32, moving
from voxkit_cases import MODES, assert_same_bits, awkward

core = pytest.importorskip("voxkit._core").moving

NUMPY_PAD = {"nearest": "edge", "reflect": "symmetric", "mirror": "reflect", "wrap": "wrap"}
CVAL = -2.5
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def padded_oracle(statistic, volume, footprint, mode, cval=CVAL, shift=None):
    """numpy.pad by the half-extents (NaN beyond the faces' interior for "nan"), the shift, the windows."""
    volume = np.asarray(volume, F32)
    width = [(n // 2, n // 2) for n in footprint.shape]
    if mode == "nan":
        padded = volume
    elif mode == "constant":
        padded = np.pad(volume, width, mode="constant", constant_values=F32(cval))
    else:
        padded = np.pad(volume, width, mode=NUMPY_PAD[mode])
    if shift is not None:
        with np.errstate(all="ignore"):
            padded = np.subtract(padded, F32(shift), dtype=F32)
    result = moving(statistic, padded, footprint, np.full(padded.shape, np.nan, F32), skip_zero=True)
    if mode == "nan":
        return result
    return result[tuple(slice(h, h + n) for (h, _), n in zip(width, volume.shape))]


def weights(extents, kind, seed=3):
    rng = np.random.default_rng(seed)
    if kind == "ones":
        return np.ones(extents, F32)
    w = rng.uniform(0.1, 1.0, size=extents).astype(F32)
    if kind == "zeros and negatives":
        w[rng.random(extents) < 0.35] = 0
        w[rng.random(extents) < 0.2] *= -1
        w.flat[w.size // 2] = 0.75  # a nonzero centre: the weights' sum is no zero by chance
    return w


# (volume shape, footprint extents): footprints longer than the volume along
# one or all axes, axes of one voxel, rows around the vector widths (4, 8, 16
# floats) and their doubles, and more rows than one segment of 32 in a plane.
GEOMETRY = {
    "wider than every axis": ((3, 4, 2), (9, 11, 7)),
    "taller than z": ((2, 9, 21), (5, 3, 3)),
    "wider than x": ((5, 6, 3), (3, 3, 9)),
    "one voxel": ((1, 1, 1), (3, 3, 5)),
    "a row": ((1, 1, 37), (3, 3, 5)),
    "a column": ((1, 30, 1), (3, 5, 3)),
    "a pillar": ((11, 1, 1), (5, 1, 3)),
    "row of 4": ((4, 5, 4), (3, 3, 3)),
    "row of 7": ((3, 6, 7), (3, 3, 5)),
    "row of 9": ((3, 5, 9), (3, 3, 3)),
    "row of 16": ((4, 4, 16), (3, 3, 5)),
    "row of 17": ((3, 5, 17), (1, 3, 3)),
    "row of 33": ((3, 4, 33), (3, 1, 7)),
    "row of 40, x reach 11": ((3, 4, 40), (1, 3, 23)),
    "three segments": ((4, 70, 19), (3, 5, 3)),
    # Enough work for three threads, in blocks that end inside segments.
    "many blocks": ((20, 75, 70), (3, 5, 5)),
}
KINDS = ["ones", "random", "zeros and negatives"]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", GEOMETRY)
@pytest.mark.parametrize("statistic", ["average", "variance"])
def test_every_mode_is_the_padded_volume(core_isa, statistic, case, mode, threads):
    shape, extents = GEOMETRY[case]
    volume = np.random.default_rng(sum(shape)).normal(size=shape).astype(F32)
    for kind in KINDS:
        footprint = weights(extents, kind)
        kwargs = {"shift": None} if statistic == "variance" else {}
        got = getattr(voxkit, statistic)(volume, footprint, mode=mode, cval=CVAL, threads=threads, **kwargs)
        assert_same_bits(got, padded_oracle(statistic, volume, footprint, mode))


SHIFTS = [0.75, -1e4, np.inf]


@pytest.mark.parametrize("shift", SHIFTS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", ["row of 17", "three segments", "wider than every axis"])
def test_the_shift_is_subtracted_as_the_values_are_read(core_isa, case, mode, shift):
    """cval less the shift beyond the faces, as a shifted padded copy holds it."""
    shape, extents = GEOMETRY[case]
    volume = (1e4 + np.random.default_rng(9).normal(size=shape)).astype(F32)
    footprint = weights(extents, "random")
    with np.errstate(all="ignore"):
        got = voxkit.variance(volume, footprint, mode=mode, cval=CVAL, shift=shift, threads=3)
    assert_same_bits(got, padded_oracle("variance", volume, footprint, mode, shift=shift))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("statistic", ["average", "variance"])
def test_non_finite_values_reach_only_nonzero_weights(core_isa, statistic, mode, threads):
    """NaNs, infinities, subnormals and signed zeros, near the faces too, under zeros in the footprint."""
    volume = awkward((6, 40, 21), 12)
    footprint = weights((3, 5, 5), "zeros and negatives", seed=13)
    kwargs = {"shift": None} if statistic == "variance" else {}
    with np.errstate(all="ignore"):
        got = getattr(voxkit, statistic)(volume, footprint, mode=mode, cval=CVAL, threads=threads, **kwargs)
    assert_same_bits(got, padded_oracle(statistic, volume, footprint, mode))


@pytest.mark.parametrize("cval", [0.0, -0.0, 3.5e38, np.inf, np.nan])
@pytest.mark.parametrize("statistic", ["average", "variance"])
def test_cval(core_isa, statistic, cval):
    shape, extents = GEOMETRY["row of 33"]
    volume = np.random.default_rng(14).normal(size=shape).astype(F32)
    footprint = weights(extents, "random")
    kwargs = {"shift": None} if statistic == "variance" else {}
    with np.errstate(all="ignore"):
        got = getattr(voxkit, statistic)(volume, footprint, mode="constant", cval=cval, **kwargs)
        assert_same_bits(got, padded_oracle(statistic, volume, footprint, "constant", cval=cval))


@pytest.mark.parametrize("mode", ["reflect", "wrap", "constant"])
def test_2d_images(core_isa, mode):
    image = np.random.default_rng(15).normal(size=(45, 21)).astype(F32)
    footprint = weights((5, 9), "random")
    got = voxkit.average(image, footprint, mode=mode, cval=CVAL, threads=3)
    assert_same_bits(got, padded_oracle("average", image[None], footprint[None], mode)[0])


# ---- the dask twins, through their halos -------------------------------------

da = pytest.importorskip("dask.array", reason="dask is not installed")

TWIN_CASES = {
    "a column, chunks of one": ("a column", (1, 1, 1)),
    "a pillar, chunks of two": ("a pillar", (2, 1, 1)),
    "wider than x, uneven": ("wider than x", ((2, 3), (1, 5), (3,))),
    "three segments, regular": ("three segments", (2, 16, 8)),
    "row of 40, chunks thinner than the reach": ("row of 40, x reach 11", ((3,), (2, 2), (5, 30, 5))),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", TWIN_CASES)
@pytest.mark.parametrize("statistic", ["average", "variance"])
def test_dask_twins_are_the_padded_volume(statistic, case, mode):
    geometry, chunks = TWIN_CASES[case]
    shape, extents = GEOMETRY[geometry]
    volume = np.random.default_rng(16).normal(size=shape).astype(F32)
    footprint = weights(extents, "zeros and negatives")
    kwargs = {"shift": 0.25} if statistic == "variance" else {}
    lazy = getattr(voxkit, statistic + "_dask")(da.from_array(volume, chunks=chunks), footprint, mode=mode,
                                                cval=CVAL, **kwargs)
    expected = padded_oracle(statistic, volume, footprint, mode, shift=kwargs.get("shift"))
    assert_same_bits(lazy.compute(scheduler="sync"), expected)
    in_memory = getattr(voxkit, statistic)(volume, footprint, mode=mode, cval=CVAL, **kwargs)
    assert_same_bits(in_memory, expected)


# ---- the compiled call -------------------------------------------------------


def scan_order_extended(statistic, array, footprint, mode):
    """The in-place call, voxel by voxel in scan order: every window reads the
    extended array as the earlier voxels have left it. Small arrays only."""
    hz, hy, hx = (n // 2 for n in footprint.shape)
    nz, ny, nx = array.shape
    padded_index = [np.pad(np.arange(n), h, mode=NUMPY_PAD[mode]) for n, h in zip(array.shape, (hz, hy, hx))]
    total = F32(0)
    for w in footprint.ravel():
        total = F32(total + w)
    with np.errstate(all="ignore"):
        for z in range(nz):
            for y in range(ny):
                for x in range(nx):
                    s = s2 = F32(0)
                    for (a, b, c), w in np.ndenumerate(footprint):
                        if w == 0:
                            continue
                        v = array[padded_index[0][z + a], padded_index[1][y + b], padded_index[2][x + c]]
                        p = F32(v * w)
                        s, s2 = F32(s + p), F32(s2 + F32(p * p))
                    if statistic == "average":
                        array[z, y, x] = F32(s / total)
                    else:
                        array[z, y, x] = F32(F32(s2 - F32(F32(s * s) / total)) / total)
    return array


@pytest.mark.parametrize("mode", ["reflect", "wrap"])
@pytest.mark.parametrize("statistic", ["average", "variance"])
def test_in_place_call_reads_what_earlier_voxels_stored(statistic, mode):
    volume = np.random.default_rng(17).normal(size=(3, 4, 6)).astype(F32)
    footprint = weights((3, 3, 3), "zeros and negatives", seed=18)
    expected = scan_order_extended(statistic, volume.copy(), footprint, mode)
    array = volume.copy()
    getattr(core, statistic)(array, array, footprint, mode=mode, threads=3)
    assert_same_bits(array, expected)


REFUSED = [
    ({"mode": "edge"}, ValueError, r"^mode: expected one of 'constant', 'nearest', 'reflect', 'mirror', 'wrap', got 'edge'$"),
    ({"mode": 3}, TypeError, r"^mode must be None or a str, got an object of type int$"),
    ({"mode": "reflect", "interior": True}, ValueError, r"^interior=True computes no border: mode must be None$"),
    ({"shift": 1.0, "interior": True}, ValueError, r"^interior=True takes no shift: shift must be None$"),
    ({"cval": None}, TypeError, r"^cval must be a real number, got an object of type NoneType$"),
    ({"cval": "0"}, TypeError, r"^cval must be a real number, got an object of type str$"),
    ({"shift": True}, TypeError, r"^shift must be None or a real number, got an object of type bool$"),
]


@pytest.mark.parametrize("kwargs, error, message", REFUSED, ids=[str(c[0]) for c in REFUSED])
def test_compiled_call_refuses_before_writing(kwargs, error, message):
    volume = np.random.default_rng(19).normal(size=(5, 6, 7)).astype(F32)
    out = np.full(volume.shape, 7.0, F32)
    if kwargs.get("interior"):
        out = np.full((3, 4, 5), 7.0, F32)
    before = out.copy()
    with pytest.raises(error, match=message):
        core.average(volume, out, np.ones((3, 3, 3), F32), **kwargs)
    assert_same_bits(out, before)


# ---- memory ------------------------------------------------------------------

PEAK_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    import voxkit

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    statistic, mode = sys.argv[1], sys.argv[2]
    volume = np.resize(np.random.default_rng(0).normal(size=4096).astype(np.float32), (96, 256, 256))
    out = np.ones_like(volume)
    kwargs = {"shift": "auto"} if statistic == "variance" else {}
    getattr(voxkit, statistic)(volume[:4], voxkit.ball(2), mode=mode, out=out[:4], threads=2, progress=False, **kwargs)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = status("VmRSS")
        peak = lambda: status("VmHWM")
    except OSError:
        base = max(status("VmRSS"), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    getattr(voxkit, statistic)(volume, voxkit.ball(2), mode=mode, out=out, threads=2, progress=False, **kwargs)
    print(json.dumps({"extra_kib": peak() - base, "volume_kib": volume.nbytes // 1024}))
    """
)


@pytest.mark.parametrize("statistic, mode", [("average", "reflect"), ("average", "constant"), ("variance", "wrap"),
                                             ("variance", "nan")])
def test_no_volume_sized_buffer(statistic, mode):
    """The peak resident memory of a call into a given out, beyond the input and the output, in a fresh
    interpreter: the tap lists, the threads' strips and stacks, not a padded or shifted copy (24 MiB here)."""
    proc = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, statistic, mode], capture_output=True, text=True, timeout=300, cwd=TESTS,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["extra_kib"] < result["volume_kib"] // 8, result

"""voxkit._core computes the bits of voxkern: every operation, at several
thread counts, for in-place and aliased calls, from several Python threads at
once and in processes forked after a call. Its arguments are checked by
voxkern's code, and errors name the core's own parameters. Its filters leave
zero weights out (the same bits wherever the input is finite), and write the
interior alone or fill the border when asked."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import voxkern
from cases import ball
from oracle import F32, assert_bits_equal, moving, scan_order

# This file's folder (its module) and the tests' root (the shared helpers).
HERE = os.path.dirname(os.path.abspath(__file__))

core = pytest.importorskip("voxkit._core")

FILTERS = ["average", "variance"]
THREADS = [1, 2, 7, None]
SHAPE = (40, 48, 70)  # enough rows and voxels for many blocks on several threads


def _volume(kind):
    v = np.random.default_rng(20).normal(size=SHAPE).astype(F32)
    if kind == "sparse-nonfinite":
        # A few non-finite values: the rows around them take the full tap
        # list, all others skip the zero weights; block edges fall in between.
        v[5, 6, 7] = np.nan
        v[20, 30, 40] = -np.inf
        v[33, 2, 69] = np.inf
    return v


ELEMENTS = {
    "ball2": lambda: ball(2),
    "asymmetric-3x5x7": lambda: np.random.default_rng(21).normal(size=(3, 5, 7)).astype(F32),
    "zeros-and-negatives": lambda: np.array([[[0, -1, 2], [0, 0, 0.5], [-0.0, 3, 0]]], F32),
}


def voxkern_filter(name, volume, element, prior=-7.0):
    out = np.full(volume.shape, prior, F32)
    getattr(voxkern, name)(volume, out, element)
    return out


def expected_filter(name, volume, element, prior=-7.0):
    """voxkern's bits with zero weights left out: voxkern's own call for finite
    input (it multiplies them, with the same result), the NumPy oracle without
    them otherwise."""
    if np.isfinite(volume).all():
        return voxkern_filter(name, volume, element, prior)
    return moving(name, volume, element, np.full(volume.shape, prior, F32), skip_zero=True)


def core_filter(name, volume, element, threads, prior=-7.0):
    out = np.full(volume.shape, prior, F32)
    getattr(core.moving, name)(volume, out, element, threads=threads)
    return out


@pytest.mark.parametrize("threads", THREADS + [np.int64(3), 0])
@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("volume", ["normal", "sparse-nonfinite"])
@pytest.mark.parametrize("name", FILTERS)
def test_filters_match_voxkern(name, volume, element, threads):
    vol, el = _volume(volume), ELEMENTS[element]()
    assert_bits_equal(core_filter(name, vol, el, threads), expected_filter(name, vol, el))


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("layout", ["same", "output-shifted-into-input"])
def test_in_place_filters_match_voxkern(name, layout):
    # Overlap sends both modules to the scan-order loop, which the core runs
    # on its background thread, row by row.
    shape = (6, 9, 40)
    n = int(np.prod(shape))
    buf = np.random.default_rng(22).normal(size=n + 7).astype(F32)
    element = np.random.default_rng(23).normal(size=(3, 3, 3)).astype(F32)
    shift = 0 if layout == "same" else 7
    results = []
    for call in (getattr(voxkern, name), getattr(core.moving, name)):
        b = buf.copy()
        call(b[:n].reshape(shape), b[shift : n + shift].reshape(shape), element)
        results.append(b)
    assert not np.array_equal(results[0], buf)
    assert_bits_equal(results[1], results[0])


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("volume", ["normal", "sparse-nonfinite"])
@pytest.mark.parametrize("name", FILTERS)
def test_interior_output_is_the_full_output_cut(name, volume, element, threads):
    vol, el = _volume(volume), ELEMENTS[element]()
    inner = tuple(slice(m // 2, n - m // 2) for n, m in zip(vol.shape, el.shape))
    out = np.full([s.stop - s.start for s in inner], -7.0, F32)
    getattr(core.moving, name)(vol, out, el, threads=threads, interior=True)
    assert_bits_equal(out, expected_filter(name, vol, el)[inner])


class InteriorOf:
    """A full-size output's indices mapped onto an interior-only array."""

    def __init__(self, array, half):
        self.array, self.half = array, half

    def __setitem__(self, at, value):
        self.array[tuple(i - h for i, h in zip(at, self.half))] = value


@pytest.mark.parametrize("name", FILTERS)
def test_interior_output_overlapping_the_input(name):
    # The scan-order loop, storing each interior voxel into the interior-only
    # output that later windows read.
    shape, el = (5, 7, 12), np.random.default_rng(26).normal(size=(3, 3, 5)).astype(F32)
    el[0] = 0  # the plane z = 0 is read by zero weights only, and never written
    n, inner = int(np.prod(shape)), (3, 5, 8)
    buf = np.random.default_rng(27).normal(size=n).astype(F32)
    buf[10] = np.nan
    start = 30
    results = {}
    for skip in (False, True):
        b = buf.copy()
        scan_order(name, b.reshape(shape), InteriorOf(b[start : start + 120].reshape(inner), (1, 1, 2)), el, skip)
        results[skip] = b
    expected = results[True]
    assert not np.array_equal(expected, results[False], equal_nan=True)  # the zero weight matters
    got = buf.copy()
    getattr(core.moving, name)(got.reshape(shape), got[start : start + 120].reshape(inner), el, interior=True)
    assert not np.array_equal(got, buf, equal_nan=True)
    assert_bits_equal(got, expected)


@pytest.mark.parametrize("border", [np.nan, -2.5])
@pytest.mark.parametrize("name", FILTERS)
def test_border_is_filled(name, border):
    vol, el = _volume("normal"), ELEMENTS["asymmetric-3x5x7"]()
    expected = voxkern_filter(name, vol, el, prior=border)
    got = np.zeros(vol.shape, F32)
    getattr(core.moving, name)(vol, got, el, threads=2, border=border)
    assert_bits_equal(got, expected)


def _hessian_inputs(shape, seed=24):
    rng = np.random.default_rng(seed)
    six = [rng.normal(size=shape).astype(F32) for _ in range(6)]
    six[0][1, 2, 3] = np.nan
    six[3][4, 5, 6] = np.inf
    return six


def voxkern_hessian(six, outs):
    hzz, hyz, hyy, hxz, hxy, hxx = six
    voxkern.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *outs)


@pytest.mark.parametrize("threads", THREADS)
def test_hessian_matches_voxkern(threads):
    shape = (20, 30, 40)
    six = _hessian_inputs(shape)
    expected = [np.full(shape, -7, F32) for _ in range(12)]
    voxkern_hessian(six, expected)
    outs = [np.full(shape, -7, F32) for _ in range(12)]
    core.eigen.hessian_eigen(six, outs, threads=threads)
    for got, want in zip(outs, expected):
        assert_bits_equal(got, want)


@pytest.mark.parametrize("layout", ["over-inputs", "shifted"])
def test_hessian_aliased_outputs_match_voxkern(layout):
    # "over-inputs": the eigenvalues written over three inputs element for
    # element, which stays parallel; "shifted": valA one element past hzz,
    # which only the voxel-order loop reproduces.
    shape = (12, 20, 30)
    n = int(np.prod(shape))
    results = []
    for module in ("voxkern", "core"):
        six = _hessian_inputs(shape, seed=25)
        buf = np.zeros(n + 1, F32)
        buf[:n] = six[0].ravel()
        six[0] = buf[:n].reshape(shape)
        outs = [np.zeros(shape, F32) for _ in range(12)]
        if layout == "over-inputs":
            outs[:3] = six[:3]
        else:
            outs[0] = buf[1:].reshape(shape)
        if module == "voxkern":
            voxkern_hessian(six, outs)
        else:
            core.eigen.hessian_eigen(six, outs, threads=2)
        results.append([buf] + six + outs)
    for got, want in zip(results[1], results[0]):
        assert_bits_equal(got, want)


def test_calls_from_several_python_threads():
    # What dask's threaded scheduler does: calls on several threads at once,
    # each with its own threads, none waiting for the others' lock.
    vol = _volume("sparse-nonfinite")
    jobs = [
        ("average", ball(1)),
        ("variance", ball(2)),
        ("average", ELEMENTS["asymmetric-3x5x7"]()),
        ("variance", ELEMENTS["zeros-and-negatives"]()),
    ]
    results = [None] * len(jobs)

    def run(i):
        name, el = jobs[i]
        results[i] = [core_filter(name, vol, el, 2) for _ in range(3)]

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=300)
    for (name, el), outs in zip(jobs, results):
        assert outs is not None
        for out in outs:
            assert_bits_equal(out, expected_filter(name, vol, el))


# ---- arguments -------------------------------------------------------------------

VOL = np.zeros((5, 5, 5), F32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: core.moving.average(VOL, np.zeros((5, 5, 5)), ball(1)), TypeError, "out: output must be a writable"),
        (lambda: core.moving.variance(VOL, np.zeros((5, 5, 4), F32), ball(1)), ValueError, "out: output shape must equal"),
        (lambda: core.moving.average(VOL[0], VOL.copy(), ball(1)), ValueError, "volume: expected a 3-D array"),
        (lambda: core.moving.average(VOL, VOL.copy(), np.ones((2, 1, 1))), ValueError, "footprint: structuring element"),
        (lambda: core.moving.average(VOL, VOL.copy(), ball(1), threads=-1), ValueError, "threads must be from 0 to 1024"),
        (lambda: core.moving.average(VOL, VOL.copy(), ball(1), threads=1.5), TypeError, "threads must be None or an int"),
        (lambda: core.moving.average(VOL, VOL.copy(), ball(1), threads=True), TypeError, "threads must be None or an int"),
        (lambda: core.moving.average(VOL, VOL.copy(), ball(1), threads=2**70), ValueError, "got 1180591620717411303424"),
        (lambda: core.moving.variance(VOL, VOL.copy(), ball(1), progress=3), TypeError, "progress must be None or a callable"),
        (lambda: core.moving.average(VOL, VOL.copy(), ball(1), 2), TypeError, "incompatible function arguments"),
        (
            lambda: core.moving.average(VOL, VOL.copy(), ball(1), interior=True),
            ValueError,
            "out: output shape must equal the interior of the input shape (5, 5, 5) under the footprint (3, 3, 3), "
            "got (5, 5, 5)",
        ),
        (lambda: core.moving.variance(VOL, VOL.copy(), ball(1), border="nan"), TypeError, "border must be None or a real"),
        (lambda: core.moving.variance(VOL, VOL.copy(), ball(1), border=True), TypeError, "border must be None or a real"),
        (
            lambda: core.eigen.hessian_eigen([VOL] * 6, [VOL.copy() for _ in range(11)] + [np.zeros(3, F32)]),
            ValueError,
            "outputs[11]: expected at least 125 values (the voxel count of inputs[0]",
        ),
        (
            lambda: core.eigen.hessian_eigen([VOL] * 5 + [VOL[:, :, ::2]], [VOL.copy() for _ in range(12)]),
            ValueError,
            "inputs[5]: input must be C-contiguous",
        ),
        (lambda: core.eigen.hessian_eigen([VOL] * 6, [VOL.copy() for _ in range(11)]), TypeError, "incompatible"),
    ],
)
def test_bad_arguments_are_refused(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_default_threads_is_the_engine_rule(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    assert core.environment.default_threads() == 3
    monkeypatch.delenv("OMP_NUM_THREADS")
    assert core.environment.default_threads() == len(os.sched_getaffinity(0))


# ---- fork ------------------------------------------------------------------------


def _digest(seed):
    vol = np.random.default_rng(seed).normal(size=SHAPE).astype(F32)
    out = np.zeros_like(vol)
    core.moving.variance(vol, out, ball(2), threads=2)
    outs = [np.zeros((30, 30, 30), F32) for _ in range(12)]
    core.eigen.hessian_eigen(_hessian_inputs((30, 30, 30), seed), outs, threads=2)
    return [int(a.view(np.uint32).sum(dtype=np.uint64)) for a in [out] + outs]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_calls_after_fork(tmp_path):
    # Parallel calls in the parent, then in children forked from it; a hang
    # (a lock or a thread inherited across fork) fails through the time-out.
    script = tmp_path / "fork_check.py"
    script.write_text(
        "import multiprocessing, sys\n"
        "sys.path[:0] = %r\n"
        "import test_core as t\n"
        "if __name__ == '__main__':\n"
        "    parent = t._digest(0)\n"
        "    with multiprocessing.get_context('fork').Pool(2) as pool:\n"
        "        children = pool.map(t._digest, [0, 1, 0])\n"
        "    assert children[0] == parent and children[2] == parent, (parent, children)\n"
        "    assert children[1] != parent\n"
        "    print('ok')\n" % [HERE, os.path.dirname(HERE)]
    )
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"

"""The vector engine computes the very bits of the plain sequential loops: on
every instruction set this CPU has, at every thread count, with and without
zero-weight skipping; overlapping calls fall back to the sequential order; and
the parallel path survives fork."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _voxkern_reference as reference
import voxkern
from cases import ELEMENTS, MATRICES, VOLUMES, ball
from oracle import F32, assert_bits_equal, moving, scan_order

# This file's folder (its module) and the tests' root (the shared helpers).
HERE = os.path.dirname(os.path.abspath(__file__))

ENGINES = [e for e in reference.supported_engines() if e != "plain"]
FILTERS = ["average", "variance"]


def filtered(name, volume, element, engine, threads, prior=-7.0):
    out = np.full(volume.shape, prior, F32)
    getattr(reference, name)(volume, out, element, engine=engine, threads=threads)
    return out


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("volume", VOLUMES)
@pytest.mark.parametrize("name", FILTERS)
def test_engine_matches_plain_loop(name, volume, element, engine, threads):
    vol, el = VOLUMES[volume](), ELEMENTS[element]()
    plain = filtered(name, vol, el, "plain", 1)
    assert_bits_equal(filtered(name, vol, el, engine, threads), plain)


@pytest.mark.parametrize("unit", [False, True], ids=["weights", "unit-weights"])
@pytest.mark.parametrize("name", FILTERS)
def test_every_row_length(name, unit):
    # Rows are cut into blocks of whole vectors, the last one ending flush with
    # the row: every remainder, on every vector width, against the plain loop.
    rng = np.random.default_rng(8)
    element = np.ones((1, 1, 3), F32) if unit else rng.normal(size=(1, 1, 3)).astype(F32)
    for nx in range(1, 300):
        vol = rng.normal(size=(1, 2, nx)).astype(F32)
        plain = filtered(name, vol, element, "plain", 1)
        for engine in ENGINES:
            assert_bits_equal(filtered(name, vol, element, engine, 1), plain)


@pytest.fixture(scope="module")
def big():
    # Large enough that calls really run on several threads.
    return np.random.default_rng(9).normal(size=(40, 48, 70)).astype(F32)


@pytest.mark.parametrize("element", [np.ones((3, 3, 3), F32), ball(2)], ids=["box3", "ball2"])
@pytest.mark.parametrize("name", FILTERS)
def test_threads_and_instruction_sets_agree(big, name, element):
    expected = moving(name, big, element, np.full(big.shape, -7, F32))
    for engine in ENGINES:
        for threads in (1, 2, 7):
            assert_bits_equal(filtered(name, big, element, engine, threads), expected)


@pytest.mark.parametrize("name", FILTERS)
def test_public_function_thread_count(big, name, monkeypatch):
    element = ball(1)
    results = []
    for setting in ("1", "2", "5", None, "garbage"):
        if setting is None:
            monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
        else:
            monkeypatch.setenv("OMP_NUM_THREADS", setting)
        out = np.full(big.shape, -7, F32)
        getattr(voxkern, name)(big, out, element)
        results.append(out)
    for out in results:
        assert_bits_equal(out, results[0])
    assert_bits_equal(results[0], moving(name, big, element, np.full(big.shape, -7, F32)))


@pytest.mark.parametrize("threads", [1, 2, 7])
@pytest.mark.parametrize("name", FILTERS)
def test_non_finite_input_under_zero_weights(big, name, threads):
    # NaNs and infinities under a ball's zero corners: the windows that hold
    # them must come out NaN, so skipping zero weights is off there. Input
    # rows 5 planes and 13 rows apart hold one each (no window sees two), the
    # first in plane 0, which only the first output rows read: every block
    # checks the rows its own windows read, whichever thread ran before.
    vol = big.copy()
    vol[5, 6, 7] = np.nan
    vol[20, 30, 40] = -np.inf
    flat = vol.reshape(-1, vol.shape[2])
    for k, row in enumerate(range(3, flat.shape[0], 5 * vol.shape[1] + 13)):
        flat[row, (row * 7) % vol.shape[2]] = (np.nan, np.inf, -np.inf)[k % 3]
    element = ball(2)
    expected = moving(name, vol, element, np.full(vol.shape, -7, F32))
    assert np.isnan(expected[7, 8, 9])  # (5, 6, 7) is the corner of this window
    for engine in ENGINES:
        assert_bits_equal(filtered(name, vol, element, engine, threads), expected)
    out = np.full(vol.shape, -7, F32)
    getattr(voxkern, name)(vol, out, element)
    assert_bits_equal(out, expected)


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "layout",
    ["same", "output-shifted-into-input", "input-shifted-into-output", "element-inside-output"],
)
def test_overlapping_calls_follow_scan_order(name, layout):
    shape = (4, 6, 40)
    n = int(np.prod(shape))
    rng = np.random.default_rng(10)
    buf = rng.normal(size=2 * n).astype(F32)
    element = rng.normal(size=(3, 3, 3)).astype(F32)
    if layout == "same":
        vol, out = buf[:n].reshape(shape), buf[:n].reshape(shape)
    elif layout == "output-shifted-into-input":
        vol, out = buf[:n].reshape(shape), buf[7 : n + 7].reshape(shape)
    elif layout == "input-shifted-into-output":
        vol, out = buf[7 : n + 7].reshape(shape), buf[:n].reshape(shape)
    else:
        vol, out = rng.normal(size=shape).astype(F32), buf[:n].reshape(shape)
        element = buf[100:127].reshape(3, 3, 3)
    expected = _sequential_on_buffer(name, buf.copy(), vol, out, element, buf)
    getattr(voxkern, name)(vol, out, element)
    assert_bits_equal(buf, expected)


def _sequential_on_buffer(name, copy, vol, out, element, buf):
    """The scan-order loop run on a copy of the shared buffer."""
    def view(a):
        if not np.shares_memory(a, buf):
            return a.copy()
        offset = (a.__array_interface__["data"][0] - buf.__array_interface__["data"][0]) // 4
        return copy[offset : offset + a.size].reshape(a.shape)

    scan_order(name, view(vol), view(out), view(element))
    return copy


# ---- hessian -------------------------------------------------------------------


def _hessian_inputs(shape, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.normal(size=shape).astype(F32) for _ in range(9)]


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_hessian_threads_match_plain(threads):
    shape = (20, 30, 40)  # enough voxels to split across threads
    inputs = _hessian_inputs(shape)
    plain = [np.zeros(shape, F32) for _ in range(12)]
    reference.hessian(inputs, plain, engine="plain")
    outs = [np.zeros(shape, F32) for _ in range(12)]
    reference.hessian(inputs, outs, engine="auto", threads=threads)
    for got, want in zip(outs, plain):
        assert_bits_equal(got, want)


def _hessian_run(entries, engine, threads):
    """The twelve outputs for the six lower-triangle entries, garbage above."""
    shape = (1, 1, entries[0].size)
    garbage = np.full(shape, np.nan, F32)
    hzz, hyz, hyy, hxz, hxy, hxx = (e.reshape(shape) for e in entries)
    outs = [np.full(shape, -7, F32) for _ in range(12)]
    reference.hessian([hzz, garbage, garbage, hyz, hyy, garbage, hxz, hxy, hxx], outs, engine=engine, threads=threads)
    return outs


@pytest.fixture(scope="module")
def matrix_fields():
    # 40,000 voxels: enough for three threads, and no multiple of any lane count.
    return {kind: make(40_003, seed=11) for kind, make in MATRICES.items()}


@pytest.mark.parametrize("kind", list(MATRICES))
def test_hessian_lanes_match_scalar_solver(matrix_fields, kind):
    # The lane-parallel solver, on every instruction set and at several thread
    # counts, gives the scalar solver's bits for every kind of matrix.
    entries = matrix_fields[kind]
    expected = _hessian_run(entries, "plain", 1)
    for engine in ENGINES:
        for threads in (1, 3):
            for got, want in zip(_hessian_run(entries, engine, threads), expected):
                assert_bits_equal(got, want)


def test_hessian_every_range_length():
    # Ranges shorter than a batch, and the voxels left after the last batch,
    # go to the scalar solver; a NaN lane sits among finite ones.
    entries = MATRICES["mixed"](70, seed=12)
    for n in range(1, 71):
        part = [e[:n].copy() for e in entries]
        expected = _hessian_run(part, "plain", 1)
        for engine in ENGINES:
            for got, want in zip(_hessian_run(part, engine, 1), expected):
                assert_bits_equal(got, want)


def test_hessian_shifted_output_runs_in_voxel_order():
    # valA written one element ahead of hzz: voxel n + 1 reads what voxel n
    # stored, which only the sequential loop reproduces.
    shape = (20, 30, 40)
    n = int(np.prod(shape))
    inputs = _hessian_inputs(shape, seed=1)
    buf = np.empty(n + 1, F32)
    buf[:n] = inputs[0].ravel()
    expected_buf = buf.copy()
    plain_inputs = list(inputs)
    plain_inputs[0] = expected_buf[:n].reshape(shape)
    plain_outs = [expected_buf[1:].reshape(shape)] + [np.zeros(shape, F32) for _ in range(11)]
    reference.hessian(plain_inputs, plain_outs, engine="plain")
    inputs[0] = buf[:n].reshape(shape)
    outs = [buf[1:].reshape(shape)] + [np.zeros(shape, F32) for _ in range(11)]
    voxkern.hessian(*inputs, *outs)
    assert_bits_equal(buf, expected_buf)
    for got, want in zip(outs[1:], plain_outs[1:]):
        assert_bits_equal(got, want)


# ---- fork ------------------------------------------------------------------------


def _child_call(seed):
    vol = np.random.default_rng(seed).normal(size=(40, 48, 70)).astype(F32)
    out = np.zeros_like(vol)
    voxkern.variance(vol, out, ball(2))
    outs = [np.zeros((30, 30, 30), F32) for _ in range(12)]
    voxkern.hessian(*_hessian_inputs((30, 30, 30)), *outs)
    return out.view(np.uint32).sum(dtype=np.uint64), outs[0].view(np.uint32).sum(dtype=np.uint64)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_parallel_calls_after_fork(tmp_path):
    # The parent runs parallel calls first, then a fork-started pool runs them
    # again in its children. A thread pool inherited across fork would hang
    # here; the subprocess timeout turns a hang into a failure.
    script = tmp_path / "fork_check.py"
    script.write_text(
        "import multiprocessing, os, sys\n"
        "sys.path[:0] = %r\n"
        "import test_engine as t\n"
        "if __name__ == '__main__':\n"
        "    os.environ['OMP_NUM_THREADS'] = '2'\n"
        "    parent = t._child_call(0)\n"
        "    ctx = multiprocessing.get_context('fork')\n"
        "    with ctx.Pool(2) as pool:\n"
        "        children = pool.map(t._child_call, [0, 0, 1])\n"
        "    assert children[0] == parent and children[1] == parent, (parent, children)\n"
        "    print('ok')\n" % [HERE, os.path.dirname(HERE)]
    )
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"

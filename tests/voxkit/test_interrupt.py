"""voxkit._core lets go of the interpreter lock: another Python thread runs
during a call (voxkern's calls keep the lock), Ctrl-C and any exception raised
by a signal handler or by the progress callback stop a call and propagate, and
later calls work as before. Signals are sent to a subprocess, with time-outs."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

pytest.importorskip("voxkit._core")
from long_calls import OPS, check_later_call, make  # noqa: E402  (after the skip above)

# The tests' root, where the shared helper modules are.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("module", ["core", "voxkern"])
def test_other_python_thread_during_a_call(module, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    run = make("hessian").run
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.002)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    start = time.perf_counter()
    run(module)
    end = time.perf_counter()
    time.sleep(0.05)
    done.set()
    thread.join(timeout=60)
    during = [t for t in ticks if start < t < end]
    edges = [max(t for t in ticks if t <= start)] + during + [min(t for t in ticks if t >= end)]
    longest_pause = float(np.max(np.diff(edges)))
    if module == "core":
        assert len(during) >= 10, (len(during), end - start)
        assert longest_pause < 0.5, (longest_pause, end - start)
    else:
        # voxkern holds the lock for the whole call, by design.
        assert longest_pause > 0.5 * (end - start), (longest_pause, end - start)


CHILD = """
import os, signal, sys, time
sys.path[:0] = [{tests!r}]
import long_calls as lc

call = lc.make({op!r}, long=True)
seen = []

def progress(fraction):
    # The signal may arrive while this runs: record first.
    seen.append(fraction)
    if len(seen) == 1:
        print("started", flush=True)

# A process started in the background by a non-interactive shell inherits
# SIGINT ignored, and Python then keeps it ignored: install the usual handler.
signal.signal(signal.SIGINT, signal.default_int_handler)

class Alarm(Exception):
    pass

def on_alarm(signum, frame):
    raise Alarm

if {how!r} == "alarm":
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.4)
try:
    call.run("core", progress)
except (KeyboardInterrupt, Alarm) as e:
    print("stopped", type(e).__name__, seen[-1] if seen else 0.0, call.unwritten(), flush=True)
else:
    print("finished", flush=True)
lc.check_later_call()
print("ok", flush=True)
"""


@pytest.mark.parametrize("op, how", [(op, "sigint") for op in OPS] + [("hessian", "alarm")])
def test_signal_stops_a_call(op, how):
    script = textwrap.dedent(CHILD).format(tests=TESTS, op=op, how=how)
    proc = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        assert ready, "no progress report within 120 s"
        assert proc.stdout.readline().strip() == "started"
        if how == "sigint":
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err[-3000:]
    lines = out.split("\n")
    word, exception, fraction, left = lines[0].split()
    assert (word, exception) == ("stopped", "KeyboardInterrupt" if how == "sigint" else "Alarm")
    assert 0.0 < float(fraction) < 1.0
    assert int(left) > 0  # stopped before the end
    assert lines[1] == "ok"


class Cancelled(Exception):
    pass


@pytest.mark.parametrize("op", OPS)
def test_exception_in_progress_callback_stops_a_call(op):
    call = make(op)
    calls = []

    def progress(fraction):
        calls.append(fraction)
        raise Cancelled

    with pytest.raises(Cancelled):
        call.run("core", progress)
    # Called once, before the end; nothing ran on after that.
    assert len(calls) == 1 and calls[0] < 1.0
    left = call.unwritten()
    assert left > 0
    time.sleep(0.2)
    assert call.unwritten() == left
    check_later_call()


@pytest.mark.parametrize("stop_after", [1, 2])
def test_a_stopped_stack_keeps_the_scales_it_finished(stop_after):
    """features computes its scales from the last to the first, using the channels of the others as
    scratch: once stopped, the channels of each finished scale are final, the others are not its
    prior values (documented), and the call raises."""
    import voxkit

    volume = np.random.default_rng(5).normal(size=(24, 26, 28)).astype(np.float32)
    sigmas = [0.7, 1.2, 2.0]
    expected, names = voxkit.features(volume, sigmas)
    width = len(names) // len(sigmas)
    out = np.full(expected.shape, 5.0, np.float32)
    seen = []

    def progress(fraction):
        seen.append(fraction)
        # Past the scales finished: inside the next one.
        if fraction > stop_after / len(sigmas):
            raise Cancelled

    with pytest.raises(Cancelled):
        voxkit.features(volume, sigmas, out=out, progress=progress, threads=2)
    assert seen[-1] < 1.0
    finished = len(sigmas) - stop_after
    np.testing.assert_array_equal(out[finished * width :].view(np.uint32), expected[finished * width :].view(np.uint32))
    assert not np.array_equal(out[: finished * width], expected[: finished * width])

"""The progress callback of voxkit._core: increasing fractions below 1 at most
a few times a second while a call runs, then 1.0 once the results are
complete, also for calls with nothing to compute."""
import threading
import time

import numpy as np
import pytest

pytest.importorskip("voxkit._core")
from long_calls import OPS, make  # noqa: E402  (after the skip above)
from voxkit import _core as core  # noqa: E402

F32 = np.float32


@pytest.mark.parametrize("op, thread", [(op, "main") for op in OPS] + [("hessian", "other")])
def test_progress_increases_and_ends_at_one(op, thread):
    # From another thread than the main one the call checks for no signal
    # (Python handles them in the main thread), but reports all the same.
    call = make(op)
    calls = []

    def run():
        call.run("core", lambda fraction: calls.append((time.monotonic(), fraction)))

    if thread == "main":
        run()
    else:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join(timeout=300)
        assert not worker.is_alive()
    times = [t for t, _ in calls]
    fractions = [f for _, f in calls]
    assert all(isinstance(f, float) for f in fractions)
    # A call of a second or so is reported on before its end.
    assert len(fractions) >= 2, fractions
    assert fractions[-1] == 1.0
    assert all(0.0 < f < 1.0 for f in fractions[:-1]), fractions
    assert fractions == sorted(set(fractions)), fractions
    # At most four reports a second before the last one.
    assert all(b - a >= 0.2 for a, b in zip(times[:-2], times[1:-1])), np.diff(times)
    assert call.unwritten() == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda p: core.moving.average(np.ones((4, 4, 4), F32), np.zeros((4, 4, 4), F32), np.ones((3, 3, 3), F32), progress=p),
        # No interior: nothing is written.
        lambda p: core.moving.variance(np.ones((2, 4, 4), F32), np.zeros((2, 4, 4), F32), np.ones((3, 1, 1), F32), progress=p),
        lambda p: core.eigen.hessian_eigen([np.ones((2, 2, 2), F32)] * 6, [np.zeros((2, 2, 2), F32)] * 12, progress=p),
        # No voxel at all.
        lambda p: core.eigen.hessian_eigen([np.ones((0, 2, 2), F32)] * 6, [np.zeros((0, 2, 2), F32)] * 12, progress=p),
    ],
    ids=["average", "variance-no-interior", "hessian", "hessian-empty"],
)
def test_short_calls_report_one_at_the_end(call):
    calls = []
    call(calls.append)
    assert calls == [1.0]


def test_no_report_after_a_refused_call():
    calls = []
    with pytest.raises(ValueError):
        core.moving.average(np.ones((4, 4, 4), F32), np.zeros((4, 4, 3), F32), np.ones((3, 3, 3), F32), progress=calls.append)
    assert calls == []

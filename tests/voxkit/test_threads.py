"""voxkit's functions run through voxkit._core: a thread count and a progress
argument on the in-memory functions (the vesselness filters' reports span
their derivatives and every eigen-analysis), with the same bits at every count; one
thread per dask task and graph layers named for their operation."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import voxkit
from voxkit._kernels import compiled as _compiled
from oracle import assert_bits_equal

F32 = np.float32
VOLUME = np.random.default_rng(50).normal(size=(24, 28, 30)).astype(F32)
SIX = [np.random.default_rng(51 + i).normal(size=(12, 14, 16)).astype(F32) for i in range(6)]


def run(name, **kwargs):
    if name == "hessian_eigen":
        values, vectors = voxkit.hessian_eigen(SIX, order="lower", **kwargs)
        return np.concatenate([values.ravel(), vectors.ravel()])
    if name == "hessian":
        # Fifteen passes: the reports span them all.
        return np.concatenate([c.ravel() for c in voxkit.hessian(VOLUME, 1.5, **kwargs)])
    if name in VESSELNESS:
        # Two scales of three slabs each: the reports span several calls.
        return getattr(voxkit, name)(VOLUME, sigmas=[1, 2], **kwargs)
    return getattr(voxkit, name)(VOLUME, voxkit.ball(2), **kwargs)


VESSELNESS = ["frangi", "sato", "meijering", "blobness"]
NAMES = ["average", "variance", "hessian", "hessian_eigen"] + VESSELNESS


@pytest.mark.parametrize("threads", [1, 2, 5, 0])
@pytest.mark.parametrize("name", NAMES)
def test_same_bits_at_every_thread_count(name, threads):
    assert_bits_equal(run(name, threads=threads), run(name))


@pytest.mark.parametrize("name", NAMES)
def test_progress_callable(name):
    seen = []
    run(name, progress=seen.append)
    assert seen and seen[-1] == 1.0 and seen == sorted(seen)
    assert len(set(seen)) == len(seen), "a fraction was reported twice"


@pytest.mark.parametrize("name", NAMES)
def test_progress_bar_on_request(name, capsys):
    pytest.importorskip("tqdm")
    run(name, progress=True)
    assert "voxkit.%s: 100%%" % name in capsys.readouterr().err


@pytest.mark.parametrize("name", NAMES)
def test_exception_from_the_callback_propagates(name):
    class Stop(Exception):
        pass

    def progress(fraction):
        raise Stop

    with pytest.raises(Stop):
        run(name, progress=progress)
    with pytest.raises(TypeError, match="progress: expected None, True, False or a callable"):
        run(name, progress="yes")


# Large enough for several threads: the engine gives a thread 2^20
# multiply-adds, which the small volume above does not fill twice for the
# filters.
LARGE = np.random.default_rng(52).normal(size=(40, 52, 61)).astype(F32)
LARGE[3, 5, 7] = np.nan
LARGE[30, 1, 60] = np.inf

GAUSSIANS = {
    "gaussian": lambda **kw: voxkit.gaussian(LARGE, 2.0, **kw),
    "gaussian-order": lambda **kw: voxkit.gaussian(LARGE, (1.0, 2.0, 1.5), order=(1, 0, 2), kernels="scipy", **kw),
    "gradient-magnitude": lambda **kw: voxkit.gaussian_gradient_magnitude(LARGE, 1.5, **kw),
    "laplace": lambda **kw: voxkit.gaussian_laplace(LARGE, 1.5, **kw),
    "hessian": lambda **kw: np.stack(voxkit.hessian(LARGE, 1.5, **kw)),
    "average": lambda **kw: voxkit.average(LARGE, voxkit.ball(2), **kw),
    "variance": lambda **kw: voxkit.variance(LARGE, voxkit.ball(2), mode="nan", **kw),
}


@pytest.mark.parametrize("threads", [2, 3, 8, 0])
@pytest.mark.parametrize("name", sorted(GAUSSIANS))
def test_large_calls_same_bits_on_one_and_many_threads(name, threads):
    assert_bits_equal(GAUSSIANS[name](threads=threads), GAUSSIANS[name](threads=1))


def test_gaussian_is_scipys_on_many_threads():
    ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")
    want = ndimage.gaussian_filter(LARGE, 2.0, output=np.float32)
    for threads in (1, 4, 7):
        assert_bits_equal(voxkit.gaussian(LARGE, 2.0, threads=threads), want)


def test_memory_kept_from_an_earlier_call_changes_no_result():
    # The fused passes keep their planes for the calling thread's next call:
    # NaN-filled z results of a larger call, then a call whose rows are
    # shorter and fewer, must leave no trace in its values.
    ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")
    poison = np.full((24, 70, 80), np.nan, F32)
    voxkit.gaussian(poison, 3.0, threads=4)
    voxkit.hessian(poison, 2.0, threads=4)
    small = LARGE[:, :33, :45]
    want = ndimage.gaussian_filter(small, 2.0, output=np.float32)
    for threads in (4, 1):
        assert_bits_equal(voxkit.gaussian(small, 2.0, threads=threads), want)


def test_a_call_from_the_progress_callback():
    # The callback runs on the calling thread in the middle of its call; a
    # call made there computes with memory of its own. The outer call must be
    # long enough to report before its end (four times a second at most), so
    # the volume grows until it does.
    inner_volume = np.random.default_rng(53).normal(size=(20, 30, 40)).astype(F32)
    inner_want = voxkit.gaussian(inner_volume, 1.0, threads=1)
    inner = []

    def progress(fraction):
        if fraction < 1.0:
            inner.append(voxkit.gaussian(inner_volume, 1.0, threads=3))

    for size in (128, 256, 384):
        volume = np.random.default_rng(54).normal(size=(size,) * 3).astype(F32)
        got = voxkit.gaussian(volume, 12.0, threads=1, progress=progress)
        if inner:
            break
    assert inner, "no report before the end of the largest call"
    assert_bits_equal(got, voxkit.gaussian(volume, 12.0, threads=2))
    for result in inner:
        assert_bits_equal(result, inner_want)


FORK_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading
    import numpy as np
    import voxkit

    volume = np.random.default_rng(55).normal(size=(48, 56, 60)).astype(np.float32)

    def calls():
        return [
            voxkit.gaussian(volume, 2.0, threads=4),
            voxkit.gaussian_gradient_magnitude(volume, 1.5, threads=4),
            voxkit.average(volume, voxkit.ball(2), threads=4),
        ]

    want = calls()
    busy = None
    if sys.argv[1] == "during":
        # Another thread is in the middle of a parallel call when the process forks.
        started = threading.Event()

        def long_call():
            big = np.ones((200, 200, 200), np.float32)
            started.set()
            voxkit.gaussian(big, 8.0, threads=4)

        busy = threading.Thread(target=long_call)
        busy.start()
        started.wait()
    pid = os.fork()
    if pid == 0:
        same = all(np.array_equal(a.view(np.uint32), b.view(np.uint32)) for a, b in zip(calls(), want))
        os._exit(0 if same else 3)
    _, status = os.waitpid(pid, 0)
    if busy is not None:
        busy.join()
    same = all(np.array_equal(a.view(np.uint32), b.view(np.uint32)) for a, b in zip(calls(), want))
    # os.waitstatus_to_exitcode is Python 3.9's: the exit code, or minus the signal.
    print(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status), same)
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("when", ["after", "during"])
def test_a_child_forked_after_parallel_calls_computes(when, tmp_path):
    # The child's parallel calls must neither hang (a time-out fails) nor
    # differ; nor may the parent's after the fork.
    script = tmp_path / "fork_child.py"
    script.write_text(FORK_SCRIPT)
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", str(script), when],
        capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["0", "True"], (done.stdout, done.stderr[-3000:])


def test_calls_from_several_python_threads_keep_their_bits():
    # Each Python thread keeps its own memory and its own workers.
    want = {name: GAUSSIANS[name](threads=1) for name in ("gaussian", "gradient-magnitude", "hessian")}
    errors = []

    def run(name):
        try:
            for _ in range(3):
                assert_bits_equal(GAUSSIANS[name](threads=3), want[name])
        except AssertionError as error:  # pragma: no cover - reported below
            errors.append(error)

    workers = [threading.Thread(target=run, args=(name,)) for name in want for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=300)
    assert not errors, errors
    assert not any(w.is_alive() for w in workers)


da = pytest.importorskip("dask.array", reason="dask is not installed")
import dask  # noqa: E402  (after the skip above)


def test_hessian_dask_tasks_use_one_thread(monkeypatch):
    calls = []
    original = _compiled.hessian_passes

    def recording(*args, **kwargs):
        calls.append(kwargs.get("threads"))
        return original(*args, **kwargs)

    monkeypatch.setattr(_compiled, "hessian_passes", recording)
    lazy = voxkit.hessian_dask(da.from_array(VOLUME, chunks=(12, 14, 15)), 1.0)
    with dask.config.set(scheduler="threads"):
        dask.compute(*lazy)
    assert len(calls) == 8 and set(calls) == {1}


@pytest.mark.parametrize(
    "name, make",
    [
        ("average", lambda v: voxkit.average_dask(v, voxkit.ball(1))),
        ("variance", lambda v: voxkit.variance_dask(v, voxkit.ball(1), shift=None)),
        ("hessian-eigen", lambda v: voxkit.hessian_eigen_dask([v] * 6, order="lower")[0]),
    ],
)
def test_dask_tasks_use_one_thread_and_named_layers(name, make, monkeypatch):
    calls = []
    backend = "hessian_eigen" if name == "hessian-eigen" else name
    original = getattr(_compiled, backend)

    def recording(*args, **kwargs):
        calls.append(kwargs.get("threads"))
        return original(*args, **kwargs)

    monkeypatch.setattr(_compiled, backend, recording)
    lazy = make(da.from_array(VOLUME, chunks=(12, 14, 15)))
    layers = [layer for layer in lazy.dask.layers if layer.startswith("voxkern-%s-" % name)]
    assert len(layers) == 1, list(lazy.dask.layers)
    with dask.config.set(scheduler="threads"):
        lazy.compute()
    assert calls and set(calls) == {1}

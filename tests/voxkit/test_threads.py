"""voxkit's functions run through voxkit._core: a thread count and a progress
argument on the in-memory functions (the vesselness filters' reports span
their derivatives and every eigen-analysis), with the same bits at every count; one
thread per dask task and graph layers named for their operation."""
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

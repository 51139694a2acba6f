"""voxkit's public functions check threads=, progress=, order= and the kind of
array they are given before any work, with messages that name the argument:
nothing reaches the compiled module, no progress is reported and no chunk of
a dask argument is computed."""
import operator
import re

import numpy as np
import pytest

import voxkit
from voxkit._kernels import compiled as _compiled
from voxkit_cases import F32, assert_same_bits, noise

da = pytest.importorskip("dask.array", reason="dask is not installed")

VOLUME = noise((6, 7, 8), 60)
SIX = [noise((4, 5, 6), 61 + i) for i in range(6)]
COMPUTED = []  # the chunks of watched dask arrays that were computed


def watched(array, chunks=3):
    """A dask array that records each chunk it computes."""

    def record(block):
        COMPUTED.append(block.shape)
        return block

    return da.from_array(array, chunks=chunks).map_blocks(record, dtype=F32, meta=np.empty((0,) * array.ndim, F32))


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n

    def __repr__(self):
        return "Index(%d)" % self.n


def average(**kwargs):
    return voxkit.average(VOLUME, voxkit.ball(1), **kwargs)


def variance(**kwargs):
    return voxkit.variance(VOLUME, voxkit.ball(1), **kwargs)


def eigen(**kwargs):
    return voxkit.hessian_eigen(SIX, order="lower", **kwargs)


THREADS = "^threads: expected None or an integer from 0 to 1024, got "


def dask_hint(name, twin):
    return "^" + re.escape("%s: a dask array; use voxkit.%s for dask input (or pass numpy.asarray(%s) to compute it in memory)"
                           % (name, twin, name)) + "$"



BAD_CALLS = [
    # (id, call, error, message fragment naming the argument)
    ("threads str", lambda p: average(threads="2", progress=p), TypeError, THREADS + "'2'$"),
    ("threads list", lambda p: variance(threads=[2], progress=p), TypeError, THREADS + r"\[2\]$"),
    ("threads float", lambda p: eigen(threads=2.0, progress=p), TypeError, THREADS + r"2\.0$"),
    ("threads bool", lambda p: average(threads=True, progress=p), TypeError, THREADS + "True$"),
    ("threads too many", lambda p: variance(threads=1025, progress=p), ValueError, THREADS + "1025$"),
    ("threads negative", lambda p: eigen(threads=np.int64(-1), progress=p), ValueError, THREADS + "-1$"),
    ("threads vesselness", lambda p: voxkit.frangi(VOLUME, sigmas=[1], threads="2", progress=p), TypeError, THREADS),
    ("progress int", lambda p: average(progress=5), TypeError, "^progress: expected None, True, False or a callable, got int$"),
    ("progress str", lambda p: eigen(progress="yes"), TypeError, "^progress: expected None, True, False or a callable, got str$"),
    ("order with a mapping", lambda p: voxkit.hessian_eigen(dict(zip(voxkit.Hessian._fields, SIX)), order="rc", progress=p),
     ValueError, "^order: a mapping names its components; order='rc' does not apply$"),
    ("stack (6, 5)", lambda p: voxkit.hessian_eigen(np.zeros((6, 5), F32), order="lower", progress=p), ValueError,
     r"^hessian: expected six 3-D components \(a stacked array of shape \(6, nz, ny, nx\)\), got float32 array of shape \(6, 5\)$"),
    ("stack (6,)", lambda p: voxkit.hessian_eigen(np.zeros(6), order="rc", progress=p), ValueError,
     r"^hessian: expected six 3-D components .* got float64 array of shape \(6,\)$"),
    ("average of dask", lambda p: voxkit.average(watched(VOLUME), voxkit.ball(1), progress=p), TypeError,
     dask_hint("volume", "average_dask")),
    ("variance of dask", lambda p: voxkit.variance(watched(VOLUME), voxkit.ball(1), progress=p), TypeError,
     dask_hint("volume", "variance_dask")),
    ("hessian of dask", lambda p: voxkit.hessian(watched(VOLUME), 1.0), TypeError, dask_hint("volume", "hessian_dask")),
    ("eigen of a dask Hessian", lambda p: voxkit.hessian_eigen(voxkit.hessian_dask(watched(VOLUME), 1.0), progress=p),
     TypeError, dask_hint("hzz", "hessian_eigen_dask")),
    ("eigen of a dask stack", lambda p: voxkit.hessian_eigen(watched(np.stack(SIX), chunks=(6, 2, 5, 6)), order="lower", progress=p),
     TypeError, dask_hint("hzz", "hessian_eigen_dask")),
    ("frangi of dask", lambda p: voxkit.frangi(watched(VOLUME), sigmas=[1], progress=p), TypeError,
     dask_hint("volume", "frangi_dask")),
]


@pytest.fixture
def compiled_calls(monkeypatch):
    """Every call that reaches the compiled module, by name."""
    calls = []
    for name in ("average", "variance", "hessian_eigen"):
        original = getattr(_compiled, name)

        def recording(*args, _name=name, _original=original, **kwargs):
            calls.append(_name)
            return _original(*args, **kwargs)

        monkeypatch.setattr(_compiled, name, recording)
    return calls


@pytest.mark.parametrize("call, error, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_refused_before_any_work(call, error, message, compiled_calls):
    reported = []
    COMPUTED.clear()
    with pytest.raises(error, match=message):
        call(reported.append)
    assert compiled_calls == [] and reported == [] and COMPUTED == []


@pytest.mark.parametrize("threads", [np.int64(2), np.uint8(1), Index(2), 0, None], ids=repr)
@pytest.mark.parametrize("function", [average, variance, eigen])
def test_any_integer_is_a_thread_count(function, threads):
    def flat(result):
        return np.concatenate([r.ravel() for r in result]) if isinstance(result, tuple) else result

    count = None if threads is None else operator.index(threads)
    assert_same_bits(flat(function(threads=threads)), flat(function(threads=count if count else 1)))

"""The floating-point guard and the thread rule that every compiled call goes through.

:func:`default_fp` runs a function in the default floating-point environment
(round to nearest, no traps), whatever the caller set; :func:`thread_count`
resolves ``threads=None`` from the CPUs this process may run on,
``VOXKIT_NUM_THREADS`` and whether the caller is a dask task.
"""
from __future__ import annotations

import functools
import os
import sys
import threading
from typing import TYPE_CHECKING, Any, Callable, Optional, TypeVar, cast

from .. import _core

if TYPE_CHECKING:
    pass


T = TypeVar("T")


F = TypeVar("F", bound=Callable[..., Any])


def in_default_fp(fn: Callable[[], T]) -> T:
    """``fn()`` in the default floating-point environment (round to nearest,
    subnormals kept, exceptions masked); the caller's environment is put back
    afterwards, also when ``fn`` raises.

    The compiled computations guard themselves; this is for the arithmetic
    voxkit does in Python on their arguments (kernel weights, sigma and
    spacing, scale factors, float32 casts, Frangi's gamma), which a caller's
    ``fesetround`` or flush-to-zero would otherwise change.
    """
    return _core.environment._in_default_fp(fn)


def default_fp(function: F) -> F:
    """``function`` run through :func:`in_default_fp` (a decorator)."""

    @functools.wraps(function)
    def guarded(*args: Any, **kwargs: Any) -> Any:
        return _core.environment._in_default_fp(lambda: function(*args, **kwargs))

    return cast(F, guarded)


#: A positive integer here caps the default thread count.
THREADS_VARIABLE = "VOXKIT_NUM_THREADS"


def in_dask_task() -> bool:
    """Whether this thread runs a task of dask's threaded scheduler or of a ``dask.distributed`` worker."""
    worker = sys.modules.get("distributed.worker")
    if worker is not None:
        try:
            worker.get_worker()
            return True
        except (ValueError, AttributeError):
            pass
    threaded = sys.modules.get("dask.threaded")
    if threaded is not None:
        here = threading.current_thread()
        pools = [getattr(threaded, "default_pool", None)]
        for by_thread in list(getattr(threaded, "pools", {}).values()):
            pools += list(by_thread.values())
        for pool in pools:
            # A pool's threads are named "<prefix>_<n>" before they join its
            # set of threads.
            prefix = getattr(pool, "_thread_name_prefix", None)
            if here in getattr(pool, "_threads", ()) or (prefix and here.name.rsplit("_", 1)[0] == prefix):
                return True
    return False


def default_threads() -> int:
    """The thread count of ``threads=None`` (or 0).

    1 inside a dask task (the scheduler's threads or workers fill the cores);
    otherwise the CPUs this process may run on (its affinity mask), at most
    ``VOXKIT_NUM_THREADS`` when that holds a positive integer (at most 1024).
    ``OMP_NUM_THREADS`` is not read: ``dask.distributed`` sets it to 1 in the
    process that starts a local cluster, for its workers' sake.
    """
    if in_dask_task():
        return 1
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    cap = os.environ.get(THREADS_VARIABLE, "").strip()
    if cap.isdigit() and int(cap) > 0:
        count = min(count, int(cap))
    return max(1, min(count, 1024))


def thread_count(threads: Optional[int]) -> int:
    """The count a compiled call runs with: ``threads``, or :func:`default_threads` for None or 0."""
    return threads if threads else default_threads()

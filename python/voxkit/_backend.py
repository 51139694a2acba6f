"""The one place where this package calls compiled code.

Every computation of the package that the compiled module performs goes
through these functions, so that the module behind them can be
exchanged without touching the rest of the package. Arguments are checked by
the callers: volumes and footprints arrive as float32 arrays, outputs as the
caller's writable, C-contiguous float32 arrays.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Optional, Sequence

import numpy as np

from . import _core

if TYPE_CHECKING:
    from numpy.typing import NDArray

# threads: at most this many (None: the CPUs, or OMP_NUM_THREADS); progress:
# None or a callable receiving the finished fraction. The compiled module
# releases the interpreter lock while it computes and stops on Ctrl-C.
Progress = Optional[Callable[[float], object]]


def average(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    footprint: NDArray[np.float32],
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """Weighted moving average of ``volume`` into the interior of ``out``."""
    _core.average(volume, out, footprint, threads=threads, progress=progress)


def variance(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    footprint: NDArray[np.float32],
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """Weighted moving variance of ``volume`` into the interior of ``out``."""
    _core.variance(volume, out, footprint, threads=threads, progress=progress)


def hessian_eigen(
    six: Sequence[NDArray[np.float32]],
    twelve: Sequence[NDArray[np.float32]],
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """Eigen-analysis of the lower triangle ``(hzz, hyz, hyy, hxz, hxy, hxx)``.

    ``twelve`` receives the eigenvalues (largest first), then the three
    eigenvectors' (z, y, x) components.
    """
    _core.hessian_eigen(list(six), list(twelve), threads=threads, progress=progress)


def correlate1d(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    weights: NDArray[np.float64],
    axis: int,
    mode: str,
    cval: float,
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """One 1-D correlation pass along ``axis`` into ``out``, with the arithmetic
    of ``scipy.ndimage.correlate1d`` (float64 line buffer, float32 results).

    ``weights`` are float64 at offsets -r .. r; ``cval`` is used as the double
    it is. ``out`` must not share memory with ``volume`` (if it does, the
    volume is read from a copy).
    """
    _core.correlate1d(volume, out, weights, axis, mode, cval, threads=threads, progress=progress)

"""The one place where this package calls compiled code.

Every computation of the package that the compiled module performs goes
through these three functions, so that the module behind them can be
exchanged without touching the rest of the package. Arguments are checked by
the callers: volumes and footprints arrive as float32 arrays, outputs as the
caller's writable, C-contiguous float32 arrays.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Sequence

import numpy as np

import voxkern

if TYPE_CHECKING:
    from numpy.typing import NDArray

# The three upper-triangle arguments of voxkern.hessian are never read.
_UNREAD = np.zeros(1, np.float32)


def average(volume: NDArray[np.float32], out: NDArray[np.float32], footprint: NDArray[np.float32]) -> None:
    """Weighted moving average of ``volume`` into the interior of ``out``."""
    voxkern.average(volume, out, footprint)


def variance(volume: NDArray[np.float32], out: NDArray[np.float32], footprint: NDArray[np.float32]) -> None:
    """Weighted moving variance of ``volume`` into the interior of ``out``."""
    voxkern.variance(volume, out, footprint)


def hessian_eigen(six: Sequence[NDArray[np.float32]], twelve: Sequence[NDArray[np.float32]]) -> None:
    """Eigen-analysis of the lower triangle ``(hzz, hyz, hyy, hxz, hxy, hxx)``.

    ``twelve`` receives the eigenvalues (largest first), then the three
    eigenvectors' (z, y, x) components.
    """
    hzz, hyz, hyy, hxz, hxy, hxx = six
    voxkern.hessian(hzz, _UNREAD, _UNREAD, hyz, hyy, _UNREAD, hxz, hxy, hxx, *twelve)

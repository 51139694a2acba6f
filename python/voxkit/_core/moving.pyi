"""voxkit._core.moving: the moving filters, weighted average and variance."""
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt

_Progress = Optional[Callable[[float], object]]

def average(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    footprint: npt.ArrayLike,
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
    interior: bool = False,
    border: Optional[float] = None,
    mode: Optional[str] = None,
    cval: float = 0.0,
    shift: Optional[float] = None,
) -> None: ...
def variance(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    footprint: npt.ArrayLike,
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
    interior: bool = False,
    border: Optional[float] = None,
    mode: Optional[str] = None,
    cval: float = 0.0,
    shift: Optional[float] = None,
) -> None: ...

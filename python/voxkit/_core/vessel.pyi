"""voxkit._core.vessel: the vesselness measures, folded into the running maximum over the scales, and the
surveys, on 3-D blocks and 2-D images."""
from typing import Callable, Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

_Progress = Optional[Callable[[float], object]]

#: Every measure of the compiled list (vesselMeasures.h), in its order: the names of its params.
measures: Dict[str, Tuple[str, ...]]

def vesselness_fold(
    six: Sequence[npt.ArrayLike],
    best: npt.NDArray[np.float32],
    *,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[npt.NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Sequence[npt.NDArray[np.float32]]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> None: ...
def vesselness_survey(
    six: Sequence[npt.ArrayLike],
    *,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> float: ...
def vesselness_planes(
    volume: npt.ArrayLike,
    best: npt.NDArray[np.float32],
    weights: Sequence[Sequence[npt.ArrayLike]],
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[npt.NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Sequence[npt.NDArray[np.float32]]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def survey_planes(
    volume: npt.ArrayLike,
    weights: Sequence[Sequence[npt.ArrayLike]],
    mode: str,
    cval: float,
    z_begin: int,
    z_end: int,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> Optional[float]: ...
def planar_fold(
    three: Sequence[npt.ArrayLike],
    best: npt.NDArray[np.float32],
    *,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[npt.NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Sequence[npt.NDArray[np.float32]]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> None: ...
def planar_survey(
    three: Sequence[npt.ArrayLike],
    *,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> float: ...
def planar_planes(
    volume: npt.ArrayLike,
    best: npt.NDArray[np.float32],
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float,
    keep_begin: int,
    keep_end: int,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[npt.NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Sequence[npt.NDArray[np.float32]]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def planar_survey_planes(
    volume: npt.ArrayLike,
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float,
    keep_begin: int,
    keep_end: int,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> Optional[float]: ...

"""Type information of the compiled module voxkit._core."""
from typing import Callable, Optional, Sequence, TypeVar

import numpy as np
import numpy.typing as npt

_Progress = Optional[Callable[[float], object]]
_T = TypeVar("_T")

def _in_default_fp(fn: Callable[[], _T]) -> _T: ...

def average(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    footprint: npt.ArrayLike,
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
    interior: bool = False,
    border: Optional[float] = None,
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
) -> None: ...
def eigenvalues(
    six: Sequence[npt.ArrayLike],
    values: Sequence[npt.NDArray[np.float32]],
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> None: ...
def planar_eigen(
    three: Sequence[npt.ArrayLike],
    values: Sequence[npt.NDArray[np.float32]],
    vectors: Optional[Sequence[npt.NDArray[np.float32]]] = None,
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> None: ...
def hessian_eigen(
    inputs: Sequence[npt.ArrayLike],
    outputs: Sequence[npt.NDArray[np.float32]],
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> None: ...
def correlate1d(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    weights: npt.ArrayLike,
    axis: int,
    mode: str,
    cval: float = 0.0,
    *,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> None: ...
def hessian_passes(
    volume: npt.ArrayLike,
    outs: Sequence[npt.NDArray[np.float32]],
    weights: Sequence[Sequence[npt.ArrayLike]],
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def gaussian_components(
    volume: npt.ArrayLike,
    outs: Sequence[npt.NDArray[np.float32]],
    orders: Sequence[Sequence[int]],
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def combined_rows(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    orders: Sequence[Sequence[int]],
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    step: str,
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def planar_feature_planes(
    volume: npt.ArrayLike,
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    smooth: Optional[npt.NDArray[np.float32]] = None,
    laplace: Optional[npt.NDArray[np.float32]] = None,
    magnitude: Optional[npt.NDArray[np.float32]] = None,
    values: Optional[npt.NDArray[np.float32]] = None,
    gradient: Optional[npt.NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def feature_planes(
    volume: npt.ArrayLike,
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    laplace: Optional[npt.NDArray[np.float32]] = None,
    magnitude: Optional[npt.NDArray[np.float32]] = None,
    values: Optional[npt.NDArray[np.float32]] = None,
    gradient: Optional[npt.NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def hessian_eigen_planes(
    volume: npt.ArrayLike,
    values: npt.NDArray[np.float32],
    vectors: Optional[npt.NDArray[np.float32]],
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float = 0.0,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[float]] = None,
    negate: bool = False,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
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
def _force_isa(isa: Optional[str]) -> None: ...
def default_threads() -> int: ...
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

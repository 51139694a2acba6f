"""voxkit._core.gaussian: one correlation pass, and the Gaussian filters fused plane by plane with their
combine steps."""
from typing import Callable, Optional, Sequence

import numpy as np
import numpy.typing as npt

_Progress = Optional[Callable[[float], object]]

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
    smooth_weights: Optional[Sequence[npt.ArrayLike]] = None,
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def planar_tensor_values(
    gradient: npt.NDArray[np.float32],
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float = 0.0,
    *,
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
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...
def tensor_planes(
    volume: npt.ArrayLike,
    weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    outer_weights: Sequence[Sequence[Optional[npt.ArrayLike]]],
    mode: str,
    cval: float = 0.0,
    *,
    divisors: Optional[Sequence[float]] = None,
    tensor: Optional[npt.NDArray[np.float32]] = None,
    values: Optional[npt.NDArray[np.float32]] = None,
    solver: str = "closed",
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
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: _Progress = None,
) -> bool: ...

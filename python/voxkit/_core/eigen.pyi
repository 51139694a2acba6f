"""voxkit._core.eigen: the eigen-analysis of fields of symmetric 3x3 and 2x2 matrices."""
from typing import Callable, Optional, Sequence

import numpy as np
import numpy.typing as npt

_Progress = Optional[Callable[[float], object]]

def eigenvalues(
    six: Sequence[npt.ArrayLike],
    values: Sequence[npt.NDArray[np.float32]],
    *,
    solver: str = "closed",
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

# Type stubs for the voxkern extension module.
#
# Inputs accept anything NumPy converts to float32; outputs must be writable,
# C-contiguous float32 arrays in native byte order, which the functions fill
# in place. All parameters are positional-only.
import numpy as np
from numpy.typing import ArrayLike, NDArray

def average(imIn: ArrayLike, imOut: NDArray[np.float32], element: ArrayLike, /) -> None:
    """Weighted moving average over the interior of imOut (3-D, odd element extents)."""

def variance(imIn: ArrayLike, imOut: NDArray[np.float32], element: ArrayLike, /) -> None:
    """Weighted moving variance over the interior of imOut (3-D, odd element extents)."""

def hessian(
    hzz: ArrayLike,
    hzy: ArrayLike,
    hzx: ArrayLike,
    hyz: ArrayLike,
    hyy: ArrayLike,
    hyx: ArrayLike,
    hxz: ArrayLike,
    hxy: ArrayLike,
    hxx: ArrayLike,
    valA: NDArray[np.float32],
    valB: NDArray[np.float32],
    valC: NDArray[np.float32],
    valAz: NDArray[np.float32],
    valAy: NDArray[np.float32],
    valAx: NDArray[np.float32],
    valBz: NDArray[np.float32],
    valBy: NDArray[np.float32],
    valBx: NDArray[np.float32],
    valCz: NDArray[np.float32],
    valCy: NDArray[np.float32],
    valCx: NDArray[np.float32],
    /,
) -> None:
    """Eigenvalues (largest first) and unit eigenvectors (z, y, x) of a symmetric 3x3 matrix per voxel.

    Only the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx) is read.
    """

"""NumPy and dask front ends for voxkern's moving-window statistics and Hessian eigen-analysis.

The ``voxkern`` module writes into outputs the caller allocates. This package
allocates them, checks its arguments, and applies the same computations to
dask arrays chunk by chunk, with the same bits as one call on the whole volume.

In memory (NumPy):

* :func:`average`, :func:`variance` -- moving statistics with a structuring
  element, returning a new float32 array;
* :func:`hessian_eigen` -- eigenvalues and eigenvectors of a symmetric 3x3
  matrix per voxel;
* :func:`ball`, :func:`box` -- structuring elements; :func:`interior` -- the
  voxels a filter computes.

On dask arrays: :func:`average_dask`, :func:`variance_dask`,
:func:`hessian_eigen_dask` (dask is needed only for these).

Voxels whose window does not fit inside the volume are *border*: the module
leaves them alone, and these functions fill them with the caller's ``border``
values (NaN by default).
"""
from ._dask import average_dask, hessian_eigen_dask, variance_dask
from ._memory import average, ball, box, hessian_eigen, interior, variance

__all__ = [
    "average",
    "average_dask",
    "ball",
    "box",
    "hessian_eigen",
    "hessian_eigen_dask",
    "interior",
    "variance",
    "variance_dask",
]

# mypy: allow-untyped-calls
"""The dask twin of hessian_eigen: each voxel on its own, no halo."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import hints as _hints
from .._engine import halo as _halo
from .._kernels import planar as _planar
from .._kernels import tensor as _tensor

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray


def _eigen_block_2d(
    hyy: NDArray[np.float32], hxy: NDArray[np.float32], hxx: NDArray[np.float32]
) -> NDArray[np.float32]:
    values, vectors = _planar.eigen(hyy[0], hxy[0], hxx[0])
    out = np.empty((3, 2, 1) + hyy.shape[1:], np.float32)
    out[0, :, 0] = values
    out[1:, :, 0] = vectors
    return out


def planar_eigen_dask(parts: Sequence[Any]) -> Tuple[DaskArray, DaskArray]:
    """:func:`hessian_eigen_dask` of three 2-D components (hyy, hxy, hxx): each pixel on its own, no halo."""
    arrays = [_halo.as_dask_image(c, n) for c, n in zip(parts, _hints.COMPONENTS_2D)]
    for arr, n in zip(arrays, _hints.COMPONENTS_2D):
        _checks.check_dims(arr, n, (2,))
    for arr, n in zip(arrays[1:], _hints.COMPONENTS_2D[1:]):
        _checks.same_shape(arr, n, arrays[0].shape, "hyy")
    first = arrays[0]
    lifted = [first[None]] + [a.rechunk(first.chunks)[None] for a in arrays[1:]]
    stacked = _halo.map_halo(
        _eigen_block_2d, lifted[0], (0, 0, 0), "nan", others=lifted[1:], stack=(3, 2), name="hessian-eigen-2d",
    )
    return stacked[0, :, 0], stacked[1:, :, 0]


def check_six(hessian: Any, order: Optional[str]) -> list:  # type: ignore[type-arg]
    arrays = _checks.check_components(_checks.components(hessian, order), _halo.as_dask)
    first = arrays[0]
    return [first] + [a.rechunk(first.chunks) for a in arrays[1:]]


def hessian_eigen_dask(
    hessian: Any, *, order: Optional[_hints.ComponentOrder] = None
) -> Tuple[DaskArray, DaskArray]:
    """Eigenvalues and eigenvectors of a dask Hessian field, block by block.

    Takes what :func:`hessian_eigen` takes (a :class:`Hessian` of dask arrays
    from :func:`hessian_dask`, a mapping by name, or six components with
    ``order``) and returns lazy ``values`` of shape (3, nz, ny, nx) and
    ``vectors`` of shape (3, 3, nz, ny, nx), bit for bit those of
    :func:`hessian_eigen`. Each voxel is independent, so no overlap is
    needed; the other components are rechunked like ``hzz``. Computing both
    together (``dask.compute(values, vectors)``) decomposes each block once.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> values, vectors = voxkit.hessian_eigen_dask(voxkit.hessian_dask(volume, 1.5))
    >>> values.shape, vectors.shape
    ((3, 32, 32, 32), (3, 3, 32, 32, 32))
    """
    planar = _checks.planar_components(hessian, order)
    if planar is not None:
        return planar_eigen_dask(planar)
    return eigen_of(check_six(hessian, order))


def eigen_of(arrays: Any) -> Tuple[DaskArray, DaskArray]:
    # Each voxel on its own: no halo.
    stacked = _halo.map_halo(
        _tensor.eigen_block, arrays[0], (0, 0, 0), "nan", others=arrays[1:], stack=(4, 3),
        name="hessian-eigen", threads=1,  # one per task, as for the filters
    )
    return stacked[0], stacked[1:]

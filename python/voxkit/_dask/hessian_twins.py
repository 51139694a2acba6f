# mypy: allow-untyped-calls
"""The dask twins of hessian and hessian_eigen."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple, Union
import numpy as np

from . import chunks as _chunks
from .._base import checks as _checks
from .._engine import derivatives as _derivatives
from .._engine import halo as _halo
from .._base import hints as _hints
from .._kernels import planar as _planar
from .._base import runtime as _runtime
from .._kernels import tensor as _tensor

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import ArrayLike, NDArray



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


_hessian_twin = _chunks.dask_twin(_derivatives.hessian_of, "hessian", stack=(6,), reach=_chunks._reach)


@_runtime.default_fp
def _hessian_block_2d(block: NDArray[np.float32], *, args: _checks.GaussianArgs) -> NDArray[np.float32]:
    """One task of the 2-D twin: the (1, ny, nx) block's plane through :func:`_derivatives.hessian_2d`."""
    stacked: NDArray[np.float32] = np.stack(_derivatives.hessian_2d(np.ascontiguousarray(block[0], np.float32), args))
    return stacked[:, None]


def planar_hessian_dask(vol: DaskArray, args: _checks.GaussianArgs) -> _hints.Hessian2D:
    """:func:`hessian_dask` of a 2-D image: its (1, ny, nx) view extended along y and x only."""
    stacked = _chunks.gaussian_map(_hessian_block_2d, vol[None], args, reach=_chunks._reach(args), stack=(3,), name="hessian-2d")
    return _hints.Hessian2D(*(stacked[i, 0] for i in range(3)))


@_runtime.default_fp
def hessian_dask(
    volume: Union[DaskArray, ArrayLike],
    sigma: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
) -> Any:  # a Hessian, or a Hessian2D for a 2-D image
    """The Hessian of a Gaussian-smoothed dask volume, chunk by chunk.

    Arguments as in :func:`hessian` (``kernels`` too); each component is bit for bit that of
    :func:`hessian` on the whole volume, whatever the chunking and however
    thin the volume. Chunks are extended by the kernels' half-widths
    ``int(truncate * sigma + 0.5)`` (in voxels) from their neighbours, and
    beyond the volume's faces as ``mode`` extends it; along an axis the
    kernels reach across entirely, the chunks become one and have no halo.

    Returns
    -------
    Hessian
        A named tuple of six lazy float32 dask arrays. Computing them together
        (``dask.compute(*h)``) filters each chunk once.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> h = voxkit.hessian_dask(volume, 1.5)
    >>> h.hxy.shape, h.hxy.dtype
    ((32, 32, 32), dtype('float32'))
    """
    vol = _halo.as_dask_image(volume, "volume")
    args = _checks.hessian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, ndim=vol.ndim
    )
    if vol.ndim == 2:
        return planar_hessian_dask(vol, args)
    stacked = _hessian_twin(vol, args)
    return _hints.Hessian(*(stacked[i] for i in range(6)))

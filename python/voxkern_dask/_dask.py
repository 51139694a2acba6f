# mypy: allow-untyped-calls
"""The filters on dask arrays, chunk by chunk.

Each chunk is extended by the element's half-extents from its neighbours
(``map_overlap`` with ``boundary="none"``, so nothing is added beyond the
volume), filtered with one call of the module, and trimmed back. A voxel's
window lies inside its extended chunk exactly when it lies inside the volume,
so every chunk computes the same voxels, with the same bits, as one call on
the whole volume, and leaves the same border voxels alone.

dask is imported when these functions run, so that the rest of the package
works without it. The functions handed to dask are module-level and pickle by
reference, as ``dask.distributed`` worker processes need.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, Tuple, Union

import numpy as np

import voxkern

from . import _checks
from ._memory import HESSIAN_COMPONENTS, eigen_block

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import ArrayLike, NDArray


def _moving_block(
    block: NDArray[np.float32],
    prior: Optional[NDArray[np.float32]] = None,
    *,
    statistic: str,
    element: NDArray[np.float32],
    fill: Optional[float],
) -> NDArray[np.float32]:
    """One extended chunk: the border values first, then the module's call."""
    if prior is None:
        out = np.full(block.shape, fill, np.float32)
    else:
        out = np.array(prior, dtype=np.float32, order="C", copy=True)
    getattr(voxkern, statistic)(block, out, element)
    return out


def _as_dask(value: Any, name: str) -> DaskArray:
    import dask.array as da

    if not isinstance(value, da.Array):
        value = da.asarray(_checks.as_array(value, name))
    _checks.check_real(value, name)
    _checks.check_3d(value, name)
    _checks.check_known_shape(value, name)
    converted: DaskArray = value.astype(np.float32)
    return converted


def _border_dask(border: Any, vol: DaskArray) -> DaskArray:
    import dask.array as da

    if not isinstance(border, da.Array):
        border = _checks.as_array(border, "border")
    _checks.check_real(border, "border")
    _checks.check_border_shape(border, vol.shape)
    prior: DaskArray
    if isinstance(border, da.Array):
        prior = border.astype(np.float32).rechunk(vol.chunks)
    else:
        prior = da.from_array(border.astype(np.float32, copy=False), chunks=vol.chunks)
    return prior


def _moving_dask(statistic: str, volume: Any, element: ArrayLike, border: Any) -> DaskArray:
    import dask.array as da

    vol = _as_dask(volume, "volume")
    el = _checks.element(element)
    fill: Optional[float] = None
    prior: Optional[DaskArray] = None
    if _checks.is_fill(border):
        fill = _checks.fill_value(border)
    else:
        prior = _border_dask(border, vol)
    if not _checks.has_interior(vol.shape, el.shape):
        # No voxel has its whole window inside the volume: all border.
        if prior is None:
            prior = da.full(vol.shape, fill, dtype=np.float32, chunks=vol.chunks)
        return prior
    depth = dict(enumerate(_checks.half_extents(el.shape)))
    arrays = (vol,) if prior is None else (vol, prior)
    # dask merges chunks smaller than the depth with their neighbours first.
    result: DaskArray = da.map_overlap(
        _moving_block,
        *arrays,
        depth=depth,
        boundary="none",
        trim=True,
        dtype=np.float32,
        meta=np.empty((0, 0, 0), np.float32),
        statistic=statistic,
        element=el,
        fill=fill,
    )
    return result


def average_dask(
    volume: Union[DaskArray, ArrayLike], element: ArrayLike, *, border: Union[float, DaskArray, ArrayLike] = np.nan
) -> DaskArray:
    """Weighted moving average of a dask volume, chunk by chunk.

    The lazy result equals, bit for bit, :func:`voxkern_dask.average` on the
    whole volume computed in memory, whatever the chunking (a NaN result is
    NaN too, but the module does not promise which NaN bit pattern).

    Parameters
    ----------
    volume : dask.array.Array or array_like, 3-D (z, y, x)
        Real values; computed in float32. Other arrays are wrapped with
        ``dask.array.asarray``.
    element : array_like, 3-D
        Weights with odd extents, laid over each voxel centred.
    border : float, array_like or dask.array.Array, optional
        Values of the voxels whose window does not fit inside the volume: one
        fill value (default NaN) or an array of the volume's shape.

    Returns
    -------
    dask.array.Array
        Lazy float32 array of the volume's shape. Its chunks are the volume's,
        except that chunks thinner than the element's half-extent along an
        axis are merged with a neighbour.
    """
    return _moving_dask("average", volume, element, border)


def variance_dask(
    volume: Union[DaskArray, ArrayLike], element: ArrayLike, *, border: Union[float, DaskArray, ArrayLike] = np.nan
) -> DaskArray:
    """Weighted moving variance of a dask volume, chunk by chunk.

    Equals :func:`voxkern_dask.variance` on the whole volume bit for bit;
    arguments and chunks as in :func:`average_dask`.
    """
    return _moving_dask("variance", volume, element, border)


def hessian_eigen_dask(
    hzz: Union[DaskArray, ArrayLike],
    hyz: Union[DaskArray, ArrayLike],
    hyy: Union[DaskArray, ArrayLike],
    hxz: Union[DaskArray, ArrayLike],
    hxy: Union[DaskArray, ArrayLike],
    hxx: Union[DaskArray, ArrayLike],
) -> Tuple[DaskArray, DaskArray]:
    """Eigenvalues and eigenvectors of dask Hessian fields, block by block.

    Takes the lower triangle as :func:`voxkern_dask.hessian_eigen` does and
    returns lazy ``values`` of shape (3, nz, ny, nx) and ``vectors`` of shape
    (3, 3, nz, ny, nx) in the same layout, bit for bit the same. Each voxel is
    independent, so no overlap is needed; the other components are rechunked
    like ``hzz``. Computing both results together (``dask.compute(values,
    vectors)``) runs the decomposition once per block.
    """
    import dask.array as da

    arrays = [_as_dask(c, name) for c, name in zip((hzz, hyz, hyy, hxz, hxy, hxx), HESSIAN_COMPONENTS)]
    first = arrays[0]
    for arr, name in zip(arrays[1:], HESSIAN_COMPONENTS[1:]):
        _checks.same_shape(arr, name, first.shape, "hzz")
    arrays = [first] + [arr.rechunk(first.chunks) for arr in arrays[1:]]
    stacked: DaskArray = da.map_blocks(
        eigen_block,
        *arrays,
        new_axis=[0, 1],
        chunks=((4,), (3,)) + first.chunks,
        dtype=np.float32,
        meta=np.empty((0,) * 5, np.float32),
    )
    return stacked[0], stacked[1:]

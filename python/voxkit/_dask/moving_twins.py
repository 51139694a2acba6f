# mypy: allow-untyped-calls
"""The dask twins of average and variance."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, Union, cast
import numpy as np

from . import chunks as _chunks
from .._base import checks as _checks
from .._kernels import compiled as _compiled
from .._engine import halo as _halo
from .._base import hints as _hints
from .._base import runtime as _runtime
from .._engine import windows as _windows

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import ArrayLike, NDArray



@_runtime.default_fp
def _moving_block(
    block: NDArray[np.float32],
    prior: Optional[NDArray[np.float32]] = None,
    *,
    compiled: _compiled.Filter,
    footprint: NDArray[np.float32],
    fill: float,
    offset: Optional[np.float32] = None,
) -> NDArray[np.float32]:
    """One extended chunk, less the shift ``offset`` when given: the border values first, then the module's call.

    The shift is subtracted here, in the default floating-point environment
    (float32 - float32, element by element: the in-memory call's bits).
    """
    if offset is not None:
        block = np.subtract(block, offset, dtype=np.float32)
    if prior is None:
        out = np.full(block.shape, fill, np.float32)
    else:
        out = np.array(prior, dtype=np.float32, order="C", copy=True)
    # One thread per task: the scheduler's threads or workers fill the cores,
    # each running its chunk with the interpreter lock released.
    compiled(np.ascontiguousarray(block, np.float32), out, footprint, threads=1)
    return out


def border_dask(border: Any, vol: DaskArray) -> DaskArray:
    """An array of prior border values, chunked like the volume."""
    da = _chunks._dask_array()

    if not isinstance(border, da.Array):
        border = _checks.as_array(border, "border")
    _checks.check_real(border, "border")
    _checks.check_border_shape(border, vol.shape)
    prior: DaskArray
    if isinstance(border, da.Array):
        prior = cast("DaskArray", border.astype(np.float32).rechunk(vol.chunks))
    else:
        prior = cast("DaskArray", da.from_array(border.astype(np.float32, copy=False), chunks=vol.chunks))
    return prior


def moving_unpadded(
    compiled: _compiled.Filter, operation: str, vol: DaskArray, fp: NDArray[np.float32], border: Any
) -> DaskArray:
    """The module's result chunk by chunk, with the border voxels taken from ``border`` (a value or an array)."""
    fill = np.nan
    others = []
    if _checks.is_fill(border):
        fill = _checks.fill_value(border)
    else:
        others.append(border_dask(border, vol))
    return _halo.map_halo(
        _moving_block, vol, _checks.half_extents(fp.shape), "nan", others=others, name=operation,
        compiled=compiled, footprint=fp, fill=fill,
    )


def sample_shift(vol: DaskArray) -> float:
    """The automatic variance shift of a dask volume: the same voxels as in memory."""
    iz, iy, ix = (_windows.sample_indices(int(n)) for n in vol.shape)
    sample = np.asarray(vol[iz][:, iy][:, :, ix].compute())
    return _windows.median_shift(sample)


def moving(
    compiled: _compiled.Filter,
    operation: str,
    volume: Any,
    footprint: _hints.Footprint,
    mode: str,
    cval: Any,
    shift: _windows.Shift = None,
) -> DaskArray:
    vol = _halo.as_dask_image(volume, "volume")
    fp = _checks.element_of(footprint, "footprint", vol.ndim)
    mode = _checks.check_mode(mode)
    fill = _checks.check_cval(cval)
    if vol.ndim == 2:
        # One plane, as in memory.
        lifted: DaskArray = moving(compiled, operation, vol[None], fp[None], mode, cval, shift)[0]
        return lifted
    offset = _windows.resolve_shift(shift, vol, sample_shift)
    # Each block is shifted by its task (the padding too: cval - shift is the
    # float32 difference the in-memory call pads with).
    # Beyond the faces the padding of the in-memory call; the module's NaN
    # border then falls on the padding alone, which is cut off.
    return _halo.map_halo(
        _moving_block, vol, _checks.half_extents(fp.shape), mode, fill, name=operation,
        compiled=compiled, footprint=fp, fill=np.nan, offset=offset,
    )


@_runtime.default_fp
def average_dask(
    volume: Union[DaskArray, ArrayLike], footprint: _hints.Footprint, *, mode: _hints.Mode = "reflect", cval: float = 0.0
) -> DaskArray:
    """Weighted moving average of a dask volume, chunk by chunk.

    Arguments as in :func:`average` (without ``out``). The lazy result is bit
    for bit :func:`average` of the whole volume in memory, whatever the
    chunking (a NaN result is NaN too, but the module does not promise which
    NaN bit pattern).

    Returns
    -------
    dask.array.Array
        Lazy float32 array of the volume's shape, for footprints of any size
        (also wider than the volume). Chunks thinner than the footprint's
        half-extent along an axis are merged with a neighbour.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(64, 64, 64), chunks=32).astype("float32")
    >>> mean = voxkit.average_dask(volume, voxkit.ball(2), mode="nearest")
    >>> mean.shape, mean.dtype
    ((64, 64, 64), dtype('float32'))
    """
    return moving(_compiled.average, "average", volume, footprint, mode, cval)


@_runtime.default_fp
def variance_dask(
    volume: Union[DaskArray, ArrayLike],
    footprint: _hints.Footprint,
    *,
    mode: _hints.Mode = "reflect",
    cval: float = 0.0,
    shift: _windows.Shift = "auto",
) -> DaskArray:
    """Weighted moving variance of a dask volume, chunk by chunk.

    Arguments as in :func:`variance` (without ``out``); the result is bit for
    bit :func:`variance` of the whole volume in memory, whatever the chunking.
    ``shift="auto"`` computes the shift right away from the same few voxels
    :func:`variance` samples (which reads the chunks that hold them); pass a
    number to keep the call fully lazy.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = 1000 + da.random.default_rng(0).normal(size=(64, 64, 64), chunks=32).astype("float32")
    >>> var = voxkit.variance_dask(volume, voxkit.ball(2), shift=1000.0)
    >>> bool(abs(float(var.mean().compute()) - 1) < 0.1)
    True
    """
    return moving(_compiled.variance, "variance", volume, footprint, mode, cval, shift)

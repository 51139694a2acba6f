# mypy: allow-untyped-calls
"""The moving filters on dask arrays with the border of the module: voxkern_dask's ``border=``."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, cast

import numpy as np

from .._base import checks as _checks
from .._base import runtime as _runtime
from .._engine import halo as _halo
from .._kernels import compiled as _compiled
from . import chunks as _chunks

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray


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

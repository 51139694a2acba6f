"""``out=``: a result written into the caller's array, through a temporary only where the input overlaps it."""
from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np

from .._base import checks as _checks

if TYPE_CHECKING:
    from numpy.typing import NDArray


def into_out(
    vol: NDArray[np.float32], out: Optional[NDArray[np.float32]], function: str, stack: Tuple[int, ...] = ()
) -> Tuple[NDArray[np.float32], NDArray[np.float32], Optional[NDArray[np.float32]]]:
    """The volume to read, the array to compute into and ``out``, checked.

    Straight into out unless it is unaligned, which the compiled calls
    refuse. The filters write results (and the feature stack its scratch)
    into out before they have read the whole volume, so a volume sharing
    memory with out is read from a copy, taken before anything is written.
    ``function`` names the filter (and its dask twin) when the result does
    not fit in memory.
    """
    return into_shape(vol, out, function, stack + vol.shape)


def into_shape(
    vol: NDArray[np.float32], out: Optional[NDArray[np.float32]], function: str, shape: Tuple[int, ...]
) -> Tuple[NDArray[np.float32], NDArray[np.float32], Optional[NDArray[np.float32]]]:
    """:func:`into_out` for a result of any ``shape`` (a stack with its channels last)."""
    if out is None:
        return vol, _checks.new_result(shape, function, function + "_dask"), None
    _checks.check_out(out, shape, "the result")
    if np.may_share_memory(vol, out):
        vol = vol.copy()
    result = out if out.flags.aligned else np.empty(shape, np.float32)
    return vol, result, out


def finish(result: NDArray[np.float32], out: Optional[NDArray[np.float32]]) -> NDArray[np.float32]:
    if out is None or result is out:
        return result
    out[...] = result
    return out

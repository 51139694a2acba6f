"""``out=``: results written into the caller's arrays, through a temporary only where an input overlaps one."""
from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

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


def apart(inputs: Sequence[NDArray[np.float32]], outs: Sequence[Optional[NDArray[np.float32]]]) -> List[NDArray[np.float32]]:
    """The inputs, each read from a copy where it shares memory with one of the given outs.

    The copies are taken before anything is written; an input apart from
    every out is read where it is.
    """
    given = [o for o in outs if o is not None]
    return [a.copy() if any(np.may_share_memory(a, o) for o in given) else a for a in inputs]


def target(
    out: Optional[NDArray[np.float32]], shape: Tuple[int, ...], function: str, zeros: bool = False
) -> NDArray[np.float32]:
    """The array to compute one result into: a checked ``out`` itself, an aligned temporary for an unaligned one
    (which :func:`finish` copies in), or a new result (``function`` names the call when it does not fit in memory)."""
    if out is None:
        return _checks.new_result(shape, function, function + "_dask", zeros=zeros)
    if out.flags.aligned:
        return out
    return (np.zeros if zeros else np.empty)(shape, np.float32)

"""average and variance in memory, with border modes and full-size output.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Literal, Optional, Union

import numpy as np

from .._base import checks as _checks
from .._base import hints as _hints
from .._base import progress as _progress
from .._base import runtime as _runtime
from .._kernels import compiled as _compiled

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


# Shift: "auto" (the default), a number, or None for the module's raw result.
Shift = Union[float, Literal["auto"], None]


# The automatic shift looks at no more than this many voxels per axis.
_SAMPLES_PER_AXIS = 17


def sample_indices(n: int) -> NDArray[np.intp]:
    """Evenly spread indices along an axis of length n, from the length alone."""
    k = min(n, _SAMPLES_PER_AXIS)
    return (np.arange(k, dtype=np.intp) * n + n // 2) // max(k, 1)


def median_shift(sample: NDArray[np.float32]) -> float:
    """The lower median of the finite values of a sample (0 when there are none).

    A value of the sample itself, found by sorting: it does not depend on any
    order of summation, so the in-memory and the dask call agree on it.
    """
    values = np.sort(sample[np.isfinite(sample)], axis=None)
    return float(values[(values.size - 1) // 2]) if values.size else 0.0


def auto_shift(volume: NDArray[np.float32]) -> float:
    iz, iy, ix = (sample_indices(n) for n in volume.shape)
    return median_shift(volume[np.ix_(iz, iy, ix)])


def resolve_shift(shift: Shift, volume: Any, sample: Any = auto_shift) -> Optional[np.float32]:
    """The float32 shift to subtract, or None for no shift."""
    _checks.check_shift(shift)
    if shift is None:
        return None
    if isinstance(shift, str):
        return np.float32(sample(volume))
    return np.float32(shift)


def moving(
    compiled: _compiled.Filter,
    statistic: str,
    volume: ArrayLike,
    footprint: _hints.Footprint,
    mode: str,
    cval: Any,
    out: Optional[NDArray[np.float32]],
    shift: Shift = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """The shared body of :func:`average` and :func:`variance` (``compiled`` computes ``statistic``)."""
    threads = _checks.check_threads(threads)
    _checks.check_progress(progress)
    vol = _checks.image(volume, dask_twin=statistic + "_dask")
    fp = _checks.element_of(footprint, "footprint", vol.ndim)
    mode = _checks.check_mode(mode)
    fill = _checks.check_cval(cval)
    if out is not None:
        _checks.check_out(out, vol.shape)
    planar, given = vol.ndim == 2, out
    if planar:
        # A 2-D image is one plane: its (1, ny, nx) view with the footprint's
        # (1, fy, fx) view, nothing padded or summed along z.
        vol, fp = vol[None], fp[None]
        out = None if out is None else out[None]
    offset = resolve_shift(shift, vol)
    seconds = _progress.filter_seconds(vol.size, int(np.count_nonzero(fp)), threads)

    def run(v: NDArray[np.float32], o: NDArray[np.float32], **where: Any) -> None:
        # Nothing is written into o before the compiled call has accepted
        # every argument: a refused call leaves the caller's out as it was.
        with _progress.reporting(progress, "voxkit." + statistic, seconds) as part:
            compiled(v, o, fp, threads=threads, progress=part(0), **where)

    # The compiled call reads the border through the mode and subtracts the
    # shift from every value it reads (cval included): no padded or shifted
    # copy. Straight into out unless it shares memory with the volume (the
    # windows read voxels that earlier rows have written); in a border mode
    # also unless out is unaligned, which the compiled call refuses ("nan"
    # refuses it).
    if mode == "nan" or vol.size == 0:
        direct = out is not None and not np.may_share_memory(out, vol)
        where: Dict[str, Any] = {"border": np.nan}
    else:
        direct = out is not None and out.flags.aligned and not np.may_share_memory(out, vol)
        where = {"mode": mode, "cval": float(fill)}
    result = out if direct and out is not None else np.empty(vol.shape, np.float32)
    run(vol, result, shift=None if offset is None else float(offset), **where)
    if out is None or result is out:
        return given if planar and given is not None else (result[0] if planar else result)
    out[...] = result
    return given if planar and given is not None else out


@_runtime.default_fp
def moving_block(
    block: NDArray[np.float32], out: NDArray[np.float32], *, compiled: _compiled.Filter,
    footprint: NDArray[np.float32], offset: Optional[np.float32] = None,
) -> None:
    """One task of a moving filter's twin: ``out`` from a block padded by the footprint's half-extents.

    The shift ``offset`` is subtracted here, in the default floating-point
    environment (float32 - float32, element by element: the in-memory call's
    bits). A 2-D image's block is computed as one plane, as in memory.
    """
    if offset is not None:
        block = np.subtract(block, offset, dtype=np.float32)
    out.fill(np.nan)
    vol = np.ascontiguousarray(block, np.float32)
    if vol.ndim == 2:
        compiled(vol[None], out[None], footprint[None], threads=1)
    else:
        compiled(vol, out, footprint, threads=1)

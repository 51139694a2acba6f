# mypy: allow-untyped-calls
"""The graph of a vesselness or blob filter's dask twin.

A survey layer for the quantities taken from the
whole volume (Frangi's default gamma, Meijering's per-scale maxima), reduced
by a maximum (exact in any order), then the response layer. Both extend
each chunk by the largest scale's kernel radii as ``chunks.blocks_layout``
says, as hessian_dask does; the response layer gathers its blocks straight
from the chunks (``gather.halo_map``).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import runtime as _runtime
from .._engine import multiscale as _multiscale
from . import chunks as _chunks
from . import gather as _gather

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray


#: The vesselness twins merge chunks into whole rows and planes while a block
#: extended by the halo stays within this many bytes (see ``gather.merged_blocks``),
#: unless their ``block_bytes`` says otherwise.
VESSEL_BLOCK_BYTES = 256 << 20


@_runtime.default_fp
def _survey_block(
    block: NDArray[np.float32],
    block_info: Any = None,
    *,
    setup: Any,
    kind: str,
    extra: Any,
    intensity: float = 0.0,
) -> NDArray[np.float64]:
    """The survey of each scale over the chunk's own voxels of an extended block, shape (1, 1, 1, scales)."""

    own = block_info[0]["own"]
    planar = len(setup.scales[0]) == 2
    image = block[0] if planar else block
    here = setup._replace(volume=np.ascontiguousarray(image, np.float32), intensity=intensity)
    region: Tuple[slice, ...] = (own[1], own[2]) if planar else (own[0], own[1], own[2])
    peaks = _multiscale.survey_peaks(here, kind, tuple(extra), region=region)
    return np.array(peaks, np.float64).reshape(1, 1, 1, -1)


@_runtime.default_fp
def _vessel_block(
    block: NDArray[np.float32],
    block_info: Any = None,
    *,
    args: _checks.GaussianArgs,
    setup: Any,
    measure: str,
    params: Any,
    return_scale: bool,
    intensity: float = 0.0,
    return_direction: bool = False,
) -> NDArray[np.float32]:
    """The response (and the scale map, and the direction's components) of an extended block, stacked.

    The stack is :func:`_stack`'s: (1 + [1] + [3 or 2],) + block shape.

    Only the chunk's own z-planes are computed (the z-halo's planes, cut
    off afterwards, are left 0): the planes of the whole block through the
    same passes, so the same bits. A 2-D image's block is its (1, ny, nx)
    view: its one plane.
    """

    own = block_info[0]["own"][0]
    lo, hi = own.start, own.stop
    planar = len(setup.scales[0]) == 2
    image = block[0] if planar else block
    here = setup._replace(volume=np.ascontiguousarray(image, np.float32), args=args, intensity=intensity)
    result = _multiscale.max_over_scales(
        here, measure=measure, params=_multiscale.given(params), return_scale=return_scale, planes=(lo, hi),
        return_direction=return_direction,
    )
    out = np.zeros((_stack(return_scale, return_direction, planar),) + block.shape, np.float32)
    parts = [result.response[None]] + ([result.scale[None]] if return_scale else [])
    if return_direction:
        parts.append(result.direction)
    # A 2-D image's parts are (count, ny, nx), its block (1, ny, nx).
    out[:, lo:hi] = np.concatenate(parts)[:, None] if planar else np.concatenate(parts)
    return out


def _stack(return_scale: bool, return_direction: bool, planar: bool) -> int:
    """The components of a block's stacked result: the response, the scale map, the direction's."""
    return 1 + int(return_scale) + (2 if planar else 3) * int(return_direction)


def vessel_dask(
    name: str,
    setup: Any,
    measure: str,
    params: Any,
    survey: Any = None,
    return_scale: bool = False,
    return_direction: bool = False,
    block_bytes: Any = None,
) -> Tuple[Any, Any, Any, Any]:
    """(response, scale map or None, the surveyed peaks as a Delayed list or [], direction or None): lazy."""
    from dask.delayed import delayed

    args = setup.args
    planar = setup.volume.ndim == 2
    # The noise floor's intensity scale is the whole volume's (as in memory):
    # a lazy maximum over the chunks that every block receives.
    level = _intensity(setup.volume, args.mode, args.cval)
    image = setup.volume[None] if planar else setup.volume
    reach = _chunks._reach(args)
    # Whole rows and planes where a block stays within the budget, then the
    # chunking, halo and halo mode of both layers: gaussian_layout's.
    budget = VESSEL_BLOCK_BYTES if block_bytes is None else block_bytes
    blocks, halo, halo_mode = _chunks.layout(image, reach, args, budget)
    plain = setup._replace(volume=None, args=args.on_block())
    peaks: Any = []
    if survey is not None:
        shape = tuple(int(n) for n in image.shape)
        scales = len(setup.scales)
        kind, extra = survey
        threads = _gather.task_threads(int(np.prod([len(b) for b in blocks])))
        per_chunk = _gather.halo_map(
            _survey_block, image, halo, halo_mode, args.cval, blocks=blocks, name=name + "-survey", located=True,
            reduced=(scales,), kind=kind, extra=extra, intensity=level,
            **_chunks.with_threads(dict(setup=plain), threads),
        )
        if 0 in shape:
            peaks = delayed(lambda n: [0.0] * n)(scales)
        else:
            peaks = delayed(lambda m: [float(p) for p in m])(per_chunk.max(axis=(0, 1, 2)))
    chosen = delayed(params)(peaks) if survey is not None else params(peaks)
    count = _stack(return_scale, return_direction, planar)
    stacked = _chunks.gaussian_map(
        _vessel_block, image, args, blocks=blocks, depth=halo, halo_mode=halo_mode,
        stack=(count,), name=name, setup=plain, measure=measure, params=chosen,
        return_scale=return_scale, intensity=level, return_direction=return_direction,
    )
    first = 1 + int(return_scale)
    if planar:
        stacked = stacked[:, 0]
    direction = stacked[first:count] if return_direction else None
    return stacked[0], (stacked[1] if return_scale else None), peaks, direction


def _chunk_intensity(block: NDArray[np.float32], *, mode: str, cval: float) -> NDArray[np.float64]:

    return np.full((1,) * block.ndim, _multiscale.intensity(block, mode, cval), np.float64)


def _intensity(vol: DaskArray, mode: str, cval: float) -> Any:
    """``_multiscale.intensity`` of a dask volume, as a Delayed float."""
    from dask.delayed import delayed

    if 0 in vol.shape:
        return abs(cval) if mode == "constant" else 0.0
    da = _chunks._dask_array()
    per_chunk = da.map_blocks(
        _chunk_intensity, vol, chunks=tuple((1,) * len(c) for c in vol.chunks), dtype=np.float64,
        meta=np.empty((0,) * vol.ndim, np.float64), mode=mode, cval=cval,
    )
    return delayed(float)(per_chunk.max())

# mypy: allow-untyped-calls
"""The graph of a vesselness or blob filter's dask twin.

A survey layer for the quantities taken from the
whole volume (Frangi's default gamma, Meijering's per-scale maxima), reduced
by a maximum (exact in any order), then the response layer. Both extend
each chunk by the largest scale's kernel radii as gaussian_layout says, as
hessian_dask does.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import runtime as _runtime
from .._engine import halo as _halo
from .._engine import multiscale as _multiscale
from . import chunks as _chunks

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray


#: The vesselness twins merge chunks into whole rows and planes while a block
#: extended by the halo stays within this many bytes (see ``_halo.whole_planes``).
VESSEL_BLOCK_BYTES = 256 << 20


@_runtime.default_fp
def _survey_block(
    block: NDArray[np.float32],
    block_info: Any = None,
    *,
    setup: Any,
    kind: str,
    extra: Any,
    depth: Any,
    padded: bool,
    intensity: float = 0.0,
) -> NDArray[np.float64]:
    """The survey of each scale over the chunk's own voxels of an extended block, shape (1, 1, 1, scales)."""

    where = block_info[0]["chunk-location"]
    count = block_info[0]["num-chunks"]
    own = []
    for axis, d in enumerate(depth):
        lo = d if padded or where[axis] > 0 else 0
        hi = block.shape[axis] - (d if padded or where[axis] < count[axis] - 1 else 0)
        own.append(slice(lo, hi))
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
    depth: int,
    padded: bool,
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

    where, count = block_info[0]["chunk-location"][0], block_info[0]["num-chunks"][0]
    lo = depth if padded or where > 0 else 0
    hi = block.shape[0] - (depth if padded or where < count - 1 else 0)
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
) -> Tuple[Any, Any, Any, Any]:
    """(response, scale map or None, the surveyed peaks as a Delayed list or [], direction or None): lazy."""
    from dask.array.overlap import overlap
    from dask.delayed import delayed


    da = _chunks._dask_array()
    args = setup.args
    planar = setup.volume.ndim == 2
    # The noise floor's intensity scale is the whole volume's (as in memory):
    # a lazy maximum over the chunks that every block receives.
    level = _intensity(setup.volume, args.mode, args.cval)
    image = setup.volume[None] if planar else setup.volume
    reach = _chunks._reach(args)
    # Whole rows and planes where a block stays within the budget, then the
    # chunking, halo and halo mode of both layers: gaussian_layout's.
    given = image.chunks
    merged = _halo.whole_planes(image, reach, VESSEL_BLOCK_BYTES)
    vol, halo, halo_mode = _chunks.layout(merged, reach, args)
    plain = setup._replace(volume=None, args=args.on_block())
    peaks: Any = []
    if survey is not None:
        shape = tuple(int(n) for n in vol.shape)
        padded = halo_mode != "none"
        depth = halo if padded else tuple(min(d, n) for d, n in zip(halo, shape))
        if 0 in shape:
            depth = (0, 0, 0)
        source = _halo.pad(vol, depth, halo_mode, np.float32(0)) if padded and any(depth) else vol
        if any(depth):
            source = overlap(source, depth=dict(enumerate(depth)), boundary="none")
        scales = len(setup.scales)
        kind, extra = survey
        per_chunk = da.map_blocks(
            _survey_block, source, new_axis=[3],
            chunks=tuple((1,) * len(c) for c in source.chunks) + ((scales,),),
            dtype=np.float64, meta=np.empty((0, 0, 0, 0), np.float64),
            name=_halo.layer_name(name + "-survey", source, plain, kind, extra),
            setup=plain, kind=kind, extra=extra, depth=depth, padded=padded, intensity=level,
        )
        if 0 in shape:
            peaks = delayed(lambda n: [0.0] * n)(scales)
        else:
            peaks = delayed(lambda m: [float(p) for p in m])(per_chunk.max(axis=(0, 1, 2)))
    chosen = delayed(params)(peaks) if survey is not None else params(peaks)
    count = _stack(return_scale, return_direction, planar)
    stacked = _chunks.gaussian_map(
        _vessel_block, vol, args, reach=halo, stack=(count,), name=name,
        setup=plain, measure=measure, params=chosen, return_scale=return_scale, depth=halo[0],
        padded=halo_mode != "none", intensity=level, return_direction=return_direction,
    )
    if merged is not image:
        # The volume's own chunks again (a Zarr store written from the result expects them).
        stacked = stacked.rechunk(((stacked.shape[0],),) + given)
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

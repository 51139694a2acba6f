# mypy: allow-untyped-calls
"""The functions on dask arrays, chunk by chunk: the one way the twins map a block function over the chunks.

Every function goes through :func:`voxkit._engine.halo.map_halo`: each chunk is
extended by the reach of the computation (the footprint's half-extents, the
Gaussian kernels' radii) from its neighbours, and beyond the volume's faces by
the padding the in-memory functions use, of any width; one call of the
module (or of scipy) computes the extended block, and the chunk's own voxels
are kept. A voxel sees the same values as in the in-memory call, so every
chunk computes the same voxels, with the same bits, as one call on the whole
volume.

dask is imported when these functions run, so that the rest of the package
works without it. The functions handed to dask are module-level and pickle by
reference, as ``dask.distributed`` worker processes need.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import runtime as _runtime
from .._engine import derivatives as _derivatives
from .._engine import halo as _halo
from .._kernels import twopass as _twopass
from . import gather as _gather

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray


@_runtime.default_fp
def _block(block: NDArray[np.float32], *, compute: Callable[..., Any], lead: Tuple[int, ...], **kwargs: Any) -> Any:
    vol = np.ascontiguousarray(block, np.float32)
    out = np.empty(lead + vol.shape, np.float32)
    # One thread per task, as for the other dask filters.
    compute(vol, out, **kwargs)
    return out


def with_threads(params: Dict[str, Any], threads: int) -> Dict[str, Any]:
    """``params`` with every checked record of Gaussian arguments in them (a setup's too) set to ``threads``."""
    out: Dict[str, Any] = {}
    for key, value in params.items():
        if isinstance(value, _checks.GaussianArgs):
            value = value._replace(threads=threads)
        elif isinstance(value, _checks.Setup) and value.args is not None:
            value = value._replace(args=value.args._replace(threads=threads))
        out[key] = value
    return out


def blocks_layout(
    volume: Any, reach: Sequence[int], mode: str, budget: int, per_voxel: int, layers: int = 1
) -> Tuple[Tuple[Tuple[int, ...], ...], Tuple[int, ...], str]:
    """The blocks of a Gaussian filter's twin (the chunks merged within ``budget``), their halo and its mode.

    ``_halo.gaussian_layout``'s rule, on the blocks: no halo along an axis the
    kernels reach across (it becomes one block) or that is one block, the
    reach elsewhere; beyond the faces "none" for "constant" (the passes apply
    the mode themselves), the mode's padding otherwise.
    """
    shape = tuple(int(n) for n in volume.shape)
    chunks = [tuple(int(c) for c in cs) for cs in volume.chunks]
    chunks = [(n,) if r >= n and n > 0 else c for c, r, n in zip(chunks, reach, shape)]
    blocks = _gather.merged_blocks(chunks, reach, budget, per_voxel, layers) if budget else tuple(chunks)
    depth = tuple(0 if r >= n or len(c) == 1 else int(r) for r, n, c in zip(reach, shape, blocks))
    return blocks, depth, "none" if mode == "constant" else mode


def plan_map(
    volume: Any, plan: Any, name: str, block_bytes: Optional[int] = None, beside: int = 0, layers: int = 1
) -> Any:
    """A declared filter's :class:`~voxkit._base.declarations.Plan` over the chunks of a float32 dask volume.

    The chunks are first merged into whole rows, then whole planes, while the
    result of one extended block stays within ``block_bytes`` (by default
    ``plan.merge``; 0: chunk by chunk) and at least two blocks per worker
    remain (a whole axis needs no halo, so less is computed twice); the
    result comes back in the volume's chunks. A plan of ``parts`` maps each
    part with its own halo and stacks their channels in ``plan.order``, one
    channel per chunk along the stack (slices of the parts' blocks, no
    copy). ``beside``: the tasks of all the ``layers`` that run side by
    side (the parts'), counted when the threads per task are chosen.
    """
    budget = plan.merge if block_bytes is None else block_bytes
    if plan.parts:
        return _stacked_parts(volume, plan, name, budget)
    given = volume.chunks
    label = name.replace("_", "-")
    per_voxel = 4 * max(int(np.prod(plan.stack)), 1)
    if plan.pads:
        merged = volume
        if budget:
            merged = volume.rechunk(_gather.merged_blocks(given, plan.reach, budget, per_voxel))
        lazy = _halo.map_halo(
            _block, merged, plan.reach, plan.mode, plan.cval, stack=plan.stack, name=label,
            compute=plan.compute, lead=plan.stack, **plan.params,
        )
        if merged is not volume:
            lazy = lazy.rechunk(tuple((k,) for k in plan.stack) + tuple(given))
        return lazy
    blocks, depth, halo = blocks_layout(volume, plan.reach, plan.mode, budget, per_voxel, layers)
    if not plan.separable and plan.mode != "wrap":
        halo = "none"
    params = with_threads(plan.params, _gather.task_threads(beside or int(np.prod([len(b) for b in blocks]))))
    return _gather.halo_map(
        _block, volume, depth, halo, plan.cval, blocks=blocks, stack=plan.stack, name=label,
        compute=plan.compute, lead=plan.stack, **params,
    )


def _stacked_parts(volume: Any, plan: Any, name: str, budget: int) -> Any:
    """Each part of a plan over the chunks with its own halo, the channels stacked in ``plan.order`` (lazily)."""
    da = _dask_array()
    per_voxel = [4 * max(int(np.prod(part.stack)), 1) for part in plan.parts]
    count = len(plan.parts)
    layouts = [blocks_layout(volume, p.reach, p.mode, budget, v, count)[0] for p, v in zip(plan.parts, per_voxel)]
    tasks = sum(int(np.prod([len(b) for b in blocks])) for blocks in layouts)
    parts = [plan_map(volume, part, name, budget, tasks, count) for part in plan.parts]
    # The channels in order: runs of consecutive channels of one part, concatenated.
    runs: List[Tuple[int, int, int]] = []
    for part, channel in plan.order:
        if runs and runs[-1][0] == part and runs[-1][2] == channel:
            runs[-1] = (part, runs[-1][1], channel + 1)
        else:
            runs.append((part, channel, channel + 1))
    stacked = da.concatenate([parts[p][a:b] for p, a, b in runs], axis=0)
    return stacked.rechunk({0: 1})


def dask_image(volume: Any) -> Any:
    """A dask (or array-like) 2-D image or 3-D volume as a float32 dask array, checked."""
    return _halo.as_dask_image(volume, "volume")


def _dask_array() -> Any:
    """dask.array, imported when first needed (and typed loosely: dask's own typing varies by version)."""
    return _checks.dask_array()


def gaussian_map(
    block_fn: Callable[..., NDArray[Any]],
    vol: DaskArray,
    args: _checks.GaussianArgs,
    *,
    blocks: Any,
    depth: Sequence[int],
    halo_mode: str,
    stack: Tuple[int, ...] = (),
    name: str,
    **kwargs: Any,
) -> DaskArray:
    """``block_fn(block, block_info, args=..., **kwargs)`` over the ``blocks`` of ``vol``, each extended by
    ``depth`` as :func:`layout` says; the block function receives ``args.on_block()`` with the threads a task
    may use."""
    threads = _gather.task_threads(int(np.prod([len(b) for b in blocks])))
    params = with_threads(dict(kwargs, args=args.on_block()), threads)
    return _gather.halo_map(
        block_fn, vol, depth, halo_mode, args.cval, blocks=blocks, stack=stack, name=name, located=True, **params
    )


def _reach(args: _checks.GaussianArgs) -> Tuple[int, ...]:
    """How far the derivative passes reach along each axis of the (z, y, x) blocks: two passes each with
    kernels="skimage"; a 2-D image's (1, ny, nx) view reaches no plane."""
    found = _derivatives.block_reach(args)
    return (0,) * (3 - len(found)) + found


def layout(
    vol: DaskArray, reach: Sequence[int], args: _checks.GaussianArgs, budget: int = 0
) -> Tuple[Any, Tuple[int, ...], str]:
    """:func:`blocks_layout` (the blocks, within ``budget`` bytes of float32), and with kernels="skimage" no
    padding beyond the faces but in "wrap".

    scikit-image's Hessian filters each axis twice, and its second pass
    extends a derivative at the faces: padding the volume once commutes with
    that only where the extension is periodic. Elsewhere the block ends at
    the face and the passes extend it themselves, as on the whole volume.
    """
    blocks, depth, halo_mode = blocks_layout(vol, reach, args.mode, budget, 4)
    if args.kernels == _twopass.NAME and args.mode != "wrap":
        halo_mode = "none"
    return blocks, depth, halo_mode

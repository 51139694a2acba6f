# mypy: allow-untyped-calls
"""One task per block: its extended block gathered from the volume's chunks, filtered, and its own part kept.

dask's ``overlap`` builds an extended chunk in several layers (slices of
the neighbours, then a concatenation per axis, and for a border mode a
padded copy of the volume before that), and a merged block is one more
concatenation. Each of those copies the block again, and the copies run on
the scheduler's threads one after the other as much as beside each other.
Here one task reads the pieces it needs straight from the chunks that hold
them, into one C-contiguous block (numpy.pad's pattern beyond the faces, of
any width, from the same index runs as ``_engine.halo.pad``), calls the
block function on it and returns the block's own voxels: one copy in, none
out, whatever the merge.

The budget (``block_bytes``) merges chunks into whole rows, then whole
planes, while a block extended by its halo stays within it, and keeps at
least two blocks per worker of the scheduler the graph is built for, so
that none sits idle.
"""
from __future__ import annotations

import functools
import itertools
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._engine import halo as _halo

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray

# One copy of a piece: (output slice start, length, source chunk index or -1 for the constant, source start, step).
Piece = Tuple[int, int, int, int, int]


def workers() -> int:
    """The threads the graph will run on: a ``dask.distributed`` client's in total if one is current, else the
    threaded scheduler's (dask's ``num_workers`` setting, or the CPUs this process may use)."""
    import dask

    try:
        from distributed import default_client

        return max(1, int(sum(default_client().nthreads().values())))
    except (ImportError, ValueError):
        pass
    configured = dask.config.get("num_workers", None)
    if configured:
        return max(1, int(configured))
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def in_cluster() -> bool:
    try:
        from distributed import default_client

        default_client()
        return True
    except (ImportError, ValueError):
        return False


def task_threads(tasks: int) -> int:
    """Threads per task: the threaded scheduler's threads shared among fewer tasks than it has (at least one),
    none more on a cluster, whose workers run each task on one of their threads."""
    if in_cluster():
        return 1
    return max(1, workers() // max(tasks, 1))


def merged_blocks(
    chunks: Sequence[Tuple[int, ...]], reach: Sequence[int], budget: int, per_voxel: int, layers: int = 1
) -> Tuple[Tuple[int, ...], ...]:
    """The volume's ``chunks`` merged along the last axis, then the one before it, into whole rows and planes,
    while a block extended by ``reach`` on both sides of its other axes stays within ``budget`` bytes at
    ``per_voxel`` bytes a voxel, and at least two blocks per worker remain among the ``layers`` that run
    side by side (fewer only where the volume's chunks are fewer)."""
    shape = [sum(c) for c in chunks]
    merged = [tuple(c) for c in chunks]
    floor = -(-2 * workers() // max(layers, 1))
    slabs = _slabs(chunks, reach, budget, per_voxel, floor)
    if slabs is not None:
        return slabs
    for axis in reversed(range(1, len(shape))):
        if len(merged[axis]) == 1:
            continue
        trial = merged[:axis] + [(shape[axis],)] + merged[axis + 1 :]
        extended = [max(c, default=0) + (0 if len(c) == 1 or r >= n else 2 * int(r)) for c, r, n in zip(trial, reach, shape)]
        if per_voxel * int(np.prod(extended)) > budget or int(np.prod([len(c) for c in trial])) < floor:
            break
        merged = trial
    return tuple(merged)


def _slabs(
    chunks: Sequence[Tuple[int, ...]], reach: Sequence[int], budget: int, per_voxel: int, floor: int
) -> Optional[Tuple[Tuple[int, ...], ...]]:
    """Slabs of whole planes where one, with its halo along the first axis, fits ``budget``: the chunks along
    the first axis as they are, or, where those are fewer than ``floor``, that many slabs of equal thickness
    (none thinner than the halo). A slab needs no halo along its planes, and a filter that computes its own
    planes alone (the vesselness twins) then computes nothing twice. None where whole planes do not fit."""
    shape = [sum(c) for c in chunks]
    if len(shape) < 2 or 0 in shape or all(len(c) == 1 for c in chunks[1:]) and len(chunks[0]) >= floor:
        return None
    n, first = shape[0], tuple(chunks[0])
    depth = int(reach[0]) if reach[0] < n else 0
    halo = 0 if len(first) == 1 else 2 * depth
    if per_voxel * (max(first) + halo) * int(np.prod(shape[1:])) > budget:
        return None
    # An axis the kernels reach across stays one block (its passes apply the mode themselves).
    count = 1 if reach[0] >= n else min(floor, n // max(depth, 1), n)
    if count > len(first):
        first = tuple(n // count + (1 if i < n % count else 0) for i in range(count))
    return (first,) + tuple((m,) for m in shape[1:])


def _axis_pieces(
    starts: Sequence[int], sizes: Sequence[int], n: int, d: int, mode: str, start: int, size: int
) -> Tuple[List[Piece], int, int]:
    """How to fill one axis of the block [start, start + size) extended by ``d``: the pieces from the source
    chunks (``starts``/``sizes``), the extended length and the offset of the block's own voxels in it."""
    if mode in ("none", "nan"):
        lo, hi = max(0, start - d), min(n, start + size + d)
        index = np.arange(lo, hi, dtype=np.intp)
        offset = start - lo
    else:
        index = _halo.source_indices(n, d, d, mode)[start : start + size + 2 * d]
        offset = d
    bounds = np.cumsum([0] + list(sizes))
    pieces: List[Piece] = []
    at = 0
    for first, step, length in _halo.runs(index):
        if first < 0:
            pieces.append((at, length, -1, 0, 0))
            at += length
            continue
        if step == 0:
            c = int(np.searchsorted(bounds, first, side="right")) - 1
            pieces.append((at, length, c, first - int(bounds[c]), 0))
            at += length
            continue
        left = length
        src = first
        while left:
            c = int(np.searchsorted(bounds, src, side="right")) - 1
            room = (int(bounds[c + 1]) - src) if step > 0 else (src - int(bounds[c]) + 1)
            take = min(left, room)
            pieces.append((at, take, c, src - int(bounds[c]), step))
            at += take
            src += step * take
            left -= take
    return pieces, len(index), offset


def _source(local: int, length: int, step: int) -> slice:
    if step > 0:
        return slice(local, local + length)
    if step < 0:
        stop = local - length
        return slice(local, stop if stop >= 0 else None, -1)
    return slice(local, local + 1)


def _run(
    plan: Tuple[Any, ...], lazy: Tuple[str, ...], *values: Any, block_fn: Callable[..., Any], **kwargs: Any
) -> NDArray[np.float32]:
    """One block: gathered into one array, filtered by ``block_fn``, and its own voxels kept (a view).

    ``values`` are those of the lazy arguments named ``lazy``, then the chunks."""
    shape, copies, fill, keep, lead, info, reduced = plan
    kwargs.update(zip(lazy, values))
    chunks = values[len(lazy) :]
    block = np.empty(shape, np.float32)
    if fill is not None:
        block.fill(fill)
    for target, which, source in copies:
        block[target] = chunks[which][source]
    if info is not None:
        kwargs["block_info"] = info
    result = block_fn(block, **kwargs)
    del block
    if reduced:
        return result  # type: ignore[no-any-return]
    own = result[(slice(None),) * lead + keep]
    if lead and own.size * 4 < 3 * result.size:
        # A stack whose halo is a quarter of it or more: its own voxels alone are kept, so that the
        # extended channels are freed before the result is stored.
        own = own.copy()
    return own  # type: ignore[no-any-return]


def _thick(volume: DaskArray, blocks: Tuple[Tuple[int, ...], ...], depth: Sequence[int]) -> Tuple[Any, DaskArray]:
    """Blocks at least as thick as the halo along each axis that has one (merged with a neighbour as dask's
    ``overlap`` merges them), and the volume rechunked like them along the axes whose chunks are thinner:
    a block then reads at most three chunks along each axis."""
    from dask.array.overlap import ensure_minimum_chunksize

    thick = tuple(
        ensure_minimum_chunksize(d, b) if 0 < d <= sum(b) and min(b) < d else b for b, d in zip(blocks, depth)
    )
    thin = {a: thick[a] for a, (c, d) in enumerate(zip(volume.chunks, depth)) if d and min(c) < d}
    if thin:
        volume = volume.rechunk(thin)
    return thick, volume


def halo_map(
    block_fn: Callable[..., Any],
    volume: DaskArray,
    depth: Sequence[int],
    mode: str,
    cval: Any,
    *,
    blocks: Optional[Sequence[Tuple[int, ...]]] = None,
    stack: Tuple[int, ...] = (),
    name: str,
    located: bool = False,
    reduced: Optional[Tuple[int, ...]] = None,
    **kwargs: Any,
) -> DaskArray:
    """``block_fn(block, **kwargs)`` over the ``blocks`` of a float32 dask volume (by default its chunks), each
    extended by ``depth`` voxels per axis: from the neighbouring chunks, and beyond the faces as numpy.pad
    extends the volume for ``mode`` ("constant" with ``cval``; "none" or "nan": nothing, a block at a face ends
    there). ``block_fn`` returns ``stack + block.shape``; the lazy result has the shape ``stack + volume.shape``
    and the volume's own chunks. With ``located``, ``block_fn`` also receives ``block_info`` as dask's
    ``map_blocks`` gives it (the block's ``chunk-location`` and ``num-chunks``), and ``own``: the slices
    of the block's own voxels in the extended block. With ``reduced`` each block gives an array of shape
    ``(1,) * ndim + reduced`` (a survey of the block's own voxels), returned as they are.
    """
    from dask.array.core import Array
    from dask.highlevelgraph import HighLevelGraph

    given = tuple(tuple(int(c) for c in cs) for cs in volume.chunks)
    shape = tuple(int(n) for n in volume.shape)
    ndim = len(shape)
    shaped: Tuple[Tuple[int, ...], ...] = (
        given if blocks is None else tuple(tuple(int(c) for c in cs) for cs in blocks)
    )
    if 0 in shape:
        depth = (0,) * ndim
    depth = tuple(int(d) for d in depth)
    shaped, volume = _thick(volume, shaped, depth)
    fill = None
    if mode == "constant" and any(depth):
        # Rounded to float32 as the volume is; beyond float32's range an infinity, without a warning.
        fill = _checks.to_float32(cval)
    lead = len(stack)
    token = _halo.layer_name(name, block_fn, volume, depth, mode, fill, shaped, stack, sorted(kwargs.items()))
    held = tuple(tuple(int(c) for c in cs) for cs in volume.chunks)
    starts = [np.cumsum((0,) + c[:-1]).tolist() for c in held]
    block_starts = [np.cumsum((0,) + c[:-1]).tolist() for c in shaped]
    counts = tuple(len(c) for c in shaped)
    from dask.base import is_dask_collection

    lazy = {k: v for k, v in kwargs.items() if is_dask_collection(v)}
    bound = functools.partial(_run, block_fn=block_fn, **{k: v for k, v in kwargs.items() if k not in lazy})
    lazy_keys = tuple(v.key for v in lazy.values())
    dsk: Dict[Any, Any] = {}
    for where in itertools.product(*(range(k) for k in counts)):
        axes = [
            _axis_pieces(starts[a], held[a], shape[a], depth[a], mode, block_starts[a][where[a]], shaped[a][where[a]])
            for a in range(ndim)
        ]
        keys: List[Any] = []
        copies = []
        constant = False
        for combo in itertools.product(*(pieces for pieces, _, _ in axes)):
            if any(p[2] < 0 for p in combo):
                constant = True
                continue
            key = (volume.name,) + tuple(p[2] for p in combo)
            if key not in keys:
                keys.append(key)
            target = tuple(slice(p[0], p[0] + p[1]) for p in combo)
            source = tuple(_source(p[3], p[1], p[4]) for p in combo)
            copies.append((target, keys.index(key), source))
        extended = tuple(length for _, length, _ in axes)
        keep = tuple(slice(off, off + shaped[a][where[a]]) for a, (_, _, off) in enumerate(axes))
        info = [{"chunk-location": where, "num-chunks": counts, "own": keep}] if located else None
        plan = (extended, tuple(copies), fill if constant else None, keep, lead, info, reduced is not None)
        index = where + (0,) * len(reduced) if reduced is not None else (0,) * lead + where
        dsk[(token,) + index] = (bound, plan, tuple(lazy)) + lazy_keys + tuple(keys)
    graph = HighLevelGraph.from_collections(token, dsk, dependencies=[volume] + list(lazy.values()))
    if reduced is not None:
        return Array(graph, token, tuple((1,) * k for k in counts) + tuple((r,) for r in reduced), dtype=np.float64,
                     meta=np.empty((0,) * (ndim + len(reduced)), np.float64))
    result: DaskArray = Array(graph, token, tuple((k,) for k in stack) + shaped, dtype=np.float32,
                              meta=np.empty((0,) * (lead + ndim), np.float32))
    if shaped != given:
        # The volume's own chunks again (a Zarr store written from the result expects them): slices only.
        result = result.rechunk(tuple((k,) for k in stack) + given)
    return result

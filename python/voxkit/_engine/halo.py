# mypy: allow-untyped-calls
"""Chunk-wise computations with a halo: the one way the dask functions extend chunks.

:func:`map_halo` computes each output chunk from its chunk extended by
``depth`` voxels per axis. Inside the volume the extension comes from the
neighbouring chunks (as many as the depth needs); beyond the volume's faces
it is the padding of the in-memory functions, ``numpy.pad`` with
scipy.ndimage's meaning of each border mode, for any width, also wider than
the whole axis (then the padding repeats as numpy.pad's does). scipy.ndimage
extends its line buffers in exactly the same way. Mode "nan" (or "none")
extends nothing beyond the faces: a block at a face ends there.

The padding is built lazily from slices of the volume (forward, reversed or
repeated runs of voxels, numpy.pad's index pattern), never by fancy indexing
or by ``dask.array.pad``, which returns a short array when a pad is wider
than its axis.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, List, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from . import border as _border

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import NDArray


Depth3 = Tuple[int, int, int]


# A run of padded positions: (first source index, step -1/0/+1, length), or
# first index -1 for a run of the constant.
Run = Tuple[int, int, int]


def _dask_array() -> Any:
    return _checks.dask_array()


def as_dask(value: Any, name: str, ndim: int = 3) -> DaskArray:
    """A dask (or array-like) 3-D volume, or one of ``ndim`` axes, as a float32 dask array, checked."""
    da = _dask_array()

    if not isinstance(value, da.Array):
        value = da.asarray(_checks.as_array(value, name))
    _checks.check_real(value, name)
    _checks.check_3d(value, name, ndim)
    _checks.check_known_shape(value, name)
    converted: DaskArray = value.astype(np.float32)
    return converted


def as_dask_image(value: Any, name: str) -> DaskArray:
    """:func:`as_dask` of a 2-D (y, x) image or a 3-D (z, y, x) volume."""
    da = _dask_array()

    if not isinstance(value, da.Array):
        value = da.asarray(_checks.as_array(value, name))
    _checks.check_real(value, name)
    _checks.check_dims(value, name, (2, 3))
    _checks.check_known_shape(value, name)
    _checks.warn_colour(value, name)
    converted: DaskArray = value.astype(np.float32)
    return converted


def layer_name(operation: str, *inputs: Any) -> str:
    """The graph layer's name, which dask's progress bar and dashboard show:
    ``voxkern-<operation>-<token of the inputs>``, unique per computation."""
    from dask.base import tokenize

    return "voxkern-%s-%s" % (operation, tokenize(operation, *inputs))


def source_indices(n: int, before: int, after: int, mode: str) -> NDArray[np.intp]:
    """For each position of an axis of length ``n`` padded as ``mode`` says, the voxel it copies (-1: the constant).

    numpy.pad only copies values in these modes, so padding the indices
    gives the pattern of any width.
    """
    index = np.arange(n, dtype=np.intp)
    if mode == "constant":
        return np.pad(index, (before, after), mode="constant", constant_values=-1)
    return np.pad(index, (before, after), mode=_border.NUMPY_PAD[mode])  # type: ignore[call-overload, no-any-return]


def runs(indices: NDArray[np.intp]) -> List[Run]:
    """``indices`` as the fewest runs of steps -1, 0 or +1 (constants apart), scanning left to right."""
    found: List[Run] = []
    i, m = 0, len(indices)
    while i < m:
        first, j, step = int(indices[i]), i + 1, None
        if first < 0:
            while j < m and indices[j] < 0:
                j += 1
        else:
            while j < m and indices[j] >= 0:
                s = int(indices[j]) - int(indices[j - 1])
                if s not in (-1, 0, 1) or (step is not None and s != step):
                    break
                step, j = s, j + 1
        found.append((first, 1 if step is None else step, j - i))
        i = j
    return found


def _piece(x: DaskArray, axis: int, run: Run, cval: np.float32) -> DaskArray:
    da = _dask_array()
    first, step, length = run

    def along(part: slice) -> Tuple[slice, ...]:
        return tuple(part if a == axis else slice(None) for a in range(x.ndim))

    piece: DaskArray
    if first < 0:
        shape = tuple(length if a == axis else n for a, n in enumerate(x.shape))
        chunks = tuple((length,) if a == axis else c for a, c in enumerate(x.chunks))
        piece = da.full(shape, cval, dtype=np.float32, chunks=chunks)
    elif step == 1:
        piece = x[along(slice(first, first + length))]
    elif step == -1:
        piece = x[along(slice(first - length + 1, first + 1))][along(slice(None, None, -1))]
    else:
        one = x[along(slice(first, first + 1))]
        shape = tuple(length if a == axis else n for a, n in enumerate(x.shape))
        chunks = tuple((length,) if a == axis else c for a, c in enumerate(x.chunks))
        piece = da.broadcast_to(one, shape, chunks=chunks)
    return piece


def pad(x: DaskArray, depth: Sequence[int], mode: str, cval: np.float32) -> DaskArray:
    """``x`` extended by ``depth`` voxels on both sides of each axis, as numpy.pad extends it (lazily).

    The first and the last chunk of each axis take the padding on their side,
    so that the other chunk boundaries stay where they were.
    """
    da = _dask_array()

    for axis, d in enumerate(depth):
        if d == 0:
            continue
        n = x.shape[axis]
        index = source_indices(n, d, d, mode)
        pieces = [_piece(x, axis, r, cval) for r in runs(index[:d])]
        pieces.append(x)
        pieces += [_piece(x, axis, r, cval) for r in runs(index[d + n :])]
        chunks = list(x.chunks[axis])
        chunks[0] += d
        chunks[-1] += d
        x = da.concatenate(pieces, axis=axis).rechunk({axis: tuple(chunks)})
    return x


def map_halo(
    block_fn: Callable[..., NDArray[np.float32]],
    volume: DaskArray,
    depth: Sequence[int],
    mode: str,
    cval: Any = 0.0,
    /,
    *,
    others: Sequence[DaskArray] = (),
    stack: Tuple[int, ...] = (),
    name: str,
    **kwargs: Any,
) -> DaskArray:
    """``block_fn`` over the chunks of a 3-D float32 dask volume, each extended by ``depth`` voxels per axis.

    The first five arguments are positional, so that ``kwargs`` may hold a
    block function's own ``mode`` and ``cval``.

    ``block_fn(block, *other_blocks, **kwargs)`` receives the extended block
    (and the same part of each array of ``others``, of the volume's shape,
    extended the same way) and returns a float32 array of shape ``stack +
    block.shape``; only the voxels of the chunk itself are kept. Beyond the
    volume's faces the extension is numpy.pad's with ``mode`` ("constant"
    with ``cval``), of any width; with ``mode="nan"`` or ``"none"`` there is
    none, and a block at a face ends there. The graph layer of the calls is named by
    :func:`layer_name` after ``name``.

    Returns a lazy float32 array of shape ``stack + volume.shape``, chunked
    like the volume along ``stack`` and the volume's axes, except that chunks
    thinner than the depth are merged with a neighbour first.
    """
    from dask.array.overlap import overlap, trim_internal

    da = _dask_array()

    arrays = [volume] + [a.rechunk(volume.chunks) for a in others]
    shape = tuple(int(n) for n in volume.shape)
    ndim = len(shape)
    if 0 in shape:
        depth = (0,) * ndim
    if mode in ("nan", "none"):
        # Nothing beyond the faces; a halo wider than an axis brings nothing more.
        depth = tuple(min(int(d), n) for d, n in zip(depth, shape))
        offset: Sequence[int] = (0,) * ndim
    else:
        depth = tuple(int(d) for d in depth)
        # Only "constant" puts cval beyond the faces (rounded to float32 as
        # the volume is; beyond float32's range an infinity, without a warning).
        fill = _checks.to_float32(cval) if mode == "constant" else np.float32(0)
        arrays = [pad(a, depth, mode, fill) for a in arrays]
        offset = depth
    by_axis = dict(enumerate(depth))
    if any(depth):
        arrays = [overlap(a, depth=by_axis, boundary="none") for a in arrays]
    lead = len(stack)
    result: DaskArray = da.map_blocks(
        block_fn,
        *arrays,
        new_axis=list(range(lead)) or None,
        chunks=tuple((k,) for k in stack) + arrays[0].chunks,
        dtype=np.float32,
        meta=np.empty((0,) * (lead + ndim), np.float32),
        name=layer_name(name, block_fn, *arrays, stack, sorted(kwargs.items())),
        **kwargs,
    )
    if any(depth):
        trim = {lead + a: d for a, d in by_axis.items()}
        trim.update({a: 0 for a in range(lead)})
        result = trim_internal(result, trim, boundary={a: "none" for a in range(lead + ndim)})
    if any(offset):
        result = result[(slice(None),) * lead + tuple(slice(o, o + n) for o, n in zip(offset, shape))]
    return result


def gaussian_layout(volume: DaskArray, reach: Sequence[int], mode: str) -> Tuple[DaskArray, Tuple[int, ...], str]:
    """How a Gaussian filter's dask twin extends its chunks: ``(volume rechunked, depth, halo mode)``.

    The halo is never wider than what the mode needs. Along an axis that the
    kernels reach across entirely (``reach >= n``) there is no halo: the
    axis becomes one chunk, and each task's passes extend its lines by the
    mode themselves, exactly as the in-memory call does (kernels longer than
    a line are folded there the same way, see ``_weights.folded_radius``).
    An axis that is one chunk already has none either, for the same reason.
    Along the other axes the depth is the reach, less than the axis.

    Beyond the faces the padding copies voxels, which commutes with the
    passes along the other axes, so a padded block holds what the in-memory
    passes see. Not so with "constant": scipy puts cval beyond the faces of
    each pass's result, not the filtered padding. There the block ends at
    the face (halo mode "none") and the passes apply the mode themselves.
    """
    shape = tuple(int(n) for n in volume.shape)
    whole = {axis: n for axis, (r, n) in enumerate(zip(reach, shape)) if r >= n and n > 0 and len(volume.chunks[axis]) > 1}
    if whole:
        volume = volume.rechunk(whole)
    depth = tuple(0 if r >= n or len(c) == 1 else int(r) for r, n, c in zip(reach, shape, volume.chunks))
    return volume, depth, "none" if mode == "constant" else mode

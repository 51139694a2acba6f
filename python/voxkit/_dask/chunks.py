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

from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import runtime as _runtime
from .._engine import derivatives as _derivatives
from .._engine import halo as _halo
from .._kernels import twopass as _twopass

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


def _twin(
    volume: Any,
    compute: Callable[..., Any],
    reach: Sequence[int],
    mode: str,
    cval: float,
    name: str,
    stack: Tuple[int, ...] = (),
    separable: bool = True,
    **kwargs: Any,
) -> Any:
    """``compute(block, out, **kwargs)`` over the chunks of a dask volume, each extended by ``reach``.

    The layout is ``_halo.gaussian_layout``'s: no halo along an axis the
    kernels reach across (it becomes one chunk), and beyond the faces a
    separable filter's chunk is extended as numpy.pad extends the volume for
    the mode (copying voxels along one axis commutes with filtering along
    another), but not for "constant", where scipy puts cval beyond each
    pass's result: there the chunk ends at the face and the filter applies
    the mode itself. A composition of filters with a product in between (the
    structure tensor) commutes with the padding only under "wrap"; under the
    other modes its chunks end at the faces too.
    """
    # The twins check the volume (dask_image) before their other arguments.
    vol, depth, halo = _halo.gaussian_layout(volume, reach, mode)
    if not separable and mode != "wrap":
        halo = "none"
    return _halo.map_halo(_block, vol, depth, halo, cval, stack=stack, name=name, compute=compute, lead=stack, **kwargs)


def plan_map(volume: Any, plan: Any, name: str) -> Any:
    """A declared filter's :class:`~voxkit._base.declarations.Plan` over the chunks of a float32 dask volume.

    With ``plan.merge`` the chunks are first merged into whole rows, then
    whole planes, while the result of one extended block stays within that
    many bytes (a whole axis needs no halo, so less is computed twice), and
    the result is split back into the volume's chunks.
    """
    given = volume.chunks
    if plan.pads:
        return _halo.map_halo(
            _block, volume, plan.reach, plan.mode, plan.cval, stack=plan.stack, name=name.replace("_", "-"),
            compute=plan.compute, lead=plan.stack, **plan.params,
        )
    merged = volume
    if plan.merge:
        merged = _halo.whole_planes(volume, plan.reach, plan.merge // max(int(np.prod(plan.stack)), 1))
    lazy = _twin(
        merged, plan.compute, plan.reach, plan.mode, plan.cval, name.replace("_", "-"), stack=plan.stack,
        separable=plan.separable, **plan.params,
    )
    lead = len(plan.stack)
    if tuple(lazy.chunks[lead:]) != tuple(given):
        lazy = lazy.rechunk(tuple((k,) for k in plan.stack) + tuple(given))
    return lazy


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
    reach: Optional[Sequence[int]] = None,
    stack: Tuple[int, ...] = (),
    name: str,
    **kwargs: Any,
) -> DaskArray:
    """``block_fn(block, args=..., **kwargs)`` over the chunks of ``vol``, each extended as a Gaussian filter needs.

    ``reach`` (default ``args.reach()``): the kernels' reach along each
    axis; ``_halo.gaussian_layout`` turns it into the chunking, the halo's
    depth and its mode. The block function receives ``args.on_block()``.
    """
    vol, depth, halo_mode = layout(vol, args.reach() if reach is None else reach, args)
    return _halo.map_halo(block_fn, vol, depth, halo_mode, args.cval, stack=stack, name=name, args=args.on_block(), **kwargs)


def _reach(args: _checks.GaussianArgs) -> Tuple[int, ...]:
    """How far the derivative passes reach along each axis of the (z, y, x) blocks: two passes each with
    kernels="skimage"; a 2-D image's (1, ny, nx) view reaches no plane."""
    found = _derivatives.block_reach(args)
    return (0,) * (3 - len(found)) + found


def layout(vol: DaskArray, reach: Sequence[int], args: _checks.GaussianArgs) -> Tuple[DaskArray, Tuple[int, ...], str]:
    """``_halo.gaussian_layout``, and with kernels="skimage" no padding beyond the faces but in "wrap".

    scikit-image's Hessian filters each axis twice, and its second pass
    extends a derivative at the faces: padding the volume once commutes with
    that only where the extension is periodic. Elsewhere the block ends at
    the face and the passes extend it themselves, as on the whole volume.
    """
    vol, depth, halo_mode = _halo.gaussian_layout(vol, reach, args.mode)
    if args.kernels == _twopass.NAME and args.mode != "wrap":
        halo_mode = "none"
    return vol, depth, halo_mode

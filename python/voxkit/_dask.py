# mypy: allow-untyped-calls
"""The functions on dask arrays, chunk by chunk.

Every function goes through :func:`voxkit._halo.map_halo`: each chunk is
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

from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, Tuple, Union, cast

import numpy as np

from . import _backend, _border, _checks, _filters, _gaussian, _hessian, _planar, _tensor, _twopass
from ._args import GaussianArgs
from ._halo import as_dask, as_dask_image, gaussian_layout, map_halo, whole_planes
from ._typing import Footprint, GaussianMode, HessianKernels, Mode, PerAxis

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import ArrayLike, NDArray

#: The vesselness twins merge chunks into whole rows and planes while a block
#: extended by the halo stays within this many bytes (see ``_halo.whole_planes``).
VESSEL_BLOCK_BYTES = 256 << 20


def _dask_array() -> Any:
    """dask.array, imported when first needed (and typed loosely: dask's own typing varies by version)."""
    return _checks.dask_array()


@_backend.default_fp
def _moving_block(
    block: NDArray[np.float32],
    prior: Optional[NDArray[np.float32]] = None,
    *,
    compiled: _backend.Filter,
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
    da = _dask_array()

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
    compiled: _backend.Filter, operation: str, vol: DaskArray, fp: NDArray[np.float32], border: Any
) -> DaskArray:
    """The module's result chunk by chunk, with the border voxels taken from ``border`` (a value or an array)."""
    fill = np.nan
    others = []
    if _checks.is_fill(border):
        fill = _checks.fill_value(border)
    else:
        others.append(border_dask(border, vol))
    return map_halo(
        _moving_block, vol, _checks.half_extents(fp.shape), "nan", others=others, name=operation,
        compiled=compiled, footprint=fp, fill=fill,
    )


def sample_shift(vol: DaskArray) -> float:
    """The automatic variance shift of a dask volume: the same voxels as in memory."""
    iz, iy, ix = (_filters.sample_indices(int(n)) for n in vol.shape)
    sample = np.asarray(vol[iz][:, iy][:, :, ix].compute())
    return _filters.median_shift(sample)


def moving(
    compiled: _backend.Filter,
    operation: str,
    volume: Any,
    footprint: Footprint,
    mode: str,
    cval: Any,
    shift: _filters.Shift = None,
) -> DaskArray:
    vol = as_dask_image(volume, "volume")
    fp = _checks.element_of(footprint, "footprint", vol.ndim)
    mode = _border.check_mode(mode)
    fill = _border.check_cval(cval)
    if vol.ndim == 2:
        # One plane, as in memory.
        lifted: DaskArray = moving(compiled, operation, vol[None], fp[None], mode, cval, shift)[0]
        return lifted
    offset = _filters.resolve_shift(shift, vol, sample_shift)
    # Each block is shifted by its task (the padding too: cval - shift is the
    # float32 difference the in-memory call pads with).
    # Beyond the faces the padding of the in-memory call; the module's NaN
    # border then falls on the padding alone, which is cut off.
    return map_halo(
        _moving_block, vol, _checks.half_extents(fp.shape), mode, fill, name=operation,
        compiled=compiled, footprint=fp, fill=np.nan, offset=offset,
    )


@_backend.default_fp
def average_dask(
    volume: Union[DaskArray, ArrayLike], footprint: Footprint, *, mode: Mode = "reflect", cval: float = 0.0
) -> DaskArray:
    """Weighted moving average of a dask volume, chunk by chunk.

    Arguments as in :func:`average` (without ``out``). The lazy result is bit
    for bit :func:`average` of the whole volume in memory, whatever the
    chunking (a NaN result is NaN too, but the module does not promise which
    NaN bit pattern).

    Returns
    -------
    dask.array.Array
        Lazy float32 array of the volume's shape, for footprints of any size
        (also wider than the volume). Chunks thinner than the footprint's
        half-extent along an axis are merged with a neighbour.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(64, 64, 64), chunks=32).astype("float32")
    >>> mean = voxkit.average_dask(volume, voxkit.ball(2), mode="nearest")
    >>> mean.shape, mean.dtype
    ((64, 64, 64), dtype('float32'))
    """
    return moving(_backend.average, "average", volume, footprint, mode, cval)


@_backend.default_fp
def variance_dask(
    volume: Union[DaskArray, ArrayLike],
    footprint: Footprint,
    *,
    mode: Mode = "reflect",
    cval: float = 0.0,
    shift: _filters.Shift = "auto",
) -> DaskArray:
    """Weighted moving variance of a dask volume, chunk by chunk.

    Arguments as in :func:`variance` (without ``out``); the result is bit for
    bit :func:`variance` of the whole volume in memory, whatever the chunking.
    ``shift="auto"`` computes the shift right away from the same few voxels
    :func:`variance` samples (which reads the chunks that hold them); pass a
    number to keep the call fully lazy.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = 1000 + da.random.default_rng(0).normal(size=(64, 64, 64), chunks=32).astype("float32")
    >>> var = voxkit.variance_dask(volume, voxkit.ball(2), shift=1000.0)
    >>> bool(abs(float(var.mean().compute()) - 1) < 0.1)
    True
    """
    return moving(_backend.variance, "variance", volume, footprint, mode, cval, shift)


def _eigen_block_2d(
    hyy: NDArray[np.float32], hxy: NDArray[np.float32], hxx: NDArray[np.float32]
) -> NDArray[np.float32]:
    values, vectors = _planar.eigen(hyy[0], hxy[0], hxx[0])
    out = np.empty((3, 2, 1) + hyy.shape[1:], np.float32)
    out[0, :, 0] = values
    out[1:, :, 0] = vectors
    return out


def planar_eigen_dask(parts: Sequence[Any]) -> Tuple[DaskArray, DaskArray]:
    """:func:`hessian_eigen_dask` of three 2-D components (hyy, hxy, hxx): each pixel on its own, no halo."""
    arrays = [as_dask_image(c, n) for c, n in zip(parts, _planar.COMPONENTS_2D)]
    for arr, n in zip(arrays, _planar.COMPONENTS_2D):
        _checks.check_dims(arr, n, (2,))
    for arr, n in zip(arrays[1:], _planar.COMPONENTS_2D[1:]):
        _checks.same_shape(arr, n, arrays[0].shape, "hyy")
    first = arrays[0]
    lifted = [first[None]] + [a.rechunk(first.chunks)[None] for a in arrays[1:]]
    stacked = map_halo(
        _eigen_block_2d, lifted[0], (0, 0, 0), "nan", others=lifted[1:], stack=(3, 2), name="hessian-eigen-2d",
    )
    return stacked[0, :, 0], stacked[1:, :, 0]


def check_six(hessian: Any, order: Optional[str]) -> list:  # type: ignore[type-arg]
    arrays = _hessian.check_components(_hessian.components(hessian, order), as_dask)
    first = arrays[0]
    return [first] + [a.rechunk(first.chunks) for a in arrays[1:]]


def hessian_eigen_dask(
    hessian: Any, *, order: Optional[_hessian.ComponentOrder] = None
) -> Tuple[DaskArray, DaskArray]:
    """Eigenvalues and eigenvectors of a dask Hessian field, block by block.

    Takes what :func:`hessian_eigen` takes (a :class:`Hessian` of dask arrays
    from :func:`hessian_dask`, a mapping by name, or six components with
    ``order``) and returns lazy ``values`` of shape (3, nz, ny, nx) and
    ``vectors`` of shape (3, 3, nz, ny, nx), bit for bit those of
    :func:`hessian_eigen`. Each voxel is independent, so no overlap is
    needed; the other components are rechunked like ``hzz``. Computing both
    together (``dask.compute(values, vectors)``) decomposes each block once.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> values, vectors = voxkit.hessian_eigen_dask(voxkit.hessian_dask(volume, 1.5))
    >>> values.shape, vectors.shape
    ((3, 32, 32, 32), (3, 3, 32, 32, 32))
    """
    planar = _hessian.planar_components(hessian, order)
    if planar is not None:
        return planar_eigen_dask(planar)
    return eigen_of(check_six(hessian, order))


def eigen_of(arrays: Any) -> Tuple[DaskArray, DaskArray]:
    # Each voxel on its own: no halo.
    stacked = map_halo(
        _tensor.eigen_block, arrays[0], (0, 0, 0), "nan", others=arrays[1:], stack=(4, 3),
        name="hessian-eigen", threads=1,  # one per task, as for the filters
    )
    return stacked[0], stacked[1:]


# ---- the Gaussian filters' twins ---------------------------------------------


@_backend.default_fp
def _twin_block(block: NDArray[np.float32], *, compute: Any, args: GaussianArgs) -> NDArray[np.float32]:
    """One task of a twin: the in-memory function on the extended block (one thread, no progress)."""
    found = compute(np.ascontiguousarray(block, np.float32), args)
    return np.stack(found) if isinstance(found, tuple) else found


def gaussian_map(
    block_fn: Callable[..., NDArray[Any]],
    vol: DaskArray,
    args: GaussianArgs,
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
    return map_halo(block_fn, vol, depth, halo_mode, args.cval, stack=stack, name=name, args=args.on_block(), **kwargs)


def dask_twin(
    compute: Callable[[NDArray[np.float32], GaussianArgs], Any],
    name: str,
    stack: Tuple[int, ...] = (),
    reach: Callable[[GaussianArgs], Sequence[int]] = GaussianArgs.reach,
) -> Callable[[Any, GaussianArgs], DaskArray]:
    """The dask twin of a Gaussian filter, from its in-memory function and its reach.

    ``compute(volume, args)`` is the in-memory filter on a checked float32
    volume and a checked :class:`~voxkit._args.GaussianArgs` (module-level,
    so that it pickles by reference), returning one float32 array of the
    volume's shape or a tuple of ``stack[0]`` of them. The twin,
    ``twin(volume, args)``, converts a dask (or array-like) volume and
    returns the lazy result of shape ``stack + volume.shape``: each chunk
    extended by ``reach(args)`` as :func:`gaussian_map` does, ``compute``
    run on the block with one thread, and the chunk's own voxels kept: the
    in-memory call's bits, whatever the chunking. Every argument is checked
    by the caller (``gaussian_args``) before the graph is built.
    """

    def twin(volume: Any, args: GaussianArgs) -> DaskArray:
        return gaussian_map(
            _twin_block, as_dask(volume, "volume", args.ndim), args, reach=reach(args), stack=stack, name=name, compute=compute
        )

    return twin


def _reach(args: GaussianArgs) -> Tuple[int, ...]:
    """How far the derivative passes reach along each axis of the (z, y, x) blocks: two passes each with
    kernels="skimage"; a 2-D image's (1, ny, nx) view reaches no plane."""
    if args.kernels == _twopass.NAME:
        found = tuple(max(_twopass.reach(s[axis], args.truncate, s) for s in args.scales) for axis in range(args.ndim))
    else:
        found = args.reach()
    return (0,) * (3 - len(found)) + found


def layout(vol: DaskArray, reach: Sequence[int], args: GaussianArgs) -> Tuple[DaskArray, Tuple[int, ...], str]:
    """``_halo.gaussian_layout``, and with kernels="skimage" no padding beyond the faces but in "wrap".

    scikit-image's Hessian filters each axis twice, and its second pass
    extends a derivative at the faces: padding the volume once commutes with
    that only where the extension is periodic. Elsewhere the block ends at
    the face and the passes extend it themselves, as on the whole volume.
    """
    vol, depth, halo_mode = gaussian_layout(vol, reach, args.mode)
    if args.kernels == _twopass.NAME and args.mode != "wrap":
        halo_mode = "none"
    return vol, depth, halo_mode


_hessian_twin = dask_twin(_hessian.hessian_of, "hessian", stack=(6,), reach=_reach)


@_backend.default_fp
def _hessian_block_2d(block: NDArray[np.float32], *, args: GaussianArgs) -> NDArray[np.float32]:
    """One task of the 2-D twin: the (1, ny, nx) block's plane through :func:`_hessian.hessian_2d`."""
    stacked: NDArray[np.float32] = np.stack(_hessian.hessian_2d(np.ascontiguousarray(block[0], np.float32), args))
    return stacked[:, None]


def planar_hessian_dask(vol: DaskArray, args: GaussianArgs) -> _planar.Hessian2D:
    """:func:`hessian_dask` of a 2-D image: its (1, ny, nx) view extended along y and x only."""
    stacked = gaussian_map(_hessian_block_2d, vol[None], args, reach=_reach(args), stack=(3,), name="hessian-2d")
    return _planar.Hessian2D(*(stacked[i, 0] for i in range(3)))


@_backend.default_fp
def hessian_dask(
    volume: Union[DaskArray, ArrayLike],
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: HessianKernels = "exact",
) -> Any:  # a Hessian, or a Hessian2D for a 2-D image
    """The Hessian of a Gaussian-smoothed dask volume, chunk by chunk.

    Arguments as in :func:`hessian` (``kernels`` too); each component is bit for bit that of
    :func:`hessian` on the whole volume, whatever the chunking and however
    thin the volume. Chunks are extended by the kernels' half-widths
    ``int(truncate * sigma + 0.5)`` (in voxels) from their neighbours, and
    beyond the volume's faces as ``mode`` extends it; along an axis the
    kernels reach across entirely, the chunks become one and have no halo.

    Returns
    -------
    Hessian
        A named tuple of six lazy float32 dask arrays. Computing them together
        (``dask.compute(*h)``) filters each chunk once.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> h = voxkit.hessian_dask(volume, 1.5)
    >>> h.hxy.shape, h.hxy.dtype
    ((32, 32, 32), dtype('float32'))
    """
    vol = as_dask_image(volume, "volume")
    args = _gaussian.hessian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, ndim=vol.ndim
    )
    if vol.ndim == 2:
        return planar_hessian_dask(vol, args)
    stacked = _hessian_twin(vol, args)
    return _hessian.Hessian(*(stacked[i] for i in range(6)))


# Vesselness and blobness: a survey layer for the quantities taken from the
# whole volume (Frangi's default gamma, Meijering's per-scale maxima), reduced
# by a maximum (exact in any order), then the response layer. Both extend
# each chunk by the largest scale's kernel radii as gaussian_layout says, as
# hessian_dask does.


@_backend.default_fp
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
    from . import _multiscale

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


@_backend.default_fp
def _vessel_block(
    block: NDArray[np.float32],
    block_info: Any = None,
    *,
    args: GaussianArgs,
    setup: Any,
    measure: str,
    params: Any,
    return_scale: bool,
    depth: int,
    padded: bool,
    intensity: float = 0.0,
) -> NDArray[np.float32]:
    """The response (and the scale map) of an extended block, stacked: (1 or 2,) + block shape.

    Only the chunk's own z-planes are computed (the z-halo's planes, cut
    off afterwards, are left 0): the planes of the whole block through the
    same passes, so the same bits. A 2-D image's block is its (1, ny, nx)
    view: its one plane.
    """
    from . import _multiscale

    where, count = block_info[0]["chunk-location"][0], block_info[0]["num-chunks"][0]
    lo = depth if padded or where > 0 else 0
    hi = block.shape[0] - (depth if padded or where < count - 1 else 0)
    planar = len(setup.scales[0]) == 2
    image = block[0] if planar else block
    here = setup._replace(volume=np.ascontiguousarray(image, np.float32), args=args, intensity=intensity)
    result = _multiscale.max_over_scales(
        here, measure=measure, params=lambda i, peaks: tuple(params[i]), return_scale=return_scale, planes=(lo, hi)
    )
    out = np.zeros((2 if return_scale else 1,) + block.shape, np.float32)
    out[0, lo:hi] = result.response[None] if planar else result.response
    if return_scale:
        out[1, lo:hi] = result.scale[None] if planar else result.scale
    return out


def _vessel_dask(
    name: str,
    setup: Any,
    measure: str,
    params: Any,
    survey: Any = None,
    return_scale: bool = False,
) -> Tuple[Any, Any, Any]:
    """(response, scale map or None, the surveyed peaks as a Delayed list or []): lazy."""
    from dask.delayed import delayed
    from dask.array.overlap import overlap

    from ._halo import layer_name, pad

    da = _dask_array()
    args = setup.args
    planar = setup.volume.ndim == 2
    # The noise floor's intensity scale is the whole volume's (as in memory):
    # a lazy maximum over the chunks that every block receives.
    level = _intensity(setup.volume, args.mode, args.cval)
    image = setup.volume[None] if planar else setup.volume
    reach = _reach(args)
    # Whole rows and planes where a block stays within the budget, then the
    # chunking, halo and halo mode of both layers: gaussian_layout's.
    given = image.chunks
    merged = whole_planes(image, reach, VESSEL_BLOCK_BYTES)
    vol, halo, halo_mode = layout(merged, reach, args)
    plain = setup._replace(volume=None, args=args.on_block())
    peaks: Any = []
    if survey is not None:
        shape = tuple(int(n) for n in vol.shape)
        padded = halo_mode != "none"
        depth = halo if padded else tuple(min(d, n) for d, n in zip(halo, shape))
        if 0 in shape:
            depth = (0, 0, 0)
        source = pad(vol, depth, halo_mode, np.float32(0)) if padded and any(depth) else vol
        if any(depth):
            source = overlap(source, depth=dict(enumerate(depth)), boundary="none")
        scales = len(setup.scales)
        kind, extra = survey
        per_chunk = da.map_blocks(
            _survey_block, source, new_axis=[3],
            chunks=tuple((1,) * len(c) for c in source.chunks) + ((scales,),),
            dtype=np.float64, meta=np.empty((0, 0, 0, 0), np.float64),
            name=layer_name(name + "-survey", source, plain, kind, extra),
            setup=plain, kind=kind, extra=extra, depth=depth, padded=padded, intensity=level,
        )
        if 0 in shape:
            peaks = delayed(lambda n: [0.0] * n)(scales)
        else:
            peaks = delayed(lambda m: [float(p) for p in m])(per_chunk.max(axis=(0, 1, 2)))
    chosen = delayed(params)(peaks) if survey is not None else params(peaks)
    stacked = gaussian_map(
        _vessel_block, vol, args, reach=halo, stack=(2 if return_scale else 1,), name=name,
        setup=plain, measure=measure, params=chosen, return_scale=return_scale, depth=halo[0],
        padded=halo_mode != "none", intensity=level,
    )
    if merged is not image:
        # The volume's own chunks again (a Zarr store written from the result expects them).
        stacked = stacked.rechunk(((stacked.shape[0],),) + given)
    if planar:
        return stacked[0, 0], (stacked[1, 0] if return_scale else None), peaks
    return stacked[0], (stacked[1] if return_scale else None), peaks


def _chunk_intensity(block: NDArray[np.float32], *, mode: str, cval: float) -> NDArray[np.float64]:
    from . import _multiscale

    return np.full((1,) * block.ndim, _multiscale.intensity(block, mode, cval), np.float64)


def _intensity(vol: DaskArray, mode: str, cval: float) -> Any:
    """``_multiscale.intensity`` of a dask volume, as a Delayed float."""
    from dask.delayed import delayed

    if 0 in vol.shape:
        return abs(cval) if mode == "constant" else 0.0
    da = _dask_array()
    per_chunk = da.map_blocks(
        _chunk_intensity, vol, chunks=tuple((1,) * len(c) for c in vol.chunks), dtype=np.float64,
        meta=np.empty((0,) * vol.ndim, np.float64), mode=mode, cval=cval,
    )
    return delayed(float)(per_chunk.max())


def _with(response: Any, scale: Any, gamma: Any = None) -> Any:
    from ._vesselness import returned

    return returned(response, scale, gamma)


@_backend.default_fp
def frangi_dask(
    volume: Union[DaskArray, ArrayLike],
    sigmas: Any = range(1, 10, 2),
    *,
    alpha: float = 0.5,
    beta: float = 0.5,
    gamma: Optional[float] = None,
    return_gamma: bool = False,
    return_scale: bool = False,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: HessianKernels = "exact",
    scale_normalize: bool = True,
) -> Any:
    """Frangi's vesselness of a dask volume, chunk by chunk: :func:`frangi` bit for bit.

    Arguments as in :func:`frangi` (without ``threads`` and ``progress``:
    one thread per task). The default gamma comes from a first graph layer
    that surveys each chunk (extended by the largest scale's kernel radii)
    and a maximum over the chunks, exact in any order; each chunk's response
    is then computed from the chunk extended the same way, so the result is
    :func:`frangi` of the whole volume bit for bit, whatever the chunking.

    Returns
    -------
    response : dask.array.Array
        Lazy float32, the volume's shape.
    scale : dask.array.Array
        Only with ``return_scale=True``: the scale map, as in :func:`frangi`.
    gamma : dask.delayed.Delayed
        Only with ``return_gamma=True``: the gamma used (``.compute()`` gives
        the float).

    Examples
    --------
    >>> import dask.array as da, numpy as np, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(24, 24, 24), chunks=12).astype("float32")
    >>> v = voxkit.frangi_dask(volume, sigmas=[1, 2])
    >>> bool(np.array_equal(v.compute(), voxkit.frangi(volume.compute(), sigmas=[1, 2])))
    True
    """
    from . import _multiscale, _vesselness

    setup = _multiscale.check_setup(
        volume, sigmas, black_ridges, "black_ridges", spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, convert=as_dask_image,
    )
    alpha, beta, chosen, return_gamma, return_scale = _vesselness.frangi_args(
        alpha, beta, gamma, return_gamma, return_scale
    )
    survey = ("structureness", ()) if chosen is None else None
    scales = len(setup.scales)
    params = _FrangiParams(alpha, beta, chosen, scales)
    response, scale, peaks = _vessel_dask("frangi", setup, "frangi", params, survey, return_scale)
    used = None
    if return_gamma:
        from dask.delayed import delayed

        used = delayed(_vesselness.frangi_gamma)(chosen, peaks) if survey is not None else chosen
    return _with(response, scale, used)


class _FrangiParams:
    """Each scale's (alpha, beta, gamma) from the surveyed peaks (picklable, for the workers)."""

    def __init__(self, alpha: float, beta: float, chosen: Optional[float], scales: int) -> None:
        self.alpha, self.beta, self.chosen, self.scales = alpha, beta, chosen, scales

    @_backend.default_fp
    def __call__(self, peaks: Any) -> Any:
        from ._vesselness import frangi_gamma

        g = frangi_gamma(self.chosen, list(peaks))
        return [(self.alpha, self.beta, g)] * self.scales


class _MeijeringParams:
    def __init__(self, a: float) -> None:
        self.a = a

    @_backend.default_fp
    def __call__(self, peaks: Any) -> Any:
        from ._vesselness import meijering_params

        return [meijering_params(self.a, p) for p in peaks]


class _NoParams:
    def __init__(self, scales: int) -> None:
        self.scales = scales

    def __call__(self, peaks: Any) -> Any:
        return [()] * self.scales


@_backend.default_fp
def sato_dask(
    volume: Union[DaskArray, ArrayLike],
    sigmas: Any = range(1, 10, 2),
    *,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: bool = False,
) -> Any:
    """Sato's tubeness of a dask volume, chunk by chunk: :func:`sato` bit for bit, whatever the chunking.

    Arguments as in :func:`sato` (one thread per task). Returns a lazy
    float32 array, and the scale map beside it with ``return_scale=True``.

    Examples
    --------
    >>> import dask.array as da, numpy as np, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(24, 24, 24), chunks=12).astype("float32")
    >>> t = voxkit.sato_dask(volume, sigmas=[1, 2])
    >>> bool(np.array_equal(t.compute(), voxkit.sato(volume.compute(), sigmas=[1, 2])))
    True
    """
    from . import _multiscale

    setup = _multiscale.check_setup(
        volume, sigmas, black_ridges, "black_ridges", spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, convert=as_dask_image,
    )
    return_scale = _multiscale.check_flag(return_scale, "return_scale")
    response, scale, _ = _vessel_dask("sato", setup, "sato", _NoParams(len(setup.scales)), None, return_scale)
    return _with(response, scale)


@_backend.default_fp
def meijering_dask(
    volume: Union[DaskArray, ArrayLike],
    sigmas: Any = range(1, 10, 2),
    *,
    alpha: Optional[float] = None,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: bool = False,
) -> Any:
    """Meijering's neuriteness of a dask volume, chunk by chunk: :func:`meijering` bit for bit.

    Arguments as in :func:`meijering` (one thread per task). Each scale's
    maximum over the volume comes from a first graph layer that surveys the
    chunks (the eigen-analysis then runs twice per voxel and scale).

    Examples
    --------
    >>> import dask.array as da, numpy as np, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(24, 24, 24), chunks=12).astype("float32")
    >>> m = voxkit.meijering_dask(volume, sigmas=[1, 2])
    >>> bool(np.array_equal(m.compute(), voxkit.meijering(volume.compute(), sigmas=[1, 2])))
    True
    """
    from . import _multiscale

    setup = _multiscale.check_setup(
        volume, sigmas, black_ridges, "black_ridges", spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, convert=as_dask_image,
    )
    setup = setup._replace(normalize=True)
    from . import _vesselness

    a, return_scale = _vesselness.meijering_args(alpha, return_scale, setup.volume.ndim)
    response, scale, _ = _vessel_dask(
        "meijering", setup, "meijering", _MeijeringParams(a), ("meijering", (a,)), return_scale
    )
    return _with(response, scale)


@_backend.default_fp
def blobness_dask(
    volume: Union[DaskArray, ArrayLike],
    sigmas: Any = range(1, 10, 2),
    *,
    black_blobs: bool = False,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: bool = False,
) -> Any:
    """The blob measure of a dask volume, chunk by chunk: :func:`blobness` bit for bit, whatever the chunking.

    Arguments as in :func:`blobness` (one thread per task).

    Examples
    --------
    >>> import dask.array as da, numpy as np, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(24, 24, 24), chunks=12).astype("float32")
    >>> b = voxkit.blobness_dask(volume, sigmas=[1, 2])
    >>> bool(np.array_equal(b.compute(), voxkit.blobness(volume.compute(), sigmas=[1, 2])))
    True
    """
    from . import _multiscale

    setup = _multiscale.check_setup(
        volume, sigmas, black_blobs, "black_blobs", spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, convert=as_dask_image,
    )
    return_scale = _multiscale.check_flag(return_scale, "return_scale")
    response, scale, _ = _vessel_dask("blobness", setup, "blobness", _NoParams(len(setup.scales)), None, return_scale)
    return _with(response, scale)

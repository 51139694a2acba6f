# mypy: allow-untyped-calls
"""The functions on dask arrays, chunk by chunk.

The moving filters extend each chunk by the footprint's half-extents from its
neighbours (``map_overlap`` with ``boundary="none"``, so nothing is added
beyond the volume), filter it with one call of the module, and trim it back.
A voxel's window lies inside its extended chunk exactly when it lies inside
the volume, so every chunk computes the same voxels, with the same bits, as
one call on the whole volume. For a border mode other than "nan" the volume is
first padded lazily (``dask.array.pad``, NumPy's modes with scipy's meanings)
by the half-extents, filtered that way, and the padding is cut off again.

dask is imported when these functions run, so that the rest of the package
works without it. The functions handed to dask are module-level and pickle by
reference, as ``dask.distributed`` worker processes need.
"""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Union

import numpy as np

from . import _backend, _border, _checks, _filters, _gaussian, _hessian
from ._typing import NUMPY_PAD, Footprint, GaussianMode, Kernels, Mode, PerAxis

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import ArrayLike, NDArray

_META3 = np.empty((0, 0, 0), np.float32)


def _dask_array() -> Any:
    """dask.array, imported when first needed (and typed loosely: dask's own typing varies by version)."""
    return importlib.import_module("dask.array")


def _moving_block(
    block: NDArray[np.float32],
    prior: Optional[NDArray[np.float32]] = None,
    *,
    statistic: str,
    footprint: NDArray[np.float32],
    fill: Optional[float],
) -> NDArray[np.float32]:
    """One extended chunk: the border values first, then the module's call."""
    if prior is None:
        out = np.full(block.shape, fill, np.float32)
    else:
        out = np.array(prior, dtype=np.float32, order="C", copy=True)
    # One thread per task: the scheduler's threads or workers fill the cores,
    # each running its chunk with the interpreter lock released.
    getattr(_backend, statistic)(np.ascontiguousarray(block, np.float32), out, footprint, threads=1)
    return out


def layer_name(operation: str, *inputs: Any) -> str:
    """The graph layer's name, which dask's progress bar and dashboard show:
    ``voxkern-<operation>-<token of the inputs>``, unique per computation."""
    from dask.base import tokenize

    return "voxkern-%s-%s" % (operation, tokenize(operation, *inputs))


def as_dask(value: Any, name: str) -> DaskArray:
    da = _dask_array()

    if not isinstance(value, da.Array):
        value = da.asarray(_checks.as_array(value, name))
    _checks.check_real(value, name)
    _checks.check_3d(value, name)
    _checks.check_known_shape(value, name)
    converted: DaskArray = value.astype(np.float32)
    return converted


def border_dask(border: Any, vol: DaskArray) -> DaskArray:
    """An array of prior border values, chunked like the volume."""
    da = _dask_array()

    if not isinstance(border, da.Array):
        border = _checks.as_array(border, "border")
    _checks.check_real(border, "border")
    _checks.check_border_shape(border, vol.shape)
    prior: DaskArray
    if isinstance(border, da.Array):
        prior = border.astype(np.float32).rechunk(vol.chunks)
    else:
        prior = da.from_array(border.astype(np.float32, copy=False), chunks=vol.chunks)
    return prior


def moving_unpadded(statistic: str, vol: DaskArray, fp: NDArray[np.float32], border: Any) -> DaskArray:
    """The module's result chunk by chunk, with the border voxels taken from ``border``."""
    da = _dask_array()

    fill: Optional[float] = None
    prior: Optional[DaskArray] = None
    if _checks.is_fill(border):
        fill = _checks.fill_value(border)
    else:
        prior = border_dask(border, vol)
    if not _checks.has_interior(vol.shape, fp.shape):
        # No voxel has its whole window inside the volume: all border.
        if prior is None:
            prior = da.full(vol.shape, fill, dtype=np.float32, chunks=vol.chunks)
        return prior
    depth = dict(enumerate(_checks.half_extents(fp.shape)))
    arrays = (vol,) if prior is None else (vol, prior)
    # dask merges chunks smaller than the depth with their neighbours first.
    result: DaskArray = da.map_overlap(
        _moving_block,
        *arrays,
        depth=depth,
        boundary="none",
        trim=True,
        dtype=np.float32,
        meta=_META3,
        statistic=statistic,
        footprint=fp,
        fill=fill,
        name=layer_name(statistic, *arrays, fp, fill),
    )
    return result


def sample_shift(vol: DaskArray) -> float:
    """The automatic variance shift of a dask volume: the same voxels as in memory."""
    iz, iy, ix = (_filters.sample_indices(int(n)) for n in vol.shape)
    sample = np.asarray(vol[iz][:, iy][:, :, ix].compute())
    return _filters.median_shift(sample)


def moving(
    statistic: str, volume: Any, footprint: Footprint, mode: str, cval: Any, shift: _filters.Shift = None
) -> DaskArray:
    da = _dask_array()

    vol = as_dask(volume, "volume")
    fp = _checks.element(footprint, "footprint")
    mode = _border.check_mode(mode)
    fill = _border.check_cval(cval)
    offset = _filters.resolve_shift(shift, vol, sample_shift)
    if offset is not None:
        vol = vol - offset  # float32 - float32 scalar: float32, element for element
        fill = np.float32(fill - offset)
    if mode == "nan" or 0 in vol.shape:
        return moving_unpadded(statistic, vol, fp, np.nan)
    half = _checks.half_extents(fp.shape)
    width = _border.pad_width(half)
    if mode == "constant":
        padded = da.pad(vol, width, mode="constant", constant_values=fill)
    else:
        padded = da.pad(vol, width, mode=NUMPY_PAD[mode])
    full = moving_unpadded(statistic, padded.astype(np.float32), fp, np.nan)
    inner: DaskArray = full[tuple(slice(h, h + n) for h, n in zip(half, vol.shape))]
    return inner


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
        Lazy float32 array of the volume's shape. Chunks thinner than the
        footprint's half-extent along an axis are merged with a neighbour.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(64, 64, 64), chunks=32).astype("float32")
    >>> mean = voxkit.average_dask(volume, voxkit.ball(2), mode="nearest")
    >>> mean.shape, mean.dtype
    ((64, 64, 64), dtype('float32'))
    """
    return moving("average", volume, footprint, mode, cval)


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
    return moving("variance", volume, footprint, mode, cval, shift)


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
    return eigen_of(check_six(hessian, order))


def eigen_of(arrays: Any) -> Tuple[DaskArray, DaskArray]:
    da = _dask_array()

    first = arrays[0]
    stacked: DaskArray = da.map_blocks(
        _hessian.eigen_block,
        *arrays,
        new_axis=[0, 1],
        chunks=((4,), (3,)) + first.chunks,
        dtype=np.float32,
        meta=np.empty((0,) * 5, np.float32),
        threads=1,  # one per task, as for the filters
        name=layer_name("hessian-eigen", *arrays),
    )
    return stacked[0], stacked[1:]


def _hessian_block(
    block: NDArray[np.float32], *, sigmas: Any, mode: str, cval: float, truncate: float, divisors: Any, kernels: str
) -> NDArray[np.float32]:
    # One thread per task, as for the filters.
    h = _hessian.derivatives(
        np.ascontiguousarray(block, np.float32), sigmas, mode, cval, truncate, divisors, kernels, threads=1
    )
    return np.stack(h)


def hessian_dask(
    volume: Union[DaskArray, ArrayLike],
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
) -> _hessian.Hessian:
    """The Hessian of a Gaussian-smoothed dask volume, chunk by chunk.

    Arguments as in :func:`hessian` (``kernels`` too); each component is bit for bit that of
    :func:`hessian` on the whole volume, whatever the chunking. Chunks are
    extended by the kernels' half-widths ``int(truncate * sigma + 0.5)`` (in
    voxels) from their neighbours, or from the opposite side with
    ``mode="wrap"``; at the volume's own faces scipy applies ``mode``.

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
    from dask.array.overlap import ensure_minimum_chunksize, overlap, trim_internal

    vol = as_dask(volume, "volume")
    sigmas = _hessian.sigmas_in_voxels(sigma, spacing)
    edges = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(cval)
    t = _hessian.check_truncate(truncate)
    weights = _gaussian.check_kernels(kernels)
    boundary = "periodic" if edges == "wrap" else "none"
    depth: Dict[int, int] = dict(enumerate(min(r, n) for r, n in zip(_hessian.radii(sigmas, t), vol.shape)))
    if 0 not in vol.shape:
        vol = vol.rechunk(tuple(ensure_minimum_chunksize(depth[i], c) for i, c in enumerate(vol.chunks)))
    extended = overlap(vol, depth=depth, boundary={i: boundary for i in range(3)})
    stacked = extended.map_blocks(
        _hessian_block,
        new_axis=0,
        chunks=((6,),) + extended.chunks,
        dtype=np.float32,
        meta=np.empty((0,) * 4, np.float32),
        sigmas=sigmas,
        mode=edges,
        cval=fill,
        truncate=t,
        divisors=_hessian.unit_scales(spacing),
        kernels=weights,
    )
    trimmed = trim_internal(
        stacked, {0: 0, 1: depth[0], 2: depth[1], 3: depth[2]}, boundary={i: boundary for i in range(4)}
    )
    return _hessian.Hessian(*(trimmed[i] for i in range(6)))

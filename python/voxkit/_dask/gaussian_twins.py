# mypy: allow-untyped-calls
"""The dask twins of the Gaussian filters and of the feature stack."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple, Union
import numpy as np

from . import chunks as _chunks
from .._base import checks as _checks
from .._engine import halo as _halo
from .._base import hints as _hints
from .._base import runtime as _runtime
from .._engine import separable as _separable

if TYPE_CHECKING:
    pass



#: features_dask merges chunks into whole rows, then planes, while the stack of
#: one extended block stays within this many bytes (see ``_halo.whole_planes``).
FEATURE_BLOCK_BYTES = 2 << 30


def _single(vol: Any, out: Any, *, orders: _separable.Orders, step: Optional[str], args: _checks.GaussianArgs) -> None:
    if step is None:
        _separable.components(vol, [out], orders, args)
    else:
        _separable.combined(vol, out, orders, step, args)


def _dask_args(
    sigma: Any, spacing: Any, mode: Any, cval: Any, truncate: Any, kernels: Any,
    derivatives: Union[bool, Sequence[bool]] = True, ndim: int = 3, radius: Any = None,
) -> _checks.GaussianArgs:
    return _checks.filter_args(sigma, spacing, mode, cval, truncate, kernels, None, None, derivatives, ndim, radius).on_block()


@_runtime.default_fp
def gaussian_dask(
    volume: Any, sigma: _hints.PerAxis, *, order: Any = 0, radius: Any = None, spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> Any:
    """:func:`gaussian` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(voxkit.gaussian_dask(volume, 2.0).mean().compute())
    1.0
    """
    volume = _chunks.dask_image(volume)
    orders = _checks.derivative_orders(order, volume.ndim)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, [o > 0 for o in orders], volume.ndim, radius)
    return _chunks._twin(
        volume, _single, _separable.reach(args), args.mode, args.cval, "gaussian", orders=(_separable.lifted_order(orders),), step=None,
        args=args,
    )


@_runtime.default_fp
def gaussian_gradient_magnitude_dask(
    volume: Any, sigma: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> Any:
    """:func:`gaussian_gradient_magnitude` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.gaussian_gradient_magnitude_dask(volume, 1.5).dtype
    dtype('float32')
    """
    volume = _chunks.dask_image(volume)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _chunks._twin(
        volume, _single, _separable.reach(args), args.mode, args.cval, "gaussian-gradient-magnitude",
        orders=_separable.of(_separable.GRADIENT, volume.ndim), step="magnitude", args=args,
    )


@_runtime.default_fp
def gaussian_laplace_dask(
    volume: Any, sigma: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> Any:
    """:func:`gaussian_laplace` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(abs(voxkit.gaussian_laplace_dask(volume, 2.0)).max().compute()) < 1e-12   # 0 up to rounding
    True
    """
    volume = _chunks.dask_image(volume)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _chunks._twin(
        volume, _single, _separable.reach(args), args.mode, args.cval, "gaussian-laplace", orders=_separable.of(_separable.LAPLACIAN, volume.ndim),
        step="sum", args=args,
    )


def _dog(vol: Any, out: Any, *, low: _checks.GaussianArgs, high: _checks.GaussianArgs) -> None:
    _separable.components(vol, [out], _separable.SMOOTH, low)
    wide = np.empty(vol.shape, np.float32)
    _separable.components(vol, [wide], _separable.SMOOTH, high)
    with np.errstate(all="ignore"):
        np.subtract(out, wide, out=out)


@_runtime.default_fp
def difference_of_gaussians_dask(
    volume: Any, low_sigma: _hints.PerAxis, high_sigma: Optional[_hints.PerAxis] = None, *, spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> Any:
    """:func:`difference_of_gaussians` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(abs(voxkit.difference_of_gaussians_dask(volume, 1.0)).max().compute())
    0.0
    """
    volume = _chunks.dask_image(volume)
    low, high = _checks.check_sigma_pair(low_sigma, high_sigma, volume.ndim)
    lo = _dask_args(low, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    hi = _dask_args(high, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    return _chunks._twin(volume, _dog, _separable.reach(hi), lo.mode, lo.cval, "difference-of-gaussians", low=lo, high=hi)


def _tensor(vol: Any, out: Any, *, inner: _checks.GaussianArgs, outer: _checks.GaussianArgs) -> None:
    _separable.tensor_into(vol, list(out), inner, outer)


@_runtime.default_fp
def structure_tensor_dask(
    volume: Any, sigma: _hints.PerAxis, rho: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> Any:  # a StructureTensor, or a StructureTensor2D for a 2-D image
    """:func:`structure_tensor` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Chunks are extended by the sum of the inner and outer kernels' radii.
    Beyond the volume's faces a chunk ends there and takes the mode itself
    (the products of derivatives do not commute with padding), except with
    "wrap", where the neighbours across the faces are read.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> s = voxkit.structure_tensor_dask(volume, 1.0, 2.0)
    >>> s.sxy.shape
    (32, 32, 32)
    """
    volume = _chunks.dask_image(volume)
    ndim = volume.ndim
    inner = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=ndim)
    outer = _dask_args(_checks.check_rho(rho, ndim), spacing, mode, cval, truncate, kernels, False, ndim)
    count = len(_separable.pairs(ndim))
    stacked = _chunks._twin(
        volume, _tensor, _separable.reach(inner, outer), inner.mode, inner.cval, "structure-tensor", stack=(count,),
        separable=False, inner=inner, outer=outer,
    )
    kind = _hints.StructureTensor if ndim == 3 else _hints.StructureTensor2D
    return kind(*(stacked[i] for i in range(count)))


def _eigenvalues(vol: Any, out: Any, *, args: _checks.GaussianArgs) -> None:
    _separable.eigenvalues_into(vol, out, args)


@_runtime.default_fp
def hessian_eigenvalues_dask(
    volume: Any, sigma: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> Any:
    """:func:`hessian_eigenvalues` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.hessian_eigenvalues_dask(volume, 1.5).shape
    (3, 32, 32, 32)
    """
    volume = _chunks.dask_image(volume)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _chunks._twin(
        volume, _eigenvalues, _separable.reach(args), args.mode, args.cval, "hessian-eigenvalues", stack=(volume.ndim,), args=args
    )


def _stack(vol: Any, out: Any, *, scales: Any, names: Any, base: _checks.GaussianArgs) -> None:
    _separable.stack_into(vol, out, scales, names, base)


@_runtime.default_fp
def features_dask(
    volume: Any, sigmas: Sequence[float] = _hints.SCALES, names: Sequence[str] = _hints.FEATURES, *,
    spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
) -> Tuple[Any, List[str]]:
    """:func:`features` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Each chunk is extended by the widest reach among the features and scales
    (the structure tensor's inner and outer radii together). Chunks are
    first merged into whole rows, then whole planes, while the stack of one
    extended block stays within ``FEATURE_BLOCK_BYTES`` (2 GiB): a whole axis
    needs no halo, so less is computed twice. The lazy stack is chunked like
    the volume along its axes all the same, and can be stored to Zarr chunk
    by chunk.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> stack, names = voxkit.features_dask(volume, sigmas=[1.0])
    >>> stack.shape
    (10, 32, 32, 32)
    """
    volume = _chunks.dask_image(volume)
    base = _dask_args(1.0, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    scales, chosen = _checks.check_features(sigmas, names, base)
    labels = _separable.channels(scales, chosen, volume.ndim)
    depth = [0] * volume.ndim
    for s in scales:
        at = _separable.at_scale(base, _separable.per_axis_scale(base, s))
        outer = _separable.at_scale(base, _separable.per_axis_scale(base, _hints.RHO_RATIO * s))
        widest = _separable.reach(at, outer) if "structure_tensor_eigenvalues" in chosen else _separable.reach(at)
        depth = [max(d, w) for d, w in zip(depth, widest)]
    separable = "structure_tensor_eigenvalues" not in chosen
    # Tasks of whole rows (then planes) where their stack stays within the
    # budget: the halo is computed once per row of chunks, not per chunk.
    # The stack is then split back into the volume's chunks.
    merged = _halo.whole_planes(volume, depth, FEATURE_BLOCK_BYTES // max(len(labels), 1))
    lazy = _chunks._twin(
        merged, _stack, depth, base.mode, base.cval, "features", stack=(len(labels),), separable=separable,
        scales=scales, names=chosen, base=base,
    )
    if tuple(lazy.chunks[1:]) != tuple(volume.chunks):
        lazy = lazy.rechunk(((len(labels),),) + tuple(volume.chunks))
    return lazy, labels

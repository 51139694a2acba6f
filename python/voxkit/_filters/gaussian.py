"""The public Gaussian filters: gaussian, its gradient magnitude and Laplacian, the difference of
Gaussians, the structure tensor, the Hessian's eigenvalues, anisotropy and the feature stack.

Each checks its arguments and hands the orders it needs and its combine step
to ``_engine.separable``.
"""
from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Callable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from .._base import checks as _checks
from .._base import declarations as _declarations
from .._base import hints as _hints
from .._base import progress as _progress
from .._base import runtime as _runtime
from .._engine import outputs as _outputs
from .._engine import separable as _separable
from .._engine import stacks as _stacks

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


_PARAMETERS = """    volume : array_like, 3-D (z, y, x) or 2-D (y, x)
        Real values; converted to float32 and filtered in float32. A 2-D
        image is filtered along y and x only, as scipy.ndimage filters it.
    sigma : float or sequence of 3 (2-D: 2) floats
        The Gaussian's standard deviation, one for all axes or one per array
        axis (z, y, x); in voxels, or in the units of ``spacing``.
    spacing : float or sequence of 3 (2-D: 2) floats, optional
        The voxel size per array axis (z, y, x). With it, ``sigma`` is
        physical and derivatives are per physical unit (each divided by the
        float32 product of its axes' spacings).
    mode : {"reflect", "constant", "nearest", "mirror", "wrap"}, optional
        How the volume is extended beyond its edges (scipy.ndimage's meanings).
    cval : float, optional
        The value beyond the edges with ``mode="constant"``, used as the
        double it is.
    truncate : float, optional
        Kernels reach ``truncate`` standard deviations, as in scipy.
    kernels : {"exact", "scipy"}, optional
        The derivative kernels, as for :func:`hessian`: "exact" (default),
        exact where the continuum operator is, or "scipy", scipy's sampled
        kernels as they are. Smoothing alone uses scipy's normalised sampled
        Gaussian with either set.
    out : numpy.ndarray, optional
        A writable, C-contiguous float32 array of the result's shape; left as
        it was when the call is refused.
    threads : int, optional
        At most this many threads; None or 0: the default count. The result
        is the same bits at every count.
    progress : callable or bool, optional
        A callable receiving the finished fraction, ``True`` for a bar,
        ``False`` for nothing; by default a bar for long calls in an
        interactive session."""


# ---- the declarations: each filter's work on a block, for its dask twin ----


#: features_dask merges chunks into whole rows, then planes, while the stack of
#: one extended block stays within this many bytes (see ``_dask.gather.merged_blocks``),
#: unless its ``block_bytes`` says otherwise.
FEATURE_BLOCK_BYTES = 2 << 30


def _block_args(
    sigma: Any, spacing: Any, mode: Any, cval: Any, truncate: Any, kernels: Any,
    derivatives: Union[bool, Sequence[bool]] = True, ndim: int = 3, radius: Any = None,
) -> _checks.GaussianArgs:
    """The checked arguments of one task: one thread, no progress."""
    return _checks.filter_args(sigma, spacing, mode, cval, truncate, kernels, None, None, derivatives, ndim, radius).on_block()


def _combined_plan(
    orders: _separable.Orders, step: str, volume: Any, sigma: Any, spacing: Any, mode: Any, cval: Any, truncate: Any,
    kernels: Any,
) -> _declarations.Plan:
    """The plan of a filter of first or second derivatives at one scale and a combine ``step``."""
    args = _block_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _declarations.Plan(
        _separable.single_block, dict(orders=_separable.of(orders, volume.ndim), step=step, args=args),
        _separable.reach(args), args.mode, args.cval,
    )


def _labelled(labels: List[str], last: bool, stacked: Any) -> Tuple[Any, List[str]]:
    """The lazy stack (channels first, a chunk each) and its channel names; with ``last``, its channels moved last,
    in one chunk: each block holds every channel of its voxels, as a classifier mapped over the blocks needs."""
    if last:
        stacked = stacked.transpose(tuple(range(1, stacked.ndim)) + (0,)).rechunk({stacked.ndim - 1: -1})
    return stacked, labels


def _plan_gaussian(
    volume: Any, sigma: _hints.PerAxis, *, order: Any = 0, radius: Any = None, spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> _declarations.Plan:
    orders = _checks.derivative_orders(order, volume.ndim)
    args = _block_args(sigma, spacing, mode, cval, truncate, kernels, [o > 0 for o in orders], volume.ndim, radius)
    return _declarations.Plan(
        _separable.single_block, dict(orders=(_separable.lifted_order(orders),), step=None, args=args),
        _separable.reach(args), args.mode, args.cval,
    )


GAUSSIAN = _declarations.Filter(
    name="gaussian", plan=_plan_gaussian, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(voxkit.gaussian_dask(volume, 2.0).mean().compute())
    1.0""",
)


def _plan_gaussian_gradient_magnitude(
    volume: Any, sigma: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> _declarations.Plan:
    return _combined_plan(_separable.GRADIENT, "magnitude", volume, sigma, spacing, mode, cval, truncate, kernels)


GAUSSIAN_GRADIENT_MAGNITUDE = _declarations.Filter(
    name="gaussian_gradient_magnitude", plan=_plan_gaussian_gradient_magnitude, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.gaussian_gradient_magnitude_dask(volume, 1.5).dtype
    dtype('float32')""",
)


def _plan_gaussian_laplace(
    volume: Any, sigma: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> _declarations.Plan:
    return _combined_plan(_separable.LAPLACIAN, "sum", volume, sigma, spacing, mode, cval, truncate, kernels)


GAUSSIAN_LAPLACE = _declarations.Filter(
    name="gaussian_laplace", plan=_plan_gaussian_laplace, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(abs(voxkit.gaussian_laplace_dask(volume, 2.0)).max().compute()) < 1e-12   # 0 up to rounding
    True""",
)


def _plan_difference_of_gaussians(
    volume: Any, low_sigma: _hints.PerAxis, high_sigma: Optional[_hints.PerAxis] = None, *, spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> _declarations.Plan:
    low, high = _checks.check_sigma_pair(low_sigma, high_sigma, volume.ndim)
    lo = _block_args(low, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    hi = _block_args(high, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    return _declarations.Plan(_separable.dog_block, dict(low=lo, high=hi), _separable.reach(hi), lo.mode, lo.cval)


DIFFERENCE_OF_GAUSSIANS = _declarations.Filter(
    name="difference_of_gaussians", plan=_plan_difference_of_gaussians, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(abs(voxkit.difference_of_gaussians_dask(volume, 1.0)).max().compute())
    0.0""",
)


def _plan_structure_tensor(
    volume: Any, sigma: _hints.PerAxis, rho: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact",
) -> _declarations.Plan:
    ndim = volume.ndim
    inner = _block_args(sigma, spacing, mode, cval, truncate, kernels, ndim=ndim)
    outer = _block_args(_checks.check_rho(rho, ndim), spacing, mode, cval, truncate, kernels, False, ndim)
    count = len(_separable.pairs(ndim))
    kind = _hints.StructureTensor if ndim == 3 else _hints.StructureTensor2D
    # A product between the two passes: beyond the faces the blocks end there.
    return _declarations.Plan(
        _separable.tensor_block, dict(inner=inner, outer=outer), _separable.reach(inner, outer), inner.mode,
        inner.cval, stack=(count,), separable=False, finish=functools.partial(_declarations.split, kind, count),
    )


STRUCTURE_TENSOR = _declarations.Filter(
    name="structure_tensor", plan=_plan_structure_tensor, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> s = voxkit.structure_tensor_dask(volume, 1.0, 2.0)
    >>> s.sxy.shape
    (32, 32, 32)""",
    notes="""Chunks are extended by the sum of the inner and outer kernels' radii.
    Beyond the volume's faces a chunk ends there and takes the mode itself
    (the products of derivatives do not commute with padding), except with
    "wrap", where the neighbours across the faces are read.""",
)


def _plan_hessian_eigenvalues(
    volume: Any, sigma: _hints.PerAxis, *, spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: _hints.Kernels = "exact", solver: str = "closed",
) -> _declarations.Plan:
    args = _block_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    _checks.check_solver(solver)
    return _declarations.Plan(
        _separable.eigenvalues_block, dict(args=args, solver=solver), _separable.reach(args), args.mode, args.cval,
        stack=(volume.ndim,),
    )


HESSIAN_EIGENVALUES = _declarations.Filter(
    name="hessian_eigenvalues", plan=_plan_hessian_eigenvalues, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.hessian_eigenvalues_dask(volume, 1.5).shape
    (3, 32, 32, 32)""",
)


def _plan_features(
    volume: Any, sigmas: Sequence[float] = _hints.SCALES, names: Sequence[str] = _hints.FEATURES, *,
    select: Optional[Mapping[str, Any]] = None, channel_axis: int = 0, plane_axis: Optional[int] = None,
    spacing: Optional[_hints.PerAxis] = None, mode: _hints.GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0,
    kernels: _hints.Kernels = "exact", solver: str = "closed",
) -> _declarations.Plan:
    axis = _checks.plane_axis(plane_axis, volume.ndim)
    last = _checks.channel_axis(channel_axis, volume.ndim + 1) == -1
    if axis is None:
        base = _block_args(1.0, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    else:
        base = _block_args(1.0, _checks.plane_spacing(spacing, axis), mode, cval, truncate, kernels, False, 2)
    groups = _checks.feature_groups(sigmas, names, select, base)
    _checks.check_solver(solver)
    labels = _stacks.labels(groups, base.ndim)
    tensor = "structure_tensor_eigenvalues"
    # Each channel with its own halo: the channels of one scale and reach
    # (the structure tensor's, inner and outer radii together, apart) form a
    # part, mapped with that reach; scales of equal reach share a part.
    keyed: List[Tuple[Tuple[bool, Tuple[int, ...], Tuple[str, ...]], List[float]]] = []
    for at_scales, chosen in groups:
        for sigma in at_scales:
            for own in ([True] if tensor in chosen else []) + ([False] if set(chosen) - {tensor} else []):
                names_here = (tensor,) if own else tuple(n for n in chosen if n != tensor)
                key = (own, _stacks.reach([([sigma], names_here)], base), names_here)
                found = [k for k in keyed if k[0] == key]
                if found:
                    found[0][1].append(sigma)
                else:
                    keyed.append((key, [sigma]))
    parts = []
    where = {}
    for index, ((own, reach, names_here), at_scales) in enumerate(keyed):
        part_groups = [(tuple(at_scales), names_here)]
        part_labels = _stacks.labels(part_groups, base.ndim)
        for c, label in enumerate(part_labels):
            where[label] = (index, c)
        part_depth = list(reach)
        if axis is not None:
            part_depth.insert(axis, 0)  # the planes are filtered one by one: no halo across them
        parts.append(_declarations.Plan(
            _stacks.stack_block, dict(groups=part_groups, base=base, solver=solver, axis=axis), tuple(part_depth),
            base.mode, base.cval, stack=(len(part_labels),),
            separable=not own, merge=FEATURE_BLOCK_BYTES,
        ))
    # The whole stack's halo: the widest part's, axis by axis.
    depth = tuple(max(part.reach[a] for part in parts) for a in range(volume.ndim))
    # Tasks of whole rows (then planes) where their stack stays within the
    # budget: the halo is computed once per row of chunks, not per chunk.
    return _declarations.Plan(
        _stacks.stack_block, dict(groups=groups, base=base, solver=solver, axis=axis), depth, base.mode,
        base.cval, stack=(len(labels),), separable=not any(tensor in chosen for _, chosen in groups),
        merge=FEATURE_BLOCK_BYTES, finish=functools.partial(_labelled, labels, last), parts=tuple(parts),
        order=tuple(where[label] for label in labels),
    )


FEATURE_STACK = _declarations.Filter(
    name="features", plan=_plan_features, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> stack, names = voxkit.features_dask(volume, sigmas=[1.0])
    >>> stack.shape
    (10, 32, 32, 32)""",
    notes="""Each chunk is extended by the widest reach among the features and scales
    (the structure tensor's inner and outer radii together). Chunks are
    first merged into whole rows, then whole planes, while the stack of one
    extended block stays within ``FEATURE_BLOCK_BYTES`` (2 GiB): a whole axis
    needs no halo, so less is computed twice. The lazy stack is chunked like
    the volume along its axes all the same, and can be stored to Zarr chunk
    by chunk. With ``channel_axis=-1`` the channels come last, one chunk;
    with ``plane_axis`` no chunk is extended across the planes.""",
)


def _documented(function: Callable[..., Any]) -> Callable[..., Any]:
    function.__doc__ = (function.__doc__ or "").replace("    {parameters}", _PARAMETERS)
    return function


@_declarations.declared(GAUSSIAN)
@_runtime.default_fp
@_documented
def gaussian(
    volume: ArrayLike,
    sigma: _hints.PerAxis,
    *,
    order: Any = 0,
    radius: Any = None,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """A volume smoothed with a Gaussian of width ``sigma``, or its derivative of ``order``.

    Parameters
    ----------
    {parameters}
    order : int or sequence of 3 (2-D: 2) ints, optional
        The derivative order along each array axis, as scipy's ``order``: 0
        (default) smooths, 1 and 2 take the Gaussian's first and second
        derivative there (per physical unit with ``spacing``). A derivative
        needs a sigma above 0 along its axis. Unlike scipy, orders above 2
        are refused.
    radius : int or sequence of 3 (2-D: 2) ints, optional
        The kernels' radius along each array axis in voxels, as scipy's
        ``radius``: each kernel has ``2 * radius + 1`` taps and ``truncate``
        is not used. By default ``int(truncate * sigma + 0.5)``.

    Returns
    -------
    numpy.ndarray
        float32, the volume's shape (``out`` when given): bit for bit
        ``scipy.ndimage.gaussian_filter(volume, sigma, order=order,
        output=numpy.float32, mode=mode, cval=cval, truncate=truncate)``,
        with either kernel set for smoothing alone, with ``kernels="scipy"``
        for a derivative (the exact kernels correct scipy's derivative
        weights, as for :func:`hessian`).

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.zeros((9, 9, 9), np.float32); volume[4, 4, 4] = 1
    >>> round(float(voxkit.gaussian(volume, 1.0).sum()), 4)
    1.0
    >>> z, y, x = np.mgrid[:16, :16, :16].astype(np.float32)
    >>> round(float(voxkit.gaussian(3 * x, 1.0, order=(0, 0, 1))[8, 8, 8]), 4)   # d/dx of 3 x
    3.0
    """
    vol = _checks.filter_image(volume, "gaussian_dask")
    orders = _checks.derivative_orders(order, vol.ndim)
    args = _checks.filter_args(
        sigma, spacing, mode, cval, truncate, kernels, threads, progress, [o > 0 for o in orders], vol.ndim, radius
    )
    vol, result, out = _outputs.into_out(vol, out, "gaussian")
    with _progress.reporting(progress, "voxkit.gaussian", _separable.seconds_of(vol.shape, args, 3)) as part:
        _separable.components(vol, [result], (_separable.lifted_order(orders),), args, progress=part(0))
    return _outputs.finish(result, out)


@_declarations.declared(GAUSSIAN_GRADIENT_MAGNITUDE)
@_runtime.default_fp
@_documented
def gaussian_gradient_magnitude(
    volume: ArrayLike,
    sigma: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """The magnitude of the gradient of a volume smoothed with a Gaussian of width ``sigma``.

    Parameters
    ----------
    {parameters}

    Returns
    -------
    numpy.ndarray
        float32, the volume's shape (``out`` when given): the first Gaussian
        derivatives along z, y and x, each the three passes of
        :func:`hessian`'s arithmetic rounded to float32, squared and summed in
        float32 in that order, then the float32 square root. With
        ``kernels="scipy"`` that is
        ``scipy.ndimage.gaussian_gradient_magnitude(volume, sigma,
        output=numpy.float32, mode=mode, cval=cval, truncate=truncate)``, bit
        for bit (NaN payloads aside).

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:20, :20, :20].astype(np.float32)
    >>> g = voxkit.gaussian_gradient_magnitude(3 * x + 4 * y, 1.0)   # |(0, 4, 3)| = 5
    >>> round(float(g[10, 10, 10]), 3)
    5.0
    """
    vol = _checks.filter_image(volume, "gaussian_gradient_magnitude_dask")
    args = _checks.filter_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    vol, result, out = _outputs.into_out(vol, out, "gaussian_gradient_magnitude")
    with _progress.reporting(progress, "voxkit.gaussian_gradient_magnitude", _separable.seconds_of(vol.shape, args, 9)) as part:
        _separable.combined(vol, result, _separable.of(_separable.GRADIENT, vol.ndim), "magnitude", args, progress=part(0))
    return _outputs.finish(result, out)


@_declarations.declared(GAUSSIAN_LAPLACE)
@_runtime.default_fp
@_documented
def gaussian_laplace(
    volume: ArrayLike,
    sigma: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """The Laplacian of a volume smoothed with a Gaussian of width ``sigma`` (LoG).

    Parameters
    ----------
    {parameters}

    Returns
    -------
    numpy.ndarray
        float32, the volume's shape (``out`` when given): the second Gaussian
        derivatives along z, y and x (:func:`hessian`'s hzz, hyy, hxx),
        summed in float32 in that order. With ``kernels="scipy"`` that is
        ``scipy.ndimage.gaussian_laplace(volume, sigma, output=numpy.float32,
        mode=mode, cval=cval, truncate=truncate)``, bit for bit (NaN
        payloads aside). With the exact kernels it is 0 on constants and
        ramps and 6 on ``x**2 + y**2 + z**2``.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:20, :20, :20].astype(np.float32)
    >>> round(float(voxkit.gaussian_laplace(x * x + y * y, 1.0)[10, 10, 10]), 3)
    4.0
    """
    vol = _checks.filter_image(volume, "gaussian_laplace_dask")
    args = _checks.filter_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    vol, result, out = _outputs.into_out(vol, out, "gaussian_laplace")
    with _progress.reporting(progress, "voxkit.gaussian_laplace", _separable.seconds_of(vol.shape, args, 9)) as part:
        _separable.combined(vol, result, _separable.of(_separable.LAPLACIAN, vol.ndim), "sum", args, progress=part(0))
    return _outputs.finish(result, out)


@_declarations.declared(DIFFERENCE_OF_GAUSSIANS)
@_runtime.default_fp
@_documented
def difference_of_gaussians(
    volume: ArrayLike,
    low_sigma: _hints.PerAxis,
    high_sigma: Optional[_hints.PerAxis] = None,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """A band-pass: the volume smoothed at ``low_sigma`` less the volume smoothed at ``high_sigma``.

    scikit-image's meaning: ``high_sigma`` defaults to 1.6 times
    ``low_sigma``, and may not be smaller along any axis. ``low_sigma`` and
    ``high_sigma`` take the place of ``sigma`` below.

    Parameters
    ----------
    {parameters}

    Returns
    -------
    numpy.ndarray
        float32, the volume's shape (``out`` when given): :func:`gaussian` at
        ``low_sigma`` minus :func:`gaussian` at ``high_sigma``, one float32
        subtraction. Unlike scikit-image's, the input is not rescaled to
        floats in [0, 1] first: the result is in the volume's units.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.zeros((15, 15, 15), np.float32); volume[7, 7, 7] = 1
    >>> float(voxkit.difference_of_gaussians(volume, 1.0)[7, 7, 7]) > 0
    True
    """
    vol = _checks.filter_image(volume, "difference_of_gaussians_dask")
    low, high = _checks.check_sigma_pair(low_sigma, high_sigma, vol.ndim)
    args = _checks.filter_args(low, spacing, mode, cval, truncate, kernels, threads, progress, False, vol.ndim)
    upper = _checks.filter_args(high, spacing, mode, cval, truncate, kernels, threads, None, False, vol.ndim)
    vol, result, out = _outputs.into_out(vol, out, "difference_of_gaussians")
    seconds = _separable.seconds_of(vol.shape, args, 3) + _separable.seconds_of(vol.shape, upper, 3)
    with _progress.reporting(progress, "voxkit.difference_of_gaussians", seconds, calls=2) as part:
        _separable.components(vol, [result], _separable.SMOOTH, args, progress=part(0))
        wide = np.empty(vol.shape, np.float32)
        _separable.components(vol, [wide], _separable.SMOOTH, upper, progress=part(1))
    with np.errstate(all="ignore"):  # inf - inf is NaN, as in the compiled code
        np.subtract(result, wide, out=result)
    return _outputs.finish(result, out)


@_declarations.declared(STRUCTURE_TENSOR)
@_runtime.default_fp
@_documented
def structure_tensor(
    volume: ArrayLike,
    sigma: _hints.PerAxis,
    rho: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:  # a StructureTensor, or a StructureTensor2D for a 2-D image
    """The structure tensor: products of Gaussian first derivatives at ``sigma``, smoothed at ``rho``.

    ``rho`` (the outer scale) is a number >= 0 or one per array axis (0: no
    smoothing along it), in voxels or in the units of ``spacing``, like
    ``sigma`` (the inner scale). ``out``, when given, has shape ``(6,) +
    volume.shape`` (``(3,) + image.shape`` in 2-D): the components returned
    are its rows.

    Parameters
    ----------
    {parameters}

    Returns
    -------
    StructureTensor or StructureTensor2D
        ``(szz, syz, syy, sxz, sxy, sxx)``, float32 arrays of the volume's
        shape; ``(syy, sxy, sxx)`` for a 2-D image. Component (a, b), a >= b, is ``gaussian(g[b] * g[a], rho)``, where
        ``g`` are the first derivatives of :func:`gaussian_gradient_magnitude`
        (divided by their spacing) and the product is one float32
        multiplication; with ``kernels="scipy"`` that is the same composition
        of ``scipy.ndimage.gaussian_filter`` calls (``order=`` for the
        derivatives, then order 0 at ``rho``), bit for bit (NaN-ness only where
        two NaNs meet in a product). scikit-image's
        ``structure_tensor`` differs: it takes Sobel-like derivatives and one
        sigma. Pass the result to :func:`hessian_eigen`.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:16, :16, :16].astype(np.float32)
    >>> s = voxkit.structure_tensor(np.sin(x / 2), 1.0, 2.0)
    >>> values, vectors = voxkit.hessian_eigen(s)
    >>> np.round(np.abs(vectors[0][:, 8, 8, 8]), 3)      # the gradient runs along x
    array([0., 0., 1.], dtype=float32)
    """
    vol = _checks.filter_image(volume, "structure_tensor_dask")
    inner = _checks.filter_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    rhos = _checks.check_rho(rho, vol.ndim)
    outer = _checks.filter_args(rhos, spacing, mode, cval, truncate, kernels, threads, None, False, vol.ndim)
    vol, result, given = _outputs.into_out(vol, out, "structure_tensor", stack=(len(_separable.pairs(vol.ndim)),))
    count = len(_separable.pairs(vol.ndim))
    seconds = _separable.seconds_of(vol.shape, inner, 3 * vol.ndim) + _separable.seconds_of(vol.shape, outer, 3 * count)
    with _progress.reporting(progress, "voxkit.structure_tensor", seconds) as part:
        _separable.tensor_into(vol, result, inner, outer, progress=part(0))
    outs = list(_outputs.finish(result, given))
    return _hints.StructureTensor(*outs) if vol.ndim == 3 else _hints.StructureTensor2D(*outs)


@_declarations.declared(HESSIAN_EIGENVALUES)
@_runtime.default_fp
@_documented
def hessian_eigenvalues(
    volume: ArrayLike,
    sigma: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """The eigenvalues of the Hessian of a Gaussian-smoothed volume, largest first.

    Parameters
    ----------
    {parameters}
    solver : {"closed", "qr"}, optional
        As for :func:`hessian_eigen` with ``vectors=False``: "closed"
        (default), the closed form, within 8 float32 units of the Frobenius
        norm of the exact eigenvalues of the float32 Hessian; "qr", the QR
        solver's bits. Not used for a 2-D image.

    Returns
    -------
    numpy.ndarray, shape (3, nz, ny, nx), or (2, ny, nx) for a 2-D image
        float32 (``out`` when given): bit for bit the values of
        ``hessian_eigen(hessian(volume, sigma, ...), vectors=False,
        solver=solver)``, computed plane by plane without the Hessian's six
        volumes or the eigenvectors.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:16, :16, :16].astype(np.float32)
    >>> np.round(voxkit.hessian_eigenvalues(x * x - 2 * y * y, 1.0)[:, 8, 8, 8], 3)
    array([ 2.,  0., -4.], dtype=float32)
    """
    vol = _checks.filter_image(volume, "hessian_eigenvalues_dask")
    args = _checks.filter_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    _checks.check_solver(solver)
    vol, result, out = _outputs.into_out(vol, out, "hessian_eigenvalues", stack=(vol.ndim,))
    with _progress.reporting(progress, "voxkit.hessian_eigenvalues", _separable.seconds_of(vol.shape, args, 15) * 1.5) as part:
        _separable.eigenvalues_into(vol, result, args, solver=solver, progress=part(0))
    return _outputs.finish(result, out)


@_runtime.default_fp
def anisotropy(values: ArrayLike, *, out: Optional[NDArray[np.float32]] = None) -> NDArray[np.float32]:
    """Fractional anisotropy of eigenvalues: 0 for isotropy, 1 for one direction alone.

    ``values`` holds the eigenvalues along its first axis (3 in 3-D, e.g.
    from :func:`hessian_eigen` of a :func:`structure_tensor`, or 2). The
    measure is ``sqrt(n / (n - 1)) * |l - mean(l)| / |l|`` in float64,
    rounded once to float32, 0 where every eigenvalue is 0, NaN where one is
    NaN, and its limit where some are infinite (each infinity as +-1, the
    finite eigenvalues as 0 beside them; 1 for a single one): the spread of
    the eigenvalues relative to their size, as orientation analysis (and
    diffusion imaging) uses it. For a structure tensor, 1 is a single
    gradient direction (an edge or a layer), 0 no preferred direction.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> voxkit.anisotropy(np.array([[4.0, 1.0], [0.0, 1.0], [0.0, 1.0]], np.float32))
    array([1., 0.], dtype=float32)
    """
    _checks.refuse_dask(values, "values")
    given = _checks.as_array(values, "values")
    _checks.check_real(given, "values")
    v = given.astype(np.float64)
    _checks.eigenvalue_axis(v, values)
    n = v.shape[0]
    unknown = np.isnan(v).any(axis=0)
    infinite = np.isinf(v).any(axis=0)
    if infinite.any():
        # The limit where an eigenvalue grows without bound: the infinite
        # ones as +-1, the finite ones as 0 beside them.
        v = np.where(infinite, np.where(np.isinf(v), np.sign(v), 0.0), v)
    spread = np.sqrt(((v - v.mean(axis=0)) ** 2).sum(axis=0))
    size = np.sqrt((v**2).sum(axis=0))
    with np.errstate(invalid="ignore", divide="ignore"):
        fa = np.where(size > 0, np.sqrt(n / (n - 1)) * spread / np.where(size > 0, size, 1.0), 0.0)
    # A NaN eigenvalue leaves the anisotropy unknown, not isotropic.
    fa = np.where(unknown, np.nan, fa)
    if out is None:
        return fa.astype(np.float32)
    _checks.check_out(out, fa.shape, "the result")
    out[...] = fa
    return out


@_declarations.declared(FEATURE_STACK)
@_runtime.default_fp
def features(
    volume: ArrayLike,
    sigmas: Sequence[float] = _hints.SCALES,
    names: Sequence[str] = _hints.FEATURES,
    *,
    select: Optional[Mapping[str, Any]] = None,
    channel_axis: int = 0,
    plane_axis: Optional[int] = None,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Any = None,
) -> Tuple[NDArray[np.float32], List[str]]:
    """The multi-scale feature stack that pixel classifiers train on, in one call.

    Parameters
    ----------
    volume : array_like, 3-D (z, y, x) or 2-D (y, x)
        Real values; converted to float32 and filtered in float32.
    sigmas : sequence of floats, optional
        The scales, in voxels or in the units of ``spacing``; by default the
        common seven (0.3, 0.7, 1.0, 1.6, 3.5, 5.0, 10.0).
    names : sequence of str, optional
        The features, any distinct subset of "gaussian", "laplace",
        "gradient_magnitude", "difference_of_gaussians",
        "structure_tensor_eigenvalues", "hessian_eigenvalues" (all six by
        default); only those are computed.
    select : mapping of str to float or sequence of floats, optional
        The scales of each feature, in place of ``sigmas`` and ``names``
        (which then keep their defaults), e.g. ``{"gaussian": (0.3, 1.0),
        "hessian_eigenvalues": (1.6, 3.5)}``: the features x scales choice
        of pixel-classification tools. The stack holds, for each scale in the
        order it first appears in ``select``, the features that list it, in
        ``select``'s order; ``{name: sigmas for name in names}`` is the
        stack of ``sigmas`` and ``names``. A scale that several features list
        is computed once for all of them.
    channel_axis : {0, -1}, optional
        Where the channels go: 0 (default), ``(channels,) + volume.shape``;
        -1, ``volume.shape + (channels,)``, C-contiguous, so that
        ``stack.reshape(-1, channels)`` is the samples x features matrix of
        scikit-learn with no copy (scikit-image's name and meaning). Each
        scale's channels are computed into scratch (that scale's channels,
        not the stack) and interleaved into the stack plane by plane.
    plane_axis : int, optional
        With a 3-D volume, the 2-D features of each plane across this axis
        (0: each z plane), for stacks whose spacing along it is far coarser
        than within the planes: the stack (and its channel names) of the 2-D
        image at each plane, ``features(volume[z], ...)`` bit for bit, none
        of it reaching across planes. ``spacing`` is then the plane's two
        spacings, or the volume's three (the axis's own is not used).
        None (default): the volume's 3-D features.
    spacing, mode, cval, truncate, kernels, threads, progress : optional
        As for :func:`gaussian`.
    solver : {"closed", "qr"}, optional
        How the eigenvalue channels of a volume are computed, as for
        :func:`hessian_eigenvalues`: "closed" (default) or "qr".
    out : numpy.ndarray, optional
        A writable, C-contiguous float32 array of shape ``(channels,) +
        volume.shape``, or ``volume.shape + (channels,)`` with
        ``channel_axis=-1`` (a ``numpy.memmap`` too); left as it was when the
        call is refused. Channels first, the stack is its own scratch: a
        call stopped by Ctrl-C (or by an exception from ``progress``) leaves
        the final channels of the scales it finished (computed from the last
        scale to the first) and intermediate values in the channels of the
        other scales.

    Returns
    -------
    stack : numpy.ndarray, shape (channels, nz, ny, nx) or (channels, ny, nx)
        float32 (``out`` when given); the channels last with
        ``channel_axis=-1``. For each scale σ in order, for each feature in
        the order of ``names`` (with ``select``: each feature that lists σ,
        in ``select``'s order): :func:`gaussian` at σ;
        :func:`gaussian_laplace` at σ; :func:`gaussian_gradient_magnitude` at
        σ; :func:`difference_of_gaussians` with ``low_sigma=0.66 σ`` and
        ``high_sigma=σ``; the three eigenvalues, largest first, of
        :func:`structure_tensor` with ``sigma=σ`` and ``rho=0.5 σ``; the three
        eigenvalues of the Hessian at σ (:func:`hessian_eigenvalues`); two
        eigenvalues each for a 2-D image. Every channel is bit for bit that
        function's result with the same arguments (the eigenvalues those of
        :func:`hessian_eigen` with ``vectors=False`` and ``solver``). Six
        features at seven scales are 70 channels (56 in 2-D).
    names : list of str
        The channels' names, e.g. ``"hessian_eigenvalues[0](sigma=1)"``.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.random.default_rng(0).normal(size=(16, 16, 16)).astype(np.float32)
    >>> stack, names = voxkit.features(volume, sigmas=[1.0, 2.0])
    >>> stack.shape, names[0], names[-1]
    ((20, 16, 16, 16), 'gaussian(sigma=1)', 'hessian_eigenvalues[2](sigma=2)')
    >>> select = {"gaussian": 1.0, "hessian_eigenvalues": (1.0, 2.0)}
    >>> stack, names = voxkit.features(volume, select=select, channel_axis=-1)
    >>> stack.shape, names[:2]
    ((16, 16, 16, 7), ['gaussian(sigma=1)', 'hessian_eigenvalues[0](sigma=1)'])
    >>> voxkit.features(volume, [1.0], plane_axis=0)[0].shape     # 2-D features of each z plane
    (8, 16, 16, 16)
    """
    vol = _checks.filter_image(volume, "features_dask")
    axis = _checks.plane_axis(plane_axis, vol.ndim)
    last = _checks.channel_axis(channel_axis, vol.ndim + 1) == -1
    if axis is None:
        base = _checks.filter_args(1.0, spacing, mode, cval, truncate, kernels, threads, progress, False, vol.ndim)
    else:
        planar = _checks.plane_spacing(spacing, axis)
        base = _checks.filter_args(1.0, planar, mode, cval, truncate, kernels, threads, progress, False, 2)
    groups = _checks.feature_groups(sigmas, names, select, base)
    _checks.check_solver(solver)
    labels = _stacks.labels(groups, base.ndim)
    shape = vol.shape + (len(labels),) if last else (len(labels),) + vol.shape
    vol, result, out = _outputs.into_shape(vol, out, "features", shape)
    with _progress.reporting(progress, "voxkit.features", _stacks.seconds(vol.shape, groups, base)) as part:
        _stacks.stack_into(vol, result, groups, base, solver=solver, last=last, axis=axis, progress=part(0))
    return _outputs.finish(result, out), labels

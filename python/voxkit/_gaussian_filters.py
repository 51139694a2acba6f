"""The Gaussian filter family on the fused passes: each filter is a set of derivative orders and a combine step.

The compiled engine computes the passes the orders share once, plane by
plane, and combines each finished row (``voxkit._core``). Kernels of other
forms than the Gaussian's go to the one fallback, :func:`separate`: the same
passes one at a time through ``_gaussian.correlate``, then the same combine
step in NumPy float32, with the same bits.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _args, _backend, _border, _checks, _filters, _gaussian, _halo, _hessian, _planar, _progress
from ._args import GaussianArgs
from ._hessian import StructureTensor, StructureTensor2D
from ._tensor import eigen_values
from ._typing import GaussianMode, Kernels, PerAxis

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

Orders = Sequence[Tuple[int, int, int]]

# The (z, y, x) derivative orders of the gradient's and the Laplacian's components.
GRADIENT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
LAPLACIAN = ((2, 0, 0), (0, 2, 0), (0, 0, 2))
SMOOTH = ((0, 0, 0),)


def gaussian_args(
    sigma: Any,
    spacing: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    threads: Any,
    progress: Any,
    derivatives: Union[bool, Sequence[bool]] = True,
    ndim: int = 3,
    radius: Any = None,
) -> GaussianArgs:
    """Every argument a Gaussian filter shares, checked before any work (``_args.gaussian_args``).

    ``derivatives``: whether the filter differentiates along every axis (a
    sigma of 0, no smoothing, is refused there) or smooths only. ``ndim``:
    the image's axes, 2 or 3.
    """
    return _args.gaussian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, threads=threads,
        progress=progress, derivatives=derivatives, ndim=ndim, radius=radius,
    )


def of(orders: Orders, ndim: int) -> Orders:
    """The components of ``orders`` that an image of ``ndim`` axes has: in 2-D those without a z derivative."""
    return tuple(o for o in orders if ndim == 3 or o[0] == 0)


def lifted(volume: NDArray[np.float32], args: GaussianArgs) -> Tuple[NDArray[np.float32], GaussianArgs]:
    """A 2-D image as the one plane of a volume, (1, ny, nx), with no smoothing along z; a volume as it is.

    The z kernel is then the single weight 1 and ``x * 1.0`` is exact, so the
    passes along y and x are scipy.ndimage's 2-D ones, bit for bit.
    """
    if volume.ndim == 3:
        return volume, args
    spacing = None if args.spacing is None else (1.0,) + tuple(args.spacing)
    radius = None if args.radius is None else (0,) + tuple(args.radius)
    return volume[None], args._replace(
        scales=tuple((0.0,) + tuple(s) for s in args.scales), spacing=spacing, radius=radius
    )


def at_scale(args: GaussianArgs, sigmas: Sequence[float]) -> GaussianArgs:
    """The record at other per-axis sigmas (in voxels)."""
    return args._replace(scales=(tuple(sigmas),))


def kernel_table(
    args: GaussianArgs, orders: Orders, shape: Sequence[int], sigmas: Optional[Sequence[float]] = None
) -> List[List[Any]]:
    """The weights of orders 0, 1, 2 along each axis, for lines of ``shape`` (``_gaussian.kernel_table``).

    Smoothing alone (order 0) takes scipy's kernel with either kernel set: it
    is the normalised sampled Gaussian that both describe.
    """
    sig = args.sigmas if sigmas is None else sigmas
    kernels = "scipy" if all(o == (0, 0, 0) for o in orders) else args.kernels
    radii = args.radius if sigmas is None else None
    return _gaussian.kernel_table(sig, args.truncate, kernels, shape, args.mode, radii=radii)


def scales_of(args: GaussianArgs, orders: Orders) -> Optional[List[np.float32]]:
    """The float32 divisor of each component per physical unit (the product of its axes' spacings), or None."""
    if args.spacing is None:
        return None
    step = args.spacing
    return [np.float32(np.prod([step[a] ** k for a, k in enumerate(o)])) for o in orders]


def separate(
    volume: NDArray[np.float32],
    orders: Orders,
    sigmas: Sequence[float],
    mode: str,
    cval: float,
    truncate: float,
    kernels: str,
    *,
    threads: Optional[int] = None,
    radii: Optional[Sequence[int]] = None,
) -> List[NDArray[np.float32]]:
    """Each component by its three passes (z, y, x), one at a time: the fused passes' fallback."""
    parts = []
    for order in orders:
        data = volume
        for axis in range(3):
            data = _gaussian.correlate(
                data, sigmas[axis], axis, order[axis], mode, cval, truncate, kernels, threads=threads,
                r=None if radii is None else radii[axis],
            )
        parts.append(data)
    return parts


def components(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    orders: Orders,
    args: GaussianArgs,
    *,
    sigmas: Optional[Sequence[float]] = None,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The components of the orders into ``outs``, divided per physical unit: fused, or the fallback.

    A 2-D image takes 2-D outs and orders without a z derivative.
    """
    if volume.ndim == 2:
        if sigmas is not None:
            sigmas = (0.0,) + tuple(sigmas)
        volume, args = lifted(volume, args)
        outs = [o[None] for o in outs]
    sig = args.sigmas if sigmas is None else sigmas
    table = kernel_table(args, orders, volume.shape, sigmas)
    divisors = scales_of(args, orders)
    if _backend.gaussian_components(
        volume, outs, orders, table, args.mode, args.cval, divisors=divisors, threads=args.threads, progress=progress
    ):
        return
    kernels = "scipy" if all(o == (0, 0, 0) for o in orders) else args.kernels
    parts = separate(
        volume, orders, sig, args.mode, args.cval, args.truncate, kernels, threads=args.threads,
        radii=args.radius if sigmas is None else None,
    )
    for index, (out, part) in enumerate(zip(outs, parts)):
        if divisors is not None:
            with np.errstate(all="ignore"):
                np.divide(part, divisors[index], out=part)
        out[...] = part


def combined(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    orders: Orders,
    step: str,
    args: GaussianArgs,
    *,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The components of the orders combined into ``out``: "magnitude" or "sum", in float32, component by component."""
    if volume.ndim == 2:
        volume, args = lifted(volume, args)
        out = out[None]
    table = kernel_table(args, orders, volume.shape)
    divisors = scales_of(args, orders)
    if _backend.combined_rows(
        volume, out, orders, table, step, args.mode, args.cval, divisors=divisors, threads=args.threads,
        progress=progress,
    ):
        return
    parts = separate(volume, orders, args.sigmas, args.mode, args.cval, args.truncate, args.kernels, threads=args.threads)
    # A float32 sum in the output, component by component (then its square
    # root), with IEEE results for infinities and NaN, as the compiled step.
    with np.errstate(all="ignore"):
        fold(parts, out, step, divisors)


def fold(
    parts: Sequence[NDArray[np.float32]], out: NDArray[np.float32], step: str, divisors: Optional[Sequence[np.float32]]
) -> None:
    for index, part in enumerate(parts):
        if divisors is not None:
            np.divide(part, divisors[index], out=part)
        if step == "magnitude":
            np.multiply(part, part, out=part)
        if index == 0:
            out[...] = part
        else:
            np.add(out, part, out=out)
    if step == "magnitude":
        np.sqrt(out, out=out)


def image(volume: ArrayLike, dask_twin: str) -> NDArray[np.float32]:
    """A 2-D image or a 3-D volume as float32 (a dask array is refused, naming the twin)."""
    return _checks.image(volume, dask_twin=dask_twin)


into_out = _filters.into_out
finish = _filters.finish


def seconds_of(shape: Sequence[int], args: GaussianArgs, passes: int) -> float:
    """Rough time of ``passes`` Gaussian passes, for the default progress bar."""
    taps = sum(r + 2 for r in args.radii()) * passes // 3
    return _progress.filter_seconds(int(np.prod(shape)), taps, args.threads)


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


def _documented(function: Callable[..., Any]) -> Callable[..., Any]:
    function.__doc__ = (function.__doc__ or "").replace("    {parameters}", _PARAMETERS)
    return function


@_backend.default_fp
@_documented
def gaussian(
    volume: ArrayLike,
    sigma: PerAxis,
    *,
    order: Any = 0,
    radius: Any = None,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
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
    vol = image(volume, "gaussian_dask")
    orders = _checks.derivative_orders(order, vol.ndim)
    args = gaussian_args(
        sigma, spacing, mode, cval, truncate, kernels, threads, progress, [o > 0 for o in orders], vol.ndim, radius
    )
    vol, result, out = into_out(vol, out, "gaussian")
    with _progress.reporting(progress, "voxkit.gaussian", seconds_of(vol.shape, args, 3)) as part:
        components(vol, [result], (lifted_order(orders),), args, progress=part(0))
    return finish(result, out)


def lifted_order(orders: Sequence[int]) -> Tuple[int, int, int]:
    """The (dz, dy, dx) orders of a component: a 2-D image's (dy, dx) with no derivative along z."""
    z, y, x = (0,) * (3 - len(orders)) + tuple(orders)
    return z, y, x


@_backend.default_fp
@_documented
def gaussian_gradient_magnitude(
    volume: ArrayLike,
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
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
    vol = image(volume, "gaussian_gradient_magnitude_dask")
    args = gaussian_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    vol, result, out = into_out(vol, out, "gaussian_gradient_magnitude")
    with _progress.reporting(progress, "voxkit.gaussian_gradient_magnitude", seconds_of(vol.shape, args, 9)) as part:
        combined(vol, result, of(GRADIENT, vol.ndim), "magnitude", args, progress=part(0))
    return finish(result, out)


@_backend.default_fp
@_documented
def gaussian_laplace(
    volume: ArrayLike,
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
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
    vol = image(volume, "gaussian_laplace_dask")
    args = gaussian_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    vol, result, out = into_out(vol, out, "gaussian_laplace")
    with _progress.reporting(progress, "voxkit.gaussian_laplace", seconds_of(vol.shape, args, 9)) as part:
        combined(vol, result, of(LAPLACIAN, vol.ndim), "sum", args, progress=part(0))
    return finish(result, out)


def per_axis_text(ndim: int) -> str:
    """What a scale of smoothing alone may be: 0 along an axis is no smoothing there, as for :func:`gaussian`."""
    return "a number >= 0 or %s" % _args._count(ndim)


def check_sigma_pair(low_sigma: Any, high_sigma: Any, ndim: int = 3) -> Tuple[PerAxis, PerAxis]:
    """scikit-image's rule: high_sigma defaults to 1.6 times low_sigma, and each is at least as large per axis."""
    low = _checks.per_axis(low_sigma, "low_sigma", per_axis_text(ndim), ndim, zero=True)
    if high_sigma is None:
        return low, tuple(1.6 * s for s in low)
    high = _checks.per_axis(high_sigma, "high_sigma", per_axis_text(ndim), ndim, zero=True)
    if any(h < lo for lo, h in zip(low, high)):
        raise ValueError("high_sigma: expected at least low_sigma %r along every axis, got %r" % (low, high_sigma))
    return low, high


@_backend.default_fp
@_documented
def difference_of_gaussians(
    volume: ArrayLike,
    low_sigma: PerAxis,
    high_sigma: Optional[PerAxis] = None,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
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
    vol = image(volume, "difference_of_gaussians_dask")
    low, high = check_sigma_pair(low_sigma, high_sigma, vol.ndim)
    args = gaussian_args(low, spacing, mode, cval, truncate, kernels, threads, progress, False, vol.ndim)
    upper = gaussian_args(high, spacing, mode, cval, truncate, kernels, threads, None, False, vol.ndim)
    vol, result, out = into_out(vol, out, "difference_of_gaussians")
    seconds = seconds_of(vol.shape, args, 3) + seconds_of(vol.shape, upper, 3)
    with _progress.reporting(progress, "voxkit.difference_of_gaussians", seconds, calls=2) as part:
        components(vol, [result], SMOOTH, args, progress=part(0))
        wide = np.empty(vol.shape, np.float32)
        components(vol, [wide], SMOOTH, upper, progress=part(1))
    with np.errstate(all="ignore"):  # inf - inf is NaN, as in the compiled code
        np.subtract(result, wide, out=result)
    return finish(result, out)


# Each component's pair of gradient axes (z = 0, y = 1, x = 2), in the
# Hessian's order; the product is g[b] * g[a], the lower axis first, as the
# natural composition of scipy.ndimage calls (and scikit-image) writes it.
# Which NaN a product of two NaNs is, NumPy's float32 loops decide (they do
# not keep the operands' order): only NaN-ness is promised there.
PAIRS = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))
# In 2-D (y = 0, x = 1): syy, sxy, sxx.
PAIRS_2D = ((0, 0), (1, 0), (1, 1))


def pairs(ndim: int) -> Tuple[Tuple[int, int], ...]:
    return PAIRS if ndim == 3 else PAIRS_2D


def check_rho(rho: Any, ndim: int = 3) -> Tuple[float, ...]:
    return _checks.per_axis(rho, "rho", per_axis_text(ndim), ndim, zero=True)


def tensor_into(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    inner: GaussianArgs,
    outer: GaussianArgs,
    *,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The structure tensor's components (six, or three in 2-D) into ``outs``: gradients at inner, products,
    smoothing at outer."""
    orders = of(GRADIENT, volume.ndim)
    gradient = [np.empty(volume.shape, np.float32) for _ in orders]
    count = len(pairs(volume.ndim)) + 1
    report = [None if progress is None else _progress.share(progress, i, count) for i in range(count)]
    components(volume, gradient, orders, inner, progress=report[0])
    smoothed_products(gradient, outs, outer, report[1:])


def smoothed_products(
    gradient: Sequence[NDArray[np.float32]],
    outs: Sequence[NDArray[np.float32]],
    outer: GaussianArgs,
    report: Sequence[Optional[_progress.Callback]] = (None,) * 6,
) -> None:
    """The structure tensor's second stage: each product of two gradient components, smoothed at outer."""
    product = np.empty(gradient[0].shape, np.float32)
    for index, ((a, b), out) in enumerate(zip(pairs(len(gradient)), outs)):
        with np.errstate(all="ignore"):  # 0 * inf is NaN, and overflow is inf, in IEEE arithmetic
            np.multiply(gradient[b], gradient[a], out=product)
        components(product, [out], SMOOTH, outer, progress=report[index])


@_backend.default_fp
@_documented
def structure_tensor(
    volume: ArrayLike,
    sigma: PerAxis,
    rho: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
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
    vol = image(volume, "structure_tensor_dask")
    inner = gaussian_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    rhos = check_rho(rho, vol.ndim)
    outer = gaussian_args(rhos, spacing, mode, cval, truncate, kernels, threads, None, False, vol.ndim)
    vol, result, given = into_out(vol, out, "structure_tensor", stack=(len(pairs(vol.ndim)),))
    outs = list(result)
    seconds = seconds_of(vol.shape, inner, 3 * vol.ndim) + seconds_of(vol.shape, outer, 3 * len(outs))
    with _progress.reporting(progress, "voxkit.structure_tensor", seconds) as part:
        tensor_into(vol, outs, inner, outer, progress=part(0))
    outs = list(finish(result, given))
    return StructureTensor(*outs) if vol.ndim == 3 else StructureTensor2D(*outs)


@_backend.default_fp
@_documented
def hessian_eigenvalues(
    volume: ArrayLike,
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """The eigenvalues of the Hessian of a Gaussian-smoothed volume, largest first.

    Parameters
    ----------
    {parameters}

    Returns
    -------
    numpy.ndarray, shape (3, nz, ny, nx), or (2, ny, nx) for a 2-D image
        float32 (``out`` when given): bit for bit the values of
        ``hessian_eigen(hessian(volume, sigma, ...))``, computed plane by
        plane without the Hessian's six volumes or the eigenvectors.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:16, :16, :16].astype(np.float32)
    >>> np.round(voxkit.hessian_eigenvalues(x * x - 2 * y * y, 1.0)[:, 8, 8, 8], 3)
    array([ 2.,  0., -4.], dtype=float32)
    """
    vol = image(volume, "hessian_eigenvalues_dask")
    args = gaussian_args(sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim=vol.ndim)
    vol, result, out = into_out(vol, out, "hessian_eigenvalues", stack=(vol.ndim,))
    with _progress.reporting(progress, "voxkit.hessian_eigenvalues", seconds_of(vol.shape, args, 15) * 1.5) as part:
        eigenvalues_into(vol, result, args, progress=part(0))
    return finish(result, out)


def eigenvalues_into(
    volume: NDArray[np.float32], values: NDArray[np.float32], args: GaussianArgs, *, progress: Optional[_progress.Callback] = None
) -> None:
    if volume.ndim == 2:
        # The 2x2 closed form of hessian_eigen, on hessian's three components.
        planar = _planar.derivatives(
            volume, args.sigmas, args.mode, args.cval, args.truncate, _planar.unit_scales(args.spacing), args.kernels,
            threads=args.threads, progress=progress,
        )
        values[...] = eigen_values(list(planar))
        return
    table = kernel_table(args, _hessian.ORDERS, volume.shape)
    divisors = scales_of(args, _hessian.ORDERS)
    if _backend.hessian_eigen_planes(
        volume, values, None, table, args.mode, args.cval, divisors=divisors, threads=args.threads, progress=progress
    ):
        return
    h = _hessian.derivatives(volume, args.sigmas, args, divisors)
    values[...] = eigen_values(h, threads=args.threads)


@_backend.default_fp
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
    if v.ndim < 1 or v.shape[0] not in (2, 3):
        raise ValueError("values: expected the eigenvalues along the first axis (2 or 3), got %s" % _checks.describe(values))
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
    _filters.check_out(out, fa.shape, "the result")
    out[...] = fa
    return out


# ---- the feature stack -----------------------------------------------------

#: The features of :func:`features`, in their channel order at each scale.
FEATURES = (
    "gaussian",
    "laplace",
    "gradient_magnitude",
    "difference_of_gaussians",
    "structure_tensor_eigenvalues",
    "hessian_eigenvalues",
)
#: The scales of the common pixel-classification stack.
SCALES = (0.3, 0.7, 1.0, 1.6, 3.5, 5.0, 10.0)
#: features_dask merges chunks into whole rows, then planes, while the stack of
#: one extended block stays within this many bytes (see ``_halo.whole_planes``).
FEATURE_BLOCK_BYTES = 2 << 30
# The second scale of difference_of_gaussians and the outer scale of the
# structure tensor, as fractions of the feature's scale.
DOG_RATIO = 0.66
RHO_RATIO = 0.5


def check_features(sigmas: Any, names: Any, base: GaussianArgs) -> Tuple[List[float], List[str]]:
    """The scales and the feature names, checked before any work.

    Each scale, and each scale a feature derives from it (the difference of
    Gaussians' ``0.66 sigma``, the structure tensor's ``rho = 0.5 sigma``),
    follows the single filters' rules (``_args.gaussian_args``: the floor,
    the largest radius), named ``sigmas``. ``base`` holds the other checked
    arguments (spacing, truncate).
    """
    what = "a non-empty sequence of positive numbers"
    try:
        scales = [_checks.real_number(s) for s in (list(sigmas) if not _checks.is_one_value(sigmas) else [sigmas])]
    except (TypeError, ValueError):
        raise TypeError("sigmas: expected %s, got %r" % (what, sigmas)) from None
    if not scales or not all(math.isfinite(s) and s > 0 for s in scales):
        raise ValueError("sigmas: expected %s, got %r" % (what, sigmas))
    if isinstance(names, str) or not _is_sequence(names) or not all(isinstance(n, str) for n in names):
        raise TypeError("names: expected a sequence of feature names, got %r" % (names,))
    chosen = list(names)
    unknown = [n for n in chosen if n not in FEATURES]
    if unknown or not chosen or len(set(chosen)) != len(chosen):
        raise ValueError(
            "names: expected distinct names among %s, got %r" % (", ".join(repr(f) for f in FEATURES), names)
        )
    derived = [(1.0, "")]
    if "difference_of_gaussians" in chosen:
        derived.append((DOG_RATIO, " (difference_of_gaussians' low sigma, %g sigma)" % DOG_RATIO))
    if "structure_tensor_eigenvalues" in chosen:
        derived.append((RHO_RATIO, " (the structure tensor's rho, %g sigma)" % RHO_RATIO))
    for factor, which in derived:
        try:
            _args.gaussian_args(
                [factor * s for s in scales], spacing=base.spacing, truncate=base.truncate, ndim=base.ndim,
                several=True, derivatives=False,
            )
        except ValueError as error:
            raise ValueError("%s%s, from sigmas %r" % (error, which, sigmas) if which else str(error)) from None
    return scales, chosen


def _is_sequence(value: Any) -> bool:
    try:
        iter(value)
    except TypeError:
        return False
    return True


def channels(sigmas: Sequence[float], names: Sequence[str], ndim: int = 3) -> List[str]:
    """The channel names of a stack, in order: per scale, per feature, per eigenvalue."""
    out = []
    for s in sigmas:
        for name in names:
            if name.endswith("eigenvalues"):
                out += ["%s[%d](sigma=%g)" % (name, i, s) for i in range(ndim)]
            else:
                out.append("%s(sigma=%g)" % (name, s))
    return out


def stack_into(
    volume: NDArray[np.float32],
    result: NDArray[np.float32],
    scales: Sequence[float],
    names: Sequence[str],
    base: GaussianArgs,
    *,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """Every channel of the stack into ``result``, with its single filter's bits.

    At each scale the derivatives that the Laplacian, the gradient magnitude,
    the Hessian's eigenvalues and the structure tensor share are computed in
    one pass over the volume (``feature_planes``); smoothing, the difference
    of Gaussians and the structure tensor's second stage follow.

    The stack's own channels are the scratch: the gradient goes into the
    structure tensor's eigenvalue channels, and the smoothed products into
    the channels of scales not computed yet (the scales are computed from the
    last to the first), or, at the last one computed, into the channels of
    its other features, with the tensor computed before them. Volumes are
    allocated only for what those cannot hold (a subset of ``names``).
    """
    ndim = volume.ndim
    width = sum(ndim if name.endswith("eigenvalues") else 1 for name in names)
    count = len(scales)
    for step, index in enumerate(reversed(range(count))):
        s = scales[index]
        report = None if progress is None else _progress.share(progress, step, count)
        args = at_scale(base, per_axis_scale(base, s))
        at: Dict[str, int] = {}
        c = index * width
        for name in names:
            at[name] = c
            c += ndim if name.endswith("eigenvalues") else 1
        # Channels free until later: those of the scales still to compute.
        spare = [result[k] for k in range(index * width)]
        tensor = at.get("structure_tensor_eigenvalues", -1)
        slots = None if tensor < 0 else result[tensor : tensor + ndim]
        scratch_count = len(pairs(ndim)) + 1
        first = slots is not None and len(spare) < scratch_count
        if first and slots is not None:
            # The tensor before this scale's other features, in their channels.
            own = [result[k] for k in range(index * width, (index + 1) * width) if not tensor <= k < tensor + ndim]
            components(volume, list(slots), of(GRADIENT, ndim), args)
            tensor_values(slots, at_scale(base, per_axis_scale(base, RHO_RATIO * s)), spare + own, base.threads)
        shared: Dict[str, Any] = dict(
            laplace=result[at["laplace"]] if "laplace" in at else None,
            magnitude=result[at["gradient_magnitude"]] if "gradient_magnitude" in at else None,
            values=result[at["hessian_eigenvalues"] : at["hessian_eigenvalues"] + ndim] if "hessian_eigenvalues" in at else None,
            gradient=None if first else slots,
        )
        if any(v is not None for v in shared.values()):
            done = False
            if ndim == 3:
                orders = tuple(GRADIENT) + tuple(_hessian.ORDERS)
                divisors = scales_of(args, orders)
                done = _backend.feature_planes(
                    volume, kernel_table(args, orders, volume.shape), args.mode, args.cval, divisors=divisors,
                    threads=args.threads, progress=None if report is None else _progress.share(report, 0, 2),
                    **shared,
                )
            if not done:
                # A 2-D image, or kernels of other forms: each single filter's own path.
                if shared["laplace"] is not None:
                    combined(volume, shared["laplace"], of(LAPLACIAN, ndim), "sum", args)
                if shared["magnitude"] is not None:
                    combined(volume, shared["magnitude"], of(GRADIENT, ndim), "magnitude", args)
                if shared["values"] is not None:
                    eigenvalues_into(volume, shared["values"], args)
                if shared["gradient"] is not None:
                    components(volume, list(shared["gradient"]), of(GRADIENT, ndim), args)
        smooth = None
        if "gaussian" in at:
            smooth = result[at["gaussian"]]
            components(volume, [smooth], SMOOTH, args)
        if "difference_of_gaussians" in at:
            if smooth is None:
                smooth = spare[0] if spare else np.empty(volume.shape, np.float32)
                components(volume, [smooth], SMOOTH, args)
            dog = result[at["difference_of_gaussians"]]
            components(volume, [dog], SMOOTH, at_scale(base, per_axis_scale(base, DOG_RATIO * s)))
            with np.errstate(all="ignore"):  # inf - inf is NaN, as in the compiled code
                np.subtract(dog, smooth, out=dog)
        if slots is not None and not first:
            tensor_values(slots, at_scale(base, per_axis_scale(base, RHO_RATIO * s)), spare, base.threads)
        # The scale's channels are final (the shared pass reported the first half of its share).
        if report is not None:
            report(1.0)


def tensor_values(
    gradient: NDArray[np.float32], outer: GaussianArgs, scratch: Sequence[NDArray[np.float32]], threads: Optional[int]
) -> None:
    """The structure tensor's second stage and eigenvalues, in place: the gradient (ndim, ...) becomes the
    eigenvalues of its smoothed products, largest first.

    The products and their smoothings go into ``scratch`` (arrays of one
    channel's shape), and into new volumes for what it lacks.
    """
    ndim = gradient.shape[0]
    count = len(pairs(ndim))
    found = list(scratch[: count + 1])
    found += [np.empty(gradient.shape[1:], np.float32) for _ in range(count + 1 - len(found))]
    parts, product = found[:count], found[count]
    for (a, b), part in zip(pairs(ndim), parts):
        with np.errstate(all="ignore"):  # 0 * inf is NaN, and overflow is inf, in IEEE arithmetic
            np.multiply(gradient[b], gradient[a], out=product)
        components(product, [part], SMOOTH, outer)
    # The gradient is no longer needed: its channels take the eigenvalues.
    if ndim == 2:
        gradient[...] = eigen_values(parts)
    else:
        _backend.eigenvalues(parts, list(gradient), threads=threads)


def per_axis_scale(base: GaussianArgs, sigma: float) -> Tuple[float, ...]:
    """A scale in the units of the spacing the arguments were checked with, in voxels per axis."""
    step = base.spacing or (1.0,) * base.ndim
    return tuple(sigma / d for d in step)


@_backend.default_fp
def features(
    volume: ArrayLike,
    sigmas: Sequence[float] = SCALES,
    names: Sequence[str] = FEATURES,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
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
    spacing, mode, cval, truncate, kernels, threads, progress : optional
        As for :func:`gaussian`.
    out : numpy.ndarray, optional
        A writable, C-contiguous float32 array of shape ``(channels,) +
        volume.shape`` (a ``numpy.memmap`` too); left as it was when the call
        is refused. The stack is its own scratch: a call stopped by Ctrl-C
        (or by an exception from ``progress``) leaves the final channels of
        the scales it finished (computed from the last scale to the first)
        and intermediate values in the channels of the other scales.

    Returns
    -------
    stack : numpy.ndarray, shape (channels, nz, ny, nx) or (channels, ny, nx)
        float32 (``out`` when given). For each scale σ in order, for each
        feature in the order of ``names``: :func:`gaussian` at σ;
        :func:`gaussian_laplace` at σ; :func:`gaussian_gradient_magnitude` at
        σ; :func:`difference_of_gaussians` with ``low_sigma=0.66 σ`` and
        ``high_sigma=σ``; the three eigenvalues, largest first, of
        :func:`structure_tensor` with ``sigma=σ`` and ``rho=0.5 σ``; the three
        eigenvalues of the Hessian at σ (:func:`hessian_eigenvalues`); two
        eigenvalues each for a 2-D image. Every channel is bit for bit that
        function's result with the same arguments. Six features at seven
        scales are 70 channels (56 in 2-D).
    names : list of str
        The channels' names, e.g. ``"hessian_eigenvalues[0](sigma=1)"``.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.random.default_rng(0).normal(size=(16, 16, 16)).astype(np.float32)
    >>> stack, names = voxkit.features(volume, sigmas=[1.0, 2.0])
    >>> stack.shape, names[0], names[-1]
    ((20, 16, 16, 16), 'gaussian(sigma=1)', 'hessian_eigenvalues[2](sigma=2)')
    """
    vol = image(volume, "features_dask")
    base = gaussian_args(1.0, spacing, mode, cval, truncate, kernels, threads, progress, False, vol.ndim)
    scales, chosen = check_features(sigmas, names, base)
    labels = channels(scales, chosen, vol.ndim)
    vol, result, out = into_out(vol, out, "features", stack=(len(labels),))
    seconds = sum(seconds_of(vol.shape, at_scale(base, per_axis_scale(base, s)), 30) for s in scales)
    with _progress.reporting(progress, "voxkit.features", seconds) as part:
        stack_into(vol, result, scales, chosen, base, progress=part(0))
    return finish(result, out), labels


# ---- dask twins ------------------------------------------------------------


@_backend.default_fp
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


def reach(args: GaussianArgs, *extra: GaussianArgs) -> Tuple[int, ...]:
    """The halo of a filter at ``args`` followed by filters at ``extra``: the sum of the kernels' radii per axis."""
    r = list(args.radii())
    for more in extra:
        r = [a + b for a, b in zip(r, more.radii())]
    return tuple(r)


def _single(vol: Any, out: Any, *, orders: Orders, step: Optional[str], args: GaussianArgs) -> None:
    if step is None:
        components(vol, [out], orders, args)
    else:
        combined(vol, out, orders, step, args)


def dask_image(volume: Any) -> Any:
    """A dask (or array-like) 2-D image or 3-D volume as a float32 dask array, checked."""
    return _halo.as_dask_image(volume, "volume")


def _dask_args(
    sigma: Any, spacing: Any, mode: Any, cval: Any, truncate: Any, kernels: Any,
    derivatives: Union[bool, Sequence[bool]] = True, ndim: int = 3, radius: Any = None,
) -> GaussianArgs:
    return gaussian_args(sigma, spacing, mode, cval, truncate, kernels, None, None, derivatives, ndim, radius).on_block()


@_backend.default_fp
def gaussian_dask(
    volume: Any, sigma: PerAxis, *, order: Any = 0, radius: Any = None, spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0, kernels: Kernels = "exact",
) -> Any:
    """:func:`gaussian` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(voxkit.gaussian_dask(volume, 2.0).mean().compute())
    1.0
    """
    volume = dask_image(volume)
    orders = _checks.derivative_orders(order, volume.ndim)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, [o > 0 for o in orders], volume.ndim, radius)
    return _twin(
        volume, _single, reach(args), args.mode, args.cval, "gaussian", orders=(lifted_order(orders),), step=None,
        args=args,
    )


@_backend.default_fp
def gaussian_gradient_magnitude_dask(
    volume: Any, sigma: PerAxis, *, spacing: Optional[PerAxis] = None, mode: GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: Kernels = "exact",
) -> Any:
    """:func:`gaussian_gradient_magnitude` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.gaussian_gradient_magnitude_dask(volume, 1.5).dtype
    dtype('float32')
    """
    volume = dask_image(volume)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _twin(
        volume, _single, reach(args), args.mode, args.cval, "gaussian-gradient-magnitude",
        orders=of(GRADIENT, volume.ndim), step="magnitude", args=args,
    )


@_backend.default_fp
def gaussian_laplace_dask(
    volume: Any, sigma: PerAxis, *, spacing: Optional[PerAxis] = None, mode: GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: Kernels = "exact",
) -> Any:
    """:func:`gaussian_laplace` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(abs(voxkit.gaussian_laplace_dask(volume, 2.0)).max().compute()) < 1e-12   # 0 up to rounding
    True
    """
    volume = dask_image(volume)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _twin(
        volume, _single, reach(args), args.mode, args.cval, "gaussian-laplace", orders=of(LAPLACIAN, volume.ndim),
        step="sum", args=args,
    )


def _dog(vol: Any, out: Any, *, low: GaussianArgs, high: GaussianArgs) -> None:
    components(vol, [out], SMOOTH, low)
    wide = np.empty(vol.shape, np.float32)
    components(vol, [wide], SMOOTH, high)
    with np.errstate(all="ignore"):
        np.subtract(out, wide, out=out)


@_backend.default_fp
def difference_of_gaussians_dask(
    volume: Any, low_sigma: PerAxis, high_sigma: Optional[PerAxis] = None, *, spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0, kernels: Kernels = "exact",
) -> Any:
    """:func:`difference_of_gaussians` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.ones((32, 32, 32), chunks=16, dtype="float32")
    >>> float(abs(voxkit.difference_of_gaussians_dask(volume, 1.0)).max().compute())
    0.0
    """
    volume = dask_image(volume)
    low, high = check_sigma_pair(low_sigma, high_sigma, volume.ndim)
    lo = _dask_args(low, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    hi = _dask_args(high, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    return _twin(volume, _dog, reach(hi), lo.mode, lo.cval, "difference-of-gaussians", low=lo, high=hi)


def _tensor(vol: Any, out: Any, *, inner: GaussianArgs, outer: GaussianArgs) -> None:
    tensor_into(vol, list(out), inner, outer)


@_backend.default_fp
def structure_tensor_dask(
    volume: Any, sigma: PerAxis, rho: PerAxis, *, spacing: Optional[PerAxis] = None, mode: GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: Kernels = "exact",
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
    volume = dask_image(volume)
    ndim = volume.ndim
    inner = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=ndim)
    outer = _dask_args(check_rho(rho, ndim), spacing, mode, cval, truncate, kernels, False, ndim)
    count = len(pairs(ndim))
    stacked = _twin(
        volume, _tensor, reach(inner, outer), inner.mode, inner.cval, "structure-tensor", stack=(count,),
        separable=False, inner=inner, outer=outer,
    )
    kind = StructureTensor if ndim == 3 else StructureTensor2D
    return kind(*(stacked[i] for i in range(count)))


def _eigenvalues(vol: Any, out: Any, *, args: GaussianArgs) -> None:
    eigenvalues_into(vol, out, args)


@_backend.default_fp
def hessian_eigenvalues_dask(
    volume: Any, sigma: PerAxis, *, spacing: Optional[PerAxis] = None, mode: GaussianMode = "reflect",
    cval: float = 0.0, truncate: float = 4.0, kernels: Kernels = "exact",
) -> Any:
    """:func:`hessian_eigenvalues` of a dask volume, chunk by chunk: the same bits whatever the chunking.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.hessian_eigenvalues_dask(volume, 1.5).shape
    (3, 32, 32, 32)
    """
    volume = dask_image(volume)
    args = _dask_args(sigma, spacing, mode, cval, truncate, kernels, ndim=volume.ndim)
    return _twin(
        volume, _eigenvalues, reach(args), args.mode, args.cval, "hessian-eigenvalues", stack=(volume.ndim,), args=args
    )


def _stack(vol: Any, out: Any, *, scales: Any, names: Any, base: GaussianArgs) -> None:
    stack_into(vol, out, scales, names, base)


@_backend.default_fp
def features_dask(
    volume: Any, sigmas: Sequence[float] = SCALES, names: Sequence[str] = FEATURES, *,
    spacing: Optional[PerAxis] = None, mode: GaussianMode = "reflect", cval: float = 0.0, truncate: float = 4.0,
    kernels: Kernels = "exact",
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
    volume = dask_image(volume)
    base = _dask_args(1.0, spacing, mode, cval, truncate, kernels, False, volume.ndim)
    scales, chosen = check_features(sigmas, names, base)
    labels = channels(scales, chosen, volume.ndim)
    depth = [0] * volume.ndim
    for s in scales:
        at = at_scale(base, per_axis_scale(base, s))
        outer = at_scale(base, per_axis_scale(base, RHO_RATIO * s))
        widest = reach(at, outer) if "structure_tensor_eigenvalues" in chosen else reach(at)
        depth = [max(d, w) for d, w in zip(depth, widest)]
    separable = "structure_tensor_eigenvalues" not in chosen
    # Tasks of whole rows (then planes) where their stack stays within the
    # budget: the halo is computed once per row of chunks, not per chunk.
    # The stack is then split back into the volume's chunks.
    merged = _halo.whole_planes(volume, depth, FEATURE_BLOCK_BYTES // max(len(labels), 1))
    lazy = _twin(
        merged, _stack, depth, base.mode, base.cval, "features", stack=(len(labels),), separable=separable,
        scales=scales, names=chosen, base=base,
    )
    if tuple(lazy.chunks[1:]) != tuple(volume.chunks):
        lazy = lazy.rechunk(((len(labels),),) + tuple(volume.chunks))
    return lazy, labels

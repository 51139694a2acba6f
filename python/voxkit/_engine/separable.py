"""The Gaussian filter family on the fused passes: each filter is a set of derivative orders and a combine step.

The compiled engine computes the passes the orders share once, plane by
plane, and combines each finished row (``voxkit._core``). Kernels of other
forms than the Gaussian's go to the one fallback, :func:`separate`: the same
passes one at a time through ``_weights.correlate``, then the same combine
step in NumPy float32, with the same bits.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import hints as _hints
from .._base import progress as _progress
from .._kernels import compiled as _compiled
from .._kernels import planar as _planar
from .._kernels import tensor as _tensor
from .._kernels import twopass as _twopass
from .._kernels import weights as _weights
from . import derivatives as _derivatives

if TYPE_CHECKING:
    from numpy.typing import NDArray


Orders = Sequence[Tuple[int, int, int]]


# The (z, y, x) derivative orders of the gradient's and the Laplacian's components.
GRADIENT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


LAPLACIAN = ((2, 0, 0), (0, 2, 0), (0, 0, 2))


SMOOTH = ((0, 0, 0),)


def of(orders: Orders, ndim: int) -> Orders:
    """The components of ``orders`` that an image of ``ndim`` axes has: in 2-D those without a z derivative."""
    return tuple(o for o in orders if ndim == 3 or o[0] == 0)


def lifted(volume: NDArray[np.float32], args: _checks.GaussianArgs) -> Tuple[NDArray[np.float32], _checks.GaussianArgs]:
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


def at_scale(args: _checks.GaussianArgs, sigmas: Sequence[float]) -> _checks.GaussianArgs:
    """The record at other per-axis sigmas (in voxels)."""
    return args._replace(scales=(tuple(sigmas),))


def kernel_table(
    args: _checks.GaussianArgs, orders: Orders, shape: Sequence[int], sigmas: Optional[Sequence[float]] = None
) -> List[List[Any]]:
    """The weights of orders 0, 1, 2 along each axis, for lines of ``shape`` (``_weights.kernel_table``).

    Smoothing alone (order 0) takes scipy's kernel with either kernel set: it
    is the normalised sampled Gaussian that both describe.
    """
    sig = args.sigmas if sigmas is None else sigmas
    kernels = "scipy" if all(o == (0, 0, 0) for o in orders) else args.kernels
    radii = args.radius if sigmas is None else None
    return _weights.kernel_table(sig, args.truncate, kernels, shape, args.mode, radii=radii)


def scales_of(args: _checks.GaussianArgs, orders: Orders) -> Optional[List[np.float32]]:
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
            data = _weights.correlate(
                data, sigmas[axis], axis, order[axis], mode, cval, truncate, kernels, threads=threads,
                r=None if radii is None else radii[axis],
            )
        parts.append(data)
    return parts


def components(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    orders: Orders,
    args: _checks.GaussianArgs,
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
    if _compiled.gaussian_components(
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
    args: _checks.GaussianArgs,
    *,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The components of the orders combined into ``out``: "magnitude" or "sum", in float32, component by component."""
    if volume.ndim == 2:
        volume, args = lifted(volume, args)
        out = out[None]
    table = kernel_table(args, orders, volume.shape)
    divisors = scales_of(args, orders)
    if _compiled.combined_rows(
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


def seconds_of(shape: Sequence[int], args: _checks.GaussianArgs, passes: int) -> float:
    """Rough time of ``passes`` Gaussian passes, for the default progress bar."""
    taps = sum(r + 2 for r in args.radii()) * passes // 3
    return _progress.filter_seconds(int(np.prod(shape)), taps, args.threads)


def lifted_order(orders: Sequence[int]) -> Tuple[int, int, int]:
    """The (dz, dy, dx) orders of a component: a 2-D image's (dy, dx) with no derivative along z."""
    z, y, x = (0,) * (3 - len(orders)) + tuple(orders)
    return z, y, x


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


def tensor_planes(
    volume: NDArray[np.float32],
    inner: _checks.GaussianArgs,
    outer: _checks.GaussianArgs,
    *,
    tensor: Optional[NDArray[np.float32]] = None,
    values: Optional[NDArray[np.float32]] = None,
    solver: str = "closed",
    progress: Optional[_progress.Callback] = None,
) -> bool:
    """A volume's structure tensor (``tensor``, (6,) + shape) or its eigenvalues (``values``, (3,) + shape) in
    one compiled pass, plane by plane, with no volume of gradients or products; False, with nothing stored,
    where the kernels are not of the Gaussian's forms. The bits of :func:`tensor_into` (and of
    :func:`tensor_values` after it)."""
    return _compiled.tensor_planes(
        volume, kernel_table(inner, GRADIENT, volume.shape), kernel_table(outer, SMOOTH, volume.shape), inner.mode,
        inner.cval, divisors=scales_of(inner, GRADIENT), tensor=tensor, values=values, solver=solver,
        threads=inner.threads, progress=progress,
    )


def tensor_into(
    volume: NDArray[np.float32],
    outs: Any,  # the stacked result (6 or 3, ...) or a sequence of arrays
    inner: _checks.GaussianArgs,
    outer: _checks.GaussianArgs,
    *,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The structure tensor's components (six, or three in 2-D) into ``outs``: gradients at inner, products,
    smoothing at outer; a stacked result in one compiled pass in 3-D (:func:`tensor_planes`), or in 2-D over the
    gradient in its first two components, band by band (:func:`planar_tensor_bands`)."""
    if isinstance(outs, np.ndarray) and volume.ndim == 3:
        if tensor_planes(volume, inner, outer, tensor=outs, progress=progress):
            return
    elif isinstance(outs, np.ndarray):
        # The gradient into the first two components, then the smoothed
        # products band by band over it (planar_tensor_bands).
        components(volume, [outs[0], outs[1]], of(GRADIENT, 2), inner, progress=progress)

        def write(kept: Sequence[NDArray[np.float32]], lo: int, hi: int) -> None:
            for out, part in zip(outs, kept):
                out[lo:hi] = part

        planar_tensor_bands(outs[:2], outer, write)
        return
    orders = of(GRADIENT, volume.ndim)
    gradient = [np.empty(volume.shape, np.float32) for _ in orders]
    count = len(pairs(volume.ndim)) + 1
    report = [None if progress is None else _progress.share(progress, i, count) for i in range(count)]
    components(volume, gradient, orders, inner, progress=report[0])
    smoothed_products(gradient, outs, outer, report[1:])


def smoothed_products(
    gradient: Sequence[NDArray[np.float32]],
    outs: Sequence[NDArray[np.float32]],
    outer: _checks.GaussianArgs,
    report: Sequence[Optional[_progress.Callback]] = (None,) * 6,
) -> None:
    """The structure tensor's second stage: each product of two gradient components, smoothed at outer."""
    product = np.empty(gradient[0].shape, np.float32)
    for index, ((a, b), out) in enumerate(zip(pairs(len(gradient)), outs)):
        with np.errstate(all="ignore"):  # 0 * inf is NaN, and overflow is inf, in IEEE arithmetic
            np.multiply(gradient[b], gradient[a], out=product)
        components(product, [out], SMOOTH, outer, progress=report[index])


#: The components of the 2-D stack's shared pass (planar_shared), in the compiled call's order.
PLANAR_SHARED = ((0, 0, 0), (0, 1, 0), (0, 0, 1), (0, 2, 0), (0, 1, 1), (0, 0, 2))


def planar_shared(
    image: NDArray[np.float32],
    args: _checks.GaussianArgs,
    *,
    smooth: Optional[NDArray[np.float32]] = None,
    laplace: Optional[NDArray[np.float32]] = None,
    magnitude: Optional[NDArray[np.float32]] = None,
    values: Optional[NDArray[np.float32]] = None,
    gradient: Optional[NDArray[np.float32]] = None,
    progress: Optional[_progress.Callback] = None,
) -> bool:
    """What a 2-D image's stack shares at one scale, in one compiled pass, row by row: the targets given,
    (ny, nx) or (2, ny, nx), each with its single filter's bits; False, with nothing stored, where the
    kernels are not of the Gaussian's forms.

    The smoothing takes its own kernels (scipy's) in the pass where they
    are not the derivatives' order 0 ones (``kernels="exact"``), sharing the
    loads along y.
    """
    plane, flat = lifted(image, args)
    table = kernel_table(flat, PLANAR_SHARED[1:], plane.shape)
    smooth_weights = None
    if smooth is not None:
        own = kernel_table(flat, SMOOTH, plane.shape)
        if not all(np.array_equal(own[a][0], table[a][0]) for a in range(3)):
            smooth_weights = [own[a][0] for a in range(3)]
    def one(target: Optional[NDArray[np.float32]]) -> Optional[NDArray[np.float32]]:
        # The (1, ny, nx) plane's target: an image's, or a stack of two.
        return None if target is None else target[None] if target.ndim == 2 else target[:, None]

    if all(t is None for t in (smooth, laplace, magnitude, values, gradient)):
        return True
    return _compiled.planar_feature_planes(
        plane, table, flat.mode, flat.cval, divisors=scales_of(flat, PLANAR_SHARED), smooth=one(smooth),
        laplace=one(laplace), magnitude=one(magnitude), values=one(values), gradient=one(gradient),
        smooth_weights=smooth_weights, threads=flat.threads, progress=progress,
    )


def eigenvalues_into(
    volume: NDArray[np.float32],
    values: NDArray[np.float32],
    args: _checks.GaussianArgs,
    *,
    solver: str = "closed",
    progress: Optional[_progress.Callback] = None,
) -> None:
    if volume.ndim == 2:
        # The 2x2 closed form of hessian_eigen on hessian's three components,
        # row by row as they are computed.
        if args.kernels != _twopass.NAME and planar_shared(volume, args, values=values, progress=progress):
            return
        planar = _planar.derivatives(
            volume, args.sigmas, args.mode, args.cval, args.truncate, _checks.planar_unit_scales(args.spacing), args.kernels,
            threads=args.threads, progress=progress,
        )
        _tensor.eigen_values(list(planar), threads=args.threads, out=values)
        return
    table = kernel_table(args, _hints.ORDERS, volume.shape)
    divisors = scales_of(args, _hints.ORDERS)
    if _compiled.hessian_eigen_planes(
        volume, values, None, table, args.mode, args.cval, divisors=divisors, solver=solver, threads=args.threads,
        progress=progress,
    ):
        return
    h = _derivatives.derivatives(volume, args.sigmas, args, divisors)
    values[...] = _tensor.eigen_values(h, solver=solver, threads=args.threads)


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
    base: _checks.GaussianArgs,
    *,
    solver: str = "closed",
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
        if ndim == 3 and slots is not None and tensor_planes(
            volume, args, at_scale(base, per_axis_scale(base, _hints.RHO_RATIO * s)), values=slots, solver=solver
        ):
            slots = None  # in one compiled pass, plane by plane: no scratch channels
        scratch_count = len(pairs(ndim)) + 1
        # In 2-D the tensor's second stage goes by bands and needs no scratch channels.
        first = ndim == 3 and slots is not None and len(spare) < scratch_count
        if first and slots is not None:
            # The tensor before this scale's other features, in their channels.
            own = [result[k] for k in range(index * width, (index + 1) * width) if not tensor <= k < tensor + ndim]
            components(volume, list(slots), of(GRADIENT, ndim), args)
            tensor_values(
                slots, at_scale(base, per_axis_scale(base, _hints.RHO_RATIO * s)), spare + own, base.threads, solver
            )
        shared: Dict[str, Any] = dict(
            laplace=result[at["laplace"]] if "laplace" in at else None,
            magnitude=result[at["gradient_magnitude"]] if "gradient_magnitude" in at else None,
            values=result[at["hessian_eigenvalues"] : at["hessian_eigenvalues"] + ndim] if "hessian_eigenvalues" in at else None,
            gradient=None if first else slots,
        )
        smoothed = False
        if any(v is not None for v in shared.values()):
            done = False
            part = None if report is None else _progress.share(report, 0, 2)
            if ndim == 3:
                orders = tuple(GRADIENT) + tuple(_hints.ORDERS)
                divisors = scales_of(args, orders)
                done = _compiled.feature_planes(
                    volume, kernel_table(args, orders, volume.shape), args.mode, args.cval, divisors=divisors,
                    solver=solver, threads=args.threads, progress=part, **shared,
                )
            elif args.kernels != _twopass.NAME:
                smooth = result[at["gaussian"]] if "gaussian" in at else None
                done = planar_shared(volume, args, smooth=smooth, progress=part, **shared)
                smoothed = done and smooth is not None
            if not done:
                # A 2-D image, or kernels of other forms: each single filter's own path.
                if shared["laplace"] is not None:
                    combined(volume, shared["laplace"], of(LAPLACIAN, ndim), "sum", args)
                if shared["magnitude"] is not None:
                    combined(volume, shared["magnitude"], of(GRADIENT, ndim), "magnitude", args)
                if shared["values"] is not None:
                    eigenvalues_into(volume, shared["values"], args, solver=solver)
                if shared["gradient"] is not None:
                    components(volume, list(shared["gradient"]), of(GRADIENT, ndim), args)
        smooth = None
        if "gaussian" in at:
            smooth = result[at["gaussian"]]
            if not smoothed:
                components(volume, [smooth], SMOOTH, args)
        if "difference_of_gaussians" in at:
            if smooth is None:
                smooth = spare[0] if spare else np.empty(volume.shape, np.float32)
                components(volume, [smooth], SMOOTH, args)
            dog = result[at["difference_of_gaussians"]]
            components(volume, [dog], SMOOTH, at_scale(base, per_axis_scale(base, _hints.DOG_RATIO * s)))
            with np.errstate(all="ignore"):  # inf - inf is NaN, as in the compiled code
                np.subtract(dog, smooth, out=dog)
        if slots is not None and not first:
            tensor_values(slots, at_scale(base, per_axis_scale(base, _hints.RHO_RATIO * s)), spare, base.threads, solver)
        # The scale's channels are final (the shared pass reported the first half of its share).
        if report is not None:
            report(1.0)


def tensor_values(
    gradient: NDArray[np.float32],
    outer: _checks.GaussianArgs,
    scratch: Sequence[NDArray[np.float32]],
    threads: Optional[int],
    solver: str = "closed",
) -> None:
    """The structure tensor's second stage and eigenvalues, in place: the gradient (ndim, ...) becomes the
    eigenvalues of its smoothed products, largest first.

    The products and their smoothings go into ``scratch`` (arrays of one
    channel's shape), and into new volumes for what it lacks.
    """
    ndim = gradient.shape[0]
    if ndim == 2:
        planar_tensor_values(gradient, outer, threads)
        return
    count = len(pairs(ndim))
    found = list(scratch[: count + 1])
    found += [np.empty(gradient.shape[1:], np.float32) for _ in range(count + 1 - len(found))]
    parts, product = found[:count], found[count]
    for (a, b), part in zip(pairs(ndim), parts):
        with np.errstate(all="ignore"):  # 0 * inf is NaN, and overflow is inf, in IEEE arithmetic
            np.multiply(gradient[b], gradient[a], out=product)
        components(product, [part], SMOOTH, outer)
    # The gradient is no longer needed: its channels take the eigenvalues.
    _compiled.eigenvalues(parts, list(gradient), solver=solver, threads=threads)


#: Pixels per band of the 2-D structure tensor's second stage, at least.
TENSOR_BAND_PIXELS = 1 << 19


def planar_tensor_values(gradient: NDArray[np.float32], outer: _checks.GaussianArgs, threads: Optional[int]) -> None:
    """:func:`tensor_values` of a 2-D image's gradient (2, ny, nx), band by band of rows, in place.

    The compiled call does it all, its bands on the threads; for kernels or
    arrays it does not take, the same bands go one by one here
    (:func:`planar_tensor_bands`, each band's eigenvalues then replacing its
    gradient rows).
    """
    plane, flat = lifted(gradient[0], outer)
    flags = gradient.flags
    if flags.c_contiguous and flags.aligned and flags.writeable and _compiled.planar_tensor_values(
        gradient, kernel_table(flat, SMOOTH, plane.shape), flat.mode, flat.cval, threads=threads
    ):
        return

    def solve(kept: Sequence[NDArray[np.float32]], lo: int, hi: int) -> None:
        _tensor.eigen_values(list(kept), threads=threads, out=gradient[:, lo:hi])

    planar_tensor_bands(gradient, outer, solve)


def planar_tensor_bands(
    gradient: NDArray[np.float32], outer: _checks.GaussianArgs, finish: Callable[[Sequence[NDArray[np.float32]], int, int], None]
) -> None:
    """A 2-D image's smoothed products (syy, sxy, sxx) of its gradient (2, ny, nx), band by band of rows:
    ``finish(parts, lo, hi)`` receives rows lo .. hi - 1 of the three and may then overwrite those rows of
    the gradient.

    Each band's products are formed and smoothed over the band and the
    kernel's reach beyond it (the rows the band's outputs read; at the
    image's faces the block ends there and is extended per mode as the whole
    image is, "wrap" taking its rows from the other end), and ``finish``
    may then replace the band's gradient rows. The rows a later band reads
    after they are replaced are kept aside first: the last rows of each band
    (a band is taller than the reach, so no band reads further back) and,
    for "wrap", the image's first rows. Scratch: a few bands, not images.
    The bits are those of the whole image's passes.
    """
    ny, nx = gradient.shape[1:]
    plane, flat = lifted(gradient[0], outer)
    r = len(kernel_table(flat, SMOOTH, plane.shape)[1][0]) // 2
    rows = max(4 * r, TENSOR_BAND_PIXELS // max(1, nx), 1)
    if ny <= 2 * rows:
        smoothed = [np.empty((ny, nx), np.float32) for _ in range(3)]
        _products_smoothed([gradient], smoothed, np.empty((ny, nx), np.float32), outer)
        finish(smoothed, 0, ny)
        return
    wrap = outer.mode == "wrap"
    memory = np.empty((4, rows + 2 * r, nx), np.float32)
    above = np.empty((2, r, nx), np.float32)  # the last rows of the band before, as they were
    first_rows = gradient[:, :r].copy() if wrap else None
    for lo in range(0, ny, rows):
        hi = min(ny, lo + rows)
        start, stop = (lo - r, hi + r) if wrap else (max(0, lo - r), min(ny, hi + r))
        pieces = []
        if lo > 0:
            pieces.append(above[:, r - (lo - start) :])
        elif wrap:
            pieces.append(gradient[:, ny - r :])  # the last band's rows, not replaced yet
        pieces.append(gradient[:, lo : min(ny, stop)])
        if stop > ny and first_rows is not None:
            pieces.append(first_rows[:, : stop - ny])
        count = stop - start
        parts = [m[:count] for m in memory[:3]]
        _products_smoothed(pieces, parts, memory[3, :count], outer)
        if hi < ny:
            above[...] = gradient[:, hi - r : hi]
        finish([part[lo - start : hi - start] for part in parts], lo, hi)


def _products_smoothed(
    pieces: Sequence[NDArray[np.float32]], parts: Sequence[NDArray[np.float32]], product: NDArray[np.float32],
    outer: _checks.GaussianArgs,
) -> None:
    """The three products g[b] * g[a] of a 2-D gradient, given as (2, k, nx) pieces of consecutive rows, each
    smoothed at the outer scale into ``parts``."""
    for (a, b), part in zip(pairs(2), parts):
        at = 0
        for piece in pieces:
            k = piece.shape[1]
            with np.errstate(all="ignore"):  # 0 * inf is NaN, and overflow is inf, in IEEE arithmetic
                np.multiply(piece[b], piece[a], out=product[at : at + k])
            at += k
        components(product, [part], SMOOTH, outer)


def per_axis_scale(base: _checks.GaussianArgs, sigma: float) -> Tuple[float, ...]:
    """A scale in the units of the spacing the arguments were checked with, in voxels per axis."""
    step = base.spacing or (1.0,) * base.ndim
    return tuple(sigma / d for d in step)


def reach(args: _checks.GaussianArgs, *extra: _checks.GaussianArgs) -> Tuple[int, ...]:
    """The halo of a filter at ``args`` followed by filters at ``extra``: the sum of the kernels' radii per axis."""
    r = list(args.radii())
    for more in extra:
        r = [a + b for a, b in zip(r, more.radii())]
    return tuple(r)


# ---- the block computations of the dask twins: compute(block, out, **params) ----


def single_block(vol: Any, out: Any, *, orders: Orders, step: Optional[str], args: _checks.GaussianArgs) -> None:
    if step is None:
        components(vol, [out], orders, args)
    else:
        combined(vol, out, orders, step, args)


def dog_block(vol: Any, out: Any, *, low: _checks.GaussianArgs, high: _checks.GaussianArgs) -> None:
    components(vol, [out], SMOOTH, low)
    wide = np.empty(vol.shape, np.float32)
    components(vol, [wide], SMOOTH, high)
    with np.errstate(all="ignore"):
        np.subtract(out, wide, out=out)


def tensor_block(vol: Any, out: Any, *, inner: _checks.GaussianArgs, outer: _checks.GaussianArgs) -> None:
    tensor_into(vol, out if isinstance(out, np.ndarray) else list(out), inner, outer)


def eigenvalues_block(vol: Any, out: Any, *, args: _checks.GaussianArgs, solver: str = "closed") -> None:
    eigenvalues_into(vol, out, args, solver=solver)

"""One-dimensional Gaussian derivative weights, and the passes that apply them.

Two sets of weights, both float64 and computed at run time:

``"scipy"``
    The sampled, truncated kernels of ``scipy.ndimage.gaussian_filter1d``,
    reversed for correlation: the same formula and the same NumPy operations,
    so the same bits. Their moments are only close to the continuum's: the
    second-derivative kernel at sigma = 2 sums to -8.7e-5, not 0, so every
    voxel's second derivative carries a term proportional to its intensity.
``"exact"`` (the default)
    Those kernels corrected so that each is exact where the continuum operator
    is: the smoothing kernel sums to 1; the first-derivative kernel is odd
    (0 on constants) with first moment 1 (1 on a unit ramp); the
    second-derivative kernel is even, has the smoothing kernel's multiple that
    makes its sum 0 removed (0 on constants and ramps), and second moment 2
    (2 on x**2).

Either set is applied with the arithmetic of ``scipy.ndimage.correlate1d``
(a float64 line buffer extended per mode, scipy's order of operations for
symmetric, antisymmetric and general kernels, each output rounded once to
float32), bit for bit, by the compiled passes of ``voxkit._core``: scipy is
not needed to run them.
"""
from __future__ import annotations

import functools
import math
from typing import TYPE_CHECKING, Callable, List, Optional, Sequence, Tuple, cast

import numpy as np

from .._base import checks as _checks
from .._base import runtime as _runtime
from . import compiled as _compiled

if TYPE_CHECKING:
    from numpy.typing import NDArray


KERNELS = _checks.KERNELS


check_kernels = _checks.check_kernels


radius = _checks.radius


#: A kernel is never folded while its radius is at most this: up to it, the
#: weights are scipy's own, also where the kernel is longer than its line.
FOLD_RADIUS = 128


# Offsets per step when the weights of a folded kernel are formed.
_CHUNK = 1 << 16


def folded_radius(n: int, mode: str) -> int:
    """The radius a kernel is folded to along a line of ``n`` voxels extended as ``mode`` says.

    Beyond it, each tap sees, from every voxel of the line, what a tap
    within it sees: the extension is periodic (period 2n for "reflect",
    2n - 2 for "mirror", n for "wrap") or constant (the end voxel for
    "nearest", cval for "constant", reached by every offset beyond n).
    """
    if mode in ("nearest", "mirror"):
        return max(n - 1, 0)
    return n


def fold_radius(r: int, n: Optional[int], mode: Optional[str]) -> Optional[int]:
    """The radius of the folded kernel, or None when a kernel of radius ``r`` is used as it is."""
    if n is None or mode is None or n == 0:
        return None
    folded = folded_radius(n, mode)
    return folded if r > max(folded, FOLD_RADIUS) else None


def _period(n: int, mode: str) -> int:
    """The period of the extension, or 0 for the constant ones ("nearest", "constant", "mirror" of one voxel)."""
    if mode == "reflect":
        return 2 * n
    if mode == "mirror" and n > 1:
        return 2 * n - 2
    if mode == "wrap":
        return n
    return 0


def _fold_index(offsets: NDArray[np.int64], folded: int, period: int) -> NDArray[np.int64]:
    """Where each positive offset's tap goes in the folded kernel (a negative offset's goes to the mirror place)."""
    if period == 0:
        return np.minimum(offsets, folded)
    beyond = offsets > folded
    steps = (offsets - folded + period - 1) // period
    return np.where(beyond, offsets - period * steps, offsets)


@functools.lru_cache(maxsize=64)
def _folded_kernels(sigma: float, r: int, kernels: str, folded: int, period: int) -> Tuple[NDArray[np.float64], ...]:
    """The weights of orders 0, 1, 2 and radius ``r``, folded to radius ``folded``: each tap added into the one that sees the same value.

    The definitions of :func:`weights` (scipy's sampled kernels, and the
    exact set's corrections), by linearity: one pass over the offsets
    ``1 .. r``, a block at a time, folds the three functions ``g``,
    ``o g`` and ``o**2 g`` of the unnormalised Gaussian ``g`` and sums
    ``g``, ``o**2 g`` and ``o**4 g`` over all taps (``math.fsum`` of the
    blocks' sums); each kernel is then a combination of the folded arrays
    with scalars from those sums. Memory is proportional to the line, not to
    the radius. The bits are not scipy's: its kernel of this length sums its
    taps in another order. Cached: the filters ask for the same kernels
    several times (survey, response, every task of a dask twin).
    """
    s2 = sigma * sigma
    a = -0.5 / s2
    size = 2 * folded + 1
    # The offsets 1 .. r folded, for g, o g and o**2 g; the centre (o = 0,
    # g = 1) added at the end.
    half = [np.zeros(size), np.zeros(size), np.zeros(size)]
    sums: List[List[float]] = [[], [], []]
    for start in range(1, r + 1, _CHUNK):
        offsets = np.arange(start, min(start + _CHUNK, r + 1), dtype=np.int64)
        o = offsets.astype(np.float64)
        g = np.exp(a * o * o)
        og = o * g
        o2g = o * og
        where = folded + _fold_index(offsets, folded, period)
        for k, values in enumerate((g, og, o2g)):
            half[k] += np.bincount(where, weights=values, minlength=size)
        sums[0].append(float(np.sum(g)))
        sums[1].append(float(np.sum(o2g)))
        sums[2].append(float(np.sum(o * o * o2g)))
    # Over all taps: the centre once, each offset and its mirror image.
    s0 = math.fsum([1.0] + [2.0 * v for v in sums[0]])
    m2 = math.fsum([2.0 * v for v in sums[1]])
    m4 = math.fsum([2.0 * v for v in sums[2]])
    g_all = half[0] + half[0][::-1]
    g_all[folded] += 1.0
    og_all = half[1] - half[1][::-1]
    o2g_all = half[2] + half[2][::-1]
    # scipy's correlation weights (its kernels reversed), unnormalised:
    # g, o g / s2, (o**2 / s2**2 - 1 / s2) g.
    first = og_all / s2
    second = o2g_all / (s2 * s2) - g_all / s2
    if kernels == "scipy":
        return g_all / s0, first / s0, second / s0
    # Exact: the smoothing kernel sums to 1; the first derivative's first
    # moment is 1; the second derivative less its smoothing multiple sums to
    # 0, and its second moment is 2.
    smooth = g_all / s0
    exact1 = og_all / m2
    c = (m2 / (s2 * s2) - s0 / s2) / s0
    centred = second - c * g_all
    moment = (m4 / (s2 * s2) - m2 / s2) - c * m2
    exact2 = centred * (2.0 / moment)
    # Exactly symmetric and antisymmetric, as the fused passes require.
    return smooth, (exact1 - exact1[::-1]) / 2, (exact2 + exact2[::-1]) / 2


def scipy_kernel(sigma: float, order: int, r: int) -> NDArray[np.float64]:
    """scipy.ndimage's Gaussian (derivative) kernel at x = -r .. r, not reversed.

    The operations of scipy's own ``_gaussian_kernel1d``, in the same order.
    """
    exponent_range = np.arange(order + 1)
    sigma2 = sigma * sigma
    x = np.arange(-r, r + 1)
    phi_x: NDArray[np.float64] = np.exp(-0.5 / sigma2 * x**2)
    phi_x = cast("NDArray[np.float64]", phi_x / phi_x.sum())
    if order == 0:
        return phi_x
    q = np.zeros(order + 1)
    q[0] = 1
    derive = np.diag(exponent_range[1:], 1) + np.diag(np.ones(order) / -sigma2, -1)
    for _ in range(order):
        q = derive.dot(q)
    q = (x[:, None] ** exponent_range).dot(q)
    kernel: NDArray[np.float64] = q * phi_x
    return kernel


def weights(
    sigma: float,
    order: int,
    truncate: float,
    kernels: str = "exact",
    line: Optional[int] = None,
    mode: Optional[str] = None,
    r: Optional[int] = None,
) -> NDArray[np.float64]:
    """The correlation weights at offsets -r .. r for ``scipy.ndimage.correlate1d``.

    With ``line`` (the length of the lines the passes run along) and
    ``mode``, a kernel whose radius exceeds both the line and
    :data:`FOLD_RADIUS` is folded (:func:`folded_radius`): the passes then
    see a kernel no longer than the line needs, with the same sums up to
    rounding. sigma = 0 is no smoothing: the single weight 1 (order 0 only;
    the callers refuse a derivative there).
    """
    if sigma == 0:
        _checks.smoothing_only(sigma, order)
        return np.ones(1)
    r = radius(sigma, truncate) if r is None else r
    folded = fold_radius(r, line, mode)
    if folded is not None and mode is not None and line is not None:
        found = _folded_kernels(float(sigma), r, kernels, folded, _period(line, mode))[order]
        return found.copy()
    scipy_weights = scipy_kernel(float(sigma), order, r)[::-1]
    if kernels == "scipy":
        return np.ascontiguousarray(scipy_weights)
    smooth: NDArray[np.float64] = scipy_kernel(float(sigma), 0, r)
    smooth = (smooth + smooth[::-1]) / 2
    smooth = cast("NDArray[np.float64]", smooth / smooth.sum())
    if order == 0:
        return smooth
    offsets = np.arange(-r, r + 1, dtype=np.float64)
    w = scipy_weights
    if order % 2:
        w = (w - w[::-1]) / 2
    else:
        w = (w + w[::-1]) / 2
        w = w - w.sum() / smooth.sum() * smooth
    moment = float(np.dot(offsets**order, w))
    if r == 0 or moment == 0:
        # No tap away from the centre: no derivative can be measured.
        return np.zeros(2 * r + 1)
    factorial = 1.0 if order == 1 else 2.0
    exact: NDArray[np.float64] = w * (factorial / moment)
    return exact


def kernel_table(
    sigmas: Sequence[float],
    truncate: float,
    kernels: str,
    shape: Optional[Sequence[int]] = None,
    mode: Optional[str] = None,
    orders: int = 3,
    radii: Optional[Sequence[int]] = None,
) -> List[List[NDArray[np.float64]]]:
    """The weights of orders 0 .. orders - 1 along each axis, folded for lines of ``shape`` extended as ``mode`` says.

    Computed in the default floating-point environment. Along an axis whose
    sigma is 0 only the order-0 weight (1) is formed; its other entries are
    that same weight, never used (the filters refuse a derivative there).
    ``radii``: the kernels' radii per axis, in place of ``truncate``'s.
    The arrays are read-only and shared between calls with the same
    arguments (a stack at several scales asks for the same ones many times).
    """
    found = _kept_table(
        tuple(float(s) for s in sigmas), float(truncate), kernels, None if shape is None else tuple(int(n) for n in shape),
        mode, int(orders), None if radii is None else tuple(int(r) for r in radii),
    )
    return [list(along) for along in found]


@functools.lru_cache(maxsize=256)
def _kept_table(
    sigmas: Tuple[float, ...], truncate: float, kernels: str, shape: Optional[Tuple[int, ...]], mode: Optional[str],
    orders: int, radii: Optional[Tuple[int, ...]],
) -> Tuple[Tuple[NDArray[np.float64], ...], ...]:
    def table() -> Tuple[Tuple[NDArray[np.float64], ...], ...]:
        found = []
        for axis, sigma in enumerate(sigmas):
            line = None if shape is None else shape[axis]
            r = None if radii is None else radii[axis]
            along = [weights(sigma, order, truncate, kernels, line, mode, r) for order in range(1 if sigma == 0 else orders)]
            for w in along:
                w.flags.writeable = False
            found.append(tuple(along + [along[0]] * (orders - len(along))))
        return tuple(found)

    return _runtime.in_default_fp(table)


def reach(sigma: float, truncate: float, line: int, mode: str) -> int:
    """How far the (possibly folded) kernel reaches along a line of ``line`` voxels."""
    r = 0 if sigma == 0 else radius(sigma, truncate)
    folded = fold_radius(r, line, mode)
    return r if folded is None else folded


def correlate(
    data: NDArray[np.float32],
    sigma: float,
    axis: int,
    order: int,
    mode: str,
    cval: float,
    truncate: float,
    kernels: str,
    out: Optional[NDArray[np.float32]] = None,
    *,
    threads: Optional[int] = None,
    progress: Optional[Callable[[float], object]] = None,
    line: Optional[int] = None,
    r: Optional[int] = None,
) -> NDArray[np.float32]:
    """One pass along ``axis`` into ``out`` (a new float32 array by default).

    ``line``: the length of the volume's lines along ``axis`` that the
    kernel is folded for (see :func:`weights`), when ``data`` is a block of
    it; by default ``data``'s own. ``r``: the kernel's radius, in place of
    ``truncate``'s.

    ``cval`` is used as the double it is, as scipy extends its line buffer.
    ``out`` must be C-contiguous float32 of ``data``'s shape, not sharing
    memory with it.
    """
    if out is None:
        out = np.empty(data.shape, np.float32)
    n = data.shape[axis] if line is None else line
    w = _runtime.in_default_fp(lambda: weights(sigma, order, truncate, kernels, n, mode, r))
    _compiled.correlate1d(data, out, w, axis, mode, cval, threads=threads, progress=progress)
    return out

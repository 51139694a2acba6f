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

from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple

import numpy as np

from . import _backend

if TYPE_CHECKING:
    from numpy.typing import NDArray

KERNELS: Tuple[str, ...] = ("exact", "scipy")


def check_kernels(kernels: Any) -> str:
    if not isinstance(kernels, str) or kernels not in KERNELS:
        raise ValueError("kernels: expected 'exact' or 'scipy', got %r" % (kernels,))
    return kernels


def check_hessian_kernels(kernels: Any) -> str:
    """The ``kernels`` of the Hessian and the vesselness filters: also "skimage" (see ``_twopass``)."""
    if not isinstance(kernels, str) or kernels not in KERNELS + ("skimage",):
        raise ValueError(
            "kernels: expected 'exact' or 'scipy', got %r (or 'skimage' here: scikit-image's Hessian)" % (kernels,)
        )
    return kernels


def radius(sigma: float, truncate: float) -> int:
    """The half-width of the kernels, as scipy rounds it."""
    return int(truncate * float(sigma) + 0.5)


def scipy_kernel(sigma: float, order: int, r: int) -> NDArray[np.float64]:
    """scipy.ndimage's Gaussian (derivative) kernel at x = -r .. r, not reversed.

    The operations of scipy's own ``_gaussian_kernel1d``, in the same order.
    """
    exponent_range = np.arange(order + 1)
    sigma2 = sigma * sigma
    x = np.arange(-r, r + 1)
    phi_x: NDArray[np.float64] = np.exp(-0.5 / sigma2 * x**2)
    phi_x = phi_x / phi_x.sum()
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


def weights(sigma: float, order: int, truncate: float, kernels: str = "exact") -> NDArray[np.float64]:
    """The correlation weights at offsets -r .. r for ``scipy.ndimage.correlate1d``."""
    r = radius(sigma, truncate)
    scipy_weights = scipy_kernel(float(sigma), order, r)[::-1]
    if kernels == "scipy":
        return np.ascontiguousarray(scipy_weights)
    smooth: NDArray[np.float64] = scipy_kernel(float(sigma), 0, r)
    smooth = (smooth + smooth[::-1]) / 2
    smooth = smooth / smooth.sum()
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
) -> NDArray[np.float32]:
    """One pass along ``axis`` into ``out`` (a new float32 array by default).

    ``cval`` is used as the double it is, as scipy extends its line buffer.
    ``out`` must be C-contiguous float32 of ``data``'s shape, not sharing
    memory with it.
    """
    if out is None:
        out = np.empty(data.shape, np.float32)
    w = weights(sigma, order, truncate, kernels)
    _backend.correlate1d(data, out, w, axis, mode, cval, threads=threads, progress=progress)
    return out

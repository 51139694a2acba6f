"""Gaussian filters on the fused passes: each is a set of derivative orders and a combine step.

The compiled engine computes the passes the orders share once, plane by
plane, and combines each finished row (``voxkit._core``). Kernels of other
forms than the Gaussian's go to the one fallback, :func:`separate`: the same
passes one at a time through ``_gaussian.correlate``, then the same combine
step in NumPy float32, with the same bits.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple

import numpy as np

from . import _backend, _border, _checks, _filters, _gaussian, _hessian, _progress
from ._typing import GaussianMode, Kernels, PerAxis

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

# The (z, y, x) derivative orders of the gradient's components.
GRADIENT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


def separate(
    volume: NDArray[np.float32],
    orders: Sequence[Tuple[int, int, int]],
    sigmas: Sequence[float],
    mode: str,
    cval: float,
    truncate: float,
    kernels: str,
    *,
    threads: Optional[int] = None,
) -> List[NDArray[np.float32]]:
    """Each component by its three passes (z, y, x), one at a time: the fused passes' fallback."""
    parts = []
    for order in orders:
        data = volume
        for axis in range(3):
            data = _gaussian.correlate(data, sigmas[axis], axis, order[axis], mode, cval, truncate, kernels, threads=threads)
        parts.append(data)
    return parts


def gradient_magnitude_into(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    sigmas: Sequence[float],
    mode: str,
    cval: float,
    truncate: float,
    kernels: str,
    divisors: Optional[Sequence[np.float32]],
    *,
    threads: Optional[int] = None,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The gradient magnitude of ``volume`` into ``out`` (its shape, C-contiguous, aligned float32)."""
    table = [[_gaussian.weights(s, order, truncate, kernels) for order in range(2)] for s in sigmas]
    if _backend.gradient_magnitude(volume, out, table, mode, cval, divisors=divisors, threads=threads, progress=progress):
        return
    parts = separate(volume, GRADIENT, sigmas, mode, cval, truncate, kernels, threads=threads)
    # A float32 sum in the output, axis by axis, then its square root.
    for index, part in enumerate(parts):
        if divisors is not None:
            np.divide(part, divisors[index], out=part)
        np.multiply(part, part, out=part)
        if index == 0:
            out[...] = part
        else:
            np.add(out, part, out=out)
    np.sqrt(out, out=out)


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
    volume : array_like, 3-D (z, y, x) or 2-D (y, x)
        Real values; converted to float32 and filtered in float32. A 2-D
        image gives scipy's 2-D ``gaussian_gradient_magnitude`` (bit for bit
        with ``kernels="scipy"``); ``sigma`` and ``spacing`` then have one or
        two numbers.
    sigma : float or sequence of 3 floats
        The Gaussian's standard deviation, one for all axes or one per array
        axis (z, y, x); in voxels, or in the units of ``spacing``.
    spacing : float or sequence of 3 floats, optional
        The voxel size per array axis (z, y, x). With it, ``sigma`` is
        physical and each derivative is per physical unit (divided by its
        axis's spacing, a float32 division, before it is squared).
    mode : {"reflect", "constant", "nearest", "mirror", "wrap"}, optional
        How the volume is extended beyond its edges (scipy.ndimage's meanings).
    cval : float, optional
        The value beyond the edges with ``mode="constant"``, used as the
        double it is.
    truncate : float, optional
        Kernels reach ``truncate`` standard deviations, as in scipy.
    kernels : {"exact", "scipy"}, optional
        The derivative kernels, as for :func:`hessian`: "exact" (default),
        whose first derivative is 0 on constants and 1 on a unit ramp, or
        "scipy", scipy's sampled kernels as they are.
    out : numpy.ndarray, optional
        A writable, C-contiguous float32 array of the volume's shape for the
        result; left as it was when the call is refused.
    threads : int, optional
        At most this many threads; None or 0: the default count. The result
        is the same bits at every count.
    progress : callable or bool, optional
        A callable receiving the finished fraction, ``True`` for a bar,
        ``False`` for nothing; by default a bar for long calls in an
        interactive session.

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
        for bit.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:20, :20, :20].astype(np.float32)
    >>> g = voxkit.gaussian_gradient_magnitude(3 * x + 4 * y, 1.0)   # |(0, 4, 3)| = 5
    >>> round(float(g[10, 10, 10]), 3)
    5.0
    """
    threads = _hessian.check_threads(threads)
    _checks.progress(progress)
    vol = _checks.image(volume, dask_twin="gaussian_gradient_magnitude_dask")
    if vol.ndim == 2:
        return gradient_magnitude_2d(vol, sigma, spacing, mode, cval, truncate, kernels, out, threads, progress)
    sigmas = _hessian.sigmas_in_voxels(sigma, spacing)
    edges = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(cval)
    t = _hessian.check_truncate(truncate)
    weights = _gaussian.check_kernels(kernels)
    divisors = axis_scales(spacing)
    if out is not None:
        _filters.check_out(out, vol.shape)
    # Straight into out unless it is unaligned, which the compiled call
    # refuses; an out sharing memory with the volume is read from a copy there.
    direct = out is not None and out.flags.aligned
    result = out if direct and out is not None else np.empty(vol.shape, np.float32)
    seconds = _hessian.derivative_seconds(vol.shape, sigmas, t, threads) / 2
    with _progress.reporting(progress, "voxkit.gaussian_gradient_magnitude", seconds) as part:
        gradient_magnitude_into(vol, result, sigmas, edges, fill, t, weights, divisors, threads=threads, progress=part(0))
    if out is None or result is out:
        return result
    out[...] = result
    return out


# The (z, y, x) derivative orders of a plane's gradient.
GRADIENT_2D = ((0, 1, 0), (0, 0, 1))


def gradient_magnitude_2d(
    image: NDArray[np.float32],
    sigma: Any,
    spacing: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    out: Optional[NDArray[np.float32]],
    threads: Optional[int],
    progress: Any,
) -> NDArray[np.float32]:
    """:func:`gaussian_gradient_magnitude` of a 2-D image: the y and x derivatives of the plane, then the
    float32 sum of their squares in that order and its square root, as scipy's 2-D call computes them."""
    from . import _planar

    sigmas = _hessian.sigmas_per_axis(sigma, spacing, 2)
    edges = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(cval)
    t = _hessian.check_truncate(truncate)
    weights = _gaussian.check_kernels(kernels)
    step = None if spacing is None else _checks.per_axis_of(spacing, "spacing", _checks.per_axis_what(2), 2)
    if out is not None:
        _filters.check_out(out, image.shape)
    plane = np.ascontiguousarray(image)[None]
    parts = [np.empty(plane.shape, np.float32) for _ in GRADIENT_2D]
    table = _planar.kernel_table(sigmas, t, weights)
    divisors = None if step is None else [np.float32(d) for d in step]
    seconds = _hessian.derivative_seconds(plane.shape, (0.0,) + sigmas, t, threads) / 5
    with _progress.reporting(progress, "voxkit.gaussian_gradient_magnitude", seconds) as part:
        if not _backend.gaussian_components(
            plane, parts, GRADIENT_2D, table, edges, fill, 0, divisors=divisors, threads=threads, progress=part(0)
        ):
            for index, (piece, order) in enumerate(zip(parts, GRADIENT_2D)):
                along_y = _gaussian.correlate(plane, sigmas[0], 1, order[1], edges, fill, t, weights, threads=threads)
                _gaussian.correlate(along_y, sigmas[1], 2, order[2], edges, fill, t, weights, piece, threads=threads)
                if divisors is not None:
                    np.divide(piece, divisors[index], out=piece)
    gy, gx = parts[0][0], parts[1][0]
    result = np.multiply(gy, gy)
    np.multiply(gx, gx, out=gx)
    np.add(result, gx, out=result)
    np.sqrt(result, out=result)
    if out is None:
        return result
    out[...] = result
    return out


def axis_scales(spacing: Optional[PerAxis]) -> Optional[List[np.float32]]:
    """The float32 divisor of the first derivative along each axis, or None in voxels."""
    if spacing is None:
        return None
    step = _checks.per_axis(spacing, "spacing", "a positive number or three")
    return [np.float32(s) for s in step]


def _gradient_magnitude_block(
    block: NDArray[np.float32], *, sigmas: Any, mode: str, cval: float, truncate: float, divisors: Any, kernels: str
) -> NDArray[np.float32]:
    out = np.empty(block.shape, np.float32)
    # One thread per task, as for the other dask filters.
    gradient_magnitude_into(
        np.ascontiguousarray(block, np.float32), out, sigmas, mode, cval, truncate, kernels, divisors, threads=1
    )
    return out


def _gradient_magnitude_block_2d(block: NDArray[np.float32], **arguments: Any) -> NDArray[np.float32]:
    return gradient_magnitude_2d(
        np.ascontiguousarray(block[0], np.float32), out=None, threads=1, progress=False, **arguments
    )[None]


def gaussian_gradient_magnitude_dask(
    volume: Any,
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
) -> Any:
    """:func:`gaussian_gradient_magnitude` of a dask volume, chunk by chunk.

    Arguments as there; the result is bit for bit that of the in-memory call
    on the whole volume, whatever the chunking. Chunks are extended by the
    kernels' half-widths from their neighbours, and beyond the faces as
    ``mode`` extends the volume (see :func:`hessian_dask`).

    Returns
    -------
    dask.array.Array
        Lazy, float32, the volume's shape.

    Examples
    --------
    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> voxkit.gaussian_gradient_magnitude_dask(volume, 1.5).dtype
    dtype('float32')
    """
    from . import _dask, _halo

    vol = _dask.as_dask_image(volume, "volume")
    if vol.ndim == 2:
        sig2 = _hessian.sigmas_per_axis(sigma, spacing, 2)
        t2 = _hessian.check_truncate(truncate)
        edges2 = _border.check_mode(mode, _border.GAUSSIAN_MODES)
        fill2 = _border.check_cval64(cval)
        _gaussian.check_kernels(kernels)
        return _halo.map_halo(
            _gradient_magnitude_block_2d, vol[None], (0,) + tuple(_gaussian.radius(s, t2) for s in sig2),
            "none" if edges2 == "constant" else edges2, fill2, name="gaussian-gradient-magnitude-2d",
            sigma=sigma, spacing=spacing, mode=edges2, cval=fill2, truncate=t2, kernels=kernels,
        )[0]
    sigmas = _hessian.sigmas_in_voxels(sigma, spacing)
    edges = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(cval)
    t = _hessian.check_truncate(truncate)
    weights = _gaussian.check_kernels(kernels)
    return _halo.map_halo(
        _gradient_magnitude_block, vol, _hessian.radii(sigmas, t), "none" if edges == "constant" else edges, fill,
        name="gaussian-gradient-magnitude",
        sigmas=sigmas, mode=edges, cval=fill, truncate=t, divisors=axis_scales(spacing), kernels=weights,
    )

"""Multi-scale vesselness and blobness from the Hessian's eigenvalues.

Per scale: the Hessian of the Gaussian-smoothed volume (:func:`hessian`), its
eigenvalues from the compiled eigen-solver, one slab of planes at a time so
that no more than a slab's eigen-analysis is held at once (no float64 stack of
3x3 matrices), then the measure; the result is the voxel-wise maximum over the
scales.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from . import _border, _checks, _progress
from ._hessian import ORDERS, Hessian, check_truncate, derivatives, eigen_block, sigmas_in_voxels
from ._typing import GaussianMode, PerAxis

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

F32 = np.float32
# Planes of eigen-analysis held at once.
_SLAB = 8

# A measure takes eigenvalues, (3, ...) largest first by signed value, and
# returns the response of each voxel.
Measure = Callable[["NDArray[np.float32]"], "NDArray[np.float32]"]


def _scales(sigmas: Any) -> List[Any]:
    try:
        scales = list(sigmas)
    except TypeError:
        scales = [sigmas]
    if not scales:
        raise ValueError("sigmas: expected at least one scale, got %r" % (sigmas,))
    return scales


def _max_over_scales(
    volume: ArrayLike,
    sigmas: Any,
    black: bool,
    spacing: Optional[PerAxis],
    mode: str,
    cval: float,
    truncate: float,
    measure: Measure,
    screen: Callable[[Sequence["NDArray[np.float32]"]], "NDArray[np.bool_]"],
    prepare: Optional[Callable[[Hessian], None]] = None,
    finish: Optional[Callable[["NDArray[np.float32]"], None]] = None,
    *,
    threads: Optional[int] = None,
    progress: Any = None,
    name: str = "vesselness",
) -> NDArray[np.float32]:
    """The maximum over the scales of measure(eigenvalues of sigma**2 * H), dark structures.

    ``screen`` tells from the six components which voxels may respond: the
    others are set to 0 without eigen-analysis, the costliest step, so
    ``measure`` must give 0 there.

    Bright structures are found as dark ones of the negated volume, as
    scikit-image does. ``prepare`` sees each scale's normalised Hessian before
    its eigen-analysis; ``finish`` may rescale one scale's response in place
    before the maximum is taken.
    """
    vol = _checks.volume(volume)
    mode = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = float(_border.check_cval(cval))
    t = check_truncate(truncate)
    if not black:
        vol, fill = np.negative(vol), -fill
    scales = _scales(sigmas)
    best = np.zeros(vol.shape, F32)
    # Progress: per scale, one step for the derivatives and one per slab.
    slabs = range(0, vol.shape[0], _SLAB)
    steps = len(scales) * (1 + len(slabs))
    seconds = 2 * _progress.eigen_seconds(vol.size * len(scales), threads)
    with _progress.reporting(progress, "voxkit." + name, seconds, calls=steps) as part:
        reached = [0.0]

        def step(index: int) -> Any:
            # The callback of step `index`, reporting only fractions above
            # the last one, so that skipped slabs keep the reports increasing.
            target = part(index)
            if target is None:
                return None

            def report(fraction: float) -> None:
                value = (index + fraction) / steps
                if value > reached[0]:
                    reached[0] = value
                    target(fraction)

            return report

        def done(index: int) -> None:
            report = step(index)
            if report is not None:
                report(1.0)

        index = 0
        for sigma in scales:
            # Scale normalisation: sigma_i * sigma_j * H_ij with the scale in
            # voxels along each axis, which is s**2 * H in the units of spacing
            # for a physical scale s.
            sig = sigmas_in_voxels(sigma, spacing)
            h = derivatives(vol, sig, mode, fill, t, [F32(1.0 / _product(sig, o)) for o in ORDERS], threads=threads)
            if prepare is not None:
                prepare(h)
            done(index)
            index += 1
            response = np.zeros(vol.shape, F32)
            for start in slabs:
                part_ = slice(start, start + _SLAB)
                six = [c[part_] for c in h]
                keep = screen(six)
                run = dict(threads=threads, progress=step(index) or False)
                if keep.all():
                    response[part_] = measure(eigen_block(*six, **run)[0])
                elif keep.any():
                    values = eigen_block(*(np.ascontiguousarray(c[keep]).reshape(1, 1, -1) for c in six), **run)[0]
                    response[part_][keep] = measure(values[:, 0, 0])
                done(index)
                index += 1
            del h
            if finish is not None:
                finish(response)
            np.maximum(best, response, out=best)
    return best


def characteristic(six: Sequence[NDArray[np.float32]]) -> Tuple[Any, Any, Any]:
    """The coefficients (trace, sum of principal 2x2 minors, determinant) in float64.

    ``det(t I - H) = t**3 - trace t**2 + minors t - det``.
    """
    a, b, d, c, e, f = (np.asarray(x, np.float64) for x in six)
    trace = a + d + f
    minors = a * d - b * b + a * f - c * c + d * f - e * e
    det = a * (d * f - e * e) - b * (b * f - e * c) + c * (b * e - d * c)
    return trace, minors, det


def count_above(coefficients: Tuple[Any, Any, Any], t: Any = 0.0) -> NDArray[np.int8]:
    """How many eigenvalues exceed t, from the characteristic polynomial alone.

    The characteristic polynomial of a symmetric matrix has only real roots,
    so by Descartes' rule its number of roots above t is the number of sign
    changes of the coefficients of ``p(u + t)`` in u (zeros skipped). In
    float64, only eigenvalues within about 1e-16 of the matrix's magnitude of
    t can be counted on the wrong side; the float32 eigen-solver is not closer.
    """
    trace, minors, det = coefficients
    # p(u + t) = u**3 + (3t - trace) u**2 + (3t**2 - 2 trace t + minors) u + p(t)
    shifted = (3 * t - trace, (3 * t - 2 * trace) * t + minors, ((t - trace) * t + minors) * t - det)
    count = np.zeros(np.shape(trace), np.int8)
    last = np.ones(np.shape(trace), np.int8)
    for coefficient in shifted:
        sign = np.sign(coefficient).astype(np.int8)
        change = (sign != 0) & (sign != last)
        count += change
        np.copyto(last, sign, where=sign != 0)
    return count


def _product(sigmas: Sequence[float], order: Sequence[int]) -> float:
    """sigma_i * sigma_j for the component with these derivative orders."""
    return float(np.prod([s**k for s, k in zip(sigmas, order)]))


def _at_least(n: int) -> Callable[[Sequence[NDArray[np.float32]]], NDArray[np.bool_]]:
    """A screen keeping the voxels with at least n positive eigenvalues."""

    def screen(six: Sequence[NDArray[np.float32]]) -> NDArray[np.bool_]:
        keep: NDArray[np.bool_] = count_above(characteristic(six)) >= n
        return keep

    return screen


def _meijering_screen(a: float) -> Callable[[Sequence[NDArray[np.float32]]], NDArray[np.bool_]]:
    """A screen dropping the voxels where meijering's response is 0."""

    def screen(six: Sequence[NDArray[np.float32]]) -> NDArray[np.bool_]:
        # With l_i = (1 - a) e_i + a tr (a < 1 keeps the order), the response
        # is 0 where l_max <= 0, i.e. where no eigenvalue exceeds
        # -a tr / (1 - a), and where l_max + l_min = (1 + a) tr - (1 - a) e_mid
        # < 0, i.e. where two exceed tr (1 + a) / (1 - a). A margin of 1e-6 of
        # the matrix's norm keeps the voxels where rounding could decide.
        if not a < 1:
            return np.ones(six[0].shape, bool)
        coefficients = characteristic(six)
        hzz, hyz, hyy, hxz, hxy, hxx = (np.asarray(x, np.float64) for x in six)
        margin = 1e-6 * np.sqrt(hzz**2 + hyy**2 + hxx**2 + 2 * (hyz**2 + hxz**2 + hxy**2))
        trace = coefficients[0] / (1 - a)
        keep: NDArray[np.bool_] = count_above(coefficients, trace * -a - margin) >= 1
        keep &= count_above(coefficients, trace * (1 + a) + margin) < 2
        return keep

    return screen


def _by_magnitude(values: NDArray[np.float32]) -> NDArray[np.float32]:
    """Eigenvalues sorted by increasing magnitude along axis 0."""
    sorted_: NDArray[np.float32] = np.take_along_axis(values, np.argsort(np.abs(values), axis=0, kind="stable"), 0)
    return sorted_


def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    alpha: float = 0.5,
    beta: float = 0.5,
    gamma: Optional[float] = None,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Frangi's vesselness, multi-scale with scale-normalised derivatives.

    The parameters mean what they mean in ``skimage.filters.frangi``. With the
    eigenvalues of ``sigma**2 * H`` sorted by magnitude, ``|l1| <= |l2| <= |l3|``
    and ``l2, l3`` clipped below at 1e-10 (which zeroes the response unless
    both are positive, i.e. a dark tube),
    ``Ra = l2 / l3``, ``Rb = |l1| / sqrt(l2 * l3)``, ``S = sqrt(l1**2 + l2**2 + l3**2)``,
    the response is ``(1 - exp(-Ra**2 / (2 alpha**2))) * exp(-Rb**2 / (2 beta**2))
    * (1 - exp(-S**2 / (2 gamma**2)))``, and the result its maximum over the scales.

    Parameters
    ----------
    volume : array_like, 3-D (z, y, x)
        Real values, filtered in float32.
    sigmas : iterable of float
        The scales, Gaussian standard deviations in voxels (in the units of
        ``spacing`` when it is given).
    alpha, beta : float
        Sensitivity to plate-likeness (Ra) and to blob-likeness (Rb).
    gamma : float, optional
        Sensitivity to structureness; default: half the largest S at the first scale.
    black_ridges : bool
        True (default) finds dark tubes, False bright ones.
    spacing : float or sequence of 3 floats, optional
        The voxel size along (z, y, x).
    mode, cval, truncate
        As in :func:`hessian`.
    threads, progress : optional
        As in :func:`average`: at most this many threads for the
        eigen-analysis, and a callable, ``True`` for a bar or ``False``; the
        fraction covers the derivatives and the eigen-analysis of every scale.

    Returns
    -------
    numpy.ndarray
        float32 in [0, 1], the volume's shape.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)   # bright, along z
    >>> v = voxkit.frangi(tube, sigmas=[1, 2, 3], black_ridges=False)
    >>> bool(v[12, 12, 12] > 10 * v[12, 4, 4])
    True
    """
    g: List[float] = [] if gamma is None else [float(gamma)]

    def structureness(h: Hessian) -> None:
        # scikit-image's default: half the largest S at the first scale. S is
        # the Frobenius norm of the matrix, so the eigenvalues are not needed.
        if not g:
            frob = h.hzz**2 + h.hyy**2 + h.hxx**2 + F32(2) * (h.hyz**2 + h.hxz**2 + h.hxy**2)
            peak = float(np.sqrt(np.max(frob))) if frob.size else 0.0
            g.append(peak / 2 if peak > 0 else 1.0)

    def measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
        l1, l2, l3 = _by_magnitude(values)
        l2 = np.maximum(l2, F32(1e-10))
        l3 = np.maximum(l3, F32(1e-10))
        ra = l2 / l3
        rb = np.abs(l1) / np.sqrt(l2 * l3)
        out = F32(1) - np.exp(-(ra * ra) / F32(2 * alpha * alpha))
        out *= np.exp(-(rb * rb) / F32(2 * beta * beta))
        out *= F32(1) - np.exp(-(l1 * l1 + l2 * l2 + l3 * l3) / F32(2 * g[0] * g[0]))
        result: NDArray[np.float32] = out
        return result

    return _max_over_scales(volume, sigmas, black_ridges, spacing, mode, cval, truncate, measure, _at_least(2), structureness,
                            threads=threads, progress=progress, name="frangi")


def sato(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Sato's tubeness, multi-scale with scale-normalised derivatives.

    As ``skimage.filters.sato``: with the eigenvalues of ``sigma**2 * H``
    ordered ``l1 >= l2 >= l3``, the response is ``sqrt(max(l1, 0) * max(l2, 0))``
    (large for a dark tube, whose two cross-section curvatures are positive),
    and the result its maximum over the scales. Parameters as in :func:`frangi`.

    Returns
    -------
    numpy.ndarray
        float32, non-negative, the volume's shape.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)
    >>> t = voxkit.sato(tube, sigmas=[1, 2], black_ridges=False)
    >>> int(np.argmax(t[12, :, 12])), int(np.argmax(t[12, 12, :]))
    (12, 12)
    """

    def measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
        out: NDArray[np.float32] = np.sqrt(np.maximum(values[0], F32(0)) * np.maximum(values[1], F32(0)))
        return out

    return _max_over_scales(volume, sigmas, black_ridges, spacing, mode, cval, truncate, measure, _at_least(2),
                            threads=threads, progress=progress, name="sato")


def meijering(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    alpha: Optional[float] = None,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Meijering's neuriteness, multi-scale, each scale normalised to a maximum of 1.

    As ``skimage.filters.meijering``: from the eigenvalues ``e_i`` of the
    Hessian, ``l_i = e_i + alpha * sum_{j != i} e_j``; the response is the
    ``l_i`` of largest magnitude, clipped below at 0 and divided by its maximum
    over the volume at that scale (which also makes any derivative scale
    normalisation irrelevant); the result is the maximum over the scales.

    Parameters
    ----------
    alpha : float, optional
        Default 1/4 (scikit-image's ``1 / (ndim + 1)``).
    volume, sigmas, black_ridges, spacing, mode, cval, truncate, threads, progress
        As in :func:`frangi`.

    Returns
    -------
    numpy.ndarray
        float32 in [0, 1], the volume's shape.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)
    >>> float(voxkit.meijering(tube, sigmas=[1, 2], black_ridges=False).max())
    1.0
    """
    a = F32(0.25 if alpha is None else alpha)

    def measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
        total = values[0] + values[1] + values[2]
        mixed = values + a * (total - values)
        picked = np.take_along_axis(mixed, np.argmax(np.abs(mixed), axis=0)[None], 0)[0]
        out: NDArray[np.float32] = np.maximum(picked, F32(0))
        return out

    def to_unit_max(response: NDArray[np.float32]) -> None:
        peak = response.max() if response.size else 0
        if peak > 0:
            response /= peak

    return _max_over_scales(
        volume, sigmas, black_ridges, spacing, mode, cval, truncate, measure, _meijering_screen(float(a)),
        finish=to_unit_max, threads=threads, progress=progress, name="meijering",
    )


def blobness(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    black_blobs: bool = False,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """A blob measure: the geometric mean of the three curvatures where all agree.

    With the eigenvalues of ``sigma**2 * H`` ordered ``l1 >= l2 >= l3``, a bright
    blob has all three negative; the response is ``cbrt(-l1 * -l2 * -l3)`` there
    and 0 elsewhere, and the result its maximum over the scales. At the
    centre of a Gaussian blob of standard deviation ``w`` the response is
    largest at the scale ``sigma = w * sqrt(2/3)``.

    Parameters
    ----------
    black_blobs : bool
        False (default) finds bright blobs, True dark ones.
    volume, sigmas, spacing, mode, cval, truncate, threads, progress
        As in :func:`frangi`.

    Returns
    -------
    numpy.ndarray
        float32, non-negative, the volume's shape.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:21, :21, :21]
    >>> blob = np.exp(-((z - 10.0) ** 2 + (y - 10.0) ** 2 + (x - 10.0) ** 2) / 8).astype(np.float32)
    >>> b = voxkit.blobness(blob, sigmas=[1, 2, 3])
    >>> np.unravel_index(int(np.argmax(b)), b.shape)
    (10, 10, 10)
    """

    def measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
        # Dark blobs of the (possibly negated) volume: all three positive.
        out: NDArray[np.float32] = np.where(values[2] > 0, np.cbrt(values[0] * values[1] * values[2]), F32(0))
        return out

    return _max_over_scales(volume, sigmas, black_blobs, spacing, mode, cval, truncate, measure, _at_least(3),
                            threads=threads, progress=progress, name="blobness")

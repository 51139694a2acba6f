"""The per-block step of the vesselness filters, compiled: eigenvalues, measure and running maximum in one call.

:func:`fold` computes one scale's measure of a block of normalised Hessian
components and folds it into the running maximum over the scales; :func:`survey`
gives the block's largest value of what a filter must know of every scale
before the first fold (Frangi's structureness, Meijering's raw maximum).

Per voxel the eigenvalues are those of ``voxkit.hessian_eigen`` (the same bits)
and the measure is that of the NumPy references below (``frangi_measure``,
``sato_measure``, ``meijering_measure``, ``blob_measure``), evaluated in double
with the same operations in the same order and rounded once to float32. Sato
and Meijering are the NumPy measures' bits exactly; Frangi and blobness use
the engine's own ``exp``, ``expm1`` and ``cbrt`` (the same bits on every
machine, within one ulp of the correctly rounded value in double), so they
are within one float32 ulp of the NumPy measures and the same bits on every
machine, instruction set and thread count. Bright and dark polarity is the
caller's (a negated volume).
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import progress as _progress
from .._base import runtime as _runtime
from . import compiled as _compiled

if TYPE_CHECKING:
    from numpy.typing import NDArray


#: The measures :func:`fold` computes.
MEASURES = ("frangi", "sato", "meijering", "blobness", "jerman")


#: What :func:`survey` finds.
SURVEYS = ("structureness", "meijering", "jerman")


def fold(
    six: Sequence[NDArray[np.float32]],
    best: NDArray[np.float32],
    *,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[NDArray[np.float32]] = None,
    floor: float = 0.0,
    threads: Optional[int] = None,
    progress: Any = None,
    direction: Optional[NDArray[np.float32]] = None,
) -> None:
    """Fold one scale's measure of a block into the running maximum ``best``, in place.

    Parameters
    ----------
    six : sequence of 6 arrays
        The normalised Hessian components (hzz, hyz, hyy, hxz, hxy, hxx) of one
        block, float32, C-contiguous, one shape (others are converted).
    best : numpy.ndarray
        float32, C-contiguous, the components' shape: the running maximum.
    measure : str
        One of :data:`MEASURES`.
    params : sequence of float
        ``(alpha, beta, gamma)`` for "frangi"; ``(a, d)`` for "meijering", the
        response being the raw one divided by ``d > 0`` (the scale's largest
        raw response, :func:`survey`; 1 leaves it as it is); ``(threshold,)``
        for "jerman" (:func:`jerman_params`); ``()`` for "sato" and "blobness".
    first : bool
        True: ``best = r`` (and ``best_scale = scale``). False: ``best =
        maximum(best, r)``, NaN where either is NaN, and ``best_scale = scale``
        where ``r > best`` strictly (a tie keeps the earlier scale).
    scale : float
        Stored into ``best_scale``, rounded to float32.
    best_scale : numpy.ndarray, optional
        float32, C-contiguous, the components' shape.
    floor : float
        The noise floor (``_multiscale.noise_floor``): a voxel whose six
        components are all within it in magnitude responds 0. 0 (default): off.
    direction : numpy.ndarray, optional
        float32, shape ``(3,) +`` the components' shape, each component
        C-contiguous: the direction at the best scale, updated where
        ``best_scale`` is (see ``_core.vessel.vesselness_fold``).
    threads, progress : optional
        As in :func:`voxkit.average`.

    Notes
    -----
    ``r`` is the measure of the voxel's eigenvalues evaluated in double and
    rounded once to float32. Meijering's raw response is rounded to float32
    and divided by ``d`` rounded to float32, as the float32 normalisation of
    each scale has always divided it: the same bits as before.

    Examples
    --------
    >>> import numpy as np
    >>> from voxkit._kernels import measures as _measures
    >>> six = [np.full((2, 2, 2), v, np.float32) for v in (2, 0, 1, 0, 0, -1)]   # eigenvalues 2, 1, -1
    >>> best = np.empty((2, 2, 2), np.float32)
    >>> _measures.fold(six, best, measure="sato", params=(), first=True, scale=1.0)
    >>> float(best[0, 0, 0]) == float(np.float32(np.sqrt(2.0)))
    True
    """
    _checks.one_of(measure, "measure", MEASURES)
    components = _checks.measure_components(six)
    shape = components[0].shape
    _checks.measure_output(best, "best", shape)
    if best_scale is not None:
        _checks.measure_output(best_scale, "best_scale", shape)
    if direction is not None:
        for axis in range(3):
            _checks.measure_output(direction[axis], "direction[%d]" % axis, shape)
    first = _checks.flag(first, "first")
    threads = _checks.check_threads(threads)
    _checks.check_progress(progress)
    seconds = _progress.eigen_seconds(int(np.prod(shape)), threads)
    with _progress.reporting(progress, "voxkit." + measure, seconds) as part:
        _compiled.vesselness_fold(
            components,
            best,
            measure=measure,
            params=tuple(params),
            first=first,
            scale=float(scale),
            best_scale=best_scale,
            floor=floor,
            direction=direction,
            threads=threads,
            progress=part(0),
        )


def survey(
    six: Sequence[NDArray[np.float32]],
    *,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
) -> float:
    """The largest value over one block's voxels, NaN ignored (0.0 when there is none).

    ``kind="structureness"`` (``params=()``): ``S = sqrt(hzz² + hyy² + hxx² +
    2 (hyz² + hxz² + hxy²))`` in double (Frangi's default gamma is half the
    largest S over all scales). ``kind="meijering"`` (``params=(a,)``):
    Meijering's raw response, before any divisor, in double. ``kind="jerman"``
    (``params=()``): the eigenvalue of largest magnitude (:func:`jerman_peak`).
    Voxels whose six
    components are all within ``floor`` in magnitude are left out.

    Examples
    --------
    >>> import numpy as np
    >>> from voxkit._kernels import measures as _measures
    >>> six = [np.full((1, 1, 3), v, np.float32) for v in (2, 0, 1, 0, 0, -1)]
    >>> _measures.survey(six, kind="structureness") == float(np.sqrt(6.0))
    True
    """
    _checks.one_of(kind, "kind", SURVEYS)
    components = _checks.measure_components(six)
    return _compiled.vesselness_survey(
        components, kind=kind, params=tuple(params), floor=floor, threads=_checks.check_threads(threads)
    )


F32 = np.float32


def _by_magnitude(values: NDArray[Any]) -> NDArray[Any]:
    """Eigenvalues (largest first) sorted by increasing magnitude along axis 0, ties by increasing value."""
    ascending = values[::-1]
    sorted_: NDArray[Any] = np.take_along_axis(ascending, np.argsort(np.abs(ascending), axis=0, kind="stable"), 0)
    return sorted_


def _with_nan(out: NDArray[np.float64], values: NDArray[Any]) -> NDArray[np.float32]:
    """``out`` in float32, NaN wherever an eigenvalue is NaN."""
    out[np.isnan(values).any(axis=0)] = np.nan
    result: NDArray[np.float32] = out.astype(F32)
    return result


def frangi_measure(values: NDArray[np.float32], alpha: float, beta: float, gamma: float) -> NDArray[np.float32]:
    """Frangi's response of each voxel from its eigenvalues (largest first), evaluated in float64."""
    l1, l2, l3 = _by_magnitude(np.asarray(values, np.float64))
    tube = (l2 > 0) & (l3 > 0)
    p2, p3 = np.where(tube, l2, 1.0), np.where(tube, l3, 1.0)
    with np.errstate(over="ignore", under="ignore", divide="ignore"):
        ra2 = (p2 / p3) ** 2
        rb2 = l1 * l1 / (p2 * p3)
        s2 = l1 * l1 + l2 * l2 + l3 * l3
        out = -np.expm1(-ra2 / (2 * alpha * alpha))
        out *= np.exp(-rb2 / (2 * beta * beta))
        out *= -np.expm1(-(s2 / (gamma * gamma)) / 2)
    return _with_nan(np.where(tube, out, 0.0), values)


def sato_measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
    """Sato's response from the eigenvalues (largest first)."""
    v = np.asarray(values, np.float64)
    return _with_nan(np.sqrt(np.maximum(v[0], 0.0) * np.maximum(v[1], 0.0)), values)


def meijering_measure(values: NDArray[np.float32], a: float) -> NDArray[np.float32]:
    """Meijering's response (before the per-scale normalisation) from the eigenvalues (largest first)."""
    v = np.asarray(values, np.float64)
    total = v[0] + v[1] + v[2]
    mixed = v + a * (total - v)
    # The first of equal magnitudes: l_max against an l_min of its size.
    picked = np.take_along_axis(mixed, np.argmax(np.abs(mixed), axis=0)[None], 0)[0]
    return _with_nan(np.maximum(picked, 0.0), values)


def _jerman(l2: NDArray[np.float64], l3: NDArray[np.float64], threshold: float) -> NDArray[np.float64]:
    """Jerman's response from the eigenvalues of middle (l2) and largest (l3) magnitude, in float64.

    The regularised ``rho`` is l3 above the threshold, the threshold where
    ``0 < l3 <= threshold``, 0 where ``l3 <= 0``; the response is 0 unless
    ``l2 > 0`` and ``rho > 0``, 1 where ``l2 >= rho / 2 > 0``, else
    ``l2**2 * (rho - l2) * (3 / (l2 + rho))**3``, the cube as two products.
    """
    rho = np.where(l3 > threshold, l3, np.where(l3 > 0, threshold, 0.0))
    respond = (l2 > 0) & (rho > 0)
    half = rho / 2
    one = respond & (half > 0) & (l2 >= half)
    with np.errstate(all="ignore"):
        q = 3.0 / (l2 + rho)
        out = l2 * l2 * (rho - l2) * (q * q * q)
    found: NDArray[np.float64] = np.where(one, 1.0, np.where(respond, out, 0.0))
    return found


def jerman_measure(values: NDArray[np.float32], threshold: float) -> NDArray[np.float32]:
    """Jerman's response of each voxel from its eigenvalues (largest first), evaluated in float64.

    Sorted by magnitude as for Frangi, ``|l1| <= |l2| <= |l3|``; ``threshold``
    is tau times the scale's largest l3 (:func:`jerman_params`).
    """
    _, l2, l3 = _by_magnitude(np.asarray(values, np.float64))
    return _with_nan(_jerman(l2, l3, threshold), values)


def _planar_large(values: NDArray[Any]) -> NDArray[np.float64]:
    """The 2-D eigenvalue of larger magnitude (of equal magnitudes the larger value)."""
    v = np.asarray(values, np.float64)
    large: NDArray[np.float64] = np.where(np.abs(v[1]) > np.abs(v[0]), v[1], v[0])
    return large


def jerman_planar_measure(values: NDArray[np.float64], threshold: float) -> NDArray[np.float32]:
    """The 2-D form from the eigenvalues (l1 >= l2, ``_planar.eigen64``): the larger magnitude regularised against itself."""
    large = _planar_large(values)
    return _with_nan(_jerman(large, large, threshold), values)


def jerman_peak(values: NDArray[Any]) -> float:
    """What ``survey(kind="jerman")`` finds: the largest eigenvalue of largest magnitude, NaN ignored, at least 0.

    ``values``: the eigenvalues, largest first, (3, ...) of a volume's voxels
    or (2, ...) of a 2-D image's pixels.
    """
    v = np.asarray(values, np.float64)
    large = _by_magnitude(v)[2] if len(v) == 3 else _planar_large(v)
    large = np.where(np.isnan(v).any(axis=0), np.nan, large)
    return float(np.fmax.reduce(large, axis=None, initial=0.0))


def blob_measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
    """The blob response from the eigenvalues (largest first): all three positive."""
    v = np.asarray(values, np.float64)
    return _with_nan(np.where(v[2] > 0, np.cbrt(v[0] * v[1] * v[2]), 0.0), values)


# ---- what each measure's declaration computes from its arguments and the surveys ----


@_runtime.default_fp
def frangi_gamma(chosen: Optional[float], peaks: Sequence[float]) -> float:
    """The gamma used: the one given, or half the largest structureness over all scales."""
    if chosen is not None:
        return chosen
    peak = max(peaks, default=0.0)
    # A volume without structure (S = 0 everywhere): any gamma gives 0.
    return peak / 2 if 0 < peak < math.inf else 1.0


def frangi_survey(own: _checks.FrangiArgs) -> Optional[Tuple[str, Tuple[float, ...]]]:
    # The largest S over all scales: S is the Frobenius norm of the matrix,
    # so the eigenvalues are not needed.
    return ("structureness", ()) if own.gamma is None else None


def frangi_scales(own: _checks.FrangiArgs, peaks: Sequence[float], scales: int) -> List[Tuple[float, ...]]:
    return [(own.alpha, own.beta, frangi_gamma(own.gamma, peaks))] * scales


def frangi_extra(own: _checks.FrangiArgs, peaks: Sequence[float]) -> Optional[float]:
    return frangi_gamma(own.gamma, peaks) if own.return_gamma else None


def no_survey(own: Any) -> None:
    return None


def no_scale_params(own: Any, peaks: Sequence[float], scales: int) -> List[Tuple[float, ...]]:
    return [()] * scales


def no_extra(own: Any, peaks: Sequence[float]) -> None:
    return None


def meijering_params(a: float, peak: float) -> Tuple[float, float]:
    """The fold's parameters of one scale of meijering: ``a``, and the divisor.

    The divisor is the largest raw response of the scale that is not NaN; a
    scale without any positive response is left as it is (divided by 1).
    """
    return (a, peak if peak > 0 else 1.0)


def meijering_survey(own: Tuple[float]) -> Tuple[str, Tuple[float, ...]]:
    return ("meijering", own)


def meijering_scales(own: Tuple[float], peaks: Sequence[float], scales: int) -> List[Tuple[float, ...]]:
    return [meijering_params(own[0], p) for p in peaks]


def jerman_params(tau: float, peak: float) -> Tuple[float]:
    """The fold's parameters of one scale of jerman: the threshold ``tau * peak`` of its regularised eigenvalue."""
    return (tau * peak,)


def jerman_survey(own: Tuple[float]) -> Tuple[str, Tuple[float, ...]]:
    return ("jerman", ())


def jerman_scales(own: Tuple[float], peaks: Sequence[float], scales: int) -> List[Tuple[float, ...]]:
    return [jerman_params(own[0], p) for p in peaks]

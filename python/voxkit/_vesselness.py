"""Multi-scale vesselness and blobness from the Hessian's eigenvalues.

Per scale: the Hessian of the Gaussian-smoothed volume (:func:`hessian`), its
eigenvalues from the compiled eigen-solver, one slab of planes at a time so
that no more than a slab's eigen-analysis is held at once (no float64 stack of
3x3 matrices), then the measure; the result is the voxel-wise maximum over the
scales.
"""
from __future__ import annotations

import math
import operator
from typing import TYPE_CHECKING, Any, Callable, Iterable, List, Literal, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np

from . import _border, _checks, _gaussian, _progress
from ._elements import _per_axis
from ._hessian import ORDERS, Hessian, check_truncate, derivatives, eigen_block, unit_scales
from ._typing import GaussianMode, Kernels, PerAxis

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

F32 = np.float32
# Planes of eigen-analysis held at once.
_SLAB = 8

# A measure takes eigenvalues, (3, ...) largest first by signed value, and
# returns the response of each voxel.
Measure = Callable[["NDArray[np.float32]"], "NDArray[np.float32]"]


# The compiled core's largest thread count.
_MAX_THREADS = 1024


def _number(value: Any, name: str, what: str) -> float:
    """A real number (not a bool, a string or an array), as a float."""
    if isinstance(value, (bool, np.bool_, str, bytes)) or np.ndim(value) != 0:
        raise TypeError("%s: expected %s, got %r" % (name, what, value))
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError("%s: expected %s, got %r" % (name, what, value)) from None


def check_positive(value: Any, name: str) -> float:
    """A finite number > 0 (a parameter that is divided by)."""
    number = _number(value, name, "a positive number")
    if not (math.isfinite(number) and number > 0):
        raise ValueError("%s: expected a positive number, got %r" % (name, value))
    return number


def check_finite(value: Any, name: str) -> float:
    number = _number(value, name, "a finite number")
    if not math.isfinite(number):
        raise ValueError("%s: expected a finite number, got %r" % (name, value))
    return number


def check_flag(value: Any, name: str) -> bool:
    """True or False, not merely something with a truth value ("no" is true)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s: expected True or False, got %r" % (name, value))
    return bool(value)


def check_threads(value: Any) -> Optional[int]:
    """None, or an int from 0 (the default) to 1024; not a bool."""
    what = "None or an integer from 0 to %d" % _MAX_THREADS
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("threads: expected %s, got %r" % (what, value))
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError("threads: expected %s, got %r" % (what, value)) from None
    if not 0 <= n <= _MAX_THREADS:
        raise ValueError("threads: expected %s, got %r" % (what, value))
    return n


def check_sigmas(sigmas: Any, spacing: Optional[PerAxis]) -> List[Tuple[float, float, float]]:
    """The scales in voxels along (z, y, x): one finite positive number or three per scale, at least one."""
    what = "finite positive scales, one number or three per scale"
    if isinstance(sigmas, (str, bytes)):
        raise TypeError("sigmas: expected %s, got %r" % (what, sigmas))
    try:
        scales = list(sigmas)
    except TypeError:
        scales = [sigmas]
    if not scales:
        raise ValueError("sigmas: expected at least one scale, got %r" % (sigmas,))
    step = None if spacing is None else _per_axis(spacing, "spacing", "a positive number or three")
    found = []
    for sigma in scales:
        try:
            sig = _per_axis(sigma, "sigmas", what)
        except (TypeError, ValueError) as exc:
            raise type(exc)("sigmas: expected %s, got %r" % (what, sigmas)) from None
        if step is not None:
            sig = (sig[0] / step[0], sig[1] / step[1], sig[2] / step[2])
        found.append(sig)
    return found


class Setup(NamedTuple):
    """The checked arguments that every filter of the family shares."""

    volume: Any
    scales: List[Tuple[float, float, float]]
    black: bool
    mode: str
    cval: float
    truncate: float
    kernels: str
    # sigma_i sigma_j H_ij (True), or H per unit length squared (False).
    normalize: bool
    # The float32 divisors of the components for H in the units of spacing.
    units: Optional[List[np.float32]]
    threads: Optional[int]
    progress: Any


def check_setup(
    volume: ArrayLike,
    sigmas: Any,
    black: Any,
    black_name: str,
    spacing: Optional[PerAxis],
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    threads: Any,
    progress: Any,
    scale_normalize: Any = True,
) -> Setup:
    """Every shared argument checked, before any computation."""
    vol = _checks.volume(volume)
    scales = check_sigmas(sigmas, spacing)
    dark = check_flag(black, black_name)
    edges = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(cval)
    t = check_truncate(truncate)
    which = _gaussian.check_kernels(kernels)
    normalize = check_flag(scale_normalize, "scale_normalize")
    n = check_threads(threads)
    _progress.check(progress)
    return Setup(vol, scales, dark, edges, fill, t, which, normalize, unit_scales(spacing), n, progress)


# The screens can be switched off (tests compare both ways).
_screening = True

Screen = Callable[[Sequence["NDArray[np.float32]"]], "NDArray[np.bool_]"]


def respond(
    six: Sequence[NDArray[np.float32]],
    measure: Measure,
    screen: Screen,
    out: NDArray[np.float32],
    threads: Optional[int] = None,
    progress: Any = False,
) -> None:
    """``out`` = measure(eigenvalues of the six components), the screened-out voxels 0.

    The screen runs first, and only the voxels it keeps go through the
    eigen-solver, the costliest step; the measure must give exactly 0 at
    the others, which is what the screens promise.
    """
    keep = screen(six) if _screening else np.ones(six[0].shape, bool)
    out[...] = 0
    run = dict(threads=threads, progress=progress)
    if keep.all():
        out[...] = measure(eigen_block(*six, **run)[0])
    elif keep.any():
        values = eigen_block(*(np.ascontiguousarray(c[keep]).reshape(1, 1, -1) for c in six), **run)[0]
        out[keep] = measure(values[:, 0, 0])


def _max_over_scales(
    setup: Setup,
    measure: Measure,
    screen: Screen,
    survey: Optional[Callable[[Hessian], None]] = None,
    finish: Optional[Callable[["NDArray[np.float32]"], None]] = None,
    *,
    name: str = "vesselness",
) -> NDArray[np.float32]:
    """The maximum over the scales of measure(eigenvalues of sigma**2 * H), dark structures.

    Bright structures are found as dark ones of the negated volume, as
    scikit-image does. ``survey``, when given, sees the normalised Hessian of
    every scale in a first pass, before any eigen-analysis (to choose a
    parameter from all of them, whatever the order of the scales), at the
    cost of computing the derivatives twice. ``finish`` may rescale one
    scale's response in place before the maximum is taken. NaN wins the
    maximum.
    """
    vol, scales, mode, fill, t = setup.volume, setup.scales, setup.mode, setup.cval, setup.truncate
    threads, progress = setup.threads, setup.progress
    if not setup.black:
        vol, fill = np.negative(vol), -fill

    def normalised(sig: Tuple[float, float, float]) -> Hessian:
        # Scale normalisation: sigma_i * sigma_j * H_ij with the scale in
        # voxels along each axis, which is s**2 * H in the units of spacing
        # for a physical scale s. Without it, H per unit of spacing squared.
        if setup.normalize:
            divisors: Optional[List[np.float32]] = [F32(1.0 / _product(sig, o)) for o in ORDERS]
        else:
            divisors = setup.units
        return derivatives(vol, sig, mode, fill, t, divisors, setup.kernels)

    best = np.zeros(vol.shape, F32)
    # Progress: per scale, one step for the derivatives of each pass and one per slab.
    slabs = range(0, vol.shape[0], _SLAB)
    first = 0 if survey is None else len(scales)
    steps = first + len(scales) * (1 + len(slabs))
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
        if survey is not None:
            for sig in scales:
                survey(normalised(sig))
                done(index)
                index += 1
        for sig in scales:
            h = normalised(sig)
            done(index)
            index += 1
            response = np.zeros(vol.shape, F32)
            for start in slabs:
                part_ = slice(start, start + _SLAB)
                respond([c[part_] for c in h], measure, screen, response[part_], threads, step(index) or False)
                done(index)
                index += 1
            del h
            if finish is not None:
                finish(response)
            np.maximum(best, response, out=best)
    return best


# Unit roundoff of float64.
_U = 2.0**-53
# A bound on the float64 eigen-solver's absolute error per eigenvalue, as a
# multiple of the matrix's Frobenius norm: a backward-stable 3x3 solver is
# within a few roundoffs of it, and this is generous. The float32 rounding of
# its results never changes a sign.
SOLVER_ERROR = 64 * _U
# Roundings in the float64 evaluation of any coefficient below (the diagonal's
# shift included): at most 10, so gamma_10 = 10u / (1 - 10u) < 16u bounds the
# error relative to the same sum evaluated with every term's magnitude, with
# room for the rounding of that sum itself.
_COEFFICIENT_ERROR = 16 * _U


def characteristic(six: Sequence[NDArray[np.float32]], t: Any = 0.0) -> Tuple[Tuple[Any, Any, Any], Tuple[Any, Any, Any]]:
    """The coefficients (trace, sum of principal 2x2 minors, determinant) of H - t I in float64, and their error bounds.

    ``det(u I - (H - t I)) = u**3 - trace u**2 + minors u - det``, whose roots are
    the eigenvalues of H less t. Each bound is a forward error bound of the
    float64 evaluation from the magnitudes of the inputs: the same sum with
    every term's magnitude, times a bound on the relative error of its roundings.
    Float32 entries neither overflow nor underflow in these float64 products.
    """
    b, c, e = (np.asarray(x, np.float64) for x in (six[1], six[3], six[4]))
    a, d, f = (np.asarray(x, np.float64) - t for x in (six[0], six[2], six[5]))
    trace = a + d + f
    minors = a * d - b * b + a * f - c * c + d * f - e * e
    det = a * (d * f - e * e) - b * (b * f - e * c) + c * (b * e - d * c)
    a, b, d, c, e, f = (np.abs(x) for x in (a, b, d, c, e, f))
    bounds = (
        _COEFFICIENT_ERROR * (a + d + f),
        _COEFFICIENT_ERROR * (a * d + b * b + a * f + c * c + d * f + e * e),
        _COEFFICIENT_ERROR * (a * (d * f + e * e) + b * (b * f + e * c) + c * (b * e + d * c)),
    )
    return (trace, minors, det), bounds


def count_above(six: Sequence[NDArray[np.float32]], t: Any = 0.0) -> Tuple[NDArray[np.int8], NDArray[np.bool_]]:
    """How many eigenvalues exceed t, and where that count is certain.

    The characteristic polynomial of a symmetric matrix has only real roots,
    so by Descartes' rule its number of roots above t is the number of sign
    changes of the coefficients of ``p(u + t)`` in u (zeros skipped). The count
    is exact for the float32 matrix wherever every coefficient's sign is
    certain: larger in magnitude than its error bound, or exactly 0 with a
    bound of 0. A voxel with a NaN or an infinity is never certain.
    """
    with np.errstate(invalid="ignore", over="ignore"):
        (trace, minors, det), bounds = characteristic(six, t)
        # Coefficients of u**2, u, 1 (u**3 has +1).
        shifted = (-trace, minors, -det)
        count = np.zeros(np.shape(trace), np.int8)
        last = np.ones(np.shape(trace), np.int8)
        certain = np.ones(np.shape(trace), bool)
        for coefficient, bound in zip(shifted, bounds):
            certain &= (np.abs(coefficient) > bound) | (bound == 0)
            sign = np.sign(np.where(np.isnan(coefficient), 0.0, coefficient)).astype(np.int8)
            change = (sign != 0) & (sign != last)
            count += change
            np.copyto(last, sign, where=sign != 0)
    return count, certain


def _norm(six: Sequence[NDArray[np.float32]]) -> NDArray[np.float64]:
    """The Frobenius norm of each matrix, in float64."""
    hzz, hyz, hyy, hxz, hxy, hxx = (np.asarray(x, np.float64) for x in six)
    with np.errstate(invalid="ignore", over="ignore"):
        norm: NDArray[np.float64] = np.sqrt(hzz**2 + hyy**2 + hxx**2 + 2 * (hyz**2 + hxz**2 + hxy**2))
    return norm


def _product(sigmas: Sequence[float], order: Sequence[int]) -> float:
    """sigma_i * sigma_j for the component with these derivative orders."""
    return float(np.prod([s**k for s, k in zip(sigmas, order)]))


def _at_least(n: int) -> Screen:
    """A screen dropping only the voxels where fewer than n eigenvalues can come out of the solver positive.

    The solver's eigenvalues lie within SOLVER_ERROR * norm of the exact ones,
    so a voxel is dropped only where fewer than n exact eigenvalues are
    certainly above -SOLVER_ERROR * norm.
    """

    def screen(six: Sequence[NDArray[np.float32]]) -> NDArray[np.bool_]:
        count, certain = count_above(six, -SOLVER_ERROR * _norm(six))
        keep: NDArray[np.bool_] = ~certain | (count >= n)
        return keep

    return screen


def _meijering_screen(a: float) -> Screen:
    """A screen dropping only voxels where meijering's response is exactly 0."""

    def screen(six: Sequence[NDArray[np.float32]]) -> NDArray[np.bool_]:
        # With l_i = (1 - a) e_i + a tr (a < 1 keeps the order), the response
        # is 0 where l_max <= 0, i.e. where no eigenvalue exceeds
        # -a tr / (1 - a), and where l_max + l_min = (1 + a) tr - (1 - a) e_mid
        # < 0, i.e. where two exceed tr (1 + a) / (1 - a). The measure sees
        # the solver's eigenvalues rounded to float32, each within delta of
        # the exact one (the solver's error, half an ulp of float32 relative
        # to the norm, and half the smallest subnormal); that moves l_max by at
        # most (|1 - a| + 3 |a|) delta and l_max + l_min by at most
        # (|1 - a| + 3 |1 + a|) delta: the thresholds move by twice that over
        # (1 - a).
        if not a < 1:
            return np.ones(six[0].shape, bool)
        delta = (SOLVER_ERROR + 2.0**-24) * _norm(six) + 2.0**-150
        with np.errstate(invalid="ignore", over="ignore"):
            trace = (np.asarray(six[0], np.float64) + np.asarray(six[2], np.float64) + np.asarray(six[5], np.float64)) / (1 - a)
            low = trace * -a - delta * (2 * (abs(1 - a) + 3 * abs(a)) / (1 - a))
            high = trace * (1 + a) + delta * (2 * (abs(1 - a) + 3 * abs(1 + a)) / (1 - a))
        count, certain = count_above(six, low)
        zero: NDArray[np.bool_] = certain & (count == 0)
        count, certain = count_above(six, high)
        zero |= certain & (count >= 2)
        return ~zero

    return screen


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


def blob_measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
    """The blob response from the eigenvalues (largest first): all three positive."""
    v = np.asarray(values, np.float64)
    return _with_nan(np.where(v[2] > 0, np.cbrt(v[0] * v[1] * v[2]), 0.0), values)


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: Literal[False] = ...,
    black_ridges: bool = ...,
    spacing: Optional[PerAxis] = ...,
    mode: GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: Kernels = ...,
    scale_normalize: bool = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> NDArray[np.float32]: ...


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: Literal[True],
    black_ridges: bool = ...,
    spacing: Optional[PerAxis] = ...,
    mode: GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: Kernels = ...,
    scale_normalize: bool = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> Tuple[NDArray[np.float32], float]: ...


def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    alpha: float = 0.5,
    beta: float = 0.5,
    gamma: Optional[float] = None,
    return_gamma: bool = False,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
    scale_normalize: bool = True,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Union[NDArray[np.float32], Tuple[NDArray[np.float32], float]]:
    """Frangi's vesselness, multi-scale with scale-normalised derivatives.

    The parameters mean what they mean in ``skimage.filters.frangi``. With the
    eigenvalues of ``sigma**2 * H`` (of ``H`` with ``scale_normalize=False``) sorted by magnitude, ``|l1| <= |l2| <= |l3|``
    (equal magnitudes: the negative one first), the response of a voxel is 0
    unless ``l2 > 0`` and ``l3 > 0``, i.e. unless both cross-section curvatures
    have the sign of a dark ridge. Otherwise, with ``Ra = l2 / l3``,
    ``Rb = |l1| / sqrt(l2 * l3)`` and ``S = sqrt(l1**2 + l2**2 + l3**2)``, it is
    ``(1 - exp(-Ra**2 / (2 alpha**2))) * exp(-Rb**2 / (2 beta**2))
    * (1 - exp(-S**2 / (2 gamma**2)))``, evaluated in float64 and rounded to
    float32. There is no absolute threshold, so the response does not depend
    on the volume's units: ``frangi(k * v, gamma=k * g)`` is ``frangi(v,
    gamma=g)`` up to rounding. The result is the maximum over the scales
    (NaN where the Hessian of any scale is NaN).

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
        Sensitivity to structureness. Default: half the largest S over all
        voxels and all scales (of ``sigma**2 * H``), so it does not depend on
        the order of ``sigmas``; a first pass computes the derivatives of
        every scale for it alone, before the pass that computes the response
        (pass ``gamma`` to skip it). 1 where S is 0 everywhere.
    return_gamma : bool
        If True, return ``(response, gamma)``, the gamma used (the default's
        value, or the one given): ``frangi(v, gamma=g)`` with it is the
        default call bit for bit.
    black_ridges : bool
        True (default) finds dark tubes, False bright ones.
    spacing : float or sequence of 3 floats, optional
        The voxel size along (z, y, x).
    scale_normalize : bool
        True (default): the eigenvalues of ``sigma**2 * H`` (``sigma_i
        sigma_j H_ij`` per axis), so that a tube's response does not fade at
        large scales and peaks at the scale of its width. False: those of
        ``H`` (per unit of ``spacing`` squared), as scikit-image computes, whose
        large-scale responses fade as ``1 / sigma**2``.
    mode, cval, truncate, kernels
        As in :func:`hessian`: the border, the Gaussians' reach, and the
        derivative weights ("exact", the default, or scipy's own).
    threads, progress : optional
        As in :func:`average`: at most this many threads for the
        eigen-analysis, and a callable, ``True`` for a bar or ``False``; the
        fraction covers the derivatives and the eigen-analysis of every scale.

    Returns
    -------
    response : numpy.ndarray
        float32 in [0, 1], the volume's shape.
    gamma : float
        Only with ``return_gamma=True``.

    Notes
    -----
    Formula by formula, against ``skimage.filters.frangi`` and ITK's
    multi-scale Hessian objectness (``HessianToObjectnessMeasureImageFilter``
    with object dimension 1 inside ``MultiScaleHessianBasedMeasureImageFilter``):

    - Hessian. Here: the sampled Gaussian second derivatives of
      :func:`hessian` (``kernels``), times ``sigma**2`` by default.
      scikit-image: two successive first-derivative Gaussians of ``sigma /
      sqrt(2)`` each (truncated at 8 standard deviations), never multiplied
      by ``sigma**2``, so a wide tube found at a large scale responds weakly
      (``scale_normalize=False`` reproduces that). ITK: recursive Gaussian
      derivatives normalised across scales, i.e. ``sigma**2 * H`` as here.
    - Which voxels respond. Here and in ITK: only where the two eigenvalues
      of largest magnitude have the sign of the structure sought, tested as
      signs. scikit-image clips ``l2`` and ``l3`` below at an absolute
      ``1e-10``, which zeroes the same voxels only as long as the
      eigenvalues are much larger than ``1e-10``: its result changes with
      the volume's units.
    - ``Ra``, ``Rb``, ``S`` and the product of the three factors are the
      same in all three (ITK takes magnitudes, equal here where the response
      is not 0). ITK can also multiply the product by ``|l3|`` (its
      ``ScaleObjectnessMeasure``); here it stays in [0, 1].
    - gamma. Here: half the largest ``S`` over all voxels and all scales.
      scikit-image: half the largest ``S`` at the first scale listed, so its
      result depends on the order of ``sigmas``; with ``scale_normalize=False``
      and ascending ``sigmas`` the largest ``S`` is usually at the first scale
      (un-normalised curvatures shrink with ``sigma``), and the two defaults
      agree. ITK: a fixed parameter (default 5), not taken from the data.
    - Arithmetic: float64 here, rounded to float32 at the end; scikit-image
      evaluates in the volume's float type.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)   # bright, along z
    >>> v, gamma = voxkit.frangi(tube, sigmas=[1, 2, 3], black_ridges=False, return_gamma=True)
    >>> bool(v[12, 12, 12] > 10 * v[12, 4, 4])
    True
    >>> bool(np.array_equal(voxkit.frangi(tube, sigmas=[3, 1, 2], black_ridges=False, gamma=gamma), v))
    True
    """
    setup = check_setup(volume, sigmas, black_ridges, "black_ridges", spacing, mode, cval, truncate, kernels, threads, progress,
                        scale_normalize)
    alpha = check_positive(alpha, "alpha")
    beta = check_positive(beta, "beta")
    return_gamma = check_flag(return_gamma, "return_gamma")
    chosen = None if gamma is None else check_positive(gamma, "gamma")
    peak = [0.0]

    def structureness(h: Hessian) -> None:
        # The largest S over all scales: S is the Frobenius norm of the
        # matrix, so the eigenvalues are not needed. In float64, slab by
        # slab, NaN ignored.
        for start in range(0, h.hzz.shape[0], _SLAB):
            norm = _norm([c[start : start + _SLAB] for c in h])
            peak[0] = max(peak[0], float(np.fmax.reduce(norm, axis=None, initial=0.0)))

    def used() -> float:
        if chosen is not None:
            return chosen
        # A volume without structure (S = 0 everywhere): any gamma gives 0.
        return peak[0] / 2 if 0 < peak[0] < math.inf else 1.0

    def measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
        return frangi_measure(values, alpha, beta, used())

    response = _max_over_scales(setup, measure, _at_least(2), None if gamma is not None else structureness, name="frangi")
    return (response, used()) if return_gamma else response


def sato(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    black_ridges: bool = True,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
    scale_normalize: bool = True,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Sato's tubeness, multi-scale with scale-normalised derivatives.

    As ``skimage.filters.sato``: with the eigenvalues of ``sigma**2 * H``
    (of ``H`` with ``scale_normalize=False``) ordered ``l1 >= l2 >= l3``, the
    response is ``sqrt(max(l1, 0) * max(l2, 0))`` (large for a dark tube,
    whose two cross-section curvatures are positive), evaluated in float64,
    and the result its maximum over the scales (NaN where the Hessian of any
    scale is NaN). Parameters as in :func:`frangi`.

    Returns
    -------
    numpy.ndarray
        float32, non-negative, the volume's shape.

    Notes
    -----
    scikit-image computes ``sigma**2`` times the geometric mean of the two
    largest eigenvalues of ``H`` clipped at 0: the default here, up to the
    derivative kernels (see :func:`frangi`). ``scale_normalize=False`` drops
    the ``sigma**2``, which scikit-image's sato does not. ITK's
    ``Hessian3DToVesselnessMeasureImageFilter`` (Sato's full measure, with
    its eigenvalue-ratio weights ``alpha1``, ``alpha2``) is another formula.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)
    >>> t = voxkit.sato(tube, sigmas=[1, 2], black_ridges=False)
    >>> int(np.argmax(t[12, :, 12])), int(np.argmax(t[12, 12, :]))
    (12, 12)
    """
    setup = check_setup(volume, sigmas, black_ridges, "black_ridges", spacing, mode, cval, truncate, kernels, threads, progress,
                        scale_normalize)

    return _max_over_scales(setup, sato_measure, _at_least(2), name="sato")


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
    kernels: Kernels = "exact",
    scale_normalize: bool = True,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Meijering's neuriteness, multi-scale, each scale normalised to a maximum of 1.

    As ``skimage.filters.meijering``: from the eigenvalues ``e_i`` of the
    Hessian, ``l_i = e_i + alpha * sum_{j != i} e_j``; the response is the
    ``l_i`` of largest magnitude, clipped below at 0 and divided by its maximum
    over the volume at that scale (which also makes any derivative scale
    normalisation irrelevant); the result is the maximum over the scales
    (NaN where the Hessian of any scale is NaN; the maximum of a scale
    ignores NaN). scikit-image computes the same from ``H``; ITK has no
    such filter.

    Parameters
    ----------
    alpha : float, optional
        Default 1/4 (scikit-image's ``1 / (ndim + 1)``); any finite number.
    scale_normalize : bool
        Accepted as in :func:`frangi` for one signature across the family;
        the normalisation to a maximum of 1 cancels it, and the result is
        the same either way.
    volume, sigmas, black_ridges, spacing, mode, cval, truncate, kernels, threads, progress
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
    setup = check_setup(volume, sigmas, black_ridges, "black_ridges", spacing, mode, cval, truncate, kernels, threads, progress,
                        scale_normalize)
    # Each scale is divided by its own maximum, which cancels sigma**2: the
    # same Hessians either way, so the same bits.
    setup = setup._replace(normalize=True)
    a = 0.25 if alpha is None else check_finite(alpha, "alpha")

    def measure(values: NDArray[np.float32]) -> NDArray[np.float32]:
        return meijering_measure(values, a)

    def to_unit_max(response: NDArray[np.float32]) -> None:
        # The largest response that is not NaN; NaN voxels stay NaN.
        peak = np.fmax.reduce(response, axis=None) if response.size else 0
        if peak > 0:
            response /= peak

    return _max_over_scales(setup, measure, _meijering_screen(a), finish=to_unit_max, name="meijering")


def blobness(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    black_blobs: bool = False,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: Kernels = "exact",
    scale_normalize: bool = True,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """A blob measure: the geometric mean of the three curvatures where all agree.

    With the eigenvalues of ``sigma**2 * H`` ordered ``l1 >= l2 >= l3``, a bright
    blob has all three negative; the response is ``cbrt(-l1 * -l2 * -l3)`` there
    and 0 elsewhere, evaluated in float64, and the result its maximum over
    the scales (NaN where the Hessian of any scale is NaN). At the centre of
    a Gaussian blob of standard deviation ``w`` the response is largest at
    the scale ``sigma = w * sqrt(2/3)``. With ``scale_normalize=False`` the
    eigenvalues are those of ``H``.

    scikit-image has no such filter: its ``blob_doh`` (two-dimensional) uses
    the determinant of the scale-normalised Hessian (this is the cube root of
    that determinant in 3-D, kept only where all three curvatures agree) and
    ``blob_log`` the Laplacian. ITK's
    objectness with object dimension 0 is a ratio-based measure, not this.

    Parameters
    ----------
    black_blobs : bool
        False (default) finds bright blobs, True dark ones.
    scale_normalize : bool
        As in :func:`frangi`.
    volume, sigmas, spacing, mode, cval, truncate, kernels, threads, progress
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
    >>> tuple(int(i) for i in np.unravel_index(int(np.argmax(b)), b.shape))
    (10, 10, 10)
    """
    setup = check_setup(volume, sigmas, black_blobs, "black_blobs", spacing, mode, cval, truncate, kernels, threads, progress,
                        scale_normalize)

    # Dark blobs of the (possibly negated) volume: all three eigenvalues positive.
    return _max_over_scales(setup, blob_measure, _at_least(3), name="blobness")

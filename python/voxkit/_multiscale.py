"""The multi-scale driver of the vesselness and blob filters, and the checks of their shared arguments.

Per scale: the Hessian of the Gaussian-smoothed volume (:func:`hessian`), its
eigenvalues from the compiled eigen-solver, one slab of planes at a time so
that no more than a slab's eigen-analysis is held at once (no float64 stack of
3x3 matrices), then a measure; the result is the voxel-wise maximum over the
scales. The measures themselves are in ``_vesselness``.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _border, _checks, _gaussian, _progress
from ._hessian import ORDERS, Hessian, check_truncate, derivatives, unit_scales
from ._tensor import Screen, eigen_block
from ._typing import PerAxis

if TYPE_CHECKING:
    from numpy.typing import NDArray

F32 = np.float32
# Planes of eigen-analysis held at once.
SLAB = 8

# A measure takes eigenvalues, (3, ...) largest first by signed value, and
# returns the response of each voxel.
Measure = Callable[["NDArray[np.float32]"], "NDArray[np.float32]"]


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
    step = None if spacing is None else _checks.per_axis(spacing, "spacing", "a positive number or three")
    found = []
    for sigma in scales:
        try:
            sig = _checks.per_axis(sigma, "sigmas", what)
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


def check_setup(arguments: Mapping[str, Any], black: str) -> Setup:
    """Every argument the filters share, checked before any computation.

    ``arguments`` holds a filter's arguments by name (its ``locals()`` on
    entry): ``volume, sigmas, spacing, mode, cval, truncate, kernels,
    scale_normalize, threads, progress`` and the polarity flag named ``black``
    (``black_ridges`` or ``black_blobs``). Each filter checks its own
    parameters besides.
    """
    vol = _checks.volume(arguments["volume"])
    spacing = arguments["spacing"]
    scales = check_sigmas(arguments["sigmas"], spacing)
    dark = check_flag(arguments[black], black)
    edges = _border.check_mode(arguments["mode"], _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(arguments["cval"])
    t = check_truncate(arguments["truncate"])
    which = _gaussian.check_kernels(arguments["kernels"])
    normalize = check_flag(arguments["scale_normalize"], "scale_normalize")
    n = _checks.threads(arguments["threads"])
    progress = arguments["progress"]
    _checks.progress(progress)
    return Setup(vol, scales, dark, edges, fill, t, which, normalize, unit_scales(spacing), n, progress)


# The screens can be switched off (tests compare both ways).
_screening = True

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


def max_over_scales(
    setup: Setup,
    *,
    measure: Measure,
    screen: Screen,
    survey: Optional[Callable[[Hessian], None]] = None,
    finish: Optional[Callable[["NDArray[np.float32]"], None]] = None,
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
        return derivatives(vol, sig, mode, fill, t, divisors, setup.kernels, threads=threads)

    best = np.zeros(vol.shape, F32)
    # Progress: per scale, one step for the derivatives of each pass and one per slab.
    slabs = range(0, vol.shape[0], SLAB)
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
                part_ = slice(start, start + SLAB)
                respond([c[part_] for c in h], measure, screen, response[part_], threads, step(index) or False)
                done(index)
                index += 1
            del h
            if finish is not None:
                finish(response)
            np.maximum(best, response, out=best)
    return best


def _product(sigmas: Sequence[float], order: Sequence[int]) -> float:
    """sigma_i * sigma_j for the component with these derivative orders."""
    return float(np.prod([s**k for s, k in zip(sigmas, order)]))

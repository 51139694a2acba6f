"""The multi-scale driver of the vesselness and blob filters, and the checks of their shared arguments.

Slab by slab of z-planes, and per scale: the six Gaussian second derivatives
of the slab (from the slab's planes and the kernels' reach on both sides,
bit for bit those of the whole volume), normalised, then folded into the
running maximum by ``_measures.fold`` (eigenvalues, measure, maximum). No
temporary of the volume's size besides the result (and the scale map when
asked for): the slab's size is chosen so that its temporaries stay within a
budget. Quantities that a filter takes from the whole volume (Frangi's
default gamma, Meijering's per-scale maxima) come from a first pass over the
slabs that only surveys (``_measures.survey``). The formulas of the measures
are in ``_vesselness``.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _args, _backend, _checks, _gaussian, _hessian, _measures, _progress
from ._args import GaussianArgs, gaussian_args
from ._halo import source_indices
from ._hessian import ORDERS, float32_factors, unit_scales
from ._tensor import Screen, eigen_block

if TYPE_CHECKING:
    from numpy.typing import NDArray

F32 = np.float32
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


scale_label = _args.scale_label


class Setup(NamedTuple):
    """The checked arguments that every filter of the family shares: the volume, the Gaussian record, two flags."""

    volume: Any
    args: GaussianArgs
    black: bool
    # sigma_i sigma_j H_ij (True), or H per unit length squared (False).
    normalize: bool
    # The float32 divisors of the components for H in the units of spacing.
    units: Optional[List[np.float32]]

    @property
    def scales(self) -> List[Tuple[float, float, float]]:
        return [(s[0], s[1], s[2]) for s in self.args.scales]

    @property
    def labels(self) -> List[float]:
        """The scales as given, one number each, for the scale map."""
        return list(self.args.labels)

    @property
    def mode(self) -> str:
        return self.args.mode

    @property
    def cval(self) -> float:
        return self.args.cval

    @property
    def truncate(self) -> float:
        return self.args.truncate

    @property
    def kernels(self) -> str:
        return self.args.kernels

    @property
    def threads(self) -> Optional[int]:
        return self.args.threads

    @property
    def progress(self) -> Any:
        return self.args.progress

    def on_block(self, block: Any) -> "Setup":
        """The setup of one task of a dask twin: its block, one thread, no progress report."""
        return self._replace(volume=np.ascontiguousarray(block, F32), args=self.args.on_block())


def check_setup(
    arguments: Mapping[str, Any], black: str, dask_twin: Optional[str] = None, convert: Optional[Callable[[Any, str], Any]] = None
) -> Setup:
    """Every argument the filters share, checked before any computation.

    ``arguments`` holds a filter's arguments by name (its ``locals()`` on
    entry): ``volume, sigmas, spacing, mode, cval, truncate, kernels,
    scale_normalize, threads, progress`` and the polarity flag named ``black``
    (``black_ridges`` or ``black_blobs``); the Gaussian ones go through
    ``_args.gaussian_args``. Each filter checks its own parameters besides.
    ``dask_twin`` names the function to use for dask input;
    ``convert(volume, "volume")`` replaces the in-memory check.
    """
    if convert is None:
        vol = _checks.volume(arguments["volume"], dask_twin=dask_twin)
    else:
        vol = convert(arguments["volume"], "volume")
    args = gaussian_args(
        arguments["sigmas"], spacing=arguments["spacing"], mode=arguments["mode"], cval=arguments["cval"],
        truncate=arguments["truncate"], kernels=arguments["kernels"], threads=arguments.get("threads"),
        progress=arguments.get("progress", False), several=True,
    )
    dark = check_flag(arguments[black], black)
    normalize = check_flag(arguments["scale_normalize"], "scale_normalize")
    setup = Setup(vol, args, dark, normalize, unit_scales(args.spacing))
    for sig in setup.scales:
        divisors(setup, sig)  # refused before any work when beyond float32
    return setup


# The screens can be switched off (tests compare both ways).
_screening = True

# Planes per slab: None chooses from the volume's size (see slab_planes);
# tests set a number.
SLAB: Optional[int] = None
# The slab's temporaries may take this many bytes, or a third of the
# volume's, whichever is more.
SLAB_BYTES = 16 << 20


def respond(
    six: Sequence[NDArray[np.float32]],
    measure: Measure,
    screen: Screen,
    out: NDArray[np.float32],
    threads: Optional[int] = None,
    progress: Any = False,
) -> None:
    """``out`` = measure(eigenvalues of the six components), the screened-out voxels 0.

    The NumPy form of one scale's response, with the screens that skip the
    eigen-analysis where the response is exactly 0: the reference that the
    compiled per-block step (``_measures.fold``) is tested against.
    """
    keep = screen(six) if _screening else np.ones(six[0].shape, bool)
    out[...] = 0
    run = dict(threads=threads, progress=progress)
    if keep.all():
        out[...] = measure(eigen_block(*six, **run)[0])
    elif keep.any():
        values = eigen_block(*(np.ascontiguousarray(c[keep]).reshape(1, 1, -1) for c in six), **run)[0]
        out[keep] = measure(values[:, 0, 0])


def slab_planes(shape: Sequence[int], reach: int) -> int:
    """The planes of one slab, for kernels reaching ``reach`` planes along z.

    A slab's temporaries are its six components (and, where the kernels
    need the separate passes, the z pass of the slab and its reach on both
    sides and two more arrays of the slab): these stay within the budget.
    """
    nz = int(shape[0])
    if SLAB is not None:
        return max(1, min(nz, SLAB))
    plane = 4 * max(1, int(shape[1]) * int(shape[2]))
    budget = max(SLAB_BYTES, 4 * int(np.prod(shape)) // 3)
    return max(1, min(nz, (budget // plane - 2 * reach) // 9))


def slab_derivatives(
    vol: NDArray[np.float32],
    lo: int,
    hi: int,
    sig: Tuple[float, float, float],
    setup: Setup,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
) -> List[NDArray[np.float32]]:
    """The six derivatives of planes ``lo:hi`` of the volume, bit for bit those of the whole volume.

    The compiled passes compute just these planes from the volume's planes
    within the kernels' reach, divided by the divisors and, for bright
    structures, negated (the passes of the negated volume with the negated
    cval, bit for bit: rounding is symmetric).
    """
    parts = [np.empty((hi - lo,) + vol.shape[1:], F32) for _ in ORDERS]
    if _hessian.fused(vol, parts, sig, setup.args, z_begin=lo, divisors=divisors, negate=negate):
        return parts
    return separate_passes(vol, lo, hi, sig, setup, divisors, negate)


def separate_passes(
    vol: NDArray[np.float32],
    lo: int,
    hi: int,
    sig: Tuple[float, float, float],
    setup: Setup,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
) -> List[NDArray[np.float32]]:
    """:func:`slab_derivatives` through the separate passes, for kernels of other forms.

    The z pass comes first, and it only needs the slab's planes extended by
    the kernels' reach: the neighbouring planes inside the volume, and beyond
    its faces what the mode puts there. The y and x passes then see whole
    planes. At a face, the block ends there and the pass extends it itself
    (exact for every mode but "wrap": the reach is shorter than the axis
    unless the block is the whole volume, so one reflection suffices); with
    "wrap" the block is padded as numpy.pad pads it.
    """
    mode = setup.mode
    n = vol.shape[0]
    r = _gaussian.reach(sig[0], setup.truncate, n, mode)
    first, last = lo - r, hi + r
    if first <= 0 and last >= n:
        block, offset = vol, lo
    elif mode == "wrap" and (first < 0 or last > n):
        index = source_indices(n, r, r, "wrap")[lo : hi + 2 * r]
        block, offset = np.take(vol, index, axis=0), r
    else:
        block, offset = vol[max(0, first) : min(n, last)], lo - max(0, first)
    block = np.ascontiguousarray(block, F32)
    # The y and x passes of the block's extra planes are computed and dropped:
    # this path serves only kernels the fused passes decline.
    whole = _hessian.derivatives(block, sig, setup.args, divisors, shape=vol.shape)
    parts = [np.ascontiguousarray(piece[offset : offset + hi - lo]) for piece in whole]
    del whole, block
    if negate:
        for piece in parts:
            np.negative(piece, out=piece)
    return parts


def divisors(setup: Setup, sig: Tuple[float, float, float]) -> Optional[List[np.float32]]:
    """The float32 divisors of the six components at one scale."""
    # Scale normalisation: sigma_i * sigma_j * H_ij with the scale in
    # voxels along each axis, which is s**2 * H in the units of spacing
    # for a physical scale s. Without it, H per unit of spacing squared.
    if setup.normalize:
        return _backend.in_default_fp(
            lambda: float32_factors(
                [1.0 / _product(sig, o) for o in ORDERS], "sigmas", "the scale normalisation's divisor 1 / (sigma_i sigma_j)"
            )
        )
    return setup.units


def slab_ranges(setup: Setup, sig: Tuple[float, float, float], start: int, stop: int) -> List[Tuple[int, int]]:
    size = slab_planes(setup.volume.shape, _gaussian.reach(sig[0], setup.truncate, setup.volume.shape[0], setup.mode))
    return [(lo, min(lo + size, stop)) for lo in range(start, stop, size)]


def survey_peaks(
    setup: Setup,
    kind: str,
    params: Tuple[float, ...],
    *,
    done: Optional[Callable[[int], None]] = None,
    region: Optional[Tuple[slice, slice, slice]] = None,
) -> List[float]:
    """``_measures.survey`` of each scale over the volume (or over ``region`` of it, filtered as part of the whole)."""
    vol = setup.volume
    zs, ys, xs = region if region is not None else (slice(0, vol.shape[0]), slice(None), slice(None))
    # Whole planes (a region of z-planes alone): the fused survey serves.
    planes = all(s.indices(n) == (0, n, 1) for s, n in zip((ys, xs), vol.shape[1:]))
    peaks = []
    for sig in setup.scales:
        if planes:
            found = _backend.survey_planes(
                vol, _hessian.kernel_table(sig, setup.args, vol.shape), setup.mode, setup.cval, zs.start, zs.stop,
                divisors=divisors(setup, sig), negate=not setup.black, kind=kind, params=params, threads=setup.threads,
                progress=None if done is None else _planes_done(done, zs.stop - zs.start),
            )
            if found is not None:
                peaks.append(found)
                continue
        peak = 0.0
        for lo, hi in slab_ranges(setup, sig, zs.start, zs.stop):
            six = slab_derivatives(vol, lo, hi, sig, setup, divisors(setup, sig), not setup.black)
            if not planes:
                six = [np.ascontiguousarray(c[:, ys, xs]) for c in six]
            peak = max(peak, _measures.survey(six, kind=kind, params=params, threads=setup.threads))
            del six
            if done is not None:
                done(hi - lo)
        peaks.append(peak)
    return peaks


def _planes_done(done: Callable[[int], None], planes: int) -> Callable[[float], None]:
    """A compiled call's progress over ``planes`` planes, as counts of finished planes for ``done``."""
    counted = [0]

    def report(fraction: float) -> None:
        now = int(fraction * planes)
        if now > counted[0]:
            done(now - counted[0])
            counted[0] = now

    return report


class Result(NamedTuple):
    response: Any
    scale: Any
    # The largest surveyed value of each scale (empty without a survey).
    peaks: List[float]


def max_over_scales(
    setup: Setup,
    *,
    measure: str,
    params: Callable[[int, List[float]], Tuple[float, ...]],
    survey: Optional[Tuple[str, Tuple[float, ...]]] = None,
    return_scale: bool = False,
    name: str = "vesselness",
    planes: Optional[Tuple[int, int]] = None,
) -> Result:
    """The maximum over the scales of measure(eigenvalues of sigma**2 * H), dark structures, slab by slab.

    Bright structures are found as dark ones of the negated volume, as
    scikit-image does (the negation happens per slab; the volume is not
    copied). ``survey = (kind, params)``, when given, makes a first pass over
    the scales and the slabs that collects ``_measures.survey`` of each
    scale, before any response: ``params(i, peaks)`` then gives scale i's
    parameters for ``_measures.fold`` from all of them, so the result does
    not depend on the order of the scales nor on the slabs. NaN wins the
    maximum. With ``return_scale``, the scale map (``setup.labels``) of the
    first scale reaching each voxel's maximum, NaN where the response is NaN.
    ``planes = (lo, hi)``: only these z-planes of the volume (filtered as
    part of it), the result of shape ``(hi - lo, ny, nx)``.
    """
    vol, scales = setup.volume, setup.scales
    z0, z1 = (0, vol.shape[0]) if planes is None else planes
    shape = (z1 - z0,) + vol.shape[1:]
    threads, progress = setup.threads, setup.progress
    negate = not setup.black

    def divisors_of(sig: Tuple[float, float, float]) -> Optional[List[np.float32]]:
        return divisors(setup, sig)

    def slabs(sig: Tuple[float, float, float]) -> List[Tuple[int, int]]:
        return slab_ranges(setup, sig, z0, z1)

    best = np.zeros(shape, F32)
    where = np.zeros(shape, F32) if return_scale else None
    passes = (2 if survey is not None else 1) * len(scales)
    total = max(1, len(scales) * ((z1 - z0) + (vol.shape[0] if survey is not None else 0)))
    seconds = passes * _progress.eigen_seconds(int(np.prod(shape)), threads)
    with _progress.reporting(progress, "voxkit." + name, seconds) as part:
        report = part(0)
        finished = [0]

        def done(count: int) -> None:
            finished[0] += count
            if report is not None:
                report(min(1.0, finished[0] / total))

        peaks: List[float] = []
        if survey is not None:
            peaks = survey_peaks(setup, survey[0], survey[1], done=done)
        for i, sig in enumerate(scales):
            scaled_by = divisors_of(sig)
            chosen = params(i, peaks)
            if _backend.vesselness_planes(
                vol, best, _hessian.kernel_table(sig, setup.args, vol.shape), setup.mode, setup.cval, z0,
                divisors=scaled_by, negate=negate, measure=measure, params=chosen, first=i == 0,
                scale=setup.labels[i], best_scale=where, threads=threads, progress=_planes_done(done, z1 - z0),
            ):
                continue
            for lo, hi in slabs(sig):
                six = slab_derivatives(vol, lo, hi, sig, setup, scaled_by, negate)
                _measures.fold(
                    six, best[lo - z0 : hi - z0], measure=measure, params=chosen, first=i == 0,
                    scale=setup.labels[i], best_scale=None if where is None else where[lo - z0 : hi - z0],
                    threads=threads,
                )
                del six
                done(hi - lo)
        if where is not None:
            where[np.isnan(best)] = np.nan
        if report is not None and best.size == 0:
            report(1.0)
    return Result(best, where, peaks)


def _product(sigmas: Sequence[float], order: Sequence[int]) -> float:
    """sigma_i * sigma_j for the component with these derivative orders."""
    return float(np.prod([s**k for s, k in zip(sigmas, order)]))

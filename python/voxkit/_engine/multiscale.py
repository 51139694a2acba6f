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
are in ``_kernels.measures``; :func:`run` runs a declared measure.
"""
from __future__ import annotations

import math
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
)

import numpy as np

from .._base import checks as _checks
from .._base import declarations as _declarations
from .._base import hints as _hints
from .._base import progress as _progress
from .._base import runtime as _runtime
from .._kernels import compiled as _compiled
from .._kernels import measures as _measures
from .._kernels import planar as _planar
from .._kernels import tensor as _tensor
from .._kernels import twopass as _twopass
from .._kernels import weights as _weights
from . import derivatives as _derivatives
from . import halo as _halo
from . import outputs as _outputs

if TYPE_CHECKING:
    from numpy.typing import NDArray


F32 = np.float32


# A measure takes eigenvalues, (3, ...) largest first by signed value, and
# returns the response of each voxel.
Measure = Callable[["NDArray[np.float32]"], "NDArray[np.float32]"]


def with_intensity(setup: _checks.Setup) -> _checks.Setup:
    """The setup with the in-memory volume's intensity scale, once the results are allocated (a pass over the volume)."""
    if setup.intensity is not None:
        return setup
    return setup._replace(intensity=intensity(setup.volume, setup.mode, setup.cval))


# Rounding noise of the derivative passes, in units of the intensity scale
# times the kernels' absolute mass: each of the three passes rounds once to
# float32 (2**-24 relative), the divisor once more; 32 roundings is generous.
NOISE_ROUNDINGS = 32 * 2.0**-24


def intensity(vol: Any, mode: str, cval: float) -> float:
    """The largest magnitude of the volume's values, NaN ignored (and of cval in "constant" mode); 0 if none."""
    flat = vol.reshape(-1)
    if flat.size == 0:
        return abs(cval) if mode == "constant" else 0.0
    # fmax ignores NaN without nanmax's warning for an all-NaN volume, and
    # without a temporary of the volume's size.
    hi, lo = float(np.fmax.reduce(flat)), float(np.fmin.reduce(flat))
    found = max(abs(hi), abs(lo)) if hi == hi else 0.0
    return max(found, abs(cval)) if mode == "constant" else found


def kernel_bounds(setup: _checks.Setup, sig: Sequence[float]) -> List[Tuple[float, float]]:
    """Per component: the products over its passes of |sum of weights| and of sum of |weights|."""
    if setup.kernels == _twopass.NAME:
        return _twopass.noise_bounds(sig, setup.truncate)
    planar = len(sig) == 2
    # The kernels unfolded, whatever the lines: the same bound for the whole
    # volume and for every block of a dask twin.
    table = _planar.kernel_table(sig, setup.truncate, setup.kernels) if planar else _weights.kernel_table(
        sig, setup.truncate, setup.kernels
    )
    found = []
    for order in _hints.ORDERS_2D if planar else _hints.ORDERS:
        dc, mass = 1.0, 1.0
        for axis, o in enumerate(order):
            w = table[axis][o]
            dc *= abs(float(np.sum(w)))
            mass *= float(np.sum(np.abs(w)))
        found.append((dc, mass))
    return found


def noise_floor(setup: _checks.Setup, sig: Sequence[float]) -> float:
    """The noise floor of one scale: a voxel whose six components are all within it has no structure.

    A constant volume's Hessian is 0 in exact arithmetic, but the passes give
    (a) the kernels' response to a constant, the product of each pass's sum
    of weights (0 up to float64 rounding for the "exact" kernels, not for
    scipy's: -8.7e-5 at sigma 2 for the second derivative), and (b) the
    rounding of each pass to float32, bounded by the product of the sums of
    the weights' magnitudes times a few float32 roundings. Both scale with the
    intensity, at most the volume's largest magnitude. The floor is the
    largest of these bounds over the six components, divided as the
    components are. Any normalisation by a maximum (Meijering's per scale,
    Frangi's default gamma) would blow such noise up to a full response.
    """
    scale = setup.intensity
    if not scale or not math.isfinite(scale):
        return 0.0
    scaled_by = _checks.divisors(setup, tuple(sig))
    largest = 0.0
    for i, (dc, mass) in enumerate(kernel_bounds(setup, sig)):
        bound = dc + NOISE_ROUNDINGS * mass
        if scaled_by is not None:
            bound /= float(scaled_by[i])
        largest = max(largest, bound)
    floor = scale * largest * (1 + NOISE_ROUNDINGS)
    return floor if math.isfinite(floor) else 0.0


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
    screen: _tensor.Screen,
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
        out[...] = measure(_tensor.eigen_block(*six, **run)[0])
    elif keep.any():
        values = _tensor.eigen_block(*(np.ascontiguousarray(c[keep]).reshape(1, 1, -1) for c in six), **run)[0]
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
    sig: Tuple[float, ...],
    setup: _checks.Setup,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
) -> List[NDArray[np.float32]]:
    """The six derivatives of planes ``lo:hi`` of the volume, bit for bit those of the whole volume.

    The compiled passes compute just these planes from the volume's planes
    within the kernels' reach, divided by the divisors and, for bright
    structures, negated (the passes of the negated volume with the negated
    cval, bit for bit: rounding is symmetric).
    """
    parts = [np.empty((hi - lo,) + vol.shape[1:], F32) for _ in _hints.ORDERS]
    if _derivatives.fused(vol, parts, sig, setup.args, z_begin=lo, divisors=divisors, negate=negate):
        return parts
    return separate_passes(vol, lo, hi, sig, setup, divisors, negate)


def separate_passes(
    vol: NDArray[np.float32],
    lo: int,
    hi: int,
    sig: Tuple[float, ...],
    setup: _checks.Setup,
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
    r = _weights.reach(sig[0], setup.truncate, n, mode)
    first, last = lo - r, hi + r
    if first <= 0 and last >= n:
        block, offset = vol, lo
    elif mode == "wrap" and (first < 0 or last > n):
        index = _halo.source_indices(n, r, r, "wrap")[lo : hi + 2 * r]
        block, offset = np.take(vol, index, axis=0), r
    else:
        block, offset = vol[max(0, first) : min(n, last)], lo - max(0, first)
    block = np.ascontiguousarray(block, F32)
    # The y and x passes of the block's extra planes are computed and dropped:
    # this path serves only kernels the fused passes decline.
    whole = _derivatives.derivatives(block, sig, setup.args, divisors, shape=vol.shape)
    parts = [np.ascontiguousarray(piece[offset : offset + hi - lo]) for piece in whole]
    del whole, block
    if negate:
        for piece in parts:
            np.negative(piece, out=piece)
    return parts


def slab_ranges(setup: _checks.Setup, sig: Tuple[float, ...], start: int, stop: int) -> List[Tuple[int, int]]:
    size = slab_planes(setup.volume.shape, _weights.reach(sig[0], setup.truncate, setup.volume.shape[0], setup.mode))
    return [(lo, min(lo + size, stop)) for lo in range(start, stop, size)]


def survey_peaks(
    setup: _checks.Setup,
    kind: str,
    params: Tuple[float, ...],
    *,
    done: Optional[Callable[[int], None]] = None,
    region: Optional[Tuple[slice, ...]] = None,
) -> List[float]:
    """``_measures.survey`` of each scale over the volume (or over ``region`` of it, filtered as part of the whole)."""
    vol = setup.volume
    if vol.ndim == 2:
        return planar_survey_peaks(setup, kind, params, done=done, region=region)
    zs, ys, xs = region if region is not None else (slice(0, vol.shape[0]), slice(None), slice(None))
    # Whole planes (a region of z-planes alone): the fused survey serves.
    planes = all(s.indices(n) == (0, n, 1) for s, n in zip((ys, xs), vol.shape[1:]))
    peaks = []
    for sig in setup.scales:
        if setup.kernels == _twopass.NAME:
            six = [np.ascontiguousarray(c[zs, ys, xs]) for c in two_pass_six(setup, sig)]
            peaks.append(_measures.survey(six, kind=kind, params=params, floor=noise_floor(setup, sig), threads=setup.threads))
            if done is not None:
                done(zs.stop - zs.start)
            continue
        if planes:
            found = _compiled.survey_planes(
                vol, _derivatives.kernel_table(sig, setup.args, vol.shape), setup.mode, setup.cval, zs.start, zs.stop,
                divisors=_checks.divisors(setup, sig), negate=not setup.black, kind=kind, params=params,
                floor=noise_floor(setup, sig), threads=setup.threads,
                progress=None if done is None else _planes_done(done, zs.stop - zs.start),
            )
            if found is not None:
                peaks.append(found)
                continue
        peak = 0.0
        for lo, hi in slab_ranges(setup, sig, zs.start, zs.stop):
            six = slab_derivatives(vol, lo, hi, sig, setup, _checks.divisors(setup, sig), not setup.black)
            if not planes:
                six = [np.ascontiguousarray(c[:, ys, xs]) for c in six]
            peak = max(
                peak,
                _measures.survey(six, kind=kind, params=params, floor=noise_floor(setup, sig), threads=setup.threads),
            )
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
    # The direction at the best scale, (ndim,) + shape, or None.
    direction: Any = None


def rows(direction: Any, lo: int, hi: int) -> Any:
    """Planes (rows in 2-D) lo:hi of each component of the direction, or None."""
    return None if direction is None else direction[:, lo:hi]


def max_over_scales(
    setup: _checks.Setup,
    *,
    measure: str,
    params: Callable[[int, List[float]], Tuple[float, ...]],
    survey: Optional[Tuple[str, Tuple[float, ...]]] = None,
    return_scale: bool = False,
    name: str = "vesselness",
    planes: Optional[Tuple[int, int]] = None,
    out: Optional[NDArray[np.float32]] = None,
    scale_out: Optional[NDArray[np.float32]] = None,
    return_direction: bool = False,
    direction_out: Optional[NDArray[np.float32]] = None,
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
    With ``return_direction``, the direction at that scale, computed in the
    same fold (see ``_core.vessel.vesselness_fold``).
    ``planes = (lo, hi)``: only these z-planes of the volume (filtered as
    part of it), the result of shape ``(hi - lo, ny, nx)``. ``out``,
    ``scale_out`` and ``direction_out``: checked arrays of the results'
    shapes, sharing no memory with the volume, to compute the response, the
    scale map and the direction into.
    """
    if setup.volume.ndim == 2:
        return planar_max_over_scales(
            setup, measure=measure, params=params, survey=survey, return_scale=return_scale, name=name, out=out,
            scale_out=scale_out, return_direction=return_direction, direction_out=direction_out,
        )
    vol, scales = setup.volume, setup.scales
    z0, z1 = (0, vol.shape[0]) if planes is None else planes
    shape = (z1 - z0,) + vol.shape[1:]
    threads, progress = setup.threads, setup.progress
    negate = not setup.black

    def divisors_of(sig: Tuple[float, ...]) -> Optional[List[np.float32]]:
        return _checks.divisors(setup, sig)

    def slabs(sig: Tuple[float, ...]) -> List[Tuple[int, int]]:
        return slab_ranges(setup, sig, z0, z1)

    best = _outputs.target(out, shape, name, zeros=True)
    where = _outputs.target(scale_out, shape, name, zeros=True) if return_scale else None
    direction = (
        _outputs.target(direction_out, (len(shape),) + tuple(shape), name, zeros=True) if return_direction else None
    )
    setup = with_intensity(setup)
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
            if setup.kernels == _twopass.NAME:
                _measures.fold(
                    [np.ascontiguousarray(c[z0:z1]) for c in two_pass_six(setup, sig)], best, measure=measure,
                    params=chosen, first=i == 0, scale=setup.labels[i], best_scale=where,
                    floor=noise_floor(setup, sig), direction=direction, threads=threads,
                )
                done(z1 - z0)
                continue
            if _compiled.vesselness_planes(
                vol, best, _derivatives.kernel_table(sig, setup.args, vol.shape), setup.mode, setup.cval, z0,
                divisors=scaled_by, negate=negate, measure=measure, params=chosen, first=i == 0,
                scale=setup.labels[i], best_scale=where, floor=noise_floor(setup, sig), direction=direction,
                threads=threads, progress=_planes_done(done, z1 - z0),
            ):
                continue
            for lo, hi in slabs(sig):
                six = slab_derivatives(vol, lo, hi, sig, setup, scaled_by, negate)
                _measures.fold(
                    six, best[lo - z0 : hi - z0], measure=measure, params=chosen, first=i == 0,
                    scale=setup.labels[i], best_scale=None if where is None else where[lo - z0 : hi - z0],
                    floor=noise_floor(setup, sig), direction=rows(direction, lo - z0, hi - z0),
                    threads=threads,
                )
                del six
                done(hi - lo)
        if where is not None:
            where[np.isnan(best)] = np.nan
        if report is not None and best.size == 0:
            report(1.0)
    return Result(
        _outputs.finish(best, out), None if where is None else _outputs.finish(where, scale_out), peaks,
        None if direction is None else _outputs.finish(direction, direction_out),
    )


def planar_parts(setup: _checks.Setup, sig: Tuple[float, ...]) -> List[Any]:
    """The three normalised (and, for bright structures, negated) components of a 2-D image at one scale."""
    return list(_planar.derivatives(
        setup.volume, sig, setup.mode, setup.cval, setup.truncate, _checks.divisors(setup, sig), setup.kernels,
        negate=not setup.black, threads=setup.threads,
    ))


# Pixels per band of a 2-D image, at most: a band and its halo are one work
# item of the compiled passes, and the bands go to the threads. Each running
# band holds a few planes of its size in the passes' scratch, so bands of at
# most a sixteenth of the image keep that within a fraction of the image's
# bytes; a million pixels keeps the halo's share small on large images.
BAND_PIXELS = 1 << 20


BANDS_AT_LEAST = 16


def planar_bands(shape: Sequence[int], r: int, threads: Optional[int]) -> List[Tuple[int, int]]:
    """The bands (rows lo:hi) of a 2-D image for kernels reaching r rows: one band unless it is large."""
    ny, nx = int(shape[0]), int(shape[1])
    pixels = min(BAND_PIXELS, ny * nx // BANDS_AT_LEAST)
    rows = max(2 * r + 1, pixels // max(1, nx))
    if ny <= 2 * rows:
        return [(0, ny)]
    return [(lo, min(ny, lo + rows)) for lo in range(0, ny, rows)]


def band_block(image: Any, lo: int, hi: int, r: int, mode: str) -> Tuple[Any, int]:
    """Rows lo - r .. hi + r of the image as the passes see them, and where row lo is in it.

    At the image's top and bottom the block ends there and the passes
    extend it per mode, as the whole image's; only "wrap" takes its rows from
    the other end (a copy of the band).
    """
    ny = image.shape[0]
    if mode == "wrap" and (lo - r < 0 or hi + r > ny) and not (lo == 0 and hi == ny):
        index = np.arange(lo - r, hi + r) % ny
        return np.ascontiguousarray(np.take(image, index, axis=0)), r
    first = max(0, lo - r)
    return image[first : min(ny, hi + r)], lo - first


def _run_bands(jobs: Sequence[Callable[..., Any]], threads: Optional[int]) -> List[Any]:
    """Each band's compiled call: one call with the threads given, or the bands on a pool of one thread each."""
    if len(jobs) == 1:
        return [jobs[0](threads)]
    count = min(len(jobs), _runtime.thread_count(threads))
    if count <= 1:
        return [job(1) for job in jobs]
    from concurrent.futures import ThreadPoolExecutor

    # The compiled calls release the interpreter lock.
    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(lambda job: job(1), jobs))


def planar_fused_survey(setup: _checks.Setup, sig: Tuple[float, ...], kind: str, params: Tuple[float, ...]) -> Optional[float]:
    """The survey of one scale of a 2-D image through the fused passes, band by band; None where not fused."""
    if setup.kernels == _twopass.NAME:
        return None
    image = setup.volume
    table = _planar.kernel_table(sig, setup.truncate, setup.kernels)
    r = _weights.radius(sig[0], setup.truncate)
    floor = noise_floor(setup, sig)
    jobs = []
    for lo, hi in planar_bands(image.shape, r, setup.threads):
        block, keep = band_block(image, lo, hi, r, setup.mode)

        def job(threads: Optional[int], block: Any = block, keep: int = keep, rows: int = hi - lo) -> Optional[float]:
            return _compiled.planar_survey_planes(
                block[None], table, setup.mode, setup.cval, keep, keep + rows, divisors=_checks.divisors(setup, sig),
                negate=not setup.black, kind=kind, params=params, floor=floor, threads=threads,
            )

        jobs.append(job)
    found = _run_bands(jobs, setup.threads)
    if any(f is None for f in found):
        return None
    return max([0.0] + [float(f) for f in found])


def planar_survey_peaks(
    setup: _checks.Setup,
    kind: str,
    params: Tuple[float, ...],
    *,
    done: Optional[Callable[[int], None]] = None,
    region: Optional[Tuple[slice, ...]] = None,
) -> List[float]:
    """:func:`survey_peaks` of a 2-D image (over ``region`` of it, a (y, x) pair of slices)."""
    peaks = []
    for sig in setup.scales:
        found = planar_fused_survey(setup, sig, kind, params) if region is None else None
        if found is None:
            parts = planar_parts(setup, sig)
            if region is not None:
                parts = [np.ascontiguousarray(p[region[0], region[1]]) for p in parts]
            found = _compiled.planar_survey(
                parts, kind=kind, params=params, floor=noise_floor(setup, sig), threads=setup.threads
            ) if parts[0].size else 0.0
        peaks.append(found)
        if done is not None:
            done(1)
    return peaks


def planar_fold_scale(
    setup: _checks.Setup, sig: Tuple[float, ...], best: Any, where: Any, measure: str, chosen: Tuple[float, ...], first: bool,
    label: float, direction: Any = None,
) -> None:
    """One scale of a 2-D image folded into ``best`` (and ``where``): fused band by band, else on its components."""
    image = setup.volume
    floor = noise_floor(setup, sig)
    if setup.kernels != _twopass.NAME:
        table = _planar.kernel_table(sig, setup.truncate, setup.kernels)
        r = _weights.radius(sig[0], setup.truncate)
        jobs = []
        for lo, hi in planar_bands(image.shape, r, setup.threads):
            block, keep = band_block(image, lo, hi, r, setup.mode)

            def job(threads: Optional[int], block: Any = block, keep: int = keep, lo: int = lo, hi: int = hi) -> bool:
                return _compiled.planar_planes(
                    block[None], best[lo:hi], table, setup.mode, setup.cval, keep, keep + hi - lo,
                    divisors=_checks.divisors(setup, sig), negate=not setup.black, measure=measure, params=chosen,
                    first=first, scale=label, best_scale=None if where is None else where[lo:hi], floor=floor,
                    direction=rows(direction, lo, hi), threads=threads,
                )

            jobs.append(job)
        # The fused passes decline kernels of other forms before storing anything.
        if all(_run_bands(jobs, setup.threads)):
            return
    _compiled.planar_fold(
        planar_parts(setup, sig), best, measure=measure, params=chosen, first=first, scale=label, best_scale=where,
        floor=floor, direction=direction, threads=setup.threads,
    )


def planar_max_over_scales(
    setup: _checks.Setup,
    *,
    measure: str,
    params: Callable[[int, List[float]], Tuple[float, ...]],
    survey: Optional[Tuple[str, Tuple[float, ...]]] = None,
    return_scale: bool = False,
    name: str = "vesselness",
    out: Optional[NDArray[np.float32]] = None,
    scale_out: Optional[NDArray[np.float32]] = None,
    return_direction: bool = False,
    direction_out: Optional[NDArray[np.float32]] = None,
) -> Result:
    """:func:`max_over_scales` of a 2-D image: the three components of each scale, the 2x2 eigenvalues in closed
    form and the 2-D measure, compiled and fused with the passes, in bands of rows on the threads."""
    image, scales = setup.volume, setup.scales
    best = _outputs.target(out, image.shape, name, zeros=True)
    where = _outputs.target(scale_out, image.shape, name, zeros=True) if return_scale else None
    direction = (
        _outputs.target(direction_out, (2,) + tuple(image.shape), name, zeros=True) if return_direction else None
    )
    setup = with_intensity(setup)
    passes = (2 if survey is not None else 1) * len(scales)
    seconds = passes * _progress.eigen_seconds(image.size, setup.threads) / 4
    with _progress.reporting(setup.progress, "voxkit." + name, seconds) as part:
        report = part(0)
        steps = [0]

        def done(count: int = 1) -> None:
            steps[0] += count
            if report is not None:
                report(min(1.0, steps[0] / max(1, passes)))

        peaks: List[float] = []
        if survey is not None:
            peaks = planar_survey_peaks(setup, survey[0], survey[1], done=done)
        for i, sig in enumerate(scales):
            planar_fold_scale(setup, sig, best, where, measure, params(i, peaks), i == 0, setup.labels[i], direction)
            done()
        if where is not None:
            where[np.isnan(best)] = np.nan
    return Result(
        _outputs.finish(best, out), None if where is None else _outputs.finish(where, scale_out), peaks,
        None if direction is None else _outputs.finish(direction, direction_out),
    )


def two_pass_six(setup: _checks.Setup, sig: Tuple[float, ...]) -> List[Any]:
    """The six components of the whole volume at one scale with ``kernels="skimage"`` (see ``_twopass``)."""
    return _twopass.hessian(
        setup.volume, sig, setup.mode, setup.cval, setup.truncate, _checks.divisors(setup, sig), negate=not setup.black,
        threads=setup.threads,
    )


# ---- a declared measure, run ------------------------------------------------


def returned(response: Any, scale: Any = None, extra: Any = None, direction: Any = None) -> Any:
    """What a vesselness call returns: the response alone, or the tuple (response, scale, direction, extra) of
    those given (not None), in that order; the one place the order is decided, for the in-memory calls and the
    twins."""
    found = [response] + [part for part in (scale, direction, extra) if part is not None]
    return found[0] if len(found) == 1 else tuple(found)


def as_radius(scale: Any, factor: Optional[np.float32]) -> Any:
    """The scale map, or with a ``factor`` the radius map: each float32 scale times the float32 factor, rounded once.

    In place on a NumPy map (no second array of the volume's size), lazily on
    a dask one; NaN stays NaN.
    """
    if factor is None:
        return scale
    if isinstance(scale, np.ndarray):
        return np.multiply(scale, factor, out=scale)
    return scale * factor


def given(params: Sequence[Sequence[float]]) -> Callable[[int, List[float]], Tuple[float, ...]]:
    """The parameters of each scale, known already (a dask task's): ``params(index, peaks)`` for max_over_scales."""
    return lambda index, peaks: tuple(params[index])


@_runtime.default_fp
def scale_params_of(
    scale_params: Callable[[Any, Sequence[float], int], List[Tuple[float, ...]]], own: Any, scales: int, peaks: Any
) -> List[Tuple[float, ...]]:
    """Each scale's fold parameters from the surveyed peaks (a partial of it pickles, for the twins' tasks)."""
    found = scale_params(own, list(peaks), scales)
    if len(found) != scales:
        raise AssertionError("%d parameter sets for %d scales" % (len(found), scales))
    return found


def run(
    measure: _declarations.Measure,
    volume: Any,
    sigmas: Any,
    own: Any,
    dark: Any,
    *,
    spacing: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    scale_normalize: Any,
    return_scale: Any,
    threads: Any,
    progress: Any,
    out: Any = None,
    return_direction: Any = False,
) -> Any:
    """A declared measure on an in-memory volume: the arguments checked, then the maximum over the scales.

    ``own`` maps the measure's own arguments by name, as its public
    function received them; ``out``, the call's: one entry per array
    returned (the response, then the scale map with ``return_scale``, then
    the direction with ``return_direction``).
    """
    setup = _checks.check_setup(
        volume, sigmas, dark, measure.polarity, spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, threads=threads, progress=progress,
        dask_twin=measure.name + "_dask",
    )
    _checks.planar_form(measure.name, measure.planar, setup.volume.ndim)
    if measure.normalize:
        setup = setup._replace(normalize=True)
    checked = measure.own(setup.volume.ndim, **own)
    wanted = _checks.scale_map(return_scale, measure.name, measure.radius_per_scale, setup.volume.ndim)
    return_direction = _checks.flag(return_direction, "return_direction")
    shape = setup.volume.shape
    results = [("response", shape)] + ([("scale map", shape)] if wanted.wanted else [])
    if return_direction:
        results.append(("direction", (len(shape),) + tuple(shape)))
    outs = _checks.check_outs(out, results)
    # The volume is read at every scale after the first has been written.
    setup = setup._replace(volume=_outputs.apart([setup.volume], outs)[0])
    scales = len(setup.scales)

    def params(index: int, peaks: List[float]) -> Tuple[float, ...]:
        return scale_params_of(measure.scale_params, checked, scales, peaks)[index]

    result = max_over_scales(
        setup, measure=measure.name, params=params, survey=measure.survey(checked), return_scale=wanted.wanted,
        name=measure.name, out=outs[0], scale_out=outs[1] if wanted.wanted else None,
        return_direction=return_direction, direction_out=outs[-1] if return_direction else None,
    )
    scale = as_radius(result.scale, wanted.factor) if wanted.wanted else None
    return returned(result.response, scale, measure.extra(checked, result.peaks), result.direction)

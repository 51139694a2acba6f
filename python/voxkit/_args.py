"""The arguments of the Gaussian filters, checked once: :func:`gaussian_args` and its record.

Every Gaussian filter (``hessian`` and the vesselness filters, in memory and
on dask) hands its ``sigma`` (or ``sigmas``), ``spacing``, ``mode``,
``cval``, ``truncate``, ``kernels``, ``threads`` and ``progress`` to
:func:`gaussian_args`, which checks each one with one message per argument
and returns a :class:`GaussianArgs`: the per-axis sigmas in voxels and
everything derived from them that a filter or its dask twin needs (the
kernels' radii, the halo's reach). The record is frozen and picklable, so
the dask twins hand it to their tasks as it is.

The arithmetic on the arguments (sigma / spacing, the radii, the scale
labels) runs in the default floating-point environment (see
``_backend.in_default_fp``): the caller's rounding mode changes nothing.

Sigma's rules, per axis and in voxels:

- 0: no smoothing along the axis (scipy.ndimage's meaning); a derivative
  along such an axis is refused, since scipy's answer there, the input
  itself, is no derivative;
- above :data:`SIGMA_FLOOR` (1e-15, the value at or below which
  scipy.ndimage skips an axis): the sampled Gaussian;
- between the two: refused, naming the floor;
- a kernel radius ``int(truncate * sigma + 0.5)`` above :data:`MAX_RADIUS`:
  refused, naming the limit (a kernel longer than its line is folded, see
  ``_gaussian``, but its weights are still formed tap by tap).
"""
from __future__ import annotations

import math
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _backend, _border, _checks

#: scipy.ndimage skips an axis whose sigma is at most this; voxkit refuses
#: such a sigma, other than 0 itself, by name.
SIGMA_FLOOR = 1e-15
#: The largest kernel radius (in voxels) whose weights are formed.
MAX_RADIUS = 1 << 24
#: The kernel sets.
KERNELS: Tuple[str, ...] = ("exact", "scipy")

AXES = {2: ("y", "x"), 3: ("z", "y", "x")}

PerAxis = Tuple[float, ...]


class GaussianArgs(NamedTuple):
    """The checked arguments of a Gaussian filter.

    ``scales`` holds one tuple of per-axis sigmas in voxels per scale (one
    scale for ``hessian``); ``labels`` each scale as given, one number
    (the scale map's values). ``spacing`` is None (voxels) or one number per
    axis.
    """

    scales: Tuple[PerAxis, ...]
    labels: Tuple[float, ...]
    spacing: Optional[PerAxis]
    mode: str
    cval: float
    truncate: float
    kernels: str
    threads: Optional[int]
    progress: Any
    # The kernels' radii per axis in voxels, in place of truncate's (scipy's
    # radius=), or None. One scale only.
    radius: Optional[Tuple[int, ...]] = None

    @property
    def ndim(self) -> int:
        return len(self.scales[0])

    @property
    def sigmas(self) -> PerAxis:
        """The per-axis sigmas in voxels of the first (for ``hessian``, the only) scale."""
        return self.scales[0]

    def radii(self, sigmas: Optional[Sequence[float]] = None) -> Tuple[int, ...]:
        """The kernels' half-widths along each axis at one scale (the first by default), as scipy rounds them."""
        if self.radius is not None and sigmas is None:
            return tuple(0 if s == 0 else r for s, r in zip(self.sigmas, self.radius))
        return tuple(radius(s, self.truncate) for s in (self.sigmas if sigmas is None else sigmas))

    def reach(self) -> Tuple[int, ...]:
        """How far the largest scale's kernels reach along each axis: the halo a dask twin needs."""
        radii = [self.radii()] if self.radius is not None else [self.radii(s) for s in self.scales]
        return tuple(max(r[axis] for r in radii) for axis in range(self.ndim))

    def on_block(self) -> "GaussianArgs":
        """The record for one task of a dask twin: one thread, no progress report."""
        return self._replace(threads=1, progress=False)


def radius(sigma: float, truncate: float) -> int:
    """The half-width of a kernel, as scipy rounds it (0 for sigma = 0)."""
    return int(truncate * float(sigma) + 0.5)


def check_kernels(kernels: Any) -> str:
    if not isinstance(kernels, str) or kernels not in KERNELS:
        raise ValueError("kernels: expected 'exact' or 'scipy', got %r" % (kernels,))
    return kernels


def check_truncate(truncate: Any) -> float:
    """A finite number >= 0: kernels reach int(truncate * sigma + 0.5) voxels, as in scipy (0: the centre alone)."""
    what = "truncate: expected a finite number >= 0, got %r" % (truncate,)
    try:
        t = _checks.real_number(truncate)
    except (TypeError, ValueError):
        raise TypeError(what) from None
    if not (math.isfinite(t) and t >= 0):
        raise ValueError(what)
    return t


def check_spacing(spacing: Any, ndim: int = 3) -> Optional[PerAxis]:
    """None, or one positive number per axis."""
    if spacing is None:
        return None
    return _checks.per_axis(spacing, "spacing", "a positive number or %s" % _count(ndim), ndim)


def _count(ndim: int) -> str:
    return {2: "two", 3: "three"}.get(ndim, str(ndim))


def scale_label(sigma: Sequence[float]) -> float:
    """The number that stands for a scale in the scale map: the sigma given, or the geometric mean of those given."""
    if all(s == sigma[0] for s in sigma):
        return float(sigma[0])
    with np.errstate(divide="ignore"):  # 0 along an axis: a label of 0
        return float(np.exp(np.mean(np.log(np.asarray(sigma, np.float64)))))


def _one_scale(value: Any, name: str, what: str, ndim: int) -> PerAxis:
    """One number >= 0 or one per axis, each finite, as floats (a bool or a string is refused)."""
    return _checks.per_axis(value, name, what, ndim, zero=True)


def check_radius(value: Any, ndim: int) -> Optional[Tuple[int, ...]]:
    """scipy's ``radius``: None, or one integer from 0 to :data:`MAX_RADIUS` for every axis, or one per axis."""
    if value is None:
        return None
    return _checks.integers_per_axis(value, "radius", ndim, MAX_RADIUS, "None or ")


def _check_voxels(
    sigmas: PerAxis, given: Any, name: str, truncate: float, derivatives: Sequence[bool], spaced: bool,
    fixed: bool = False,
) -> None:
    """Refuse a sigma (in voxels) between 0 and the floor, 0 under a derivative, or a radius over the limit."""
    axes = AXES.get(len(sigmas), tuple(str(a) for a in range(len(sigmas))))
    unit = " voxels (sigma / spacing)" if spaced else ""
    for axis, s in enumerate(sigmas):
        if s == 0 and derivatives[axis]:
            raise ValueError(
                "%s: 0 along %s, where a derivative is taken; 0 means no smoothing, and scipy.ndimage's answer "
                "there, the input itself, is no derivative: expected more than %g along %s, got %r"
                % (name, axes[axis], SIGMA_FLOOR, axes[axis], given)
            )
        if 0 < s <= SIGMA_FLOOR:
            raise ValueError(
                "%s: %r%s along %s is at or below the floor of %g, where no weights can be formed "
                "(scipy.ndimage skips such an axis): expected 0 (no smoothing) or more than %g, got %r"
                % (name, s, unit, axes[axis], SIGMA_FLOOR, SIGMA_FLOOR, given)
            )
        reach = truncate * s + 0.5
        if not fixed and not reach <= MAX_RADIUS:
            raise ValueError(
                "%s: the kernel radius int(truncate * sigma + 0.5) along %s would be %s voxels, over the limit of "
                "%d (sigma %r%s, truncate %r), got %r"
                % (name, axes[axis], "%.6g" % reach, MAX_RADIUS, s, unit, truncate, given)
            )


def _scales(
    sigma: Any, name: str, several: bool, step: Optional[PerAxis], ndim: int, labels: List[float], positive: bool
) -> List[PerAxis]:
    # A filter with a derivative along every axis takes no sigma of 0.
    sign = "positive" if positive else ">= 0"
    if several:
        what = "finite %s scales, one number or %s per scale" % (sign, _count(ndim))
        if isinstance(sigma, (str, bytes)):
            raise TypeError("%s: expected %s, got %r" % (name, what, sigma))
        try:
            given = list(sigma)
        except TypeError:
            given = [sigma]
        if not given:
            raise ValueError("%s: expected at least one scale, got %r" % (name, sigma))
    else:
        what = "a %s number or %s" % (sign, _count(ndim))
        given = [sigma]
    found = []
    for one in given:
        try:
            sig = _one_scale(one, name, what, ndim)
        except (TypeError, ValueError) as exc:
            raise type(exc)("%s: expected %s, got %r" % (name, what, sigma)) from None
        labels.append(scale_label(sig))
        if step is not None:
            sig = tuple(s / d for s, d in zip(sig, step))
        found.append(sig)
    return found


def _gaussian_args(
    sigma: Any,
    spacing: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    threads: Any,
    progress: Any,
    ndim: int,
    several: bool,
    derivatives: Sequence[bool],
    radius: Any,
) -> GaussianArgs:
    name = "sigmas" if several else "sigma"
    step = check_spacing(spacing, ndim)
    t = check_truncate(truncate)
    radii = check_radius(radius, ndim)
    labels: List[float] = []
    scales = _scales(sigma, name, several, step, ndim, labels, all(derivatives))
    edges = _border.check_mode(mode, _border.GAUSSIAN_MODES)
    fill = _border.check_cval64(cval)
    which = check_kernels(kernels)
    count = _checks.threads(threads)
    _checks.progress(progress)
    for sig in scales:
        _check_voxels(sig, sigma, name, t, derivatives, step is not None, radii is not None)
    return GaussianArgs(tuple(scales), tuple(labels), step, edges, fill, t, which, count, progress, radii)


def gaussian_args(
    sigma: Any,
    *,
    spacing: Any = None,
    mode: Any = "reflect",
    cval: Any = 0.0,
    truncate: Any = 4.0,
    kernels: Any = "exact",
    threads: Any = None,
    progress: Any = None,
    ndim: int = 3,
    several: bool = False,
    derivatives: Union[bool, Sequence[bool]] = True,
    radius: Any = None,
) -> GaussianArgs:
    """Every shared argument of a Gaussian filter, checked before any work, as one record.

    ``sigma``: one scale (a number or one per axis), or with ``several`` an
    iterable of scales (the vesselness filters' ``sigmas``), named so in the
    messages. ``ndim``: the axes of the volume (2 or 3). ``derivatives``:
    whether the filter takes a derivative along each axis (one bool for
    all), where sigma = 0 is refused. A dask twin passes ``threads`` and
    ``progress`` as None. ``radius``: scipy's, the kernels' radii in voxels
    in place of ``truncate``'s (one scale only).
    """
    along = [bool(derivatives)] * ndim if isinstance(derivatives, bool) else [bool(d) for d in derivatives]
    found: GaussianArgs = _backend.in_default_fp(
        lambda: _gaussian_args(
            sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim, several, along, radius
        )
    )
    return found

"""The feature stack's layouts: groups of scales with their own features, channels first or last, and
2-D features on every plane of a volume.

Every channel comes from ``separable.stack_into`` at its scale, so it has
the bits of the default stack's channel of the same feature and scale (and
those of its single filter). Channels first, a group's channels are a
contiguous part of the stack and are computed in place. Channels last, each
scale's channels are computed into one scale's worth of scratch and written
channel by channel, strided, into the stack; planes, each plane's stack into
one plane's worth of scratch, then into its place in the stack.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import hints as _hints
from .._base import progress as _progress
from . import separable as _separable

if TYPE_CHECKING:
    from numpy.typing import NDArray

#: ``(scales, names)``: every name at every scale, as ``_checks.feature_groups`` returns them.
Groups = Sequence[Tuple[Sequence[float], Sequence[str]]]


def width(names: Sequence[str], ndim: int) -> int:
    """The channels of one scale: one per feature, ``ndim`` per eigenvalue feature."""
    return sum(ndim if name.endswith("eigenvalues") else 1 for name in names)


def labels(groups: Groups, ndim: int) -> List[str]:
    """The channel names of the stack, group by group."""
    out: List[str] = []
    for scales, names in groups:
        out += _separable.channels(scales, names, ndim)
    return out


def reach(groups: Groups, base: _checks.GaussianArgs) -> Tuple[int, ...]:
    """The widest reach among the groups' features and scales (the structure tensor's inner and outer radii together)."""
    depth = [0] * base.ndim
    for scales, names in groups:
        for s in scales:
            at = _separable.at_scale(base, _separable.per_axis_scale(base, s))
            if "structure_tensor_eigenvalues" in names:
                outer = _separable.at_scale(base, _separable.per_axis_scale(base, _hints.RHO_RATIO * s))
                widest = _separable.reach(at, outer)
            else:
                widest = _separable.reach(at)
            depth = [max(d, w) for d, w in zip(depth, widest)]
    return tuple(depth)


def seconds(shape: Sequence[int], groups: Groups, base: _checks.GaussianArgs) -> float:
    """Rough time of the stack, for the default progress bar."""
    scales = [s for group, _ in groups for s in group]
    return sum(_separable.seconds_of(shape, _separable.at_scale(base, _separable.per_axis_scale(base, s)), 30) for s in scales)


def _groups_into(
    volume: NDArray[np.float32],
    result: NDArray[np.float32],
    groups: Groups,
    base: _checks.GaussianArgs,
    solver: str,
    progress: Optional[_progress.Callback],
) -> None:
    """The channels-first stack of ``volume`` into ``result``, group by group, each group's channels in place."""
    c = 0
    for step, (scales, names) in enumerate(groups):
        w = len(scales) * width(names, volume.ndim)
        report = None if progress is None else _progress.share(progress, step, len(groups))
        _separable.stack_into(volume, result[c : c + w], scales, names, base, solver=solver, progress=report)
        c += w


def _last_into(
    volume: NDArray[np.float32],
    result: NDArray[np.float32],
    groups: Groups,
    base: _checks.GaussianArgs,
    solver: str,
    progress: Optional[_progress.Callback],
) -> None:
    """The channels-last stack: scale by scale into one scale's channels of scratch, then strided into ``result``."""
    ndim = volume.ndim
    scratch = np.empty((max(width(names, ndim) for _, names in groups),) + volume.shape, np.float32)
    steps = [(s, names) for scales, names in groups for s in scales]
    c = 0
    for step, (s, names) in enumerate(steps):
        w = width(names, ndim)
        report = None if progress is None else _progress.share(progress, step, len(steps))
        _separable.stack_into(volume, scratch[:w], [s], names, base, solver=solver, progress=report)
        _interleave(scratch[:w], result[..., c : c + w])
        c += w


def _interleave(channels: NDArray[np.float32], target: NDArray[np.float32]) -> None:
    """``target[..., k] = channels[k]`` for every k, plane by plane of the first axis: each plane's
    interleaved rows are written once, while they are in the caches (channel by channel over the whole
    stack, every cache line of it would be written once per channel)."""
    for z in range(channels.shape[1]):
        target[z] = np.moveaxis(channels[:, z], 0, -1)


def _planes_into(
    volume: NDArray[np.float32],
    result: NDArray[np.float32],
    groups: Groups,
    base: _checks.GaussianArgs,
    solver: str,
    last: bool,
    axis: int,
    progress: Optional[_progress.Callback],
) -> None:
    """The 2-D stack of each plane across ``axis``: into one plane's stack of scratch, then into its place."""
    planes = np.moveaxis(volume, axis, 0)
    # The stack's planes across the axis, each (channels, ...) first or (..., channels) last.
    targets = np.moveaxis(result, axis, 0) if last else np.moveaxis(result, axis + 1, 0)
    count = len(labels(groups, 2))
    scratch = np.empty((count,) + planes.shape[1:], np.float32)
    # A plane across z is the volume's own; across y or x a copy, C-contiguous.
    plane = None if axis == 0 else np.empty(planes.shape[1:], np.float32)
    for z in range(planes.shape[0]):
        if plane is None:
            image = planes[z]
        else:
            plane[...] = planes[z]
            image = plane
        report = None if progress is None else _progress.share(progress, z, planes.shape[0])
        _groups_into(image, scratch, groups, base, solver, report)
        if last:
            targets[z] = np.moveaxis(scratch, 0, -1)
        else:
            targets[z] = scratch


def stack_into(
    volume: NDArray[np.float32],
    result: NDArray[np.float32],
    groups: Groups,
    base: _checks.GaussianArgs,
    *,
    solver: str = "closed",
    last: bool = False,
    axis: Optional[int] = None,
    progress: Optional[_progress.Callback] = None,
) -> None:
    """The stack of ``groups`` into ``result``: shape ``(channels,) + volume.shape``, or ``volume.shape +
    (channels,)`` when ``last``. With ``axis``, the 2-D stack of each plane across it (``base`` then has two
    axes, the plane's)."""
    if axis is not None:
        _planes_into(volume, result, groups, base, solver, last, axis, progress)
    elif last:
        _last_into(volume, result, groups, base, solver, progress)
    else:
        _groups_into(volume, result, groups, base, solver, progress)


def stack_block(
    vol: NDArray[np.float32], out: NDArray[np.float32], *, groups: Groups, base: _checks.GaussianArgs, solver: str,
    axis: Optional[int],
) -> None:
    """A dask task's stack, channels first (the twin moves them last after)."""
    stack_into(vol, out, groups, base, solver=solver, axis=axis)

"""The Hessian of a Gaussian-smoothed volume, and its eigen-analysis.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import hints as _hints
from .._base import progress as _progress
from .._base import runtime as _runtime
from .._kernels import compiled as _compiled
from .._kernels import planar as _planar
from .._kernels import twopass as _twopass
from .._kernels import weights as _weights

if TYPE_CHECKING:
    from numpy.typing import NDArray


def radii(sigmas: Sequence[float], truncate: float) -> Tuple[int, ...]:
    """The half-width of scipy's Gaussian kernels along each axis."""
    return tuple(_weights.radius(s, truncate) for s in sigmas)


# The 1-D passes of the six components together: three along z, six along y,
# six along x.
PASSES = 15


def kernel_table(
    sigmas: Sequence[float], args: _checks.GaussianArgs, shape: Sequence[int]
) -> List[List[NDArray[np.float64]]]:
    """The weights of orders 0, 1, 2 along each axis (z, y, x), folded for lines of ``shape``."""
    return _weights.kernel_table(sigmas, args.truncate, args.kernels, shape, args.mode)


def fused(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    sigmas: Sequence[float],
    args: _checks.GaussianArgs,
    *,
    z_begin: int = 0,
    divisors: Optional[Sequence[np.float32]] = None,
    negate: bool = False,
    progress: Optional[_progress.Callback] = None,
) -> bool:
    """The fifteen passes fused plane by plane into ``outs`` (planes ``z_begin`` onwards), divided and negated when asked.

    False, with nothing stored, where the kernels are not of the Gaussian's
    symmetric and antisymmetric forms (the separate passes then serve).
    """
    return _compiled.hessian_passes(
        volume, outs, kernel_table(sigmas, args, volume.shape), args.mode, args.cval, z_begin,
        divisors=divisors, negate=negate, threads=args.threads, progress=progress,
    )


def derivatives(
    volume: NDArray[np.float32],
    sigmas: Sequence[float],
    args: _checks.GaussianArgs,
    divisors: Optional[Sequence[np.float32]],
    *,
    progress: Optional[_progress.Callback] = None,
    shape: Optional[Sequence[int]] = None,
    outs: Optional[Sequence[NDArray[np.float32]]] = None,
) -> _hints.Hessian:
    """The six Gaussian second derivatives, sharing the 1-D passes they have in common.

    Each component is the same sequence of 1-D passes (z, then y, then x, each
    rounded to float32) that ``scipy.ndimage.gaussian_filter(volume, sigmas,
    order=...)`` makes, with the weights of ``args.kernels`` (see
    ``_gaussian``); with ``kernels="scipy"`` its bits are that call's (for
    kernels no longer than their lines). The compiled code runs them fused
    plane by plane; kernels of other forms take fifteen separate passes
    (instead of eighteen) through two float32 temporaries. ``progress``
    receives the finished fraction. ``shape``: the volume's shape when
    ``volume`` is a block of z-planes of it (the kernels are folded for its
    lines). ``outs``: six arrays of the volume's shape to compute into.
    """
    parts = list(outs) if outs is not None else [np.empty(volume.shape, np.float32) for _ in _hints.ORDERS]
    if shape is None and fused(volume, parts, sigmas, args, divisors=divisors, progress=progress):
        return _hints.Hessian(*parts)
    lines = volume.shape if shape is None else shape
    passes = iter(range(PASSES))
    along_z = np.empty(volume.shape, np.float32)
    along_y = np.empty(volume.shape, np.float32)
    found = {o[:2]: p for o, p in zip(_hints.ORDERS, parts)}

    def one(data: NDArray[np.float32], axis: int, order: int, out: NDArray[np.float32]) -> NDArray[np.float32]:
        index = next(passes)
        report = None if progress is None else _progress.share(progress, index, PASSES)
        return _weights.correlate(
            data, sigmas[axis], axis, order, args.mode, args.cval, args.truncate, args.kernels, out,
            threads=args.threads, progress=report, line=int(lines[axis]),
        )

    for dz in range(3):
        one(volume, 0, dz, along_z)
        for dy in range(3 - dz):
            one(one(along_z, 1, dy, along_y), 2, 2 - dz - dy, found[(dz, dy)])
    del along_z, along_y
    if divisors is not None:
        for piece, d in zip(parts, divisors):
            np.divide(piece, d, out=piece)
    return _hints.Hessian(*parts)


def derivative_seconds(shape: Sequence[int], args: _checks.GaussianArgs) -> float:
    """Rough time of the fifteen passes, for the default progress bar."""
    voxels = int(np.prod(shape))
    reach = [_weights.reach(s, args.truncate, n, args.mode) for s, n in zip(args.sigmas, shape)]
    taps = sum(r + 2 for r in reach) * PASSES // 3
    return _progress.filter_seconds(voxels, taps, args.threads)


@_runtime.default_fp
def hessian_of(
    volume: NDArray[np.float32], args: _checks.GaussianArgs, outs: Optional[NDArray[np.float32]] = None
) -> _hints.Hessian:
    """:func:`hessian` of a checked float32 volume with checked arguments (what ``hessian_dask`` runs per block).

    ``outs``: a checked (6,) + volume.shape array to compute into.
    """
    divisors = _checks.unit_scales(args.spacing)
    if args.kernels == _twopass.NAME:
        parts = _twopass.hessian(volume, args.sigmas, args.mode, args.cval, args.truncate, divisors, threads=args.threads)
        if outs is not None:
            outs[...] = parts
            parts = list(outs)
        return _hints.Hessian(*parts)
    seconds = derivative_seconds(volume.shape, args)
    with _progress.reporting(args.progress, "voxkit.hessian", seconds) as part:
        return derivatives(volume, args.sigmas, args, divisors, progress=part(0), outs=None if outs is None else list(outs))


@_runtime.default_fp
def hessian_2d(image: NDArray[np.float32], args: _checks.GaussianArgs, outs: Optional[NDArray[np.float32]] = None) -> _hints.Hessian2D:
    """:func:`hessian` of a checked 2-D float32 image with checked arguments: (hyy, hxy, hxx), see ``_planar``.

    ``outs``: a checked (3,) + image.shape array to compute into.
    """
    divisors = _checks.planar_unit_scales(args.spacing)
    # Six passes of a plane against a volume's fifteen.
    seconds = derivative_seconds(image.shape, args) * 6 / PASSES
    with _progress.reporting(args.progress, "voxkit.hessian", seconds) as part:
        return _planar.derivatives(
            image, args.sigmas, args.mode, args.cval, args.truncate, divisors, args.kernels, threads=args.threads,
            progress=part(0), outs=outs,
        )


def block_reach(args: _checks.GaussianArgs) -> Tuple[int, ...]:
    """How far the derivative passes reach along each axis: two passes each with kernels="skimage"."""
    if args.kernels == _twopass.NAME:
        return tuple(max(_twopass.reach(s[axis], args.truncate, s) for s in args.scales) for axis in range(args.ndim))
    return tuple(args.reach())


def hessian_block(block: NDArray[np.float32], out: NDArray[np.float32], *, args: _checks.GaussianArgs) -> None:
    """One task of hessian's twin: the components of a block, (6,) or (3,) + its shape, into ``out``."""
    if block.ndim == 2:
        hessian_2d(block, args, out)
    else:
        hessian_of(block, args, out)

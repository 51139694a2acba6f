"""Footprints: ball, ellipsoid, box, and the interior a footprint leaves.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Optional, Sequence, Tuple, Union

import numpy as np

from .._base import checks as _checks
from .._base import hints as _hints
from .._base import runtime as _runtime

if TYPE_CHECKING:
    from numpy.typing import NDArray


def _ellipsoid(semi_axes: Sequence[float]) -> NDArray[np.float32]:
    """1 where sum((offset / semi-axis)**2) <= 1, on the smallest odd grid that holds it."""
    # A tiny tolerance keeps voxels that lie on the surface in exact arithmetic
    # (e.g. offset 2 for a radius 2 given as 1.0 mm / 0.5 mm).
    halves = [int(math.floor(a * (1 + 1e-9))) for a in semi_axes]
    grids = np.meshgrid(*[np.arange(-h, h + 1, dtype=np.float64) for h in halves], indexing="ij")
    total = sum((g / a) ** 2 for g, a in zip(grids, semi_axes))
    inside: NDArray[np.bool_] = np.asarray(total <= 1 + 1e-9)
    return inside.astype(np.float32)


@_runtime.default_fp
def ball(radius: float, spacing: Optional[_hints.PerAxis] = None, *, ndim: int = 3) -> NDArray[np.float32]:
    """A ball-shaped footprint of ones (a disk with ``ndim=2``).

    Parameters
    ----------
    radius : int or float
        The ball's radius: in voxels without ``spacing``, in the units of
        ``spacing`` with it. Must be non-negative.
    spacing : float or sequence of 3 floats, optional
        The voxel size per array axis (z, y, x); (y, x), two floats, with
        ``ndim=2``. With anisotropic spacing the ball is an ellipsoid in
        voxels, of semi-axes ``radius / spacing``.
    ndim : {3, 2}, optional
        3 (default): a (z, y, x) footprint for volumes; 2: a (y, x) disk for
        2-D images.

    Returns
    -------
    numpy.ndarray
        float32, 1 at the voxels whose centre lies within the radius of the
        centre voxel, 0 elsewhere, with odd extents ``2 * floor(radius / spacing) + 1``.

    Examples
    --------
    >>> import voxkit
    >>> voxkit.ball(2).shape, int(voxkit.ball(2).sum())
    ((5, 5, 5), 33)
    >>> voxkit.ball(2.0, spacing=(2.0, 1.0, 1.0)).shape   # 2 mm slices, 1 mm pixels
    (3, 5, 5)
    >>> voxkit.ball(2, ndim=2).shape, int(voxkit.ball(2, ndim=2).sum())
    ((5, 5), 13)
    """
    ndim = _checks._check_ndim(ndim)
    r = _checks.element_radius(radius)
    if ndim == 2:
        steps2 = (1.0, 1.0) if spacing is None else _checks.per_axis(spacing, "spacing", "a positive number or two", 2)
        return np.ones((1, 1), np.float32) if r == 0 else _ellipsoid((r / steps2[0], r / steps2[1]))
    if r == 0:
        return np.ones((1, 1, 1), np.float32)
    steps = (1.0, 1.0, 1.0) if spacing is None else _checks.per_axis(spacing, "spacing", "a positive number or three")
    return _ellipsoid((r / steps[0], r / steps[1], r / steps[2]))


@_runtime.default_fp
def ellipsoid(radii: _hints.PerAxis, *, ndim: int = 3) -> NDArray[np.float32]:
    """An ellipsoid-shaped footprint of ones, with semi-axes in voxels (an ellipse with ``ndim=2``).

    Parameters
    ----------
    radii : float or sequence of 3 floats
        The semi-axes per array axis (z, y, x) in voxels, each positive; (y,
        x), two of them, with ``ndim=2``.
    ndim : {3, 2}, optional
        3 (default): a (z, y, x) footprint; 2: a (y, x) one for 2-D images.

    Returns
    -------
    numpy.ndarray
        float32, 1 where ``(dz/rz)**2 + (dy/ry)**2 + (dx/rx)**2 <= 1``, 0
        elsewhere; extents ``2 * floor(r) + 1``.

    Examples
    --------
    >>> import voxkit
    >>> voxkit.ellipsoid((1, 2, 2)).shape, voxkit.ellipsoid((1, 2), ndim=2).shape
    ((3, 5, 5), (3, 5))
    """
    if _checks._check_ndim(ndim) == 2:
        return _ellipsoid(_checks.per_axis(radii, "radii", "a positive number or two", 2))
    return _ellipsoid(_checks.per_axis(radii, "radii", "a positive number or three"))


def box(size: Union[int, Sequence[int]], *, ndim: int = 3, name: str = "size") -> NDArray[np.float32]:
    """A box-shaped footprint of ones (a rectangle with ``ndim=2``).

    Parameters
    ----------
    size : int or sequence of 3 ints
        One odd extent for all three axes, or three odd extents (nz, ny, nx);
        with ``ndim=2``, one or two (ny, nx).
    ndim : {3, 2}, optional
        3 (default): a (z, y, x) footprint; 2: a (y, x) one for 2-D images.

    Returns
    -------
    numpy.ndarray
        float32 ones of the given extents.

    Examples
    --------
    >>> import voxkit
    >>> voxkit.box(3).shape, voxkit.box((1, 3, 5)).shape, voxkit.box(3, ndim=2).shape
    ((3, 3, 3), (1, 3, 5), (3, 3))
    """
    if _checks._check_ndim(ndim) == 2:
        return _box_2d(size, name)
    return np.ones(_checks.box_extents(size, name, 3), np.float32)


def _box_2d(size: Union[int, Sequence[int]], name: str) -> NDArray[np.float32]:
    return np.ones(_checks.box_extents(size, name, 2), np.float32)


def interior(shape: Sequence[int], footprint_shape: Sequence[int]) -> Tuple[slice, ...]:
    """The slices of the voxels whose whole window lies inside the volume.

    These are the voxels a filter with ``mode="nan"`` computes; every other
    voxel is border. The slices are empty when there is no interior.

    Examples
    --------
    >>> import voxkit
    >>> voxkit.interior((10, 10, 10), (5, 3, 1))
    (slice(2, 8, None), slice(1, 9, None), slice(0, 10, None))
    """
    if len(shape) == len(footprint_shape) == 2:
        # A 2-D image's interior: that of its single plane.
        return interior((1,) + tuple(shape), (1,) + tuple(footprint_shape))[1:]
    _checks.interior_extents(shape, footprint_shape)
    if not _checks.has_interior(shape, footprint_shape):
        return slice(0, 0), slice(0, 0), slice(0, 0)
    hz, hy, hx = _checks.half_extents(footprint_shape)
    nz, ny, nx = shape
    return slice(hz, nz - hz), slice(hy, ny - hy), slice(hx, nx - hx)

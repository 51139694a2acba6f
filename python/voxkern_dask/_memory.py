"""Structuring elements and the in-memory functions, which allocate their outputs."""
from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any, Sequence, Tuple, Union

import numpy as np

import voxkern

from . import _checks

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

# The three upper-triangle arguments of voxkern.hessian are never read.
_UNREAD = np.zeros(1, np.float32)

HESSIAN_COMPONENTS = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")


def ball(radius: int) -> NDArray[np.float32]:
    """A ball-shaped structuring element.

    Returns a float32 array of shape ``(2*radius+1,) * 3`` holding 1 where the
    distance to the centre voxel is at most ``radius`` and 0 elsewhere.
    ``ball(0)`` is the single voxel ``[[[1]]]``.
    """
    try:
        r = operator.index(radius)
    except TypeError:
        raise TypeError("radius: expected a non-negative integer, got %r" % (radius,)) from None
    if r < 0:
        raise ValueError("radius: expected a non-negative integer, got %d" % r)
    offsets = np.arange(-r, r + 1)
    z, y, x = np.meshgrid(offsets, offsets, offsets, indexing="ij")
    inside: NDArray[np.bool_] = z * z + y * y + x * x <= r * r
    return inside.astype(np.float32)


def box(shape: Union[int, Sequence[int]]) -> NDArray[np.float32]:
    """A box-shaped structuring element of ones.

    ``shape`` is one odd extent used on all three axes, or three odd extents
    ``(nz, ny, nx)``.
    """
    if isinstance(shape, (int, np.integer)):
        extents: Tuple[int, ...] = (int(shape),) * 3
    else:
        try:
            extents = tuple(operator.index(n) for n in shape)
        except TypeError:
            raise TypeError("shape: expected an odd integer or three odd integers, got %r" % (shape,)) from None
    if len(extents) != 3 or any(n < 1 or n % 2 == 0 for n in extents):
        raise ValueError("shape: expected an odd positive integer or three of them, got %r" % (shape,))
    return np.ones(extents, np.float32)


def interior(shape: Sequence[int], element_shape: Sequence[int]) -> Tuple[slice, slice, slice]:
    """The slices of the voxels whose whole window lies inside the volume.

    These are the voxels that :func:`average` and :func:`variance` compute;
    every other voxel is border. Slices are empty when there is no interior.
    """
    if len(shape) != 3 or len(element_shape) != 3:
        raise ValueError("expected three extents for shape and element_shape, got %r and %r" % (shape, element_shape))
    if not _checks.has_interior(shape, element_shape):
        return slice(0, 0), slice(0, 0), slice(0, 0)
    hz, hy, hx = _checks.half_extents(element_shape)
    nz, ny, nx = shape
    return slice(hz, nz - hz), slice(hy, ny - hy), slice(hx, nx - hx)


def _output(border: Any, shape: Tuple[int, ...]) -> NDArray[np.float32]:
    """A new float32 array holding the border values the filters leave alone."""
    if _checks.is_fill(border):
        return np.full(shape, _checks.fill_value(border), np.float32)
    prior = _checks.as_array(border, "border")
    _checks.check_real(prior, "border")
    _checks.check_border_shape(prior, shape)
    return np.array(prior, dtype=np.float32, order="C", copy=True)


def _moving(statistic: str, volume: ArrayLike, element: ArrayLike, border: Union[float, ArrayLike]) -> NDArray[np.float32]:
    vol = _checks.volume(volume)
    el = _checks.element(element)
    out = _output(border, vol.shape)
    getattr(voxkern, statistic)(vol, out, el)
    return out


def average(volume: ArrayLike, element: ArrayLike, *, border: Union[float, ArrayLike] = np.nan) -> NDArray[np.float32]:
    """Weighted moving average of a 3-D volume.

    Parameters
    ----------
    volume : array_like, 3-D (z, y, x)
        Real values; computed in float32.
    element : array_like, 3-D
        Weights with odd extents, laid over each voxel centred (not mirrored),
        e.g. :func:`ball` or :func:`box`.
    border : float or array_like, optional
        Values of the voxels whose window does not fit inside the volume
        (everything outside :func:`interior`): one fill value (default NaN)
        or an array of the volume's shape whose values are kept there.

    Returns
    -------
    numpy.ndarray
        A new float32 array of the volume's shape. In the interior it holds
        ``sum(w * v) / sum(w)`` over the window, with the products added in the
        element's storage order, bit for bit what ``voxkern.average`` gives.
    """
    return _moving("average", volume, element, border)


def variance(volume: ArrayLike, element: ArrayLike, *, border: Union[float, ArrayLike] = np.nan) -> NDArray[np.float32]:
    """Weighted moving variance of a 3-D volume.

    In the interior the result is ``(sum((w*v)**2) - sum(w*v)**2 / W) / W`` with
    ``W = sum(w)``, in float32, bit for bit what ``voxkern.variance`` gives. It
    is not clamped at zero, so rounding can make it slightly negative on flat
    regions. Parameters and border handling are those of :func:`average`.
    """
    return _moving("variance", volume, element, border)


def eigen_block(
    hzz: NDArray[np.float32],
    hyz: NDArray[np.float32],
    hyy: NDArray[np.float32],
    hxz: NDArray[np.float32],
    hxy: NDArray[np.float32],
    hxx: NDArray[np.float32],
) -> NDArray[np.float32]:
    """Eigen-decomposition of one block; result of shape ``(4, 3) + hzz.shape``.

    Row 0 holds the three eigenvalues, rows 1 to 3 the three eigenvectors.
    """
    out = np.empty((4, 3) + hzz.shape, np.float32)
    inputs = [np.ascontiguousarray(h, dtype=np.float32) for h in (hzz, hyz, hyy, hxz, hxy, hxx)]
    czz, cyz, cyy, cxz, cxy, cxx = inputs
    values = [out[0, i] for i in range(3)]
    vectors = [out[1 + i, c] for i in range(3) for c in range(3)]
    voxkern.hessian(czz, _UNREAD, _UNREAD, cyz, cyy, _UNREAD, cxz, cxy, cxx, *values, *vectors)
    return out


def hessian_eigen(
    hzz: ArrayLike, hyz: ArrayLike, hyy: ArrayLike, hxz: ArrayLike, hxy: ArrayLike, hxx: ArrayLike
) -> Tuple[NDArray[np.float32], NDArray[np.float32]]:
    """Eigenvalues and unit eigenvectors of a symmetric 3x3 matrix per voxel.

    Parameters
    ----------
    hzz, hyz, hyy, hxz, hxy, hxx : array_like, 3-D, all of one shape
        The lower triangle of the matrix, rows and columns in axis order
        (z, y, x), for instance second derivatives of a smoothed volume.

    Returns
    -------
    values : numpy.ndarray, shape (3, nz, ny, nx)
        Eigenvalues, largest first: ``values[0] >= values[1] >= values[2]``.
    vectors : numpy.ndarray, shape (3, 3, nz, ny, nx)
        ``vectors[i]`` is the unit eigenvector of ``values[i]`` as its
        (z, y, x) components. Its sign is arbitrary.

    Both are float32 and share one allocation.
    """
    arrays = _hessian_inputs((hzz, hyz, hyy, hxz, hxy, hxx))
    out = eigen_block(*arrays)
    return out[0], out[1:]


def _hessian_inputs(components: Sequence[ArrayLike]) -> Sequence[NDArray[np.float32]]:
    arrays = [_checks.volume(c, name) for c, name in zip(components, HESSIAN_COMPONENTS)]
    for arr, name in zip(arrays[1:], HESSIAN_COMPONENTS[1:]):
        _checks.same_shape(arr, name, arrays[0].shape, "hzz")
    return arrays

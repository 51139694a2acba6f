"""Deprecated: use :mod:`voxkit`, which holds these functions and more.

``voxkern_dask`` keeps its old names, signatures and results so that existing
scripts run unchanged: :func:`average`, :func:`variance`, :func:`hessian_eigen`,
:func:`ball`, :func:`box`, :func:`interior` and their ``_dask`` versions, with
border voxels filled from ``border`` (NaN by default). In :mod:`voxkit`:

* ``average(volume, element, border=b)`` is ``voxkit.average(volume, footprint,
  mode="nan")`` (plus ``mode=`` for full-size output);
* ``hessian_eigen(hzz, hyz, hyy, hxz, hxy, hxx)`` is
  ``voxkit.hessian_eigen(voxkit.hessian(volume, sigma))``, or
  ``voxkit.hessian_eigen((hzz, hyz, hyy, hxz, hxy, hxx), order="lower")``;
* ``box(shape)`` is ``voxkit.box(size)``.
"""
from __future__ import annotations

import operator
import warnings
from typing import TYPE_CHECKING, Any, Sequence, Tuple, Union

import numpy as np

from voxkit._base import checks as _checks
from voxkit._kernels import compiled as _compiled
from voxkit._filters import elements as _elements
from voxkit._engine import halo as _halo
from voxkit._dask import hessian_twins as _hessian_twins
from voxkit._dask import unpadded as _unpadded
from voxkit._kernels import tensor as _tensor
from voxkit._filters.elements import interior

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from numpy.typing import ArrayLike, NDArray

warnings.warn(
    "voxkern_dask is deprecated: use voxkit (same functions, plus border modes, the Hessian of a "
    "volume and vesselness filters)",
    DeprecationWarning,
    stacklevel=2,
)

__all__ = [
    "average",
    "average_dask",
    "ball",
    "box",
    "hessian_eigen",
    "hessian_eigen_dask",
    "interior",
    "variance",
    "variance_dask",
]


def ball(radius: int) -> NDArray[np.float32]:
    """A ball of ones of integer ``radius`` in voxels: ``voxkit.ball(radius)``."""
    try:
        r = operator.index(radius)
    except TypeError:
        raise TypeError("radius: expected a non-negative integer, got %r" % (radius,)) from None
    if r < 0:
        raise ValueError("radius: expected a non-negative integer, got %d" % r)
    return _elements.ball(r)


def box(shape: Union[int, Sequence[int]]) -> NDArray[np.float32]:
    """A box of ones of one odd extent or three: ``voxkit.box(shape)``."""
    return _elements.box(shape, name="shape")


def _output(border: Any, shape: Tuple[int, ...]) -> NDArray[np.float32]:
    """A new float32 array holding the border values the filters leave alone."""
    if _checks.is_fill(border):
        return np.full(shape, _checks.fill_value(border), np.float32)
    prior = _checks.as_array(border, "border")
    _checks.check_real(prior, "border")
    _checks.check_border_shape(prior, shape)
    return np.array(prior, dtype=np.float32, order="C", copy=True)


def _computed(value: Any) -> Any:
    """A dask array computed into memory, as this front end always did; anything else as it is."""
    return np.asarray(value) if _checks.is_dask(value) else value


def _moving(compiled: _compiled.Filter, volume: ArrayLike, element: ArrayLike, border: Any) -> NDArray[np.float32]:
    vol = _checks.volume(_computed(volume))
    el = _checks.element(element)
    out = _output(border, vol.shape)
    compiled(vol, out, el)
    return out


def average(volume: ArrayLike, element: ArrayLike, *, border: Union[float, ArrayLike] = np.nan) -> NDArray[np.float32]:
    """Weighted moving average; voxels whose window does not fit take ``border`` (a value or an array)."""
    return _moving(_compiled.average, volume, element, border)


def variance(volume: ArrayLike, element: ArrayLike, *, border: Union[float, ArrayLike] = np.nan) -> NDArray[np.float32]:
    """The module's single-pass weighted moving variance, border as in :func:`average`."""
    return _moving(_compiled.variance, volume, element, border)


def hessian_eigen(
    hzz: ArrayLike, hyz: ArrayLike, hyy: ArrayLike, hxz: ArrayLike, hxy: ArrayLike, hxx: ArrayLike
) -> Tuple[NDArray[np.float32], NDArray[np.float32]]:
    """Eigenvalues (3, ...) and eigenvectors (3, 3, ...) of the lower triangle given in this order."""
    six = [_computed(h) for h in (hzz, hyz, hyy, hxz, hxy, hxx)]
    out = _tensor.eigen_block(*_checks.check_components(six))
    return out[0], out[1:]


def _moving_dask(compiled: _compiled.Filter, operation: str, volume: Any, element: ArrayLike, border: Any) -> DaskArray:
    vol = _halo.as_dask(volume, "volume")
    return _unpadded.moving_unpadded(compiled, operation, vol, _checks.element(element), border)


def average_dask(
    volume: Union[DaskArray, ArrayLike], element: ArrayLike, *, border: Union[float, DaskArray, ArrayLike] = np.nan
) -> DaskArray:
    """:func:`average` on a dask volume, chunk by chunk, bit for bit the same."""
    return _moving_dask(_compiled.average, "average", volume, element, border)


def variance_dask(
    volume: Union[DaskArray, ArrayLike], element: ArrayLike, *, border: Union[float, DaskArray, ArrayLike] = np.nan
) -> DaskArray:
    """:func:`variance` on a dask volume, chunk by chunk, bit for bit the same."""
    return _moving_dask(_compiled.variance, "variance", volume, element, border)


def hessian_eigen_dask(
    hzz: Union[DaskArray, ArrayLike],
    hyz: Union[DaskArray, ArrayLike],
    hyy: Union[DaskArray, ArrayLike],
    hxz: Union[DaskArray, ArrayLike],
    hxy: Union[DaskArray, ArrayLike],
    hxx: Union[DaskArray, ArrayLike],
) -> Tuple[DaskArray, DaskArray]:
    """:func:`hessian_eigen` on dask arrays, block by block, bit for bit the same."""
    return _hessian_twins.eigen_of(_hessian_twins.check_six((hzz, hyz, hyy, hxz, hxy, hxx), "lower"))

"""Argument checks shared by the in-memory and the dask functions.

Every message starts with the argument's name and says what was received.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Sequence, Tuple

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

Shape3 = Tuple[int, int, int]

# Kinds NumPy converts to float32 without losing meaning: bool, integers, floats.
_REAL_KINDS = "biuf"


def describe(value: Any) -> str:
    """A short account of an argument for error messages."""
    shape = getattr(value, "shape", None)
    dtype = getattr(value, "dtype", None)
    if shape is not None and dtype is not None:
        kind = type(value).__module__.split(".")[0]
        what = "array" if kind == "numpy" else "%s array" % kind
        return "%s %s of shape %s" % (dtype, what, tuple(shape))
    return "object of type %s" % type(value).__name__


def check_real(value: Any, name: str) -> None:
    """Refuse arrays whose values are not real numbers (complex, text, objects)."""
    dtype = getattr(value, "dtype", None)
    if dtype is None or np.dtype(dtype).kind not in _REAL_KINDS:
        raise TypeError("%s: expected an array of real numbers, got %s" % (name, describe(value)))


def check_3d(value: Any, name: str) -> None:
    if value.ndim != 3:
        raise ValueError(
            "%s: expected a 3-D array (z, y, x), got a %d-D array of shape %s"
            % (name, value.ndim, tuple(value.shape))
        )


def check_known_shape(value: Any, name: str) -> None:
    if any(isinstance(n, float) and math.isnan(n) for n in value.shape):
        raise ValueError(
            "%s: the chunk sizes are unknown (shape %s); call compute_chunk_sizes() on it first"
            % (name, tuple(value.shape))
        )


def as_array(value: ArrayLike, name: str) -> NDArray[Any]:
    try:
        return np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError("%s: expected an array of real numbers, got %s (%s)" % (name, describe(value), exc)) from None


def volume(value: ArrayLike, name: str = "volume") -> NDArray[np.float32]:
    """A 3-D real array as float32 (no copy when it already is one)."""
    arr = as_array(value, name)
    check_real(arr, name)
    check_3d(arr, name)
    return arr.astype(np.float32, copy=False)


def element(value: ArrayLike, name: str = "element") -> NDArray[np.float32]:
    """A structuring element: 3-D, real, odd extents; returned C-contiguous float32."""
    arr = as_array(value, name)
    check_real(arr, name)
    check_3d(arr, name)
    if any(n % 2 == 0 for n in arr.shape):
        raise ValueError("%s: extents must be odd so that the element has a centre, got shape %s" % (name, arr.shape))
    return np.ascontiguousarray(arr, dtype=np.float32)


def half_extents(element_shape: Sequence[int]) -> Shape3:
    nz, ny, nx = element_shape
    return nz // 2, ny // 2, nx // 2


def has_interior(shape: Sequence[int], element_shape: Sequence[int]) -> bool:
    return all(n >= m for n, m in zip(shape, element_shape))


def is_fill(border: Any) -> bool:
    """Whether ``border`` is a single value (a number or a 0-d array)."""
    return np.ndim(border) == 0


def fill_value(border: Any) -> float:
    try:
        return float(border)
    except (TypeError, ValueError):
        raise TypeError("border: expected a real number or an array of real numbers, got %s" % describe(border)) from None


def check_border_shape(border: Any, shape: Sequence[int]) -> None:
    if tuple(border.shape) != tuple(shape):
        raise ValueError(
            "border: expected a fill value or an array of the volume's shape %s, got %s"
            % (tuple(shape), describe(border))
        )


def same_shape(value: Any, name: str, shape: Sequence[int], first: str) -> None:
    if tuple(value.shape) != tuple(shape):
        raise ValueError(
            "%s: expected the shape of %s %s, got %s" % (name, first, tuple(shape), describe(value))
        )

"""Argument checks shared by the in-memory and the dask functions.

Every message starts with the argument's name and says what was received.
"""
from __future__ import annotations

import math
import operator
import sys
from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

Shape3 = Tuple[int, int, int]

# The compiled functions run on at most this many threads.
MAX_THREADS = 1024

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


def check_3d(value: Any, name: str, ndim: int = 3) -> None:
    """ValueError unless ``value`` has ``ndim`` axes: (z, y, x), or (y, x) for 2."""
    if value.ndim != ndim:
        axes = "(z, y, x)" if ndim == 3 else "(y, x)" if ndim == 2 else "of %d axes" % ndim
        raise ValueError(
            "%s: expected a %d-D array %s, got a %d-D array of shape %s"
            % (name, ndim, axes, value.ndim, tuple(value.shape))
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


def is_dask(value: Any) -> bool:
    """Whether ``value`` is a dask array (or another dask collection), without importing dask."""
    array = sys.modules.get("dask.array")
    if array is not None and isinstance(value, array.Array):
        return True
    graph = getattr(value, "__dask_graph__", None)
    return callable(graph) and graph() is not None


def refuse_dask(value: Any, name: str, dask_twin: Optional[str] = None) -> None:
    """TypeError for a dask array given to a function that computes in memory.

    Converting it would compute the whole volume into memory without saying
    so. ``dask_twin`` names the function that takes dask input, when there is
    one; otherwise the message says how to compute the array explicitly.
    """
    if not is_dask(value):
        return
    what = "a dask array" if hasattr(value, "chunks") else "a dask collection (%s)" % type(value).__name__
    if dask_twin is not None:
        raise TypeError(
            "%s: %s; use voxkit.%s for dask input (or pass numpy.asarray(%s) to compute it in memory)"
            % (name, what, dask_twin, name)
        )
    raise TypeError(
        "%s: %s; this function computes in memory and has no dask version: compute it first "
        "(%s.compute() or numpy.asarray(%s))" % (name, what, name, name)
    )


def volume(value: ArrayLike, name: str = "volume", dask_twin: Optional[str] = None) -> NDArray[np.float32]:
    """A 3-D real array as float32 (no copy when it already is one).

    A dask array is refused (see :func:`refuse_dask`): ``dask_twin`` names the
    function to use for it instead, e.g. "average_dask".
    """
    refuse_dask(value, name, dask_twin)
    arr = as_array(value, name)
    check_real(arr, name)
    check_3d(arr, name)
    return arr.astype(np.float32, copy=False)


# What each accepted dimension means, for the refusal's message.
_AXES = {2: "2-D (y, x)", 3: "3-D (z, y, x)"}


def check_dims(value: Any, name: str, dims: Sequence[int] = (2, 3)) -> None:
    """ValueError unless the array has one of ``dims`` dimensions; the message lists those accepted."""
    if value.ndim not in dims:
        accepted = " or ".join(_AXES[d] for d in dims)
        raise ValueError(
            "%s: expected a %s array, got a %d-D array of shape %s" % (name, accepted, value.ndim, tuple(value.shape))
        )


def image(
    value: ArrayLike, name: str = "volume", dims: Sequence[int] = (2, 3), dask_twin: Optional[str] = None
) -> NDArray[np.float32]:
    """A real array of one of ``dims`` dimensions (a 2-D image or a 3-D volume) as float32, no copy when it is one.

    A dask array is refused as :func:`volume` refuses it.
    """
    refuse_dask(value, name, dask_twin)
    arr = as_array(value, name)
    check_real(arr, name)
    check_dims(arr, name, dims)
    warn_colour(arr, name)
    return arr.astype(np.float32, copy=False)


#: A 3-D array whose last axis has this many elements, and whose other axes
#: are each at least :data:`COLOUR_RATIO` times longer, looks like a colour
#: image (y, x, channels) rather than a volume (z, y, x).
COLOUR_CHANNELS = (3, 4)
COLOUR_RATIO = 16


class ColourImageWarning(UserWarning):
    """A 3-D array given as a volume that looks like a colour image (y, x, RGB or RGBA).

    Such an array is filtered as a volume of three or four planes along x.
    Pass one channel, or a grayscale conversion, for a 2-D filter of the
    image; silence the warning for a volume whose last axis is that short.

    Examples
    --------
    >>> import warnings, numpy as np, voxkit
    >>> rgb = np.zeros((64, 64, 3), np.float32)
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     _ = voxkit.gaussian(rgb, 1.0)
    >>> caught[0].category.__name__
    'ColourImageWarning'
    >>> voxkit.gaussian(rgb[..., 0], 1.0).shape        # one channel: a 2-D image
    (64, 64)
    """


def warn_colour(value: Any, name: str) -> None:
    """Warn when a volume looks like a colour image: voxkit would filter its channels as three or four planes."""
    shape = tuple(value.shape)
    if name != "volume" or len(shape) != 3 or shape[2] not in COLOUR_CHANNELS:
        return
    if min(shape[0], shape[1]) < COLOUR_RATIO * shape[2]:
        return
    import warnings

    warnings.warn(
        "volume: shape %s looks like a colour image (y, x, %d channels), which is filtered here as a 3-D volume "
        "of %d planes along x; for a grayscale image pass one channel (image[..., 0]) or a conversion such as "
        "skimage.color.rgb2gray(image), or filter each channel on its own (image[..., c]); a volume whose last "
        "axis is this short can silence this warning (voxkit.ColourImageWarning)" % (shape, shape[2], shape[2]),
        ColourImageWarning,
        stacklevel=outside_the_package(),
    )


def outside_the_package() -> int:
    """The ``stacklevel`` of a warning raised here that points at the first caller outside voxkit."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and str(frame.f_globals.get("__name__", "")).split(".")[0] == "voxkit":
        level, frame = level + 1, frame.f_back  # type: ignore[assignment]
    return level


def element(value: ArrayLike, name: str = "element") -> NDArray[np.float32]:
    """A structuring element: 3-D, real, odd extents; returned C-contiguous float32."""
    arr = as_array(value, name)
    check_real(arr, name)
    check_3d(arr, name)
    if any(n % 2 == 0 for n in arr.shape):
        raise ValueError("%s: extents must be odd so that the element has a centre, got shape %s" % (name, arr.shape))
    return np.ascontiguousarray(arr, dtype=np.float32)


def element_of(value: ArrayLike, name: str, ndim: int) -> NDArray[np.float32]:
    """A footprint for an array of ``ndim`` dimensions: as :func:`element`, 2-D (y, x) for a 2-D image.

    Its weights must be finite and not all 0: otherwise every voxel's
    weighted mean is a division by 0 (an all-NaN result).
    """
    if ndim == 3:
        fp = element(value, name)
    else:
        arr = as_array(value, name)
        check_real(arr, name)
        check_dims(arr, name, (ndim,))
        if any(n % 2 == 0 for n in arr.shape):
            raise ValueError("%s: extents must be odd so that the element has a centre, got shape %s" % (name, arr.shape))
        fp = np.ascontiguousarray(arr, dtype=np.float32)
    bad = np.argwhere(~np.isfinite(fp))
    if len(bad):
        at = tuple(int(i) for i in bad[0])
        raise ValueError(
            "%s: expected finite weights, got %r at %s (%d of %d weights not finite)" % (name, float(fp[at]), at, len(bad), fp.size)
        )
    if not fp.any():
        raise ValueError(
            "%s: every weight is 0, so no voxel lies inside it: expected at least one nonzero weight, got %s"
            % (name, describe(fp))
        )
    return fp


def new_result(shape: Sequence[int], function: str, dask_twin: Optional[str] = None, zeros: bool = False) -> NDArray[np.float32]:
    """A float32 result of ``shape`` for ``voxkit.<function>``, allocated before any work.

    A MemoryError says how much was asked for, and names the dask twin that
    computes a volume larger than memory chunk by chunk.
    """
    try:
        return (np.zeros if zeros else np.empty)(tuple(shape), np.float32)
    except MemoryError:
        size = 4.0 * float(np.prod([float(n) for n in shape]))
        units = [(2.0**40, "TiB"), (2.0**30, "GiB"), (2.0**20, "MiB"), (1.0, "bytes")]
        scale, unit = next((v, u) for v, u in units if size >= v)
        twin = (
            "; voxkit.%s computes it chunk by chunk in bounded memory, from a dask array or a Zarr store "
            "(pip install 'voxkern[dask]')" % dask_twin if dask_twin else ""
        )
        raise MemoryError(
            "voxkit.%s: the float32 result of shape %s needs %.1f %s, which could not be allocated%s"
            % (function, tuple(int(n) for n in shape), size / scale, unit, twin)
        ) from None


def dask_array() -> Any:
    """dask.array, imported when a _dask function first needs it; without dask, how to install it."""
    import importlib

    try:
        return importlib.import_module("dask.array")
    except ImportError as error:
        raise ModuleNotFoundError(
            "voxkit's _dask functions need dask: pip install 'voxkern[dask]' (%s)" % error, name="dask"
        ) from None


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


def threads(value: Any) -> Optional[int]:
    """The ``threads`` argument: None, or an integer from 0 to 1024 (0 and None: the default count).

    Any integer passes, NumPy's and objects with ``__index__`` included; bool
    does not.
    """
    if value is None:
        return None
    expected = "threads: expected None or an integer from 0 to %d, got " % MAX_THREADS
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(expected + repr(value))
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(expected + repr(value)) from None
    if not 0 <= count <= MAX_THREADS:
        raise ValueError(expected + str(count))
    return count


#: The highest derivative order the Gaussian passes take along an axis.
MAX_ORDER = 2


def integers_per_axis(value: Any, name: str, ndim: int, top: int, what: str = "") -> Tuple[int, ...]:
    """One integer from 0 to ``top`` for every axis, or one per axis (a bool is refused); ``what`` opens the message."""
    expected = "%s: expected %san integer from 0 to %d, or %d of them (one per axis), got %r" % (name, what, top, ndim, value)
    try:
        items = [value] * ndim if is_one_value(value) else list(value)
        if any(isinstance(v, (bool, np.bool_)) for v in items):
            raise TypeError
        found = tuple(operator.index(v) for v in items)
    except (TypeError, ValueError):
        raise TypeError(expected) from None
    if len(found) != ndim or not all(0 <= v <= top for v in found):
        raise ValueError(expected)
    return found


def derivative_orders(value: Any, ndim: int, name: str = "order") -> Tuple[int, ...]:
    """scipy.ndimage's ``order``: one integer from 0 to :data:`MAX_ORDER` for every axis, or one per axis."""
    return integers_per_axis(value, name, ndim, MAX_ORDER)


def flag(value: Any, name: str) -> bool:
    """True or False, not merely something with a truth value ("no" is true)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s: expected True or False, got %r" % (name, value))
    return bool(value)


def progress(value: Any) -> None:
    """TypeError unless the ``progress`` argument is None, a bool or a callable."""
    if value is None or isinstance(value, bool) or callable(value):
        return
    raise TypeError("progress: expected None, True, False or a callable, got %s" % type(value).__name__)


def real_number(value: Any) -> float:
    """``value`` as a float when it is one real number: the one rule for numeric arguments.

    Integers, floats, NumPy scalars and 0-d arrays pass; a bool, a string, a
    complex number or a sequence raises TypeError (a non-number ValueError),
    for the caller to name the argument.
    """
    if isinstance(value, (bool, np.bool_, str, bytes)) or np.ndim(value) != 0:
        raise TypeError(type(value).__name__)
    return float(value)


def is_one_value(value: Any) -> bool:
    """Whether ``value`` is a single value, not a sequence (a string counts as a single value, a ragged list not)."""
    if isinstance(value, (str, bytes)):
        return True
    try:
        return bool(np.ndim(value) == 0)
    except ValueError:  # a ragged nesting, which NumPy cannot make an array of
        return False


def per_axis(value: Any, name: str, what: str, ndim: int = 3, zero: bool = False) -> Tuple[float, ...]:
    """One positive number or one per axis (``ndim`` of them), as floats; with ``zero``, 0 too."""
    try:
        items = [value] * ndim if is_one_value(value) else list(value)
        numbers = tuple(real_number(v) for v in items)
    except (TypeError, ValueError):
        raise TypeError("%s: expected %s, got %r" % (name, what, value)) from None
    if len(numbers) != ndim or not all(math.isfinite(v) and (v > 0 or (zero and v == 0)) for v in numbers):
        raise ValueError("%s: expected %s, got %r" % (name, what, value))
    return numbers

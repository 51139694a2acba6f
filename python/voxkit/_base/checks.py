"""Argument checks shared by the in-memory and the dask functions.

Every message starts with the argument's name and says what was received.

Border modes: their names, checks, and padding as scipy.ndimage extends a volume.

Everything the package knows about modes is here: the moving filters pad
with :func:`pad`, the dask functions extend chunks with ``NUMPY_PAD`` (see
``_halo``), and the Gaussian passes take the mode's name.

The arguments of the Gaussian filters, checked once: :func:`gaussian_args` and its record.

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
``_runtime.in_default_fp``): the caller's rounding mode changes nothing.

Sigma's rules, per axis and in voxels:

- 0: no smoothing along the axis (scipy.ndimage's meaning); a derivative
  along such an axis is refused, since scipy's answer there, the input
  itself, is no derivative;
- above :data:`SIGMA_FLOOR` (1e-15, the value at or below which
  scipy.ndimage skips an axis): the sampled Gaussian;
- between the two: refused, naming the floor;
- a kernel radius ``int(truncate * sigma + 0.5)`` above :data:`MAX_RADIUS`:
  refused, naming the limit (a kernel longer than its line is folded, see
  ``_kernels.weights``, but its weights are still formed tap by tap).
"""
from __future__ import annotations

import math
import operator
import sys
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np

from . import hints as _hints
from . import runtime as _runtime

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


def check_threads(value: Any) -> Optional[int]:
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


def strict_flag(value: Any, name: str) -> bool:
    """True or False as Python's bool alone (hessian_eigen's ``vectors``), the value described."""
    if not isinstance(value, bool):
        raise TypeError("%s: expected True or False, got %s" % (name, describe(value)))
    return value


def flag(value: Any, name: str) -> bool:
    """True or False, not merely something with a truth value ("no" is true)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s: expected True or False, got %r" % (name, value))
    return bool(value)


def check_progress(value: Any) -> None:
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


#: The modes of the moving filters; "nan" leaves the border voxels NaN.
MODES: Tuple[str, ...] = ("nan", "constant", "nearest", "reflect", "mirror", "wrap")


#: The modes of the Gaussian derivatives, which see a value everywhere.
GAUSSIAN_MODES: Tuple[str, ...] = tuple(m for m in MODES if m != "nan")


def check_mode(mode: Any, allowed: Sequence[str] = MODES) -> str:
    if not isinstance(mode, str) or mode not in allowed:
        raise ValueError("mode: expected one of %s, got %r" % (", ".join(repr(m) for m in allowed), mode))
    return mode


def check_cval64(cval: Any) -> float:
    """The fill value of mode "constant" for the Gaussian passes: a double, as scipy extends its line buffer.

    Any real number, also one beyond float32's range: nothing is rounded to
    float32, so nothing overflows or warns.
    """
    try:
        if np.iscomplexobj(cval):
            raise TypeError
        return real_number(cval)
    except (TypeError, ValueError):
        raise TypeError("cval: expected a real number, got %r" % (cval,)) from None


def to_float32(value: float) -> np.float32:
    """``value`` rounded to float32 without a warning: beyond float32's range it is an infinity, as a cast makes it."""
    with np.errstate(over="ignore", under="ignore"):
        return np.float32(value)


def check_cval(cval: Any) -> np.float32:
    """The fill value of mode "constant", rounded to float32 as the volume is (beyond float32's range: an infinity)."""
    return to_float32(check_cval64(cval))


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


#: The solvers of the paths that return eigenvalues alone: "closed", the
#: closed form (the default), and "qr", the bits of hessian_eigen's QR solver.
SOLVERS = ("closed", "qr")


def check_solver(solver: Any) -> str:
    """``solver=`` of the eigenvalues-only paths, checked before any work."""
    if not isinstance(solver, str) or solver not in SOLVERS:
        raise ValueError("solver: expected 'closed' or 'qr', got %r" % (solver,))
    return solver


def check_truncate(truncate: Any) -> float:
    """A finite number >= 0: kernels reach int(truncate * sigma + 0.5) voxels, as in scipy (0: the centre alone)."""
    what = "truncate: expected a finite number >= 0, got %r" % (truncate,)
    try:
        t = real_number(truncate)
    except (TypeError, ValueError):
        raise TypeError(what) from None
    if not (math.isfinite(t) and t >= 0):
        raise ValueError(what)
    return t


def check_spacing(spacing: Any, ndim: int = 3) -> Optional[PerAxis]:
    """None, or one positive number per axis."""
    if spacing is None:
        return None
    return per_axis(spacing, "spacing", "a positive number or %s" % _count(ndim), ndim)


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
    return per_axis(value, name, what, ndim, zero=True)


def check_radius(value: Any, ndim: int) -> Optional[Tuple[int, ...]]:
    """scipy's ``radius``: None, or one integer from 0 to :data:`MAX_RADIUS` for every axis, or one per axis."""
    if value is None:
        return None
    return integers_per_axis(value, "radius", ndim, MAX_RADIUS, "None or ")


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
    edges = check_mode(mode, GAUSSIAN_MODES)
    fill = check_cval64(cval)
    which = check_kernels(kernels)
    count = check_threads(threads)
    check_progress(progress)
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
    found: GaussianArgs = _runtime.in_default_fp(
        lambda: _gaussian_args(
            sigma, spacing, mode, cval, truncate, kernels, threads, progress, ndim, several, along, radius
        )
    )
    return found


def hessian_args(sigma: Any, *, kernels: Any = "exact", **named: Any) -> GaussianArgs:
    """:func:`_checks.gaussian_args` for the Hessian and the vesselness filters, whose ``kernels`` may also be "skimage".

    "skimage" is scikit-image's Hessian (see ``_twopass``); any other value
    is checked, and refused, as for every Gaussian filter, with the same
    message.
    """
    skimage = isinstance(kernels, str) and kernels == "skimage"
    args = gaussian_args(sigma, kernels="scipy" if skimage else kernels, **named)
    return args._replace(kernels="skimage") if skimage else args


def planar_unit_scales(step: Optional[Sequence[float]]) -> Optional[List[np.float32]]:
    """The float32 divisors spacing_i * spacing_j of each component of a plane, or None in pixels."""
    if step is None:
        return None
    full = (1.0,) + tuple(step)
    return [np.float32(np.prod([full[a] ** k for a, k in enumerate(o)])) for o in _hints.ORDERS_2D]


def _check_ndim(ndim: Any) -> int:
    """The ``ndim`` argument of the footprints: 3 (a volume's, the default) or 2 (an image's)."""
    if isinstance(ndim, (bool, np.bool_)) or not isinstance(ndim, (int, np.integer)) or int(ndim) not in (2, 3):
        raise ValueError("ndim: expected 2 (a (y, x) footprint) or 3 (a (z, y, x) footprint), got %r" % (ndim,))
    return int(ndim)


def check_shift(shift: Any) -> None:
    """Refuse anything but None (the raw result), "auto" and a real number."""
    if shift is None or (isinstance(shift, str) and shift == "auto"):
        return
    if isinstance(shift, (str, bytes)) or np.ndim(shift) != 0 or np.asarray(shift).dtype.kind not in "biuf":
        raise TypeError("shift: expected 'auto', a real number or None, got %r" % (shift,))


def check_out(out: Any, shape: Any, whose: str = "the volume", name: str = "out") -> NDArray[np.float32]:
    """``out`` itself: a writable, C-contiguous float32 NumPy array of ``shape`` (``whose`` shape, in the message)."""
    if not isinstance(out, np.ndarray):
        raise TypeError("%s: expected a NumPy float32 array, got %s" % (name, describe(out)))
    if out.dtype != np.float32 or not out.flags.writeable or not out.flags.c_contiguous:
        raise TypeError("%s: expected a writable, C-contiguous float32 array, got %s" % (name, describe(out)))
    same_shape(out, name, shape, whose)
    return out


def check_outs(out: Any, results: Sequence[Tuple[str, Sequence[int]]]) -> List[Optional[NDArray[np.float32]]]:
    """``out`` of a call returning several arrays, as one entry per array: ``results`` names each and gives its shape.

    ``out`` is None (every result allocated), a tuple of one entry per array
    returned, in the returned order, each None (that one allocated) or an
    array as :func:`check_out` takes it, or, where one array is returned, that
    array itself, as for NumPy's ufuncs. Two entries sharing memory are
    refused: the results would overwrite each other.
    """
    if out is None:
        return [None] * len(results)
    if isinstance(out, np.ndarray) and len(results) == 1:
        entries: List[Any] = [out]
    elif isinstance(out, tuple) and len(out) == len(results):
        entries = list(out)
    else:
        names = ", ".join(name for name, _ in results)
        wanted = (
            "a tuple of %d entries (%s), each None or a float32 array" % (len(results), names) if len(results) > 1
            else "a float32 array (the %s), or a 1-tuple of one or None" % names
        )
        got = "a tuple of %d entries" % len(out) if isinstance(out, tuple) else describe(out)
        raise TypeError("out: expected %s, got %s" % (wanted, got))
    found: List[Optional[NDArray[np.float32]]] = []
    for i, (entry, (whose, shape)) in enumerate(zip(entries, results)):
        name = "out" if isinstance(out, np.ndarray) else "out[%d]" % i
        found.append(None if entry is None else check_out(entry, shape, "the " + whose, name))
    for i, first in enumerate(found):
        for j in range(i + 1, len(found)):
            second = found[j]
            if first is not None and second is not None and np.may_share_memory(first, second):
                raise ValueError(
                    "out: out[%d] (%s) and out[%d] (%s) share memory; each result needs an array of its own"
                    % (i, results[i][0], j, results[j][0])
                )
    return found


def float32_factors(values: Sequence[float], name: str, what: str) -> List[np.float32]:
    """``values`` rounded to float32, each finite and non-zero (they divide), or ValueError naming ``name``."""
    with np.errstate(all="ignore"):
        found = [np.float32(v) for v in values]
    for v, f in zip(values, found):
        if not (np.isfinite(f) and f != 0):
            raise ValueError(
                "%s: %s = %r is beyond float32's range (it divides the float32 derivatives)" % (name, what, v)
            )
    return found


def unit_scales(spacing: Optional[Sequence[float]]) -> Optional[List[np.float32]]:
    """The float32 divisors spacing_i * spacing_j of each component, or None in voxels (checked spacing)."""
    if spacing is None:
        return None
    step = tuple(spacing)
    return _runtime.in_default_fp(
        lambda: float32_factors(
            [float(np.prod([step[a] ** k for a, k in enumerate(o)])) for o in _hints.ORDERS],
            "spacing", "the product of two spacings",
        )
    )


def planar_components(hessian: Any, order: Optional[str], name: str = "hessian") -> Optional[List[Any]]:
    """The three components (hyy, hxy, hxx) of a 2-D field, or None when ``hessian`` is not one.

    A :class:`Hessian2D`, a mapping with the keys hyy, hxy, hxx and no hzz, or
    three unnamed components (with ``order``: "lower" and "rc" agree in 2-D,
    (H00, H01, H11) = (hyy, hxy, hxx)).
    """
    if isinstance(hessian, (_hints.Hessian2D, _hints.StructureTensor2D)):
        if order not in (None, "lower"):
            raise ValueError(
                "order: a %s names its components; order=%r does not apply" % (type(hessian).__name__, order)
            )
        return list(hessian)
    if isinstance(hessian, Mapping):
        if "hzz" in hessian or not all(c in hessian for c in _hints.COMPONENTS_2D):
            return None
        if order not in (None, "lower"):
            raise ValueError("order: a mapping names its components; order=%r does not apply" % (order,))
        return [hessian[c] for c in _hints.COMPONENTS_2D]
    if isinstance(hessian, (str, bytes)) or not hasattr(hessian, "__len__") or len(hessian) != 3:
        return None
    if getattr(hessian, "ndim", 3) != 3:
        raise ValueError(
            "%s: expected three 2-D components (a stacked array of shape (3, ny, nx)), got %s"
            % (name, describe(hessian))
        )
    if order is None:
        raise TypeError(
            "%s: three unnamed components need order='lower' (hyy, hxy, hxx) or order='rc' (H00, H01, H11), "
            "the same order in 2-D" % name
        )
    if order not in ("lower", "rc", "skimage"):
        raise ValueError("order: expected 'lower', 'rc' or 'skimage', got %r" % (order,))
    return [hessian[i] for i in range(3)]


def check_planar_components(parts: Sequence[Any]) -> List[NDArray[np.float32]]:
    arrays = [
        image(c, n, dims=(2,), dask_twin="hessian_eigen_dask") for c, n in zip(parts, _hints.COMPONENTS_2D)
    ]
    for arr, n in zip(arrays[1:], _hints.COMPONENTS_2D[1:]):
        same_shape(arr, n, arrays[0].shape, "hyy")
    return arrays


def components(hessian: Any, order: Optional[str], name: str = "hessian") -> List[Any]:
    """The six components in the module's order (hzz, hyz, hyy, hxz, hxy, hxx).

    A Hessian or a mapping by name speaks for itself. A bare sequence or a
    stacked (6, ...) array could be in either of two orders that both run
    without complaint, so it needs ``order``.
    """
    if order is not None and order not in ("lower", "rc", "skimage"):
        raise ValueError("order: expected 'lower', 'rc' or 'skimage', got %r" % (order,))
    if isinstance(hessian, (_hints.Hessian, _hints.StructureTensor)):
        if order not in (None, "lower"):
            raise ValueError(
                "order: a %s names its components; order=%r does not apply" % (type(hessian).__name__, order)
            )
        return list(hessian)
    if isinstance(hessian, Mapping):
        if order not in (None, "lower"):
            raise ValueError("order: a mapping names its components; order=%r does not apply" % (order,))
        missing = [c for c in _hints.COMPONENTS if c not in hessian]
        if missing:
            raise ValueError("%s: missing components %s (expected %s)" % (name, ", ".join(missing), ", ".join(_hints.COMPONENTS)))
        return [hessian[c] for c in _hints.COMPONENTS]
    if isinstance(hessian, (str, bytes)) or not hasattr(hessian, "__len__") or len(hessian) != 6:
        raise TypeError(
            "%s: expected a Hessian, a mapping of %s, or six components with order=, got %s"
            % (name, ", ".join(_hints.COMPONENTS), describe(hessian))
        )
    if getattr(hessian, "ndim", 4) != 4:
        # A stacked array: its rows would be described as components otherwise.
        raise ValueError(
            "%s: expected six 3-D components (a stacked array of shape (6, nz, ny, nx)), got %s"
            % (name, describe(hessian))
        )
    if order is None:
        raise TypeError(
            "%s: six unnamed components are ambiguous: pass order='lower' for (hzz, hyz, hyy, hxz, hxy, hxx) "
            "or order='rc' for scikit-image's hessian_matrix (H00, H01, H02, H11, H12, H22)" % name
        )
    parts = [hessian[i] for i in range(6)]
    if order == "lower":
        return parts
    return [parts[_hints._RC.index(i)] for i in range(6)]


def in_memory(value: Any, name: str) -> NDArray[np.float32]:
    """A component for :func:`hessian_eigen`: a 3-D real array in memory (a dask one is refused)."""
    return volume(value, name, dask_twin="hessian_eigen_dask")


def check_components(parts: Sequence[Any], convert: Any = in_memory) -> List[Any]:
    arrays = [convert(c, n) for c, n in zip(parts, _hints.COMPONENTS)]
    for arr, n in zip(arrays[1:], _hints.COMPONENTS[1:]):
        same_shape(arr, n, arrays[0].shape, "hzz")
    return arrays


def _number(value: Any, name: str, what: str) -> float:
    """A real number (not a bool, a string or an array), as a float."""
    try:
        return real_number(value)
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


class Setup(NamedTuple):
    """The checked arguments that every filter of the family shares: the volume, the Gaussian record, two flags."""

    volume: Any
    args: GaussianArgs
    black: bool
    # sigma_i sigma_j H_ij (True), or H per unit length squared (False).
    normalize: bool
    # The float32 divisors of the components for H in the units of spacing.
    units: Optional[List[np.float32]]
    # The volume's intensity scale for the noise floor (:func:`noise_floor`):
    # the largest magnitude of its values (and of cval in "constant" mode).
    # None until known (a dask volume's is a lazy value the blocks receive).
    intensity: Optional[float] = None

    @property
    def scales(self) -> List[Tuple[float, ...]]:
        """Per scale, the sigmas in voxels along (z, y, x), or (y, x) for a 2-D image."""
        return list(self.args.scales)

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
        return self._replace(volume=np.ascontiguousarray(block, np.float32), args=self.args.on_block())


def check_setup(
    volume: Any,
    sigmas: Any,
    black: Any,
    polarity: str,
    *,
    spacing: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    scale_normalize: Any,
    threads: Any = None,
    progress: Any = False,
    dask_twin: Optional[str] = None,
    lazy: bool = False,
) -> Setup:
    """Every argument the filters share, checked before any computation.

    The filter's own arguments, each by its name; ``black`` is the polarity
    flag, named ``polarity`` (``black_ridges`` or ``black_blobs``). The
    Gaussian ones go through ``_checks.gaussian_args``. Each filter checks its
    own parameters besides. ``dask_twin`` names the function to use for dask
    input; ``lazy=True`` takes a volume its dask twin has checked already (a
    dask twin passes no ``threads`` or ``progress``).
    """
    vol = volume if lazy else image(volume, dask_twin=dask_twin)
    args = hessian_args(
        sigmas, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, threads=threads,
        progress=progress, ndim=vol.ndim, several=True,
    )
    dark = flag(black, polarity)
    normalize = flag(scale_normalize, "scale_normalize")
    units = unit_scales(args.spacing) if vol.ndim == 3 else planar_unit_scales(args.spacing)
    setup = Setup(vol, args, dark, normalize, units)
    for sig in setup.scales:
        divisors(setup, sig)  # refused before any work when beyond float32
    return setup


def divisors(setup: Setup, sig: Tuple[float, ...]) -> Optional[List[np.float32]]:
    """The float32 divisors of the six components at one scale."""
    # Scale normalisation: sigma_i * sigma_j * H_ij with the scale in
    # voxels along each axis, which is s**2 * H in the units of spacing
    # for a physical scale s. Without it, H per unit of spacing squared.
    if setup.normalize:
        # A 2-D image's components are those of its single plane.
        full, orders = ((1.0,) + tuple(sig), _hints.ORDERS_2D) if len(sig) == 2 else (tuple(sig), _hints.ORDERS)
        return _runtime.in_default_fp(
            lambda: float32_factors(
                [1.0 / _product(full, o) for o in orders], "sigmas", "the scale normalisation's divisor 1 / (sigma_i sigma_j)"
            )
        )
    return setup.units


def _product(sigmas: Sequence[float], order: Sequence[int]) -> float:
    """sigma_i * sigma_j for the component with these derivative orders."""
    return float(np.prod([s**k for s, k in zip(sigmas, order)]))


class FrangiArgs(NamedTuple):
    """Frangi's own arguments, checked: alpha, beta, the gamma given (None: surveyed), return_gamma."""

    alpha: float
    beta: float
    gamma: Optional[float]
    return_gamma: bool


def frangi_args(ndim: int, alpha: Any = 0.5, beta: Any = 0.5, gamma: Any = None, return_gamma: Any = False) -> FrangiArgs:
    """Frangi's own arguments, checked (for :func:`frangi` and ``frangi_dask``)."""
    chosen = None if gamma is None else check_positive(gamma, "gamma")
    return FrangiArgs(check_positive(alpha, "alpha"), check_positive(beta, "beta"), chosen, flag(return_gamma, "return_gamma"))


def meijering_args(ndim: int, alpha: Any = None) -> Tuple[float]:
    """Meijering's own argument, checked (for :func:`meijering` and ``meijering_dask``): ``(a,)``.

    a defaults to Meijering's own -1/3 in 2-D and to scikit-image's
    1 / (ndim + 1) = 1/4 in 3-D.
    """
    default = -1.0 / 3.0 if ndim == 2 else 0.25
    return (default if alpha is None else check_finite(alpha, "alpha"),)


def jerman_args(ndim: int, tau: Any = 0.75) -> Tuple[float]:
    """Jerman's own argument, checked (for :func:`jerman` and ``jerman_dask``): ``(tau,)``, a number in (0, 1]."""
    number = _number(tau, "tau", "a number in (0, 1]")
    if not 0 < number <= 1:
        raise ValueError("tau: expected a number in (0, 1], got %r" % (tau,))
    return (number,)


class ScaleMap(NamedTuple):
    """What ``return_scale`` asks for: no map, the scale map, or the radius map (``factor`` times the scale map)."""

    wanted: bool
    factor: Optional[np.float32]


def scale_map(value: Any, name: str, radius_per_scale: Optional[Tuple[float, float]], ndim: int) -> ScaleMap:
    """``return_scale`` of the measure ``name``: False, True (the scale) or "radius" (the scale times the float32 factor)."""
    if isinstance(value, str):
        if value != "radius":
            raise ValueError("return_scale: expected True, False or 'radius', got %r" % (value,))
        if radius_per_scale is None:
            raise ValueError(
                "return_scale: 'radius' is not offered by %s: each scale's response is divided by its largest "
                "value over the volume, so the best scale follows the scales given and the rest of the volume, "
                "not the structure's radius (the centre of a lone tube responds 1, or nearly, at many scales, and "
                "the first of them listed wins); "
                "return_scale=True gives the scale map" % name
            )
        return ScaleMap(True, to_float32(radius_per_scale[0 if ndim == 2 else 1]))
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("return_scale: expected True, False or 'radius', got %r" % (value,))
    return ScaleMap(bool(value), None)


def no_args(ndim: int) -> Tuple[()]:
    """The own arguments of a measure that has none."""
    return ()


def filter_args(
    sigma: Any,
    spacing: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    kernels: Any,
    threads: Any,
    progress: Any,
    derivatives: Union[bool, Sequence[bool]] = True,
    ndim: int = 3,
    radius: Any = None,
) -> GaussianArgs:
    """Every argument a Gaussian filter shares, checked before any work (``_checks.gaussian_args``).

    ``derivatives``: whether the filter differentiates along every axis (a
    sigma of 0, no smoothing, is refused there) or smooths only. ``ndim``:
    the image's axes, 2 or 3.
    """
    return gaussian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, threads=threads,
        progress=progress, derivatives=derivatives, ndim=ndim, radius=radius,
    )


def filter_image(volume: ArrayLike, dask_twin: str) -> NDArray[np.float32]:
    """A 2-D image or a 3-D volume as float32 (a dask array is refused, naming the twin)."""
    return image(volume, dask_twin=dask_twin)


def per_axis_text(ndim: int) -> str:
    """What a scale of smoothing alone may be: 0 along an axis is no smoothing there, as for :func:`gaussian`."""
    return "a number >= 0 or %s" % _count(ndim)


def check_sigma_pair(low_sigma: Any, high_sigma: Any, ndim: int = 3) -> Tuple[_hints.PerAxis, _hints.PerAxis]:
    """scikit-image's rule: high_sigma defaults to 1.6 times low_sigma, and each is at least as large per axis."""
    low = per_axis(low_sigma, "low_sigma", per_axis_text(ndim), ndim, zero=True)
    if high_sigma is None:
        return low, tuple(1.6 * s for s in low)
    high = per_axis(high_sigma, "high_sigma", per_axis_text(ndim), ndim, zero=True)
    if any(h < lo for lo, h in zip(low, high)):
        raise ValueError("high_sigma: expected at least low_sigma %r along every axis, got %r" % (low, high_sigma))
    return low, high


def check_rho(rho: Any, ndim: int = 3) -> Tuple[float, ...]:
    return per_axis(rho, "rho", per_axis_text(ndim), ndim, zero=True)


def check_features(sigmas: Any, names: Any, base: GaussianArgs) -> Tuple[List[float], List[str]]:
    """The scales and the feature names, checked before any work.

    Each scale, and each scale a feature derives from it (the difference of
    Gaussians' ``0.66 sigma``, the structure tensor's ``rho = 0.5 sigma``),
    follows the single filters' rules (``_checks.gaussian_args``: the floor,
    the largest radius), named ``sigmas``. ``base`` holds the other checked
    arguments (spacing, truncate).
    """
    what = "a non-empty sequence of positive numbers"
    try:
        scales = [real_number(s) for s in (list(sigmas) if not is_one_value(sigmas) else [sigmas])]
    except (TypeError, ValueError):
        raise TypeError("sigmas: expected %s, got %r" % (what, sigmas)) from None
    if not scales or not all(math.isfinite(s) and s > 0 for s in scales):
        raise ValueError("sigmas: expected %s, got %r" % (what, sigmas))
    if isinstance(names, str) or not _is_sequence(names) or not all(isinstance(n, str) for n in names):
        raise TypeError("names: expected a sequence of feature names, got %r" % (names,))
    chosen = list(names)
    unknown = [n for n in chosen if n not in _hints.FEATURES]
    if unknown or not chosen or len(set(chosen)) != len(chosen):
        raise ValueError(
            "names: expected distinct names among %s, got %r" % (", ".join(repr(f) for f in _hints.FEATURES), names)
        )
    derived = [(1.0, "")]
    if "difference_of_gaussians" in chosen:
        derived.append((_hints.DOG_RATIO, " (difference_of_gaussians' low sigma, %g sigma)" % _hints.DOG_RATIO))
    if "structure_tensor_eigenvalues" in chosen:
        derived.append((_hints.RHO_RATIO, " (the structure tensor's rho, %g sigma)" % _hints.RHO_RATIO))
    for factor, which in derived:
        try:
            gaussian_args(
                [factor * s for s in scales], spacing=base.spacing, truncate=base.truncate, ndim=base.ndim,
                several=True, derivatives=False,
            )
        except ValueError as error:
            raise ValueError("%s%s, from sigmas %r" % (error, which, sigmas) if which else str(error)) from None
    return scales, chosen


def _is_sequence(value: Any) -> bool:
    try:
        iter(value)
    except TypeError:
        return False
    return True


def feature_groups(sigmas: Any, names: Any, select: Any, base: GaussianArgs) -> List[Tuple[List[float], List[str]]]:
    """The feature stack's channels as groups ``(scales, names)``: every name at every scale of its group.

    Without ``select`` one group, :func:`check_features`' scales and names.
    ``select`` maps feature names to their scales (a number or a sequence),
    in place of ``sigmas`` and ``names``, which then keep their defaults.
    Its scales are taken in the order they first appear (feature by feature,
    in the mapping's order); at each, the features that list it, in the
    mapping's order. Consecutive scales with the same features form one
    group, so that ``{name: sigmas for name in names}`` is the one group of
    ``(sigmas, names)``.
    """
    if select is None:
        return [check_features(sigmas, names, base)]
    if not isinstance(select, Mapping):
        raise TypeError("select: expected a mapping of feature names to scales, got %s" % describe(select))
    if sigmas is not _hints.SCALES or names is not _hints.FEATURES:
        raise ValueError("select: give the scales of each feature in select, or sigmas and names, not both")
    if not select:
        raise ValueError("select: expected at least one feature, got an empty mapping")
    chosen: Dict[str, List[float]] = {}
    for name, scales in select.items():
        if not isinstance(name, str) or name not in _hints.FEATURES:
            raise ValueError(
                "select: expected feature names among %s, got %r" % (", ".join(repr(f) for f in _hints.FEATURES), name)
            )
        try:
            checked, _ = check_features(scales, [name], base)
        except (TypeError, ValueError) as error:
            raise type(error)("select[%r]: %s" % (name, str(error).replace("sigmas: ", "", 1))) from None
        if len(set(checked)) != len(checked):
            raise ValueError("select[%r]: expected distinct scales, got %r" % (name, scales))
        chosen[name] = checked
    order: List[float] = []
    for scales in chosen.values():
        order += [s for s in scales if s not in order]
    groups: List[Tuple[List[float], List[str]]] = []
    for s in order:
        at = [name for name, scales in chosen.items() if s in scales]
        if groups and groups[-1][1] == at:
            groups[-1][0].append(s)
        else:
            groups.append(([s], at))
    return groups


def channel_axis(value: Any, ndim: int) -> int:
    """Where a stack of ``ndim`` axes keeps its channels: 0 (first) or -1 (last; ``ndim - 1`` too)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value not in (0, -1, ndim - 1):
        raise ValueError("channel_axis: expected 0 (channels first) or -1 (channels last), got %r" % (value,))
    return 0 if value == 0 else -1


def plane_axis(value: Any, ndim: int) -> Optional[int]:
    """The axis of a volume whose planes are filtered one by one in 2-D (None: the volume in 3-D), as 0, 1 or 2."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError("plane_axis: expected None or an axis of the volume, got %r" % (value,))
    if ndim != 3:
        raise ValueError("plane_axis: expected None for a 2-D image (its features are 2-D already), got %r" % (value,))
    if not -3 <= value < 3:
        raise ValueError("plane_axis: expected None or an axis of the 3-D volume (-3 to 2), got %r" % (value,))
    return int(value) % 3


def plane_spacing(spacing: Any, axis: int) -> Any:
    """The spacing of a volume's planes across ``axis``: one number as it is, three (z, y, x) less the axis's own."""
    if spacing is None or is_one_value(spacing):
        return spacing
    values = check_spacing(spacing, 3) or ()
    return tuple(v for k, v in enumerate(values) if k != axis)


# ---- the compiled per-block measure step (``_kernels.measures``) ----


def measure_components(six: Sequence[Any]) -> List[NDArray[np.float32]]:
    """The six components of a block, as C-contiguous float32."""
    if isinstance(six, (str, bytes)) or len(six) != 6:
        raise ValueError("six: expected the 6 components (hzz, hyz, hyy, hxz, hxy, hxx), got %r" % (six,))
    return [np.ascontiguousarray(c, dtype=np.float32) for c in six]


def measure_output(array: Any, name: str, shape: Sequence[int]) -> None:
    if not (isinstance(array, np.ndarray) and array.dtype == np.float32 and array.flags.c_contiguous):
        raise TypeError("%s: expected a C-contiguous float32 array, got %s" % (name, describe(array)))
    if array.shape != tuple(shape):
        raise ValueError("%s: expected the shape of the components %s, got %s" % (name, tuple(shape), array.shape))


def one_of(value: Any, name: str, allowed: Sequence[str]) -> str:
    if value not in allowed:
        raise ValueError("%s: expected one of %s, got %r" % (name, ", ".join(map(repr, allowed)), value))
    return str(value)


def planar_form(name: str, planar: bool, ndim: int) -> None:
    """A 2-D image refused, before any work, by a measure without a 2-D form."""
    if ndim == 2 and not planar:
        raise ValueError("volume: %s has no 2-D form; expected a 3-D (z, y, x) volume" % name)


def smoothing_only(sigma: float, order: int) -> None:
    if sigma == 0 and order:
        raise ValueError("sigma: 0 along an axis with a derivative of order %d" % order)


def eigenvalue_axis(v: NDArray[Any], values: Any) -> None:
    if v.ndim < 1 or v.shape[0] not in (2, 3):
        raise ValueError("values: expected the eigenvalues along the first axis (2 or 3), got %s" % describe(values))


def element_radius(radius: Any) -> float:
    try:
        r = real_number(radius)
    except (TypeError, ValueError):
        raise TypeError("radius: expected a non-negative number, got %r" % (radius,)) from None
    if not (math.isfinite(r) and r >= 0):
        raise ValueError("radius: expected a non-negative number, got %r" % (radius,))
    return r


def box_extents(size: Any, name: str, ndim: int) -> Tuple[int, ...]:
    """The odd extents of a box, one size or one per axis."""
    count = "three" if ndim == 3 else "two"
    if isinstance(size, (int, np.integer)):
        extents: Tuple[int, ...] = (int(size),) * ndim
    else:
        try:
            extents = tuple(operator.index(n) for n in size)
        except TypeError:
            raise TypeError("%s: expected an odd integer or %s odd integers, got %r" % (name, count, size)) from None
    if len(extents) != ndim or any(n < 1 or n % 2 == 0 for n in extents):
        raise ValueError("%s: expected an odd positive integer or %s of them, got %r" % (name, count, size))
    return extents


def interior_extents(shape: Sequence[int], footprint_shape: Sequence[int]) -> None:
    if len(shape) != 3 or len(footprint_shape) != 3:
        raise ValueError("expected three extents for shape and element_shape, got %r and %r" % (shape, footprint_shape))

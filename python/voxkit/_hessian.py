"""The Hessian of a Gaussian-smoothed volume, and its eigen-analysis."""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, List, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _backend, _checks, _filters, _gaussian, _planar, _progress, _twopass
from ._args import GaussianArgs
from ._planar import Hessian2D as Hessian2D
from ._planar import StructureTensor2D as StructureTensor2D
from ._tensor import eigen_block
from ._tensor import eigen_values
from ._typing import GaussianMode, HessianKernels, PerAxis

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

COMPONENTS = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")
# (z, y, x) derivative orders of each component.
ORDERS = ((2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1), (0, 1, 1), (0, 0, 2))
# scikit-image's hessian_matrix order (H00, H01, H02, H11, H12, H22) as
# positions in COMPONENTS.
_RC = (0, 1, 3, 2, 4, 5)

#: How a bare sequence or stacked array of six components is ordered.
ComponentOrder = Literal["lower", "rc", "skimage"]


class Hessian(NamedTuple):
    """The six distinct second derivatives of a volume, named by axis pair.

    Rows and columns in axis order (z, y, x): ``hyz`` is d2/dy dz. Each field
    is a float32 array of the volume's shape (a dask array from
    :func:`hessian_dask`). Pass it as a whole to :func:`hessian_eigen`.
    """

    hzz: Any
    hyz: Any
    hyy: Any
    hxz: Any
    hxy: Any
    hxx: Any


class StructureTensor(NamedTuple):
    """The six distinct products of first derivatives, smoothed, named by axis pair.

    The same order as :class:`Hessian` (``syz`` is the smoothed
    ``gy * gz``), so that :func:`hessian_eigen` takes either. Each field is a
    float32 array of the volume's shape (a dask array from
    :func:`structure_tensor_dask`).

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> s = voxkit.structure_tensor(np.ones((8, 8, 8), np.float32), 1.0, 1.0)
    >>> s._fields
    ('szz', 'syz', 'syy', 'sxz', 'sxy', 'sxx')
    """

    szz: Any
    syz: Any
    syy: Any
    sxz: Any
    sxy: Any
    sxx: Any


def radii(sigmas: Sequence[float], truncate: float) -> Tuple[int, ...]:
    """The half-width of scipy's Gaussian kernels along each axis."""
    return tuple(_gaussian.radius(s, truncate) for s in sigmas)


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
    return _backend.in_default_fp(
        lambda: float32_factors(
            [float(np.prod([step[a] ** k for a, k in enumerate(o)])) for o in ORDERS],
            "spacing", "the product of two spacings",
        )
    )


# The 1-D passes of the six components together: three along z, six along y,
# six along x.
PASSES = 15


def kernel_table(
    sigmas: Sequence[float], args: GaussianArgs, shape: Sequence[int]
) -> List[List[NDArray[np.float64]]]:
    """The weights of orders 0, 1, 2 along each axis (z, y, x), folded for lines of ``shape``."""
    return _gaussian.kernel_table(sigmas, args.truncate, args.kernels, shape, args.mode)


def fused(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    sigmas: Sequence[float],
    args: GaussianArgs,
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
    return _backend.hessian_passes(
        volume, outs, kernel_table(sigmas, args, volume.shape), args.mode, args.cval, z_begin,
        divisors=divisors, negate=negate, threads=args.threads, progress=progress,
    )


def derivatives(
    volume: NDArray[np.float32],
    sigmas: Sequence[float],
    args: GaussianArgs,
    divisors: Optional[Sequence[np.float32]],
    *,
    progress: Optional[_progress.Callback] = None,
    shape: Optional[Sequence[int]] = None,
    outs: Optional[Sequence[NDArray[np.float32]]] = None,
) -> Hessian:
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
    parts = list(outs) if outs is not None else [np.empty(volume.shape, np.float32) for _ in ORDERS]
    if shape is None and fused(volume, parts, sigmas, args, divisors=divisors, progress=progress):
        return Hessian(*parts)
    lines = volume.shape if shape is None else shape
    passes = iter(range(PASSES))
    along_z = np.empty(volume.shape, np.float32)
    along_y = np.empty(volume.shape, np.float32)
    found = {o[:2]: p for o, p in zip(ORDERS, parts)}

    def one(data: NDArray[np.float32], axis: int, order: int, out: NDArray[np.float32]) -> NDArray[np.float32]:
        index = next(passes)
        report = None if progress is None else _progress.share(progress, index, PASSES)
        return _gaussian.correlate(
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
    return Hessian(*parts)


def derivative_seconds(shape: Sequence[int], args: GaussianArgs) -> float:
    """Rough time of the fifteen passes, for the default progress bar."""
    voxels = int(np.prod(shape))
    reach = [_gaussian.reach(s, args.truncate, n, args.mode) for s, n in zip(args.sigmas, shape)]
    taps = sum(r + 2 for r in reach) * PASSES // 3
    return _progress.filter_seconds(voxels, taps, args.threads)


@_backend.default_fp
def hessian_of(
    volume: NDArray[np.float32], args: GaussianArgs, outs: Optional[NDArray[np.float32]] = None
) -> Hessian:
    """:func:`hessian` of a checked float32 volume with checked arguments (what ``hessian_dask`` runs per block).

    ``outs``: a checked (6,) + volume.shape array to compute into.
    """
    divisors = unit_scales(args.spacing)
    if args.kernels == _twopass.NAME:
        parts = _twopass.hessian(volume, args.sigmas, args.mode, args.cval, args.truncate, divisors, threads=args.threads)
        if outs is not None:
            outs[...] = parts
            parts = list(outs)
        return Hessian(*parts)
    seconds = derivative_seconds(volume.shape, args)
    with _progress.reporting(args.progress, "voxkit.hessian", seconds) as part:
        return derivatives(volume, args.sigmas, args, divisors, progress=part(0), outs=None if outs is None else list(outs))


@_backend.default_fp
def hessian(
    volume: ArrayLike,
    sigma: PerAxis,
    *,
    spacing: Optional[PerAxis] = None,
    mode: GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: HessianKernels = "exact",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:  # a Hessian, or a Hessian2D for a 2-D image (which types cannot tell apart)
    """The Hessian of a volume smoothed with a Gaussian of width ``sigma``.

    Parameters
    ----------
    volume : array_like, 3-D (z, y, x) or 2-D (y, x)
        Real values; converted to float32 and filtered in float32. A 2-D
        image gives a :class:`Hessian2D` ``(hyy, hxy, hxx)``, each
        ``scipy.ndimage.gaussian_filter(image, sigma, order=...,
        output=np.float32)`` bit for bit with ``kernels="scipy"``.
    sigma : float or sequence of 3 floats (2 for a 2-D image)
        The Gaussian's standard deviation, one for all axes or one per array
        axis (z, y, x); in voxels, or in the units of ``spacing`` when it is
        given. Each must be more than 1e-15 voxels, the floor at or below
        which scipy skips an axis (0 would mean no smoothing, and no
        derivative is taken without it), and reach at most 2**24 voxels.
    spacing : float or sequence of 3 floats (2 for a 2-D image), optional
        The voxel size per array axis (z, y, x). With it, ``sigma`` is
        physical and the derivatives are per physical unit squared. A
        header that lists its zooms as (x, y, z) needs them reversed.
    mode : {"reflect", "constant", "nearest", "mirror", "wrap"}, optional
        How the volume is extended beyond its edges (scipy.ndimage's meanings).
    cval : float, optional
        The value beyond the edges with ``mode="constant"``, used as the
        double it is (as scipy does), not rounded to float32.
    truncate : float, optional
        Kernels reach ``truncate`` standard deviations, as in scipy.
    kernels : {"exact", "scipy"}, optional
        "exact" (default): scipy's sampled Gaussian derivative kernels,
        corrected in float64 so that each is exact where the continuum
        operator is: the smoothing kernel sums to 1, a first derivative is 0
        on constants and 1 on a unit ramp, a second derivative is 0 on
        constants and ramps and 2 on ``x**2``. The result then does not move
        with an intensity offset (a CT's -1000 HU, a camera's dark level) and
        is exact on quadratics at every ``sigma``. "scipy": scipy's kernels as
        they are, for reproducing ``gaussian_filter`` bit for bit; their
        second-derivative kernel does not sum to 0 (-8.7e-5 at sigma = 2,
        -4e-4 at 0.8), so each voxel's result carries a term proportional to
        its intensity. "skimage": scikit-image's Hessian, the Gaussian first
        derivative of the Gaussian gradient (two passes of ``sigma /
        sqrt(2)`` per axis, each reaching ``2 * truncate`` of its width, or
        ``25 * truncate`` where a sigma is at most 1 voxel, as scikit-image's
        8 and 100, and extending its own input at the faces), computed pass
        by pass.
    out : numpy.ndarray, optional
        A writable, C-contiguous float32 array of shape ``(6,) +
        volume.shape`` (``(3,) + image.shape`` in 2-D) to compute into; the
        components returned are its rows. It may share memory with the
        volume (the volume is then read from a copy), and is left as it was
        when the call is refused. Reusing one saves faulting in six fresh
        volumes per call.
    threads : int, optional
        At most this many threads for the passes; None or 0: the CPUs this
        process may run on, at most ``VOXKIT_NUM_THREADS`` when set (one
        inside a dask task). The results are the same bits at every count.
    progress : callable or bool, optional
        A callable receiving the finished fraction of the fifteen passes,
        ``True`` for a tqdm bar, ``False`` for nothing; by default a bar for
        long calls in an interactive session. The computation runs with the
        interpreter lock released and stops on Ctrl-C.

    Returns
    -------
    Hessian
        A named tuple ``(hzz, hyz, hyy, hxz, hxy, hxx)`` of float32 arrays of
        the volume's shape. Each one is the z, y and x passes of
        ``scipy.ndimage.correlate1d`` with the kernels' weights, each pass
        rounded to float32, bit for bit (computed by voxkit's own compiled
        passes: scipy is not needed); with ``kernels="scipy"`` that is
        ``scipy.ndimage.gaussian_filter(volume.astype(np.float32), sigma,
        order=..., mode=mode, cval=cval, truncate=truncate)``. With
        ``spacing``, each is divided by the float32 product of the two
        spacings.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:20, :20, :20].astype(np.float32)
    >>> h = voxkit.hessian(x * x + 3 * y * z, 1.0)      # d2/dx2 = 2, d2/dy dz = 3
    >>> round(float(h.hxx[10, 10, 10]), 3), round(float(h.hyz[10, 10, 10]), 3)
    (2.0, 3.0)
    >>> values, vectors = voxkit.hessian_eigen(h)
    """
    vol = _checks.image(volume, dask_twin="hessian_dask")
    args = _gaussian.hessian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, threads=threads,
        progress=progress, ndim=vol.ndim,
    )
    if vol.ndim == 3:
        unit_scales(args.spacing)  # refused before any work when beyond float32
    vol, result, given = _filters.into_out(vol, out, "hessian", stack=(len(ORDERS) if vol.ndim == 3 else 3,))
    found = hessian_2d(vol, args, result) if vol.ndim == 2 else hessian_of(vol, args, result)
    return type(found)(*_filters.finish(result, given))


@_backend.default_fp
def hessian_2d(image: NDArray[np.float32], args: GaussianArgs, outs: Optional[NDArray[np.float32]] = None) -> Hessian2D:
    """:func:`hessian` of a checked 2-D float32 image with checked arguments: (hyy, hxy, hxx), see ``_planar``.

    ``outs``: a checked (3,) + image.shape array to compute into.
    """
    divisors = _planar.unit_scales(args.spacing)
    # Six passes of a plane against a volume's fifteen.
    seconds = derivative_seconds(image.shape, args) * 6 / PASSES
    with _progress.reporting(args.progress, "voxkit.hessian", seconds) as part:
        return _planar.derivatives(
            image, args.sigmas, args.mode, args.cval, args.truncate, divisors, args.kernels, threads=args.threads,
            progress=part(0), outs=outs,
        )


HessianLike = Union[Hessian, Hessian2D, StructureTensor, StructureTensor2D, Mapping[str, Any], Sequence[Any], "NDArray[Any]"]


def planar_components(hessian: Any, order: Optional[str], name: str = "hessian") -> Optional[List[Any]]:
    """The three components (hyy, hxy, hxx) of a 2-D field, or None when ``hessian`` is not one.

    A :class:`Hessian2D`, a mapping with the keys hyy, hxy, hxx and no hzz, or
    three unnamed components (with ``order``: "lower" and "rc" agree in 2-D,
    (H00, H01, H11) = (hyy, hxy, hxx)).
    """
    if isinstance(hessian, (Hessian2D, StructureTensor2D)):
        if order not in (None, "lower"):
            raise ValueError(
                "order: a %s names its components; order=%r does not apply" % (type(hessian).__name__, order)
            )
        return list(hessian)
    if isinstance(hessian, Mapping):
        if "hzz" in hessian or not all(c in hessian for c in _planar.COMPONENTS_2D):
            return None
        if order not in (None, "lower"):
            raise ValueError("order: a mapping names its components; order=%r does not apply" % (order,))
        return [hessian[c] for c in _planar.COMPONENTS_2D]
    if isinstance(hessian, (str, bytes)) or not hasattr(hessian, "__len__") or len(hessian) != 3:
        return None
    if getattr(hessian, "ndim", 3) != 3:
        raise ValueError(
            "%s: expected three 2-D components (a stacked array of shape (3, ny, nx)), got %s"
            % (name, _checks.describe(hessian))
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
        _checks.image(c, n, dims=(2,), dask_twin="hessian_eigen_dask") for c, n in zip(parts, _planar.COMPONENTS_2D)
    ]
    for arr, n in zip(arrays[1:], _planar.COMPONENTS_2D[1:]):
        _checks.same_shape(arr, n, arrays[0].shape, "hyy")
    return arrays


def components(hessian: Any, order: Optional[str], name: str = "hessian") -> List[Any]:
    """The six components in the module's order (hzz, hyz, hyy, hxz, hxy, hxx).

    A Hessian or a mapping by name speaks for itself. A bare sequence or a
    stacked (6, ...) array could be in either of two orders that both run
    without complaint, so it needs ``order``.
    """
    if order is not None and order not in ("lower", "rc", "skimage"):
        raise ValueError("order: expected 'lower', 'rc' or 'skimage', got %r" % (order,))
    if isinstance(hessian, (Hessian, StructureTensor)):
        if order not in (None, "lower"):
            raise ValueError(
                "order: a %s names its components; order=%r does not apply" % (type(hessian).__name__, order)
            )
        return list(hessian)
    if isinstance(hessian, Mapping):
        if order not in (None, "lower"):
            raise ValueError("order: a mapping names its components; order=%r does not apply" % (order,))
        missing = [c for c in COMPONENTS if c not in hessian]
        if missing:
            raise ValueError("%s: missing components %s (expected %s)" % (name, ", ".join(missing), ", ".join(COMPONENTS)))
        return [hessian[c] for c in COMPONENTS]
    if isinstance(hessian, (str, bytes)) or not hasattr(hessian, "__len__") or len(hessian) != 6:
        raise TypeError(
            "%s: expected a Hessian, a mapping of %s, or six components with order=, got %s"
            % (name, ", ".join(COMPONENTS), _checks.describe(hessian))
        )
    if getattr(hessian, "ndim", 4) != 4:
        # A stacked array: its rows would be described as components otherwise.
        raise ValueError(
            "%s: expected six 3-D components (a stacked array of shape (6, nz, ny, nx)), got %s"
            % (name, _checks.describe(hessian))
        )
    if order is None:
        raise TypeError(
            "%s: six unnamed components are ambiguous: pass order='lower' for (hzz, hyz, hyy, hxz, hxy, hxx) "
            "or order='rc' for scikit-image's hessian_matrix (H00, H01, H02, H11, H12, H22)" % name
        )
    parts = [hessian[i] for i in range(6)]
    if order == "lower":
        return parts
    return [parts[_RC.index(i)] for i in range(6)]


def in_memory(value: Any, name: str) -> NDArray[np.float32]:
    """A component for :func:`hessian_eigen`: a 3-D real array in memory (a dask one is refused)."""
    return _checks.volume(value, name, dask_twin="hessian_eigen_dask")


def check_components(parts: Sequence[Any], convert: Any = in_memory) -> List[Any]:
    arrays = [convert(c, n) for c, n in zip(parts, COMPONENTS)]
    for arr, n in zip(arrays[1:], COMPONENTS[1:]):
        _checks.same_shape(arr, n, arrays[0].shape, "hzz")
    return arrays


@_backend.default_fp
def hessian_eigen(
    hessian: HessianLike,
    *,
    order: Optional[ComponentOrder] = None,
    vectors: bool = True,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:
    """Eigenvalues and unit eigenvectors of a symmetric 3x3 matrix per voxel.

    Parameters
    ----------
    hessian : Hessian, StructureTensor, mapping, sequence of 6 arrays or array of shape (6, nz, ny, nx)
        The matrix field: a :class:`Hessian` (from :func:`hessian`), a
        :class:`StructureTensor` (from :func:`structure_tensor`), a mapping
        with the keys ``hzz, hyz, hyy, hxz, hxy, hxx``, or six unnamed
        components with ``order``. A 2-D field: a :class:`Hessian2D`, a
        mapping with the keys ``hyy, hxy, hxx``, or three unnamed 2-D
        components with ``order`` (both orders are (hyy, hxy, hxx) in 2-D);
        its symmetric 2x2 matrices are solved in closed form in float64 and
        rounded once (values (2, ny, nx), vectors (2, 2, ny, nx) as (y, x)).
    order : {"lower", "rc", "skimage"}, optional
        Required for six unnamed components: "lower" is (hzz, hyz, hyy, hxz,
        hxy, hxx), the lower triangle row by row; "rc" (alias "skimage") is
        scikit-image's ``hessian_matrix`` order (H00, H01, H02, H11, H12, H22)
        with axes 0, 1, 2 = z, y, x. Without it such input is refused: the two
        orders both run and give different, wrong-looking-right results.
    vectors : bool, optional
        False: the eigenvalues alone, computed block by block so that no
        array of eigenvectors the field's size is allocated.
    threads, progress : optional
        As in :func:`average`: at most this many threads, and a callable, a
        bar (True), nothing (False) or, by default, a bar for long calls in
        an interactive session.

    Returns
    -------
    values : numpy.ndarray, shape (3, nz, ny, nx)
        Eigenvalues, largest first by signed value.
    vectors : numpy.ndarray, shape (3, 3, nz, ny, nx)
        ``vectors[i]`` is the unit eigenvector of ``values[i]`` as its
        (z, y, x) components; its sign is arbitrary.

    Both are float32, views of one allocation, bit for bit ``voxkern.hessian``.
    With ``vectors=False``, ``values`` alone (the same bits).

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.random.default_rng(0).normal(size=(16, 16, 16)).astype(np.float32)
    >>> values, vectors = voxkit.hessian_eigen(voxkit.hessian(volume, 2.0))
    >>> values.shape, vectors.shape
    ((3, 16, 16, 16), (3, 3, 16, 16, 16))
    """
    count = _checks.threads(threads)
    _checks.progress(progress)
    if not isinstance(vectors, bool):
        raise TypeError("vectors: expected True or False, got %s" % _checks.describe(vectors))
    planar = planar_components(hessian, order)
    if planar is not None:
        three = check_planar_components(planar)
        if not vectors:
            return eigen_values(three)
        return _planar.eigen(*three)
    six = check_components(components(hessian, order))
    if not vectors:
        seconds = _progress.eigen_seconds(int(np.prod(six[0].shape)), count)
        with _progress.reporting(progress, "voxkit.hessian_eigen", seconds) as part:
            values = eigen_values(six, threads=count, progress=part(0))
        return values
    out = eigen_block(*six, threads=count, progress=progress)
    return out[0], out[1:]

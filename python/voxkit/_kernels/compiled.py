"""The one place where this package calls compiled code.

No other module imports the compiled module: every computation of the
package that it performs goes through these functions, so that the module
behind them can be exchanged without touching the rest of the package.
Callers pass the function itself (``_compiled.average``), never its name.
Arguments are checked by the callers: volumes and footprints arrive as
float32 arrays, outputs as the caller's writable, C-contiguous float32
arrays, ``threads`` and ``progress`` as ``_checks.check_threads`` and
``_checks.check_progress`` accept them.
"""
from __future__ import annotations

import functools
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    List,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    Union,
    cast,
)

import numpy as np

from .. import _core
from .._base import runtime as _runtime

if TYPE_CHECKING:
    from numpy.typing import NDArray


# threads: at most this many (None or 0: default_threads()); progress: None
# or a callable receiving the finished fraction. The compiled module releases
# the interpreter lock while it computes and stops on Ctrl-C.
Progress = Optional[Callable[[float], object]]


# The direction's output of a fold: a (3, ...) or (2, ...) array, or its components.
Direction = Union["NDArray[np.float32]", Sequence["NDArray[np.float32]"]]


def _components(direction: Optional[Direction]) -> Optional[List[NDArray[np.float32]]]:
    """The direction's components as the compiled folds take them (a (3, ...) or (2, ...) array is its rows)."""
    return None if direction is None else [direction[i] for i in range(len(direction))]


def compiled(when_empty: Any) -> Callable[[_runtime.F], _runtime.F]:
    """A wrapper of one compiled call (a decorator), the one rule every call goes through.

    ``threads`` becomes :func:`thread_count`'s count, so that
    ``VOXKIT_NUM_THREADS`` and the one thread of a dask task hold for every
    function. An input with no element (the first argument, or the first of
    a sequence of arrays) is not handed to compiled code at all: there is
    nothing to compute or store, and the call returns ``when_empty``, what a
    finished call returns.
    """

    def wrap(function: _runtime.F) -> _runtime.F:
        @functools.wraps(function)
        def call(*args: Any, threads: Optional[int] = None, **kwargs: Any) -> Any:
            data = args[0][0] if isinstance(args[0], (list, tuple)) else args[0]
            if data.size == 0:
                return when_empty
            return function(*args, threads=_runtime.thread_count(threads), **kwargs)

        return cast(_runtime.F, call)

    return wrap


class Filter(Protocol):
    """A moving filter: :func:`average` or :func:`variance`."""

    def __call__(
        self,
        volume: NDArray[np.float32],
        out: NDArray[np.float32],
        footprint: NDArray[np.float32],
        *,
        threads: Optional[int] = None,
        progress: Progress = None,
        interior: bool = False,
        border: Optional[float] = None,
        mode: Optional[str] = None,
        cval: float = 0.0,
        shift: Optional[float] = None,
    ) -> None: ...


@compiled(when_empty=None)
def average(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    footprint: NDArray[np.float32],
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
    interior: bool = False,
    border: Optional[float] = None,
    mode: Optional[str] = None,
    cval: float = 0.0,
    shift: Optional[float] = None,
) -> None:
    """Weighted moving average of ``volume`` into the interior of ``out``.

    Zero weights lie outside the footprint. ``interior=True``: ``out`` holds
    the interior alone (``volume``'s extents less the footprint's plus one).
    ``border``: a value stored into ``out``'s border voxels once the call is
    accepted (None leaves them as they are). ``mode`` (a border mode other
    than "nan"): every voxel of ``out``, on the volume extended as the mode
    (and ``cval``) says, with no padded copy. ``shift``: a float32 that every
    value read is reduced by first, with no shifted copy.
    """
    _core.moving.average(
        volume, out, footprint, threads=threads, progress=progress, interior=interior, border=border,
        mode=mode, cval=cval, shift=shift,
    )


@compiled(when_empty=None)
def variance(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    footprint: NDArray[np.float32],
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
    interior: bool = False,
    border: Optional[float] = None,
    mode: Optional[str] = None,
    cval: float = 0.0,
    shift: Optional[float] = None,
) -> None:
    """Weighted moving variance of ``volume`` into the interior of ``out``.

    Zero weights lie outside the footprint. ``interior=True``: ``out`` holds
    the interior alone (``volume``'s extents less the footprint's plus one).
    ``border``: a value stored into ``out``'s border voxels once the call is
    accepted (None leaves them as they are). ``mode`` (a border mode other
    than "nan"): every voxel of ``out``, on the volume extended as the mode
    (and ``cval``) says, with no padded copy. ``shift``: a float32 that every
    value read is reduced by first, with no shifted copy.
    """
    _core.moving.variance(
        volume, out, footprint, threads=threads, progress=progress, interior=interior, border=border,
        mode=mode, cval=cval, shift=shift,
    )


@compiled(when_empty=None)
def eigenvalues(
    six: Sequence[NDArray[np.float32]],
    values: Sequence[NDArray[np.float32]],
    *,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """The eigenvalues (largest first) of the lower triangle ``(hzz, hyz, hyy, hxz, hxy, hxx)`` into three
    arrays, without the eigenvectors' work: by the closed form, or with ``solver="qr"``
    :func:`hessian_eigen`'s values."""
    _core.eigen.eigenvalues(list(six), list(values), solver=solver, threads=threads, progress=progress)


@compiled(when_empty=None)
def planar_eigen(
    three: Sequence[NDArray[np.float32]],
    values: Sequence[NDArray[np.float32]],
    vectors: Optional[Sequence[NDArray[np.float32]]] = None,
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """The 2x2 eigen-analysis of ``(hyy, hxy, hxx)``: the eigenvalues (largest first) into two arrays, and the
    eigenvectors ((vy, vx) of each) into four unless ``vectors`` is None; :func:`voxkit._kernels.planar.eigen64`'s
    operations, rounded once to float32."""
    _core.eigen.planar_eigen(
        list(three), list(values), None if vectors is None else list(vectors), threads=threads, progress=progress
    )


@compiled(when_empty=None)
def hessian_eigen(
    six: Sequence[NDArray[np.float32]],
    twelve: Sequence[NDArray[np.float32]],
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """Eigen-analysis of the lower triangle ``(hzz, hyz, hyy, hxz, hxy, hxx)``.

    ``twelve`` receives the eigenvalues (largest first), then the three
    eigenvectors' (z, y, x) components.
    """
    _core.eigen.hessian_eigen(list(six), list(twelve), threads=threads, progress=progress)


@compiled(when_empty=None)
def correlate1d(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    weights: NDArray[np.float64],
    axis: int,
    mode: str,
    cval: float,
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """One 1-D correlation pass along ``axis`` into ``out``, with the arithmetic
    of ``scipy.ndimage.correlate1d`` (float64 line buffer, float32 results).

    ``weights`` are float64 at offsets -r .. r; ``cval`` is used as the double
    it is. ``out`` must not share memory with ``volume`` (if it does, the
    volume is read from a copy).
    """
    _core.gaussian.correlate1d(volume, out, weights, axis, mode, cval, threads=threads, progress=progress)


def _kernel_args(
    weights: Sequence[Sequence[NDArray[np.float64]]], divisors: Optional[Sequence[np.float32]]
) -> Tuple[List[List[NDArray[np.float64]]], Optional[List[float]]]:
    """The fused passes' weights and divisors as the compiled core takes them."""
    return [list(w) for w in weights], None if divisors is None else [float(d) for d in divisors]


@compiled(when_empty=True)
def hessian_passes(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    weights: Sequence[Sequence[NDArray[np.float64]]],
    mode: str,
    cval: float,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    negate: bool = False,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The six second derivatives of ``volume`` fused plane by plane into ``outs``
    (planes ``z_begin`` onwards), the same bits as the fifteen ``correlate1d``
    passes; False, with nothing stored, for kernels not of the Gaussian's forms.
    """
    kernels, factors = _kernel_args(weights, divisors)
    return bool(
        _core.gaussian.hessian_passes(
            volume, list(outs), kernels, mode, cval, z_begin,
            divisors=factors, negate=negate, threads=threads, progress=progress,
        )
    )


@compiled(when_empty=True)
def gaussian_components(
    volume: NDArray[np.float32],
    outs: Sequence[NDArray[np.float32]],
    orders: Sequence[Sequence[int]],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    negate: bool = False,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The Gaussian derivatives of the (dz, dy, dx) ``orders`` of ``volume``,
    fused plane by plane into ``outs`` (planes ``z_begin`` onwards), the same
    bits as their separate ``correlate1d`` passes; ``weights`` the kernels of
    orders 0, 1, 2 along each axis (None where unused). False, with nothing
    stored, for kernels not of the Gaussian's forms.
    """
    return bool(
        _core.gaussian.gaussian_components(
            volume, list(outs), [list(o) for o in orders], [list(w) for w in weights], mode, cval, z_begin,
            divisors=None if divisors is None else [float(d) for d in divisors], negate=negate,
            threads=threads, progress=progress,
        )
    )


@compiled(when_empty=True)
def combined_rows(
    volume: NDArray[np.float32],
    out: NDArray[np.float32],
    orders: Sequence[Sequence[int]],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    step: str,
    mode: str,
    cval: float,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The Gaussian derivatives of the ``orders`` combined row by row into
    ``out`` (planes ``z_begin`` onwards): ``step`` "magnitude" or "sum", in
    float32, component by component. False, with nothing stored, for kernels
    not of the Gaussian's forms.
    """
    return bool(
        _core.gaussian.combined_rows(
            volume, out, [list(o) for o in orders], [list(w) for w in weights], step, mode, cval, z_begin,
            divisors=None if divisors is None else [float(d) for d in divisors], threads=threads, progress=progress,
        )
    )


@compiled(when_empty=True)
def feature_planes(
    volume: NDArray[np.float32],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    laplace: Optional[NDArray[np.float32]] = None,
    magnitude: Optional[NDArray[np.float32]] = None,
    values: Optional[NDArray[np.float32]] = None,
    gradient: Optional[NDArray[np.float32]] = None,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The derivatives a feature stack shares at one scale, in one pass: the
    Laplacian, the gradient magnitude, the Hessian's eigenvalues (by
    ``solver``, as for :func:`eigenvalues`) and the gradient itself, into the
    targets given (the single filters' bits). False, with nothing stored, for
    kernels not of the Gaussian's forms.
    """
    return bool(
        _core.gaussian.feature_planes(
            volume, [list(w) for w in weights], mode, cval, z_begin,
            divisors=None if divisors is None else [float(d) for d in divisors],
            laplace=laplace, magnitude=magnitude, values=values, gradient=gradient, solver=solver, threads=threads,
            progress=progress,
        )
    )


@compiled(when_empty=True)
def tensor_planes(
    volume: NDArray[np.float32],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    outer_weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    tensor: Optional[NDArray[np.float32]] = None,
    values: Optional[NDArray[np.float32]] = None,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The structure tensor of a volume in one pass, plane by plane: its six
    components into ``tensor`` (6, ...) or their eigenvalues (by ``solver``,
    as for :func:`eigenvalues`) into ``values`` (3, ...), the bits of the
    gradient, the products and their smoothing computed one after the other.
    False, with nothing stored, for kernels not of the Gaussian's forms.
    """
    return bool(
        _core.gaussian.tensor_planes(
            volume, [list(w) for w in weights], [list(w) for w in outer_weights], mode, cval,
            divisors=None if divisors is None else [float(d) for d in divisors], tensor=tensor, values=values,
            solver=solver, threads=threads, progress=progress,
        )
    )


@compiled(when_empty=True)
def planar_feature_planes(
    volume: NDArray[np.float32],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    smooth: Optional[NDArray[np.float32]] = None,
    laplace: Optional[NDArray[np.float32]] = None,
    magnitude: Optional[NDArray[np.float32]] = None,
    values: Optional[NDArray[np.float32]] = None,
    gradient: Optional[NDArray[np.float32]] = None,
    smooth_weights: Optional[Sequence[NDArray[np.float64]]] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The derivatives a 2-D feature stack shares at one scale, in one pass over a (1, ny, nx) image: the
    smoothing, the Laplacian, the gradient magnitude, the Hessian's eigenvalues and the gradient itself, into
    the targets given (the single filters' bits), row by row on the threads. ``smooth_weights``: the
    smoothing's own order-0 kernel per axis where it is not ``weights``' order 0. False, with nothing stored,
    for kernels not of the Gaussian's forms.
    """
    return bool(
        _core.gaussian.planar_feature_planes(
            volume, [list(w) for w in weights], mode, cval, z_begin,
            divisors=None if divisors is None else [float(d) for d in divisors], smooth=smooth, laplace=laplace,
            magnitude=magnitude, values=values, gradient=gradient,
            smooth_weights=None if smooth_weights is None else list(smooth_weights), threads=threads,
            progress=progress,
        )
    )


@compiled(when_empty=True)
def planar_tensor_values(
    gradient: NDArray[np.float32],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    *,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The 2-D structure tensor's second stage and eigenvalues in place: the gradient (2, ny, nx), (gy, gx),
    becomes the eigenvalues, largest first, of its float32 products gy * gy, gy * gx, gx * gx, each smoothed
    along y, then x, by the kernels of order 0, the rows in bands on the threads (the bits of the products
    formed, smoothed and solved whole). False, with nothing stored, for kernels that are not symmetric.
    """
    return bool(
        _core.gaussian.planar_tensor_values(
            gradient, [list(w) for w in weights], mode, cval, threads=threads, progress=progress
        )
    )


@compiled(when_empty=True)
def hessian_eigen_planes(
    volume: NDArray[np.float32],
    values: NDArray[np.float32],
    vectors: Optional[NDArray[np.float32]],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    z_begin: int = 0,
    *,
    divisors: Optional[Sequence[np.float32]] = None,
    negate: bool = False,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The Hessian's eigenvalues (3, k, ny, nx), and eigenvectors (9, k, ny, nx)
    unless ``vectors`` is None, of planes ``z_begin`` onwards, fused plane by
    plane; False, with nothing stored, where :func:`hessian_passes` would be.
    Without vectors the eigenvalues are by ``solver`` (as for
    :func:`eigenvalues`), with them :func:`hessian_eigen`'s.
    """
    return bool(
        _core.gaussian.hessian_eigen_planes(
            volume, values, vectors, [list(w) for w in weights], mode, cval, z_begin,
            divisors=None if divisors is None else [float(d) for d in divisors], negate=negate, solver=solver,
            threads=threads, progress=progress,
        )
    )


@compiled(when_empty=True)
def vesselness_planes(
    volume: NDArray[np.float32],
    best: NDArray[np.float32],
    weights: Sequence[Sequence[NDArray[np.float64]]],
    mode: str,
    cval: float,
    z_begin: int,
    *,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Direction] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """:func:`vesselness_fold` of the components :func:`hessian_passes` computes, fused plane by plane."""
    kernels, factors = _kernel_args(weights, divisors)
    return bool(
        _core.vessel.vesselness_planes(
            volume, best, kernels, mode, cval, z_begin, divisors=factors, negate=negate,
            measure=measure, params=tuple(params), first=first, scale=scale, best_scale=best_scale,
            floor=floor, direction=_components(direction), threads=threads, progress=progress,
        )
    )


@compiled(when_empty=0.0)
def survey_planes(
    volume: NDArray[np.float32],
    weights: Sequence[Sequence[NDArray[np.float64]]],
    mode: str,
    cval: float,
    z_begin: int,
    z_end: int,
    *,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> Optional[float]:
    """:func:`vesselness_survey` of planes ``z_begin:z_end`` of the components
    :func:`hessian_passes` computes, fused plane by plane; None where that would return False."""
    kernels, factors = _kernel_args(weights, divisors)
    found = _core.vessel.survey_planes(
        volume, kernels, mode, cval, z_begin, z_end, divisors=factors, negate=negate,
        kind=kind, params=tuple(params), floor=floor, threads=threads, progress=progress,
    )
    return None if found is None else float(found)


@compiled(when_empty=None)
def vesselness_fold(
    six: Sequence[NDArray[np.float32]],
    best: NDArray[np.float32],
    *,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Direction] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> None:
    """One scale of a vesselness measure folded into the running maximum ``best``.

    ``six``: the components (hzz, hyz, hyy, hxz, hxy, hxx) of one block.
    ``best`` and ``best_scale`` (unless None) are the caller's writable,
    C-contiguous float32 arrays of the block's shape, sharing no memory with
    the components. ``measure`` and ``params`` as in ``_measures.fold``.
    """
    _core.vessel.vesselness_fold(
        list(six),
        best,
        measure=measure,
        params=tuple(params),
        first=first,
        scale=scale,
        best_scale=best_scale,
        floor=floor,
        direction=_components(direction),
        threads=threads,
        progress=progress,
    )


@compiled(when_empty=0.0)
def vesselness_survey(
    six: Sequence[NDArray[np.float32]],
    *,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
) -> float:
    """The largest structureness or raw meijering response of one block, NaN ignored, 0.0 for none."""
    return float(_core.vessel.vesselness_survey(list(six), kind=kind, params=tuple(params), floor=floor, threads=threads))


@compiled(when_empty=True)
def planar_planes(
    plane: NDArray[np.float32],
    best: NDArray[np.float32],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    keep_begin: int,
    keep_end: int,
    *,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Direction] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
) -> bool:
    """The 2-D measure of one plane (1, ny, nx) fused with its derivatives, rows keep_begin:keep_end into best."""
    return bool(
        _core.vessel.planar_planes(
            plane, best, [list(w) for w in weights], mode, cval, keep_begin, keep_end,
            divisors=None if divisors is None else [float(d) for d in divisors], negate=negate, measure=measure,
            params=tuple(params), first=first, scale=scale, best_scale=best_scale, floor=floor,
            direction=_components(direction), threads=threads, progress=progress,
        )
    )


@compiled(when_empty=0.0)
def planar_survey_planes(
    plane: NDArray[np.float32],
    weights: Sequence[Sequence[Optional[NDArray[np.float64]]]],
    mode: str,
    cval: float,
    keep_begin: int,
    keep_end: int,
    *,
    divisors: Optional[Sequence[np.float32]],
    negate: bool,
    kind: str,
    params: Sequence[float] = (),
    floor: float = 0.0,
    threads: Optional[int] = None,
) -> Optional[float]:
    """The 2-D survey of rows keep_begin:keep_end of one plane, fused with its derivatives; None where not fused."""
    found = _core.vessel.planar_survey_planes(
        plane, [list(w) for w in weights], mode, cval, keep_begin, keep_end,
        divisors=None if divisors is None else [float(d) for d in divisors], negate=negate, kind=kind,
        params=tuple(params), floor=floor, threads=threads,
    )
    return None if found is None else float(found)


@compiled(when_empty=None)
def planar_fold(
    three: Sequence[NDArray[np.float32]],
    best: NDArray[np.float32],
    *,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[NDArray[np.float32]] = None,
    floor: float = 0.0,
    direction: Optional[Direction] = None,
    threads: Optional[int] = None,
) -> None:
    """The 2-D measure of three components (hyy, hxy, hxx) folded into the running maximum ``best``."""
    _core.vessel.planar_fold(
        list(three), best, measure=measure, params=tuple(params), first=first, scale=scale, best_scale=best_scale,
        floor=floor, direction=_components(direction), threads=threads,
    )


@compiled(when_empty=0.0)
def planar_survey(
    three: Sequence[NDArray[np.float32]], *, kind: str, params: Sequence[float] = (), floor: float = 0.0,
    threads: Optional[int] = None,
) -> float:
    """The largest 2-D structureness or raw meijering response of three components, NaN ignored, 0.0 for none."""
    return float(_core.vessel.planar_survey(list(three), kind=kind, params=tuple(params), floor=floor, threads=threads))

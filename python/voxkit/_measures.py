"""The per-block step of the vesselness filters: one scale's response folded into the running maximum.

Two entry points, on the six normalised Hessian components ``(hzz, hyz, hyy,
hxz, hxy, hxx)`` of one block (float32, C-contiguous, of one shape):

- :func:`fold`: each voxel's response at this scale, from its eigenvalues,
  folded into the running maximum ``best`` (and the scale map);
- :func:`survey`: the largest value over the block of a quantity that a
  filter needs over the whole volume before any response (Frangi's
  structureness for its default gamma, Meijering's raw response for its
  per-scale normalisation).

Both work through the block a run of voxels at a time, so that their float64
temporaries stay small whatever the block's size. Screens (``_tensor``) skip
the eigen-analysis of voxels whose response is exactly 0.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, Tuple

import numpy as np

from ._tensor import Screen, at_least, eigen_block, frobenius, meijering_screen

if TYPE_CHECKING:
    from numpy.typing import NDArray

F32 = np.float32

MEASURES = ("frangi", "sato", "meijering", "blobness")

# Voxels per run: the screens and the measures hold some twenty float64
# arrays of this length.
RUN = 1 << 15


def _formula(measure: str, params: Sequence[float]) -> Tuple[Callable[[Any], "NDArray[np.float32]"], Screen]:
    """The measure of the eigenvalues (largest first) and its screen."""
    from . import _vesselness

    if measure == "frangi":
        alpha, beta, gamma = params
        return (lambda v: _vesselness.frangi_measure(v, alpha, beta, gamma)), at_least(2)
    if measure == "sato":
        return _vesselness.sato_measure, at_least(2)
    if measure == "meijering":
        a = params[0]
        return (lambda v: _vesselness.meijering_measure(v, a)), meijering_screen(a)
    if measure == "blobness":
        return _vesselness.blob_measure, at_least(3)
    raise ValueError("measure: expected one of %s, got %r" % (", ".join(MEASURES), measure))


def _screening() -> bool:
    from . import _multiscale

    return bool(_multiscale._screening)


def respond(
    six: Sequence[NDArray[np.float32]],
    measure: Callable[[Any], NDArray[np.float32]],
    screen: Screen,
    out: NDArray[np.float32],
    threads: Optional[int] = None,
    progress: Any = False,
) -> None:
    """``out`` = measure(eigenvalues of the six components), the screened-out voxels 0.

    The screen runs first, and only the voxels it keeps go through the
    eigen-solver, the costliest step; the measure must give exactly 0 at
    the others, which is what the screens promise.
    """
    keep = screen(six) if _screening() else np.ones(six[0].shape, bool)
    out[...] = 0
    run = dict(threads=threads, progress=progress)
    if keep.all():
        out[...] = measure(eigen_block(*six, **run)[0])
    elif keep.any():
        values = eigen_block(*(np.ascontiguousarray(c[keep]).reshape(1, 1, -1) for c in six), **run)[0]
        out[keep] = measure(values[:, 0, 0])


def _runs(six: Sequence[NDArray[np.float32]]) -> Any:
    """The six components as flat runs of at most RUN voxels: (start, stop, six runs)."""
    flat = [np.ascontiguousarray(c, F32).reshape(-1) for c in six]
    n = flat[0].size
    for start in range(0, n, RUN):
        stop = min(n, start + RUN)
        yield start, stop, [c[start:stop].reshape(1, 1, -1) for c in flat]


def fold(
    six: Sequence[NDArray[np.float32]],
    best: NDArray[np.float32],
    *,
    measure: str,
    params: Sequence[float],
    first: bool,
    scale: float,
    best_scale: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> None:
    """Fold this scale's response into ``best`` (and ``best_scale``), in place.

    ``params``: ``(alpha, beta, gamma)`` for frangi, ``(a, d)`` for meijering
    (the raw response is divided in float32 by ``d`` when ``d > 0``), ``()``
    otherwise. ``first``: ``best`` takes the response (``best_scale`` the
    scale); else ``best = maximum(best, response)``, NaN on either side giving
    NaN, and ``best_scale`` takes ``scale`` where the response is strictly
    larger. A response of -0 counts as +0.
    """
    formula, screen = _formula(measure, params[:3] if measure == "frangi" else params[:1])
    divisor = F32(params[1]) if measure == "meijering" and params[1] > 0 else None
    flat_best = best.reshape(-1)
    flat_scale = None if best_scale is None else best_scale.reshape(-1)
    if not best.flags.c_contiguous or (best_scale is not None and not best_scale.flags.c_contiguous):
        raise ValueError("best: expected C-contiguous arrays, written in place")
    for start, stop, runs in _runs(six):
        r = np.empty(stop - start, F32)
        respond(runs, formula, screen, r.reshape(1, 1, -1), threads, None)
        if divisor is not None:
            r /= divisor
        # -0 + 0 is +0; every other value, NaN included, stays as it is.
        r += F32(0)
        here = flat_best[start:stop]
        if first:
            here[...] = r
            if flat_scale is not None:
                flat_scale[start:stop] = scale
        else:
            if flat_scale is not None:
                with np.errstate(invalid="ignore"):
                    flat_scale[start:stop][r > here] = scale
            np.maximum(here, r, out=here)
        if progress:
            progress(stop / flat_best.size)


def survey(six: Sequence[NDArray[np.float32]], *, kind: str, params: Sequence[float] = (), threads: Optional[int] = None) -> float:
    """The largest value over the block, NaN ignored (0.0 if there is none).

    ``kind="structureness"``: Frobenius norm of the matrix, in float64;
    ``kind="meijering"``: meijering's raw response with ``params = (a,)``.
    """
    peak = 0.0
    if kind == "structureness":
        for _, _, runs in _runs(six):
            norm = frobenius(runs)
            peak = max(peak, float(np.fmax.reduce(norm, axis=None, initial=0.0)))
        return peak
    if kind == "meijering":
        formula, screen = _formula("meijering", params[:1])
        for start, stop, runs in _runs(six):
            r = np.empty(stop - start, F32)
            respond(runs, formula, screen, r.reshape(1, 1, -1), threads, None)
            peak = max(peak, float(np.fmax.reduce(r, axis=None, initial=0.0)))
        return peak
    raise ValueError("kind: expected 'structureness' or 'meijering', got %r" % (kind,))

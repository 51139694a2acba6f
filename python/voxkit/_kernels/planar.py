"""2-D images: the Hessian of a (y, x) image, its 2x2 eigen-analysis, and the 2-D vesselness measures.

A 2-D image is computed as one plane: a (1, ny, nx) view through the same
compiled passes as a volume, with the z kernel of order 0 set to ``[1.0]``
(radius 0, and ``x * 1.0`` is exact) and only components without a z
derivative. The passes along y and x are then scipy.ndimage's 2-D ones, bit
for bit. Wrapping a 2-D image as a (1, ny, nx) volume is not the same thing:
that smooths and differentiates across the single plane, and the 3-D
measures are not the 2-D ones.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple

import numpy as np

from .._base import hints as _hints
from .._base import progress as _progress
from . import compiled as _compiled
from . import twopass as _twopass
from . import weights as _weights

if TYPE_CHECKING:
    from numpy.typing import NDArray


F32 = np.float32


# The z kernel of a plane: the identity.
_IDENTITY = np.ones(1, np.float64)


def kernel_table(sigmas: Sequence[float], truncate: float, kernels: str) -> List[List[Any]]:
    """The weights of orders 0, 1, 2 along z (the identity only), y and x for the compiled passes."""
    table: List[List[Any]] = [[_IDENTITY, None, None]]
    for sigma in sigmas:
        table.append([_weights.weights(sigma, order, truncate, kernels) for order in range(3)])
    return table


def derivatives(
    image: NDArray[np.float32],
    sigmas: Sequence[float],
    mode: str,
    cval: float,
    truncate: float,
    divisors: Optional[Sequence[np.float32]],
    kernels: str = "exact",
    *,
    negate: bool = False,
    threads: Optional[int] = None,
    progress: Optional[_progress.Callback] = None,
    outs: Optional[NDArray[np.float32]] = None,
) -> _hints.Hessian2D:
    """The three Gaussian second derivatives of a 2-D image: the y pass, then the x pass, each rounded to float32.

    With ``kernels="scipy"`` each is ``scipy.ndimage.gaussian_filter(image,
    sigmas, order=..., output=np.float32)`` bit for bit. Divided by the
    divisors and negated when asked, as the volume's components are.
    ``outs``: a (3,) + image.shape array to compute into.
    """
    if kernels == _twopass.NAME:
        found = _twopass.hessian(image, sigmas, mode, cval, truncate, divisors, negate=negate, threads=threads)
        if outs is not None:
            outs[...] = found
            found = list(outs)
        return _hints.Hessian2D(*found)
    plane = np.ascontiguousarray(image, F32)[None]
    parts = [np.empty(plane.shape, F32) for _ in _hints.ORDERS_2D] if outs is None else [o[None] for o in outs]
    table = kernel_table(sigmas, truncate, kernels)
    if not _compiled.gaussian_components(
        plane, parts, _hints.ORDERS_2D, table, mode, cval, 0, divisors=divisors, negate=negate, threads=threads,
        progress=progress,
    ):
        # Kernels of other forms: the same passes one at a time.
        for index, (part, order) in enumerate(zip(parts, _hints.ORDERS_2D)):
            along_y = _weights.correlate(plane, sigmas[0], 1, order[1], mode, cval, truncate, kernels, threads=threads)
            _weights.correlate(along_y, sigmas[1], 2, order[2], mode, cval, truncate, kernels, part, threads=threads)
            if divisors is not None:
                np.divide(part, divisors[index], out=part)
            if negate:
                np.negative(part, out=part)
    return _hints.Hessian2D(*(p[0] for p in parts))


def eigen64(hyy: Any, hxy: Any, hxx: Any) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Eigenvalues (l1 >= l2) and the unit eigenvector (y, x) of l1, per pixel, in float64, closed form.

    With m = (a + c) / 2, d = (a - c) / 2 and r = sqrt(d**2 + b**2) for the
    matrix [[a, b], [b, c]], the eigenvalues are m + r and m - r. The one of
    larger magnitude is computed as m + sign(m) r (no cancellation), the other
    as the determinant a c - b**2 divided by it, so that both have a small
    relative error even when they differ by orders of magnitude. The
    eigenvector of m + r is (d + r, b) for d >= 0 and (b, r - d) otherwise
    (sums of non-negative terms), normalised; (1, 0) where r = 0. Only +, -,
    *, / and sqrt: IEEE operations, the same bits on every machine; every
    NaN is the default quiet NaN.
    """
    a = np.asarray(hyy, np.float64)
    b = np.asarray(hxy, np.float64)
    c = np.asarray(hxx, np.float64)
    # Infinities make NaN (inf - inf) and overflow makes inf, silently, as in the 3-D solver.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        m = (a + c) / 2
        d = (a - c) / 2
        r = np.sqrt(d * d + b * b)
        det = a * c - b * b
        big = np.where(m >= 0, m + r, m - r)
        small = np.where(big != 0, det / np.where(big != 0, big, 1.0), 0.0)
        # NaN anywhere stays NaN.
        small = np.where(np.isnan(big), np.nan, small)
        l1 = np.where(m >= 0, big, small)
        l2 = np.where(m >= 0, small, big)
        # A NaN m goes to the second branch: both NaN either way.
        vy = np.where(d >= 0, d + r, b)
        vx = np.where(d >= 0, b, r - d)
        norm = np.sqrt(vy * vy + vx * vx)
        flat = norm == 0
        vy = np.where(flat, 1.0, vy / np.where(flat, 1.0, norm))
        vx = np.where(flat, 0.0, vx / np.where(flat, 1.0, norm))
    # Which NaN comes out of NumPy's loops depends on the array's length and
    # alignment (vector loops and their remainders): every NaN becomes the
    # one quiet NaN, so that a result is the same bits whatever the blocks
    # it was computed in.
    values = np.stack([l1, l2])
    for part in (values, vy, vx):
        part[np.isnan(part)] = np.nan
    return values, vy, vx


def _float32(parts: Sequence[Any]) -> Optional[List[NDArray[np.float32]]]:
    """The components as C-contiguous float32 arrays when they are float32 (the compiled path), else None."""
    arrays = [np.asarray(p) for p in parts]
    if not all(a.dtype == F32 for a in arrays):
        return None
    return [np.ascontiguousarray(a) for a in arrays]


def values(
    hyy: Any, hxy: Any, hxx: Any, *, out: Optional[NDArray[np.float32]] = None, threads: Optional[int] = None,
    progress: Optional[_progress.Callback] = None,
) -> NDArray[np.float32]:
    """The eigenvalues (2, ...) of :func:`eigen`, largest first, without the eigenvectors' work or memory.

    Float32 components go through the compiled closed form (the same
    operations as :func:`eigen64`, rounded once to float32, on the threads);
    ``out``, when given, is a (2,) + shape float32 array sharing no memory
    with them.
    """
    three = _float32((hyy, hxy, hxx))
    if three is None:
        found = eigen64(hyy, hxy, hxx)[0].astype(F32)
        if out is None:
            return found
        out[...] = found
        return out
    result = np.empty((2,) + three[0].shape, F32) if out is None else out
    _compiled.planar_eigen(three, list(result), threads=threads, progress=progress)
    return result


def eigen(
    hyy: Any, hxy: Any, hxx: Any, *, threads: Optional[int] = None, progress: Optional[_progress.Callback] = None
) -> Tuple[NDArray[np.float32], NDArray[np.float32]]:
    """:func:`eigen64` rounded once to float32: values (2, ...) largest first, vectors (2, 2, ...).

    The second eigenvector is the first turned by 90 degrees: (-vx, vy).
    Float32 components go through the compiled closed form, the same bits.
    """
    three = _float32((hyy, hxy, hxx))
    shape = np.shape(hyy) if three is None else three[0].shape
    out = np.empty((3, 2) + shape, F32)
    if three is not None:
        eigen_into(three, out[0], out[1:], threads=threads, progress=progress)
        return out[0], out[1:]
    found, vy, vx = eigen64(hyy, hxy, hxx)
    out[0] = found
    out[1, 0], out[1, 1] = vy, vx
    out[2, 0], out[2, 1] = -vx, vy
    return out[0], out[1:]


def eigen_into(
    three: Sequence[NDArray[np.float32]], values: NDArray[np.float32], vectors: NDArray[np.float32], *,
    threads: Optional[int] = None, progress: Optional[_progress.Callback] = None,
) -> None:
    """:func:`eigen` of float32 components straight into ``values`` (2, ...) and ``vectors`` (2, 2, ...).

    Both are aligned float32 arrays whose rows are C-contiguous, sharing no
    memory with the components or with each other.
    """
    _compiled.planar_eigen(
        [np.ascontiguousarray(c) for c in three], [values[0], values[1]],
        [vectors[0, 0], vectors[0, 1], vectors[1, 0], vectors[1, 1]], threads=threads, progress=progress,
    )

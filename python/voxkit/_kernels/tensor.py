"""Per-voxel analysis of 3x3 symmetric matrix fields: the eigen-solver on a block, and screens.

A screen tells from the six components alone, through the characteristic
polynomial, which voxels can have a non-zero response, so that only those go
through the eigen-solver, the costliest step. It drops a voxel only where the
count of eigenvalues it relies on is certain.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, Tuple

import numpy as np

from .._base import checks as _checks
from .._base import progress as _progress
from . import compiled as _compiled
from . import planar as _planar

if TYPE_CHECKING:
    from numpy.typing import NDArray


#: Which voxels of six components (hzz, hyz, hyy, hxz, hxy, hxx) may respond.
Screen = Callable[[Sequence["NDArray[np.float32]"]], "NDArray[np.bool_]"]


def eigen_block(
    *six: NDArray[np.float32], threads: Optional[int] = None, progress: Any = None
) -> NDArray[np.float32]:
    """Eigen-decomposition of one block; shape ``(4, 3) + block shape``.

    Row 0 holds the three eigenvalues, rows 1 to 3 the three eigenvectors.
    """
    out = np.empty((4, 3) + six[0].shape, np.float32)
    eigen_into(six, out[0], out[1:], threads=threads, progress=progress)
    return out


def eigen_into(
    six: Sequence[NDArray[np.float32]],
    values: NDArray[np.float32],
    vectors: NDArray[np.float32],
    *,
    threads: Optional[int] = None,
    progress: Any = None,
) -> None:
    """The eigen-decomposition of :func:`eigen_block` straight into ``values`` (3, ...) and ``vectors`` (3, 3, ...).

    Both are aligned float32 arrays whose rows are C-contiguous, sharing no
    memory with the components or with each other (the compiled call
    refuses those that do).
    """
    threads = _checks.check_threads(threads)
    _checks.check_progress(progress)
    inputs = [np.ascontiguousarray(h, dtype=np.float32) for h in six]
    outputs = [values[i] for i in range(3)] + [vectors[i, c] for i in range(3) for c in range(3)]
    seconds = _progress.eigen_seconds(int(np.prod(six[0].shape[:3])), threads)
    with _progress.reporting(progress, "voxkit.hessian_eigen", seconds) as part:
        _compiled.hessian_eigen(inputs, outputs, threads=threads, progress=part(0))


# Unit roundoff of float64.
_U = 2.0**-53


# A bound on the float64 eigen-solver's absolute error per eigenvalue, as a
# multiple of the matrix's Frobenius norm: a backward-stable 3x3 solver is
# within a few roundoffs of it, and this is generous. The float32 rounding of
# its results never changes a sign.
SOLVER_ERROR = 64 * _U


# Roundings in the float64 evaluation of any coefficient below (the diagonal's
# shift included): at most 10, so gamma_10 = 10u / (1 - 10u) < 16u bounds the
# error relative to the same sum evaluated with every term's magnitude, with
# room for the rounding of that sum itself.
_COEFFICIENT_ERROR = 16 * _U


def characteristic(
    six: Sequence[NDArray[np.float32]], t: Any = 0.0
) -> Tuple[Tuple[Any, Any, Any], Tuple[Any, Any, Any]]:
    """The coefficients (trace, sum of principal 2x2 minors, determinant) of H - t I in float64, and their error bounds.

    ``det(u I - (H - t I)) = u**3 - trace u**2 + minors u - det``, whose roots are
    the eigenvalues of H less t. Each bound is a forward error bound of the
    float64 evaluation from the magnitudes of the inputs: the same sum with
    every term's magnitude, times a bound on the relative error of its roundings.
    Float32 entries neither overflow nor underflow in these float64 products.
    """
    b, c, e = (np.asarray(x, np.float64) for x in (six[1], six[3], six[4]))
    a, d, f = (np.asarray(x, np.float64) - t for x in (six[0], six[2], six[5]))
    trace = a + d + f
    minors = a * d - b * b + a * f - c * c + d * f - e * e
    det = a * (d * f - e * e) - b * (b * f - e * c) + c * (b * e - d * c)
    a, b, d, c, e, f = (np.abs(x) for x in (a, b, d, c, e, f))
    bounds = (
        _COEFFICIENT_ERROR * (a + d + f),
        _COEFFICIENT_ERROR * (a * d + b * b + a * f + c * c + d * f + e * e),
        _COEFFICIENT_ERROR * (a * (d * f + e * e) + b * (b * f + e * c) + c * (b * e + d * c)),
    )
    return (trace, minors, det), bounds


def count_above(six: Sequence[NDArray[np.float32]], t: Any = 0.0) -> Tuple[NDArray[np.int8], NDArray[np.bool_]]:
    """How many eigenvalues exceed t, and where that count is certain.

    The characteristic polynomial of a symmetric matrix has only real roots,
    so by Descartes' rule its number of roots above t is the number of sign
    changes of the coefficients of ``p(u + t)`` in u (zeros skipped). The count
    is exact for the float32 matrix wherever every coefficient's sign is
    certain: larger in magnitude than its error bound, or exactly 0 with a
    bound of 0. A voxel with a NaN or an infinity is never certain.
    """
    with np.errstate(invalid="ignore", over="ignore"):
        (trace, minors, det), bounds = characteristic(six, t)
        # Coefficients of u**2, u, 1 (u**3 has +1).
        shifted = (-trace, minors, -det)
        count = np.zeros(np.shape(trace), np.int8)
        last = np.ones(np.shape(trace), np.int8)
        certain = np.ones(np.shape(trace), bool)
        for coefficient, bound in zip(shifted, bounds):
            certain &= (np.abs(coefficient) > bound) | (bound == 0)
            sign = np.sign(np.where(np.isnan(coefficient), 0.0, coefficient)).astype(np.int8)
            change = (sign != 0) & (sign != last)
            count += change
            np.copyto(last, sign, where=sign != 0)
    return count, certain


def frobenius(six: Sequence[NDArray[np.float32]]) -> NDArray[np.float64]:
    """The Frobenius norm of each matrix, in float64."""
    hzz, hyz, hyy, hxz, hxy, hxx = (np.asarray(x, np.float64) for x in six)
    with np.errstate(invalid="ignore", over="ignore"):
        norm: NDArray[np.float64] = np.sqrt(hzz**2 + hyy**2 + hxx**2 + 2 * (hyz**2 + hxz**2 + hxy**2))
    return norm


def at_least(n: int) -> Screen:
    """A screen dropping only the voxels where fewer than n eigenvalues can come out of the solver positive.

    The solver's eigenvalues lie within SOLVER_ERROR * norm of the exact ones,
    so a voxel is dropped only where fewer than n exact eigenvalues are
    certainly above -SOLVER_ERROR * norm.
    """

    def screen(six: Sequence[NDArray[np.float32]]) -> NDArray[np.bool_]:
        count, certain = count_above(six, -SOLVER_ERROR * frobenius(six))
        keep: NDArray[np.bool_] = ~certain | (count >= n)
        return keep

    return screen


def meijering_screen(a: float) -> Screen:
    """A screen dropping only voxels where meijering's response is exactly 0."""

    def screen(six: Sequence[NDArray[np.float32]]) -> NDArray[np.bool_]:
        # With l_i = (1 - a) e_i + a tr (a < 1 keeps the order), the response
        # is 0 where l_max <= 0, i.e. where no eigenvalue exceeds
        # -a tr / (1 - a), and where l_max + l_min = (1 + a) tr - (1 - a) e_mid
        # < 0, i.e. where two exceed tr (1 + a) / (1 - a). The measure sees
        # the solver's eigenvalues rounded to float32, each within delta of
        # the exact one (the solver's error, half an ulp of float32 relative
        # to the norm, and half the smallest subnormal); that moves l_max by at
        # most (|1 - a| + 3 |a|) delta and l_max + l_min by at most
        # (|1 - a| + 3 |1 + a|) delta: the thresholds move by twice that over
        # (1 - a).
        if not a < 1:
            return np.ones(six[0].shape, bool)
        delta = (SOLVER_ERROR + 2.0**-24) * frobenius(six) + 2.0**-150
        with np.errstate(invalid="ignore", over="ignore"):
            diagonal = (np.asarray(six[i], np.float64) for i in (0, 2, 5))
            trace = sum(diagonal, np.float64(0)) / (1 - a)
            low = trace * -a - delta * (2 * (abs(1 - a) + 3 * abs(a)) / (1 - a))
            high = trace * (1 + a) + delta * (2 * (abs(1 - a) + 3 * abs(1 + a)) / (1 - a))
        count, certain = count_above(six, low)
        zero: NDArray[np.bool_] = certain & (count == 0)
        count, certain = count_above(six, high)
        zero |= certain & (count >= 2)
        return ~zero

    return screen


def eigen_values(
    six: Sequence[NDArray[np.float32]],
    *,
    solver: str = "closed",
    threads: Optional[int] = None,
    progress: Optional[_progress.Callback] = None,
    out: Optional[NDArray[np.float32]] = None,
) -> NDArray[np.float32]:
    """The eigenvalues (3, ...) of a symmetric field, largest first, without the eigenvectors' work or memory.

    ``solver`` chooses how: "closed" (the closed form) or "qr" (the bits of
    ``hessian_eigen``'s values). Three components of a 2-D field give its two
    eigenvalues (2, ...) in ``hessian_eigen``'s closed form, whatever
    ``solver``. ``out``: a float32 array of the result's shape sharing no
    memory with the components, to compute into.
    """
    if len(six) == 3:
        return _planar.values(*six, threads=threads, progress=progress, out=out)
    values = np.empty((3,) + tuple(six[0].shape), np.float32) if out is None else out
    _compiled.eigenvalues(list(six), list(values), solver=solver, threads=threads, progress=progress)
    return values

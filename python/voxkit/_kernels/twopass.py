"""scikit-image's Hessian: ``kernels="skimage"``, second derivatives as two first-derivative passes.

scikit-image's vesselness filters take the Hessian as the Gaussian
derivative of the Gaussian gradient: each first derivative is
``scipy.ndimage.gaussian_filter(image, sigma / sqrt(2), order=e_i,
truncate=8)`` in float32, and each component ``H_ij`` (i <= j, axes in array
order) the same filter of gradient ``i`` with ``order=e_j``. Every pass is
rounded to float32 and extends its own input beyond the faces as ``mode``
says, so at the faces the second pass reflects a derivative, which is not
the reflected image's derivative. The compiled fused passes apply one
kernel per axis to the image and cannot reproduce that; this module runs
the same passes one at a time (``_weights.correlate``, scipy's arithmetic
bit for bit), on the whole array.

``truncate`` keeps its meaning for the combined width: each pass reaches
``2 * truncate`` of its own standard deviation (8 by default, as
scikit-image's), and ``25 * truncate`` (100 by default, as scikit-image
widens the kernels of small scales) where any of the scale's sigmas, in
voxels, is at most 1.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

import numpy as np

from . import weights as _weights

if TYPE_CHECKING:
    from numpy.typing import NDArray


F32 = np.float32


NAME = "skimage"


def pairs(ndim: int) -> List[Tuple[int, int]]:
    """The (i, j) axis pairs of the components in voxkit's order: the lower triangle row by row."""
    if ndim == 2:
        return [(0, 0), (0, 1), (1, 1)]
    return [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2)]


def pass_sigma(sigma: float) -> float:
    return sigma / math.sqrt(2.0)


def pass_truncate(truncate: float, sigmas: Sequence[float]) -> float:
    """Each pass's truncate at a scale of per-axis ``sigmas`` (voxels): scikit-image's 8, or 100 when a sigma is at most 1."""
    return (2.0 if all(s > 1 for s in sigmas) else 25.0) * truncate


def reach(sigma: float, truncate: float, sigmas: Sequence[float]) -> int:
    """How far the two passes along one axis (at ``sigma``, of the scale ``sigmas``) reach together."""
    return 2 * _weights.radius(pass_sigma(sigma), pass_truncate(truncate, sigmas))


def _filter(
    data: NDArray[np.float32], sigmas: Sequence[float], axis_order: int, mode: str, cval: float, truncate: float,
    threads: Optional[int],
) -> NDArray[np.float32]:
    """``scipy.ndimage.gaussian_filter(data, sigmas, order=e_axis_order, output=float32)``: axis by axis in order."""
    # The compiled pass takes volumes: a 2-D image as its single plane.
    lift = 3 - data.ndim
    out = data.reshape((1,) * lift + data.shape)
    for axis, sigma in enumerate(sigmas):
        order = 1 if axis == axis_order else 0
        out = _weights.correlate(
            np.ascontiguousarray(out), pass_sigma(sigma), axis + lift, order, mode, cval, pass_truncate(truncate, sigmas),
            "scipy", threads=threads,
        )
    return out.reshape(data.shape)


def hessian(
    data: NDArray[np.float32],
    sigmas: Sequence[float],
    mode: str,
    cval: float,
    truncate: float,
    divisors: Optional[Sequence[np.float32]] = None,
    *,
    negate: bool = False,
    threads: Optional[int] = None,
) -> List[NDArray[np.float32]]:
    """The components (voxkit's order) of a 2-D or 3-D array, divided and negated as the fused passes do."""
    data = np.ascontiguousarray(data, F32)
    gradient = [_filter(data, sigmas, axis, mode, cval, truncate, threads) for axis in range(data.ndim)]
    parts = []
    for index, (i, j) in enumerate(pairs(data.ndim)):
        part = _filter(gradient[i], sigmas, j, mode, cval, truncate, threads)
        if divisors is not None:
            np.divide(part, divisors[index], out=part)
        if negate:
            np.negative(part, out=part)
        parts.append(part)
    return parts


def noise_bounds(sigmas: Sequence[float], truncate: float) -> List[Tuple[float, float]]:
    """Per component: the product over the passes of |sum of weights| and of sum of |weights| (see noise_floor)."""
    found = []
    for i, j in pairs(len(sigmas)):
        dc, mass = 1.0, 1.0
        for axis, sigma in enumerate(sigmas):
            for first in (i, j):
                w = _weights.weights(
                    pass_sigma(sigma), 1 if axis == first else 0, pass_truncate(truncate, sigmas), "scipy"
                )
                dc *= abs(float(np.sum(w)))
                mass *= float(np.sum(np.abs(w)))
        found.append((dc, mass))
    return found

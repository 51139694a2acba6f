"""average and variance: the public moving statistics over a footprint."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from .._base import checks as _checks
from .._base import declarations as _declarations
from .._base import hints as _hints
from .._base import runtime as _runtime
from .._engine import windows as _windows
from .._kernels import compiled as _compiled

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


def _sample_shift(vol: Any) -> float:
    """The automatic variance shift of a dask volume: the same voxels as in memory."""
    iz, iy, ix = (_windows.sample_indices(int(n)) for n in vol.shape)
    sample = np.asarray(vol[iz][:, iy][:, :, ix].compute())
    return _windows.median_shift(sample)


def _moving_plan(
    compiled: _compiled.Filter, volume: Any, footprint: _hints.Footprint, mode: Any, cval: Any, shift: Any = None
) -> _declarations.Plan:
    fp = _checks.element_of(footprint, "footprint", volume.ndim)
    mode = _checks.check_mode(mode)
    fill = _checks.check_cval(cval)
    # A 2-D image is one plane, as in memory.
    offset = _windows.resolve_shift(shift, volume[None] if volume.ndim == 2 else volume, _sample_shift)
    # Each block is shifted by its task (the padding too: cval - shift is the
    # float32 difference the in-memory call pads with). Beyond the faces the
    # padding of the in-memory call; the module's NaN border then falls on
    # the padding alone, which is cut off.
    return _declarations.Plan(
        _windows.moving_block, dict(compiled=compiled, footprint=fp, offset=offset),
        _checks.half_extents((1,) * (3 - fp.ndim) + fp.shape)[3 - fp.ndim :], mode, fill, pads=True,
    )


def _plan_average(
    volume: Any, footprint: _hints.Footprint, *, mode: _hints.Mode = "reflect", cval: float = 0.0
) -> _declarations.Plan:
    return _moving_plan(_compiled.average, volume, footprint, mode, cval)


def _plan_variance(
    volume: Any,
    footprint: _hints.Footprint,
    *,
    mode: _hints.Mode = "reflect",
    cval: float = 0.0,
    shift: _windows.Shift = "auto",
) -> _declarations.Plan:
    return _moving_plan(_compiled.variance, volume, footprint, mode, cval, shift)


AVERAGE = _declarations.Filter(
    name="average", plan=_plan_average, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).random((64, 64, 64), chunks=32).astype("float32")
    >>> smooth = voxkit.average_dask(volume, voxkit.ball(2))
    >>> smooth.shape, smooth.dtype
    ((64, 64, 64), dtype('float32'))""",
    notes="""A NaN result is NaN too, but the module does not promise which NaN bit
    pattern. Footprints of any size (also wider than the volume); chunks
    thinner than the footprint's half-extent along an axis are merged with a
    neighbour.""",
)
VARIANCE = _declarations.Filter(
    name="variance", plan=_plan_variance, planar=True,
    example="""    >>> import dask.array as da, numpy as np, voxkit
    >>> volume = da.random.default_rng(0).random((32, 32, 32), chunks=16).astype("float32")
    >>> lazy = voxkit.variance_dask(volume, voxkit.box(3))
    >>> bool(np.array_equal(lazy.compute(), voxkit.variance(volume.compute(), voxkit.box(3)), equal_nan=True))
    True""",
    notes="""``shift="auto"`` computes the shift right away from the same few voxels
    :func:`variance` samples (which reads the chunks that hold them); pass a
    number to keep the call fully lazy.""",
)


@_declarations.declared(AVERAGE)
@_runtime.default_fp
def average(
    volume: ArrayLike,
    footprint: _hints.Footprint,
    *,
    mode: _hints.Mode = "reflect",
    cval: float = 0.0,
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Weighted moving average of a 3-D volume over a footprint.

    Parameters
    ----------
    volume : array_like, 3-D (z, y, x) or 2-D (y, x)
        Real values; computed in float32. A 2-D image is filtered as its
        single plane, with a 2-D footprint.
    footprint : array_like, 3-D (2-D for a 2-D image)
        Weights with odd extents, laid over each voxel centred (not mirrored,
        unlike ``scipy.ndimage.convolve``; as ``scipy.ndimage.correlate``),
        e.g. :func:`ball`, :func:`ellipsoid` or :func:`box`. Any sign. Weights
        of 0 lie outside the footprint: a NaN or an infinity reaches exactly
        the voxels whose footprint covers it with a nonzero weight, as in
        scipy.ndimage.
    mode : {"reflect", "constant", "nearest", "mirror", "wrap", "nan"}, optional
        How the volume is extended beyond its edges, with scipy.ndimage's
        meanings (default "reflect"). "nan" extends nothing: voxels whose
        window does not fit inside the volume are NaN.
    cval : float, optional
        The value beyond the edges with ``mode="constant"``.
    out : numpy.ndarray, optional
        A float32 array of the volume's shape to write the result into (it
        may be the volume itself). A call refused for any of its arguments
        leaves it untouched; a call stopped by Ctrl-C (or by an exception from
        the progress callback) may leave it partly written.
    threads : int, optional
        At most this many threads; None or 0: the CPUs this process may run
        on, at most ``VOXKIT_NUM_THREADS`` when set (one inside a dask
        task; ``OMP_NUM_THREADS`` is not read). The result is the same at
        every count.
    progress : bool or callable, optional
        A callable receives the finished fraction (increasing, at most a few
        times a second, 1.0 at the end); True shows a tqdm bar; False nothing;
        None (default) a bar only for calls expected to take more than a
        couple of seconds in an interactive session, when tqdm is installed.

    The computation runs with the interpreter lock released: other threads
    run meanwhile, and Ctrl-C stops it within a few tens of milliseconds.

    Returns
    -------
    numpy.ndarray
        float32, the volume's shape: ``sum(w * v) / sum(w)`` over each window.
        The volume is padded by the footprint's half-extents as ``mode`` says,
        then filtered: every voxel is bit for bit what ``voxkern.average``
        writes into the interior for the padded volume.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.arange(5 * 6 * 7, dtype=np.float32).reshape(5, 6, 7)
    >>> mean = voxkit.average(volume, voxkit.ball(1), mode="nearest")
    >>> mean.shape, mean.dtype, float(mean[2, 3, 3]) == float(volume[2, 3, 3])
    ((5, 6, 7), dtype('float32'), True)

    A NaN spreads over its footprint's nonzero weights only:

    >>> volume = np.ones((9, 9, 9), np.float32)
    >>> volume[4, 4, 4] = np.nan
    >>> int(np.isnan(voxkit.average(volume, voxkit.ball(1))).sum())   # 7 of the 27 in the 3x3x3 box
    7
    """
    return _windows.moving(_compiled.average, "average", volume, footprint, mode, cval, out, None, threads, progress)


@_declarations.declared(VARIANCE)
@_runtime.default_fp
def variance(
    volume: ArrayLike,
    footprint: _hints.Footprint,
    *,
    mode: _hints.Mode = "reflect",
    cval: float = 0.0,
    shift: _windows.Shift = "auto",
    out: Optional[NDArray[np.float32]] = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """Weighted moving variance of a 3-D volume over a footprint, accurate under an offset.

    The single-pass float32 formula ``(sum((w*v)**2) - sum(w*v)**2 / W) / W``
    loses every digit when the values sit far from zero (a CT offset, a
    camera's dark level). The variance does not change when a constant is
    subtracted, so by default a *shift* near the data is subtracted first.

    Parameters
    ----------
    volume, footprint, mode, cval, out, threads, progress
        As in :func:`average`.
    shift : "auto", float or None, optional
        "auto" (default): the lower median of the finite values at a grid of at
        most 17 x 17 x 17 evenly spread voxels, a choice that depends only on
        the values at those voxels, so :func:`variance_dask` takes the same
        shift whatever the chunking. A number: that shift, rounded to float32.
        None: no shift, the module's raw single-pass result.

    Returns
    -------
    numpy.ndarray
        float32, the volume's shape. Bit for bit ``voxkern.variance`` of the
        padded volume minus the float32 shift (each voxel's difference rounded
        to float32; with ``mode="constant"`` the padding is ``cval - shift``).
        It is not clamped at zero.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> rng = np.random.default_rng(0)
    >>> volume = (10000 + rng.normal(size=(20, 20, 20))).astype(np.float32)
    >>> accurate = voxkit.variance(volume, voxkit.ball(2))
    >>> raw = voxkit.variance(volume, voxkit.ball(2), shift=None)
    >>> bool(abs(accurate.mean() - 1) < 0.1), bool(abs(raw.mean() - 1) > 0.1)
    (True, True)
    """
    return _windows.moving(_compiled.variance, "variance", volume, footprint, mode, cval, out, shift, threads, progress)

"""average and variance in memory, with border modes and full-size output."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, Optional, Tuple, Union

import numpy as np

from . import _backend, _border, _checks, _progress
from ._typing import Footprint, Mode

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

# Shift: "auto" (the default), a number, or None for the module's raw result.
Shift = Union[float, Literal["auto"], None]

# The automatic shift looks at no more than this many voxels per axis.
_SAMPLES_PER_AXIS = 17


def sample_indices(n: int) -> NDArray[np.intp]:
    """Evenly spread indices along an axis of length n, from the length alone."""
    k = min(n, _SAMPLES_PER_AXIS)
    return (np.arange(k, dtype=np.intp) * n + n // 2) // max(k, 1)


def median_shift(sample: NDArray[np.float32]) -> float:
    """The lower median of the finite values of a sample (0 when there are none).

    A value of the sample itself, found by sorting: it does not depend on any
    order of summation, so the in-memory and the dask call agree on it.
    """
    values = np.sort(sample[np.isfinite(sample)], axis=None)
    return float(values[(values.size - 1) // 2]) if values.size else 0.0


def auto_shift(volume: NDArray[np.float32]) -> float:
    iz, iy, ix = (sample_indices(n) for n in volume.shape)
    return median_shift(volume[np.ix_(iz, iy, ix)])


def check_shift(shift: Any) -> None:
    """Refuse anything but None (the raw result), "auto" and a real number."""
    if shift is None or (isinstance(shift, str) and shift == "auto"):
        return
    if isinstance(shift, (str, bytes)) or np.ndim(shift) != 0 or np.asarray(shift).dtype.kind not in "biuf":
        raise TypeError("shift: expected 'auto', a real number or None, got %r" % (shift,))


def resolve_shift(shift: Shift, volume: Any, sample: Any = auto_shift) -> Optional[np.float32]:
    """The float32 shift to subtract, or None for no shift."""
    check_shift(shift)
    if shift is None:
        return None
    if isinstance(shift, str):
        return np.float32(sample(volume))
    return np.float32(shift)


def check_out(out: Any, shape: Any, whose: str = "the volume") -> NDArray[np.float32]:
    """``out`` itself: a writable, C-contiguous float32 NumPy array of ``shape`` (``whose`` shape, in the message)."""
    if not isinstance(out, np.ndarray):
        raise TypeError("out: expected a NumPy float32 array, got %s" % _checks.describe(out))
    if out.dtype != np.float32 or not out.flags.writeable or not out.flags.c_contiguous:
        raise TypeError("out: expected a writable, C-contiguous float32 array, got %s" % _checks.describe(out))
    _checks.same_shape(out, "out", shape, whose)
    return out


def into_out(
    vol: NDArray[np.float32], out: Optional[NDArray[np.float32]], function: str, stack: Tuple[int, ...] = ()
) -> Tuple[NDArray[np.float32], NDArray[np.float32], Optional[NDArray[np.float32]]]:
    """The volume to read, the array to compute into and ``out``, checked.

    Straight into out unless it is unaligned, which the compiled calls
    refuse. The filters write results (and the feature stack its scratch)
    into out before they have read the whole volume, so a volume sharing
    memory with out is read from a copy, taken before anything is written.
    ``function`` names the filter (and its dask twin) when the result does
    not fit in memory.
    """
    if out is None:
        return vol, _checks.new_result(stack + vol.shape, function, function + "_dask"), None
    check_out(out, stack + vol.shape, "the result")
    if np.may_share_memory(vol, out):
        vol = vol.copy()
    result = out if out.flags.aligned else np.empty(stack + vol.shape, np.float32)
    return vol, result, out


def finish(result: NDArray[np.float32], out: Optional[NDArray[np.float32]]) -> NDArray[np.float32]:
    if out is None or result is out:
        return result
    out[...] = result
    return out


def moving(
    compiled: _backend.Filter,
    statistic: str,
    volume: ArrayLike,
    footprint: Footprint,
    mode: str,
    cval: Any,
    out: Optional[NDArray[np.float32]],
    shift: Shift = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> NDArray[np.float32]:
    """The shared body of :func:`average` and :func:`variance` (``compiled`` computes ``statistic``)."""
    threads = _checks.threads(threads)
    _checks.progress(progress)
    vol = _checks.image(volume, dask_twin=statistic + "_dask")
    fp = _checks.element_of(footprint, "footprint", vol.ndim)
    mode = _border.check_mode(mode)
    fill = _border.check_cval(cval)
    if out is not None:
        check_out(out, vol.shape)
    planar, given = vol.ndim == 2, out
    if planar:
        # A 2-D image is one plane: its (1, ny, nx) view with the footprint's
        # (1, fy, fx) view, nothing padded or summed along z.
        vol, fp = vol[None], fp[None]
        out = None if out is None else out[None]
    offset = resolve_shift(shift, vol)
    seconds = _progress.filter_seconds(vol.size, int(np.count_nonzero(fp)), threads)

    def run(v: NDArray[np.float32], o: NDArray[np.float32], **where: Any) -> None:
        # Nothing is written into o before the compiled call has accepted
        # every argument: a refused call leaves the caller's out as it was.
        with _progress.reporting(progress, "voxkit." + statistic, seconds) as part:
            compiled(v, o, fp, threads=threads, progress=part(0), **where)

    if mode == "nan" or vol.size == 0:
        if offset is not None:
            vol = np.subtract(vol, offset, dtype=np.float32)
        # Straight into out unless it shares memory with the volume read.
        direct = out is not None and not np.may_share_memory(out, vol)
        result = out if direct and out is not None else np.empty(vol.shape, np.float32)
        run(vol, result, border=np.nan)
    else:
        # The padded copy is shifted in place (the same float32 differences
        # as shifting first, and padding with cval - shift), and its interior,
        # which is the volume's shape, goes straight into the result: no
        # shifted copy, no padded output, no cropped copy.
        padded = _border.pad(vol, _checks.half_extents(fp.shape), mode, fill)
        if offset is not None:
            if np.may_share_memory(padded, vol):
                padded = padded.copy()
            np.subtract(padded, offset, out=padded)
        # The padded copy is never out: straight into out unless it is
        # unaligned, which the compiled call refuses and a copy accepts.
        result = out if out is not None and out.flags.aligned else np.empty(vol.shape, np.float32)
        run(padded, result, interior=True)
        del padded
    if out is None or result is out:
        return given if planar and given is not None else (result[0] if planar else result)
    out[...] = result
    return given if planar and given is not None else out


@_backend.default_fp
def average(
    volume: ArrayLike,
    footprint: Footprint,
    *,
    mode: Mode = "reflect",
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
    return moving(_backend.average, "average", volume, footprint, mode, cval, out, None, threads, progress)


@_backend.default_fp
def variance(
    volume: ArrayLike,
    footprint: Footprint,
    *,
    mode: Mode = "reflect",
    cval: float = 0.0,
    shift: Shift = "auto",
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
    return moving(_backend.variance, "variance", volume, footprint, mode, cval, out, shift, threads, progress)

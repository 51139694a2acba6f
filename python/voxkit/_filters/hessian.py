"""hessian and hessian_eigen: the public Hessian of a volume or image, and the eigen-analysis of a field."""
from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from .._base import checks as _checks
from .._base import declarations as _declarations
from .._base import hints as _hints
from .._base import progress as _progress
from .._base import runtime as _runtime
from .._engine import derivatives as _derivatives
from .._engine import outputs as _outputs
from .._kernels import planar as _planar
from .._kernels import tensor as _tensor
from .._kernels import twopass as _twopass

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


def _plan_hessian(
    volume: Any,
    sigma: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
) -> _declarations.Plan:
    args = _checks.hessian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, ndim=volume.ndim
    ).on_block()
    kind, count = (_hints.Hessian, 6) if volume.ndim == 3 else (_hints.Hessian2D, 3)
    # scikit-image's Hessian filters each axis twice, and its second pass
    # extends a derivative at the faces: padding the volume once commutes
    # with that only where the extension is periodic. Elsewhere the block
    # ends at the face and the passes extend it themselves.
    return _declarations.Plan(
        _derivatives.hessian_block, dict(args=args), _derivatives.block_reach(args), args.mode, args.cval,
        stack=(count,), separable=args.kernels != _twopass.NAME, finish=functools.partial(_declarations.split, kind, count),
    )


HESSIAN = _declarations.Filter(
    name="hessian", plan=_plan_hessian, planar=True,
    example="""    >>> import dask.array as da, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(32, 32, 32), chunks=16).astype("float32")
    >>> h = voxkit.hessian_dask(volume, 1.5)
    >>> h.hxy.shape, h.hxy.dtype
    ((32, 32, 32), dtype('float32'))""",
    notes="""Each component is bit for bit that of :func:`hessian` on the whole volume,
    whatever the chunking and however thin the volume. Chunks are extended by
    the kernels' half-widths ``int(truncate * sigma + 0.5)`` (in voxels) from
    their neighbours, and beyond the volume's faces as ``mode`` extends it;
    along an axis the kernels reach across entirely, the chunks become one and
    have no halo. The result is a named tuple of lazy float32 dask arrays:
    computing them together (``dask.compute(*h)``) filters each chunk once.""",
)


@_declarations.declared(HESSIAN)
@_runtime.default_fp
def hessian(
    volume: ArrayLike,
    sigma: _hints.PerAxis,
    *,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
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
    args = _checks.hessian_args(
        sigma, spacing=spacing, mode=mode, cval=cval, truncate=truncate, kernels=kernels, threads=threads,
        progress=progress, ndim=vol.ndim,
    )
    if vol.ndim == 3:
        _checks.unit_scales(args.spacing)  # refused before any work when beyond float32
    vol, result, given = _outputs.into_out(vol, out, "hessian", stack=(len(_hints.ORDERS) if vol.ndim == 3 else 3,))
    found = _derivatives.hessian_2d(vol, args, result) if vol.ndim == 2 else _derivatives.hessian_of(vol, args, result)
    return type(found)(*_outputs.finish(result, given))


@_runtime.default_fp
def hessian_eigen(
    hessian: _hints.HessianLike,
    *,
    order: Optional[_hints.ComponentOrder] = None,
    vectors: bool = True,
    solver: str = "closed",
    out: _hints.Outs = None,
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
    solver : {"closed", "qr"}, optional
        With ``vectors=False``, how the eigenvalues are computed: "closed"
        (default), the closed form of the characteristic polynomial in
        float64, each eigenvalue within 8 float32 units (in the last place)
        of the Frobenius norm of the exact eigenvalue of the float32
        matrix, NaN where a component is NaN or infinite; "qr", the QR
        solver's values, the bits of ``vectors=True``. With vectors, and for
        a 2-D field, the solver is always the same and this is not used.
    out : tuple of (numpy.ndarray or None), or numpy.ndarray, optional
        The arrays to compute into, one entry per array returned, in the
        returned order: ``(values, vectors)``, or with ``vectors=False``
        ``values`` itself (or the 1-tuple ``(values,)``). Each is a
        writable, C-contiguous float32 array of its result's shape below,
        or None for one that voxkit allocates; the arrays returned are
        these. They may share memory with the components (a component that
        does is then read from a copy), not with each other, and are left
        as they were when the call is refused.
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
        (z, y, x) components: ``vectors[i, c]`` is component c of
        eigenvector i, so at one voxel ``vectors[:, :, z, y, x]`` holds the
        eigenvectors as rows. ``numpy.linalg.eigh`` returns them as columns
        (``u[:, i]``) and its eigenvalues in ascending order: the same matrix
        is ``u[:, ::-1].T`` here, up to each vector's sign, which is
        arbitrary, and ``np.moveaxis(vectors, (0, 1), (-1, -2))`` is the
        whole field in eigh's layout. (2, 2, ny, nx) in 2-D, the same way.

    Both are float32, bit for bit ``voxkern.hessian``; without ``out``, views
    of one allocation. With ``vectors=False``, ``values`` alone (the same
    bits with ``solver="qr"``). With ``out``, the same bits, written
    straight into its arrays.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> volume = np.random.default_rng(0).normal(size=(16, 16, 16)).astype(np.float32)
    >>> h = voxkit.hessian(volume, 2.0)
    >>> values, vectors = voxkit.hessian_eigen(h)
    >>> values.shape, vectors.shape
    ((3, 16, 16, 16), (3, 3, 16, 16, 16))

    Against ``numpy.linalg.eigh`` at one voxel: eigenvector i is the row
    ``vectors[i, :, z, y, x]`` here, the column ``u[:, i]`` there, in the
    opposite order.

    >>> m = np.array([[h.hzz, h.hyz, h.hxz], [h.hyz, h.hyy, h.hxy], [h.hxz, h.hxy, h.hxx]], np.float64)
    >>> w, u = np.linalg.eigh(m[:, :, 3, 4, 5])
    >>> bool(np.allclose(np.abs(vectors[:, :, 3, 4, 5]), np.abs(u[:, ::-1].T), atol=1e-6))
    True
    >>> as_eigh = np.moveaxis(vectors, (0, 1), (-1, -2))     # (nz, ny, nx, 3, 3): columns, largest first
    >>> bool(np.allclose(np.abs(as_eigh[3, 4, 5]), np.abs(u[:, ::-1]), atol=1e-6))
    True
    """
    count = _checks.check_threads(threads)
    _checks.check_progress(progress)
    _checks.strict_flag(vectors, "vectors")
    _checks.check_solver(solver)
    planar = _checks.planar_components(hessian, order)
    parts = (
        _checks.check_planar_components(planar) if planar is not None
        else _checks.check_components(_checks.components(hessian, order))
    )
    n = len(parts[0].shape)
    results = [("eigenvalues", (n,) + parts[0].shape)] + ([("eigenvectors", (n, n) + parts[0].shape)] if vectors else [])
    outs = _checks.check_outs(out, results)
    parts = _outputs.apart(parts, outs)
    if vectors and out is None:
        # Values and vectors as views of one allocation.
        block = _checks.new_result((n + 1, n) + parts[0].shape, "hessian_eigen", "hessian_eigen_dask")
        into = [block[0], block[1:]]
    else:
        into = [_outputs.target(o, shape, "hessian_eigen") for o, (_, shape) in zip(outs, results)]
    if n == 2 and vectors:
        _planar.eigen_into(parts, into[0], into[1], threads=count)
    elif n == 2:
        _tensor.eigen_values(parts, threads=count, out=into[0])
    elif vectors:
        _tensor.eigen_into(parts, into[0], into[1], threads=count, progress=progress)
    else:
        seconds = _progress.eigen_seconds(int(np.prod(parts[0].shape)), count)
        with _progress.reporting(progress, "voxkit.hessian_eigen", seconds) as part:
            _tensor.eigen_values(parts, solver=solver, threads=count, progress=part(0), out=into[0])
    found = [_outputs.finish(r, o) for r, o in zip(into, outs)]
    return found[0] if len(found) == 1 else tuple(found)

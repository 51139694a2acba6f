"""Vesselness and blobness measures from the Hessian's eigenvalues: frangi, sato, meijering, blobness, jerman.

Each measure is declared once (a ``_declarations.Measure``: its own
arguments and their check, its survey, each scale's parameters, its
normalisation and 2-D form); its public function keeps a written signature,
checked against the declaration on import, and hands its arguments to the
multi-scale driver (``_multiscale.run``), which evaluates the formulas of
``_kernels.measures``. The dask twins are derived from the same
declarations (``_dask.builder.twin``).
"""
from __future__ import annotations

import math
from typing import (
    TYPE_CHECKING,
    Any,
    Iterable,
    Literal,
    Optional,
    Tuple,
    Union,
    overload,
)

import numpy as np

from .._base import checks as _checks
from .._base import declarations as _declarations
from .._base import hints as _hints
from .._base import runtime as _runtime
from .._engine import multiscale as _multiscale
from .._kernels import measures as _measures

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


# ---- the declarations ------------------------------------------------------


# The radius of a solid tube (a 2-D line: half its width) and of a solid ball
# (a 2-D disc) per unit of the best scale at its centre: sqrt(d) across d
# directions (docs/vesselness.md, "From the scale to the radius").
_TUBE = (1.0, math.sqrt(2.0))
_BLOB = (math.sqrt(2.0), math.sqrt(3.0))

_EXAMPLE = """
    >>> import dask.array as da, numpy as np, voxkit
    >>> volume = da.random.default_rng(0).normal(size=(24, 24, 24), chunks=12).astype("float32")
    >>> lazy = voxkit.{name}_dask(volume, sigmas=[1, 2])
    >>> bool(np.array_equal(lazy.compute(), voxkit.{name}(volume.compute(), sigmas=[1, 2])))
    True
"""

FRANGI = _declarations.Measure(
    name="frangi", polarity="black_ridges", own=_checks.frangi_args, survey=_measures.frangi_survey,
    scale_params=_measures.frangi_scales, extra=_measures.frangi_extra, normalize=None, planar=True,
    example=_EXAMPLE.format(name="frangi"), direction=True,
    notes="""The default gamma comes from a first graph layer that surveys each chunk
    (extended by the largest scale's kernel radii) and a maximum over the
    chunks, exact in any order; each chunk's response is then computed from the
    chunk extended the same way. With ``return_gamma=True`` the gamma is a
    ``dask.delayed.Delayed`` (``.compute()`` gives the float) where it is
    surveyed.""",
    radius_per_scale=_TUBE,
)
SATO = _declarations.Measure(
    name="sato", polarity="black_ridges", own=_checks.no_args, survey=_measures.no_survey, scale_params=_measures.no_scale_params,
    extra=_measures.no_extra, normalize=None, planar=True, example=_EXAMPLE.format(name="sato"), radius_per_scale=_TUBE,
    direction=True,
)
MEIJERING = _declarations.Measure(
    name="meijering", polarity="black_ridges", own=_checks.meijering_args, survey=_measures.meijering_survey,
    scale_params=_measures.meijering_scales, extra=_measures.no_extra,
    # Each scale is divided by its own maximum, which cancels sigma**2: the
    # same Hessians either way, so the same bits.
    normalize=True, planar=True, example=_EXAMPLE.format(name="meijering"), direction=True,
    notes="""Each scale's maximum over the volume comes from a first graph layer that
    surveys the chunks (the eigen-analysis then runs twice per voxel and scale).""",
)
BLOBNESS = _declarations.Measure(
    name="blobness", polarity="black_blobs", own=_checks.no_args, survey=_measures.no_survey, scale_params=_measures.no_scale_params,
    extra=_measures.no_extra, normalize=None, planar=True, example=_EXAMPLE.format(name="blobness"), radius_per_scale=_BLOB,
)

JERMAN = _declarations.Measure(
    name="jerman", polarity="black_ridges", own=_checks.jerman_args, survey=_measures.jerman_survey,
    scale_params=_measures.jerman_scales, extra=_measures.no_extra,
    # The threshold scales with each scale's largest eigenvalue and the
    # response with the ratio of two eigenvalues: the normalisation cancels.
    normalize=True, planar=True, example=_EXAMPLE.format(name="jerman"), direction=True,
    notes="""Each scale's largest eigenvalue of largest magnitude comes from a first graph
    layer that surveys the chunks (the eigen-analysis then runs twice per voxel and scale).""",
)


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: Literal[False] = ...,
    return_scale: Literal[False] = ...,
    return_direction: Literal[False] = ...,
    black_ridges: bool = ...,
    spacing: Optional[_hints.PerAxis] = ...,
    mode: _hints.GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: _hints.HessianKernels = ...,
    scale_normalize: bool = ...,
    out: _hints.Outs = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> NDArray[np.float32]: ...


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: Literal[True],
    return_scale: _hints.ScaleMap = ...,
    return_direction: bool = ...,
    black_ridges: bool = ...,
    spacing: Optional[_hints.PerAxis] = ...,
    mode: _hints.GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: _hints.HessianKernels = ...,
    scale_normalize: bool = ...,
    out: _hints.Outs = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> Tuple[Any, ...]: ...


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: bool = ...,
    return_scale: Literal[True, "radius"],
    return_direction: bool = ...,
    black_ridges: bool = ...,
    spacing: Optional[_hints.PerAxis] = ...,
    mode: _hints.GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: _hints.HessianKernels = ...,
    scale_normalize: bool = ...,
    out: _hints.Outs = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> Tuple[Any, ...]: ...


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: bool = ...,
    return_scale: _hints.ScaleMap = ...,
    return_direction: Literal[True],
    black_ridges: bool = ...,
    spacing: Optional[_hints.PerAxis] = ...,
    mode: _hints.GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: _hints.HessianKernels = ...,
    scale_normalize: bool = ...,
    out: _hints.Outs = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> Tuple[Any, ...]: ...


@overload
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = ...,
    *,
    alpha: float = ...,
    beta: float = ...,
    gamma: Optional[float] = ...,
    return_gamma: bool = ...,
    return_scale: _hints.ScaleMap = ...,
    return_direction: bool = ...,
    black_ridges: bool = ...,
    spacing: Optional[_hints.PerAxis] = ...,
    mode: _hints.GaussianMode = ...,
    cval: float = ...,
    truncate: float = ...,
    kernels: _hints.HessianKernels = ...,
    scale_normalize: bool = ...,
    out: _hints.Outs = ...,
    threads: Optional[int] = ...,
    progress: Any = ...,
) -> Union[NDArray[np.float32], Tuple[Any, ...]]: ...


@_declarations.declared(FRANGI)
@_runtime.default_fp
def frangi(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    alpha: float = 0.5,
    beta: float = 0.5,
    gamma: Optional[float] = None,
    return_gamma: bool = False,
    return_scale: _hints.ScaleMap = False,
    return_direction: bool = False,
    black_ridges: bool = True,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
    scale_normalize: bool = True,
    out: _hints.Outs = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Union[NDArray[np.float32], Tuple[Any, ...]]:
    """Frangi's vesselness, multi-scale with scale-normalised derivatives.

    The parameters mean what they mean in ``skimage.filters.frangi``. With the
    eigenvalues of ``sigma**2 * H`` (of ``H`` with ``scale_normalize=False``)
    sorted by magnitude, ``|l1| <= |l2| <= |l3|``
    (equal magnitudes: the negative one first), the response of a voxel is 0
    unless ``l2 > 0`` and ``l3 > 0``, i.e. unless both cross-section curvatures
    have the sign of a dark ridge. Otherwise, with ``Ra = l2 / l3``,
    ``Rb = |l1| / sqrt(l2 * l3)`` and ``S = sqrt(l1**2 + l2**2 + l3**2)``, it is
    ``(1 - exp(-Ra**2 / (2 alpha**2))) * exp(-Rb**2 / (2 beta**2))
    * (1 - exp(-S**2 / (2 gamma**2)))``, evaluated in float64 and rounded to
    float32. There is no absolute threshold, so the response does not depend
    on the volume's units: ``frangi(k * v, gamma=k * g)`` is ``frangi(v,
    gamma=g)`` up to rounding. The result is the maximum over the scales
    (NaN where the Hessian of any scale is NaN).

    A 2-D (y, x) image takes the same call and the 2-D measure: with
    ``|l1| <= |l2|``, 0 unless ``l2 > 0``, else ``exp(-Rb**2 / (2 beta**2)) *
    (1 - exp(-S**2 / (2 gamma**2)))`` with ``Rb = |l1| / |l2|`` and ``S =
    sqrt(l1**2 + l2**2)`` (no ``Ra``; ``alpha`` is accepted and unused).

    Parameters
    ----------
    volume : array_like, 3-D (z, y, x) or 2-D (y, x)
        Real values, filtered in float32.
    sigmas : iterable of float
        The scales, Gaussian standard deviations in voxels (in the units of
        ``spacing`` when it is given), one number or one per array axis per
        scale; each more than 1e-15 voxels per axis, as for :func:`hessian`.
    alpha, beta : float
        Sensitivity to plate-likeness (Ra) and to blob-likeness (Rb).
    gamma : float, optional
        Sensitivity to structureness. Default: half the largest S over all
        voxels and all scales (of ``sigma**2 * H``), so it does not depend on
        the order of ``sigmas``; a first pass computes the derivatives of
        every scale for it alone, before the pass that computes the response
        (pass ``gamma`` to skip it). 1 where S is 0 everywhere.
    return_gamma : bool
        If True, also return the gamma used (the default's value, or the one
        given): ``frangi(v, gamma=g)`` with it is the default call bit for bit.
    return_scale : bool or "radius"
        If True, also return the scale map: per voxel the scale (as given in
        ``sigmas``; the geometric mean of a per-axis scale) at which the
        response reached its maximum, the first such scale on a tie, NaN
        where the response is NaN. "radius": the radius map instead, in the
        units of ``spacing``: the float32 scale map times the float32 factor
        ``float32(sqrt(2))`` (``float32(1)`` for a 2-D image, whose lines
        have one direction across), one rounding per voxel. On the centre
        line of a solid tube it is the tube's radius (half the width of a
        solid 2-D line), within 5 % from a radius of 2 voxels on (10 % in
        2-D, 15 % at 1.5 voxels) when ``sigmas`` samples finely enough;
        half way to the wall the best scale is up to 20 % larger (30 % in
        2-D). A tube of Gaussian profile ``exp(-r**2 / (2 w**2))`` peaks at
        ``sigma = w`` instead (``sqrt(2) w`` for a 2-D line), so its
        "radius" is ``sqrt(2) w``.
    return_direction : bool
        If True, also return the direction of the structure's axis at each
        voxel's best scale: float32 of shape (3, z, y, x) ((2, y, x) for a
        2-D image), the components in axis order (z, y, x), the unit
        eigenvector of the Hessian eigenvalue of smallest magnitude (``l1``
        above) at the scale the scale map names. With ``spacing`` it is in
        physical axes: the eigenvector of the Hessian in the units of
        ``spacing``, normalised. Its sign is fixed: the component of largest
        magnitude is positive (the first axis of z, y, x on a tie). NaN where
        the response is NaN; (0, 0, 0) where the response is 0 at every
        scale (where the scale map holds the first scale). It comes from the
        same pass as the response, from the eigen-solver's own vectors: no
        Hessian or eigenvector volume is held, and it costs little more than
        the response alone.
    black_ridges : bool
        True (default) finds dark tubes, False bright ones.
    spacing : float or sequence of 3 floats (2 for a 2-D image), optional
        The voxel size per array axis, (z, y, x) (``(y, x)`` in 2-D), in the
        units of ``sigmas``. A header that lists its zooms as (x, y, z)
        needs them reversed.
    scale_normalize : bool
        True (default): the eigenvalues of ``sigma**2 * H`` (``sigma_i
        sigma_j H_ij`` per axis), so that a tube's response does not fade at
        large scales and peaks at the scale of its width. False: those of
        ``H`` (per unit of ``spacing`` squared), as scikit-image computes, whose
        large-scale responses fade as ``1 / sigma**2``.
    out : numpy.ndarray or tuple of (numpy.ndarray or None), optional
        The arrays to compute into, one entry per array returned, in the
        returned order: the response itself (or the 1-tuple
        ``(response,)``), or with ``return_scale`` or ``return_direction``
        the tuple ``(response, scale, direction)`` of those asked for; the
        gamma, a number, takes no entry. Each is a writable, C-contiguous
        float32 array of that result's shape, or None
        for one that voxkit allocates; the arrays returned are these, the
        same bits as without ``out``. They may share memory with the volume
        (it is then read from a copy), not with each other, and are left as
        they were when the call is refused.
    mode, cval, truncate
        As in :func:`hessian`: the border and the Gaussians' reach.
    kernels : {"exact", "scipy", "skimage"}
        The derivative weights: "exact" (default), scipy's own ("scipy"), or
        scikit-image's Hessian ("skimage": two first-derivative passes of
        ``sigma / sqrt(2)``, each reaching ``2 * truncate`` of its own width,
        ``25 * truncate`` where a sigma is at most 1 voxel, as scikit-image's
        8 and 100, and extending its input at the faces; computed on the whole array,
        separately, so slower and with temporaries of its size). With
        ``scale_normalize=False`` and scikit-image's gamma, "skimage" gives
        scikit-image's result up to float32 rounding.
    threads : int, optional
        At most this many threads for the derivatives and the measure (a 2-D
        image's bands of rows); None or 0: the CPUs this process may run on,
        at most ``VOXKIT_NUM_THREADS`` when set (one inside a dask task). The
        result is the same bits at every count.
    progress : optional
        A callable receiving the finished fraction, ``True`` for a bar or
        ``False``; the fraction covers the derivatives and the measure of
        every scale.

    Returns
    -------
    response : numpy.ndarray
        float32 in [0, 1], the volume's shape.
    scale : numpy.ndarray
        Only with ``return_scale``: float32, the volume's shape; the radius
        with ``return_scale="radius"``.
    direction : numpy.ndarray
        Only with ``return_direction=True``: float32, ``(ndim,)`` + the
        volume's shape.
    gamma : float
        Only with ``return_gamma=True``.

    With ``return_scale``, ``return_direction`` or ``return_gamma`` the
    result is the tuple ``(response, scale, direction, gamma)`` of those
    asked for, in that order.

    Notes
    -----
    Formula by formula, against ``skimage.filters.frangi`` and ITK's
    multi-scale Hessian objectness (``HessianToObjectnessMeasureImageFilter``
    with object dimension 1 inside ``MultiScaleHessianBasedMeasureImageFilter``):

    - Hessian. Here: the sampled Gaussian second derivatives of
      :func:`hessian` (``kernels``), times ``sigma**2`` by default.
      scikit-image: two successive first-derivative Gaussians of ``sigma /
      sqrt(2)`` each (truncated at 8 standard deviations), never multiplied
      by ``sigma**2``, so a wide tube found at a large scale responds weakly
      (``scale_normalize=False`` reproduces that). ITK: recursive Gaussian
      derivatives normalised across scales, i.e. ``sigma**2 * H`` as here.
    - Which voxels respond. Here and in ITK: only where the two eigenvalues
      of largest magnitude have the sign of the structure sought, tested as
      signs. scikit-image clips ``l2`` and ``l3`` below at an absolute
      ``1e-10``, which zeroes the same voxels only as long as the
      eigenvalues are much larger than ``1e-10``: its result changes with
      the volume's units.
    - ``Ra``, ``Rb``, ``S`` and the product of the three factors are the
      same in all three (ITK takes magnitudes, equal here where the response
      is not 0). ITK can also multiply the product by ``|l3|`` (its
      ``ScaleObjectnessMeasure``); here it stays in [0, 1].
    - gamma. Here: half the largest ``S`` over all voxels and all scales.
      scikit-image: half the largest ``S`` at the first scale listed, so its
      result depends on the order of ``sigmas``; with ``scale_normalize=False``
      and ascending ``sigmas`` the largest ``S`` is usually at the first scale
      (un-normalised curvatures shrink with ``sigma``), and the two defaults
      agree. ITK: a fixed parameter (default 5), not taken from the data.
    - Arithmetic: float64 here, rounded to float32 at the end; scikit-image
      evaluates in the volume's float type.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)   # bright, along z
    >>> v, gamma = voxkit.frangi(tube, sigmas=[1, 2, 3], black_ridges=False, return_gamma=True)
    >>> bool(v[12, 12, 12] > 10 * v[12, 4, 4])
    True
    >>> bool(np.array_equal(voxkit.frangi(tube, sigmas=[3, 1, 2], black_ridges=False, gamma=gamma), v))
    True
    >>> v, scale, axis = voxkit.frangi(tube, sigmas=[1, 2, 3], black_ridges=False, return_scale=True,
    ...                                return_direction=True)
    >>> axis.shape, axis[:, 12, 12, 12].tolist(), float(scale[12, 12, 12])
    ((3, 24, 24, 24), [1.0, 0.0, 0.0], 2.0)

    The radius of a line of a 2-D image, 7 pixels wide, at its centre:

    >>> y, x = np.mgrid[:41, :41]
    >>> line = (np.abs(y - 20) <= 3).astype(np.float32)
    >>> _, radius = voxkit.frangi(line, sigmas=[2, 2.5, 3, 3.5, 4], black_ridges=False, return_scale="radius")
    >>> float(radius[20, 20])
    3.5
    """
    found: Union[NDArray[np.float32], Tuple[Any, ...]] = _multiscale.run(
        FRANGI, volume, sigmas, dict(alpha=alpha, beta=beta, gamma=gamma, return_gamma=return_gamma), black_ridges, spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, return_scale=return_scale, threads=threads, progress=progress, out=out,
        return_direction=return_direction,
    )
    return found


@_declarations.declared(SATO)
@_runtime.default_fp
def sato(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    black_ridges: bool = True,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: _hints.ScaleMap = False,
    return_direction: bool = False,
    out: _hints.Outs = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:
    """Sato's tubeness, multi-scale with scale-normalised derivatives.

    As ``skimage.filters.sato``: with the eigenvalues of ``sigma**2 * H``
    (of ``H`` with ``scale_normalize=False``) ordered ``l1 >= l2 >= l3``, the
    response is ``sqrt(max(l1, 0) * max(l2, 0))`` (large for a dark tube,
    whose two cross-section curvatures are positive), evaluated in float64,
    and the result its maximum over the scales (NaN where the Hessian of any
    scale is NaN). In 2-D (a (y, x) image) the response is ``max(l1, 0)``,
    the largest eigenvalue clipped at 0.

    Parameters
    ----------
    volume, sigmas, black_ridges, spacing, mode, cval, truncate, kernels, scale_normalize, out, threads, progress
        As in :func:`frangi`.
    return_scale : bool or "radius"
        If True, return ``(response, scale)``: the scale map as in
        :func:`frangi`; "radius": the radius map as there (the scale map
        times ``float32(sqrt(2))`` in 3-D, ``float32(1)`` in 2-D), the
        radius of a solid tube at its centre line.
    return_direction : bool
        If True, also return the direction of the structure's axis at each
        voxel's best scale, as in :func:`frangi`: the unit eigenvector of the
        eigenvalue of smallest magnitude, float32 (3, z, y, x) or (2, y, x).

    Returns
    -------
    response : numpy.ndarray
        float32, non-negative, the volume's shape.
    scale : numpy.ndarray
        Only with ``return_scale``: the scale, or the radius.
    direction : numpy.ndarray
        Only with ``return_direction=True``; the tuple is ``(response,
        scale, direction)`` of those asked for, in that order.

    Notes
    -----
    scikit-image computes ``sigma**2`` times the geometric mean of the two
    largest eigenvalues of ``H`` clipped at 0: the default here, up to the
    derivative kernels (see :func:`frangi`). ``scale_normalize=False`` drops
    the ``sigma**2``, which scikit-image's sato does not. ITK's
    ``Hessian3DToVesselnessMeasureImageFilter`` (Sato's full measure, with
    its eigenvalue-ratio weights ``alpha1``, ``alpha2``) is another formula.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)
    >>> t = voxkit.sato(tube, sigmas=[1, 2], black_ridges=False)
    >>> int(np.argmax(t[12, :, 12])), int(np.argmax(t[12, 12, :]))
    (12, 12)

    The radius of a solid tube of 49 voxels across (the area of a disc of
    radius 3.95), on its axis:

    >>> solid = ((y - 12) ** 2 + (x - 12) ** 2 <= 16).astype(np.float32)
    >>> _, radius = voxkit.sato(solid, sigmas=[2, 2.4, 2.8, 3.2], black_ridges=False, return_scale="radius")
    >>> round(float(radius[12, 12, 12]), 2)
    3.96
    """
    return _multiscale.run(
        SATO, volume, sigmas, {}, black_ridges, spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, return_scale=return_scale, threads=threads, progress=progress,
        return_direction=return_direction, out=out,
    )


@_declarations.declared(MEIJERING)
@_runtime.default_fp
def meijering(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    alpha: Optional[float] = None,
    black_ridges: bool = True,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: bool = False,
    return_direction: bool = False,
    out: _hints.Outs = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:
    """Meijering's neuriteness, multi-scale, each scale normalised to a maximum of 1.

    As ``skimage.filters.meijering``: from the eigenvalues ``e_i`` of the
    Hessian, ``l_i = e_i + alpha * sum_{j != i} e_j``; the response is the
    ``l_i`` of largest magnitude, clipped below at 0 and divided by its maximum
    over the volume at that scale (which also makes any derivative scale
    normalisation irrelevant); the result is the maximum over the scales
    (NaN where the Hessian of any scale is NaN; the maximum of a scale
    ignores NaN). scikit-image computes the same from ``H``; ITK has no
    such filter.

    In 2-D, ``l1 = e1 + alpha * e2`` and ``l2 = e2 + alpha * e1``.

    Parameters
    ----------
    alpha : float, optional
        Default 1/4 in 3-D (scikit-image's ``1 / (ndim + 1)``) and -1/3 in
        2-D (Meijering's value for 2-D images; scikit-image's 2-D default is
        +1/3); any finite number.
    scale_normalize : bool
        Accepted as in :func:`frangi` for one signature across the family;
        the normalisation to a maximum of 1 cancels it, and the result is
        the same either way.
    return_scale : bool
        If True, return ``(response, scale)``: the scale map as in
        :func:`frangi`. Not "radius" (ValueError): each scale is divided by
        its own maximum over the volume, so the centre of a lone tube
        responds 1, or nearly, at many scales and the first of them listed
        wins: the best scale follows ``sigmas`` and the rest of the volume,
        not the radius.
    return_direction : bool
        If True, also return the direction of the structure's axis at each
        voxel's best scale, as in :func:`frangi`: the unit eigenvector of the
        eigenvalue of smallest magnitude, float32 (3, z, y, x) or (2, y, x).
    volume, sigmas, black_ridges, spacing, mode, cval, truncate, kernels, out, threads, progress
        As in :func:`frangi`.

    Returns
    -------
    response : numpy.ndarray
        float32 in [0, 1], the volume's shape.
    scale : numpy.ndarray
        Only with ``return_scale=True``.
    direction : numpy.ndarray
        Only with ``return_direction=True``; the tuple is ``(response,
        scale, direction)`` of those asked for, in that order.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)
    >>> float(voxkit.meijering(tube, sigmas=[1, 2], black_ridges=False).max())
    1.0
    """
    return _multiscale.run(
        MEIJERING, volume, sigmas, dict(alpha=alpha), black_ridges, spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, return_scale=return_scale, threads=threads, progress=progress,
        return_direction=return_direction, out=out,
    )


@_declarations.declared(BLOBNESS)
@_runtime.default_fp
def blobness(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    black_blobs: bool = False,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: _hints.ScaleMap = False,
    out: _hints.Outs = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:
    """A blob measure: the geometric mean of the three curvatures where all agree.

    With the eigenvalues of ``sigma**2 * H`` ordered ``l1 >= l2 >= l3``, a bright
    blob has all three negative; the response is ``cbrt(-l1 * -l2 * -l3)`` there
    and 0 elsewhere, evaluated in float64, and the result its maximum over
    the scales (NaN where the Hessian of any scale is NaN). At the centre of
    a Gaussian blob of standard deviation ``w`` the response is largest at
    the scale ``sigma = w * sqrt(2/3)``. With ``scale_normalize=False`` the
    eigenvalues are those of ``H``.

    scikit-image has no such filter: its ``blob_doh`` (two-dimensional) uses
    the determinant of the scale-normalised Hessian (this is the cube root of
    that determinant in 3-D, kept only where all three curvatures agree) and
    ``blob_log`` the Laplacian. ITK's
    objectness with object dimension 0 is a ratio-based measure, not this.

    In 2-D (a (y, x) image) the response is ``sqrt(l1 * l2)`` where both
    curvatures agree: the square root of the determinant of the Hessian,
    Lindeberg's blob measure (scikit-image's ``blob_doh`` response).

    Parameters
    ----------
    black_blobs : bool
        False (default) finds bright blobs, True dark ones.
    scale_normalize : bool
        As in :func:`frangi`.
    return_scale : bool or "radius"
        If True, return ``(response, scale)``: the scale map as in
        :func:`frangi`. "radius": the radius map, the float32 scale map
        times ``float32(sqrt(3))`` (``float32(sqrt(2))`` for a 2-D image),
        one rounding per voxel: at the centre of a solid ball (a solid disc
        in 2-D) its radius, within 5 % from a radius of 2 voxels on when
        ``sigmas`` samples finely enough. A Gaussian blob of standard
        deviation ``w`` peaks at ``sigma = w * sqrt(2/3)`` instead (``w``
        in 2-D).
    volume, sigmas, spacing, mode, cval, truncate, kernels, out, threads, progress
        As in :func:`frangi`.

    Returns
    -------
    response : numpy.ndarray
        float32, non-negative, the volume's shape.
    scale : numpy.ndarray
        Only with ``return_scale``: the scale, or the radius.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:21, :21, :21]
    >>> blob = np.exp(-((z - 10.0) ** 2 + (y - 10.0) ** 2 + (x - 10.0) ** 2) / 8).astype(np.float32)
    >>> b = voxkit.blobness(blob, sigmas=[1, 2, 3])
    >>> tuple(int(i) for i in np.unravel_index(int(np.argmax(b)), b.shape))
    (10, 10, 10)

    The radius of a disc of a 2-D image, 113 pixels (the area of a disc of
    radius 6.00), at its centre:

    >>> y, x = np.mgrid[:41, :41]
    >>> disc = ((y - 20) ** 2 + (x - 20) ** 2 <= 36).astype(np.float32)
    >>> _, radius = voxkit.blobness(disc, sigmas=[3.6, 3.9, 4.2, 4.5, 4.8], return_scale="radius")
    >>> round(float(radius[20, 20]), 2)
    5.94
    """
    return _multiscale.run(
        BLOBNESS, volume, sigmas, {}, black_blobs, spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, return_scale=return_scale, threads=threads, progress=progress, out=out,
    )


@_declarations.declared(JERMAN)
@_runtime.default_fp
def jerman(
    volume: ArrayLike,
    sigmas: Iterable[float] = range(1, 10, 2),
    *,
    tau: float = 0.75,
    black_ridges: bool = True,
    spacing: Optional[_hints.PerAxis] = None,
    mode: _hints.GaussianMode = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    kernels: _hints.HessianKernels = "exact",
    scale_normalize: bool = True,
    return_scale: bool = False,
    return_direction: bool = False,
    out: _hints.Outs = None,
    threads: Optional[int] = None,
    progress: Any = None,
) -> Any:
    """Jerman's vesselness (Jerman et al., IEEE TMI 2016), multi-scale: the ratio of two regularised eigenvalues.

    With the eigenvalues of the Hessian sorted by magnitude, ``|l1| <= |l2| <=
    |l3|`` (as for :func:`frangi`; both cross-section curvatures of a dark
    tube are positive), the eigenvalue of largest magnitude is regularised at
    each scale: ``rho = l3`` where ``l3 > tau * max(l3)``, ``tau * max(l3)``
    where ``0 < l3 <= tau * max(l3)``, 0 where ``l3 <= 0``, ``max(l3)`` being
    its largest value over the volume at that scale (NaN ignored, 0 if none
    is positive). The response is ``l2**2 * (rho - l2) * (3 / (l2 + rho))**3``,
    1 where ``l2 >= rho / 2 > 0``, 0 where ``l2 <= 0`` or ``rho <= 0``,
    evaluated in float64 and rounded once to float32, and the result its
    maximum over the scales (NaN where the Hessian of any scale is NaN). The
    response is close to 1 across a whole tube, whatever its contrast, and
    stays so where tubes meet, where Frangi's drops.

    In 2-D (a (y, x) image) the paper's 2-D form: the eigenvalue of larger
    magnitude ``l2`` regularised against itself, ``rho`` from ``l2`` (``tau *
    max(l2)`` per scale) as above, and the response ``l2**2 * (rho - l2) * (3
    / (l2 + rho))**3``, 1 where ``l2 >= rho / 2 > 0``, 0 where ``l2 <= 0`` or
    ``rho <= 0``.

    Parameters
    ----------
    tau : float
        In (0, 1], default 0.75: the fraction of each scale's largest ``l3``
        below which ``l3`` is raised to it; smaller values single out the
        strongest tubes less.
    scale_normalize : bool
        Accepted as in :func:`frangi` for one signature across the family;
        the response is a ratio of eigenvalues and the threshold follows each
        scale's maximum, so the result is the same either way.
    return_scale : bool
        If True, return ``(response, scale)``: the scale map as in
        :func:`frangi`. Not "radius" (ValueError), as for :func:`meijering`:
        the threshold follows each scale's maximum, so the response is 1
        across a tube at many scales and the first of them listed wins.
    return_direction : bool
        If True, also return the direction of the structure's axis at each
        voxel's best scale, as in :func:`frangi`: the unit eigenvector of the
        eigenvalue of smallest magnitude, float32 (3, z, y, x) or (2, y, x).
    volume, sigmas, black_ridges, spacing, mode, cval, truncate, kernels, out, threads, progress
        As in :func:`frangi`.

    Returns
    -------
    response : numpy.ndarray
        float32 in [0, 1], the volume's shape.
    scale : numpy.ndarray
        Only with ``return_scale=True``.
    direction : numpy.ndarray
        Only with ``return_direction=True``; the tuple is ``(response,
        scale, direction)`` of those asked for, in that order.

    Notes
    -----
    The paper's eigenvalues are those of bright vessels, negative across
    them; here, as for the other measures, bright structures are the dark
    ones of the negated volume (``black_ridges=False``). scikit-image and
    ITK have no such filter.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> z, y, x = np.mgrid[:24, :24, :24]
    >>> tube = np.exp(-((y - 12.0) ** 2 + (x - 12.0) ** 2) / 8).astype(np.float32)
    >>> v = voxkit.jerman(tube, sigmas=[1, 2], black_ridges=False)
    >>> float(v[12, 12, 12]), float(v[12, 2, 2])
    (1.0, 0.0)
    """
    return _multiscale.run(
        JERMAN, volume, sigmas, dict(tau=tau), black_ridges, spacing=spacing, mode=mode, cval=cval, truncate=truncate,
        kernels=kernels, scale_normalize=scale_normalize, return_scale=return_scale, threads=threads, progress=progress,
        return_direction=return_direction, out=out,
    )

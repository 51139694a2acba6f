"""voxkit: moving statistics, Hessians and vesselness on 3-D volumes, in memory and on dask.

Exact, fast float32 computations from the compiled ``voxkern`` module, with
the habits of scipy.ndimage and scikit-image: keyword arguments, footprints,
``mode=``/``cval=`` border handling with full-size output, ``out=``, and
``spacing`` for anisotropic voxels.

Footprints
    :func:`ball`, :func:`ellipsoid`, :func:`box`; :func:`interior`.
Moving statistics
    :func:`average`, :func:`variance` (accurate under an intensity offset);
    :func:`average_dask`, :func:`variance_dask`.
Hessian
    :func:`hessian` (Gaussian second derivatives, a :class:`Hessian`),
    :func:`hessian_eigen`; :func:`hessian_dask`, :func:`hessian_eigen_dask`.
Gaussian filters
    :func:`gaussian`, :func:`gaussian_gradient_magnitude`,
    :func:`gaussian_laplace`, :func:`difference_of_gaussians`,
    :func:`structure_tensor` (a :class:`StructureTensor`),
    :func:`hessian_eigenvalues`, :func:`anisotropy`; the one-call stack
    :func:`features`; each but ``anisotropy`` with a ``_dask`` twin.
Vesselness and blobness
    :func:`frangi`, :func:`sato`, :func:`meijering`, :func:`blobness`,
    :func:`jerman`; :func:`frangi_dask`, :func:`sato_dask`,
    :func:`meijering_dask`, :func:`blobness_dask`, :func:`jerman_dask`.

dask is needed for the ``_dask`` functions and imported when used. The
Gaussian derivatives (``hessian`` and the vesselness filters) are computed by
the package's own compiled passes, with scipy.ndimage's arithmetic.
"""
from ._base.checks import ColourImageWarning
from ._base.hints import Hessian, Hessian2D, StructureTensor, StructureTensor2D
from ._base.version import __version__
from ._dask.hessian_twins import hessian_eigen_dask
from ._dask.twins import (
    average_dask,
    blobness_dask,
    difference_of_gaussians_dask,
    features_dask,
    frangi_dask,
    gaussian_dask,
    gaussian_gradient_magnitude_dask,
    gaussian_laplace_dask,
    hessian_dask,
    hessian_eigenvalues_dask,
    jerman_dask,
    meijering_dask,
    sato_dask,
    structure_tensor_dask,
    variance_dask,
)
from ._filters.elements import ball, box, ellipsoid, interior
from ._filters.gaussian import (
    anisotropy,
    difference_of_gaussians,
    features,
    gaussian,
    gaussian_gradient_magnitude,
    gaussian_laplace,
    hessian_eigenvalues,
    structure_tensor,
)
from ._filters.hessian import hessian, hessian_eigen
from ._filters.moving import average, variance
from ._filters.vesselness import blobness, frangi, jerman, meijering, sato

__all__ = [
    "Hessian",
    "Hessian2D",
    "StructureTensor",
    "StructureTensor2D",
    "ColourImageWarning",
    "__version__",
    "anisotropy",
    "average",
    "average_dask",
    "ball",
    "blobness",
    "blobness_dask",
    "box",
    "difference_of_gaussians",
    "difference_of_gaussians_dask",
    "ellipsoid",
    "features",
    "features_dask",
    "frangi",
    "frangi_dask",
    "gaussian",
    "gaussian_dask",
    "gaussian_gradient_magnitude",
    "gaussian_gradient_magnitude_dask",
    "gaussian_laplace",
    "gaussian_laplace_dask",
    "hessian",
    "hessian_dask",
    "hessian_eigen",
    "hessian_eigen_dask",
    "hessian_eigenvalues",
    "hessian_eigenvalues_dask",
    "interior",
    "jerman",
    "jerman_dask",
    "meijering",
    "meijering_dask",
    "sato",
    "sato_dask",
    "structure_tensor",
    "structure_tensor_dask",
    "variance",
    "variance_dask",
]

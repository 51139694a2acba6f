"""The dask twins, each derived from its in-memory function and its declaration in one line."""
from __future__ import annotations

from .._filters import gaussian as _gaussian
from .._filters import hessian as _hessian
from .._filters import moving as _moving
from .._filters import vesselness as _vesselness
from .builder import twin

frangi_dask = twin(_vesselness.frangi)
sato_dask = twin(_vesselness.sato)
meijering_dask = twin(_vesselness.meijering)
blobness_dask = twin(_vesselness.blobness)
jerman_dask = twin(_vesselness.jerman)

gaussian_dask = twin(_gaussian.gaussian)
gaussian_gradient_magnitude_dask = twin(_gaussian.gaussian_gradient_magnitude)
gaussian_laplace_dask = twin(_gaussian.gaussian_laplace)
difference_of_gaussians_dask = twin(_gaussian.difference_of_gaussians)
structure_tensor_dask = twin(_gaussian.structure_tensor)
hessian_eigenvalues_dask = twin(_gaussian.hessian_eigenvalues)
features_dask = twin(_gaussian.features)

average_dask = twin(_moving.average)
variance_dask = twin(_moving.variance)

hessian_dask = twin(_hessian.hessian)

"""Type aliases of the public signatures."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, Sequence, Union


if TYPE_CHECKING:
    from numpy.typing import NDArray

#: How a filter sees the volume beyond its edges (scipy.ndimage's meanings),
#: or "nan" for border voxels left NaN.
Mode = Literal["nan", "constant", "nearest", "reflect", "mirror", "wrap"]
#: Derivative filters have no "nan" mode: they see a value everywhere.
GaussianMode = Literal["constant", "nearest", "reflect", "mirror", "wrap"]

#: Gaussian derivative weights: moment-exact (default) or scipy's sampled ones.
Kernels = Literal["exact", "scipy"]
#: The Hessian's and the vesselness filters' also: scikit-image's two first-derivative passes.
HessianKernels = Literal["exact", "scipy", "skimage"]

#: A footprint of weights: a 3-D array (a nested sequence of numbers works too).
Footprint = Union["NDArray[Any]", Sequence[Sequence[Sequence[float]]]]

#: One number for all three axes, or one per axis (z, y, x).
PerAxis = Union[float, Sequence[float]]

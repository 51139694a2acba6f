"""Type aliases of the public signatures.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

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

# return_scale of frangi, sato and blobness: no map, the scale map or the radius map.
ScaleMap = Union[bool, Literal["radius"]]


#: ``out=`` of a call that may return several arrays: the one array returned,
#: or a tuple of one entry per array returned, in the returned order, each an
#: array or None (allocated by the call).
Outs = Union["NDArray[Any]", Tuple[Optional["NDArray[Any]"], ...], None]


COMPONENTS_2D = ("hyy", "hxy", "hxx")


# (z, y, x) derivative orders of each component of a plane.
ORDERS_2D = ((0, 2, 0), (0, 1, 1), (0, 0, 2))


class Hessian2D(NamedTuple):
    """The three distinct second derivatives of a 2-D image, named by axis pair.

    Rows and columns in axis order (y, x): ``hxy`` is d2/dx dy. Each field is
    a float32 array of the image's shape (a dask array from
    :func:`voxkit.hessian_dask`). Pass it as a whole to
    :func:`voxkit.hessian_eigen`.

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> y, x = np.mgrid[:20, :20].astype(np.float32)
    >>> h = voxkit.hessian(x * x + 3 * x * y, 1.0)      # d2/dx2 = 2, d2/dx dy = 3
    >>> type(h).__name__, round(float(h.hxx[10, 10]), 3), round(float(h.hxy[10, 10]), 3)
    ('Hessian2D', 2.0, 3.0)
    """

    hyy: Any
    hxy: Any
    hxx: Any


class StructureTensor2D(NamedTuple):
    """The three distinct products of first derivatives of a 2-D image, smoothed, named by axis pair.

    The order of :class:`Hessian2D` (``sxy`` is the smoothed ``gx * gy``), so
    that :func:`voxkit.hessian_eigen` takes either. Each field is a float32
    array of the image's shape (a dask array from
    :func:`voxkit.structure_tensor_dask`).

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> voxkit.structure_tensor(np.ones((8, 8), np.float32), 1.0, 1.0)._fields
    ('syy', 'sxy', 'sxx')
    """

    syy: Any
    sxy: Any
    sxx: Any


COMPONENTS = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")


# (z, y, x) derivative orders of each component.
ORDERS = ((2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1), (0, 1, 1), (0, 0, 2))


# scikit-image's hessian_matrix order (H00, H01, H02, H11, H12, H22) as
# positions in COMPONENTS.
_RC = (0, 1, 3, 2, 4, 5)


#: How a bare sequence or stacked array of six components is ordered.
ComponentOrder = Literal["lower", "rc", "skimage"]


class Hessian(NamedTuple):
    """The six distinct second derivatives of a volume, named by axis pair.

    Rows and columns in axis order (z, y, x): ``hyz`` is d2/dy dz. Each field
    is a float32 array of the volume's shape (a dask array from
    :func:`hessian_dask`). Pass it as a whole to :func:`hessian_eigen`.
    """

    hzz: Any
    hyz: Any
    hyy: Any
    hxz: Any
    hxy: Any
    hxx: Any


class StructureTensor(NamedTuple):
    """The six distinct products of first derivatives, smoothed, named by axis pair.

    The same order as :class:`Hessian` (``syz`` is the smoothed
    ``gy * gz``), so that :func:`hessian_eigen` takes either. Each field is a
    float32 array of the volume's shape (a dask array from
    :func:`structure_tensor_dask`).

    Examples
    --------
    >>> import numpy as np, voxkit
    >>> s = voxkit.structure_tensor(np.ones((8, 8, 8), np.float32), 1.0, 1.0)
    >>> s._fields
    ('szz', 'syz', 'syy', 'sxz', 'sxy', 'sxx')
    """

    szz: Any
    syz: Any
    syy: Any
    sxz: Any
    sxy: Any
    sxx: Any


HessianLike = Union[Hessian, Hessian2D, StructureTensor, StructureTensor2D, Mapping[str, Any], Sequence[Any], "NDArray[Any]"]


#: The features of :func:`features`, in their channel order at each scale.
FEATURES = (
    "gaussian",
    "laplace",
    "gradient_magnitude",
    "difference_of_gaussians",
    "structure_tensor_eigenvalues",
    "hessian_eigenvalues",
)


#: The scales of the common pixel-classification stack.
SCALES = (0.3, 0.7, 1.0, 1.6, 3.5, 5.0, 10.0)


# The second scale of difference_of_gaussians and the outer scale of the
# structure tensor, as fractions of the feature's scale.
DOG_RATIO = 0.66


RHO_RATIO = 0.5

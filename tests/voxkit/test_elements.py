"""voxkit.ball, ellipsoid and box: shapes, contents, spacing, and refusals."""
import numpy as np
import pytest

import voxkit
from voxkit_cases import F32, ball


@pytest.mark.parametrize("radius", [0, 1, 2, 3, 5])
def test_ball_in_voxels(radius):
    got = voxkit.ball(radius)
    assert got.dtype == F32
    np.testing.assert_array_equal(got, ball(radius))


def brute_ellipsoid(semi_axes):
    """Every voxel of a generous grid whose centre is inside, cropped to the odd bounding box."""
    grid = np.arange(-10, 11)
    z, y, x = np.meshgrid(grid, grid, grid, indexing="ij")
    inside = (z / semi_axes[0]) ** 2 + (y / semi_axes[1]) ** 2 + (x / semi_axes[2]) ** 2 <= 1 + 1e-9
    reach = [int(np.abs(g[inside]).max()) for g in (z, y, x)]
    return inside[tuple(slice(10 - r, 11 + r) for r in reach)].astype(F32)


@pytest.mark.parametrize(
    "radius, spacing, semi_axes",
    [
        (2.0, (2.0, 1.0, 1.0), (1.0, 2.0, 2.0)),  # thick slices
        (3.0, (1.5, 0.5, 0.75), (2.0, 6.0, 4.0)),
        (1.2, 0.4, (3.0, 3.0, 3.0)),  # one isotropic spacing
        (2.5, None, (2.5, 2.5, 2.5)),  # radius between integers, in voxels
    ],
)
def test_ball_with_spacing_is_an_ellipsoid_in_voxels(radius, spacing, semi_axes):
    got = voxkit.ball(radius, spacing=spacing)
    expected = brute_ellipsoid(semi_axes)
    assert got.shape == expected.shape and all(n % 2 == 1 for n in got.shape)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(voxkit.ellipsoid(semi_axes), expected)


@pytest.mark.parametrize("size, shape", [(3, (3, 3, 3)), ((1, 3, 5), (1, 3, 5)), (np.int64(1), (1, 1, 1))])
def test_box(size, shape):
    got = voxkit.box(size)
    assert got.dtype == F32 and got.shape == shape and (got == 1).all()


@pytest.mark.parametrize(
    "function, args, error, message",
    [
        ("ball", (-1,), ValueError, r"^radius: expected a non-negative number, got -1$"),
        ("ball", ("2",), TypeError, r"^radius: expected a non-negative number, got '2'$"),
        ("ball", (2, (1, 1)), ValueError, r"^spacing: expected a positive number or three, got \(1, 1\)$"),
        ("ball", (2, (1, 0, 1)), ValueError, r"^spacing: expected a positive number or three"),
        ("ellipsoid", ((1, 2),), ValueError, r"^radii: expected a positive number or three, got \(1, 2\)$"),
        ("box", (2,), ValueError, r"^size: expected an odd positive integer or three of them, got 2$"),
        ("box", ("3",), TypeError, r"^size: expected an odd integer or three odd integers, got '3'$"),
    ],
)
def test_refusals(function, args, error, message):
    with pytest.raises(error, match=message):
        getattr(voxkit, function)(*args)


def test_interior():
    assert voxkit.interior((10, 10, 10), (5, 3, 1)) == (slice(2, 8), slice(1, 9), slice(0, 10))
    assert voxkit.interior((3, 10, 10), (5, 1, 1)) == (slice(0, 0),) * 3

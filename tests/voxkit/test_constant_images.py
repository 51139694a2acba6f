"""A constant image has no ridge: every vesselness measure is exactly 0 on it.

The Hessian of a constant is 0; what the passes give instead is rounding
noise and, with scipy's kernels, their response to a constant. Below the
noise floor (voxkit._engine.multiscale.noise_floor) a Hessian does not count, and
no normalisation by a maximum (Meijering's per scale, Frangi's default
gamma) turns it into a response. Then: scaling an image scales nothing of
the measures that normalise, and the polarity flags mirror each other.
"""
import numpy as np
import pytest

import voxkit
from voxkit_cases import assert_same_bits

F32 = np.float32
VALUES = [0.0, 1.0, 10.0, 255.0, 1e4, -3.0, 1e-20]
SHAPES = [(1, 1, 1), (3, 3, 5), (6, 7, 8), (1, 1), (4, 9), (31, 17)]
FILTERS = {
    "frangi": voxkit.frangi,
    "sato": voxkit.sato,
    "meijering": voxkit.meijering,
    "blobness": voxkit.blobness,
}
POLARITY = {"frangi": "black_ridges", "sato": "black_ridges", "meijering": "black_ridges", "blobness": "black_blobs"}
SETTINGS = {
    "default": {},
    "sigmas 1, 3": {"sigmas": [1, 3]},
    "sub-pixel, scipy kernels": {"sigmas": [0.5, 1.5], "kernels": "scipy"},
    "not normalised": {"sigmas": [1, 2], "scale_normalize": False},
    "nearest": {"sigmas": [2], "mode": "nearest"},
    "wrap, scipy kernels": {"sigmas": [0.8, 4], "mode": "wrap", "kernels": "scipy"},
}


def _zero_bits(found):
    assert_same_bits(found, np.zeros(np.shape(found), F32))


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("value", VALUES, ids=repr)
@pytest.mark.parametrize("dark", [True, False])
def test_constant_images_give_exactly_zero(name, shape, value, dark):
    image = np.full(shape, value, F32)
    for setting in SETTINGS.values():
        _zero_bits(FILTERS[name](image, **{POLARITY[name]: dark}, **setting))


@pytest.mark.parametrize("value", [10.0, 1e4])
def test_dask_twins_give_zero_on_constant_images(value):
    da = pytest.importorskip("dask.array")
    for shape, chunks in [((6, 7, 8), (3, 4, 5)), ((12, 9), (5, 4))]:
        image = da.full(shape, value, dtype=F32, chunks=chunks)
        for name in FILTERS:
            _zero_bits(getattr(voxkit, name + "_dask")(image, sigmas=[1, 3]).compute())


def test_frangi_default_gamma_on_a_constant_image_is_one():
    # No structure above the floor: the default gamma of a structureless image.
    _, gamma = voxkit.frangi(np.full((3, 3, 5), 10, F32), sigmas=[1, 3], return_gamma=True)
    assert gamma == 1.0


def _tube(shape):
    """A dark tube along the first axis over a bright background, with noise."""
    grid = np.indices(shape).astype(np.float64)
    centre = [(n - 1) / 2 for n in shape]
    r2 = sum((g - c) ** 2 for g, c in zip(grid[1:], centre[1:])) if len(shape) == 3 else (grid[1] - centre[1]) ** 2
    rng = np.random.default_rng(7)
    return (100 - 60 * np.exp(-r2 / 6) + rng.normal(size=shape)).astype(F32)


@pytest.mark.parametrize("shape", [(12, 15, 15), (31, 27)], ids=["3-D", "2-D"])
@pytest.mark.parametrize("k", [1e-3, 0.37, 1e3])
def test_meijering_does_not_depend_on_the_intensity_scale(shape, k):
    image = _tube(shape)
    base = voxkit.meijering(image, sigmas=[1, 2])
    scaled = voxkit.meijering((image * F32(k)).astype(F32), sigmas=[1, 2])
    # The scaled image is rounded to float32 once: responses agree to float32 rounding.
    assert np.allclose(scaled, base, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("shape", [(12, 15, 15), (31, 27)], ids=["3-D", "2-D"])
@pytest.mark.parametrize("name", FILTERS)
def test_polarity_flags_mirror_the_image(shape, name):
    image = _tube(shape)
    c = F32(150.0)
    flag = POLARITY[name]
    dark = FILTERS[name](image, sigmas=[1, 2], **{flag: True})
    bright = FILTERS[name](c - image, sigmas=[1, 2], **{flag: False})
    # The exact kernels' second derivative is 0 on constants: c - v has the
    # Hessian -H(v) up to rounding.
    top = max(float(np.abs(dark).max()), 1e-30)
    assert np.allclose(bright, dark, rtol=1e-3, atol=1e-4 * top)

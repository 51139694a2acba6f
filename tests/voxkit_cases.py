"""Volumes, footprints and chunkings shared by the voxkit tests."""
import os

import numpy as np

from cases import ball
from oracle import assert_bits_equal

F32 = np.float32
SHAPE = (13, 17, 19)
MODES = ["nan", "constant", "nearest", "reflect", "mirror", "wrap"]


def noise(shape, seed):
    return np.random.default_rng(seed).normal(size=shape).astype(F32)


def assert_same_bits(actual, expected):
    """A float32 result with the bits of the expected one (every NaN alike)."""
    actual = np.asarray(actual)
    assert actual.dtype == F32
    assert_bits_equal(actual, expected)


VOLUME = noise(SHAPE, 0)
# Random, asymmetric weights: a mirrored or reordered window would show.
ASYMMETRIC = np.random.default_rng(2).uniform(0.1, 1.0, size=(5, 3, 7)).astype(F32)
FOOTPRINTS = {
    "asymmetric": ASYMMETRIC,
    "ball2": ball(2),
    "flat-x": np.ones((1, 1, 3), F32),
}
CHUNKINGS = {
    "one chunk": SHAPE,
    "regular": (5, 6, 7),
    "uneven": ((3, 10), (5, 5, 7), (2, 17)),
    # Thinner than the footprint's half-extents along z and x: dask merges them.
    "thinner than the footprint": ((1, 1, 11), (17,), (2, 1, 14, 2)),
}


def anatomical():
    """A real T1 MRI volume (33 x 41 x 25 voxels) that nibabel ships with its tests, as float32 (z, y, x)."""
    import nibabel

    path = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "anatomical.nii")
    data = np.asarray(nibabel.load(path).dataobj, dtype=F32)
    return np.ascontiguousarray(data.transpose(2, 1, 0))

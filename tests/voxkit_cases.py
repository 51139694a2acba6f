"""Volumes, footprints and chunkings shared by the voxkit tests."""
import os

import numpy as np

from cases import ball
from oracle import assert_bits_equal

F32 = np.float32
SHAPE = (13, 17, 19)
MODES = ["nan", "constant", "nearest", "reflect", "mirror", "wrap"]


def core_functions():
    """(submodule, name, function) of every public callable of voxkit._core, one submodule per concept."""
    import types

    from voxkit import _core

    found = []
    for concept in sorted(n for n in dir(_core) if isinstance(getattr(_core, n), types.ModuleType)):
        module = getattr(_core, concept)
        for name in dir(module):
            if not name.startswith("_") and callable(getattr(module, name)):
                found.append((module, name, getattr(module, name)))
    return found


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


def awkward(shape, seed):
    """Normal values with quiet NaNs of random payloads and signs, signalling
    NaNs, infinities of both signs, subnormals and signed zeros mixed in."""
    rng = np.random.default_rng(seed)
    v = rng.normal(size=shape).astype(F32)
    bits = v.view(np.uint32)
    pick = rng.random(shape)
    sign = rng.integers(0, 2, size=shape, dtype=np.uint32) << np.uint32(31)
    payload = rng.integers(1, 1 << 22, size=shape, dtype=np.uint32)
    specials = [
        (0.00, 0.06, 0x7FC00000 | payload | sign),  # quiet NaN
        (0.06, 0.08, 0x7F800000 | payload | sign),  # signalling NaN
        (0.08, 0.11, 0x7F800000 | sign),  # +-inf
        (0.11, 0.15, payload | sign),  # subnormal
        (0.15, 0.17, sign),  # +-0
    ]
    for low, high, pattern in specials:
        where = (pick >= low) & (pick < high)
        bits[where] = pattern[where]
    return v

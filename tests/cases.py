"""Volumes and structuring elements shared by the filter tests."""
import numpy as np

F32 = np.float32
MAX = np.finfo(F32).max
TINY = np.finfo(F32).tiny  # smallest normal; below it lie the subnormals


def ball(radius):
    r = np.arange(-radius, radius + 1)
    z, y, x = np.meshgrid(r, r, r, indexing="ij")
    return (z * z + y * y + x * x <= radius * radius).astype(F32)


def _rng(seed):
    return np.random.default_rng(seed)


def _normal(shape, seed=0):
    return _rng(seed).normal(size=shape).astype(F32)


def _nonfinite(shape, seed=1):
    v = _normal(shape, seed)
    flat = v.reshape(-1)
    idx = _rng(seed).choice(flat.size, size=max(3, flat.size // 200), replace=False)
    flat[idx[0::3]] = np.nan
    flat[idx[1::3]] = np.inf
    flat[idx[2::3]] = -np.inf
    return v


def _subnormal(shape, seed=2):
    # Products and sums that stay subnormal: flushing any of them to zero shows.
    return (_rng(seed).uniform(-64, 64, size=shape) * TINY / 64).astype(F32)


def _huge(shape, seed=3):
    # Near the top of the range: sums overflow to infinity in some windows.
    return (_rng(seed).uniform(0.25, 1.0, size=shape) * MAX).astype(F32)


VOLUMES = {
    "normal-7x9x11": lambda: _normal((7, 9, 11)),
    "wide-5x6x150": lambda: _normal((5, 6, 150), seed=4),
    "row-1x1x40": lambda: _normal((1, 1, 40), seed=5),
    "odd-3x1x13": lambda: _normal((3, 1, 13), seed=6),
    "nonfinite-6x7x45": lambda: _nonfinite((6, 7, 45)),
    "subnormal-5x5x37": lambda: _subnormal((5, 5, 37)),
    "huge-4x5x33": lambda: _huge((4, 5, 33)),
}

ELEMENTS = {
    "box3": lambda: np.ones((3, 3, 3), F32),
    "single": lambda: np.ones((1, 1, 1), F32),
    "flat1x1x9": lambda: np.ones((1, 1, 9), F32),
    "ball1": lambda: ball(1),
    "ball2": lambda: ball(2),
    "signed1x3x5": lambda: _rng(7).normal(size=(1, 3, 5)).astype(F32),
    "zeros-and-negatives": lambda: np.array([[[0, -1, 2], [0, 0, 0.5], [-0.0, 3, 0]]], F32),
    "zero-sum": lambda: np.array([[[1, -2, 1]]], F32),
    "all-zero": lambda: np.zeros((1, 3, 3), F32),
    "taller-than-input": lambda: np.ones((9, 1, 1), F32),
}

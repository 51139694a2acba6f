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


# ---- symmetric 3x3 matrix fields for hessian -------------------------------------
#
# Each maker returns the six lower-triangle entries (zz, yz, yy, xz, xy, xx) of
# n matrices as float32 arrays of shape (n,). Entry index 3 is mat(2,0), the
# one the solver's tridiagonalisation branches on.


def _entries(a):
    return [np.ascontiguousarray(a[:, i], dtype=F32) for i in range(6)]


def _random6(n, seed, scale=1.0):
    return _rng(seed).normal(size=(n, 6)) * scale


def _spectral(n, seed, values):
    """R diag(values) R^T for random rotations R, rounded to float32."""
    rng = _rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(n, 3, 3)))
    q = q * np.sign(np.diagonal(r, axis1=1, axis2=2))[:, None, :]
    m = np.einsum("nij,nj,nkj->nik", q, np.broadcast_to(values, (n, 3)), q)
    return np.stack([m[:, 0, 0], m[:, 1, 0], m[:, 1, 1], m[:, 2, 0], m[:, 2, 1], m[:, 2, 2]], axis=1)


def _with(a, column, values):
    a = a.copy()
    a[:, column] = values
    return a


def _signed_zeros(n, seed):
    a = _random6(n, seed)
    rng = _rng(seed + 1)
    a[rng.random(a.shape) < 0.4] = 0.0
    a[rng.random(a.shape) < 0.2] = -0.0
    return a


def _nonfinite6(n, seed):
    a = _random6(n, seed)
    rng = _rng(seed + 1)
    hit = rng.random(n) < 0.3  # about a third of the matrices, one entry each
    a[hit, rng.integers(0, 6, size=hit.sum())] = rng.choice([np.nan, np.inf, -np.inf], size=hit.sum())
    return a


def _mixed(n, seed):
    """Every kind above, shuffled, so that one batch of lanes holds several."""
    kinds = [k for k in MATRICES if k != "mixed"]
    a = np.concatenate([MATRICES[k](n // len(kinds) + 1, seed + i, raw=True) for i, k in enumerate(kinds)])
    return a[_rng(seed).permutation(len(a))[:n]]


_KINDS = {
    "zeros": lambda n, s: np.zeros((n, 6)),
    "diagonal": lambda n, s: _random6(n, s) * [1, 0, 1, 0, 0, 1],
    "tridiagonal": lambda n, s: _with(_random6(n, s), 3, 0.0),
    "m20-minus-zero": lambda n, s: _with(_random6(n, s), 3, -0.0),
    "m20-tiny": lambda n, s: _with(_random6(n, s), 3, _random6(n, s + 1)[:, 0] * 1e-30),
    "m20-subnormal": lambda n, s: _with(_random6(n, s), 3, _random6(n, s + 1)[:, 0] * 1e-42),
    "two-equal": lambda n, s: _spectral(n, s, [2.0, 2.0, -1.0]),
    "two-equal-exact": lambda n, s: np.tile([2.0, 1.0, 2.0, 0.0, 0.0, 3.0], (n, 1)),
    "three-equal": lambda n, s: np.tile([2.5, 0.0, 2.5, 0.0, 0.0, 2.5], (n, 1)) * _random6(n, s)[:, :1],
    "integers": lambda n, s: _rng(s).integers(-4, 5, size=(n, 6)).astype(float),
    "scale-1e38": lambda n, s: _rng(s).uniform(-3.4, 3.4, size=(n, 6)) * 1e38,
    "scale-1e-38": lambda n, s: _random6(n, s, 1e-38),
    "subnormals": lambda n, s: _random6(n, s, 1e-42),
    "signed-zeros": _signed_zeros,
    "nan-inf": _nonfinite6,
    "random": lambda n, s: _random6(n, s, 10.0),
}


def _maker(kind):
    def make(n, seed=0, raw=False):
        a = (_mixed if kind == "mixed" else _KINDS[kind])(n, seed)
        return a if raw else _entries(np.asarray(a, dtype=F32))

    return make


MATRICES = {k: _maker(k) for k in list(_KINDS) + ["mixed"]}

"""The compiled 2x2 eigen-analysis against its NumPy definition, voxkit._kernels.planar.eigen64, bit for bit.

eigen64 is float64 NumPy; the compiled closed form must give the float32
rounding of its results, NaN bits included, on every instruction set and
at any thread count, for every kind of matrix the passes can produce.
"""
import numpy as np
import pytest

import voxkit
from oracle import assert_bits_equal
from voxkit._kernels import compiled as _compiled
from voxkit._kernels import planar as _planar

F32 = np.float32
TINY = float(np.finfo(F32).smallest_subnormal)
HUGE = float(np.finfo(F32).max)


def _rng(seed):
    return np.random.default_rng(seed)


def _field(values, n=61):
    """Three components of n pixels drawn from the (hyy, hxy, hxx) triples given."""
    rows = np.asarray(values, np.float64).reshape(-1, 3)
    pick = _rng(len(rows)).integers(0, len(rows), n)
    return [rows[pick, k].astype(F32) for k in range(3)]


def _random(n, seed, scale=1.0):
    return [(scale * _rng(seed + k).normal(size=n)).astype(F32) for k in range(3)]


CASES = {
    "zeros": lambda: [np.zeros(37, F32)] * 3,
    "signed zeros": lambda: _field([(a, b, c) for a in (0.0, -0.0) for b in (0.0, -0.0) for c in (0.0, -0.0)]),
    "repeated": lambda: _field([(2.5, 0.0, 2.5), (-1.0, 0.0, -1.0), (3.0, -0.0, 3.0), (1e-20, 0.0, 1e-20)]),
    "diagonal": lambda: _field([(1.0, 0.0, -4.0), (-4.0, 0.0, 1.0), (0.0, 0.0, 7.0), (-7.0, 0.0, 0.0)]),
    "one zero eigenvalue": lambda: _field([(1.0, 2.0, 4.0), (4.0, -2.0, 1.0), (-1.0, 1.0, -1.0)]),
    "far apart": lambda: _field([(1e6, 1e-3, -1e-6), (1e-3, 1e-6, 3e5), (-3e30, 1e-30, 1.0)]),
    "subnormal": lambda: _field(
        [(TINY, 0.0, -TINY), (TINY, TINY, TINY), (3 * TINY, -TINY, 0.0), (1e-40, 2e-41, -5e-39), (1e-39, 0.0, 1e-39)]
    ),
    "huge": lambda: _field([(HUGE, HUGE, HUGE), (-HUGE, HUGE, HUGE), (1e38, -3e38, 2e38), (HUGE, 0.0, -HUGE)]),
    "random huge": lambda: _random(53, 1, 1e37),
    "random tiny": lambda: _random(53, 4, 1e-39),
    "nan": lambda: _field([(np.nan, 0.0, 1.0), (1.0, np.nan, 1.0), (1.0, 0.0, np.nan), (-np.nan, 1.0, 2.0)]),
    "nan payload": lambda: [
        np.array([0x7FC01234, 0xFFC00001, 0x7FA00000, 0x3F800000], np.uint32).view(F32),
        np.array([0, 0x7FC00042, 0, 0xFFC0FFFF], np.uint32).view(F32),
        np.array([0x3F800000, 0, 0x7FC00007, 0], np.uint32).view(F32),
    ],
    "infinite": lambda: _field(
        [(np.inf, 0.0, 1.0), (-np.inf, 0.0, 1.0), (np.inf, 0.0, -np.inf), (1.0, np.inf, 1.0), (np.inf, 1.0, np.inf)]
    ),
    "integers": lambda: [_rng(k).integers(-3, 4, 45).astype(F32) for k in range(3)],
    "random": lambda: _random(1001, 7),
}


def _all_cases(n):
    """Every case's pixels shuffled into one field of n pixels."""
    parts = [CASES[name]() for name in CASES]
    pooled = [np.concatenate([p[k] for p in parts]) for k in range(3)]
    pick = _rng(11).integers(0, pooled[0].size, n)
    return [p[pick] for p in pooled]


def _expected(three):
    """eigen64 rounded once to float32: values (2, ...), and the vectors (vy, vx), (-vx, vy)."""
    with np.errstate(all="ignore"):
        values, vy, vx = _planar.eigen64(*three)
        vectors = np.stack([np.stack([vy, vx]), np.stack([-vx, vy])])
        return values.astype(F32), vectors.astype(F32)


def _solve(three, threads):
    values = np.full((2,) + three[0].shape, 1.5, F32)
    vectors = np.full((2, 2) + three[0].shape, 1.5, F32)
    _compiled.planar_eigen(three, list(values), [vectors[0, 0], vectors[0, 1], vectors[1, 0], vectors[1, 1]],
                          threads=threads)
    alone = np.full((2,) + three[0].shape, 1.5, F32)
    _compiled.planar_eigen(three, list(alone), threads=threads)
    return values, vectors, alone


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_every_instruction_set_gives_eigen64s_bits(core_isa, case):
    three = case()
    values, vectors = _expected(three)
    got, got_vectors, alone = _solve(three, 1)
    assert_bits_equal(got, values, nan_payloads=True)
    assert_bits_equal(got_vectors, vectors, nan_payloads=True, what="vectors")
    assert_bits_equal(alone, values, nan_payloads=True, what="values alone")


@pytest.mark.parametrize("threads", [1, 3])
def test_a_large_field_on_threads(core_isa, threads):
    # Enough pixels that three threads share the blocks.
    three = [p.reshape(1000, 700) for p in _all_cases(700_000)]
    values, vectors = _expected(three)
    got, got_vectors, alone = _solve(three, threads)
    assert_bits_equal(got, values, nan_payloads=True)
    assert_bits_equal(got_vectors, vectors, nan_payloads=True, what="vectors")
    assert_bits_equal(alone, values, nan_payloads=True, what="values alone")


@pytest.mark.parametrize("n", list(range(1, 20)) + [31, 33, 47])
def test_every_length(core_isa, n):
    # The pixels after the last whole register go through a padded one.
    three = [p[:n] for p in _all_cases(64)]
    values, vectors = _expected(three)
    got, got_vectors, alone = _solve(three, 1)
    assert_bits_equal(got, values, nan_payloads=True)
    assert_bits_equal(got_vectors, vectors, nan_payloads=True, what="vectors")
    assert_bits_equal(alone, values, nan_payloads=True, what="values alone")


def test_hessian_eigen_of_a_2d_field_is_eigen64s():
    three = [p.reshape(31, 37) for p in _all_cases(31 * 37)]
    values, vectors = _expected(three)
    h = voxkit.Hessian2D(*three)
    got, got_vectors = voxkit.hessian_eigen(h, threads=3)
    assert_bits_equal(got, values, nan_payloads=True)
    assert_bits_equal(got_vectors, vectors, nan_payloads=True, what="vectors")
    assert_bits_equal(voxkit.hessian_eigen(h, vectors=False), values, nan_payloads=True, what="values alone")


@pytest.mark.parametrize(
    "outputs, message",
    [
        (lambda three, v: [three[1], v[1]], "share memory with the components"),
        (lambda three, v: [v[0], v[0]], "must not share memory"),
        (lambda three, v: [v[0]], "expected a sequence of 2 arrays"),
        (lambda three, v: [v[0], v[1, :3]], "expected the shape"),
    ],
)
def test_refused_outputs(outputs, message):
    three = _random(10, 3)
    v = np.zeros((2, 10), F32)
    before = v.copy()
    with pytest.raises(ValueError, match=message):
        _compiled.planar_eigen(three, outputs(three, v))
    assert np.array_equal(v, before)

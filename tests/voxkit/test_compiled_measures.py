"""The compiled per-block step of the vesselness filters (voxkit._kernels.measures).

The oracle is the NumPy path: the eigenvalues of the compiled eigen-solver
(voxkit._kernels.tensor.eigen_block, hessian_eigen's bits) through the float64 NumPy
measures of voxkit._kernels.measures, and plain NumPy for the fold's rules and the
surveys.
"""
import numpy as np
import pytest

import _voxkern_reference as reference
from voxkit._kernels import measures as _measures
from voxkit._kernels import tensor as _tensor

F32 = np.float32


def bits(a):
    """float32 bit patterns, every NaN as one pattern."""
    a = np.array(a, F32, copy=True)
    a[np.isnan(a)] = np.nan
    return a.view(np.uint32)


def ordered(a):
    """float32 values as integers in the order of the values (+0 and -0 one apart): ulp distances."""
    b = bits(a).astype(np.int64)
    return np.where(b >= 2**31, 2**31 - b, b)


def eigenvalues(six):
    return _tensor.eigen_block(*six)[0]


def matrices(kind, rng, n):
    """n symmetric matrices of one kind as the six float32 components, each of shape (n,)."""
    def rotated(diagonal):
        q, _ = np.linalg.qr(rng.standard_normal((n, 3, 3)))
        return np.einsum("nij,nj,nkj->nik", q, diagonal, q)

    if kind == "random":
        m = rng.standard_normal((n, 3, 3))
        m = m + np.swapaxes(m, 1, 2)
    elif kind == "mixed_signs":
        m = rotated(rng.standard_normal((n, 3)) * rng.choice([-1.0, 1.0], (n, 3)) * 10.0 ** rng.uniform(-3, 3, (n, 3)))
    elif kind == "near_singular":
        d = rng.standard_normal((n, 3))
        d[:, rng.integers(0, 3, n)[0]] = 0
        d[rng.random(n) < 0.5, 1] = rng.standard_normal(1) * 1e-7
        m = rotated(d) + 1e-9 * rng.standard_normal((n, 3, 3))
        m = m + np.swapaxes(m, 1, 2)
    elif kind == "repeated":
        d = np.repeat(rng.standard_normal((n, 1)), 3, axis=1)
        d[rng.random(n) < 0.5, 0] = rng.standard_normal(1)
        d[rng.random(n) < 0.3, 2] *= -1  # equal magnitudes, opposite signs
        m = rotated(d)
        diagonal = rng.random(n) < 0.5  # exactly diagonal: exact ties
        m[diagonal] = np.eye(3) * d[diagonal, None, :]
    elif kind == "scales":
        m = rng.standard_normal((n, 3, 3))
        m = (m + np.swapaxes(m, 1, 2)) * (10.0 ** rng.integers(-30, 31, n))[:, None, None]
    elif kind == "tiny":
        m = rng.standard_normal((n, 3, 3))
        m = (m + np.swapaxes(m, 1, 2)) * rng.choice([1e-45, 1e-42, 1e-39, 1e-38], n)[:, None, None]
    elif kind == "zeros":
        m = rng.choice([0.0, -0.0, 1.0, -1.0, 2.0], (n, 3, 3))
        m = np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)
    elif kind == "special":
        m = rng.standard_normal((n, 3, 3))
        m = m + np.swapaxes(m, 1, 2)
        m.reshape(n, 9)[np.arange(n), rng.integers(0, 9, n)] = rng.choice([np.nan, np.inf, -np.inf, 3e38, -3e38], n)
        m = np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)
    else:
        raise AssertionError(kind)
    with np.errstate(all="ignore"):
        m = m.astype(F32)
    return [np.ascontiguousarray(m[:, r, c]) for r, c in ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))]


KINDS = ["random", "mixed_signs", "near_singular", "repeated", "scales", "tiny", "zeros", "special"]


def field(kind, seed, shape=(5, 7, 97)):
    rng = np.random.default_rng(seed)
    return [c.reshape(shape) for c in matrices(kind, rng, int(np.prod(shape)))]


def mixed_field(seed, shape=(6, 41, 181)):
    """Every kind shuffled into one field (blocks of every kind, several blocks per thread)."""
    n = int(np.prod(shape))
    rng = np.random.default_rng(seed)
    parts = [matrices(k, rng, n // len(KINDS) + 1) for k in KINDS]
    order = rng.permutation(sum(len(p[0]) for p in parts))[:n]
    return [np.ascontiguousarray(np.concatenate([p[i] for p in parts])[order].reshape(shape)) for i in range(6)]


def oracle(measure, values, params):
    with np.errstate(all="ignore"):
        if measure == "frangi":
            return _measures.frangi_measure(values, *params)
        if measure == "sato":
            return _measures.sato_measure(values)
        if measure == "meijering":
            a, d = params
            # The per-scale normalisation of the NumPy path: float32 division.
            return _measures.meijering_measure(values, a) / F32(d)
        return _measures.blob_measure(values)


def fold_first(six, measure, params):
    best = np.empty(six[0].shape, F32)
    _measures.fold(six, best, measure=measure, params=params, first=True, scale=1.0)
    return best


def measure_cases():
    # (measure, params or a function of the field giving them, exact bits?)
    def gamma(six, fraction):
        # voxkit.frangi's rule: 1 where the structureness is 0 or infinite.
        peak = _measures.survey(six, kind="structureness")
        return peak * fraction if 0 < peak < np.inf else 1.0

    raw = lambda six: _measures.survey(six, kind="meijering", params=(-0.4,)) or 1.0  # noqa: E731
    return [
        ("frangi", lambda six: (0.5, 0.5, gamma(six, 0.5)), False),
        ("frangi", lambda six: (0.05, 3.0, gamma(six, 1e-3)), False),
        ("sato", lambda six: (), True),
        ("meijering", lambda six: (0.25, 1.0), True),
        ("meijering", lambda six: (-0.4, raw(six)), True),
        ("blobness", lambda six: (), False),
    ]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("measure, params_of, exact", measure_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_measure_against_numpy(measure, params_of, exact, kind):
    six = field(kind, seed=KINDS.index(kind))
    params = params_of(six)
    got = fold_first(six, measure, params)
    expected = oracle(measure, eigenvalues(six), params)
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    distance = np.abs(ordered(got) - ordered(expected))
    if exact:
        assert np.array_equal(bits(got), bits(expected)), "%d voxels differ" % np.count_nonzero(distance)
    else:
        assert distance.max() <= 1
        print("%s %s: %d of %d voxels one ulp apart" % (measure, kind, np.count_nonzero(distance), distance.size))


def test_frangi_rate_of_differing_voxels():
    # The NumPy measure's exp and expm1 against the engine's own, on a field
    # where most voxels respond: the rate of voxels whose float32 differs.
    rng = np.random.default_rng(7)
    n = 200_000
    d = np.abs(rng.standard_normal((n, 3))) * [0.2, 1.0, 1.5]
    q, _ = np.linalg.qr(rng.standard_normal((n, 3, 3)))
    m = np.einsum("nij,nj,nkj->nik", q, d, q).astype(F32)
    six = [np.ascontiguousarray(m[:, r, c]).reshape(1, 1, n) for r, c in ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))]
    for params in [(0.5, 0.5, 0.7), (0.5, 0.5, 5.0)]:
        got = fold_first(six, "frangi", params)
        expected = oracle("frangi", eigenvalues(six), params)
        distance = np.abs(ordered(got) - ordered(expected))
        assert np.count_nonzero(expected) > n // 2
        assert distance.max() <= 1
        print("frangi %s: %.2e of voxels one ulp apart" % (params, np.count_nonzero(distance) / n))


def test_fold_rules():
    six = mixed_field(3, shape=(3, 17, 61))
    for measure, params in [("sato", ()), ("frangi", (0.5, 0.5, 1.0)), ("blobness", ())]:
        r = fold_first(six, measure, params)
        rng = np.random.default_rng(4)
        prior = rng.standard_normal(r.shape).astype(F32) * 0.5
        prior[rng.random(r.shape) < 0.05] = np.nan
        ties = rng.random(r.shape) < 0.2
        prior[ties] = r[ties]
        prior[ties & (r == 0)] = -0.0  # a tie of zeros: r's +0 wins
        scales = rng.integers(1, 5, r.shape).astype(F32)
        best, best_scale = prior.copy(), scales.copy()
        _measures.fold(six, best, measure=measure, params=params, first=False, scale=7.5, best_scale=best_scale)
        nan = np.isnan(prior) | np.isnan(r)
        with np.errstate(invalid="ignore"):
            expected = np.where(nan, np.nan, np.where(prior > r, prior, r)).astype(F32)
            expected_scale = np.where(r > prior, F32(7.5), scales)
        assert np.array_equal(bits(best), bits(expected))
        assert np.array_equal(bits(best_scale), bits(expected_scale))
        assert np.count_nonzero(ties & (best_scale == 7.5)) == 0  # ties keep the earlier scale
        # first=True overwrites whatever was there.
        best_scale = scales.copy()
        _measures.fold(six, prior, measure=measure, params=params, first=True, scale=2.0, best_scale=best_scale)
        assert np.array_equal(bits(prior), bits(r)) and np.all(best_scale == 2.0)


@pytest.mark.parametrize("measure, params", [("frangi", (0.5, 0.5, 2.0)), ("sato", ()), ("meijering", (0.3, 1.7)),
                                             ("blobness", ())])
def test_same_bits_on_every_instruction_set_and_thread_count(measure, params):
    six = mixed_field(11)
    prior = np.random.default_rng(2).standard_normal(six[0].shape).astype(F32)
    expected, expected_scale = prior.copy(), np.zeros_like(prior)
    _measures.fold(six, expected, measure=measure, params=params, first=False, scale=3.0, best_scale=expected_scale)
    for engine in reference.supported_engines():
        for threads in (1, 3):
            best, best_scale = prior.copy(), np.zeros_like(prior)
            reference.vesselness_fold(six, best, measure=measure, params=params, first=False, scale=3.0,
                                      best_scale=best_scale, engine=engine, threads=threads)
            assert np.array_equal(bits(best), bits(expected)), (engine, threads)
            assert np.array_equal(bits(best_scale), bits(expected_scale)), (engine, threads)
    for threads in (1, 3):
        again = prior.copy()
        _measures.fold(six, again, measure=measure, params=params, first=False, scale=3.0, threads=threads)
        assert np.array_equal(bits(again), bits(expected))


def meijering_raw(values, a):
    v = np.asarray(values, np.float64)
    total = v[0] + v[1] + v[2]
    mixed = v + a * (total - v)
    picked = np.take_along_axis(mixed, np.argmax(np.abs(mixed), axis=0)[None], 0)[0]
    return np.maximum(picked, 0.0)


@pytest.mark.parametrize("kind", ["random", "scales", "special"])
def test_survey(kind):
    six = field(kind, seed=5)
    with np.errstate(all="ignore"):
        norm = _tensor.frobenius(six)
        raw = meijering_raw(eigenvalues(six), -0.3)
    assert _measures.survey(six, kind="structureness") == np.fmax.reduce(norm, axis=None, initial=0.0)
    largest = _measures.survey(six, kind="meijering", params=(-0.3,))
    assert largest == np.fmax.reduce(raw, axis=None, initial=0.0)
    # Rounded, it is the float32 maximum the NumPy path divides by.
    with np.errstate(all="ignore"):
        peak = np.fmax.reduce(_measures.meijering_measure(eigenvalues(six), -0.3), axis=None)
        assert F32(largest) == peak
    for threads in (1, 3):
        assert reference.vesselness_survey(six, kind="structureness", engine="baseline", threads=threads) == \
            _measures.survey(six, kind="structureness")


def test_survey_without_values():
    nan = [np.full((2, 3, 4), np.nan, F32)] * 6
    empty = [np.zeros((0, 3, 4), F32)] * 6
    for six in (nan, empty):
        assert _measures.survey(six, kind="structureness") == 0.0
        assert _measures.survey(six, kind="meijering", params=(0.25,)) == 0.0


def ulp_error(name, x, exact):
    got = reference.portable_math(name, x).astype(np.longdouble)
    rounded = exact.astype(np.float64)
    unit = np.maximum(np.spacing(np.abs(rounded)).astype(np.longdouble), np.longdouble(2.0**-1074))
    return np.abs(got - exact) / unit


def test_portable_functions_accuracy():
    # Against long double references on dense samples: below one ulp of
    # double for exp on its whole range, expm1 on x <= 0 (the measures' only
    # arguments) and cbrt on the whole range, subnormals included.
    rng = np.random.default_rng(0)
    x = np.concatenate([np.linspace(-745.1, 709.7, 1_000_001), rng.uniform(-1, 1, 500_000)])
    e = ulp_error("exp", x, np.exp(x.astype(np.longdouble)))
    neg = np.concatenate([np.linspace(-45.0, 0.0, 1_000_001), -rng.uniform(0, 1, 500_000), -(2.0 ** -rng.uniform(1, 60, 10_000))])
    m = ulp_error("expm1", neg, np.expm1(neg.astype(np.longdouble)))
    c = np.concatenate([np.exp(rng.uniform(-745, 709, 500_000)), rng.uniform(-8, 8, 100_000), [5e-324, 1e-310, 2.0**-1022]])
    cl = c.astype(np.longdouble)
    root = np.cbrt(cl)
    root = root - (root * root * root - cl) / (3 * root * root)
    r = ulp_error("cbrt", c, root)
    print("max ulp error: exp %.3f, expm1 (x <= 0) %.3f, cbrt %.3f" % (e.max(), m.max(), r.max()))
    assert e.max() < 1 and m.max() < 1 and r.max() < 1


@pytest.mark.parametrize("name, x, expected", [
    ("exp", [np.nan, np.inf, -np.inf, 0.0, -0.0, 710.0, -746.0, -745.0], [np.nan, np.inf, 0.0, 1.0, 1.0, np.inf, 0.0, 5e-324]),
    ("expm1", [np.nan, np.inf, -np.inf, 0.0, -0.0, 710.0, -50.0], [np.nan, np.inf, -1.0, 0.0, -0.0, np.inf, -1.0]),
    # The smallest subnormal's root, rounded from extended precision: NumPy's
    # float64 cbrt is 1 ulp off there in some releases.
    ("cbrt", [np.nan, np.inf, -np.inf, 0.0, -0.0, -27.0, 5e-324],
     [np.nan, np.inf, -np.inf, 0.0, -0.0, -3.0, float(np.cbrt(np.longdouble(5e-324)))]),
])
def test_portable_functions_special_values(name, x, expected):
    got = reference.portable_math(name, x)
    expected = np.array(expected)
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    keep = ~np.isnan(expected)
    assert np.array_equal(got[keep].view(np.uint64), expected[keep].view(np.uint64))


@pytest.mark.parametrize("call, error, message", [
    (dict(measure="vesselness", params=()), ValueError, "measure: expected one of"),
    (dict(measure="frangi", params=(0.5, 0.5)), ValueError, "params: expected"),
    (dict(measure="frangi", params=(0.5, 0.0, 1.0)), ValueError, "params: beta"),
    (dict(measure="meijering", params=(0.25, 0.0)), ValueError, "params: the divisor"),
    (dict(measure="sato", params=(), best=np.zeros((2, 3, 4), np.float64)), TypeError, "best: expected"),
    (dict(measure="sato", params=(), best=np.zeros((2, 3, 5), F32)), ValueError, "best: expected the shape"),
    (dict(measure="sato", params=(), first=1), TypeError, "first: expected"),
])
def test_fold_refuses(call, error, message):
    six = [np.ones((2, 3, 4), F32)] * 6
    arguments = dict(best=np.full((2, 3, 4), 5.0, F32), first=True, scale=1.0)
    arguments.update(call)
    before = arguments["best"].copy()
    with pytest.raises(error, match=message):
        _measures.fold(six, **arguments)
    assert np.array_equal(arguments["best"], before)


def test_fold_refuses_outputs_sharing_memory_with_the_components():
    six = [np.ones((2, 3, 4), F32) for _ in range(6)]
    with pytest.raises(ValueError, match="must not share memory"):
        _measures.fold(six, six[2], measure="sato", params=(), first=True, scale=1.0)

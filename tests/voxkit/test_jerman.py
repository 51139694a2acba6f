"""jerman and jerman_dask: the compiled fold and survey against the NumPy float64 reference
(voxkit._kernels.measures.jerman_measure, jerman_planar_measure, jerman_peak) bit for bit,
the whole filter against a NumPy chain of hessian, hessian_eigen and the reference, the dask
twin, the checks of tau, and a phantom of a tube and a Y-junction against frangi."""
import numpy as np
import pytest

import voxkit
from voxkit._kernels import compiled as _compiled
from voxkit._kernels import measures as _measures
from voxkit._kernels import planar as _planar
from voxkit._kernels import tensor as _tensor
from voxkit_cases import F32, assert_same_bits, noise


def rotated(values, rng):
    """Symmetric matrices (n, 3, 3) with the given eigenvalues (n, 3), in random orientations."""
    q, _ = np.linalg.qr(rng.standard_normal((len(values), 3, 3)))
    return np.einsum("nij,nj,nkj->nik", q, values, q)


def matrices(n=6000, seed=0):
    """float32 symmetric matrices that reach every branch of the measure: both cross-section
    eigenvalues positive with l2 above and below half of l3, l3 below a threshold, mixed signs,
    exact ties of magnitude (diagonal), zeros of both signs, subnormals, huge values, NaN and
    infinities."""
    rng = np.random.default_rng(seed)
    k = n // 6
    tubes = np.abs(rng.standard_normal((k, 3))) * [0.05, 1.0, 1.0]
    signed = rng.choice([-1.0, 1.0], (k, 3)) * 10.0 ** rng.uniform(-3, 1, (k, 3))
    ties = rng.choice([-2.0, -1.0, 0.0, 1.0, 2.0], (k, 3))
    parts = [rotated(tubes, rng), rotated(signed, rng), np.einsum("nj,jk->njk", ties, np.eye(3))]
    parts.append(rotated(np.abs(rng.standard_normal((k, 3))), rng) * rng.choice([1e-42, 1e-38, 1e30], k)[:, None, None])
    zeros = rng.choice([0.0, -0.0, 1.0, -1.0], (k, 3, 3))
    parts.append(np.triu(zeros) + np.swapaxes(np.triu(zeros, 1), 1, 2))
    special = rotated(rng.standard_normal((k, 3)), rng)
    special.reshape(k, 9)[np.arange(k), rng.integers(0, 9, k)] = rng.choice([np.nan, np.inf, -np.inf, 3e38], k)
    parts.append(np.triu(special) + np.swapaxes(np.triu(special, 1), 1, 2))
    with np.errstate(all="ignore"):
        m = np.concatenate(parts)[rng.permutation(6 * k)].astype(F32)
    return m


def six_of(m, shape=None):
    shape = shape or (1, 1, len(m))
    return [np.ascontiguousarray(m[:, i, j]).reshape(shape) for i, j in [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]]


def three_of(m, shape=None):
    shape = shape or (1, len(m))
    return [np.ascontiguousarray(m[:, i, j]).reshape(shape) for i, j in [(1, 1), (2, 1), (2, 2)]]


# Thresholds: none, inside the eigenvalues' range (many l3 raised to it), above them all.
THRESHOLDS = [0.0, 0.6, 50.0]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_the_fold_is_the_reference_bit_for_bit(threshold, threads, core_isa):
    six = six_of(matrices(), (6, 10, 100))
    got = np.empty(six[0].shape, F32)
    _measures.fold(six, got, measure="jerman", params=(threshold,), first=True, scale=1.0, threads=threads)
    expected = _measures.jerman_measure(_tensor.eigen_block(*six)[0], threshold)
    assert_same_bits(got, expected)
    # Every branch is reached: 0, 1 and the formula's values in between.
    assert (expected == 0).any() and (expected == 1).any() and ((expected > 0) & (expected < 1)).any()


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_the_planar_fold_is_the_reference_bit_for_bit(threshold, threads, core_isa):
    three = three_of(matrices(seed=1), (60, 100))
    got = np.empty(three[0].shape, F32)
    _compiled.planar_fold(three, got, measure="jerman", params=(threshold,), first=True, scale=1.0, threads=threads)
    values, _, _ = _planar.eigen64(*three)
    expected = _measures.jerman_planar_measure(values, threshold)
    assert_same_bits(got, expected)
    assert (expected == 0).any() and (expected == 1).any()
    # Below 1 only where the larger eigenvalue is below half the threshold.
    assert ((expected > 0) & (expected < 1)).any() == (threshold > 0)


@pytest.mark.parametrize("seed", [2, 3])
def test_the_surveys_are_the_reference(seed, core_isa):
    m = matrices(seed=seed)
    six, three = six_of(m, (6, 10, 100)), three_of(m, (60, 100))
    for threads in (1, 3):
        assert _measures.survey(six, kind="jerman", threads=threads) == _measures.jerman_peak(
            _tensor.eigen_block(*six)[0]
        )
        assert _compiled.planar_survey(three, kind="jerman", threads=threads) == _measures.jerman_peak(
            _planar.eigen64(*three)[0]
        )
    # None positive, or none at all: 0.
    diagonal = -np.abs(np.random.default_rng(seed).standard_normal((3, 2, 2, 2))).astype(F32)
    negative = [diagonal[0], 0 * diagonal[0], diagonal[1], 0 * diagonal[0], 0 * diagonal[0], diagonal[2]]
    assert _measures.survey(negative, kind="jerman") == 0.0
    assert _measures.survey([np.full((2, 2, 2), np.nan, F32)] * 6, kind="jerman") == 0.0


def chain(volume, sigmas, tau, black):
    """jerman through the public pieces: hessian, its scale normalisation, hessian_eigen (hessian's
    2x2 closed form in 2-D), each scale's largest l3, the reference measure, the maximum over the
    scales and the scale map."""
    best = where = None
    for sigma in sigmas:
        h = voxkit.hessian(volume if black else -volume, sigma)
        # The filters divide each component by the float32 of 1 / sigma**2.
        h = [c / F32(1.0 / (sigma * sigma)) for c in h]
        values = voxkit.hessian_eigen(voxkit.Hessian(*h))[0] if volume.ndim == 3 else _planar.eigen64(*h)[0]
        threshold = _measures.jerman_params(tau, _measures.jerman_peak(values))[0]
        measure = _measures.jerman_measure if volume.ndim == 3 else _measures.jerman_planar_measure
        r = measure(values, threshold)
        if best is None:
            best, where = r, np.full(r.shape, F32(sigma))
            continue
        where = np.where(r > best, F32(sigma), where)
        with np.errstate(invalid="ignore"):
            best = np.where(np.isnan(best) | np.isnan(r), np.nan, np.maximum(best, r)).astype(F32)
    where[np.isnan(best)] = np.nan
    return best, where


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("black", [True, False])
@pytest.mark.parametrize("tau, shape", [(0.75, (13, 17, 19)), (0.3, (13, 17, 19)), (1.0, (13, 17, 19)),
                                        (0.75, (41, 47)), (0.2, (41, 47))], ids=str)
def test_the_filter_is_the_numpy_chain(tau, shape, black, threads, core_isa):
    volume = noise(shape, 5)
    volume[(3,) * len(shape)] = np.nan
    response, scale = voxkit.jerman(volume, [1.0, 2.5], tau=tau, black_ridges=black, return_scale=True,
                                    threads=threads)
    expected, expected_scale = chain(volume, [1.0, 2.5], tau, black)
    assert_same_bits(response, expected)
    assert_same_bits(scale, expected_scale)
    # Defaults as documented; scale_normalize cancels.
    if tau == 0.75:
        assert_same_bits(voxkit.jerman(volume, [1.0, 2.5], black_ridges=black, scale_normalize=False), response)


CHUNKINGS = {
    3: [(13, 17, 19), ((3, 10), (5, 9, 3), (9, 10)), ((1, 2, 10), (17,), (2, 1, 16)), 4],
    2: [(41, 47), ((5, 36), (20, 27)), ((1, 1, 39), (2, 45))],
}


@pytest.mark.parametrize("ndim", [3, 2])
def test_the_dask_twin_is_the_in_memory_call(ndim):
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    volume = noise((13, 17, 19) if ndim == 3 else (41, 47), 6)
    volume[(4,) * ndim] = np.nan
    for mode in ("reflect", "constant", "wrap"):
        expected = voxkit.jerman(volume, [1.0, 2.5], tau=0.5, mode=mode, cval=0.3, return_scale=True)
        for chunks in CHUNKINGS[ndim]:
            lazy = voxkit.jerman_dask(da.from_array(volume, chunks=chunks), [1.0, 2.5], tau=0.5, mode=mode, cval=0.3,
                                      return_scale=True)
            for got, want in zip(lazy, expected):
                assert_same_bits(got.compute(scheduler="sync"), want)


@pytest.mark.parametrize("tau, exception, message", [
    (0, ValueError, r"^tau: expected a number in \(0, 1\], got 0$"),
    (1.5, ValueError, r"^tau: expected a number in \(0, 1\], got 1.5$"),
    (float("nan"), ValueError, r"^tau: expected a number in \(0, 1\], got nan$"),
    (-0.5, ValueError, r"^tau: expected a number in \(0, 1\], got -0.5$"),
    ("0.5", TypeError, r"^tau: expected a number in \(0, 1\], got '0.5'$"),
    (True, TypeError, r"^tau: expected a number in \(0, 1\], got True$"),
], ids=str)
def test_tau_is_refused_before_any_work(tau, exception, message):
    calls = []
    for call in (voxkit.jerman, voxkit.jerman_dask):
        with pytest.raises(exception, match=message):
            call(noise((8, 9, 10), 1), [1.0], tau=tau, progress=calls.append) if call is voxkit.jerman else call(
                pytest.importorskip("dask.array").zeros((8, 9, 10), dtype=F32), [1.0], tau=tau)
    assert calls == []


def segment_distance(points, a, b):
    """Distance of each point (n, 3) to the segment from a to b."""
    ab = b - a
    t = np.clip((points - a) @ ab / (ab @ ab), 0, 1)
    return np.linalg.norm(points - (a + t[:, None] * ab), axis=1)


def y_junction(shape=(24, 64, 64), width=1.5):
    """Bright tubes of one width in the plane z = 12: a straight one, and three arms from the point
    (12, 40, 32) at 120 degrees to each other, on a little noise."""
    grid = np.stack(np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij"), -1).reshape(-1, 3)
    centre = np.array([12.0, 40.0, 32.0])
    arms = [centre + 20 * np.array([0.0, np.cos(a), np.sin(a)]) for a in np.radians([-90.0, 30.0, 150.0])]
    d = np.min([segment_distance(grid, centre, end) for end in arms], axis=0)
    d = np.minimum(d, segment_distance(grid, np.array([12.0, 8.0, 4.0]), np.array([12.0, 8.0, 60.0])))
    v = np.exp(-d * d / (2 * width * width)).reshape(shape)
    return (v + 0.01 * np.random.default_rng(7).normal(size=shape)).astype(F32)


def test_a_tube_responds_one_on_its_axis_and_a_junction_keeps_its_response():
    v = y_junction()
    sigmas = [1.0, 1.5, 2.0]
    j = voxkit.jerman(v, sigmas, black_ridges=False)
    f = voxkit.frangi(v, sigmas, black_ridges=False)
    axis = j[12, 8, 12:52]
    assert axis.min() > 0.95
    # Far from every tube: nothing.
    assert np.quantile(j[2:6], 0.99) < 0.05 and np.quantile(j[12, 20:26, 50:60], 0.99) < 0.05
    # At the junction, against each filter's own response along the straight tube.
    junction = (12, 40, 32)
    assert j[junction] > 0.9 * np.median(axis)
    frangi_axis = np.median(f[12, 8, 12:52])
    assert f[junction] < 0.6 * frangi_axis
    assert j[junction] / np.median(axis) > 1.5 * f[junction] / frangi_axis

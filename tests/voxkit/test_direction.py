"""return_direction=True on frangi, sato, meijering and jerman and their twins: the direction of the
structure's axis at each voxel's best scale.

The compiled fold's direction bit for bit against a NumPy reference of the rule (the solver's
eigenvectors, or the 2x2 closed form, normalised in float64 with the sign rule) on every
instruction set at 1 and 3 threads, over two scales; the whole filter against numpy.linalg.eigh of
voxkit.hessian at the scale the scale map names, on a tilted tube with anisotropic spacing, 3-D and
2-D, both polarities; the tube's axis itself; the twins and the paths without the fused passes bit
for bit; no volume of Hessians held; NaN, the all-zero rule and the returned tuple's order."""
import tracemalloc

import numpy as np
import pytest

import voxkit
from voxkit._engine import multiscale as _multiscale
from voxkit._kernels import compiled as _compiled
from voxkit._kernels import measures as _measures
from voxkit._kernels import planar as _planar
from voxkit._kernels import tensor as _tensor
from voxkit_cases import F32, assert_same_bits

FILTERS = {"frangi": voxkit.frangi, "sato": voxkit.sato, "meijering": voxkit.meijering, "jerman": voxkit.jerman}
TWINS = {"frangi": "frangi_dask", "sato": "sato_dask", "meijering": "meijering_dask", "jerman": "jerman_dask"}
PARAMS = {"frangi": (0.5, 0.5, 1.0), "sato": (), "meijering": (0.25, 1.0), "jerman": (0.6,)}


# ---- the NumPy reference of the rule ---------------------------------------


def signed(d):
    """Unit directions (k, n) in float64 -> float32 with the sign rule: normalised, rounded, the
    component of largest magnitude positive (the first on a tie), zeros +0."""
    with np.errstate(invalid="ignore", divide="ignore"):
        norm = np.sqrt(sum(c * c for c in d))
        f = (d / norm).astype(F32)
    lead = np.argmax(np.abs(f), axis=0)
    flip = np.take_along_axis(f, lead[None], 0)[0] < 0
    return np.where(flip, -f, f) + F32(0)


def smallest_magnitude(values):
    """Index (0, 1, 2 of A >= B >= C) of the eigenvalue of smallest magnitude, the first of C, B, A."""
    order = np.array([2, 1, 0])
    return order[np.argmin(np.abs(values[order]), axis=0)]


def rule(r_list, d_list):
    """The direction over the scales from each scale's response r and direction d (NumPy):
    taken where r > best (first: r > 0), NaN where r is NaN, else kept; 0 before any response."""
    best = r_list[0].copy()
    out = np.where(r_list[0] > 0, d_list[0], np.where(np.isnan(r_list[0]), np.nan, 0)).astype(F32)
    for r, d in zip(r_list[1:], d_list[1:]):
        take = r > best
        out = np.where(take, d, out)
        out = np.where(np.isnan(r) & ~np.isnan(best), F32(np.nan), out).astype(F32)
        best = np.where(np.isnan(best) | np.isnan(r), np.nan, np.maximum(best, r)).astype(F32)
    return out


def volume_reference(six, measure, params):
    """(response, direction) of one scale of six components: the compiled solver's eigenvalues
    and vectors, the NumPy measure and the NumPy rule."""
    eig = _tensor.eigen_block(*six)
    values, vectors = eig[0], eig[1:]
    r = np.empty(six[0].shape, F32)
    _measures.fold(six, r, measure=measure, params=params, first=True, scale=1.0)
    e = smallest_magnitude(values.astype(np.float64))
    d = np.take_along_axis(vectors.astype(np.float64), e[None, None], 0)[0]
    return r, signed(d)


def planar_reference(three, measure, params):
    """(response, direction) of a 2-D block: the closed form's vector of l1 (eigen64), turned by a
    right angle where l2 has the smaller magnitude."""
    values = _planar.eigen64(*three)[0]
    r = np.empty(three[0].shape, F32)
    _compiled.planar_fold(three, r, measure=measure, params=params, first=True, scale=1.0)
    a, b, c = (np.asarray(t, np.float64) for t in three)
    with np.errstate(invalid="ignore", over="ignore"):
        d = (a - c) / 2
        rr = np.sqrt(d * d + b * b)
        one = np.where(rr == 0, 1.0, np.where(d >= 0, d + rr, b))
        two = np.where(rr == 0, 0.0, np.where(d >= 0, b, rr - d))
    of_larger = np.abs(values[1]) > np.abs(values[0])
    return r, signed(np.stack([np.where(of_larger, one, -two), np.where(of_larger, two, one)]))


def matrices(n, seed):
    """float32 symmetric matrices: tubes of both polarities in random orientations, ties of
    magnitude, zeros, a NaN and an infinity here and there."""
    rng = np.random.default_rng(seed)
    k = n // 4
    q, _ = np.linalg.qr(rng.standard_normal((3 * k, 3, 3)))
    values = np.concatenate([
        np.abs(rng.standard_normal((k, 3))) * [0.05, 1.0, 1.0],
        -np.abs(rng.standard_normal((k, 3))) * [0.05, 1.0, 1.0],
        rng.standard_normal((k, 3)),
    ])
    m = np.einsum("nij,nj,nkj->nik", q, values, q)
    ties = np.einsum("nj,jk->njk", rng.choice([-1.0, 0.0, 1.0, 2.0], (k, 3)), np.eye(3))
    m = np.concatenate([m, ties])
    m.reshape(-1, 9)[rng.integers(0, len(m), 8), 0] = np.nan
    m.reshape(-1, 9)[rng.integers(0, len(m), 4), 4] = np.inf
    m = np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)
    return m[rng.permutation(len(m))].astype(F32)


def six_of(m, shape):
    return [np.ascontiguousarray(m[:, i, j]).reshape(shape) for i, j in [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]]


def three_of(m, shape):
    return [np.ascontiguousarray(m[:, i, j]).reshape(shape) for i, j in [(1, 1), (2, 1), (2, 2)]]


# Per dimension: the components of matrices, the compiled fold, the reference, the block's shape.
FOLDS = {
    3: (six_of, _measures.fold, volume_reference, (4, 10, 100)),
    2: (three_of, _compiled.planar_fold, planar_reference, (40, 100)),
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("measure", sorted(FILTERS))
def test_the_fold_is_the_reference_bit_for_bit(measure, ndim, threads, core_isa):
    # Two scales through the fold: the first's direction, then the second's where it responds more.
    components, fold, reference, shape = FOLDS[ndim]
    scales = [components(matrices(4000, seed), shape) for seed in (0, 1)]
    best = np.empty(shape, F32)
    direction = np.full((ndim,) + shape, 7, F32)
    for i, parts in enumerate(scales):
        fold(parts, best, measure=measure, params=PARAMS[measure], first=i == 0, scale=i + 1.0, direction=direction,
             threads=threads)
    refs = [reference(parts, measure, PARAMS[measure]) for parts in scales]
    expected = rule([r for r, _ in refs], [d for _, d in refs])
    assert_same_bits(direction, expected)
    # The cases are there: taken at either scale, none, NaN.
    r0, r1 = refs[0][0], refs[1][0]
    assert ((r0 > 0) & ~(r1 > r0)).any() and (r1 > np.fmax(r0, 0)).any()
    assert ((r0 == 0) & (r1 == 0)).any() and np.isnan(expected).any()


# ---- the whole filter ------------------------------------------------------


SPACING = (1.6, 1.0, 0.8)
AXIS = np.array([0.5, 0.6, -0.62])
AXIS = AXIS / np.linalg.norm(AXIS)


def tube(shape, spacing, axis, radius=2.0, seed=0):
    """A Gaussian tube through the centre along the physical unit vector ``axis``, bright, plus
    a little noise; and its distance map (physical units)."""
    grids = np.meshgrid(*[(np.arange(n) - (n - 1) / 2) * s for n, s in zip(shape, spacing)], indexing="ij")
    p = np.stack(grids)
    along = np.tensordot(axis, p, 1)
    dist = np.sqrt(np.maximum(sum(c * c for c in p) - along**2, 0))
    noise = np.random.default_rng(seed).normal(0, 0.01, shape)
    return (np.exp(-dist**2 / (2 * radius**2)) + noise).astype(F32), dist


def per_scale_reference(volume, sigmas, spacing, kernels):
    """float64 eigh of voxkit.hessian at each scale: the unit eigenvector of the eigenvalue of
    smallest magnitude, and the relative gap to the next magnitude, shape (scales, ndim) + shape."""
    dirs, gaps = [], []
    for s in sigmas:
        h = voxkit.hessian(volume, s, spacing=spacing, kernels=kernels)
        if volume.ndim == 3:
            m = np.array([[h.hzz, h.hyz, h.hxz], [h.hyz, h.hyy, h.hxy], [h.hxz, h.hxy, h.hxx]], np.float64)
        else:
            m = np.array([[h.hyy, h.hxy], [h.hxy, h.hxx]], np.float64)
        w, v = np.linalg.eigh(np.moveaxis(m, (0, 1), (-2, -1)))
        order = np.argsort(np.abs(w), axis=-1, kind="stable")
        w = np.take_along_axis(w, order, -1)
        v = np.take_along_axis(v, order[..., None, :], -1)
        dirs.append(np.moveaxis(v[..., :, 0], -1, 0))
        gaps.append((np.abs(w[..., 1]) - np.abs(w[..., 0])) / np.abs(w).max(axis=-1))
    return np.array(dirs), np.array(gaps)


CASES = [(name, bright, ndim) for name in sorted(FILTERS) for bright in (True, False) for ndim in (3, 2)]


@pytest.mark.parametrize("kernels", ["exact", "skimage"])
@pytest.mark.parametrize("name, bright, ndim", CASES)
def test_the_filter_against_eigh_at_the_best_scale(name, bright, ndim, kernels):
    shape, spacing, axis = ((28, 30, 32), SPACING, AXIS) if ndim == 3 else ((44, 40), SPACING[1:], np.array([0.6, -0.8]))
    volume, dist = tube(shape, spacing, axis)
    if not bright:
        volume = -volume
    sigmas = [1.0, 2.0, 3.0]
    response, scale, direction = FILTERS[name](
        volume, sigmas, black_ridges=not bright, spacing=spacing, kernels=kernels, return_scale=True,
        return_direction=True,
    )
    assert direction.shape == (ndim,) + shape and direction.dtype == F32
    ref, gap = per_scale_reference(volume, sigmas, spacing, kernels)
    index = np.searchsorted(sigmas, scale)
    at_best = np.take_along_axis(ref, index[None, None], 0)[0]
    wide = np.take_along_axis(gap, index[None], 0)[0] > 1e-2
    responding = response > 0
    check = responding & wide
    assert check.sum() > 0.2 * responding.sum() > 0
    cos = np.abs(np.sum(direction.astype(np.float64) * at_best, axis=0))
    assert cos[check].min() > np.cos(1e-3)
    # The tube's own axis inside it.
    inside = (dist < 2.0) & responding
    assert inside.sum() > 50
    along = np.abs(np.tensordot(axis, direction.astype(np.float64), 1))
    assert np.median(along[inside]) > 0.99
    # Unit length, the sign rule, and 0 wherever no scale responded.
    f = direction[:, responding]
    assert np.abs(np.sqrt(np.sum(f.astype(np.float64) ** 2, axis=0)) - 1).max() < 1e-6
    lead = np.argmax(np.abs(f), axis=0)
    assert (np.take_along_axis(f, lead[None], 0) > 0).all()
    assert_same_bits(direction[:, ~responding], np.zeros((ndim, int((~responding).sum())), F32))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("ndim", [3, 2])
def test_the_filter_is_the_same_bits_at_any_thread_count(ndim, threads, core_isa):
    volume, _ = tube((20, 24, 26) if ndim == 3 else (60, 70), SPACING if ndim == 3 else SPACING[1:],
                     AXIS if ndim == 3 else np.array([0.6, -0.8]))
    got = voxkit.jerman(volume, [1.0, 2.0], black_ridges=False, return_direction=True, threads=threads)[1]
    assert got.shape[0] == ndim and (got != 0).any()
    # Against the same call on one thread of the baseline set: the bits of every set and count.
    from voxkit import _core

    _core.environment._force_isa("baseline")
    try:
        baseline = voxkit.jerman(volume, [1.0, 2.0], black_ridges=False, return_direction=True, threads=1)[1]
    finally:
        _core.environment._force_isa(core_isa)
    assert_same_bits(got, baseline)


@pytest.mark.parametrize("kernels", ["exact", "skimage"])
@pytest.mark.parametrize("name", sorted(FILTERS))
@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("chunks", [7, 13])
def test_the_twin_is_the_in_memory_call_bit_for_bit(name, ndim, chunks, kernels):
    da = pytest.importorskip("dask.array")
    volume, _ = tube((18, 20, 22) if ndim == 3 else (40, 46), SPACING if ndim == 3 else SPACING[1:],
                     AXIS if ndim == 3 else np.array([0.6, -0.8]))
    args = dict(black_ridges=False, spacing=SPACING[-ndim:], return_scale=True, return_direction=True,
                kernels=kernels)
    expected = FILTERS[name](volume, [1.0, 2.5], **args)
    lazy = getattr(voxkit, TWINS[name])(da.from_array(volume, chunks=chunks), [1.0, 2.5], **args)
    assert len(lazy) == 3
    for got, want in zip(lazy, expected):
        assert_same_bits(got.compute(), want)


@pytest.mark.parametrize("name", ["frangi", "meijering"])
@pytest.mark.parametrize("ndim", [3, 2])
def test_the_paths_without_the_fused_passes_give_the_same_direction(monkeypatch, name, ndim):
    # Slabs of derivatives through the fold on arrays (3-D), the whole image's components (2-D).
    volume, _ = tube((17, 19, 21) if ndim == 3 else (40, 46), SPACING[-ndim:],
                     AXIS if ndim == 3 else np.array([0.6, -0.8]))
    args = dict(black_ridges=False, spacing=SPACING[-ndim:], return_direction=True)
    expected = FILTERS[name](volume, [1.0, 2.0], **args)
    monkeypatch.setattr(_compiled, "vesselness_planes", lambda *a, **k: False)
    monkeypatch.setattr(_compiled, "survey_planes", lambda *a, **k: None)
    monkeypatch.setattr(_compiled, "planar_planes", lambda *a, **k: False)
    monkeypatch.setattr(_compiled, "planar_survey_planes", lambda *a, **k: None)
    monkeypatch.setattr(_multiscale, "SLAB", 4)
    for got, want in zip(FILTERS[name](volume, [1.0, 2.0], **args), expected):
        assert_same_bits(got, want)


def test_no_volume_of_hessians_or_eigenvectors_is_held():
    volume, _ = tube((40, 40, 40), SPACING, AXIS)
    voxkit.frangi(volume, [1.0, 2.0], return_direction=True)
    tracemalloc.start()
    try:
        voxkit.frangi(volume, [1.0, 2.0], black_ridges=False, return_scale=True, return_direction=True)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The response, the scale map and the three components: five volumes; one Hessian would be six more.
    assert peak < 5.5 * volume.nbytes


def test_nan_in_nan_out_and_zero_where_nothing_responds():
    volume, _ = tube((20, 22, 24), SPACING, AXIS)
    volume[:, :, :12] = 0.25         # flat: no response at any scale near x = 0
    volume[10, 11, 12] = np.nan
    response, direction = voxkit.frangi(volume, [1.0, 2.0], black_ridges=False, return_direction=True)
    nan = np.isnan(response)
    assert nan.any() and (np.isnan(direction) == nan[None]).all()
    zero = response == 0
    assert zero[:, :, :2].all()
    assert_same_bits(direction[:, zero], np.zeros((3, int(zero.sum())), F32))


def test_the_returned_tuple_is_response_scale_direction_gamma():
    volume, _ = tube((16, 18, 20), SPACING, AXIS)
    alone = voxkit.frangi(volume, [1.0, 2.0], black_ridges=False)
    found = voxkit.frangi(volume, [1.0, 2.0], black_ridges=False, return_scale=True, return_direction=True,
                          return_gamma=True)
    response, scale, direction, gamma = found
    assert_same_bits(response, alone)
    assert scale.shape == volume.shape and direction.shape == (3,) + volume.shape and isinstance(gamma, float)
    # The direction alone after the response; asking for it changes nothing else.
    r, d = voxkit.frangi(volume, [1.0, 2.0], black_ridges=False, return_direction=True)
    assert_same_bits(r, alone)
    assert_same_bits(d, direction)


@pytest.mark.parametrize("value", [1, "yes", None])
def test_return_direction_is_a_flag(value):
    with pytest.raises(TypeError, match="return_direction"):
        voxkit.sato(np.zeros((8, 8, 8), F32), [1.0], return_direction=value)

"""voxkern_dask, the deprecated shim over voxkit: the old in-memory front ends,
the dask versions and their argument checks, unchanged.

Every result is compared bit for bit with direct calls of the module on the
whole volume, interior and border alike.
"""
import importlib
import os
import sys

import numpy as np
import pytest

import voxkern
from voxkit_cases import assert_same_bits


def import_shim():
    sys.modules.pop("voxkern_dask", None)
    with pytest.warns(DeprecationWarning, match=r"^voxkern_dask is deprecated: use voxkit"):
        return importlib.import_module("voxkern_dask")


vd = import_shim()

da = pytest.importorskip("dask.array", reason="dask is not installed")
import dask  # noqa: E402  (after the skip above)

F32 = np.float32
SHAPE = (13, 17, 19)


def noise(shape, seed):
    return np.random.default_rng(seed).normal(size=shape).astype(F32)


VOLUME = noise(SHAPE, 0)
PRIOR = noise(SHAPE, 1)
# Random, asymmetric weights: a mirrored or reordered window would show.
ASYMMETRIC = np.random.default_rng(2).uniform(0.1, 1.0, size=(5, 3, 7)).astype(F32)
ELEMENTS = {
    "asymmetric": ASYMMETRIC,
    "ball2": vd.ball(2),
    "single": vd.box(1),
    "flat-z": vd.box((1, 5, 3)),
    "wider-than-z": vd.box((15, 1, 1)),  # no interior at all
}


def direct(statistic, volume, element, prior):
    """One call of the module on the whole volume, into a copy of prior."""
    out = np.array(prior, dtype=F32, order="C", copy=True)
    getattr(voxkern, statistic)(np.asarray(volume, F32), out, element)
    return out


def direct_eigen(h):
    """The module's twelve outputs for the lower triangle h = (hzz, hyz, hyy, hxz, hxy, hxx)."""
    hzz, hyz, hyy, hxz, hxy, hxx = h
    outs = [np.empty(hzz.shape, F32) for _ in range(12)]
    voxkern.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *outs)
    return np.stack(outs[:3]), np.stack(outs[3:]).reshape((3, 3) + hzz.shape)


def symmetric_fields(shape, seed):
    return [noise(shape, seed + i) for i in range(6)]


# ---- structuring elements -------------------------------------------------------


@pytest.mark.parametrize("radius, ones", [(0, 1), (1, 7), (2, 33), (3, 123)])
def test_ball(radius, ones):
    b = vd.ball(radius)
    n = 2 * radius + 1
    assert b.dtype == F32 and b.shape == (n, n, n)
    assert set(np.unique(b)) <= {0.0, 1.0} and b.sum() == ones
    assert b[radius, radius, radius] == 1 and b[0, 0, 0] == (radius == 0)
    for axes in [(0, 1), (1, 2), (0, 2)]:
        np.testing.assert_array_equal(b, np.swapaxes(b, *axes))


@pytest.mark.parametrize("shape, expected", [(3, (3, 3, 3)), ((1, 3, 5), (1, 3, 5)), (np.int64(1), (1, 1, 1))])
def test_box(shape, expected):
    b = vd.box(shape)
    assert b.dtype == F32 and b.shape == expected and (b == 1).all()


@pytest.mark.parametrize("name", ELEMENTS)
def test_interior_is_what_the_module_writes(name):
    element = ELEMENTS[name]
    written = np.zeros(SHAPE, bool)
    written[vd.interior(SHAPE, element.shape)] = True
    out = vd.average(VOLUME, element)
    np.testing.assert_array_equal(np.isnan(out), ~written)


# ---- in-memory front ends ---------------------------------------------------------

BORDERS = {
    "nan": (np.nan, np.full(SHAPE, np.nan, F32)),
    "fill": (-7.25, np.full(SHAPE, -7.25, F32)),
    "0-d array": (np.array(2.5), np.full(SHAPE, 2.5, F32)),
    "array": (PRIOR, PRIOR),
    "float64 array": (PRIOR.astype(np.float64), PRIOR),
}


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("border", BORDERS)
def test_in_memory_matches_module(statistic, element, border):
    given, prior = BORDERS[border]
    got = getattr(vd, statistic)(VOLUME, ELEMENTS[element], border=given)
    assert_same_bits(got, direct(statistic, VOLUME, ELEMENTS[element], prior))


@pytest.mark.parametrize(
    "volume",
    [
        pytest.param(VOLUME.astype(np.float64), id="float64"),
        pytest.param((VOLUME * 100).astype(np.int16), id="int16"),
        pytest.param(np.asfortranarray(VOLUME), id="fortran-order"),
        pytest.param(VOLUME[:, ::-1, :], id="reversed-view"),
        pytest.param(VOLUME.tolist(), id="nested-list"),
        # The in-memory front end always computed a dask volume; it still does.
        pytest.param(da.from_array(VOLUME, chunks=5), id="dask"),
    ],
)
def test_in_memory_converts_like_module(volume):
    got = vd.variance(volume, ASYMMETRIC, border=PRIOR)
    assert_same_bits(got, direct("variance", np.asarray(volume, F32), ASYMMETRIC, PRIOR))


def test_in_memory_leaves_arguments_alone():
    volume, prior = VOLUME.copy(), PRIOR.copy()
    out = vd.average(volume, ASYMMETRIC, border=prior)
    assert out is not volume and out is not prior
    assert_same_bits(volume, VOLUME)
    assert_same_bits(prior, PRIOR)


@pytest.mark.parametrize("shape", [SHAPE, (1, 1, 1), (2, 0, 3)])
def test_hessian_eigen_matches_module(shape):
    h = symmetric_fields(shape, 10)
    values, vectors = vd.hessian_eigen(*h)
    expected_values, expected_vectors = direct_eigen(h)
    assert_same_bits(values, expected_values)
    assert_same_bits(vectors, expected_vectors)


def test_hessian_eigen_layout():
    """values[i] and vectors[i] are an eigenpair, largest eigenvalue first."""
    hzz, hyz, hyy, hxz, hxy, hxx = symmetric_fields((4, 5, 6), 20)
    values, vectors = vd.hessian_eigen(hzz, hyz, hyy, hxz, hxy, hxx)
    matrices = np.stack([np.stack([hzz, hyz, hxz]), np.stack([hyz, hyy, hxy]), np.stack([hxz, hxy, hxx])])
    matrices = np.moveaxis(matrices, (0, 1), (-2, -1)).astype(np.float64)
    np.testing.assert_allclose(values, np.moveaxis(np.linalg.eigvalsh(matrices)[..., ::-1], -1, 0), atol=1e-5)
    assert (values[0] >= values[1]).all() and (values[1] >= values[2]).all()
    for i in range(3):
        v = np.moveaxis(vectors[i], 0, -1).astype(np.float64)
        np.testing.assert_allclose(np.linalg.norm(v, axis=-1), 1, atol=1e-5)
        np.testing.assert_allclose(np.einsum("...ij,...j->...i", matrices, v), values[i][..., None] * v, atol=1e-4)


# ---- dask versions ----------------------------------------------------------------

CHUNKINGS = {
    "one chunk": SHAPE,
    "regular": (5, 6, 7),
    "uneven": ((3, 10), (5, 5, 7), (2, 17)),
    # Thinner than the element's half-extents along z and x: dask merges them.
    "thinner than the element": ((1,) * 13, (17,), (2,) * 9 + (1,)),
}


def assert_dask_matches(result, expected):
    assert isinstance(result, da.Array) and result.dtype == F32
    assert_same_bits(result.compute(scheduler="sync"), expected)


@pytest.mark.parametrize("statistic", ["average", "variance"])
@pytest.mark.parametrize("element", ["asymmetric", "ball2", "wider-than-z"])
@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_dask_matches_whole_volume(statistic, element, chunks):
    volume = da.from_array(VOLUME, chunks=CHUNKINGS[chunks])
    result = getattr(vd, statistic + "_dask")(volume, ELEMENTS[element])
    assert_dask_matches(result, direct(statistic, VOLUME, ELEMENTS[element], np.full(SHAPE, np.nan, F32)))


@pytest.mark.parametrize(
    "border",
    [
        pytest.param(-1.5, id="fill"),
        pytest.param(PRIOR, id="numpy"),
        pytest.param(da.from_array(PRIOR, chunks=(4, 9, 19)), id="dask, other chunks"),
        pytest.param(da.from_array(PRIOR.astype(np.float64), chunks=SHAPE), id="dask float64"),
    ],
)
@pytest.mark.parametrize("element", ["asymmetric", "wider-than-z"])
def test_dask_border(border, element):
    volume = da.from_array(VOLUME, chunks=CHUNKINGS["uneven"])
    prior = np.broadcast_to(np.asarray(border, F32), SHAPE)
    result = vd.average_dask(volume, ELEMENTS[element], border=border)
    assert_dask_matches(result, direct("average", VOLUME, ELEMENTS[element], prior))


def test_dask_accepts_numpy_and_other_dtypes():
    result = vd.variance_dask((VOLUME * 100).astype(np.int32), ASYMMETRIC)
    expected = direct("variance", (VOLUME * 100).astype(np.int32), ASYMMETRIC, np.full(SHAPE, np.nan, F32))
    assert_dask_matches(result, expected)


@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_hessian_eigen_dask_matches_whole_volume(chunks):
    h = symmetric_fields(SHAPE, 30)
    # hzz sets the blocks; the other components arrive with their own chunks.
    lazy = [da.from_array(h[0], chunks=CHUNKINGS[chunks])] + [da.from_array(c, chunks=(6, 6, 6)) for c in h[1:]]
    values, vectors = vd.hessian_eigen_dask(*lazy)
    assert values.shape == (3,) + SHAPE and vectors.shape == (3, 3) + SHAPE
    got_values, got_vectors = dask.compute(values, vectors, scheduler="sync")
    expected_values, expected_vectors = direct_eigen(h)
    assert_same_bits(got_values, expected_values)
    assert_same_bits(got_vectors, expected_vectors)


# ---- argument checks --------------------------------------------------------------

V456 = np.zeros((4, 5, 6), F32)
D456 = da.zeros((4, 5, 6), chunks=2, dtype=F32)
E333 = vd.box(3)


def unknown_chunks():
    return D456[D456[:, 0, 0] > -1]  # a boolean mask: lengths along z unknown


BAD_CALLS = [
    ("average", (V456[0], E333), {}, ValueError, r"^volume: expected a 3-D array \(z, y, x\), got a 2-D array of shape \(5, 6\)$"),
    ("variance", (V456.astype(np.complex64), E333), {}, TypeError, r"^volume: expected an array of real numbers, got complex64 array of shape \(4, 5, 6\)$"),
    ("average", ("text", E333), {}, TypeError, r"^volume: expected an array of real numbers, got <U4 array of shape \(\)$"),
    ("average", (V456, np.ones((3, 2, 3))), {}, ValueError, r"^element: extents must be odd so that the element has a centre, got shape \(3, 2, 3\)$"),
    ("average", (V456, np.ones((3, 3))), {}, ValueError, r"^element: expected a 3-D array \(z, y, x\), got a 2-D array of shape \(3, 3\)$"),
    ("average", (V456, E333), {"border": np.zeros((4, 5, 5))}, ValueError, r"^border: expected a fill value or an array of the volume's shape \(4, 5, 6\), got float64 array of shape \(4, 5, 5\)$"),
    ("variance", (V456, E333), {"border": "zero"}, TypeError, r"^border: expected a real number or an array of real numbers, got object of type str$"),
    ("ball", (-1,), {}, ValueError, r"^radius: expected a non-negative integer, got -1$"),
    ("ball", (1.5,), {}, TypeError, r"^radius: expected a non-negative integer, got 1\.5$"),
    ("box", (2,), {}, ValueError, r"^shape: expected an odd positive integer or three of them, got 2$"),
    ("box", ((3, 3),), {}, ValueError, r"^shape: expected an odd positive integer or three of them, got \(3, 3\)$"),
    ("hessian_eigen", (V456, V456, V456[:, :, :5], V456, V456, V456), {}, ValueError, r"^hyy: expected the shape of hzz \(4, 5, 6\), got float32 array of shape \(4, 5, 5\)$"),
    ("hessian_eigen", (V456[0],) + (V456,) * 5, {}, ValueError, r"^hzz: expected a 3-D array"),
    ("average_dask", (D456[None], E333), {}, ValueError, r"^volume: expected a 3-D array \(z, y, x\), got a 4-D array of shape \(1, 4, 5, 6\)$"),
    ("variance_dask", (D456, np.ones((1, 1, 4))), {}, ValueError, r"^element: extents must be odd"),
    ("average_dask", (D456, E333), {"border": D456[:3]}, ValueError, r"^border: expected a fill value or an array of the volume's shape \(4, 5, 6\), got float32 dask array of shape \(3, 5, 6\)$"),
    ("average_dask", (D456.astype(np.complex64), E333), {}, TypeError, r"^volume: expected an array of real numbers, got complex64 dask array"),
    ("average_dask", (unknown_chunks(), E333), {}, ValueError, r"^volume: the chunk sizes are unknown \(shape \(nan, 5, 6\)\); call compute_chunk_sizes\(\) on it first$"),
    ("hessian_eigen_dask", (D456,) * 5 + (D456[:, :4],), {}, ValueError, r"^hxx: expected the shape of hzz \(4, 5, 6\), got float32 dask array of shape \(4, 4, 6\)$"),
]


@pytest.mark.parametrize(
    "function, args, kwargs, error, message", BAD_CALLS, ids=["%d-%s" % (i, c[0]) for i, c in enumerate(BAD_CALLS)]
)
def test_bad_arguments(function, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        getattr(vd, function)(*args, **kwargs)


def test_import_warns_and_names_the_replacement():
    assert import_shim().average is not None


def test_module_keeps_its_three_functions():
    assert sorted(n for n in dir(voxkern) if not n.startswith("__")) == ["average", "hessian", "variance"]


# ---- dask.distributed with worker processes ---------------------------------------


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=":0",  # older distributed serves on 8787 even with None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def test_distributed_worker_processes(client):
    worker_pids = set(client.run(os.getpid).values())
    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    volume = da.from_array(VOLUME, chunks=(5, 9, 10))
    element = vd.ball(1)
    h = symmetric_fields(SHAPE, 40)
    values, vectors = vd.hessian_eigen_dask(*[da.from_array(c, chunks=(7, 9, 10)) for c in h])
    mean, var, values, vectors = client.gather(
        client.compute([vd.average_dask(volume, element, border=0.0), vd.variance_dask(volume, element), values, vectors])
    )
    assert_same_bits(mean, direct("average", VOLUME, element, np.zeros(SHAPE, F32)))
    assert_same_bits(var, direct("variance", VOLUME, element, np.full(SHAPE, np.nan, F32)))
    expected_values, expected_vectors = direct_eigen(h)
    assert_same_bits(values, expected_values)
    assert_same_bits(vectors, expected_vectors)

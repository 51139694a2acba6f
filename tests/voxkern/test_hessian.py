"""hessian: the documented examples, the mathematics against numpy.linalg.eigh,
and bit-for-bit agreement with the plain voxel loop over the same solver."""
import numpy as np
import pytest

import _voxkern_reference as reference
import voxkern
from oracle import F32, assert_bits_equal

# Lower-triangle entries and their parameter positions: hzz, hyz, hyy, hxz, hxy, hxx.
LOWER = {"zz": 0, "yz": 3, "yy": 4, "xz": 6, "xy": 7, "xx": 8}
UPPER = {"zy": 1, "zx": 2, "yx": 5}
OUTPUTS = ["A", "B", "C", "Az", "Ay", "Ax", "Bz", "By", "Bx", "Cz", "Cy", "Cx"]


def inputs_from(entries, shape):
    """The nine input arrays, from a dict of entry name -> values."""
    arrays = [np.zeros(shape, F32) for _ in range(9)]
    for name, value in entries.items():
        position = LOWER.get(name, UPPER.get(name))
        arrays[position] = np.broadcast_to(np.asarray(value, F32), shape).copy()
    return arrays


def run(inputs, prior=-7.0):
    outs = [np.full(inputs[0].shape, prior, F32) for _ in OUTPUTS]
    assert voxkern.hessian(*inputs, *outs) is None
    return dict(zip(OUTPUTS, outs))


def one(entries):
    out = run(inputs_from(entries, (1, 1, 1)))
    return {k: float(v.ravel()[0]) for k, v in out.items()}


R = float(F32(1 / np.sqrt(2)))


@pytest.mark.parametrize(
    "entries, expected",
    [
        ({"zz": 1, "yy": 3, "xx": 2}, dict(A=3, B=2, C=1, Az=0, Ay=1, Ax=0, Bz=0, By=0, Bx=1, Cz=1, Cy=0, Cx=0)),
        ({"zz": 3, "yy": 2, "xx": 1}, dict(A=3, B=2, C=1, Az=1, Ay=0, Ax=0, Bz=0, By=1, Bx=0, Cz=0, Cy=0, Cx=1)),
        ({"zz": -1, "yy": -3, "xx": -2}, dict(A=-1, B=-2, C=-3, Az=1, Ay=0, Ax=0, Bz=0, By=0, Bx=1, Cz=0, Cy=1, Cx=0)),
        ({}, dict(A=0, B=0, C=0, Az=0, Ay=0, Ax=1, Bz=0, By=1, Bx=0, Cz=1, Cy=0, Cx=0)),
    ],
    ids=["diag-132", "diag-321", "negative", "zero"],
)
def test_documented_diagonal(entries, expected):
    assert one(entries) == expected


@pytest.mark.parametrize("upper", [{}, {"zy": 100, "zx": -7, "yx": 42}], ids=["plain", "garbage-upper"])
def test_documented_coupled(upper):
    got = one(dict({"zz": 2, "yy": 2, "yz": 1, "xx": 5}, **upper))
    assert (got["A"], got["B"], got["C"]) == (5, 3, 1)
    assert got["Az"] == got["Ay"] == 0 and abs(got["Ax"]) == 1
    assert got["Bz"] == got["By"] and abs(got["Bz"]) == R and got["Bx"] == 0
    assert got["Cz"] == -got["Cy"] and abs(got["Cz"]) == R and got["Cx"] == 0


def test_upper_triangle_is_never_read():
    shape = (3, 4, 5)
    rng = np.random.default_rng(0)
    entries = {k: rng.normal(size=shape) for k in LOWER}
    plain = run(inputs_from(entries, shape))
    garbage = inputs_from(entries, shape)
    for position in UPPER.values():
        garbage[position] = np.full((1,), np.nan, F32)  # one element, never indexed
    for k, v in run(garbage).items():
        assert_bits_equal(v, plain[k])


def test_matches_eigh():
    rng = np.random.default_rng(1)
    shape = (6, 7, 8)
    entries = {k: rng.normal(size=shape) * 10 for k in LOWER}
    out = run(inputs_from(entries, shape))
    n = np.prod(shape)
    m = np.zeros((n, 3, 3))
    for (r, c), key in {(0, 0): "zz", (1, 0): "yz", (1, 1): "yy", (2, 0): "xz", (2, 1): "xy", (2, 2): "xx"}.items():
        m[:, r, c] = m[:, c, r] = entries[key].astype(F32).ravel()
    w, v = np.linalg.eigh(m)
    values = np.stack([out[k].ravel() for k in "ABC"], axis=1)
    assert (values[:, 0] >= values[:, 1]).all() and (values[:, 1] >= values[:, 2]).all()
    np.testing.assert_allclose(values, w[:, ::-1], rtol=1e-5, atol=1e-4)
    vectors = np.stack([np.stack([out[e + c].ravel() for c in "zyx"], axis=1) for e in "ABC"], axis=2)
    gram = np.einsum("nki,nkj->nij", vectors.astype(np.float64), vectors.astype(np.float64))
    np.testing.assert_allclose(gram, np.broadcast_to(np.eye(3), gram.shape), atol=1e-6)
    # each column is an eigenvector of its eigenvalue
    residual = np.einsum("nij,nj->ni", m, vectors[:, :, 0]) - values[:, :1] * vectors[:, :, 0]
    assert np.abs(residual).max() < 1e-4 * np.abs(m).max()


def adversarial(shape):
    """Matrices that stress the solver, one kind per block of voxels."""
    rng = np.random.default_rng(2)
    n = int(np.prod(shape))
    e = {k: rng.normal(size=n) for k in LOWER}
    blocks = np.array_split(np.arange(n), 8)
    for k in LOWER:  # repeated eigenvalues: a multiple of the identity
        e[k][blocks[0]] = 0.0
    e["zz"][blocks[0]] = e["yy"][blocks[0]] = e["xx"][blocks[0]] = 2.5
    for k in ("yz", "xz", "xy"):  # diagonal
        e[k][blocks[1]] = 0.0
    for k in LOWER:  # zero matrix
        e[k][blocks[2]] = 0.0
    for k in LOWER:
        e[k][blocks[3]] *= 1e30
        e[k][blocks[4]] *= 1e-30
    e["yz"][blocks[5]] = np.nan
    e["xx"][blocks[6][::2]] = np.inf
    e["xy"][blocks[6][1::2]] = -np.inf
    # two equal eigenvalues with coupling: diag(1, 1, 3) rotated
    e["zz"][blocks[7]], e["yy"][blocks[7]], e["yz"][blocks[7]] = 2.0, 2.0, 1.0
    return {k: v.reshape(shape) for k, v in e.items()}


@pytest.mark.parametrize("shape", [(1, 1, 1), (4, 5, 6), (9, 17, 33)])
@pytest.mark.parametrize("kind", ["random", "adversarial"])
def test_matches_plain_loop(shape, kind):
    entries = adversarial(shape) if kind == "adversarial" else {
        k: np.random.default_rng(3).normal(size=shape) for k in LOWER
    }
    inputs = inputs_from(entries, shape)
    inputs[1] = np.full(shape, 1e30, F32)  # garbage in the upper triangle
    plain = [np.full(shape, -7, F32) for _ in OUTPUTS]
    reference.hessian(inputs, plain, engine="plain")
    for k, got in run(inputs).items():
        assert_bits_equal(got, plain[OUTPUTS.index(k)])


def test_in_place_and_shared_outputs():
    shape = (2, 3, 50)
    rng = np.random.default_rng(4)
    entries = {k: rng.normal(size=shape) for k in LOWER}
    expected = run(inputs_from(entries, shape))
    # outputs written over the inputs, element for element
    inputs = inputs_from(entries, shape)
    outs = [inputs[LOWER[k]] for k in ("zz", "yz", "yy", "xz", "xy", "xx")] + [
        np.zeros(shape, F32) for _ in range(6)
    ]
    voxkern.hessian(*inputs, *outs)
    for k, got in zip(OUTPUTS, outs):
        assert_bits_equal(got, expected[k])
    # one array for several outputs keeps the last of them in mapping order
    shared = np.zeros(shape, F32)
    voxkern.hessian(*inputs_from(entries, shape), *([shared] * 12))
    assert_bits_equal(shared, expected["Cx"])


def test_more_than_three_axes_uses_leading_voxels():
    rng = np.random.default_rng(5)
    entries = {k: rng.normal(size=(2, 3, 4, 2)) for k in LOWER}
    inputs = inputs_from(entries, (2, 3, 4, 2))
    outs = [np.full((2, 3, 4, 2), -7, F32) for _ in OUTPUTS]
    voxkern.hessian(*inputs, *outs)
    flat = run([a.reshape(-1)[:24].reshape(2, 3, 4).copy() for a in inputs])
    for k, got in zip(OUTPUTS, outs):
        assert_bits_equal(got.reshape(-1)[:24], flat[k].ravel())
        assert (got.reshape(-1)[24:] == -7).all()


def test_no_voxels():
    inputs = [np.zeros((0, 4, 5), F32) for _ in range(9)]
    outs = [np.zeros((1,), F32) for _ in OUTPUTS]
    assert voxkern.hessian(*inputs, *outs) is None
    assert all(o[0] == 0 for o in outs)


def test_overflowing_eigenvalue_is_infinite():
    got = one({"zz": 3e38, "yy": 3e38, "yz": 3e38})
    assert got["A"] == np.inf and got["C"] == 0

"""The closed-form eigenvalues of the eigenvalues-only paths (hessian_eigen
with vectors=False, hessian_eigenvalues, the feature stack's eigenvalue
channels): within 8 float32 units of the Frobenius norm of float64
numpy.linalg.eigvalsh of the float32 matrices, largest first, NaN for a matrix
with a NaN or an infinity, the same bits on every instruction set and thread
count; and solver="qr", the QR solver's bits."""
import numpy as np
import pytest

import voxkit
from oracle import assert_bits_equal
from voxkit import _core
from voxkit_cases import awkward

F32 = np.float32
LOWER = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))
COUNT = 4000


def rotated(eigenvalues, seed):
    """Symmetric matrices Q diag(e) Q' for random rotations Q, rounded to float32."""
    rng = np.random.default_rng(seed)
    e = np.broadcast_to(np.asarray(eigenvalues, np.float64), (COUNT, 3))
    q, _ = np.linalg.qr(rng.normal(size=(COUNT, 3, 3)))
    return np.einsum("nij,nj,nkj->nik", q, e, q).astype(F32)


def diagonal(eigenvalues, seed):
    rng = np.random.default_rng(seed)
    e = np.broadcast_to(np.asarray(eigenvalues, np.float64), (COUNT, 3))
    return np.stack([np.diag(rng.permutation(d)) for d in e]).astype(F32)


def random(seed, spread=0.0):
    rng = np.random.default_rng(seed)
    m = rng.normal(size=(COUNT, 3, 3))
    return (m * np.exp(rng.uniform(-spread, spread, size=(COUNT, 1, 1)))).astype(F32)


def fields():
    """(COUNT, 3, 3) float32 matrices, of which the lower triangle is read."""
    return {
        "random": random(1),
        "random, 1e-30 .. 1e30": random(2, 69.0),
        "two equal": rotated([1.0, 1.0, -2.0], 3),
        "two equal, the larger": rotated([3.0, 1.0, 1.0], 4),
        "three equal": rotated([2.5, 2.5, 2.5], 5),
        "three equal, exact": diagonal([7.0, 7.0, 7.0], 6),
        "nearly equal": rotated([1.0, 1.0 + 1e-6, 1.0 - 1e-6], 7),
        "one zero": rotated([1.0, 0.0, -0.5], 8),
        "two zeros": rotated([0.0, 0.0, 1e-3], 9),
        "all zero": np.zeros((COUNT, 3, 3), F32),
        "tiny": rotated([1.0, 1e-30, -1e-30], 10),
        "subnormal": rotated([1e-40, 1e-41, -1e-40], 11),
        "smallest subnormals": diagonal([1e-45, 0.0, -3e-45], 12),
        "huge": rotated([1e30, -1e30, 1.0], 13),
        "huge, two equal": rotated([1e30, 1e30, -2e30], 14),
        "near the float32 limit": rotated([1e38, -5e37, 3e37], 15),
        "integers": np.random.default_rng(16).integers(-4, 5, size=(COUNT, 3, 3)).astype(F32),
        "diagonal, 1e-30 to 1e30": diagonal([1e-30, 1e30, 1.0], 17),
    }


def six_of(matrices, shape=None):
    shape = shape or (1, 1, len(matrices))
    return [np.ascontiguousarray(matrices[:, a, b]).reshape(shape) for a, b in LOWER]


def float64_eigenvalues(matrices):
    """numpy.linalg.eigvalsh of the float32 lower triangles in float64, largest first, (3, n)."""
    m = np.tril(matrices.astype(np.float64))
    m = m + np.swapaxes(np.tril(m, -1), 1, 2)
    return np.linalg.eigvalsh(m)[:, ::-1].T, np.sqrt((m * m).sum(axis=(1, 2)))


def unit(norm):
    """The spacing of float32 numbers at norm (the subnormals' below 2**-126)."""
    with np.errstate(divide="ignore"):
        exponent = np.floor(np.log2(norm))
    return 2.0 ** np.maximum(exponent - 23, -149)


def solved(six, threads=1, solver="closed"):
    return voxkit.hessian_eigen(six, order="lower", vectors=False, solver=solver, threads=threads)


@pytest.mark.parametrize("name", sorted(fields()))
def test_within_8_float32_units_of_the_norm_of_float64_eigvalsh(name, core_isa):
    matrices = fields()[name]
    expected, norm = float64_eigenvalues(matrices)
    for threads in (1, 3):
        got = solved(six_of(matrices), threads).reshape(3, -1)
        error = np.abs(got.astype(np.float64) - expected) / unit(norm)
        assert np.nanmax(error) <= 8, "%s threads=%d: %.2f units" % (core_isa, threads, np.nanmax(error))
        assert not np.isnan(got).any()
        assert np.all(got[0] >= got[1]) and np.all(got[1] >= got[2]), "largest first"


def test_the_same_bits_on_every_instruction_set_and_thread_count(core_isa):
    """Every field together, shuffled into one volume whose rows end on partial batches."""
    matrices = np.concatenate(list(fields().values()))
    matrices = matrices[np.random.default_rng(20).permutation(len(matrices))][: 17 * 19 * 23]
    six = six_of(matrices, (17, 19, 23))
    _core.environment._force_isa("baseline")
    try:
        expected = solved(six, 1)
    finally:
        _core.environment._force_isa(core_isa)
    for threads in (1, 3):
        assert_bits_equal(solved(six, threads), expected, what="%s threads=%d" % (core_isa, threads))


def closed_form_in_numpy(six):
    """The closed form's operations in NumPy float64, one by one (hessianLanes.inc)."""
    start = (9.641600029377136e-05, 1.9743028701747065e-05, 0.0011933465277260936, 0.008191553078793051,
             0.11111383983106461)
    a00, a10, a11, a20, a21, a22 = (c.astype(np.float64) for c in six)
    with np.errstate(all="ignore"):
        m = ((a00 + a11) + a22) * (1.0 / 3.0)
        b00, b11, b22 = a00 - m, a11 - m, a22 - m
        tau = ((b00 + b11) + b22) * (1.0 / 3.0)
        b00, b11, b22, m = b00 - tau, b11 - tau, b22 - tau, m + tau
        off = (a10 * a10 + a20 * a20) + a21 * a21
        s2 = (((b00 * b00 + b11 * b11) + b22 * b22) + 2.0 * off) * (1.0 / 6.0)
        s = np.sqrt(s2)
        det = b00 * (b11 * b22 - a21 * a21) - a10 * (a10 * b22 - a21 * a20) + a20 * (a10 * a21 - b11 * a20)
        r = det / (2.0 * (s2 * s))
        rho = np.where(s2 > 0, np.abs(r), 0.0)
        k = 2.0 * (1.0 - rho)
        k = np.where(k > 0, k, 0.0)
        w = k * ((((start[0] * k + start[1]) * k + start[2]) * k + start[3]) * k + start[4])
        g = (w * (w - 3.0)) * (w - 3.0) - k
        g1 = 3.0 * ((w - 3.0) * (w - 1.0))
        w = w - (g * g1) / (g1 * g1 - 0.5 * (g * (6.0 * w - 12.0)))
        t1 = 2.0 - w
        root = np.sqrt(3.0 * (w * (4.0 - w)))
        t2, t3 = (root - t1) * 0.5, -((root + t1) * 0.5)
        neg = r < 0
        t = [np.where(neg, -t3, t1), np.where(neg, -t2, t2), np.where(neg, -t1, t3)]
        finite = np.isfinite(a00 + a10 + a11 + a20 + a21 + a22)
        return np.stack([np.where(finite, m + s * x, np.nan).astype(F32) for x in t])


@pytest.mark.parametrize("name", ["random", "random, 1e-30 .. 1e30", "two equal", "subnormal", "huge", "all zero"])
def test_the_bits_of_the_closed_form_operation_by_operation(name, core_isa):
    six = six_of(fields()[name])
    assert_bits_equal(solved(six), closed_form_in_numpy(six), what=core_isa)


def test_nan_in_nan_out(core_isa):
    """A NaN or an infinity in any component makes all three eigenvalues NaN, and
    only those of its own matrix."""
    shape = (3, 7, 11)
    six = [awkward(shape, 30 + i) for i in range(6)]
    finite = np.all([np.isfinite(c) for c in six], axis=0)
    assert 0 < finite.sum() < finite.size
    got = solved(six, 3)
    assert np.isnan(got[:, ~finite]).all()
    assert not np.isnan(got[:, finite]).any()
    # The finite matrices give what they give on their own.
    alone = solved([np.ascontiguousarray(c[finite]).reshape(1, 1, -1) for c in six])
    assert_bits_equal(got[:, finite], alone.reshape(3, -1))


@pytest.mark.parametrize("length", [1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 40])
def test_every_length_gives_the_bits_of_a_long_call(length, core_isa):
    """The voxels after a range's last whole batch (a batch padded with zeros)."""
    matrices = random(40, 20.0)[:64]
    six = six_of(matrices)
    whole = solved(six)
    part = solved([np.ascontiguousarray(c[..., 64 - length :]) for c in six])
    assert_bits_equal(part, whole[..., 64 - length :])


@pytest.mark.parametrize("sigma", [1.0, 1.7])
def test_every_eigenvalues_only_path_is_the_closed_form(sigma, core_isa):
    """hessian_eigenvalues (fused), the stack's channels and hessian_eigen(vectors=False) of the Hessian."""
    volume = awkward((9, 10, 11), 41)
    h = voxkit.hessian(volume, sigma, mode="mirror")
    expected = voxkit.hessian_eigen(h, vectors=False)
    for threads in (1, 3):
        got = voxkit.hessian_eigenvalues(volume, sigma, mode="mirror", threads=threads)
        assert_bits_equal(got, expected, what="%s threads=%d" % (core_isa, threads))
    stack, _ = voxkit.features(volume, [sigma], ["hessian_eigenvalues", "structure_tensor_eigenvalues"], mode="mirror")
    assert_bits_equal(stack[:3], expected)
    tensor = voxkit.hessian_eigen(voxkit.structure_tensor(volume, sigma, 0.5 * sigma, mode="mirror"), vectors=False)
    assert_bits_equal(stack[3:], tensor)


def test_solver_qr_is_the_qr_solvers_bits(core_isa):
    volume = awkward((8, 9, 10), 42)
    h = voxkit.hessian(volume, 1.3)
    values, _ = voxkit.hessian_eigen(h)
    assert_bits_equal(voxkit.hessian_eigen(h, vectors=False, solver="qr"), values, nan_payloads=True)
    assert_bits_equal(voxkit.hessian_eigenvalues(volume, 1.3, solver="qr"), values, nan_payloads=True)
    stack, _ = voxkit.features(volume, [1.3], ["hessian_eigenvalues"], solver="qr")
    assert_bits_equal(stack, values, nan_payloads=True)


@pytest.mark.parametrize("call", [
    lambda v, h: voxkit.hessian_eigen(h, vectors=False, solver="eigh"),
    lambda v, h: voxkit.hessian_eigen(h, solver=None),
    lambda v, h: voxkit.hessian_eigenvalues(v, 1.0, solver="QR"),
    lambda v, h: voxkit.features(v, [1.0], solver="fast"),
    lambda v, h: voxkit._core.eigen.eigenvalues(list(h), [np.empty_like(v) for _ in range(3)], solver="jacobi"),
])
def test_an_unknown_solver_is_refused(call):
    volume = np.ones((4, 5, 6), F32)
    with pytest.raises(ValueError, match=r"^solver: expected 'closed' or 'qr', got"):
        call(volume, voxkit.hessian(volume, 1.0))


@pytest.mark.parametrize("solver", ["closed", "qr"])
@pytest.mark.parametrize("chunks", [(4, 5, 6), (9, 3, 11)])
def test_dask_chunking_gives_the_same_bits(solver, chunks):
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    volume = awkward((9, 10, 11), 44)
    lazy = da.from_array(volume, chunks=chunks)
    expected = voxkit.hessian_eigenvalues(volume, 1.2, solver=solver)
    got = voxkit.hessian_eigenvalues_dask(lazy, 1.2, solver=solver).compute(scheduler="sync")
    assert_bits_equal(got, expected, nan_payloads=solver == "closed")
    names = ["structure_tensor_eigenvalues", "hessian_eigenvalues"]
    stack, _ = voxkit.features(volume, [0.8], names, solver=solver)
    lazy_stack, _ = voxkit.features_dask(lazy, [0.8], names, solver=solver)
    assert_bits_equal(lazy_stack.compute(scheduler="sync"), stack, nan_payloads=solver == "closed")

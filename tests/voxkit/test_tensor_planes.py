"""The structure tensor in one compiled pass (tensor_planes): the gradient and
its products formed plane by plane into a ring of product planes, each smoothed
from the ring; slabs of planes, the ring's slots reused and, for a volume of
few large planes, bands of rows. Bit for bit the composition of
scipy.ndimage calls, on every instruction set and thread count; and the
scratch of every Gaussian filter within the input's bytes."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxkit
from oracle import assert_bits_equal
from voxkit import _core
from voxkit._base import checks as _checks
from voxkit._engine import separable as _separable
from voxkit_cases import awkward

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

F32 = np.float32
CVAL = 0.2
PAIRS = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))
GRADIENT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))

# (shape, mode, sigma, rho): slabs of whole planes, the ring's slots reused
# (40 planes of 128 x 128, rho 0.5: slabs of a few planes), "wrap" reading the
# last planes for the first slab and the first for the last, a volume of
# fewer planes than rho's reach, and volumes of two or three large planes in
# bands of rows (the ring of whole planes would exceed half the input).
CASES = [
    ((40, 128, 128), "reflect", 1.0, 0.5),
    ((40, 128, 128), "wrap", (1.0, 0.7, 1.3), 0.5),
    ((3, 40, 41), "mirror", 1.0, 3.0),
    ((2, 700, 1500), "constant", 1.0, 2.0),
    ((3, 900, 1000), "nearest", 1.0, (1.0, 2.0, 1.5)),
    ((2, 700, 1500), "wrap", 1.0, 2.0),
]


def _scipy_tensor(volume, mode, sigma, rho):
    g = [ndimage.gaussian_filter(volume, sigma, order=o, output=F32, mode=mode, cval=CVAL) for o in GRADIENT]
    with np.errstate(all="ignore"):
        return [ndimage.gaussian_filter(g[b] * g[a], rho, output=F32, mode=mode, cval=CVAL) for a, b in PAIRS]


@pytest.fixture(scope="module", params=CASES, ids=lambda c: "%s-%s" % ("x".join(map(str, c[0])), c[1]))
def case(request):
    shape, mode, sigma, rho = request.param
    volume = awkward(shape, 31) if shape[0] * shape[1] * shape[2] < 10**5 else (
        np.random.default_rng(7).standard_normal(shape, dtype=F32))
    expected = _scipy_tensor(volume, mode, sigma, rho)
    values = voxkit.hessian_eigen(expected, order="lower", vectors=False, threads=1)
    return volume, mode, sigma, rho, expected, values


def _args(volume, mode, sigma, rho, threads):
    inner = _checks.filter_args(sigma, None, mode, CVAL, 4.0, "scipy", threads, None, ndim=volume.ndim)
    outer = _checks.filter_args(_checks.check_rho(rho, 3), None, mode, CVAL, 4.0, "scipy", threads, None, False, 3)
    return inner, outer


@pytest.mark.parametrize("threads", [1, 3])
def test_the_tensor_is_the_scipy_composition(case, threads, core_isa):
    volume, mode, sigma, rho, expected, _ = case
    got = voxkit.structure_tensor(volume, sigma, rho, mode=mode, cval=CVAL, kernels="scipy", threads=threads)
    for (a, b), part, want in zip(PAIRS, got, expected):
        assert_bits_equal(part, want, what="%s threads=%d pair %s" % (core_isa, threads, (a, b)))


@pytest.mark.parametrize("threads", [1, 3])
def test_the_eigenvalues_are_hessian_eigens_of_that_tensor(case, threads, core_isa):
    volume, mode, sigma, rho, _, values = case
    inner, outer = _args(volume, mode, sigma, rho, threads)
    got = np.full((3,) + volume.shape, 7.0, F32)
    assert _separable.tensor_planes(volume, inner, outer, values=got)
    assert_bits_equal(got, values, nan_payloads=True, what="%s threads=%d" % (core_isa, threads))


def test_the_stack_takes_the_one_pass_with_the_same_bits(monkeypatch):
    volume = awkward((9, 11, 13), 5)
    names = ("structure_tensor_eigenvalues", "laplace")
    fused, _ = voxkit.features(volume, (0.8, 1.6), names, mode="nearest", threads=3)
    calls = []
    real = voxkit._kernels.compiled.tensor_planes
    monkeypatch.setattr(voxkit._kernels.compiled, "tensor_planes", lambda *a, **k: calls.append(1) or real(*a, **k))
    voxkit.features(volume, (0.8, 1.6), names, mode="nearest", threads=3)
    assert len(calls) == 2
    monkeypatch.setattr(voxkit._kernels.compiled, "tensor_planes", lambda *a, **k: False)
    apart, _ = voxkit.features(volume, (0.8, 1.6), names, mode="nearest", threads=3)
    assert_bits_equal(fused, apart, nan_payloads=True)


def test_out_is_written_directly():
    volume = awkward((6, 7, 8), 9)
    out = np.full((6,) + volume.shape, np.nan, F32)
    s = voxkit.structure_tensor(volume, 1.0, 1.5, out=out)
    assert all(np.shares_memory(part, out) for part in s)
    assert_bits_equal(out, _scipy_tensor(volume, "reflect", 1.0, 1.5), what="out")


def test_the_compiled_call_refuses_two_targets_and_stores_nothing_for_other_kernels():
    volume = np.ones((4, 5, 6), F32)
    inner, outer = _args(volume, "reflect", 1.0, 1.0, 1)
    table = _separable.kernel_table(inner, GRADIENT, volume.shape)
    smooth = _separable.kernel_table(outer, _separable.SMOOTH, volume.shape)
    tensor, values = np.zeros((6,) + volume.shape, F32), np.zeros((3,) + volume.shape, F32)
    with pytest.raises(ValueError, match="^targets: expected tensor or values, not both$"):
        _core.gaussian.tensor_planes(volume, table, smooth, "reflect", tensor=tensor, values=values)
    with pytest.raises(ValueError, match="^targets: expected the volume's 4 planes, got 3$"):
        _core.gaussian.tensor_planes(volume, table, smooth, "reflect", values=np.zeros((3, 3, 5, 6), F32))
    # A derivative kernel that is not antisymmetric, or a smoothing that is
    # not symmetric: nothing is stored (the caller takes the separate passes).
    def bent(weights, axis, order):
        found = [list(a) for a in weights]
        found[axis][order] = found[axis][order] + np.linspace(0.0, 0.25, len(found[axis][order]))
        return found

    for inner_weights, outer_weights in ((bent(table, 2, 1), smooth), (table, bent(smooth, 1, 0))):
        out = np.full((6,) + volume.shape, 7.0, F32)
        assert not _core.gaussian.tensor_planes(volume, inner_weights, outer_weights, "reflect", tensor=out)
        assert (out == 7.0).all()


MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    import voxkit

    shape = tuple(int(n) for n in sys.argv[1:])
    volume = np.random.default_rng(0).standard_normal(shape, dtype=np.float32)
    names = ("gaussian", "laplace", "gradient_magnitude", "structure_tensor_eigenvalues", "hessian_eigenvalues")
    width = sum(len(shape) if n.endswith("eigenvalues") else 1 for n in names)
    calls = [
        ("gaussian", 1, lambda out: voxkit.gaussian(volume, 2.0, out=out[0], threads=8)),
        ("gaussian_laplace", 1, lambda out: voxkit.gaussian_laplace(volume, 2.0, out=out[0], threads=8)),
        ("hessian_eigenvalues", len(shape), lambda out: voxkit.hessian_eigenvalues(volume, 2.0, out=out, threads=8)),
        ("structure_tensor", 3 * len(shape) - 3, lambda out: voxkit.structure_tensor(volume, 1.0, 2.0, out=out,
                                                                                        threads=8)),
        ("tensor eigenvalues", len(shape), lambda out: voxkit.features(
            volume, (2.0,), ("structure_tensor_eigenvalues",), out=out, threads=8)),
        ("features", width, lambda out: voxkit.features(volume, (2.0,), names, out=out, threads=8)),
    ]
    # Outputs whose every page is touched, all before the measurements.
    outs = [np.ones((k,) + shape, np.float32) for _, k, _ in calls]
    small = volume[tuple(slice(0, 8) for _ in shape)].copy()
    voxkit.features(small, (2.0,), names, threads=8)  # the module, the threads
    grown = {}
    for (name, _, call), out in zip(calls, outs):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        call(out)
        grown[name] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / volume.nbytes
    print(json.dumps(grown))
    """
)


@pytest.mark.parametrize("shape", [(2, 2048, 2052), (2048, 2052)], ids=str)
def test_scratch_stays_within_the_input_at_eight_threads(shape):
    # Beyond input and output (out= given): a few planes or bands of rows per
    # thread that gets work, and the tensor's ring. A volume of two large
    # planes is the hard case: whole planes of z results or products per
    # thread would be several times the input. Peak RSS only grows, so each
    # call is measured against the peak before it.
    # Under AddressSanitizer (./dev.sh asan) freed blocks wait in a
    # quarantine of up to 256 MiB before their memory is reused: none here.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0") if o)
    found = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT] + [str(n) for n in shape],
                           capture_output=True, text=True, timeout=600, env=dict(os.environ, ASAN_OPTIONS=asan))
    assert found.returncode == 0, found.stderr
    grown = json.loads(found.stdout.strip().splitlines()[-1])
    assert max(grown.values()) <= 1.0, grown

"""The compiled correlation passes under voxkit.hessian: each pass is
scipy.ndimage.correlate1d with a float32 output, bit for bit, NaN payloads and
signs included, on every instruction set this CPU has and at every thread
count; every border mode, kernel form and axis, lines shorter than the kernel."""
import numpy as np
import pytest

import voxkit
from voxkit import _core
from voxkit._kernels import weights as _weights
from oracle import assert_bits_equal
from voxkit_cases import awkward

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

F32 = np.float32
MODES = ["constant", "nearest", "reflect", "mirror", "wrap"]
# Not a float32: a cval rounded to float32 on the way would show.
CVAL = 0.1


def weight_sets():
    """(name, float64 weights): both kernel sets, orders 0-2 (symmetric and
    antisymmetric), and a general kernel."""
    sets = []
    for sigma in (0.7, 1.3, 5.0):
        for order in range(3):
            for kernels in ("exact", "scipy"):
                sets.append(("%s-s%g-o%d" % (kernels, sigma, order), _weights.weights(sigma, order, 4.0, kernels)))
    sets.append(("general", np.random.default_rng(3).normal(size=9)))
    # Symmetric and antisymmetric only within scipy's tolerance of DBL_EPSILON.
    nearly = _weights.weights(1.0, 2, 4.0) + np.where(np.arange(9) < 4, 1e-17, 0.0)
    sets.append(("nearly-symmetric", nearly))
    return sets


WEIGHTS = weight_sets()
# Lines of one, two and three voxels, lines shorter than the radius (5.0 * 4
# = 20), and longer ones with lengths no multiple of any vector width.
SHAPES = [(1, 2, 3), (3, 2, 1), (2, 7, 19), (23, 5, 11)]


def scipy_pass(volume, weights, axis, mode, cval=CVAL):
    return ndimage.correlate1d(volume, weights, axis=axis, output=F32, mode=mode, cval=cval)


def assert_identical(actual, expected, what):
    assert_bits_equal(actual, expected, nan_payloads=True, what=what)


@pytest.fixture(scope="module")
def volumes():
    return [awkward(shape, seed) for seed, shape in enumerate(SHAPES)]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("mode", MODES)
def test_a_pass_is_scipys_correlate1d(volumes, mode, core_isa, threads):
    for volume in volumes:
        for name, weights in WEIGHTS:
            for axis in range(3):
                out = np.full(volume.shape, -7.0, F32)
                _core.gaussian.correlate1d(volume, out, weights, axis, mode, CVAL, threads=threads)
                what = "%s shape %s axis %d" % (name, volume.shape, axis)
                assert_identical(out, scipy_pass(volume, weights, axis, mode), what)


@pytest.fixture(scope="module")
def big():
    # Enough work per call that it really runs on three threads.
    return awkward((40, 52, 75), 11)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_threads_and_instruction_sets_on_a_larger_volume(big, axis, core_isa):
    weights = _weights.weights(2.0, 1, 4.0)
    expected = scipy_pass(big, weights, axis, "mirror")
    seen = []
    out = np.empty_like(big)
    _core.gaussian.correlate1d(big, out, weights, axis, "mirror", CVAL, threads=3, progress=seen.append)
    assert_identical(out, expected, "watched")
    assert seen[-1] == 1.0 and seen == sorted(seen)


def test_an_output_sharing_memory_with_the_input():
    volume = awkward((9, 10, 11), 12)
    weights = _weights.weights(1.5, 2, 4.0)
    expected = scipy_pass(volume, weights, 2, "reflect")
    _core.gaussian.correlate1d(volume, volume, weights, 2, "reflect")
    assert_identical(volume, expected, "in place")


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(weights=np.ones(4)), ValueError, r"^weights: expected a 1-D array of an odd number of weights, got shape \(4,\)"),
        (dict(weights=np.ones((3, 3))), ValueError, r"^weights: expected a 1-D array of an odd number"),
        (dict(axis=3), ValueError, r"^axis: expected 0, 1 or 2, got 3"),
        (dict(mode="edge"), ValueError, r"^mode: expected one of 'constant', 'nearest', 'reflect', 'mirror', 'wrap', got 'edge'"),
        (dict(out=np.full((4, 5, 7), -7.0, F32)), ValueError, r"^out: expected the shape of volume \(4, 5, 6\), got \(4, 5, 7\)"),
        (dict(out=np.full((4, 5, 6), -7.0)), TypeError, r"^out: output must be a writable, C-contiguous float32 array"),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_written(change, error, message):
    args = dict(volume=np.ones((4, 5, 6), F32), out=np.full((4, 5, 6), -7.0, F32), weights=np.ones(3), axis=0,
                mode="reflect")
    args.update(change)
    with pytest.raises(error, match=message):
        _core.gaussian.correlate1d(args["volume"], args["out"], args["weights"], args["axis"], args["mode"])
    assert np.all(args["out"] == -7.0)


@pytest.mark.parametrize("threads, error, message", [
    ("2", TypeError, r"^threads: expected None or an integer from 0 to 1024, got '2'$"),
    (True, TypeError, r"^threads: expected None or an integer from 0 to 1024, got True$"),
    (-1, ValueError, r"^threads: expected None or an integer from 0 to 1024, got -1$"),
])
def test_hessian_checks_threads_first(threads, error, message, monkeypatch):
    calls = []
    monkeypatch.setattr(voxkit._kernels.compiled, "correlate1d", lambda *a, **k: calls.append(a))
    with pytest.raises(error, match=message):
        voxkit.hessian(np.ones((4, 5, 6), F32), 1.0, threads=threads)
    assert not calls


@pytest.mark.parametrize("mode", MODES)
def test_hessian_is_gaussian_filter_at_every_thread_count(mode):
    # The 15 shared passes against scipy's own 18, and the same bits on one
    # thread and on three.
    volume = awkward((21, 26, 30), 13)
    one = voxkit.hessian(volume, (0.8, 2.0, 1.3), mode=mode, cval=CVAL, kernels="scipy", threads=1)
    three = voxkit.hessian(volume, (0.8, 2.0, 1.3), mode=mode, cval=CVAL, kernels="scipy", threads=3)
    for name, order in zip(one._fields, ((2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1), (0, 1, 1), (0, 0, 2))):
        expected = ndimage.gaussian_filter(volume, (0.8, 2.0, 1.3), order=order, mode=mode, cval=CVAL)
        assert_identical(getattr(one, name), expected, name)
        assert_identical(getattr(three, name), expected, name + " on three threads")


def test_hessian_needs_no_scipy_at_run_time():
    code = (
        "import sys, numpy as np\n"
        "sys.modules['scipy'] = None\n"
        "import voxkit\n"
        "h = voxkit.hessian(np.ones((6, 7, 8), np.float32), 1.0, threads=2)\n"
        "assert float(abs(h.hxx).max()) < 1e-6\n"
    )
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("name", ["sse9", "AVX2", "plain"])
def test_only_a_known_instruction_set_can_be_forced(name):
    with pytest.raises(ValueError, match=r"^isa: expected None or an instruction set this CPU has, got "):
        _core.environment._force_isa(name)


# ---- the six components fused plane by plane --------------------------------

COMPONENT_ORDERS = ((2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1), (0, 1, 1), (0, 0, 2))


def kernel_table(sigmas, kernels="exact"):
    return [[_weights.weights(s, order, 4.0, kernels) for order in range(3)] for s in sigmas]


def separate(volume, table, mode, lo, hi, divisors=None, negate=False):
    """Each component as scipy's three passes, then cut to planes lo:hi, divided and negated."""
    parts = []
    for c, orders in enumerate(COMPONENT_ORDERS):
        part = volume
        for axis, order in enumerate(orders):
            part = scipy_pass(part, table[axis][order], axis, mode)
        part = part[lo:hi]
        if divisors is not None:
            part = np.divide(part, divisors[c])
        parts.append(-part if negate else part)
    return parts


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kernels", ["exact", "scipy"])
def test_fused_planes_are_the_fifteen_passes(volumes, mode, kernels, core_isa):
    table = kernel_table((0.7, 5.0, 1.3), kernels)
    divisors = [F32(d) for d in (0.3, 1.0, 7.0, 2.5, 1e-3, 3.0)]
    for volume in volumes:
        n = volume.shape[0]
        for lo, hi, scale, negate in [(0, n, None, False), (n // 3, n - n // 4, divisors, True), (n - 1, n, divisors, False)]:
            outs = [np.full((hi - lo,) + volume.shape[1:], -7.0, F32) for _ in range(6)]
            assert _core.gaussian.hessian_passes(volume, outs, table, mode, CVAL, lo, divisors=scale, negate=negate, threads=2)
            expected = separate(volume, table, mode, lo, hi, scale, negate)
            for c in range(6):
                what = "component %d of planes %d:%d of %s" % (c, lo, hi, volume.shape)
                assert_identical(outs[c], expected[c], what)


def test_fused_planes_on_threads_and_instruction_sets(big, core_isa):
    table = kernel_table((2.0, 1.0, 3.0))
    expected = separate(big, table, "nearest", 0, big.shape[0])
    for threads in (1, 3):
        outs = [np.empty_like(big) for _ in range(6)]
        seen = []
        assert _core.gaussian.hessian_passes(big, outs, table, "nearest", threads=threads, progress=seen.append)
        for c in range(6):
            assert_identical(outs[c], expected[c], "component %d on %d threads" % (c, threads))
        assert seen[-1] == 1.0 and seen == sorted(seen)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape", [(2, 601, 130), (3, 1000, 61)], ids=str)
def test_fewer_planes_than_threads_go_in_bands_of_rows(shape, mode, core_isa):
    # Fewer planes than threads: each plane's rows go in bands, each band
    # filling its rings of z results from its own first row, so the rows at
    # a band's edges (and, with "wrap", those its reach takes from the other
    # face) are computed by two bands.
    volume = awkward(shape, 17)
    table = kernel_table((2.0, 1.0, 3.0))
    expected = separate(volume, table, mode, 0, shape[0])
    for threads in (1, 4, 7):
        outs = [np.full(shape, -7.0, F32) for _ in range(6)]
        assert _core.gaussian.hessian_passes(volume, outs, table, mode, CVAL, threads=threads)
        for c in range(6):
            assert_identical(outs[c], expected[c], "component %d of %s on %d threads" % (c, shape, threads))


def test_kernels_of_other_forms_are_left_to_the_separate_passes():
    volume = awkward((5, 6, 7), 14)
    table = kernel_table((1.0, 1.0, 1.0))
    table[1][1] = np.random.default_rng(3).normal(size=9)  # a general kernel along y
    outs = [np.full(volume.shape, -7.0, F32) for _ in range(6)]
    assert not _core.gaussian.hessian_passes(volume, outs, table, "reflect")
    assert all(np.all(o == -7.0) for o in outs)


def test_fused_output_sharing_memory_with_the_input():
    volume = awkward((8, 9, 10), 15)
    table = kernel_table((1.0, 1.5, 1.0))
    expected = separate(volume, table, "mirror", 0, 8)
    outs = [volume] + [np.empty_like(volume) for _ in range(5)]
    assert _core.gaussian.hessian_passes(volume, outs, table, "mirror")
    for c in range(6):
        assert_identical(outs[c], expected[c], "component %d" % c)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(z_begin=3), ValueError, r"^outs\[0\]: expected planes 3 onwards of volume \(4, 5, 6\)"),
        (dict(outs=[np.zeros((2, 5, 6), F32)] * 6), ValueError, r"^outs: the outputs must not share memory"),
        (dict(outs=[np.zeros((2, 5, 6), F32)] * 5), ValueError, r"^outs: expected the 6 components"),
        (dict(outs=[np.zeros((2, 5, 7), F32) for _ in range(6)]), ValueError, r"^outs\[0\]: expected planes 0 onwards"),
        (dict(weights=[[np.ones(3)] * 3] * 2), ValueError, r"^weights: expected the kernels of orders 0, 1, 2"),
        (dict(weights=[[np.ones(3), np.ones(5), np.ones(3)]] * 3), ValueError, r"^weights\[0\]\[1\]: expected as many weights"),
        (dict(mode="edge"), ValueError, r"^mode: expected one of"),
    ],
)
def test_fused_bad_arguments_are_refused(change, error, message):
    args = dict(volume=np.ones((4, 5, 6), F32), outs=[np.full((2, 5, 6), -7.0, F32) for _ in range(6)],
                weights=kernel_table((1.0, 1.0, 1.0)), mode="reflect", z_begin=0)
    args.update(change)
    with pytest.raises(error, match=message):
        _core.gaussian.hessian_passes(args["volume"], args["outs"], args["weights"], args["mode"], 0.0, args["z_begin"])
    assert all(np.all((o == -7.0) | (o == 0.0)) for o in args["outs"])

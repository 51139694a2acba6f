"""The same bits whatever the process around the module does: a caller's
floating-point environment (flush-to-zero, denormals-are-zero, another rounding
mode), arrays at odd addresses, and outputs that cannot receive the results,
refused before anything is converted."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxkern
from oracle import F32, assert_bits_equal, moving

# The tests' root, where the shared helper modules are.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_script(code, timeout=300):
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=TESTS,
        env=dict(os.environ, PYTHONPATH=TESTS + os.pathsep + os.environ.get("PYTHONPATH", "")),
    )
    assert proc.returncode == 0, "interpreter died (%d): %s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- the caller's floating-point environment ---------------------------------

# Runs every computation on every engine and thread count while the caller's
# thread has a non-default environment, and compares with the results of the
# default environment. glibc's x86-64 fenv_t is 32 bytes: the x87 control word
# at offset 0 and MXCSR at offset 28.
ENVIRONMENT_SCRIPT = textwrap.dedent(
    """
    import ctypes, json
    import numpy as np
    import voxkern
    import _voxkern_reference as reference
    from cases import TINY, ball
    from oracle import F32, bits, moving

    libc = ctypes.CDLL(None)
    FE_UPWARD = 0x800
    FTZ_DAZ = 0x8040

    def get_env():
        buf = ctypes.create_string_buffer(32)
        assert libc.fegetenv(buf) == 0
        return buf.raw

    def set_env(raw):
        assert libc.fesetenv(ctypes.create_string_buffer(bytes(raw), 32)) == 0

    def controls(raw):
        # x87 control word and MXCSR's control bits (the status flags aside).
        return int.from_bytes(raw[0:2], "little"), int.from_bytes(raw[28:32], "little") & ~0x3F

    def enter(mode):
        if mode == "ftz-daz":
            raw = bytearray(get_env())
            mxcsr = int.from_bytes(raw[28:32], "little") | FTZ_DAZ
            raw[28:32] = mxcsr.to_bytes(4, "little")
            set_env(raw)
        else:
            assert libc.fesetround(FE_UPWARD) == 0

    rng = np.random.default_rng(11)
    # Half the volume subnormal, half ordinary values: large enough that the
    # filters and the solver really run on several threads.
    volume = rng.normal(size=(40, 48, 70)).astype(F32)
    volume[::2] = (rng.uniform(-64, 64, size=volume[::2].shape) * TINY / 64).astype(F32)
    elements = {"ball2": ball(2), "weights": rng.normal(size=(3, 3, 5)).astype(F32)}
    shape = (16, 32, 48)
    lower = [rng.normal(size=shape).astype(F32) for _ in range(6)]
    lower[1] *= F32(TINY)  # subnormal off-diagonal entries
    lower[3][::2] *= F32(TINY)
    ins = [lower[0], lower[0], lower[0], lower[1], lower[2], lower[0], lower[3], lower[4], lower[5]]

    def filters_out():
        return np.full(volume.shape, -7.0, F32)

    expected = {}
    for stat in ("average", "variance"):
        for name, el in elements.items():
            expected[stat, name] = bits(moving(stat, volume, el, filters_out()))
    hessian_expected = [np.full(shape, -7.0, F32) for _ in range(12)]
    reference.hessian(ins, hessian_expected, engine="plain", threads=1)
    hessian_expected = [bits(o) for o in hessian_expected]

    engines = reference.supported_engines()
    calls = []
    for engine in engines:
        for threads in (1, 3):
            for stat in ("average", "variance"):
                for name, el in elements.items():
                    calls.append(("%s %s %s t%d" % (stat, name, engine, threads), stat, name, el, engine, threads))
    outputs = {c[0]: filters_out() for c in calls}
    public = {(stat, name): filters_out() for stat in ("average", "variance") for name in elements}
    hessian_calls = [(e, t) for e in engines for t in (1, 3)]
    hessian_outputs = {c: [np.full(shape, -7.0, F32) for _ in range(12)] for c in hessian_calls}
    public_hessian = [np.full(shape, -7.0, F32) for _ in range(12)]
    ones, tiny = np.ones(4, F32), np.full(4, TINY / 4, F32)

    original = get_env()
    enter(MODE)
    entered = get_env()
    # The environment is really in force for ordinary float32 arithmetic.
    visible = bool((tiny * F32(1))[0] == 0) if MODE == "ftz-daz" else bool((ones + F32(1e-10))[0] != 1)
    for label, stat, name, el, engine, threads in calls:
        getattr(reference, stat)(volume, outputs[label], el, engine=engine, threads=threads)
    for (stat, name), out in public.items():
        getattr(voxkern, stat)(volume, out, elements[name])
    for (engine, threads), outs in hessian_outputs.items():
        reference.hessian(ins, outs, engine=engine, threads=threads)
    voxkern.hessian(*ins, *public_hessian)
    try:
        voxkern.average(volume, filters_out(), np.ones((2, 3, 3), F32))
        refused = False
    except ValueError:
        refused = True
    after = get_env()
    set_env(original)

    mismatches = [label for label, stat, name, el, engine, threads in calls
                  if not np.array_equal(bits(outputs[label]), expected[stat, name])]
    mismatches += ["public %s %s" % key for key, out in public.items() if not np.array_equal(bits(out), expected[key])]
    for (engine, threads), outs in list(hessian_outputs.items()) + [(("public", 0), public_hessian)]:
        for o, (got, want) in enumerate(zip(outs, hessian_expected)):
            if not np.array_equal(bits(got), want):
                mismatches.append("hessian %s t%d output %d" % (engine, threads, o))
    print(json.dumps({
        "visible": visible,
        "refused": refused,
        "mismatches": mismatches,
        "calls": len(calls) + len(public) + len(hessian_calls) + 1,
        "unchanged": controls(after) == controls(entered),
        "entered_differs": controls(entered) != controls(original),
    }))
    """
)


@pytest.mark.parametrize("mode", ["ftz-daz", "round-upward"])
def test_caller_environment_does_not_change_the_bits(mode):
    result = run_script("MODE = %r\n" % mode + ENVIRONMENT_SCRIPT)
    assert result["entered_differs"] and result["visible"], result  # the caller's environment was in force
    assert result["mismatches"] == [], result
    assert result["calls"] >= 10
    assert result["refused"]
    assert result["unchanged"], "the caller's environment was not restored"


# ---- arrays at odd addresses ----------------------------------------------------


def at_odd_address(array, offset=1):
    """A C-contiguous float32 copy of `array` whose data lies `offset` bytes past
    a multiple of 8."""
    array = np.asarray(array, F32)
    raw = np.zeros(array.nbytes + 16, np.uint8)
    start = (-raw.ctypes.data) % 8 + offset
    view = raw[start : start + array.nbytes].view(F32).reshape(array.shape)
    view[...] = array
    assert view.flags.c_contiguous and not view.flags.aligned
    return view


@pytest.fixture(scope="module")
def volume():
    return np.random.default_rng(12).normal(size=(6, 9, 37)).astype(F32)


WEIGHTS = np.random.default_rng(13).normal(size=(3, 3, 5)).astype(F32)


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("odd", ["input", "element", "both"])
@pytest.mark.parametrize("stat", ["average", "variance"])
def test_filters_read_inputs_at_odd_addresses(volume, stat, odd, offset):
    vol = at_odd_address(volume, offset) if odd in ("input", "both") else volume
    el = at_odd_address(WEIGHTS, offset) if odd in ("element", "both") else WEIGHTS
    out = np.full(volume.shape, -7.0, F32)
    getattr(voxkern, stat)(vol, out, el)
    assert_bits_equal(out, moving(stat, volume, WEIGHTS, np.full(volume.shape, -7.0, F32)))


@pytest.mark.parametrize("stat", ["average", "variance"])
def test_filters_refuse_output_at_odd_address(volume, stat):
    out = at_odd_address(np.full(volume.shape, -7.0, F32), 2)
    with pytest.raises(ValueError, match="^arg1: output data must be aligned to 4 bytes, got an array at an address "
                                         "2 bytes past a multiple of 4$"):
        getattr(voxkern, stat)(volume, out, WEIGHTS)
    assert (out == -7.0).all()


def hessian_inputs(shape=(3, 5, 7)):
    rng = np.random.default_rng(14)
    return [rng.normal(size=shape).astype(F32) for _ in range(9)]


def hessian_outputs(shape=(3, 5, 7)):
    return [np.full(shape, -7.0, F32) for _ in range(12)]


@pytest.mark.parametrize("positions", [(0,), (4,), (8,), (1, 2, 5), (0, 3, 4, 6, 7, 8)],
                         ids=["hzz", "hyy", "hxx", "upper", "all-read"])
def test_hessian_reads_inputs_at_odd_addresses(positions):
    ins = hessian_inputs()
    expected = hessian_outputs()
    voxkern.hessian(*ins, *expected)
    odd = [at_odd_address(a, 1 + p % 3) if p in positions else a for p, a in enumerate(ins)]
    got = hessian_outputs()
    voxkern.hessian(*odd, *got)
    for g, e in zip(got, expected):
        assert_bits_equal(g, e)


@pytest.mark.parametrize("position", [9, 14, 20])
def test_hessian_refuses_output_at_odd_address(position):
    outs = hessian_outputs()
    outs[position - 9] = at_odd_address(outs[position - 9], 3)
    with pytest.raises(ValueError, match="^arg%d: output data must be aligned to 4 bytes" % position):
        voxkern.hessian(*hessian_inputs(), *outs)
    assert all((o == -7.0).all() for o in outs)


# ---- outputs refused before any conversion ---------------------------------------

REFUSAL_SCRIPT = textwrap.dedent(
    """
    import json, resource
    import numpy as np
    import voxkern

    big = np.ones((128, 512, 512), {dtype!r})  # 256 or 128 MiB, every page touched
    small = [np.zeros((2, 3, 4), np.float32) for _ in range(12)]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        {call}
        message = None
    except TypeError as e:
        message = str(e)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({{"message": message, "grown_kib": grown}}))
    """
)


@pytest.mark.parametrize("dtype", ["float64", ">f4"])
@pytest.mark.parametrize(
    "call, arg",
    [
        ("voxkern.average(small[0], big, np.ones((1, 1, 1), np.float32))", "arg1"),
        ("voxkern.variance(small[0], big, np.ones((1, 1, 1), np.float32))", "arg1"),
        ("voxkern.hessian(*small[:9], small[0], small[1], big, *small[3:12])", "arg11"),
    ],
    ids=["average", "variance", "hessian"],
)
def test_wrong_dtype_output_is_refused_without_a_copy(call, arg, dtype):
    result = run_script(REFUSAL_SCRIPT.format(dtype=dtype, call=call))
    shown = "float64" if dtype == "float64" else ">f4"
    assert result["message"] == (
        "%s: output must be a writable, C-contiguous float32 array in native byte order, "
        "got %s array of shape (128, 512, 512)" % (arg, shown)
    )
    # A converted copy would have cost 128 MiB of float32.
    assert result["grown_kib"] < 16 * 1024, result

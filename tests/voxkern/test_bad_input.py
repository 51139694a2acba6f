"""Calls outside the module's contract. Each runs in its own interpreter, so a
crash fails its case instead of the whole run. Every call must be refused
with an exception that names the argument, before anything is written."""
import json
import subprocess
import sys
import textwrap

import pytest

RUNNER = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import voxkern

    def vol(*shape, value=1.0, dtype=np.float32):
        return np.full(shape, value, dtype)

    out = vol(4, 5, 6, value=-7.0)
    outs = [vol(2, 3, 4, value=-7.0) for _ in range(12)]
    ins = [vol(2, 3, 4) for _ in range(9)]
    {setup}
    watched = [out] + outs
    before = [w.copy() for w in watched]
    result = {{}}
    try:
        {call}
    except Exception as e:
        result = {{"type": type(e).__name__, "message": str(e)}}
    result["unchanged"] = all(np.array_equal(w, b) for w, b in zip(watched, before))
    print(json.dumps(result))
    """
)


def run_case(setup, call):
    code = RUNNER.format(setup=setup, call=call)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, "interpreter died (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


FILTER_CASES = [
    # (id, setup, call, exception, message)
    ("input-2d", "", "f(vol(5, 6), out, vol(3, 3, 3))", "ValueError",
     "arg0: expected a 3-D array, got 2-D array of shape (5, 6)"),
    ("input-4d", "", "f(vol(4, 5, 6, 1), out, vol(3, 3, 3))", "ValueError", "arg0: expected a 3-D array, got 4-D"),
    ("element-even", "", "f(vol(4, 5, 6), out, vol(4, 3, 3))", "ValueError",
     "arg2: structuring element extents must be odd, got (4, 3, 3)"),
    ("element-zero", "", "f(vol(4, 5, 6), out, vol(3, 0, 3))", "ValueError",
     "arg2: structuring element extents must be odd, got (3, 0, 3)"),
    ("element-1d", "", "f(vol(4, 5, 6), out, vol(3))", "ValueError",
     "arg2: expected a 3-D array, got 1-D array of shape (3,)"),
    ("output-shape", "", "f(vol(4, 5, 7), out, vol(3, 3, 3))", "ValueError",
     "arg1: output shape must equal the input shape (4, 5, 7), got (4, 5, 6)"),
    ("output-2d", "", "f(vol(4, 5, 6), out[0], vol(3, 3, 3))", "ValueError", "arg1: expected a 3-D array, got 2-D"),
    ("output-read-only", "out.setflags(write=False)", "f(vol(4, 5, 6), out, vol(3, 3, 3))", "ValueError",
     "arg1: output must be a writable, C-contiguous float32 array in native byte order, got a read-only array"),
    ("output-strided", "big = vol(4, 5, 12, value=-7.0)", "f(vol(4, 5, 6), big[:, :, ::2], vol(3, 3, 3))",
     "ValueError", "arg1: output must be a writable, C-contiguous float32 array in native byte order, "
     "got a non-contiguous array of shape (4, 5, 6)"),
    ("output-fortran", "fo = np.asfortranarray(out)", "f(vol(4, 5, 6), fo, vol(3, 3, 3))", "ValueError",
     "got a non-contiguous array"),
    ("output-float64", "", "f(vol(4, 5, 6), out.astype(np.float64), vol(3, 3, 3))", "TypeError",
     "arg1: output must be a writable, C-contiguous float32 array in native byte order, "
     "got float64 array of shape (4, 5, 6)"),
    ("output-big-endian", "", "f(vol(4, 5, 6), out.astype('>f4'), vol(3, 3, 3))", "TypeError",
     "got >f4 array of shape (4, 5, 6)"),
    ("output-list", "", "f(vol(4, 5, 6), out.tolist(), vol(3, 3, 3))", "TypeError", "got object of type list"),
]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("setup, call, kind, message", [c[1:] for c in FILTER_CASES], ids=[c[0] for c in FILTER_CASES])
def test_filters_refuse(name, setup, call, kind, message):
    result = run_case("f = voxkern." + name + "\n" + setup, call)
    assert result.get("type") == kind, result
    assert message in result["message"]
    assert result["unchanged"]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize(
    "shape", [(1, 5, 6), (4, 1, 6), (4, 5, 1), (0, 5, 6)], ids=["z", "y", "x", "empty"]
)
def test_filters_input_below_half_the_element_is_a_no_op(name, shape):
    # Half the element (7 // 2 = 3) is more than the input's extent along one
    # axis: there is no interior, and nothing is read or written.
    result = run_case(
        "o = vol(*%r, value=-7.0)" % (shape,),
        "voxkern.%s(vol(*%r), o, vol(7, 7, 7)); assert (o == -7).all()" % (name, shape),
    )
    assert result == {"unchanged": True}


CALL = "voxkern.hessian(*ins, *outs)"
HESSIAN_CASES = [
    ("hzz-2d", "ins[0] = vol(2, 3)", CALL, "ValueError",
     "arg0: expected an array with at least 3 axes, got 2-D array of shape (2, 3)"),
    ("read-input-short", "ins[4] = vol(2, 3, 3)", CALL, "ValueError",
     "arg4: expected at least 24 values (the voxel count of arg0, shape (2, 3, 4)), got 18"),
    ("hzz-zero-trailing-axis", "ins[0] = vol(2, 3, 4, 0)", CALL, "ValueError",
     "arg0: expected at least 24 values"),
    ("read-input-strided", "ins[8] = vol(2, 3, 8)[:, :, ::2]", CALL, "ValueError",
     "arg8: input must be C-contiguous"),
    ("output-short", "outs[5] = vol(23)", CALL, "ValueError", "arg14: expected at least 24 values"),
    ("output-float64", "outs[0] = outs[0].astype(np.float64)", CALL, "TypeError",
     "arg9: output must be a writable, C-contiguous float32 array in native byte order, got float64"),
    ("output-read-only", "outs[11].setflags(write=False)", CALL, "ValueError",
     "arg20: output must be a writable, C-contiguous float32 array in native byte order, got a read-only array"),
    ("output-strided", "outs[3] = vol(2, 3, 8, value=-7.0)[:, :, ::2]", CALL, "ValueError",
     "arg12: output must be a writable, C-contiguous float32 array in native byte order, got a non-contiguous"),
]


@pytest.mark.parametrize("setup, call, kind, message", [c[1:] for c in HESSIAN_CASES], ids=[c[0] for c in HESSIAN_CASES])
def test_hessian_refuses(setup, call, kind, message):
    result = run_case(setup, call)
    assert result.get("type") == kind, result
    assert message in result["message"]
    assert result["unchanged"]

"""What Python sees of the module: attributes, docstrings, call matching and
the interpreter-version check at import."""
import glob
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import voxkern

ARRAY = "numpy.ndarray[numpy.float32]"
SIG3 = "(arg0: {0}, arg1: {0}, arg2: {0}) -> None".format(ARRAY)
SIG21 = "(" + ", ".join("arg%d: %s" % (i, ARRAY) for i in range(21)) + ") -> None"


def test_module_attributes():
    assert voxkern.__doc__ is None
    own = {name for name in vars(voxkern) if not name.startswith("__")}
    assert own == {"average", "variance", "hessian"}
    for name in own:
        f = getattr(voxkern, name)
        assert f.__name__ == name
        assert f.__module__ == voxkern.__name__


@pytest.mark.parametrize(
    "name, signature, text",
    [
        ("average", SIG3, "average c++ function moving filters"),
        ("variance", SIG3, "variance c++ function moving filters"),
        ("hessian", SIG21, "hessian c++ function not moving filters"),
    ],
)
def test_docstrings(name, signature, text):
    assert getattr(voxkern, name).__doc__ == name + signature + "\n\n" + text + "\n"


def test_import_does_not_load_numpy():
    code = "import sys, voxkern; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_numpy_is_loaded_at_the_first_matching_call():
    # Without NumPy the module still imports; a call that matches raises
    # NumPy's import error, one that does not match the TypeError.
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import voxkern\n"
        "try:\n    voxkern.average(1, 2)\nexcept TypeError:\n    print('TypeError')\n"
        "try:\n    voxkern.average(1, 2, 3)\nexcept ImportError:\n    print('ImportError')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["TypeError", "ImportError"]


def _incompatible(name, signature, invoked):
    return (
        name + "(): incompatible function arguments. The following argument types are supported:\n"
        "    1. " + signature + "\n\nInvoked with: " + invoked
    )


@pytest.fixture
def arrays():
    return [np.full((1, 1, 3), i, np.float32) for i in range(4)]


@pytest.mark.parametrize("count", [0, 2, 4])
def test_wrong_argument_count(arrays, count):
    before = [a.copy() for a in arrays]
    args = arrays[:count]
    with pytest.raises(TypeError) as info:
        voxkern.average(*args)
    assert str(info.value) == _incompatible("average", SIG3, ", ".join(repr(a) for a in args))
    assert info.value.__cause__ is None
    assert all(np.array_equal(a, b) for a, b in zip(arrays, before))


def test_keyword_argument(arrays):
    a, b, c = arrays[:3]
    with pytest.raises(TypeError) as info:
        voxkern.average(a, b, stElNumpy=c)
    invoked = "%r, %r; kwargs: stElNumpy=%r" % (a, b, c)
    assert str(info.value) == _incompatible("average", SIG3, invoked)
    with pytest.raises(TypeError) as info:
        voxkern.variance(arg0=a, arg1=b, arg2=c)
    assert str(info.value).endswith("Invoked with: kwargs: arg0=%r, arg1=%r, arg2=%r" % (a, b, c))


@pytest.mark.parametrize("position", [0, 1, 2])
def test_unconvertible_argument(arrays, position):
    args = arrays[:3]
    args[position] = {"not": "an array"}
    before = [a.copy() for a in arrays]
    with pytest.raises(TypeError) as info:
        voxkern.variance(*args)
    assert str(info.value) == _incompatible("variance", SIG3, ", ".join(repr(a) for a in args))
    assert all(np.array_equal(a, b) for a, b in zip(arrays, before))


def test_hessian_wrong_count():
    with pytest.raises(TypeError) as info:
        voxkern.hessian(*[np.zeros((1, 1, 1), np.float32)] * 20)
    first, second = str(info.value).splitlines()[:2]
    assert first == "hessian(): incompatible function arguments. The following argument types are supported:"
    assert second == "    1. " + SIG21


def test_nested_list_input_is_converted():
    out = np.zeros((1, 1, 3), np.float32)
    voxkern.average([[[1, 2, 6]]], out, [[[1, 1, 1]]])
    assert out[0, 0, 1] == 3


# ---- the interpreter-version check --------------------------------------------


def _other_interpreters():
    """CPythons of another minor version than this one, by version."""
    mine = "%d.%d" % sys.version_info[:2]
    found = {}
    pyenv_root = shutil.which("pyenv") and subprocess.run(
        ["pyenv", "root"], capture_output=True, text=True
    ).stdout.strip()
    for minor in range(8, 15):
        version = "3.%d" % minor
        if version == mine:
            continue
        name = "python" + version
        paths = [shutil.which(name)]
        if pyenv_root:
            paths += sorted(glob.glob(os.path.join(pyenv_root, "versions", version + ".*", "bin", name)))
        for path in paths:
            if path and subprocess.run([path, "-c", "pass"], capture_output=True).returncode == 0:
                found[version] = path
                break
    return found


def test_import_under_another_interpreter_is_refused(tmp_path):
    """Every other interpreter refuses the build with ImportError. Where the
    loader can link the file at all (a build may use symbols that an older
    version lacks or a newer one removed), the module's own check refuses it
    with the version-mismatch text."""
    others = _other_interpreters()
    if not others:
        pytest.skip("no CPython of another minor version on this machine")
    shutil.copy(voxkern.__file__, str(tmp_path / "voxkern.so"))
    mine = "%d.%d" % sys.version_info[:2]
    code = (
        "import sys\n"
        "try:\n    import voxkern\nexcept ImportError as e:\n    print(str(e).replace('\\n', ' '))\n"
        "else:\n    print('imported')\n"
        "print(sys.version.replace('\\n', ' '))\n"
    )
    # A clean environment, but a sanitizer build needs its runtime preloaded.
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    checked = []
    for version, python in sorted(others.items()):
        out = subprocess.run([python, "-c", code], cwd=str(tmp_path), capture_output=True, text=True, env=env)
        assert out.returncode == 0, out.stderr
        message, runtime = out.stdout.splitlines()[:2]
        if "undefined symbol" in message:
            continue
        assert message == (
            "Python version mismatch: module was compiled for Python %s, "
            "but the interpreter version is incompatible: %s." % (mine, runtime)
        ), version
        checked.append(version)
    if not checked:
        pytest.skip("no other interpreter here can link this build: %s" % sorted(others))

"""The installed type information, as mypy sees it.

One mypy run checks two snippets: correct calls, which must pass under
--strict (so voxkern's stub package and the py.typed markers of voxkit and
voxkern_dask are found), and wrong calls, each of which must be reported on
its own line. Another checks the installed packages' own code under --strict.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

GOOD = """\
import numpy as np
import numpy.typing as npt
import voxkern
import voxkern_dask as vd

volume = np.zeros((5, 5, 5), np.float32)
out = np.zeros_like(volume)
one = np.zeros(1, np.float32)
voxkern.average(volume, out, np.ones((3, 3, 3), np.float32))
voxkern.variance([[[1.0, 2.0, 3.0]]], out, [[[1.0]]])
voxkern.hessian(volume, one, one, volume, volume, one, volume, volume, volume, *[out] * 12)
mean: npt.NDArray[np.float32] = vd.average(volume, vd.ball(1), border=volume)
values, vectors = vd.hessian_eigen(volume, volume, volume, volume, volume, volume)
print(mean.sum() + values.sum() + vectors.sum())

import voxkit
footprint = voxkit.ball(2.0, spacing=(2.0, 1.0, 1.0))
smooth: npt.NDArray[np.float32] = voxkit.average(volume, footprint, mode="wrap", cval=0.0, out=out)
spread = voxkit.variance(volume, voxkit.box((1, 3, 3)), mode="nan", shift=None)
h: voxkit.Hessian = voxkit.hessian(volume, (1.0, 2.0, 2.0), spacing=0.5, mode="nearest")
values, vectors = voxkit.hessian_eigen(h)
values, vectors = voxkit.hessian_eigen([volume] * 6, order="rc")
tubes = voxkit.frangi(volume, [1.0, 2.0], black_ridges=False) + voxkit.sato(volume) + voxkit.meijering(volume, alpha=0.2)
print(smooth.sum() + spread.sum() + tubes.sum() + voxkit.blobness(volume, [1.0]).sum(), voxkit.__version__.split("."))
response, gamma = voxkit.frangi(volume, [1.0], return_gamma=True, scale_normalize=False, kernels="scipy")
print(response.sum() + gamma)
response, radius = voxkit.sato(volume, [1.0], return_scale="radius")
print(response.sum() + radius.sum() + voxkit.frangi(volume, return_scale="radius", return_gamma=True)[2])
"""

# (call, mypy error code): each call goes on its own line of the wrong snippet.
WRONG = [
    ("voxkern.average(volume, out)", "call-arg"),
    ("voxkern.variance(volume, out, volume, volume)", "call-arg"),
    ("voxkern.average(imIn=volume, imOut=out, element=volume)", "call-arg"),
    ("voxkern.average(volume, [[[0.0]]], volume)", "arg-type"),
    ("voxkern.variance(volume, np.zeros((5, 5, 5)), volume)", "arg-type"),
    ("voxkern.hessian(" + ", ".join(["volume"] * 9 + ["out"] * 11) + ")", "call-arg"),
    ("voxkern.hessian(" + ", ".join(["volume"] * 9 + ["out"] * 12 + ["out"]) + ")", "call-arg"),
    ("print(voxkern.average(volume, out, volume))", "func-returns-value"),
    ("voxkern.median(volume, out, volume)", "attr-defined"),
    ("vd.average(volume, vd.ball(1), mode='nearest')", "call-arg"),
    ("vd.ball('2')", "arg-type"),
    ("voxkit.average(volume, 'ball')", "arg-type"),
    ("voxkit.variance(volume, voxkit.ball(1), mode='edge')", "arg-type"),
    ("voxkit.hessian(volume, 1.0, mode='nan')", "arg-type"),
    ("voxkit.hessian_eigen([volume] * 6, order='xy')", "arg-type"),
    # mypy's code for this one changed between versions.
    ("voxkit.average(volume, voxkit.ball(1), 'reflect')", "call-arg|misc"),
    ("voxkit.box('3')", "arg-type"),
    ("voxkit.frangi(volume, return_gamma=True).sum()", "attr-defined"),
    ("voxkit.sato(volume, kernels='gauss')", "arg-type"),
    ("voxkit.frangi(volume, return_scale='radius').sum()", "attr-defined"),
    ("voxkit.blobness(volume, return_scale='scale')", "arg-type"),
]

WRONG_HEADER = """\
import numpy as np
import voxkern
import voxkern_dask as vd
import voxkit

volume = np.zeros((5, 5, 5), np.float32)
out = np.zeros_like(volume)
"""


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy's errors as {file name: {line: [error codes]}}."""
    root = tmp_path_factory.mktemp("mypy")
    (root / "good.py").write_text(GOOD)
    (root / "wrong.py").write_text(WRONG_HEADER + "".join(call + "\n" for call, _ in WRONG))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(root / "cache"), "good.py", "wrong.py"],
        cwd=str(root),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=600,
    )
    errors = {"good.py": {}, "wrong.py": {}}
    for line in run.stdout.splitlines():
        match = re.match(r"(good\.py|wrong\.py):(\d+): error: .*\[([a-z-]+)\]$", line)
        if match:
            errors[match.group(1)].setdefault(int(match.group(2)), []).append(match.group(3))
    assert run.returncode in (0, 1), run.stdout
    return errors, run.stdout


def test_correct_calls_pass(mypy_errors):
    errors, output = mypy_errors
    assert errors["good.py"] == {}, output


@pytest.mark.parametrize("index", range(len(WRONG)), ids=[call for call, _ in WRONG])
def test_wrong_call_is_reported(mypy_errors, index):
    errors, output = mypy_errors
    call, code = WRONG[index]
    line = WRONG_HEADER.count("\n") + index + 1
    assert set(code.split("|")) & set(errors["wrong.py"].get(line, [])), output


def test_nothing_else_is_reported(mypy_errors):
    errors, output = mypy_errors
    expected_lines = set(range(WRONG_HEADER.count("\n") + 1, WRONG_HEADER.count("\n") + len(WRONG) + 1))
    assert set(errors["wrong.py"]) == expected_lines, output


def test_packages_pass_strict(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "-p", "voxkit", "-p", "voxkern_dask"],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout


def test_pyright_agrees(tmp_path):
    """pyright, run on the same snippets, passes the correct calls and flags each wrong one.

    The one exception is printing a call that returns None, which pyright allows.
    """
    pytest.importorskip("pyright", reason="pyright is not installed")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node")
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "wrong.py").write_text(WRONG_HEADER + "".join(call + "\n" for call, _ in WRONG))
    run = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, "good.py", "wrong.py"],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=600,
    )
    report = json.loads(run.stdout)
    flagged = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            name = os.path.basename(diagnostic["file"])
            flagged.setdefault(name, set()).add(diagnostic["range"]["start"]["line"] + 1)
    first = WRONG_HEADER.count("\n") + 1
    expected = {first + i for i, (_, code) in enumerate(WRONG) if code != "func-returns-value"}
    assert "good.py" not in flagged, run.stdout
    assert flagged.get("wrong.py") == expected, run.stdout

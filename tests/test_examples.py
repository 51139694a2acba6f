"""Each script in examples/ works on its own, copied out of the checkout.

Its imports are the standard library's, the package's, or modules that the
distribution's dependencies and extras install; and a lone copy of it in an
empty folder starts (``--help``), skipped only when a module an extra
installs is missing.
"""
import ast
import importlib.metadata
import importlib.util
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from packaging.requirements import Requirement

EXAMPLES = sorted((Path(__file__).resolve().parent.parent / "examples").glob("*.py"))
# Import names that are not their distribution's name.
DISTRIBUTIONS = {"PIL": "pillow", "skimage": "scikit-image"}


def imports(path):
    """The top-level modules the script imports, anywhere in it."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            assert node.level == 0, "%s:%d: a relative import" % (path.name, node.lineno)
            names.add(node.module.split(".")[0])
    return names


def installable():
    """The distributions that voxkern's dependencies and extras install."""
    return {Requirement(r).name.lower() for r in importlib.metadata.requires("voxkern") or []}


def test_there_are_examples():
    assert EXAMPLES, "no scripts in examples/"


@pytest.mark.skipif(sys.version_info < (3, 10), reason="sys.stdlib_module_names is new in 3.10")
@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_imports_come_from_the_extras(path):
    extras = installable()
    for name in sorted(imports(path) - set(sys.stdlib_module_names) - {"voxkit", "voxkern"}):
        assert DISTRIBUTIONS.get(name, name).lower() in extras, "%s imports %s" % (path.name, name)


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_a_lone_copy_starts(path, tmp_path):
    extras = installable()
    missing = sorted(
        m for m in imports(path) if DISTRIBUTIONS.get(m, m).lower() in extras and importlib.util.find_spec(m) is None
    )
    if missing:
        pytest.skip("needs %s" % ", ".join(missing))
    shutil.copy(path, tmp_path)
    run = subprocess.run(
        [sys.executable, path.name, "--help"], cwd=str(tmp_path), capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert "usage:" in run.stdout

"""voxkit as a package: its version and its public names."""
import ast
import re
from pathlib import Path

import voxkit


def test_version_is_the_projects():
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    assert voxkit.__version__ == version


def test_public_names():
    assert sorted(voxkit.__all__) == sorted([n for n in dir(voxkit) if not n.startswith("_")] + ["__version__"])
    for name in voxkit.__all__:
        obj = getattr(voxkit, name)
        if callable(obj) and name != "Hessian":
            assert "Examples\n    --------" in obj.__doc__, name


def test_compiled_code_only_behind_the_backend():
    """Only _backend imports the compiled module, and nothing looks its functions up by name."""
    package = Path(voxkit.__file__).resolve().parent
    for path in sorted(package.glob("*.py")):
        tree = ast.parse(path.read_text(), str(path))
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                names = [(node.module or "") + "." + a.name for a in node.names]
            elif isinstance(node, ast.Import):
                names = [a.name for a in node.names]
            elif isinstance(node, ast.Call) and getattr(node.func, "id", None) == "getattr":
                assert getattr(node.args[0], "id", None) != "_backend", "%s:%d" % (path.name, node.lineno)
                continue
            else:
                continue
            if path.name != "_backend.py":
                assert not any("_core" in n.split(".") for n in names), "%s:%d" % (path.name, node.lineno)

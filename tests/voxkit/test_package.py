"""voxkit as a package: its version and its public names."""
import ast
import re
import types
from pathlib import Path

import voxkit


def test_version_is_the_projects():
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    assert voxkit.__version__ == version


def test_public_names():
    # Sub-packages (voxkit.napari, the plugin) are attributes once imported, not names of the API.
    public = [n for n in dir(voxkit) if not n.startswith("_") and not isinstance(getattr(voxkit, n), types.ModuleType)]
    assert sorted(voxkit.__all__) == sorted(public + ["__version__"])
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


def _package_imports():
    """{module: the package's modules it imports}, those imported inside functions included."""
    package = Path(voxkit.__file__).resolve().parent
    names = {path.stem for path in package.glob("*.py")}
    found = {}
    for path in sorted(package.glob("*.py")):
        uses = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                uses.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
            elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == "voxkit":
                rest = (node.module or "").split(".")[1:]
                uses.update(rest[:1] if rest else [a.name for a in node.names])
            elif isinstance(node, ast.Import):
                uses.update(a.name.split(".")[1] for a in node.names if a.name.startswith("voxkit."))
        found[path.stem] = sorted((uses & names) - {path.stem})
    return found


def test_the_package_imports_in_one_direction():
    """No module reaches, through any chain of imports (deferred ones too), back to itself."""
    graph = _package_imports()
    assert "_hessian" in graph["_gaussian_filters"] and graph["_checks"] == []  # the walk sees imports

    def reaches(start):
        seen, todo = set(), list(graph[start])
        while todo:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                todo.extend(graph.get(name, []))
        return seen

    circles = {name: sorted(m for m in reaches(name) if name in reaches(m)) for name in graph if name in reaches(name)}
    assert circles == {}, circles


def test_no_argument_is_read_from_locals():
    """Arguments are passed by name: a rule that reads a parameter from locals() breaks silently on a rename."""
    package = Path(voxkit.__file__).resolve().parent
    for path in sorted(package.glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "locals":
                raise AssertionError("%s:%d reads locals()" % (path.name, node.lineno))

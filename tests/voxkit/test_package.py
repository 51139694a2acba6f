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


# The layers, lowest first: a module imports only from its own layer and those below.
LAYERS = ("_core", "_base", "_kernels", "_engine", "_filters", "_dask")
PACKAGE = Path(voxkit.__file__).resolve().parent


def _modules():
    """{dotted name inside voxkit ("" for voxkit itself): path}, every module of every sub-package."""
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        found[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    return found


def _layer(module):
    head = module.split(".")[0]
    if head in LAYERS:
        return LAYERS.index(head)
    return len(LAYERS) if module == "" else len(LAYERS) + 1  # voxkit itself, then the napari plugin


def _imports(module, path, known):
    """The package's modules that ``module`` imports, those imported inside functions included."""
    here = module.split(".") if module else []
    package = here if path.name == "__init__.py" else here[:-1]
    uses = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom) and node.level:
            target = package[: len(package) - node.level + 1] + [p for p in (node.module or "").split(".") if p]
        elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == "voxkit":
            target = (node.module or "").split(".")[1:]
        elif isinstance(node, ast.Import):
            uses.update(".".join(a.name.split(".")[1:]) for a in node.names if a.name.startswith("voxkit."))
            continue
        else:
            continue
        for a in node.names:
            name = ".".join(target + [a.name])
            uses.add(name if name in known or a.name == "_core" else ".".join(target))
    return {u for u in uses if u != module}


def _graph():
    known = _modules()
    return {m: _imports(m, p, known) for m, p in known.items()}


def test_the_package_imports_in_one_direction():
    """Every import points down the layers or stays within one, and no chain of imports (deferred ones too)
    comes back to the module it left."""
    graph = _graph()
    assert "_base.checks" in graph["_engine.multiscale"] and graph["_base.hints"] == set()  # the walk sees imports
    upward = sorted((m, u) for m, uses in graph.items() for u in uses if _layer(u) > _layer(m))
    assert upward == []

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


def test_compiled_code_only_behind_the_kernels():
    """The compiled module is imported by the kernel wrappers (and the runtime's environment rules) alone,
    and nothing looks a wrapper up by name."""
    graph = _graph()
    importers = sorted(m for m, uses in graph.items() if any(u.split(".")[-1] == "_core" for u in uses))
    assert importers and all(m.startswith("_kernels.") or m == "_base.runtime" for m in importers), importers
    for module, path in _modules().items():
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "getattr":
                assert getattr(node.args[0], "id", None) != "_compiled", "%s:%d" % (module, node.lineno)


def test_the_package_only_re_exports():
    """voxkit/__init__.py holds its docstring, imports and __all__: every definition lives in a layer."""
    tree = ast.parse((PACKAGE / "__init__.py").read_text())
    for node in tree.body[1:]:
        assert isinstance(node, (ast.ImportFrom, ast.Import)) or (
            isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]
        ), ast.dump(node)[:80]


def test_no_argument_is_read_from_locals():
    """Arguments are passed by name: a rule that reads a parameter from locals() breaks silently on a rename."""
    for module, path in _modules().items():
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "locals":
                raise AssertionError("%s:%d reads locals()" % (module, node.lineno))


def test_every_argument_message_is_written_in_the_checks():
    """Argument errors are raised by _base.checks alone (the declarations' own TypeErrors are for developers)."""
    found = []
    for module, path in _modules().items():
        if module in ("_base.checks", "_base.declarations") or module.startswith("napari"):
            continue
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Raise) and isinstance(node.exc, ast.Call):
                name = getattr(node.exc.func, "id", None)
                if name in ("ValueError", "TypeError"):
                    found.append("%s:%d" % (module, node.lineno))
    assert found == []


def _calls_between_modules(run):
    """The (caller, callee) pairs of voxkit's modules that ``run()`` makes.

    Calls from frames outside voxkit (dask's scheduler running a task) and
    from C (a progress report from the compiled module, a builtin's callback)
    are not calls between modules.
    """
    import sys

    names = {str(p): m for m, p in _modules().items()}
    edges = set()
    in_compiled = set()

    def profile(frame, event, arg):
        if event == "c_call":
            in_compiled.add(frame)
        elif event in ("c_return", "c_exception"):
            in_compiled.discard(frame)
        if event != "call" or frame.f_back in in_compiled:
            return
        callee = names.get(frame.f_code.co_filename)
        back = frame.f_back
        # The floating-point guard is a decorator: the call is its caller's.
        while back is not None and names.get(back.f_code.co_filename) == "_base.runtime":
            back = back.f_back
        caller = back and names.get(back.f_code.co_filename)
        if callee is not None and caller is not None and callee != caller:
            edges.add((caller, callee))

    sys.setprofile(profile)
    try:
        run()
    finally:
        sys.setprofile(None)
    return edges


def test_a_call_goes_down_the_layers():
    """Followed as it runs, each call from one of voxkit's modules into another goes down a layer or stays
    within one: features, and frangi_dask computed on the synchronous scheduler (which calls the block
    functions from dask's frames, not voxkit's)."""
    import numpy as np

    volume = np.random.default_rng(0).normal(size=(10, 11, 12)).astype(np.float32)

    def both():
        voxkit.features(volume, sigmas=[1.0], threads=1)
        da = __import__("pytest").importorskip("dask.array")
        voxkit.frangi_dask(da.from_array(volume, chunks=6), sigmas=[1.0, 2.0]).compute(scheduler="sync")

    edges = _calls_between_modules(both)
    assert ("_filters.gaussian", "_engine.stacks") in edges and ("_dask.builder", "_base.checks") in edges
    upward = sorted((a, b) for a, b in edges if _layer(b) > _layer(a))
    assert upward == [], upward

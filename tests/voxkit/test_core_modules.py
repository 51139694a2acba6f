"""voxkit._core is one submodule per concept, each typed by its own stub, and
the vesselness measures Python sees are the compiled list's.

The stubs (python/voxkit/_core/) are read from the installed package, so that
a wheel without them fails here; each is held to its submodule name by name,
and each function's parameters to the signature the binding reports.
"""
import ast
import re
import types
from pathlib import Path

import numpy as np
import pytest

import voxkit

core = pytest.importorskip("voxkit._core")

F32 = np.float32
STUBS = Path(voxkit.__file__).resolve().parent / "_core"
CONCEPTS = sorted(n for n in dir(core) if isinstance(getattr(core, n), types.ModuleType))


def stub(name):
    return ast.parse((STUBS / (name + ".pyi")).read_text(), name + ".pyi")


def stub_names(tree):
    """{name: the function's node, or None for a variable} of a stub's public surface."""
    names = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = None
    return names


def stub_parameters(node):
    """[(name, keyword-only, has a default)] of a stub's function."""
    a = node.args
    positional = a.posonlyargs + a.args
    found = [(p.arg, False, i >= len(positional) - len(a.defaults)) for i, p in enumerate(positional)]
    found += [(p.arg, True, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return found


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def compiled_parameters(function):
    """[(name, keyword-only, has a default)] from the signature line of a pybind11 function's docstring."""
    line = function.__doc__.splitlines()[0]
    inside = re.match(r"^%s\((.*)\) -> .*$" % function.__name__, line).group(1)
    found, keyword = [], False
    for part in split_top_level(inside):
        if part == "*":
            keyword = True
            continue
        found.append((part.split(":")[0].strip(), keyword, "=" in part))
    return found


def test_the_top_level_holds_the_concepts_and_their_stubs():
    tree = stub("__init__")
    imported = sorted(a.name for node in tree.body if isinstance(node, ast.ImportFrom) for a in node.names)
    files = sorted(p.stem for p in STUBS.glob("*.pyi") if p.stem != "__init__")
    assert CONCEPTS == imported == files == ["eigen", "environment", "gaussian", "moving", "vessel"]
    assert [n for n in dir(core) if not n.startswith("__")] == CONCEPTS
    for concept in CONCEPTS:
        assert getattr(core, concept).__name__ == "voxkit._core." + concept


@pytest.mark.parametrize("concept", CONCEPTS)
def test_each_stub_is_its_submodule(concept):
    module = getattr(core, concept)
    names = stub_names(stub(concept))
    assert sorted(names) == sorted(n for n in dir(module) if not n.startswith("__")), concept
    for name, node in names.items():
        if node is None:
            assert not callable(getattr(module, name)), name
        else:
            assert stub_parameters(node) == compiled_parameters(getattr(module, name)), name


# ---- the measures ----------------------------------------------------------------
# A field of one matrix with every eigenvalue positive, diag(3, 2, 1) and
# diag(2, 1) in 2-D: each measure's response is positive there in both forms.
PARAMS = {"alpha": 0.5, "beta": 0.5, "gamma": 1.0, "a": -1.0 / 3.0, "divisor": 1.0, "threshold": 1.0}
SIX = [np.full((2, 3, 4), v, F32) for v in (3.0, 0.0, 2.0, 0.0, 0.0, 1.0)]
THREE = [np.full((3, 4), v, F32) for v in (2.0, 0.0, 1.0)]


def test_the_compiled_measures_are_the_declared_ones():
    """Each measure of the compiled list is a public filter declared with it, with its 2-D form, and each
    declared measure is compiled."""
    from voxkit._base.declarations import Measure

    declared = {}
    for name in voxkit.__all__:
        declaration = getattr(getattr(voxkit, name), "__declaration__", None)
        if isinstance(declaration, Measure):
            declared[declaration.name] = declaration
    assert declared and sorted(declared) == sorted(core.vessel.measures)
    assert all(d.planar for d in declared.values())


@pytest.mark.parametrize("measure", sorted(core.vessel.measures))
@pytest.mark.parametrize("form", ["3-D", "2-D"])
def test_every_measure_of_the_list_has_both_forms(measure, form):
    params = tuple(PARAMS[p] for p in core.vessel.measures[measure])
    parts = SIX if form == "3-D" else THREE
    fold = core.vessel.vesselness_fold if form == "3-D" else core.vessel.planar_fold
    best = np.full(parts[0].shape, -1.0, F32)
    fold(parts, best, measure=measure, params=params, first=True, scale=1.0)
    assert (best > 0).all(), (measure, form, best.ravel()[0])


@pytest.mark.parametrize("measure", sorted(core.vessel.measures))
def test_params_are_those_the_list_names(measure):
    names = core.vessel.measures[measure]
    text = "(%s)" % ", ".join(names)
    best = np.zeros(THREE[0].shape, F32)
    for fold, parts in [(core.vessel.planar_fold, THREE), (core.vessel.vesselness_fold, [c[0] for c in SIX])]:
        too_many = tuple(PARAMS[p] for p in names) + (1.0,)
        with pytest.raises(ValueError, match=r"^params: expected %s for %s, got" % (re.escape(text), measure)):
            fold(parts, best, measure=measure, params=too_many, first=True, scale=1.0)


def test_an_unknown_measure_is_refused_with_the_lists_names():
    known = ", ".join("'%s'" % n for n in core.vessel.measures)
    best = np.zeros(THREE[0].shape, F32)
    with pytest.raises(ValueError, match=r"^measure: expected one of %s, got 'hessian'$" % re.escape(known)):
        core.vessel.planar_fold(THREE, best, measure="hessian", params=(), first=True, scale=1.0)

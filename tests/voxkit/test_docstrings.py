"""The examples in voxkit's docstrings run and print what they show."""
import doctest
import importlib
import pkgutil

import pytest

import voxkit

MODULES = sorted(
    m.name for m in pkgutil.walk_packages(voxkit.__path__, "voxkit.")
    if m.name != "voxkit._core" and not m.name.startswith("voxkit.napari")
)
# The twins are made by the builder, not written in a module: their examples are found by name.
TWINS = sorted(name for name in voxkit.__all__ if name.endswith("_dask"))


@pytest.mark.parametrize("name", MODULES)
def test_examples(name):
    pytest.importorskip("dask.array", reason="the examples of the dask functions need dask")
    module = importlib.import_module(name)
    failed, _ = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE, verbose=False)
    assert failed == 0, "%d example(s) of %s failed (run python -m doctest -v to see them)" % (failed, name)


def test_every_layer_is_searched():
    assert {"voxkit._base.checks", "voxkit._filters.vesselness", "voxkit._dask.builder"} <= set(MODULES)


@pytest.mark.parametrize("name", TWINS)
def test_twin_examples(name):
    pytest.importorskip("dask.array", reason="the examples of the dask functions need dask")
    tests = doctest.DocTestFinder().find(getattr(voxkit, name), name, globs={})
    assert tests and tests[0].examples, name
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in tests:
        runner.run(test)
    assert runner.failures == 0, name

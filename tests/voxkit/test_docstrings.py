"""The examples in voxkit's docstrings run and print what they show."""
import doctest
import importlib
import pkgutil

import pytest

import voxkit

MODULES = sorted(m.name for m in pkgutil.iter_modules(voxkit.__path__, "voxkit.") if m.name != "voxkit._core")


@pytest.mark.parametrize("name", MODULES)
def test_examples(name):
    pytest.importorskip("dask.array", reason="the examples of the dask functions need dask")
    module = importlib.import_module(name)
    failed, _ = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE, verbose=False)
    assert failed == 0, "%d example(s) of %s failed (run python -m doctest -v to see them)" % (failed, name)

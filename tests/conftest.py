"""Shared fixtures of the test suite.

The tests are in two folders: ``voxkern/`` for the compiled module and its
engine (against the plain loops and NumPy references), ``voxkit/`` for the
package, its private compiled core and the deprecated ``voxkern_dask``.
Plain helpers beside this file, imported by name:

- ``oracle``: bit views of float32 arrays (every NaN alike unless asked) and
  the NumPy references of the filters;
- ``cases``: the module's volumes, structuring elements and matrix classes;
- ``voxkit_cases``: the package's volume, footprints and dask chunkings;
- ``long_calls``: calls long enough to be interrupted.
"""
import os
import pathlib

import numpy as np
import pytest

from voxkit_cases import CHUNKINGS, FOOTPRINTS, VOLUME

# The package's sources and build folders in the checkout this suite lives in.
SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent
SOURCE_FOLDERS = [SOURCE_TREE / "python", SOURCE_TREE / "build", SOURCE_TREE / "tools"]


def pytest_sessionstart(session):
    """With VOXKIT_TEST_INSTALLED set (dev.sh wheel-test), the suite must test an
    installed package: a voxkit or voxkern imported from anywhere but a
    site-packages folder (the sources on sys.path, an editable install) stops
    the run before any test."""
    if not os.environ.get("VOXKIT_TEST_INSTALLED"):
        return
    try:
        import voxkern
        import voxkit
        import voxkit._core
    except ImportError as error:
        raise pytest.UsageError("VOXKIT_TEST_INSTALLED is set, but the package does not import: %s" % error)
    for module in (voxkit, voxkit._core, voxkern):
        where = pathlib.Path(module.__file__).resolve()
        if "site-packages" not in where.parts or any(f in where.parents for f in SOURCE_FOLDERS):
            raise pytest.UsageError(
                "VOXKIT_TEST_INSTALLED is set, but %s was imported from %s, not from an installed package"
                % (module.__name__, where)
            )


@pytest.fixture
def volume():
    """A fresh copy of the package's test volume (13 x 17 x 19 float32 noise)."""
    return VOLUME.copy()


@pytest.fixture(params=sorted(FOOTPRINTS))
def footprint(request):
    """Each shared footprint: an asymmetric one, a ball and a flat line."""
    return FOOTPRINTS[request.param]


@pytest.fixture(params=sorted(CHUNKINGS))
def chunks(request):
    """Each shared chunking of the test volume, thin and uneven ones included."""
    return CHUNKINGS[request.param]


@pytest.fixture
def rng(request):
    """A generator seeded from the test's name: the same numbers on every run."""
    return np.random.default_rng(sum(request.node.name.encode()))


def _instruction_sets():
    """The instruction sets this CPU has, as the test-only module lists them (None: the widest, without it)."""
    try:
        import _voxkern_reference
    except ImportError:
        return [None]
    return [e for e in _voxkern_reference.supported_engines() if e != "plain"]


@pytest.fixture(params=_instruction_sets())
def core_isa(request):
    """Each instruction set this CPU has, forced on every call of voxkit's compiled core for one test."""
    from voxkit import _core

    _core.environment._force_isa(request.param)
    yield request.param
    _core.environment._force_isa(None)

"""What a package index shows: the installed distribution's metadata.

An editable install carries the same metadata as a wheel, written when the
package is installed.
"""
import importlib.metadata

import pytest
from packaging.requirements import Requirement

DIST = importlib.metadata.distribution("voxkern")


def requirements(extra):
    """The requirements that the extra adds."""
    found = []
    for line in DIST.requires or []:
        requirement = Requirement(line)
        if requirement.marker is not None and requirement.marker.evaluate({"extra": extra}):
            found.append(requirement)
    return found


@pytest.mark.parametrize("extra", ["test", "bench"])
def test_developer_extras_have_upper_bounds(extra):
    found = requirements(extra)
    assert found, "no extra %r" % extra
    for requirement in found:
        assert any(s.operator in ("<", "<=", "==", "~=") for s in requirement.specifier), str(requirement)

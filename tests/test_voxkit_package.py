"""voxkit as a package: its version and its public names."""
import re
from pathlib import Path

import voxkit


def test_version_is_the_projects():
    pyproject = (Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    assert voxkit.__version__ == version


def test_public_names():
    assert sorted(voxkit.__all__) == sorted([n for n in dir(voxkit) if not n.startswith("_")] + ["__version__"])
    for name in voxkit.__all__:
        obj = getattr(voxkit, name)
        if callable(obj) and name != "Hessian":
            assert "Examples\n    --------" in obj.__doc__, name

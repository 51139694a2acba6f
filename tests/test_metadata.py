"""What a package index shows: the installed distribution's metadata, and the
README it shows as the long description.

An editable install carries the same metadata as a wheel; it is written when
the package is installed (./dev.sh dev installs again when pyproject.toml is
newer).
"""
import importlib.metadata
import re
from pathlib import Path

import pytest
from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parent.parent
REPOSITORY = "https://github.com/voxkern/voxkern"
BLOB = REPOSITORY + "/blob/main/"
RAW = "https://raw.githubusercontent.com/voxkern/voxkern/main/"
README = (ROOT / "README.md").read_text(encoding="utf-8")
# Inline links and images, [text](target), and reference definitions, [label]: target.
INLINE = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)[^)]*\)")
DEFINITION = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*(\S+)", re.M)
REFERENCE = re.compile(r"\[([^\]]+)\]\[([^\]]*)\]")

DIST = importlib.metadata.distribution("voxkern")
METADATA = DIST.metadata


def requirements(extra):
    """The requirements that the extra adds."""
    found = []
    for line in DIST.requires or []:
        requirement = Requirement(line)
        if requirement.marker is not None and requirement.marker.evaluate({"extra": extra}):
            found.append(requirement)
    return found


def test_license_ships():
    assert METADATA["License-Expression"] == "BSD-3-Clause"
    assert METADATA.get_all("License-File") == ["LICENSE"]
    assert not [c for c in METADATA.get_all("Classifier") if c.startswith("License ::")], "an expression and a classifier"
    shipped = DIST.read_text("licenses/LICENSE")
    assert shipped is not None, "no licenses/LICENSE in %s" % [str(f) for f in DIST.files if "dist-info" in str(f)]
    assert shipped == (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert "BSD 3-Clause License" in shipped and "the voxkern developers" in shipped


def test_summary_and_long_description():
    summary = METADATA["Summary"]
    assert "import voxkit" in summary and "\n" not in summary and len(summary) <= 512
    assert METADATA["Description-Content-Type"] == "text/markdown"
    assert METADATA.get_payload().strip() == README.strip()


def test_urls():
    urls = dict(entry.split(", ", 1) for entry in METADATA.get_all("Project-URL"))
    assert sorted(urls) == ["Documentation", "Homepage", "Issues", "Source"]
    assert all(url.startswith(REPOSITORY) for url in urls.values()), urls


def test_classifiers():
    classifiers = METADATA.get_all("Classifier")
    # The versions the wheels are built for.
    versions = re.search(r'^WHEEL_VERSIONS="([^"]+)"', (ROOT / "dev.sh").read_text(), re.M).group(1).split()
    prefix = "Programming Language :: Python :: 3."
    assert ["3." + c[len(prefix):] for c in classifiers if c.startswith(prefix)] == versions
    assert METADATA["Requires-Python"] == ">=" + versions[0]
    for expected in [
        "Intended Audience :: Science/Research",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Topic :: Scientific/Engineering :: Image Processing",
        "Typing :: Typed",
    ]:
        assert expected in classifiers
    assert METADATA["Keywords"]


@pytest.mark.parametrize("extra", ["test", "bench", "napari-test"])
def test_developer_extras_have_upper_bounds(extra):
    found = requirements(extra)
    assert found, "no extra %r" % extra
    for requirement in found:
        assert any(s.operator in ("<", "<=", "==", "~=") for s in requirement.specifier), str(requirement)


def test_extras_are_the_documented_ones():
    """docs/installing.md's table of extras names every extra, and only those."""
    text = (ROOT / "docs" / "installing.md").read_text(encoding="utf-8")
    table = re.search(r"^\| extra \|.*?\n\n", text, re.M | re.S).group(0)
    rows = [row for row in table.splitlines()[2:] if row.startswith("|")]
    documented = {name for row in rows for name in re.findall(r"`([^`]+)`", row.split("|")[1])}
    assert documented == set(METADATA.get_all("Provides-Extra"))
    for extra in documented:
        assert requirements(extra), "the extra %r installs nothing" % extra


def test_readme_links_are_absolute():
    """An index shows the README away from the repository: every link and image is absolute and names a file there."""
    definitions = dict((label.lower(), target) for label, target in DEFINITION.findall(README))
    for text, label in REFERENCE.findall(README):
        assert (label or text).lower() in definitions, "[%s][%s] has no definition" % (text, label)
    targets = INLINE.findall(README) + list(definitions.values())
    assert targets
    for target in targets:
        assert target.startswith("https://"), target
        for base in (BLOB, RAW):
            if target.startswith(base):
                path = target[len(base):].split("#")[0]
                assert (ROOT / path).is_file(), target

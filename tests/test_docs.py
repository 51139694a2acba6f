"""The Python of the documentation runs as written.

Every ```python block of README.md and docs/*.md runs in a fresh interpreter,
in an empty folder, with warnings as errors. A block whose introducing
paragraph says "Continuing the ... example above" runs after the block before
it on the same page, in the same interpreter. A block that needs a module
the package does not install (dask, zarr ...) is skipped without it.
"""
import ast
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)
CONTINUES = re.compile(r"\bcontinuing the\b[^.]*\bexample above\b", re.I | re.S)
# Modules a block needs without importing them.
IMPLIED = {"zarr": re.compile(r"\b(?:to|from)_zarr\(")}


def python_blocks(page):
    """The page's Python blocks, each as the list of sources it runs: the blocks it continues, then its own."""
    text = page.read_text(encoding="utf-8")
    blocks = []
    for match in FENCE.finditer(text):
        if match.group(1) not in ("python", "py"):
            continue
        paragraph = text[: match.start()].rstrip().rsplit("\n\n", 1)[-1]
        if CONTINUES.search(paragraph):
            assert blocks, "%s: a block continues an example, but none comes before it" % page.name
            blocks.append(blocks[-1] + [match.group(2)])
        else:
            blocks.append([match.group(2)])
    return blocks


BLOCKS = [
    pytest.param(sources, id="%s:%d" % (page.relative_to(ROOT), i + 1))
    for page in PAGES
    for i, sources in enumerate(python_blocks(page))
]


def needed_modules(source):
    """The top-level modules the source imports, and those it needs without an import."""
    names = {name for name, pattern in IMPLIED.items() if pattern.search(source)}
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return names


def test_every_block_is_found():
    """Each page's ```python fences are all taken as blocks, and the README has its example."""
    for page in PAGES:
        assert len(python_blocks(page)) == page.read_text(encoding="utf-8").count("```python"), page.name
    assert python_blocks(ROOT / "README.md")


@pytest.mark.parametrize("sources", BLOCKS)
def test_block_runs(sources, tmp_path):
    source = "\n".join(sources)
    missing = sorted(m for m in needed_modules(source) if importlib.util.find_spec(m) is None)
    if missing:
        pytest.skip("needs %s" % ", ".join(missing))
    run = subprocess.run(
        [sys.executable, "-W", "error", "-c", source], cwd=str(tmp_path), capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr[-3000:]

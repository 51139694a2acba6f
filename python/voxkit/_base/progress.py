"""Progress reports of long calls: the caller's callable, a tqdm bar, or none.

The public functions take ``progress=``:

- a callable: called with the finished fraction, a float in [0, 1], from the
  calling thread with the interpreter lock held, at most a few times a second
  per compiled call, increasing, and with 1.0 once the results are complete;
- ``True``: a tqdm bar (tqdm is an optional dependency: ``pip install
  voxkern[progress]``);
- ``False``: nothing;
- ``None`` (the default): a bar when the call is expected to take more than
  :data:`AUTO_SECONDS` in an interactive session (the REPL, IPython, Jupyter)
  and tqdm is installed, nothing otherwise.

A function that makes several compiled calls spreads the fraction over them:
``reporting`` yields ``part``, and ``part(i)`` is the callback for call ``i``.
"""
from __future__ import annotations

import importlib
import sys
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Optional

from . import checks as _checks
from . import runtime as _runtime

Callback = Callable[[float], object]


# A bar shows by default for calls expected to take longer than this.
AUTO_SECONDS = 2.0


# Rough speeds on one thread of a current x86-64 CPU, used only to decide
# whether a default bar is worth showing: taps (voxels times footprint
# weights) of the moving filters, and voxels of the eigen-analysis, a second.
FILTER_TAPS_PER_SECOND = 4e9


EIGEN_VOXELS_PER_SECOND = 1e6


def interactive() -> bool:
    """True in the REPL (``python`` or ``python -i``), IPython and Jupyter."""
    if hasattr(sys, "ps1") or sys.flags.interactive:
        return True
    if "ipykernel" in sys.modules:
        return True
    ipython = sys.modules.get("IPython")
    get = getattr(ipython, "get_ipython", None)
    return get is not None and get() is not None


def _threads(threads: Any) -> int:
    count = _checks.check_threads(threads)
    return count if count else _runtime.default_threads()


def filter_seconds(voxels: int, taps: int, threads: Optional[int] = None) -> float:
    """Rough time of a moving filter over ``voxels`` voxels with ``taps`` weights."""
    return voxels * max(taps, 1) / (FILTER_TAPS_PER_SECOND * _threads(threads))


def eigen_seconds(voxels: int, threads: Optional[int] = None) -> float:
    """Rough time of the eigen-analysis of ``voxels`` voxels."""
    return voxels / (EIGEN_VOXELS_PER_SECOND * _threads(threads))


check = _checks.check_progress


class _Bar:
    """A tqdm bar in percent, fed with fractions."""

    def __init__(self, description: str) -> None:
        try:
            tqdm = importlib.import_module("tqdm.auto").tqdm
        except ImportError:
            raise ImportError(
                "progress=True needs tqdm: pip install tqdm (or the extra voxkern[progress])"
            ) from None
        self.bar = tqdm(total=100, desc=description, bar_format="{l_bar}{bar}| {elapsed}<{remaining}")

    def __call__(self, fraction: float) -> None:
        step = int(fraction * 100) - self.bar.n
        if step > 0:
            self.bar.update(step)

    def close(self) -> None:
        self.bar.close()


def share(callback: Callback, index: int, calls: int) -> Callback:
    """The callback of call ``index`` of ``calls``: it reports fractions ``index / calls`` to ``(index + 1) / calls``."""

    def report(fraction: float) -> None:
        callback((index + fraction) / calls)

    return report


def _wants_bar(progress: Any, seconds: float) -> bool:
    if progress is True:
        return True
    if progress is not None or seconds <= AUTO_SECONDS or not interactive():
        return False
    try:
        importlib.import_module("tqdm")
    except ImportError:
        return False
    return True


@contextmanager
def reporting(
    progress: Any, description: str, seconds: float, calls: int = 1
) -> Iterator[Callable[[int], Optional[Callback]]]:
    """The callbacks of ``calls`` compiled calls for the ``progress`` argument.

    Yields ``part``: ``part(i)`` is the callback to pass to compiled call
    ``i`` (None when nothing is to be reported). Call ``i`` reports the
    fractions from ``i / calls`` to ``(i + 1) / calls``. A bar is closed when
    the block ends, also when an exception (Ctrl-C) ends it.
    """
    check(progress)
    bar: Optional[_Bar] = None
    callback: Optional[Callback] = None
    if callable(progress) and not isinstance(progress, bool):
        callback = progress
    elif _wants_bar(progress, seconds):
        bar = _Bar(description)
        callback = bar

    def part(index: int) -> Optional[Callback]:
        if callback is None:
            return None
        if calls == 1:
            return callback
        return share(callback, index, calls)

    try:
        yield part
    finally:
        if bar is not None:
            bar.close()

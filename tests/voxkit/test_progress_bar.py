"""The progress argument of voxkit's functions: the caller's callable, a tqdm
bar on request, by default only for long calls in an interactive session, and
fractions spread over the compiled calls of one function."""
import sys

import numpy as np
import pytest

from voxkit import _core
from voxkit._base import progress as _progress

F32 = np.float32
VOLUME = np.random.default_rng(40).normal(size=(20, 22, 24)).astype(F32)


def run_parts(part, calls):
    """One short compiled call per part, each with its callback."""
    for i in range(calls):
        out = np.zeros_like(VOLUME)
        _core.moving.average(VOLUME, out, np.ones((3, 3, 3), F32), progress=part(i))


@pytest.mark.parametrize("calls", [1, 3])
def test_callable_gets_increasing_fractions_ending_at_one(calls):
    seen = []
    with _progress.reporting(seen.append, "average", seconds=0.0, calls=calls) as part:
        run_parts(part, calls)
    assert seen == [(i + 1) / calls for i in range(calls)]
    assert seen[-1] == 1.0


@pytest.mark.parametrize(
    "progress, interactive, seconds, bar",
    [
        (True, False, 0.0, True),
        (False, True, 100.0, False),
        (None, False, 100.0, False),  # a script or a test: never by default
        (None, True, 100.0, True),
        (None, True, 0.5, False),  # too short to be worth a bar
    ],
)
def test_when_a_bar_shows(progress, interactive, seconds, bar, monkeypatch, capsys):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(_progress, "interactive", lambda: interactive)
    with _progress.reporting(progress, "voxkit.average", seconds=seconds) as part:
        run_parts(part, 1)
    err = capsys.readouterr().err
    if bar:
        assert "voxkit.average: 100%" in err
    else:
        assert err == ""


def test_bar_is_closed_when_the_call_is_stopped(monkeypatch, capsys):
    pytest.importorskip("tqdm")
    with pytest.raises(KeyboardInterrupt):
        with _progress.reporting(True, "voxkit.hessian_eigen", seconds=0.0, calls=2) as part:
            part(0)(0.5)
            raise KeyboardInterrupt
    err = capsys.readouterr().err
    assert "voxkit.hessian_eigen:  25%" in err and err.endswith("\n")


def test_true_without_tqdm_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match="pip install tqdm"):
        with _progress.reporting(True, "voxkit.average", seconds=0.0):
            pass
    # The default quietly shows nothing.
    monkeypatch.setattr(_progress, "interactive", lambda: True)
    with _progress.reporting(None, "voxkit.average", seconds=100.0) as part:
        assert part(0) is None


@pytest.mark.parametrize("progress", [1, "yes", 0.5])
def test_other_values_are_refused(progress):
    with pytest.raises(TypeError, match="progress: expected None, True, False or a callable"):
        with _progress.reporting(progress, "voxkit.average", seconds=0.0):
            pass


def test_estimates_scale_with_work_and_threads():
    assert _progress.filter_seconds(10**9, 100, threads=1) == pytest.approx(25.0)
    assert _progress.filter_seconds(10**9, 100, threads=2) == pytest.approx(12.5)
    assert _progress.eigen_seconds(10**7, threads=2) == pytest.approx(5.0)
    assert _progress.eigen_seconds(10**7) == pytest.approx(10.0 / _core.environment.default_threads())

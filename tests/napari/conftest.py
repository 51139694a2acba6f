"""The napari plugin's tests: its widgets in a real viewer, under a virtual display.

``./dev.sh napari`` runs them (xvfb-run, in .venv-<version>-napari with the
napari and napari-test extras). Without napari, as in ``./dev.sh test``,
each module skips itself, as a conftest cannot skip its folder: this one
imports nothing of napari at its top. The modules import napari as
``napari.viewer``: this folder, named like it and on the suite's path, would
otherwise pass for a napari package.

One warning of napari's own is no error here: its models use pydantic's
deprecated ``json_encoders``, which pydantic reports as napari is imported,
when napari's pytest plugin loads, before any conftest; dev.sh passes -W.

Fixtures: ``viewer`` (napari's ``make_napari_viewer``), ``dock`` (a plugin
widget docked in it), ``run`` (a widget called and its worker waited for),
``image`` (the seeded test image as a layer, 2-D and 3-D) and
``lazy_image`` (the 3-D one as a dask-backed layer).
"""
import numpy as np
import pytest

# The image of every test: a scale and translate of its own, so that a result
# that drops them shows.
SCALES = {2: (2.0, 0.5), 3: (2.0, 1.0, 0.5)}
TRANSLATES = {2: (-3.0, 4.5), 3: (5.0, -3.0, 0.25)}
SHAPES = {2: (23, 19), 3: (9, 14, 11)}

# Waits long enough for a loaded two-core machine.
TIMEOUT_MS = 120_000


def sample(ndim, seed=0):
    """The test image: noise with a bright tube along x, float32."""
    rng = np.random.default_rng(seed + ndim)
    data = rng.normal(size=SHAPES[ndim]).astype(np.float32)
    centre = tuple(n // 2 for n in SHAPES[ndim][:-1])
    data[centre] += np.float32(4.0)
    return data


@pytest.fixture
def viewer(make_napari_viewer):
    return make_napari_viewer()


@pytest.fixture
def dock(viewer):
    """dock(name): the plugin widget ``name`` (a MagicFactory of the module) instantiated and docked."""

    import voxkit.napari._widgets as widgets

    def make(name):
        widget = getattr(widgets, name)()
        viewer.window.add_dock_widget(widget, name=name)
        return widget

    return make


@pytest.fixture
def run(qtbot):
    """run(widget, **values): sets the values, calls the widget, waits for its worker to end; returns the worker.

    A worker that raised fails the test with its error (napari shows it as an
    error notification).
    """

    from napari.utils.notifications import NotificationSeverity, notification_manager

    def call(widget, **values):
        for name, value in values.items():
            getattr(widget, name).value = value
        before = len(notification_manager.records)
        worker = widget()
        qtbot.waitUntil(lambda: widget.call_button.enabled, timeout=TIMEOUT_MS)
        errors = [
            n.message for n in notification_manager.records[before:] if n.severity >= NotificationSeverity.WARNING
        ]
        assert not errors, errors
        return worker

    return call


@pytest.fixture(params=[2, 3], ids=["2-D", "3-D"])
def ndim(request):
    return request.param


@pytest.fixture
def image(viewer, ndim):
    """The test image as a layer, with its scale and translate."""
    return viewer.add_image(sample(ndim), name="cells", scale=SCALES[ndim], translate=TRANSLATES[ndim])


@pytest.fixture
def lazy_image(viewer):
    """The 3-D test image as a dask-backed layer, in uneven chunks."""
    import dask.array as da

    return viewer.add_image(da.from_array(sample(3), chunks=(4, 7, 6)), name="cells", scale=SCALES[3],
                            translate=TRANSLATES[3])

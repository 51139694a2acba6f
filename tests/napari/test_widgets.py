"""Each widget run in a viewer gives the direct voxkit call's bits, on the input layer's grid.

A case is a widget, the values it is run with, and the direct call: the
result layers it should add, by name, from the layer's data and spacing.
"""
import threading

import numpy as np
import pytest

pytest.importorskip("napari.viewer", reason="the napari plugin's tests need napari: ./dev.sh napari")

import napari.utils

import voxkit
import voxkit.napari._widgets as widgets
from oracle import assert_bits_equal


def footprint(radius, spacing, ndim, box=False):
    ball = voxkit.ball(radius, spacing, ndim=ndim)
    return voxkit.box(ball.shape, ndim=ndim) if box else ball


def features(v, s, **kwargs):
    stack, names = voxkit.features(v, [1.0, 2.0], ["gaussian", "hessian_eigenvalues"], spacing=s, **kwargs)
    return stack, names


# case: (widget, its values, direct call of (data, spacing) giving [(layer name after "cells ", array)])
CASES = {
    "frangi": (
        "vesselness",
        dict(method="frangi", sigmas="1, 2", structures="bright", scale_map=True),
        lambda v, s: zip(["frangi", "frangi scale"], voxkit.frangi(v, [1.0, 2.0], black_ridges=False, spacing=s,
                                                                    return_scale=True)),
    ),
    "sato dark": (
        "vesselness",
        dict(method="sato", sigmas="1.5", structures="dark", scale_map=False, mode="nearest"),
        lambda v, s: [("sato", voxkit.sato(v, [1.5], black_ridges=True, spacing=s, mode="nearest"))],
    ),
    "meijering": (
        "vesselness",
        dict(method="meijering", sigmas="1 1.5", structures="bright", scale_map=True),
        lambda v, s: zip(["meijering", "meijering scale"],
                         voxkit.meijering(v, [1.0, 1.5], black_ridges=False, spacing=s, return_scale=True)),
    ),
    "jerman": (
        "vesselness",
        dict(method="jerman", sigmas="1, 2", structures="bright", scale_map=True),
        lambda v, s: zip(["jerman", "jerman scale"], voxkit.jerman(v, [1.0, 2.0], black_ridges=False, spacing=s,
                                                                    return_scale=True)),
    ),
    "sato radius": (
        "vesselness",
        dict(method="sato", sigmas="1, 2", structures="bright", scale_map=True, radius=True),
        lambda v, s: zip(["sato", "sato radius"], voxkit.sato(v, [1.0, 2.0], black_ridges=False, spacing=s,
                                                               return_scale="radius")),
    ),
    "blobness": (
        "vesselness",
        dict(method="blobness", sigmas="2", structures="dark", scale_map=False),
        lambda v, s: [("blobness", voxkit.blobness(v, [2.0], black_blobs=True, spacing=s))],
    ),
    "gaussian": (
        "gaussian_filters",
        dict(method="gaussian", sigma=1.5),
        lambda v, s: [("gaussian", voxkit.gaussian(v, 1.5, spacing=s))],
    ),
    "gradient magnitude": (
        "gaussian_filters",
        dict(method="gradient magnitude", sigma=1.0, mode="wrap"),
        lambda v, s: [("gradient magnitude", voxkit.gaussian_gradient_magnitude(v, 1.0, spacing=s, mode="wrap"))],
    ),
    "laplace": (
        "gaussian_filters",
        dict(method="laplace", sigma=2.0),
        lambda v, s: [("laplace", voxkit.gaussian_laplace(v, 2.0, spacing=s))],
    ),
    "difference of gaussians": (
        "gaussian_filters",
        dict(method="difference of gaussians", sigma=1.0, high_sigma=2.5),
        lambda v, s: [("difference of gaussians", voxkit.difference_of_gaussians(v, 1.0, 2.5, spacing=s))],
    ),
    "hessian eigenvalues": (
        "gaussian_filters",
        dict(method="hessian eigenvalues", sigma=1.5),
        lambda v, s: [("hessian eigenvalues", voxkit.hessian_eigenvalues(v, 1.5, spacing=s))],
    ),
    "structure tensor eigenvalues": (
        "gaussian_filters",
        dict(method="structure tensor eigenvalues", sigma=1.0, rho=2.0),
        lambda v, s: [("structure tensor eigenvalues",
                       voxkit.hessian_eigen(voxkit.structure_tensor(v, 1.0, 2.0, spacing=s), vectors=False))],
    ),
    "features, one layer": (
        "feature_stack",
        dict(sigmas="1, 2", features=["gaussian", "hessian_eigenvalues"], output="one layer"),
        lambda v, s: [("features", features(v, s)[0])],
    ),
    "features, a layer per channel": (
        "feature_stack",
        dict(sigmas="1, 2", features=["gaussian", "hessian_eigenvalues"], output="a layer per channel"),
        lambda v, s: zip(features(v, s)[1], features(v, s)[0]),
    ),
    "average, ball": (
        "moving_statistics",
        dict(statistic="average", footprint="ball", radius=2.0),
        lambda v, s: [("average (ball)", voxkit.average(v, footprint(2.0, s, v.ndim)))],
    ),
    "variance, box, nan": (
        "moving_statistics",
        dict(statistic="variance", footprint="box", radius=1.5, mode="nan"),
        lambda v, s: [("variance (box)", voxkit.variance(v, footprint(1.5, s, v.ndim, box=True), mode="nan"))],
    ),
}
TIMEOUT_MS = 120_000
# One case of each widget.
FIRSTS = ["frangi", "gaussian", "features, one layer", "average, ball"]
# In 2-D too: the cases whose results or footprints differ in shape there
# (two eigenvalues, the 2-D structure tensor, disks and rectangles).
PLANAR = ["frangi", "sato radius", "hessian eigenvalues", "structure tensor eigenvalues", "features, a layer per channel",
          "variance, box, nan"]


def expected(case, data, spacing):
    return [("cells " + name, np.asarray(result)) for name, result in CASES[case][2](np.asarray(data), spacing)]


def assert_results(viewer, layer, found):
    """Each expected layer is in the viewer with those bits, on the layer's grid (the leading axes' scale 1)."""
    for name, result in found:
        out = viewer.layers[name]
        assert out.data.dtype == np.float32, name
        assert_bits_equal(np.asarray(out.data), result, nan_payloads=True, what=name)
        lead = result.ndim - layer.ndim
        assert tuple(out.scale) == (1.0,) * lead + tuple(layer.scale), name
        assert tuple(out.translate) == (0.0,) * lead + tuple(layer.translate), name


@pytest.mark.parametrize("ndim, case", [(3, case) for case in CASES] + [(2, case) for case in PLANAR],
                         ids=["3-D-%s" % case for case in CASES] + ["2-D-%s" % case for case in PLANAR])
def test_widget_gives_the_direct_call(viewer, dock, run, image, case):
    widget = dock(CASES[case][0])
    before = len(viewer.layers)
    run(widget, image=image, **CASES[case][1])
    found = expected(case, image.data, tuple(image.scale))
    assert len(viewer.layers) == before + len(found)
    assert_results(viewer, image, found)


@pytest.mark.parametrize("ndim", [2], ids=["2-D"])
@pytest.mark.parametrize("case", FIRSTS)
def test_spacing_can_be_off(viewer, dock, run, image, case):
    """Without the layer's scale as spacing the filter works in pixels; the result keeps the scale."""
    run(dock(CASES[case][0]), image=image, use_scale=False, **CASES[case][1])
    assert_results(viewer, image, expected(case, image.data, None))


@pytest.mark.parametrize("case", FIRSTS + ["structure tensor eigenvalues", "features, a layer per channel"])
def test_dask_layer_is_filtered_lazily(viewer, dock, run, lazy_image, case):
    """A dask-backed layer goes to the _dask twin: the result layers are dask arrays with the in-memory bits."""
    da = pytest.importorskip("dask.array")
    run(dock(CASES[case][0]), image=lazy_image, **CASES[case][1])
    found = expected(case, lazy_image.data, tuple(lazy_image.scale))
    for name, _ in found:
        assert isinstance(viewer.layers[name].data, da.Array), name
    assert_results(viewer, lazy_image, found)


@pytest.mark.parametrize("ndim", [3], ids=["3-D"])
def test_a_rerun_replaces_its_layers(viewer, dock, run, image):
    widget = dock("vesselness")
    run(widget, image=image, method="frangi", sigmas="1")
    layers = len(viewer.layers)
    run(widget, image=image, method="frangi", sigmas="1.5, 2.5")
    assert len(viewer.layers) == layers
    response, scale = voxkit.frangi(image.data, [1.5, 2.5], black_ridges=False, spacing=tuple(image.scale),
                                    return_scale=True)
    assert_results(viewer, image, [("cells frangi", response), ("cells frangi scale", scale)])
    assert tuple(viewer.layers["cells frangi scale"].contrast_limits) == (1.5, 2.5)


@pytest.mark.parametrize("layer, message", [
    (lambda v: v.add_image(np.zeros((2, 5, 6, 7), np.float32), name="movie"), "'movie' has 4 axes.*Split Stack"),
    (lambda v: v.add_image(np.zeros((8, 9, 3), np.float32), name="photo", rgb=True), "'photo' is an RGB layer"),
    (lambda v: v.add_image([np.zeros((16, 16), np.float32), np.zeros((8, 8), np.float32)], name="pyramid",
                           multiscale=True), "'pyramid' is a multiscale layer"),
], ids=["4-D", "RGB", "multiscale"])
def test_layers_the_filters_cannot_take_are_refused(viewer, dock, layer, message):
    """Refused at the call, in words that say what to do, by every widget; no worker starts."""
    bad = layer(viewer)
    for name in ("vesselness", "gaussian_filters", "feature_stack", "moving_statistics"):
        widget = dock(name)
        with pytest.raises(ValueError, match=message):
            widget(image=bad)
        assert widget.call_button.enabled
    assert len(viewer.layers) == 1


@pytest.mark.parametrize("ndim", [3], ids=["3-D"])
def test_progress_reaches_the_bar(viewer, dock, run, image):
    """voxkit's progress= moves the worker's bar in steps up to its end; the bar closes with the worker.

    The steps are compared as a set: napari's bar widget processes events
    while it sets a value, so the next step can reach later callbacks first.
    """
    widget = dock("vesselness")
    seen = []
    widget.called.connect(lambda worker: worker.pbar.events.value.connect(lambda event: seen.append(event.value)))
    worker = run(widget, image=image, method="frangi", sigmas="1, 2")
    assert len(set(seen)) == len(seen) >= 3 and max(seen) == widgets.STEPS, seen
    assert worker.pbar not in napari.utils.progress._all_instances


@pytest.mark.parametrize("ndim", [3], ids=["3-D"])
@pytest.mark.parametrize("how", ["progress bar", "worker"])
def test_cancel_stops_the_call(viewer, dock, qtbot, image, monkeypatch, how):
    """Cancel (the bar's, or the worker's quit) makes the progress callable raise: voxkit's call stops there.

    voxkit.frangi is held at its first report until the test has cancelled,
    so that the call is known to be under way.
    """
    real = voxkit.frangi
    reports, raised = [], []
    first, go = threading.Event(), threading.Event()

    def held(volume, *args, progress, **kwargs):
        def hold(fraction):
            reports.append(fraction)
            if not first.is_set():
                first.set()
                go.wait(60)
            progress(fraction)

        try:
            return real(volume, *args, progress=hold, **kwargs)
        except Exception as error:
            raised.append(error)
            raise

    monkeypatch.setattr(voxkit, "frangi", held)
    widget = dock("vesselness")
    layers = len(viewer.layers)
    widget.image.value = image
    widget.sigmas.value = "1, 2"
    worker = widget()
    assert first.wait(60)
    if how == "progress bar":
        worker.pbar.cancel()
    else:
        worker.quit()
    go.set()
    qtbot.waitUntil(lambda: widget.call_button.enabled, timeout=TIMEOUT_MS)
    assert len(reports) == 1 and reports[0] < 1.0, reports
    assert len(raised) == 1 and isinstance(raised[0], widgets.Stopped), raised
    assert len(viewer.layers) == layers
    assert worker.pbar not in napari.utils.progress._all_instances

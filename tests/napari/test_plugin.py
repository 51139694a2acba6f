"""The plugin as napari finds it: the manifest, the menus, a run from the Plugins menu, and the docs' screenshot."""
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("napari.viewer", reason="the napari plugin's tests need napari: ./dev.sh napari")


import voxkit
import voxkit.napari._widgets as widgets
from oracle import assert_bits_equal

# The widgets by their display name, as the manifest lists them.
WIDGETS = {
    "Vesselness": widgets.vesselness_widget,
    "Gaussian filters": widgets.gaussian_filters_widget,
    "Feature stack": widgets.feature_stack_widget,
    "Moving statistics": widgets.moving_statistics_widget,
}


def test_manifest_validates(tmp_path):
    """npe2 finds the installed plugin through its entry point, and every command it names imports."""
    run = subprocess.run(
        [sys.executable, "-m", "npe2", "validate", "voxkern", "--imports"],
        cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=300,
    )
    assert run.returncode == 0 and "valid" in run.stdout, run.stdout


def menu_tree(menu):
    """{text: submenu's tree, or None for an action} of a Qt menu."""
    return {a.text(): menu_tree(a.menu()) if a.menu() else None for a in menu.actions() if a.text()}


def test_widgets_are_in_the_menus(viewer):
    """Plugins > voxkit and Layers > Filter > voxkit list the four widgets, and each opens as its function's widget."""
    titles = {"%s (voxkit)" % name: None for name in WIDGETS}
    assert menu_tree(viewer.window.plugins_menu)["voxkit"] == titles
    assert menu_tree(viewer.window.layers_menu)["Filter"]["voxkit"] == titles
    for name, function in WIDGETS.items():
        _, widget = viewer.window.add_plugin_dock_widget("voxkern", name)
        assert widget._function is function, name


def test_vesselness_from_the_plugins_menu(viewer, qtbot):
    """The vesselness widget on a 3-D layer with scale (2, 1, 1), Run clicked: the response and the scale map, on that scale."""
    data = np.random.default_rng(3).normal(size=(8, 12, 10)).astype(np.float32)
    layer = viewer.add_image(data, name="vessels", scale=(2, 1, 1))
    _, widget = viewer.window.add_plugin_dock_widget("voxkern", "Vesselness")
    widget.image.value = layer
    widget.sigmas.value = "1, 2"
    widget.call_button.native.click()
    qtbot.waitUntil(lambda: len(viewer.layers) == 3, timeout=120_000)
    response, scale = voxkit.frangi(layer.data, [1.0, 2.0], black_ridges=False, spacing=(2.0, 1.0, 1.0),
                                    return_scale=True)
    for name, expected in [("vessels frangi", response), ("vessels frangi scale", scale)]:
        assert_bits_equal(viewer.layers[name].data, expected, nan_payloads=True, what=name)
        assert tuple(viewer.layers[name].scale) == (2.0, 1.0, 1.0)


def tubes(shape=(96, 112, 112), scale=2, seed=7):
    """Bright curved tubes of a few widths on a noisy background, sampled every ``scale`` planes along z."""
    rng = np.random.default_rng(seed)
    lines = np.zeros(shape, np.float32)
    upper = np.array(shape, float) - 1
    for _ in range(9):
        point, heading = rng.uniform(0.2, 0.8, 3) * upper, rng.normal(size=3)
        for _ in range(400):
            heading += rng.normal(scale=0.15, size=3)
            point = point + 0.5 * heading / np.linalg.norm(heading)
            if (point < 0).any() or (point > upper).any():
                break
            lines[tuple(np.round(point).astype(int))] = 1.0
    volume = sum(voxkit.gaussian(lines, r) * np.float32(r * r) for r in (1.0, 2.0))
    volume = volume / volume.max() + rng.normal(scale=0.08, size=shape).astype(np.float32)
    return np.ascontiguousarray(volume[::scale])


@pytest.mark.skipif(not os.environ.get("VOXKIT_NAPARI_SCREENSHOT"),
                    reason="takes the docs' screenshot: set VOXKIT_NAPARI_SCREENSHOT to the PNG to write")
def test_screenshot(make_napari_viewer, qtbot):
    """The window after a vesselness run on a scan with 2-unit slices, for docs/napari.md."""
    viewer = make_napari_viewer(show=True)
    viewer.window.resize(1280, 760)
    scan = viewer.add_image(tubes(), name="scan", scale=(2, 1, 1), rendering="mip", colormap="gray")
    _, widget = viewer.window.add_plugin_dock_widget("voxkern", "Vesselness")
    widget.image.value = scan
    widget.sigmas.value = "1, 2, 3"
    widget.call_button.native.click()
    qtbot.waitUntil(lambda: len(viewer.layers) == 3, timeout=120_000)
    tube = viewer.layers["scan frangi"]
    tube.rendering, tube.blending, tube.colormap = "mip", "additive", "magma"
    viewer.layers["scan frangi scale"].visible = False
    viewer.layers.selection.active = tube
    scan.contrast_limits = (0.15, 1.2)
    viewer.dims.ndisplay = 3
    camera = viewer.scene.camera if hasattr(viewer, "scene") else viewer.camera  # napari 0.9 moved it
    camera.angles = (0.0, 25.0, 70.0)
    qtbot.wait(500)
    shot = viewer.screenshot(canvas_only=False, flash=False)
    assert shot.std() > 10  # not a blank window
    # A palette of 128 colours: a third of the size, alike to the eye.
    from PIL import Image

    Image.fromarray(shot[..., :3]).quantize(colors=128).save(os.environ["VOXKIT_NAPARI_SCREENSHOT"], optimize=True)

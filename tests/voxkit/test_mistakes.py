"""A newcomer's common mistakes: each is refused or warned about before any
work, with a message that names the argument and says what to do instead.

A colour image passed as a volume; a footprint of no weight or of NaN
weights; a _dask function without dask; a volume whose result does not fit
in memory.
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxkit
from voxkit_cases import F32, noise

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLOUR = noise((96, 80, 3), 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda v: voxkit.frangi(v, [1.0]),
        lambda v: voxkit.features(v, [1.0], ["gaussian"]),
        lambda v: voxkit.gaussian(v, 1.0),
        lambda v: voxkit.hessian(v, 1.0),
        lambda v: voxkit.average(v, voxkit.ball(1)),
    ],
    ids=["frangi", "features", "gaussian", "hessian", "average"],
)
@pytest.mark.parametrize("channels", [3, 4])
def test_a_colour_image_as_a_volume_is_warned_about(call, channels):
    image = noise((96, 80, channels), 1)
    with pytest.warns(voxkit.ColourImageWarning, match=r"^volume: shape \(96, 80, %d\) looks like a colour image" % channels):
        call(image)


@pytest.mark.parametrize("shape", [(40, 41, 3), (96, 80, 5), (3, 96, 80), (96, 80)])
def test_volumes_and_images_of_other_shapes_are_not_warned_about(shape):
    # filterwarnings = error: any warning fails the call.
    voxkit.gaussian(noise(shape, 2), 1.0)


def test_the_warning_names_how_to_pass_a_grayscale_image():
    with pytest.warns(voxkit.ColourImageWarning) as caught:
        voxkit.frangi(COLOUR, [1.0])
    text = str(caught[0].message)
    assert "image[..., 0]" in text and "rgb2gray" in text
    assert caught[0].filename == __file__


def test_the_dask_twin_warns_too():
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    with pytest.warns(voxkit.ColourImageWarning):
        voxkit.gaussian_dask(da.from_array(COLOUR), 1.0)


BAD_FOOTPRINTS = {
    "all zero": (np.zeros((3, 3, 3), F32), r"^footprint: every weight is 0"),
    "a NaN": (np.where(np.eye(3, dtype=bool)[None], np.nan, 1.0).astype(F32), r"^footprint: expected finite weights, got nan at \(0, 0, 0\)"),
    "an infinity": (np.pad(np.array([[[np.inf]]], F32), 1, constant_values=1), r"^footprint: expected finite weights, got inf at \(1, 1, 1\)"),
    "all zero 2-d": (np.zeros((3, 5), F32), r"^footprint: every weight is 0"),
}


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("case", sorted(BAD_FOOTPRINTS))
def test_a_footprint_without_a_finite_nonzero_weight_is_refused_before_any_work(case, name):
    footprint, message = BAD_FOOTPRINTS[case]
    volume = noise((6, 7, 8)[3 - footprint.ndim :], 3)
    out = np.full(volume.shape, 5.0, F32)
    with pytest.raises(ValueError, match=message):
        getattr(voxkit, name)(volume, footprint, out=out)
    assert np.all(out == 5.0)
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    with pytest.raises(ValueError, match=message):
        getattr(voxkit, name + "_dask")(da.from_array(volume), footprint)


def run(code):
    # Under AddressSanitizer (./dev.sh asan) a huge allocation aborts unless
    # its allocator returns NULL, which NumPy turns into MemoryError.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "allocator_may_return_null=1") if o)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS] + sys.path), ASAN_OPTIONS=asan),
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_a_dask_function_without_dask_says_how_to_install_it():
    found = run(
        """
        import json, sys
        sys.modules["dask"] = None  # as if dask were not installed
        import numpy as np, voxkit
        volume = np.zeros((4, 5, 6), np.float32)
        messages = {}
        for name, call in [
            ("gaussian_dask", lambda: voxkit.gaussian_dask(volume, 1.0)),
            ("features_dask", lambda: voxkit.features_dask(volume, [1.0])),
            ("frangi_dask", lambda: voxkit.frangi_dask(volume, [1.0])),
            ("average_dask", lambda: voxkit.average_dask(volume, voxkit.ball(1))),
            ("hessian_eigen_dask", lambda: voxkit.hessian_eigen_dask([volume] * 6, order="lower")),
        ]:
            try:
                call()
            except ModuleNotFoundError as error:
                messages[name] = [str(error), error.name]
        print(json.dumps(messages))
        """
    )
    assert len(found) == 5
    for name, (message, module) in found.items():
        assert "pip install 'voxkern[dask]'" in message and module == "dask", name


def test_a_result_larger_than_memory_fails_first_and_names_the_dask_twin():
    """A 16 TiB volume (a broadcast view) gets its MemoryError before any pass over the input, which
    took many seconds on a large volume (here it would never end)."""
    found = run(
        """
        import json
        import numpy as np, voxkit
        huge = np.broadcast_to(np.float32(1), (1 << 14,) * 3)
        messages = {}
        for name, call in [
            ("frangi", lambda: voxkit.frangi(huge, [1.0])),
            ("blobness", lambda: voxkit.blobness(huge, [1.0], return_scale=True)),
            ("gaussian", lambda: voxkit.gaussian(huge, 1.0)),
            ("features", lambda: voxkit.features(huge, [1.0])),
        ]:
            try:
                call()
            except MemoryError as error:
                messages[name] = str(error)
        print(json.dumps(messages))
        """
    )
    assert sorted(found) == ["blobness", "features", "frangi", "gaussian"]
    assert found["frangi"].startswith("voxkit.frangi: the float32 result of shape (16384, 16384, 16384) needs 16.0 TiB")
    for name, message in found.items():
        assert "voxkit.%s_dask computes it chunk by chunk" % name in message, message

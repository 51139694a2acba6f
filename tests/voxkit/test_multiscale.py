"""The slab pipeline of the vesselness filters against the whole-volume definition, and the scale map."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import voxkit  # noqa: E402
from voxkit._engine import multiscale as _multiscale  # noqa: E402
from voxkit._kernels import compiled as _compiled  # noqa: E402
from voxkit._kernels import measures as _measures  # noqa: E402
from voxkit_cases import F32, assert_same_bits, noise  # noqa: E402

FILTERS = ["frangi", "sato", "meijering", "blobness"]
GAUSSIAN_MODES = ["reflect", "constant", "nearest", "mirror", "wrap"]
# One scale per axis too; 3.5 reaches 14 planes, beyond the thin axis.
SIGMAS = [1.0, (2.0, 1.5, 1.0), 3.5]


@pytest.fixture(scope="module")
def volume():
    v = noise((23, 19, 17), 5)
    v[4, 5, 6] = np.nan
    return v


COMPONENTS = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")
ORDERS = ((2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1), (0, 1, 1), (0, 0, 2))


def without_fused_planes(monkeypatch):
    """The slab path: the compiled fold and survey fused with the derivatives decline, as for kernels of other forms."""
    monkeypatch.setattr(_compiled, "vesselness_planes", lambda *a, **k: False)
    monkeypatch.setattr(_compiled, "survey_planes", lambda *a, **k: None)


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("mode", GAUSSIAN_MODES)
def test_slabs_are_the_fused_planes_bit_for_bit(monkeypatch, volume, name, mode):
    """The fused plane pipeline, then slabs of all, 3 and 1 planes: the same bits, every mode (cval 0.1, which float32 cannot hold)."""
    polarity = "black_blobs" if name == "blobness" else "black_ridges"
    run = dict(mode=mode, cval=0.1, return_scale=True, **{polarity: False})
    found = [getattr(voxkit, name)(volume, SIGMAS, **run)]
    without_fused_planes(monkeypatch)
    for size in (volume.shape[0], 3, 1):
        monkeypatch.setattr(_multiscale, "SLAB", size)
        found.append(getattr(voxkit, name)(volume, SIGMAS, **run))
    for response, scale in found[1:]:
        assert_same_bits(response, found[0][0])
        assert_same_bits(scale, found[0][1])


@pytest.mark.parametrize("name", ["sato", "blobness"])
@pytest.mark.parametrize("mode", ["constant", "wrap"])
def test_one_scale_is_the_measure_of_the_whole_volumes_hessian(monkeypatch, volume, name, mode):
    """With slabs of 2 planes, one scale is the measure of voxkit.hessian's eigenvalues of the whole volume."""
    monkeypatch.setattr(_multiscale, "SLAB", 2)
    measure = _measures.sato_measure if name == "sato" else _measures.blob_measure
    for sigma in (1.0, 3.5):
        h = voxkit.hessian(volume, sigma, mode=mode, cval=0.1)
        scaled = [c / F32(1.0 / sigma ** 2) for c in h]
        if name == "blobness":
            scaled = [-c for c in scaled]
        expected = measure(voxkit.hessian_eigen(dict(zip(COMPONENTS, scaled)))[0]) + F32(0)
        got = getattr(voxkit, name)(volume, [sigma], mode=mode, cval=0.1)
        assert_same_bits(got, expected)


def scale_oracle(name, volume, sigmas, labels, **kw):
    """Each scale on its own (sigmas=[s]), then the first argmax, NaN where the response is."""
    if name == "frangi":
        _, gamma = voxkit.frangi(volume, sigmas, return_gamma=True, **kw)
        kw = dict(kw, gamma=gamma)
    if name == "meijering":
        each = [voxkit.meijering(volume, [s], **kw) for s in sigmas]
    else:
        each = [getattr(voxkit, name)(volume, [s], **kw) for s in sigmas]
    stack = np.stack(each).astype(np.float64)
    best = np.full(volume.shape, np.nan, F32)
    top = np.max(stack, axis=0)
    for i in reversed(range(len(sigmas))):
        best[stack[i] == top] = labels[i]
    best[np.isnan(stack).any(axis=0)] = np.nan
    return best


@pytest.mark.parametrize("name", FILTERS)
def test_scale_map_is_the_first_scale_of_the_maximum(volume, name):
    sigmas = [2.0, 1.0, (1.0, 2.0, 4.0), 2.0]
    labels = [2.0, 1.0, 2.0, 2.0]  # the geometric mean of (1, 2, 4) is 2
    response, scale = getattr(voxkit, name)(volume, sigmas, return_scale=True)
    assert_same_bits(scale, scale_oracle(name, volume, sigmas, labels))
    assert_same_bits(response, getattr(voxkit, name)(volume, sigmas))


def test_scale_map_in_the_units_of_spacing_and_the_tuple_order(volume):
    clean = np.nan_to_num(volume)
    response, scale, gamma = voxkit.frangi(clean, [2.0, 4.0], spacing=2.0, return_scale=True, return_gamma=True)
    assert set(np.unique(scale)) <= {F32(2.0), F32(4.0)}
    assert_same_bits(voxkit.frangi(clean, [2.0, 4.0], spacing=2.0, gamma=gamma), response)
    # Zero at every scale: the first scale.
    flat = np.zeros((6, 7, 8), F32)
    response, scale = voxkit.sato(flat, [3.0, 1.0], return_scale=True)
    assert not response.any() and (scale == F32(3.0)).all()


@pytest.mark.parametrize("name", FILTERS)
def test_dask_input_names_the_twin(name):
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match="use voxkit.%s_dask" % name):
        getattr(voxkit, name)(da.zeros((8, 8, 8), chunks=4), [1.0])


@pytest.mark.parametrize("fused", [True, False])
def test_progress_covers_both_passes_once(volume, monkeypatch, fused):
    if not fused:
        without_fused_planes(monkeypatch)
        monkeypatch.setattr(_multiscale, "SLAB", 4)
    seen = []
    voxkit.frangi(np.nan_to_num(volume), [1.0, 2.0], progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == 1.0
    # Two passes (the survey, then the responses) of two scales: each of the
    # four ends on its quarter; in slabs of 4 planes, 6 reports each.
    assert {0.25, 0.5, 0.75, 1.0} <= set(seen)
    if not fused:
        assert len(seen) == 4 * 6

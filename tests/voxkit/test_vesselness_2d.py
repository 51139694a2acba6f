"""The vesselness filters on 2-D images, scikit-image's mode, and the dask twins in 2-D.

scikit-image is the oracle of the 2-D measures: with kernels="skimage" and
scale_normalize=False the Hessian is its own (scipy's passes, bit for bit)
and the measures are evaluated in float64 here, in float32 there.
"""
import numpy as np
import pytest

import voxkit
from voxkit_cases import assert_same_bits, noise

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")
filters = pytest.importorskip("skimage.filters", reason="scikit-image is not installed")
skdata = pytest.importorskip("skimage.data", reason="scikit-image is not installed")
feature = pytest.importorskip("skimage.feature", reason="scikit-image is not installed")

F32 = np.float32


@pytest.fixture(scope="module")
def images():
    return {
        "retina": np.ascontiguousarray(skdata.retina()[::3, ::3, 1]).astype(F32),
        "camera": skdata.camera()[::2, ::2].astype(F32),
        "coins": skdata.coins()[::2, ::2].astype(F32),
    }


def first_scale_gamma(image, sigma, black):
    h = voxkit.hessian(image if black else -image, sigma, kernels="skimage")
    values, _ = voxkit.hessian_eigen(h)
    return float(np.sqrt((values.astype(np.float64) ** 2).sum(axis=0)).max()) / 2


@pytest.mark.parametrize("sigma", [0.5, 1.0, 2.5])
@pytest.mark.parametrize("mode", ["reflect", "nearest", "constant", "wrap"])
def test_skimage_kernels_are_scikit_images_hessian(sigma, mode):
    image = noise((21, 26), 8)
    ours = voxkit.hessian(image, sigma, kernels="skimage", mode=mode)
    theirs = feature.hessian_matrix(image, sigma, order="rc", mode=mode, use_gaussian_derivatives=True)
    for a, b in zip(ours, theirs):
        assert_same_bits(a, b)


@pytest.mark.parametrize("sigma", [0.5, 1.0, (1.5, 0.8), 2.5], ids=str)
@pytest.mark.parametrize("ndim", [2, 3])
def test_skimage_kernels_reach_as_far_as_scikit_images(sigma, ndim):
    """scikit-image's passes reach 100 of their sigmas where a sigma is at most 1 (8 otherwise): a
    spike of 1e30 twelve pixels away shows in the result only with that reach."""
    shape = (9, 26, 28)[3 - ndim :]
    image = noise(shape, 10)
    image[(0,) * ndim] = 1e30
    sigma = sigma if np.ndim(sigma) == 0 else (1.5,) * (ndim - 2) + tuple(sigma)
    ours = voxkit.hessian(image, sigma, kernels="skimage")
    theirs = feature.hessian_matrix(image, sigma, order="rc", mode="reflect", use_gaussian_derivatives=True)
    order = [0, 1, 2] if ndim == 2 else [0, 1, 3, 2, 4, 5]  # scikit-image's rows of the upper triangle
    for a, index in zip(ours, order):
        assert_same_bits(a, theirs[index])
    if ndim == 3:
        da = pytest.importorskip("dask.array", reason="dask is not installed")
        lazy = voxkit.hessian_dask(da.from_array(image, chunks=(4, 9, 10)), sigma, kernels="skimage")
        for a, b in zip(da.compute(*lazy, scheduler="sync"), ours):
            assert_same_bits(a, b)


@pytest.mark.parametrize("black", [True, False])
def test_skimage_kernels_give_scikit_images_measures_in_3d(black):
    volume = ndimage.gaussian_filter(noise((16, 18, 20), 9), 1.0).astype(F32)
    for ours, theirs in [
        (voxkit.sato(volume, [0.5, 1.2], black_ridges=black, kernels="skimage"), filters.sato(volume, [0.5, 1.2], black_ridges=black)),
        (
            voxkit.meijering(volume, [0.5, 1.2], black_ridges=black, alpha=0.25, kernels="skimage"),
            filters.meijering(volume, [0.5, 1.2], black_ridges=black),
        ),
    ]:
        assert np.abs(ours - theirs).max() <= 1e-5 * max(1.0, float(np.abs(theirs).max()))


@pytest.mark.parametrize("name", ["retina", "camera", "coins"])
@pytest.mark.parametrize("black", [True, False])
@pytest.mark.parametrize("sigmas", [[1, 2, 3], [0.5, 1, 1.5]], ids=["1,2,3", "0.5,1,1.5"])
def test_in_scikit_images_mode_the_measures_are_scikit_images(images, name, black, sigmas):
    image = images[name]
    pairs = {
        "frangi": (
            filters.frangi(image, sigmas, black_ridges=black),
            voxkit.frangi(
                image, sigmas, black_ridges=black, scale_normalize=False, kernels="skimage",
                gamma=first_scale_gamma(image, sigmas[0], black),
            ),
        ),
        "sato": (filters.sato(image, sigmas, black_ridges=black), voxkit.sato(image, sigmas, black_ridges=black, kernels="skimage")),
        "meijering": (
            filters.meijering(image, sigmas, black_ridges=black),
            voxkit.meijering(image, sigmas, black_ridges=black, alpha=1 / 3, kernels="skimage"),
        ),
    }
    for measure, (theirs, ours) in pairs.items():
        assert ours.shape == image.shape and ours.dtype == F32
        # Their float32 evaluation against float64 here, and their clipping of
        # the eigenvalues at an absolute 1e-10 (frangi): nearly every pixel
        # within a few float32 roundings of the largest response.
        close = np.abs(ours - theirs) <= 1e-4 * max(1.0, float(np.abs(theirs).max()))
        assert close.mean() >= 0.999, measure
        assert np.corrcoef(ours.ravel(), theirs.ravel())[0, 1] >= 0.9999, measure


@pytest.mark.parametrize("name", ["retina", "camera", "coins"])
def test_default_kernels_correlate_with_scikit_image_at_whole_pixel_scales(images, name):
    image = images[name]
    for ours, theirs in [
        (voxkit.frangi(image, [1, 2, 3], scale_normalize=False), filters.frangi(image, [1, 2, 3])),
        (voxkit.sato(image, [1, 2, 3]), filters.sato(image, [1, 2, 3])),
        (voxkit.meijering(image, [1, 2, 3], alpha=1 / 3), filters.meijering(image, [1, 2, 3])),
    ]:
        assert np.corrcoef(ours.ravel(), theirs.ravel())[0, 1] >= 0.97


def test_meijering_alpha_defaults_to_minus_a_third_in_2d():
    image = noise((30, 31), 3)
    assert_same_bits(voxkit.meijering(image, [1, 2]), voxkit.meijering(image, [1, 2], alpha=-1 / 3))


def _bright_line(shape=(33, 40), width=1.5):
    y = np.arange(shape[0], dtype=np.float64)[:, None]
    return (np.exp(-((y - 16) ** 2) / (2 * width**2)) + 0 * np.arange(shape[1])).astype(F32)


@pytest.mark.parametrize("name", ["frangi", "sato", "meijering"])
def test_a_bright_line_responds_on_its_centre_row(name):
    response = getattr(voxkit, name)(_bright_line(), [1, 2], black_ridges=False)
    assert np.all(np.argmax(response[:, 5:-5], axis=0) == 16)


def test_blobness_in_2d_is_the_determinant_of_the_hessian():
    y, x = np.mgrid[:31, :31].astype(np.float64)
    blob = np.exp(-((y - 15) ** 2 + (x - 15) ** 2) / 8).astype(F32)
    found = voxkit.blobness(blob, [2.0], scale_normalize=False)
    h = voxkit.hessian(-blob, 2.0)
    det = h.hyy.astype(np.float64) * h.hxx - h.hxy.astype(np.float64) ** 2
    expected = np.where((h.hyy + h.hxx > 0) & (det > 0), np.sqrt(np.maximum(det, 0)), 0)
    assert np.allclose(found, expected, rtol=1e-6, atol=1e-7)
    assert np.unravel_index(int(np.argmax(found)), found.shape) == (15, 15)


@pytest.mark.parametrize("name", ["frangi", "sato", "meijering", "blobness"])
def test_return_scale_and_threads_in_2d(name):
    image = noise((40, 37), 4)
    run = getattr(voxkit, name)
    response, scale = run(image, [1, 2, 3], return_scale=True, threads=1)
    assert_same_bits(run(image, [1, 2, 3], threads=2), response)
    assert set(np.unique(scale)) <= {1.0, 2.0, 3.0}


@pytest.mark.parametrize("chunks", [(40, 37), (13, 11), ((3, 30, 7), (37,))], ids=["one", "regular", "uneven"])
@pytest.mark.parametrize("kernels", ["exact", "skimage"])
def test_dask_twins_in_2d_are_the_in_memory_calls(chunks, kernels):
    da = pytest.importorskip("dask.array")
    image = noise((40, 37), 6)
    lazy = da.from_array(image, chunks=chunks)
    for name in ["frangi", "sato", "meijering", "blobness"]:
        ours = getattr(voxkit, name + "_dask")(lazy, [1, 2], kernels=kernels).compute()
        assert_same_bits(ours, getattr(voxkit, name)(image, [1, 2], kernels=kernels))
    h = voxkit.hessian_dask(lazy, 1.5, kernels=kernels)
    for a, b in zip(h, voxkit.hessian(image, 1.5, kernels=kernels)):
        assert_same_bits(a.compute(), b)
    values, vectors = voxkit.hessian_eigen_dask(h)
    expected = voxkit.hessian_eigen(voxkit.hessian(image, 1.5, kernels=kernels))
    assert_same_bits(values.compute(), expected[0])
    assert_same_bits(vectors.compute(), expected[1])


@pytest.mark.parametrize("mode", ["reflect", "constant", "nearest", "mirror", "wrap"])
def test_dask_moving_filters_in_2d(mode):
    da = pytest.importorskip("dask.array")
    image = noise((25, 30), 7)
    lazy = da.from_array(image, chunks=(7, 9))
    fp = voxkit.ball(2, ndim=2)
    assert_same_bits(voxkit.average_dask(lazy, fp, mode=mode).compute(), voxkit.average(image, fp, mode=mode))
    assert_same_bits(voxkit.variance_dask(lazy, fp, mode=mode).compute(), voxkit.variance(image, fp, mode=mode))


@pytest.mark.parametrize("mode", ["reflect", "constant", "nearest", "mirror", "wrap"])
@pytest.mark.parametrize("threads", [1, 2])
def test_bands_of_rows_give_the_whole_image_bits(monkeypatch, mode, threads):
    from voxkit._engine import multiscale as _multiscale

    image = noise((70, 23), 10)
    whole = {name: getattr(voxkit, name)(image, [1, 2.5], mode=mode, return_scale=True) for name in ["frangi", "meijering"]}
    # Bands of 9 rows (the halo reaches 10 rows at sigma 2.5): many bands, each with rows of its neighbours.
    monkeypatch.setattr(_multiscale, "BAND_PIXELS", 9 * 23)
    monkeypatch.setattr(_multiscale, "BANDS_AT_LEAST", 1)
    assert len(_multiscale.planar_bands(image.shape, 10, None)) > 2
    for name, (response, scale) in whole.items():
        banded, banded_scale = getattr(voxkit, name)(image, [1, 2.5], mode=mode, return_scale=True, threads=threads)
        assert_same_bits(banded, response)
        assert_same_bits(banded_scale, scale)


@pytest.mark.parametrize("mode", ["reflect", "constant", "wrap"])
def test_skimage_kernels_on_dask_volumes_are_the_in_memory_calls(mode):
    da = pytest.importorskip("dask.array")
    volume = noise((11, 13, 12), 12)
    lazy = da.from_array(volume, chunks=(4, 6, 5))
    for a, b in zip(voxkit.hessian_dask(lazy, 1.0, kernels="skimage", mode=mode), voxkit.hessian(volume, 1.0, kernels="skimage", mode=mode)):
        assert_same_bits(a.compute(), b)
    assert_same_bits(
        voxkit.frangi_dask(lazy, [0.7, 1.2], kernels="skimage", mode=mode).compute(),
        voxkit.frangi(volume, [0.7, 1.2], kernels="skimage", mode=mode),
    )

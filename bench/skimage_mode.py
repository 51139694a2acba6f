"""voxkit's vesselness with scale_normalize=False against scikit-image's, by derivative kernels.

Prints, for frangi, sato and meijering, the correlation with scikit-image's
result over the whole array and inside it (``--margin`` voxels from every
face left out), for each kernel set of voxkit ("exact", the default,
"scipy" and "skimage") and for two scale sets. Frangi is run with voxkit's
default gamma (half the largest structureness over all scales) and with
scikit-image's (half the largest at the first scale), which separates the
kernels' share of a gap from gamma's.

Inputs (all float32, bright and dark ridges alike are present):

- ``smooth``: N(0, 1) noise smoothed by a Gaussian of 1 voxel, 48**3, seed 0;
- ``tubes``: bright Gaussian tubes of profile exp(-r**2 / (2 w**2)) with
  w = 1, 2, 3 voxels along z, x and a diagonal, plus N(0, 0.05) noise, 56**3
  (the volume of tests/voxkit/test_vesselness.py);
- ``thin``: a thin EPI-like slab: the smoothed noise above cut to 8 planes;
- ``retina``, ``camera``, ``coins``: 2-D images of scikit-image's data
  (the retina's green channel at half resolution).

    python bench/skimage_mode.py [--margin 6]
"""
import argparse

import numpy as np
from scipy import ndimage
from skimage import data, filters

import voxkit

F32 = np.float32


def volumes():
    rng = np.random.default_rng(0)
    smooth = ndimage.gaussian_filter(rng.normal(size=(48, 48, 48)), 1.0).astype(F32)
    z, y, x = np.mgrid[:56, :56, :56].astype(np.float64)
    tubes = np.exp(-((y - 20) ** 2 + (x - 18) ** 2) / 2.0)
    tubes += np.exp(-((z - 34) ** 2 + (y - 36) ** 2) / 8.0)
    tubes += np.exp(-(((z - y) / np.sqrt(2)) ** 2 + (x - 38) ** 2) / 18.0)
    tubes = (tubes + 0.05 * np.random.default_rng(3).normal(size=tubes.shape)).astype(F32)
    return {
        "smooth": smooth,
        "tubes": tubes,
        "thin": np.ascontiguousarray(smooth[:8]),
        "retina": np.ascontiguousarray(data.retina()[::2, ::2, 1]).astype(F32),
        "camera": data.camera().astype(F32),
        "coins": data.coins().astype(F32),
    }


def correlation(a, b, margin=0):
    inside = tuple(slice(margin, n - margin) for n in a.shape)
    a, b = np.asarray(a, np.float64)[inside].ravel(), np.asarray(b, np.float64)[inside].ravel()
    if a.size < 2 or a.std() == 0 or b.std() == 0:
        return float("nan")
    return float(np.corrcoef(a, b)[0, 1])


def first_scale_gamma(image, sigmas, kernels):
    """scikit-image's default gamma: half the largest structureness at the first scale."""
    h = voxkit.hessian(-image, sigmas[0], kernels=kernels)
    values, _ = voxkit.hessian_eigen(h)
    return float(np.sqrt((values.astype(np.float64) ** 2).sum(axis=0)).max()) / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--margin", type=int, default=6)
    args = parser.parse_args()
    print("correlation with scikit-image (scale_normalize=False), whole / inside %d voxels from the faces" % args.margin)
    print("%-8s %-14s %-26s %9s %9s %9s" % ("input", "sigmas", "filter", "exact", "scipy", "skimage"))
    for name, image in volumes().items():
        m = min(args.margin, (min(image.shape) - 1) // 2)
        for sigmas in ([0.5, 1.0, 1.5], [1.0, 2.0, 3.0]):
            theirs = {
                "frangi": filters.frangi(image, sigmas, black_ridges=False),
                "sato": filters.sato(image, sigmas, black_ridges=False),
                "meijering": filters.meijering(image, sigmas, black_ridges=False),
            }
            # Meijering's alpha as scikit-image's default (1 / (ndim + 1)).
            alpha = 1.0 / (image.ndim + 1)
            rows = {
                "frangi": lambda k: voxkit.frangi(image, sigmas, black_ridges=False, scale_normalize=False, kernels=k),
                "frangi, first-scale gamma": lambda k: voxkit.frangi(
                    image, sigmas, black_ridges=False, scale_normalize=False, kernels=k,
                    gamma=first_scale_gamma(image, sigmas, k),
                ),
                "sato": lambda k: voxkit.sato(image, sigmas, black_ridges=False, kernels=k),
                "meijering": lambda k: voxkit.meijering(image, sigmas, black_ridges=False, alpha=alpha, kernels=k),
            }
            for label, run in rows.items():
                ref = theirs[label.split(",")[0]]
                cells = []
                for kernels in ("exact", "scipy", "skimage"):
                    ours = run(kernels)
                    cells.append("%.4f/%.4f" % (correlation(ours, ref), correlation(ours, ref, m)))
                print("%-8s %-14s %-26s %s" % (name, sigmas, label, " ".join("%13s" % c for c in cells)))


if __name__ == "__main__":
    main()

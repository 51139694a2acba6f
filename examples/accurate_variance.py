"""How far the moving variance is from a float64 reference under an intensity offset.

On the MNI152 T1 template that nilearn ships inside its package (read with
nibabel; nothing is downloaded), plus an offset of 0, 10^3 and 10^4, this
compares voxkit.variance over a ball with a float64 two-pass reference, with
the default shift and without one (shift=None, the module's single-pass
result), and prints a markdown table.

    python examples/accurate_variance.py [--radius R] [--offsets 0,1000,10000]

Needs the "examples" extra: pip install ".[examples]".
"""
import argparse
import importlib.util
import os
import sys

import numpy as np
from scipy import ndimage

import voxkit


def mni152_t1():
    """The MNI152 T1 template (1 mm, 197 x 233 x 189) that nilearn ships inside
    its package, as float32 (z, y, x), and its voxel size (z, y, x) in mm.

    Read with nibabel from nilearn's package data without importing nilearn;
    nothing is downloaded.
    """
    import nibabel

    package = importlib.util.find_spec("nilearn")
    if package is None or not package.submodule_search_locations:
        script = os.path.basename(sys.argv[0])
        raise SystemExit('%s: nilearn is not installed: pip install nilearn (or the "examples" extra)' % script)
    path = os.path.join(list(package.submodule_search_locations)[0], "datasets", "data",
                        "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz")
    image = nibabel.load(path)
    data = np.asarray(image.dataobj, dtype=np.float32).transpose(2, 1, 0)  # nibabel's (x, y, z) to (z, y, x)
    spacing = tuple(float(s) for s in image.header.get_zooms()[:3][::-1])
    return np.ascontiguousarray(data), spacing


def reference_variance(volume, footprint):
    """Population variance over each window in float64 about the volume's mean, scipy's "reflect" border."""
    v = volume.astype(np.float64)
    v -= v.mean()
    w = footprint.astype(np.float64) / footprint.sum()
    mean = ndimage.correlate(v, w, mode="reflect")
    return ndimage.correlate(v * v, w, mode="reflect") - mean * mean


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radius", type=int, default=2)
    parser.add_argument("--offsets", default="0,1000,10000")
    args = parser.parse_args()

    template, _ = mni152_t1()
    footprint = voxkit.ball(args.radius)
    print(
        "MNI152 T1 template %s, values %.0f..%.0f; moving variance over a ball of radius %d (%d voxels)"
        % ("x".join(map(str, template.shape)), template.min(), template.max(), args.radius, footprint.sum())
    )
    print()
    print("Relative errors over the voxels whose reference variance is above 1e-6 of the largest.")
    print()
    print("| offset | shift | voxels off by > 1 % | worst relative error | median relative error | negative variances |")
    print("|---:|---|---:|---:|---:|---:|")
    for offset in (float(o) for o in args.offsets.split(",")):
        volume = (template + np.float32(offset)).astype(np.float32)
        reference = reference_variance(volume, footprint)
        # Relative errors where the reference is not (nearly) zero: a flat
        # background has no relative error to speak of.
        valid = reference > 1e-6 * reference.max()
        for label, shift in [("auto (default)", "auto"), ("None (raw)", None)]:
            result = voxkit.variance(volume, footprint, shift=shift)
            relative = np.abs(result.astype(np.float64) - reference)[valid] / reference[valid]
            print(
                "| %g | %s | %d (%.2g %%) | %.3g %% | %.2g %% | %d |"
                % (offset, label, (relative > 0.01).sum(), 100 * (relative > 0.01).mean(), 100 * relative.max(),
                   100 * np.median(relative), (result < 0).sum())
            )


if __name__ == "__main__":
    main()

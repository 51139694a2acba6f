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
import os
import sys

import numpy as np
from scipy import ndimage

import voxkit

# The example volume and the stopwatch, shared with the benchmarks in bench/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
from common import mni152_t1  # noqa: E402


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

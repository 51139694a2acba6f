"""Tubeness of a real brain MRI: the sulci as dark ridges of the MNI152 T1 template.

Reads the MNI152 T1 template (1 mm, 197 x 233 x 189) that nilearn ships inside
its package, with nibabel (nothing is downloaded), then computes voxkit's
Sato tubeness and Frangi vesselness for dark ridges (the cerebrospinal fluid
in the sulci) and a blob measure at scales of 1, 1.5 and 2 mm, and draws a
slice through the centre along each axis into one PNG figure.

    python examples/tubeness_mni.py [--out PATH] [--sigmas 1,1.5,2]

Needs the "examples" extra: pip install ".[examples]".
"""
import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import voxkit  # noqa: E402

# The example volume the stopwatch and the figure grid, shared with the benchmarks in bench/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
from common import label_grid, mni152_t1, stopwatch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(HERE, "output", "tubeness.png"))
    parser.add_argument("--sigmas", default="1,1.5,2", help="scales in mm (default 1,1.5,2)")
    args = parser.parse_args()
    sigmas = [float(s) for s in args.sigmas.split(",")]

    volume, spacing = mni152_t1()
    print("MNI152 T1 template: %s voxels of %s mm" % ("x".join(map(str, volume.shape)), "x".join("%g" % s for s in spacing)))
    results = {}
    for name, call in [
        ("Sato tubeness", lambda: voxkit.sato(volume, sigmas, spacing=spacing)),
        ("Frangi vesselness", lambda: voxkit.frangi(volume, sigmas, spacing=spacing)),
        ("blobness (bright)", lambda: voxkit.blobness(volume, sigmas, spacing=spacing)),
    ]:
        with stopwatch() as watch:
            results[name] = call()
        print("  %-20s %.1f s" % (name, watch.seconds))

    nz, ny, nx = volume.shape
    cuts = [("axial, z = %d" % (nz // 2 + 10), lambda a: a[nz // 2 + 10]),
            ("coronal, y = %d" % (ny // 2), lambda a: a[::-1, ny // 2]),
            ("sagittal, x = %d" % (nx // 2 + 12), lambda a: a[::-1, :, nx // 2 + 12])]
    columns = [("T1 input", volume, "gray")] + [(k, v, "inferno") for k, v in results.items()]
    fig, axes = plt.subplots(3, len(columns), figsize=(3.0 * len(columns), 9.6), constrained_layout=True, dpi=80)
    for j, (_, data, cmap) in enumerate(columns):
        high = np.percentile(data, 99.8)
        for i, (_, cut) in enumerate(cuts):
            axes[i, j].imshow(cut(data), cmap=cmap, vmin=0, vmax=high, interpolation="nearest")
    label_grid(axes, [c[0] for c in columns], [c[0] for c in cuts], title_size=10)
    fig.suptitle(
        "voxkit on the MNI152 T1 template (shipped with nilearn): dark ridges (sulci) at \u03c3 = %s mm"
        % ", ".join("%g" % s for s in sigmas),
        fontsize=11,
    )
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    fig.savefig(args.out)
    print("figure written to %s" % args.out)


if __name__ == "__main__":
    main()

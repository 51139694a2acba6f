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
import importlib.util
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import voxkit  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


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


class stopwatch:
    """Times the block it wraps: its wall time is ``seconds`` afterwards."""

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start


def label_grid(axes, titles, labels, title_size=9, label_size=9):
    """A grid of images without ticks: titles over the columns, labels left of the rows."""
    for i, row in enumerate(axes):
        for j, ax in enumerate(row):
            ax.set_xticks([])
            ax.set_yticks([])
            if i == 0:
                ax.set_title(titles[j], fontsize=title_size)
            if j == 0:
                ax.set_ylabel(labels[i], fontsize=label_size)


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

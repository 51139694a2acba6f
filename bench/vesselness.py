#!/usr/bin/env python3
"""Vesselness: voxkit's frangi, sato and meijering against scikit-image's.

On a real MRI volume (the MNI152 T1 template that nilearn ships inside its
package, read with nibabel; nothing is downloaded), extended to size^3 by
mirroring, this prints one table from one run: for each filter the wall time
of ``skimage.filters.<name>`` and of ``voxkit.<name>`` (called alternately,
median over the repetitions), their ratio, the Pearson correlation of the two
results over the interior voxels (those at least the larger kernel's reach
from every face), and the peak of memory the call allocated (tracemalloc).

Read the ratios, not the times: on a shared machine the times move, the
ratios much less.

Usage::

    python bench/vesselness.py                  # 256^3, scales 1, 2, 3
    python bench/vesselness.py --size 96 --reps 1
    python bench/vesselness.py --filters sato --sigmas 1,2
"""
from __future__ import annotations

import argparse
import math
import sys

import numpy as np

from common import all_cpus, fmt_time, median, mni152_t1, stopwatch


def cube(volume, size):
    """The volume mirrored out (or cropped) to size^3 around its centre."""
    out = volume
    for axis, n in enumerate(volume.shape):
        if n < size:
            before = (size - n) // 2
            widths = [(0, 0)] * 3
            widths[axis] = (before, size - n - before)
            out = np.pad(out, widths, mode="symmetric")
        elif n > size:
            start = (n - size) // 2
            out = np.take(out, range(start, start + size), axis=axis)
    return np.ascontiguousarray(out, dtype=np.float32)


def timed(function, *args, **kwargs):
    """The result, the seconds and the peak allocation (bytes) of one call."""
    with stopwatch(memory=True) as watch:
        result = function(*args, **kwargs)
    return result, watch.seconds, watch.peak


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256, help="volume edge (default 256)")
    parser.add_argument("--sigmas", default="1,2,3", help="scales in voxels (default 1,2,3)")
    parser.add_argument("--reps", type=int, default=1, help="calls of each filter (default 1; median reported)")
    parser.add_argument("--filters", default="frangi,sato,meijering,frangi-one-scale")
    args = parser.parse_args(argv)

    import scipy
    import skimage
    import skimage.filters

    import voxkit

    sigmas = [float(s) for s in args.sigmas.split(",")]
    volume = cube(mni152_t1("bench")[0], args.size)
    # scikit-image's Gaussian derivatives reach 8 * sigma / sqrt(2), voxkit's 4 * sigma.
    margin = int(math.ceil(max(8 / math.sqrt(2), 4) * max(sigmas))) + 1
    inner = (slice(margin, -margin),) * 3
    print(
        "MNI152 T1 template (nilearn's package data), %s float32, scales %s, dark ridges (both libraries' default)"
        % ("x".join(map(str, volume.shape)), ", ".join("%g" % s for s in sigmas))
    )
    print(
        "Python %s, NumPy %s, SciPy %s, scikit-image %s, voxkit %s, %d CPUs; interior: %d voxels from each face"
        % (sys.version.split()[0], np.__version__, scipy.__version__, skimage.__version__, voxkit.__version__,
           all_cpus(), margin)
    )
    print()
    print("| filter | scales | scikit-image | voxkit | skimage / voxkit | correlation (interior) "
          "| peak alloc. skimage | peak alloc. voxkit |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for name in args.filters.split(","):
        function = name.replace("-one-scale", "")
        scales = sigmas[len(sigmas) // 2:][:1] if name.endswith("-one-scale") else sigmas
        times = {"skimage": [], "voxkit": []}
        peaks = {}
        for _ in range(args.reps):
            theirs, t, peaks["skimage"] = timed(getattr(skimage.filters, function), volume, sigmas=scales)
            times["skimage"].append(t)
            ours, t, peaks["voxkit"] = timed(getattr(voxkit, function), volume, sigmas=scales)
            times["voxkit"].append(t)
        a = np.asarray(theirs[inner], np.float64).ravel()
        b = np.asarray(ours[inner], np.float64).ravel()
        corr = float(np.corrcoef(a, b)[0, 1])
        ts, tv = median(times["skimage"]), median(times["voxkit"])
        print(
            "| %s | %s | %s | %s | %.2f× | %.5f | %.0f MiB | %.0f MiB |"
            % (function, ", ".join("%g" % s for s in scales), fmt_time(ts), fmt_time(tv), ts / tv, corr,
               peaks["skimage"] / 2**20, peaks["voxkit"] / 2**20)
        )
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

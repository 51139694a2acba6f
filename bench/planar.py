"""Frangi on a large 2-D image: voxkit against scikit-image, side by side, and voxkit's extra memory.

    python bench/planar.py [--size 4096] [--reps 3] [--threads N]

Times warm calls of ``voxkit.frangi`` (with its default gamma, and with gamma
given, which skips the survey pass) and ``skimage.filters.frangi`` on the
same float32 image (uniform noise, seed 0) with sigmas 1, 2, 3, alternating
them so that the machine's load falls on all, and prints the ratios of their
medians and the CPU time per wall second each got. Then, in a fresh interpreter, the peak resident memory of one
voxkit call beyond the input and the output, as a multiple of the image's
bytes (Linux: the high-water mark after /proc/self/clear_refs).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from common import interleaved, median

SIGMAS = [1, 2, 3]


def memory_child(size, threads):
    import voxkit

    image = np.random.default_rng(0).random((size, size)).astype(np.float32)
    voxkit.frangi(image[:256, :256], SIGMAS)

    def hwm():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = rss()
    out = voxkit.frangi(image, SIGMAS, threads=threads)
    extra = hwm() - base - out.nbytes
    print(json.dumps({"extra_bytes": extra, "image_bytes": image.nbytes}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.size, args.threads)
        return
    import voxkit
    from skimage import filters

    image = np.random.default_rng(0).random((args.size, args.size)).astype(np.float32)
    small = image[:256, :256]
    voxkit.frangi(small, SIGMAS)
    filters.frangi(small, SIGMAS)
    def clocked(fn):
        wall, cpu = time.perf_counter(), time.process_time()
        fn()
        return time.perf_counter() - wall, time.process_time() - cpu

    times = interleaved(
        [
            ("voxkit", lambda: voxkit.frangi(image, SIGMAS, threads=args.threads), args.reps),
            ("voxkit, gamma given", lambda: voxkit.frangi(image, SIGMAS, gamma=0.5, threads=args.threads), args.reps),
            ("skimage", lambda: filters.frangi(image, SIGMAS), args.reps),
        ],
        {},
        measure=clocked,
    )
    wall = {k: median([w for w, _ in v]) for k, v in times.items()}
    load = {k: median([c / w for w, c in v]) for k, v in times.items()}
    print("frangi %d x %d float32, sigmas %s, %s threads" % (args.size, args.size, SIGMAS, args.threads or "default"))
    print("  skimage.filters.frangi / voxkit.frangi, medians of %d warm calls each: %.1fx" % (args.reps, wall["skimage"] / wall["voxkit"]))
    print("  the same with gamma given (no survey pass): %.1fx" % (wall["skimage"] / wall["voxkit, gamma given"]))
    print("  CPU/wall: voxkit %.2f, voxkit with gamma %.2f, skimage %.2f" % (load["voxkit"], load["voxkit, gamma given"], load["skimage"]))
    found = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--memory-child", "--size", str(args.size)]
        + (["--threads", str(args.threads)] if args.threads else []),
        capture_output=True, text=True, check=True,
    )
    memory = json.loads(found.stdout.strip().splitlines()[-1])
    print("  voxkit.frangi peak memory beyond input and output: %.2fx the image's bytes"
          % (memory["extra_bytes"] / memory["image_bytes"]))


if __name__ == "__main__":
    main()

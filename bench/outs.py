#!/usr/bin/env python3
"""out= reused against fresh results: hessian_eigen and frangi, side by side.

On a size^3 volume of noise (its Hessian at sigma 2 computed once), each
call is timed warm, round-robin with its twin, without ``out=`` (fresh
results every call) and with ``out=`` arrays allocated once and reused:

- hessian_eigen: values and vectors (12 volumes of results);
- hessian_eigen, vectors=False: the closed-form values (3 volumes);
- frangi at three scales with return_scale=True (2 volumes).

It prints the median wall times, their ratio, CPU time over wall time, the
peak NumPy memory of one call as tracemalloc sees it, and whether the bits
are the same.

Usage::

    python bench/outs.py                      # 160^3, all threads, 7 repetitions
    python bench/outs.py --size 96 --threads 2 --reps 9
"""
from __future__ import annotations

import argparse
import os
import time

import numpy as np

from common import fmt_ratio, fmt_time, interleaved, load_average, markdown, median, same_bits, stopwatch

import voxkit


def clocked(fn):
    """(wall, cpu) seconds of one call."""
    cpu = time.process_time()
    wall = time.perf_counter()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=160)
    parser.add_argument("--threads", type=int, default=0, help="0: all the CPUs this process may use")
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()
    threads = args.threads or None

    volume = np.random.default_rng(0).normal(size=(args.size,) * 3).astype(np.float32)
    h = voxkit.hessian(volume, 2.0, threads=threads)
    values, vectors = (np.empty((3,) + volume.shape, np.float32), np.empty((3, 3) + volume.shape, np.float32))
    alone = np.empty((3,) + volume.shape, np.float32)
    response, scale = np.empty(volume.shape, np.float32), np.empty(volume.shape, np.float32)
    sigmas = [1.0, 2.0, 3.0]
    calls = [
        (
            "hessian_eigen",
            lambda: voxkit.hessian_eigen(h, threads=threads),
            lambda: voxkit.hessian_eigen(h, out=(values, vectors), threads=threads),
        ),
        (
            "hessian_eigen, vectors=False",
            lambda: voxkit.hessian_eigen(h, vectors=False, threads=threads),
            lambda: voxkit.hessian_eigen(h, vectors=False, out=alone, threads=threads),
        ),
        (
            "frangi, 3 scales, return_scale",
            lambda: voxkit.frangi(volume, sigmas, return_scale=True, threads=threads),
            lambda: voxkit.frangi(volume, sigmas, return_scale=True, out=(response, scale), threads=threads),
        ),
    ]
    print("- volume %d^3 float32, threads %s, %d repetitions (median), cores usable %d, load average at start %s"
          % (args.size, args.threads or "all", args.reps, len(os.sched_getaffinity(0)), load_average()))
    rows = []
    for name, fresh, reused in calls:
        results = [fresh(), reused()]  # warm, and the bits compared
        pairs = [[a for a in (r if isinstance(r, tuple) else (r,)) if isinstance(a, np.ndarray)] for r in results]
        differ = sum(same_bits(a, b) for a, b in zip(*pairs))
        del results, pairs
        peaks = []
        for fn in (fresh, reused):
            with stopwatch(memory=True) as watch:
                fn()
            peaks.append(watch.peak)
        times = interleaved([("fresh", fresh, args.reps), ("out", reused, args.reps)], {}, measure=clocked)
        wall = {k: median([w for w, _ in v]) for k, v in times.items()}
        cpu = {k: median([c / w for w, c in v]) for k, v in times.items()}
        rows.append([
            name, fmt_time(wall["fresh"]), fmt_time(wall["out"]), fmt_ratio(wall["fresh"], wall["out"]),
            "%.1f / %.1f" % (cpu["fresh"], cpu["out"]), "%.0f / %.1f MiB" % (peaks[0] / 2**20, peaks[1] / 2**20),
            "yes" if differ == 0 else "no (%d voxels)" % differ,
        ])
    print(markdown(
        ["call", "without out=", "out= reused", "speed-up", "CPU/wall", "peak NumPy memory", "same bits"], rows
    ))


if __name__ == "__main__":
    main()

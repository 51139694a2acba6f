#!/usr/bin/env python3
"""The cost of frangi's return_direction=True: against the same call without it, and against
the Python loop over the scales it replaces.

On a size^3 volume of noise and tubes of several widths, at each thread count, three calls,
round-robin, warm, several repetitions each (median of wall and CPU time):

- scale: ``frangi(v, sigmas, return_scale=True)``;
- direction: the same with ``return_direction=True``, the direction from the same fold;
- loop: ``frangi(v, sigmas, return_scale=True)``, then per scale ``hessian`` and
  ``hessian_eigen`` and, where the scale map names that scale, the eigenvector of the
  eigenvalue of smallest magnitude (what one writes without return_direction).

It prints the medians, the ratios to ``scale``, CPU time over wall time, and the median |cos|
between the loop's directions and the fused ones where the response is positive.

Usage::

    python bench/direction.py                   # 160^3, sigmas 1 2 3, 1 and 4 threads
    python bench/direction.py --size 96 --threads 2 --reps 3
"""
from __future__ import annotations

import argparse
import time

import numpy as np

from common import fmt_ratio, fmt_time, machine_info, markdown, median, tubes

import voxkit

F32 = np.float32


def loop(volume, sigmas, threads):
    """The direction at the best scale the long way: a Hessian and its eigenvectors per scale."""
    response, scale = voxkit.frangi(volume, sigmas, black_ridges=False, return_scale=True, threads=threads)
    direction = np.zeros((3,) + volume.shape, F32)
    for s in sigmas:
        values, vectors = voxkit.hessian_eigen(voxkit.hessian(volume, s, threads=threads), threads=threads)
        pick = np.argmin(np.abs(values), axis=0)
        chosen = np.take_along_axis(vectors, pick[None, None], 0)[0]
        here = scale == F32(s)
        direction[:, here] = chosen[:, here]
        del values, vectors, chosen
    return response, scale, direction


def clock(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=160)
    parser.add_argument("--sigmas", type=float, nargs="+", default=[1.0, 2.0, 3.0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    volume = tubes(args.size)
    sigmas = args.sigmas
    print("\n".join(machine_info(max(args.threads))))
    print("- volume %d^3 (noise and tubes), sigmas %s, %d repetitions, round-robin, warm" % (
        args.size, sigmas, args.reps))
    rows = []
    for threads in args.threads:
        calls = {
            "scale": lambda: voxkit.frangi(volume, sigmas, black_ridges=False, return_scale=True, threads=threads),
            "direction": lambda: voxkit.frangi(volume, sigmas, black_ridges=False, return_scale=True,
                                               return_direction=True, threads=threads),
            "loop": lambda: loop(volume, sigmas, threads),
        }
        fused = calls["direction"]()
        slow = calls["loop"]()
        positive = fused[0] > 0
        cos = np.abs(np.sum(fused[2][:, positive].astype(np.float64) * slow[2][:, positive], axis=0))
        del fused, slow
        times = {name: [] for name in calls}
        for _ in range(args.reps):
            for name, fn in calls.items():
                times[name].append(clock(fn))
        wall = {name: median([t[0] for t in ts]) for name, ts in times.items()}
        cpu = {name: median([t[1] for t in ts]) for name, ts in times.items()}
        for name in calls:
            rows.append([
                threads, name, fmt_time(wall[name]), fmt_ratio(wall[name], wall["scale"]),
                "%.2f" % (cpu[name] / wall[name]), "%.4f" % float(np.median(cos)) if name == "loop" else "",
            ])
    print()
    print(markdown(["threads", "call", "wall (median)", "vs scale", "CPU/wall", "median |cos| vs direction"], rows))


if __name__ == "__main__":
    main()

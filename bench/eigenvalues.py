#!/usr/bin/env python3
"""The eigenvalues-only paths against one Gaussian, side by side in one run.

On a size^3 volume of noise (float32), one thread, warm calls with their
outputs given, timed round-robin (one call of each method in turn):

- gaussian: ``voxkit.gaussian(volume, sigma)``, the unit;
- hessian_eigenvalues: ``voxkit.hessian_eigenvalues`` with the closed form
  (the default) and with ``solver="qr"``;
- tensor eigenvalues: the structure tensor's eigenvalues at ``sigma`` and
  ``rho = 0.5 sigma`` as the feature stack computes them (``voxkit.features``
  with that one feature and scale), closed form and ``solver="qr"``;
- eigenvalues of given components: ``voxkit.hessian_eigen(h,
  vectors=False)`` on a Hessian computed beforehand, both solvers.

It prints the median wall time of each, its ratio to the Gaussian's, and CPU
time over wall time (about 1 on one thread). Read the ratios: on a shared
machine the times move, the ratios much less.

Usage::

    python bench/eigenvalues.py                 # 100^3, sigma 1, 15 rounds
    python bench/eigenvalues.py --size 128 --reps 9
"""
from __future__ import annotations

import argparse
import time

import numpy as np

from common import fmt_ratio, fmt_time, interleaved, machine_info, markdown, median

import voxkit

F32 = np.float32


def clocks(fn):
    """(wall, CPU) seconds of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--sigma", type=float, default=1.0)
    parser.add_argument("--reps", type=int, default=15)
    args = parser.parse_args(argv)
    n, sigma = args.size, args.sigma
    volume = np.random.default_rng(0).standard_normal((n, n, n), dtype=F32)
    h = voxkit.hessian(volume, sigma, threads=1)
    smooth = np.empty_like(volume)
    values = np.empty((3,) + volume.shape, F32)
    tensor = np.empty((3,) + volume.shape, F32)
    one = dict(threads=1, progress=False)
    stack = dict(sigmas=[sigma], names=["structure_tensor_eigenvalues"], out=tensor, **one)
    methods = [
        ("gaussian", lambda: voxkit.gaussian(volume, sigma, out=smooth, **one)),
        ("hessian_eigenvalues", lambda: voxkit.hessian_eigenvalues(volume, sigma, out=values, **one)),
        ("hessian_eigenvalues, solver=\"qr\"",
         lambda: voxkit.hessian_eigenvalues(volume, sigma, out=values, solver="qr", **one)),
        ("tensor eigenvalues (rho = 0.5 sigma)", lambda: voxkit.features(volume, **stack)),
        ("tensor eigenvalues, solver=\"qr\"", lambda: voxkit.features(volume, solver="qr", **stack)),
        ("hessian_eigen(h, vectors=False)", lambda: voxkit.hessian_eigen(h, vectors=False, **one)),
        ("hessian_eigen(h, vectors=False), solver=\"qr\"",
         lambda: voxkit.hessian_eigen(h, vectors=False, solver="qr", **one)),
    ]
    for _, fn in methods:  # warm: first-call costs out of the timings
        fn()
    times = interleaved([(name, fn, args.reps) for name, fn in methods], {}, measure=clocks)
    print("\n".join(machine_info(1)))
    print()
    print("%d^3 float32, sigma %g, one thread, median of %d warm calls, outputs given:" % (n, sigma, args.reps))
    print()
    unit = median([w for w, _ in times["gaussian"]])
    rows = []
    for name, _ in methods:
        wall = median([w for w, _ in times[name]])
        cpu = sum(c for _, c in times[name]) / sum(w for w, _ in times[name])
        rows.append((name, fmt_time(wall), fmt_ratio(wall, unit), "%.2f" % cpu))
    print(markdown(["method", "wall", "/ gaussian", "CPU/wall"], rows))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

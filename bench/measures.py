#!/usr/bin/env python3
"""One scale of frangi's per-block step: the compiled fold against the NumPy path.

On a size^3 volume of noise and tubes of several widths, the normalised
Hessian at one scale (sigma 2) is computed once; then, one run each, at 1 and
2 threads:

- numpy: what ``voxkit.frangi`` does per scale today, slab by slab
  (``_multiscale.respond`` with ``frangi_measure`` and the ``at_least(2)``
  screen), then ``numpy.maximum`` into the running maximum;
- fold: ``_measures.fold`` on the whole volume, into the same running maximum.

It prints the wall times, their ratio, CPU time over wall time, and how many
voxels of the two results differ (at most one float32 ulp is promised).

Usage::

    python bench/measures.py                  # 256^3
    python bench/measures.py --size 96
"""
from __future__ import annotations

import argparse
import time

import numpy as np

from common import fmt_time, machine_info, markdown
from common import tubes as common_tubes

from voxkit._base import checks as _checks
from voxkit._engine import derivatives as _derivatives
from voxkit._base import hints as _hints
from voxkit._kernels import measures as _measures
from voxkit._engine import multiscale as _multiscale
from voxkit._kernels import tensor as _tensor

F32 = np.float32


def tubes(size, seed=0):
    """Noise plus bright tubes of widths 1 to 4 voxels (common.tubes), negated: dark tubes, as the filters see them."""
    return -common_tubes(size, seed)


def run(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--sigma", type=float, default=2.0)
    args = parser.parse_args()

    volume = tubes(args.size)
    s = args.sigma
    divisors = [F32(1.0 / np.prod([s**k for k in o])) for o in _hints.ORDERS]
    h = _derivatives.derivatives(volume, (s, s, s), _checks.gaussian_args(s, mode="reflect"), divisors)
    six = [np.ascontiguousarray(c) for c in h]
    gamma = _measures.survey(six, kind="structureness") / 2
    alpha = beta = 0.5

    def measure(values):
        return _measures.frangi_measure(values, alpha, beta, gamma)

    screen = _tensor.at_least(2)
    prior = np.zeros(volume.shape, F32)

    print("\n".join(machine_info(2)))
    print("frangi, one scale (sigma %g) of a %d^3 volume of noise and tubes, one run each\n" % (s, args.size))
    rows = []
    results = {}
    for threads in (1, 2):
        best_numpy = prior.copy()

        def numpy_path():
            response = np.zeros(volume.shape, F32)
            for start in range(0, volume.shape[0], _multiscale.SLAB):
                part = slice(start, start + _multiscale.SLAB)
                _multiscale.respond([c[part] for c in six], measure, screen, response[part], threads)
            np.maximum(best_numpy, response, out=best_numpy)

        best_fold = prior.copy()

        def fold():
            _measures.fold(six, best_fold, measure="frangi", params=(alpha, beta, gamma), first=False, scale=s,
                           threads=threads)

        t_numpy, c_numpy = run(numpy_path)
        t_fold, c_fold = run(fold)
        results[threads] = best_fold
        differ = int(np.count_nonzero(best_fold.view(np.uint32) != best_numpy.view(np.uint32)))
        rows.append([str(threads), fmt_time(t_numpy), "%.2f" % (c_numpy / t_numpy), fmt_time(t_fold),
                     "%.2f" % (c_fold / t_fold), "%.1fx" % (t_numpy / t_fold), "%d" % differ])
    print(markdown(["threads", "numpy path", "cpu/wall", "fold", "cpu/wall", "ratio", "voxels differing"], rows))
    same = np.array_equal(results[1].view(np.uint32), results[2].view(np.uint32))
    print("\nfold at 1 and 2 threads: %s" % ("same bits" if same else "DIFFERENT BITS"))


if __name__ == "__main__":
    main()

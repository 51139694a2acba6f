#!/usr/bin/env python3
"""Benchmark tables for voxkern.

Compares, side by side in one run, the median wall time of

* ``average`` and ``variance`` (filters.py): the plain sequential loops (the
  reference implementation in ``_voxkern_reference``),
  ``scipy.ndimage.correlate`` and voxkern on one thread and on all threads;
* ``hessian`` (hessian.py): the scalar solver (the plain engine) and the
  lane-parallel solver on each instruction set, all on one thread, voxkern on
  all threads, ``numpy.linalg.eigh`` on the stacked (N, 3, 3) float64
  matrices and ``skimage.feature.hessian_matrix_eigvals`` (eigenvalues only);
* the Gaussian derivatives of ``voxkit.hessian`` (hessian.py): the fifteen
  ``scipy.ndimage.correlate1d`` passes it made before, against its own
  compiled passes on one and on two threads;
* the extra peak memory of ``hessian`` and of ``numpy.linalg.eigh``, each in a
  fresh interpreter (memory.py).

Every voxkern result (one thread, all threads, every instruction set this CPU
supports) is checked to be bit-identical to the plain engine, border
included; the ``identity`` case also puts ten million random matrices
through every engine of ``hessian``.

Timings on a shared machine are noisy: compare the ratios, which come from
calls interleaved in the same run, rather than the absolute times.

Usage::

    ./dev.sh bench                      # full run, 256^3, 5 repetitions
    ./dev.sh bench --quick              # small smoke run
    python bench/bench.py --cases average:box5,variance:box5,hessian
    python bench/bench.py --plain-reps 2   # fewer calls of the slow plain loops

Cases (``--cases``, comma separated): ``all`` (default), ``filters``,
``average``, ``variance``, an element name (both statistics), ``STAT:ELEMENT``,
``hessian`` (timings), ``gaussian`` (the Gaussian derivatives of ``voxkit.hessian``
against the same passes through scipy, 256³, sigma 2), ``identity`` (bit identity on many matrices) and
``memory`` (peak memory).  Elements: box3, box5, box7, ball1, ball2, ball3,
flat9.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import _voxkern_reference as ref
import filters
import hessian
import memory
from common import load_average, log, machine_info

EXTRA_CASES = ("hessian", "gaussian", "identity", "memory")


def parse_cases(text):
    """The filter cases in table order, and the set of other cases named."""
    every = [(s, e) for s in filters.STATS for e in filters.ELEMENTS]
    chosen, extra = set(), set()
    for token in (t.strip() for t in text.split(",")):
        stat, _, element = token.partition(":")
        if not token:
            continue
        if token in ("all", "filters"):
            chosen.update(every)
            extra.update(EXTRA_CASES if token == "all" else ())
        elif token in filters.STATS:
            chosen.update(c for c in every if c[0] == token)
        elif token in filters.ELEMENTS:
            chosen.update(c for c in every if c[1] == token)
        elif stat in filters.STATS and element in filters.ELEMENTS:
            chosen.add((stat, element))
        elif token in EXTRA_CASES:
            extra.add(token)
        else:
            raise SystemExit("unknown case %r (elements: %s)" % (token, ", ".join(filters.ELEMENTS)))
    return [c for c in every if c in chosen], extra


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=int, default=None, help="edge of the filter volume (default 256; 64 with --quick)")
    p.add_argument("--reps", type=int, default=None, help="repetitions per method, median reported (default 5)")
    p.add_argument("--plain-reps", type=int, default=None,
                   help="repetitions of the plain loops, which are slow (default: --reps); the table shows the count")
    p.add_argument("--hessian-sizes", default=None, help="comma-separated edges for hessian (default 128,256)")
    p.add_argument("--memory-size", type=int, default=None, help="edge for the memory case (default: largest hessian size)")
    p.add_argument("--identity-count", type=int, default=None,
                   help="random matrices of the identity case (default 10000000; 100000 with --quick)")
    p.add_argument("--cases", default="all",
                   help="comma-separated: all, filters, average, variance, an element (%s), "
                   "STAT:ELEMENT, hessian, gaussian, identity, memory (default: all)" % ", ".join(filters.ELEMENTS))
    p.add_argument("--threads", type=int, default=None, help="'all threads' count (default: the CPUs usable)")
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--quick", action="store_true",
                   help="small smoke run: size 64, hessian 32,64, 100000 matrices, 2 repetitions")
    args = p.parse_args()

    if args.quick:
        args.size = args.size or 64
        args.reps = args.reps or 2
        args.hessian_sizes = args.hessian_sizes or "32,64"
        args.identity_count = args.identity_count or 10**5
    args.size = args.size or 256
    args.reps = args.reps or 5
    args.plain_reps = args.plain_reps or args.reps
    args.hessian_sizes = [int(s) for s in (args.hessian_sizes or "128,256").split(",") if s.strip()]
    args.memory_size = args.memory_size or max(args.hessian_sizes)
    args.identity_count = args.identity_count or 10**7
    filter_cases, extra = parse_cases(args.cases)

    os.environ.pop("OMP_NUM_THREADS", None)
    nthreads = args.threads or ref.default_threads()
    start = time.perf_counter()

    print("# voxkern benchmark\n")
    print("\n".join(machine_info(nthreads)))
    print("- command: bench.py %s" % " ".join(sys.argv[1:]))
    print()
    sys.stdout.flush()

    failures = []
    if filter_cases:
        failures += filters.run(filter_cases, args, nthreads)
        sys.stdout.flush()
    if "hessian" in extra:
        failures += hessian.run(args.hessian_sizes, args, nthreads)
        sys.stdout.flush()
    if "gaussian" in extra:
        failures += hessian.gaussian(args.size, args)
        sys.stdout.flush()
    if "identity" in extra:
        failures += hessian.identity(args.identity_count, args, nthreads)
        sys.stdout.flush()
    if "memory" in extra:
        memory.run(args.memory_size, args, nthreads)

    if failures:
        print("**NOT BIT-IDENTICAL:** " + "; ".join(failures) + "\n")
    print("Load average at end: %s. Total runtime %.0f s." % (load_average(), time.perf_counter() - start))
    log("done")
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()

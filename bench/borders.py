"""borders: what a border mode costs the moving filters, side by side with mode="nan".

    python bench/borders.py [--size N] [--radius R] [--threads 1,2,4,8] [--reps K] [--statistic average|variance]

For each thread count, every mode of ``voxkit.average`` (or ``variance``) on
an N³ float32 volume with ``voxkit.ball(R)`` is timed round-robin with
``mode="nan"``, which reads no border, and with what the border modes cost
before they read the border themselves: ``numpy.pad`` by the half-extents,
then the module's interior-only call (``padded``). Warm calls into a given
``out``; the median of K calls, and their CPU time over wall time (about the
thread count when every thread had a core). Each mode's ratio is its median
over the median of "nan" in the same round-robin. Every mode's result is
compared bit for bit with the padded call first.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

import voxkit
from voxkit._engine import border as _border
from voxkit._kernels import compiled as _compiled
from common import fmt_ratio, fmt_time, log, markdown, same_bits

MODES = ("reflect", "constant", "nearest", "mirror", "wrap")


def padded_call(statistic, volume, footprint, mode, out, threads):
    """numpy.pad on the calling thread, then the interior straight into ``out``: the border modes' old path."""
    half = [(n // 2, n // 2) for n in footprint.shape]
    if mode == "constant":
        padded = np.pad(volume, half, mode="constant", constant_values=np.float32(0.0))
    else:
        padded = np.pad(volume, half, mode=_border.NUMPY_PAD[mode])
    getattr(_compiled, statistic)(padded, out, footprint, threads=threads, interior=True)
    return out


def measure(fn):
    """Wall and CPU seconds of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=256)
    p.add_argument("--radius", type=int, default=2)
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--reps", type=int, default=15)
    p.add_argument("--statistic", default="average", choices=["average", "variance"])
    a = p.parse_args()

    n, stat = a.size, a.statistic
    volume = np.random.default_rng(0).normal(size=(n, n, n)).astype(np.float32)
    footprint = voxkit.ball(a.radius)
    filt = getattr(voxkit, stat)
    kwargs = {"shift": None} if stat == "variance" else {}
    outs = {m: np.empty_like(volume) for m in ("nan", "padded") + MODES}

    # Bits first: every mode against its padded call.
    for mode in MODES:
        expected = padded_call(stat, volume, footprint, mode, np.empty_like(volume), 0)
        got = filt(volume, footprint, mode=mode, progress=False, **kwargs)
        if same_bits(got, expected):
            raise SystemExit("%s mode=%r: %d voxels differ from the padded call" % (stat, mode, same_bits(got, expected)))

    headers = ["threads", "nan", "padded", "× nan"]
    for mode in MODES:
        headers += [mode, "× nan"]
    rows = []
    for threads in [int(t) for t in a.threads.split(",")]:
        log("  %d thread(s)" % threads)
        calls = {"nan": lambda t=threads: filt(volume, footprint, mode="nan", out=outs["nan"], threads=t,
                                                progress=False, **kwargs),
                 "padded": lambda t=threads: padded_call(stat, volume, footprint, "reflect", outs["padded"], t)}
        for mode in MODES:
            calls[mode] = lambda m=mode, t=threads: filt(volume, footprint, mode=m, out=outs[m], threads=t,
                                                         progress=False, **kwargs)
        for fn in calls.values():  # warm: pages of out and of the padded copy faulted in once
            fn()
        times = {name: [] for name in calls}
        for _ in range(a.reps):
            for name, fn in calls.items():
                times[name].append(measure(fn))

        def cell(name):
            wall = statistics.median(w for w, _ in times[name])
            load = statistics.median(c / w for w, c in times[name])
            return wall, "%s (%.1f)" % (fmt_time(wall), load)

        base, text = cell("nan")
        row = [threads, text]
        for name in ("padded",) + MODES:
            wall, text = cell(name)
            row += [text, fmt_ratio(wall, base)]
        rows.append(row)

    print("## voxkit.%s, ball(%d), %d³ float32: each border mode against mode=\"nan\"\n" % (stat, a.radius, n))
    print("Median of %d warm calls into a given out, round-robin; in brackets CPU time / wall time. "
          "`padded`: numpy.pad with \"reflect\" on the calling thread, then the interior-only call. "
          "%d CPUs usable.\n" % (a.reps, len(os.sched_getaffinity(0))))
    print(markdown(headers, rows))


if __name__ == "__main__":
    sys.exit(main())

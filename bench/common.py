"""Timing, formatting and machine description shared by the benchmark parts.

Timings on a shared machine are noisy: every part times its methods
round-robin in one run and reports ratios, which move much less than the
absolute times.
"""

from __future__ import annotations

import os
import platform
import statistics
import sys
import time

import numpy as np

import _voxkern_reference as ref

FILL = np.float32(-999.0)  # prefill of every output: what a call must not write keeps it


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def all_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def set_threads(n):
    """voxkern reads OMP_NUM_THREADS at every call."""
    os.environ["OMP_NUM_THREADS"] = str(n)


def load_average():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "?"


def fmt_time(seconds):
    if seconds is None:
        return "–"
    if seconds >= 10:
        return "%.1f s" % seconds
    if seconds >= 1:
        return "%.2f s" % seconds
    ms = seconds * 1e3
    if ms >= 100:
        return "%.0f ms" % ms
    if ms >= 10:
        return "%.1f ms" % ms
    return "%.2f ms" % ms


def fmt_ratio(num, den):
    if num is None or den is None or den <= 0:
        return "–"
    r = num / den
    return ("%.0f×" if r >= 100 else "%.1f×" if r >= 10 else "%.2f×") % r


def median(times):
    return statistics.median(times) if times else None


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def interleaved(methods, times):
    """Round-robin over the methods so that load changes hit all of them.

    methods: list of (name, fn, reps); times: dict name -> list, appended to
    (a method that already holds k timings gets reps - k more).
    """
    todo = {name: reps - len(times.setdefault(name, [])) for name, _, reps in methods}
    for r in range(max(list(todo.values()) + [0])):
        for name, fn, _ in methods:
            if r < todo[name]:
                times[name].append(timed(fn))
    return times


def same_bits(a, b):
    """Number of values whose bits differ (0 when bit-identical); every NaN
    counts as one pattern, as IEEE leaves open which NaN an operation returns."""
    a, b = a.view(np.uint32), b.view(np.uint32)
    differ = a != b
    if differ.any():
        nan = np.isnan(a.view(np.float32)) & np.isnan(b.view(np.float32))
        differ &= ~nan
    return int(np.count_nonzero(differ))


def markdown(headers, rows):
    out = ["| " + " | ".join(headers) + " |",
           "|" + "|".join("---" if i < 2 else "---:" for i in range(len(headers))) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def machine_info(nthreads):
    model = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = ["numpy " + np.__version__]
    for mod in ("scipy", "skimage"):
        try:
            versions.append("%s %s" % (mod, __import__(mod).__version__))
        except ImportError:
            versions.append("%s (not installed)" % mod)
    return [
        "- CPU: %s" % (model or platform.processor() or "unknown"),
        "- cores: %d logical (%d usable by this process); voxkern all threads = %d"
        % (os.cpu_count() or 0, all_cpus(), nthreads),
        "- instruction sets: best %s; engines %s" % (ref.best_isa(), ", ".join(ref.supported_engines())),
        "- Python %s on %s; %s" % (platform.python_version(), platform.platform(), ", ".join(versions)),
        "- load average at start: %s" % load_average(),
    ]

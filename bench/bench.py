#!/usr/bin/env python3
"""Benchmark table for voxkern.

Compares, side by side in one run, the median wall time of

* ``average`` and ``variance``: the plain sequential loops (the reference
  implementation in ``_voxkern_reference``), ``scipy.ndimage.correlate`` and
  voxkern on one thread and on all threads;
* ``hessian``: voxkern on all threads and on one thread, the plain loops,
  ``numpy.linalg.eigh`` on the stacked (N, 3, 3) float64 matrices and
  ``skimage.feature.hessian_matrix_eigvals`` (eigenvalues only);
* the extra peak memory of ``hessian`` and of ``numpy.linalg.eigh``, each in a
  fresh interpreter.

Every voxkern result (one thread, all threads, every instruction set this CPU
supports) is checked to be bit-identical to the plain loops, border included.

Timings on a shared machine are noisy: compare the ratios, which come from
calls interleaved in the same run, rather than the absolute times.

Usage::

    ./dev.sh bench                      # full run, 256^3, 5 repetitions
    ./dev.sh bench --quick              # small smoke run
    python bench/bench.py --cases average:box5,variance:box5,hessian
    python bench/bench.py --plain-reps 2   # fewer calls of the slow plain loops

Cases (``--cases``, comma separated): ``all`` (default), ``filters``,
``average``, ``variance``, an element name (both statistics), ``STAT:ELEMENT``,
``hessian`` (timings) and ``memory`` (peak memory).  Elements: box3, box5, box7,
ball1, ball2, ball3, flat9.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from collections import OrderedDict

import numpy as np

import _voxkern_reference as ref
import voxkern

STATS = ("average", "variance")
FILL = np.float32(-999.0)  # prefill of every output: the border must keep it
HESSIAN_OUTPUTS = ("valA", "valB", "valC", "valAz", "valAy", "valAx",
                   "valBz", "valBy", "valBx", "valCz", "valCy", "valCx")


# ---- elements ----------------------------------------------------------------

def box(shape):
    return np.ones(shape, dtype=np.float32)


def ball(r):
    z, y, x = np.mgrid[-r:r + 1, -r:r + 1, -r:r + 1]
    return (z * z + y * y + x * x <= r * r).astype(np.float32)


ELEMENTS = OrderedDict([
    ("box3", ("box 3³", box((3, 3, 3)))),
    ("box5", ("box 5³", box((5, 5, 5)))),
    ("box7", ("box 7³", box((7, 7, 7)))),
    ("ball1", ("ball r=1", ball(1))),
    ("ball2", ("ball r=2", ball(2))),
    ("ball3", ("ball r=3", ball(3))),
    ("flat9", ("flat 1×1×9", box((1, 1, 9)))),
])


# ---- helpers -----------------------------------------------------------------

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
    """Number of voxels whose bits differ (0 when bit-identical)."""
    return int(np.count_nonzero(a.view(np.uint32) != b.view(np.uint32)))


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
    try:
        load = "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        load = "?"
    return [
        "- CPU: %s" % (model or platform.processor() or "unknown"),
        "- cores: %d logical (%d usable by this process); voxkern all threads = %d"
        % (os.cpu_count() or 0, all_cpus(), nthreads),
        "- instruction sets: best %s; engines %s" % (ref.best_isa(), ", ".join(ref.supported_engines())),
        "- Python %s on %s; %s" % (platform.python_version(), platform.platform(), ", ".join(versions)),
        "- load average at start: %s" % load,
    ]


# ---- moving filters ----------------------------------------------------------

def scipy_filter(stat, vol, w):
    from scipy import ndimage

    wsum = float(w.sum(dtype=np.float64))
    if stat == "average":
        return lambda: ndimage.correlate(vol, w) / np.float32(wsum)

    w2 = w * w

    def var():
        s = ndimage.correlate(vol, w)
        s2 = ndimage.correlate(vol * vol, w2)
        return (s2 - s * s / np.float32(wsum)) / np.float32(wsum)

    return var


def bench_filter(stat, key, vol, args, nthreads):
    label, w = ELEMENTS[key]
    vk_fn = getattr(voxkern, stat)
    ref_fn = getattr(ref, stat)
    interior = tuple(slice(e // 2, n - e // 2) for e, n in zip(w.shape, vol.shape))

    def output():
        return np.full(vol.shape, FILL, dtype=np.float32)

    # The plain loops: the reference result; its call is the first timing.
    out_plain = output()
    times = {"plain": [timed(lambda: ref_fn(vol, out_plain, w, engine="plain", threads=1))]}

    # Correctness: every other way must give the same bits, border included.
    # These calls also warm up the timed ones.
    failures = []
    border = out_plain.copy()
    border[interior] = FILL
    if same_bits(border, np.full_like(border, FILL)):
        failures.append("plain wrote the border")
    del border
    out = output()
    variants = [("1 thread", 1, lambda o: vk_fn(vol, o, w)),
                ("all threads", nthreads, lambda o: vk_fn(vol, o, w))]
    for engine in ref.supported_engines():
        if engine != "plain":
            variants.append((engine, nthreads,
                             lambda o, e=engine: ref_fn(vol, o, w, engine=e, threads=0)))
    for name, n, call in variants:
        set_threads(n)
        out[...] = FILL
        call(out)
        bad = same_bits(out, out_plain)
        if bad:
            failures.append("%s: %d voxels differ" % (name, bad))
    del out

    scipy_call = scipy_filter(stat, vol, w)
    s = scipy_call()
    diff = float(np.max(np.abs(s[interior].astype(np.float64) - out_plain[interior])))
    del s

    out1 = output()
    outn = output()

    def one():
        set_threads(1)
        vk_fn(vol, out1, w)

    def alln():
        set_threads(nthreads)
        vk_fn(vol, outn, w)

    interleaved([("plain", lambda: ref_fn(vol, out_plain, w, engine="plain", threads=1), args.plain_reps),
                 ("scipy", scipy_call, args.reps),
                 ("1 thread", one, args.reps),
                 ("all", alln, args.reps)], times)
    m = {k: median(v) for k, v in times.items()}
    log("  %-8s %-12s plain %s, scipy %s, 1 thread %s, all %s%s"
        % (stat, label, fmt_time(m["plain"]), fmt_time(m["scipy"]), fmt_time(m["1 thread"]),
           fmt_time(m["all"]), "  BIT MISMATCH: " + "; ".join(failures) if failures else ""))
    return {
        "row": [stat, label, int(np.count_nonzero(w)),
                "%s (%d)" % (fmt_time(m["plain"]), len(times["plain"])),
                fmt_time(m["scipy"]), fmt_time(m["1 thread"]), fmt_time(m["all"]),
                fmt_ratio(m["plain"], m["all"]), fmt_ratio(m["scipy"], m["all"]),
                fmt_ratio(m["1 thread"], m["all"]),
                "✓" if not failures else "✗ " + "; ".join(failures),
                "%.1e" % diff],
        "ratios": {"plain": m["plain"] / m["all"], "scipy": m["scipy"] / m["all"],
                   "threads": m["1 thread"] / m["all"]},
        "failures": failures,
    }


FILTER_HEADERS = ["statistic", "element", "taps", "plain (reps)", "scipy", "voxkern 1 thread",
                  "voxkern all", "plain / all", "scipy / all", "1 thread / all",
                  "bit-identical to plain", "max abs diff scipy vs plain"]


# ---- hessian -----------------------------------------------------------------

def hessian_inputs(n, seed):
    """Six float32 volumes of standard normal entries: the lower triangle
    hzz, hyz, hyy, hxz, hxy, hxx of a random symmetric matrix per voxel."""
    rng = np.random.default_rng(seed)
    lower = []
    for _ in range(6):
        a = np.empty((n, n, n), dtype=np.float32)
        rng.standard_normal(dtype=np.float32, out=a)
        lower.append(a)
    return lower


def nine(lower):
    """voxkern's argument order: hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx."""
    hzz, hyz, hyy, hxz, hxy, hxx = lower
    return [hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx]


def hessian_outputs(shape):
    return [np.full(shape, FILL, dtype=np.float32) for _ in HESSIAN_OUTPUTS]


def stack(lower):
    hzz, hyz, hyy, hxz, hxy, hxx = (a.reshape(-1) for a in lower)
    m = np.empty((hzz.size, 3, 3))
    m[:, 0, 0] = hzz
    m[:, 1, 1] = hyy
    m[:, 2, 2] = hxx
    m[:, 1, 0] = m[:, 0, 1] = hyz
    m[:, 2, 0] = m[:, 0, 2] = hxz
    m[:, 2, 1] = m[:, 1, 2] = hxy
    return m


def eigh_stacked(lower):
    return np.linalg.eigh(stack(lower))


def skimage_eigvals(lower):
    from skimage.feature import hessian_matrix_eigvals

    hzz, hyz, hyy, hxz, hxy, hxx = lower
    # The upper triangle, row by row: H00, H01, H02, H11, H12, H22.
    elems = [hzz, hyz, hxz, hyy, hxy, hxx]
    return lambda: hessian_matrix_eigvals(elems)


def bench_hessian(n, args, nthreads):
    log("  hessian %d³: preparing" % n)
    lower = hessian_inputs(n, args.seed + n)
    ins = nine(lower)
    shape = lower[0].shape

    out_plain = hessian_outputs(shape)
    times = {"plain": [timed(lambda: ref.hessian(ins, out_plain, engine="plain", threads=1))]}

    failures = []
    outs = hessian_outputs(shape)
    variants = [("1 thread", 1, lambda o: voxkern.hessian(*ins, *o)),
                ("all threads", nthreads, lambda o: voxkern.hessian(*ins, *o))]
    for engine in ref.supported_engines():
        if engine != "plain":
            variants.append((engine, nthreads, lambda o, e=engine: ref.hessian(ins, o, engine=e, threads=0)))
    for name, t, call in variants:
        set_threads(t)
        for o in outs:
            o[...] = FILL
        call(outs)
        bad = ["%s %d" % (HESSIAN_OUTPUTS[i], same_bits(o, p))
               for i, (o, p) in enumerate(zip(outs, out_plain)) if same_bits(o, p)]
        if bad:
            failures.append("%s: %s voxels differ" % (name, ", ".join(bad)))
    del outs

    # Sanity: eigenvalues against numpy's float64 solver (ascending order).
    w64, _ = eigh_stacked(lower)
    diff = max(float(np.max(np.abs(out_plain[k].reshape(-1) - w64[:, 2 - k]))) for k in range(3))
    del w64, _

    sk = skimage_eigvals(lower)
    out1 = hessian_outputs(shape)
    outn = hessian_outputs(shape)

    def one():
        set_threads(1)
        voxkern.hessian(*ins, *out1)

    def alln():
        set_threads(nthreads)
        voxkern.hessian(*ins, *outn)

    interleaved([("all", alln, args.reps),
                 ("1 thread", one, args.reps),
                 ("plain", lambda: ref.hessian(ins, out_plain, engine="plain", threads=1), args.plain_reps),
                 ("eigh", lambda: eigh_stacked(lower), args.reps),
                 ("skimage", sk, args.reps)], times)
    m = {k: median(v) for k, v in times.items()}
    log("  hessian %d³: all %s, 1 thread %s, plain %s, eigh %s, skimage %s%s"
        % (n, fmt_time(m["all"]), fmt_time(m["1 thread"]), fmt_time(m["plain"]), fmt_time(m["eigh"]),
           fmt_time(m["skimage"]), "  BIT MISMATCH: " + "; ".join(failures) if failures else ""))
    return {
        "row": ["%d³" % n, fmt_time(m["all"]), fmt_time(m["1 thread"]),
                "%s (%d)" % (fmt_time(m["plain"]), len(times["plain"])),
                fmt_time(m["eigh"]), fmt_time(m["skimage"]),
                fmt_ratio(m["eigh"], m["all"]), fmt_ratio(m["skimage"], m["all"]),
                fmt_ratio(m["1 thread"], m["all"]), fmt_ratio(m["plain"], m["all"]),
                "✓" if not failures else "✗ " + "; ".join(failures), "%.1e" % diff],
        "ratios": {"eigh": m["eigh"] / m["all"], "skimage": m["skimage"] / m["all"],
                   "threads": m["1 thread"] / m["all"], "plain": m["plain"] / m["all"]},
        "failures": failures,
    }


HESSIAN_HEADERS = ["size", "voxkern all", "voxkern 1 thread", "plain (reps)", "numpy eigh",
                   "skimage eigvals", "eigh / all", "skimage / all", "1 thread / all", "plain / all",
                   "bit-identical to plain", "max abs diff of eigenvalues vs eigh"]


# ---- peak memory (run in a fresh interpreter) --------------------------------

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def memory_child(method, n, seed):
    """Allocates and touches the inputs and outputs, then measures the extra
    peak resident memory of one call. Prints one JSON line."""
    import tracemalloc

    lower = hessian_inputs(n, seed)
    outs = hessian_outputs(lower[0].shape)  # np.full: every page resident
    io_mib = sum(a.nbytes for a in lower + outs) / 2**20

    if method == "voxkern":
        ins = nine(lower)

        def call():
            voxkern.hessian(*ins, *outs)
    else:
        def call():
            w, v = eigh_stacked(lower)
            # Deliver the same twelve float32 arrays, largest eigenvalue first.
            for k in range(3):
                outs[k].reshape(-1)[...] = w[:, 2 - k]
                for c in range(3):
                    outs[3 + 3 * k + c].reshape(-1)[...] = v[:, c, 2 - k]

    # Reset the high-water mark to the current resident size where the
    # kernel allows it; otherwise fall back to the peak so far.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:
        reset = False
    rss0 = _status_kib("VmRSS")
    base = rss0 if reset else max(rss0 or 0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    tracemalloc.start()
    call()
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak = _status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"extra_mib": (peak - base) / 1024, "traced_mib": traced_peak / 2**20,
                      "io_mib": io_mib, "hwm_reset": reset}))


def bench_memory(n, args, nthreads):
    rows = []
    set_threads(nthreads)
    result = {}
    for method, label in (("voxkern", "voxkern.hessian (all threads)"),
                          ("eigh", "numpy.linalg.eigh (stack + eigh + copy to float32 outputs)")):
        log("  memory %d³: %s" % (n, method))
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", method,
                               "--size", str(n), "--seed", str(args.seed)],
                              stdout=subprocess.PIPE, universal_newlines=True, check=True)
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        result[method] = r
        rows.append(["%d³" % n, label, "%.0f" % r["io_mib"], "%.1f" % r["extra_mib"],
                     "%.1f" % r["traced_mib"], "" if r["hwm_reset"] else "peak not reset: upper bound"])
    return rows, result


MEMORY_HEADERS = ["size", "method", "inputs + outputs (MiB)", "extra peak RSS (MiB)",
                  "extra peak traced by tracemalloc (MiB)", "note"]


# ---- driver ------------------------------------------------------------------

def parse_cases(text):
    filters, hessian, memory = [], False, False
    for token in (t.strip() for t in text.split(",")):
        if not token:
            continue
        if token == "all":
            filters += [(s, e) for s in STATS for e in ELEMENTS]
            hessian = memory = True
        elif token == "filters":
            filters += [(s, e) for s in STATS for e in ELEMENTS]
        elif token in STATS:
            filters += [(token, e) for e in ELEMENTS]
        elif token in ELEMENTS:
            filters += [(s, token) for s in STATS]
        elif ":" in token and token.split(":", 1)[0] in STATS and token.split(":", 1)[1] in ELEMENTS:
            filters.append(tuple(token.split(":", 1)))
        elif token == "hessian":
            hessian = True
        elif token == "memory":
            memory = True
        else:
            raise SystemExit("unknown case %r (elements: %s)" % (token, ", ".join(ELEMENTS)))
    # Keep the table order, drop repeats.
    order = [(s, e) for s in STATS for e in ELEMENTS]
    return [c for c in order if c in set(filters)], hessian, memory


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=int, default=None, help="edge of the filter volume (default 256; 64 with --quick)")
    p.add_argument("--reps", type=int, default=None, help="repetitions per method, median reported (default 5)")
    p.add_argument("--plain-reps", type=int, default=None,
                   help="repetitions of the plain loops, which are slow (default: --reps); the table shows the count")
    p.add_argument("--hessian-sizes", default=None, help="comma-separated edges for hessian (default 128,256)")
    p.add_argument("--memory-size", type=int, default=None, help="edge for the memory case (default: largest hessian size)")
    p.add_argument("--cases", default="all",
                   help="comma-separated: all, filters, average, variance, an element (%s), "
                   "STAT:ELEMENT, hessian, memory (default: all)" % ", ".join(ELEMENTS))
    p.add_argument("--threads", type=int, default=None, help="'all threads' count (default: the CPUs usable)")
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--quick", action="store_true", help="small smoke run: size 64, hessian 32,64, 2 repetitions")
    p.add_argument("--memory-child", choices=("voxkern", "eigh"), help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.memory_child:
        memory_child(args.memory_child, args.size, args.seed)
        return

    if args.quick:
        args.size = args.size or 64
        args.reps = args.reps or 2
        args.hessian_sizes = args.hessian_sizes or "32,64"
    args.size = args.size or 256
    args.reps = args.reps or 5
    args.plain_reps = args.plain_reps or args.reps
    args.hessian_sizes = [int(s) for s in (args.hessian_sizes or "128,256").split(",") if s.strip()]
    args.memory_size = args.memory_size or max(args.hessian_sizes)
    filter_cases, do_hessian, do_memory = parse_cases(args.cases)

    os.environ.pop("OMP_NUM_THREADS", None)
    nthreads = args.threads or ref.default_threads()
    start = time.perf_counter()

    print("# voxkern benchmark\n")
    print("\n".join(machine_info(nthreads)))
    print("- command: bench.py %s" % " ".join(sys.argv[1:]))
    print()
    sys.stdout.flush()

    all_failures = []
    if filter_cases:
        log("filters at %d³" % args.size)
        rng = np.random.default_rng(args.seed)
        vol = rng.random((args.size,) * 3, dtype=np.float32)
        results = [bench_filter(s, e, vol, args, nthreads) for s, e in filter_cases]
        del vol
        print("## average and variance, %d³ float32, uniform random [0, 1)\n" % args.size)
        print("Median of %d calls (plain loops: count in brackets); 'all' = %d threads. "
              "Ratios are time / time of voxkern on all threads." % (args.reps, nthreads))
        print("scipy: `ndimage.correlate(vol, w) / w.sum()`; variance "
              "`(correlate(vol², w²) − correlate(vol, w)² / W) / W`, default mode 'reflect'.\n")
        print(markdown(FILTER_HEADERS, [r["row"] for r in results]))
        print()
        sys.stdout.flush()
        all_failures += [f for r in results for f in r["failures"]]

    if do_hessian:
        log("hessian")
        results = [bench_hessian(n, args, nthreads) for n in args.hessian_sizes]
        print("## hessian, random symmetric matrices (standard normal float32 entries)\n")
        print("Median of %d calls (plain loops: count in brackets); 'all' = %d threads. "
              "numpy eigh: stacking into (N, 3, 3) float64 plus `np.linalg.eigh` (values and vectors). "
              "skimage: `hessian_matrix_eigvals` on the six float32 upper-triangle volumes, "
              "eigenvalues only.\n" % (args.reps, nthreads))
        print(markdown(HESSIAN_HEADERS, [r["row"] for r in results]))
        print()
        sys.stdout.flush()
        all_failures += [f for r in results for f in r["failures"]]

    if do_memory:
        log("memory")
        rows, _ = bench_memory(args.memory_size, args, nthreads)
        print("## hessian peak memory, each in a fresh interpreter\n")
        print("Extra peak resident memory of one call beyond the allocated, touched inputs (6 float32 "
              "volumes) and outputs (12 float32 volumes). tracemalloc sees numpy's allocations only.\n")
        print(markdown(MEMORY_HEADERS, rows))
        print()

    try:
        load = "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        load = "?"
    if all_failures:
        print("**NOT BIT-IDENTICAL:** " + "; ".join(all_failures) + "\n")
    print("Load average at end: %s. Total runtime %.0f s." % (load, time.perf_counter() - start))
    if all_failures:
        sys.exit(1)


if __name__ == "__main__":
    main()

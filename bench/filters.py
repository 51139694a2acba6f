"""The moving filters: ``average`` and ``variance`` with the plain sequential
loops, ``scipy.ndimage.correlate`` and voxkern on one thread and on all
threads, side by side; every voxkern result (each instruction set included)
checked bit for bit against the plain loops, border included."""

from __future__ import annotations

from collections import OrderedDict

import numpy as np

import _voxkern_reference as ref
import voxkern
from common import FILL, ball, fmt_ratio, fmt_time, interleaved, log, markdown, median, same_bits, set_threads, timed

STATS = ("average", "variance")


def box(shape):
    return np.ones(shape, dtype=np.float32)


ELEMENTS = OrderedDict([
    ("box3", ("box 3³", box((3, 3, 3)))),
    ("box5", ("box 5³", box((5, 5, 5)))),
    ("box7", ("box 7³", box((7, 7, 7)))),
    ("ball1", ("ball r=1", ball(1))),
    ("ball2", ("ball r=2", ball(2))),
    ("ball3", ("ball r=3", ball(3))),
    ("flat9", ("flat 1×1×9", box((1, 1, 9)))),
])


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
        "failures": failures,
    }


FILTER_HEADERS = ["statistic", "element", "taps", "plain (reps)", "scipy", "voxkern 1 thread",
                  "voxkern all", "plain / all", "scipy / all", "1 thread / all",
                  "bit-identical to plain", "max abs diff scipy vs plain"]


def run(cases, args, nthreads):
    """Prints the filter table for the (statistic, element) cases; returns the failures."""
    log("filters at %d³" % args.size)
    rng = np.random.default_rng(args.seed)
    vol = rng.random((args.size,) * 3, dtype=np.float32)
    results = [bench_filter(s, e, vol, args, nthreads) for s, e in cases]
    del vol
    print("## average and variance, %d³ float32, uniform random [0, 1)\n" % args.size)
    print("Median of %d calls (plain loops: count in brackets); 'all' = %d threads. "
          "Ratios are time / time of voxkern on all threads." % (args.reps, nthreads))
    print("scipy: `ndimage.correlate(vol, w) / w.sum()`; variance "
          "`(correlate(vol², w²) − correlate(vol, w)² / W) / W`, default mode 'reflect'.\n")
    print(markdown(FILTER_HEADERS, [r["row"] for r in results]))
    print()
    return [f for r in results for f in r["failures"]]

"""hessian: the scalar solver (the plain engine) and the lane-parallel solver
on each instruction set, all on one thread, then voxkern on all threads,
``numpy.linalg.eigh`` on the stacked (N, 3, 3) float64 matrices and
``skimage.feature.hessian_matrix_eigvals`` (eigenvalues only), side by side
in one run; and the bit-identity check of every engine against the scalar
solver on many random matrices."""

from __future__ import annotations

import time

import numpy as np

import _voxkern_reference as ref
import voxkern
from common import FILL, fmt_ratio, fmt_time, interleaved, log, markdown, median, same_bits, set_threads, timed

HESSIAN_OUTPUTS = ("valA", "valB", "valC", "valAz", "valAy", "valAx",
                   "valBz", "valBy", "valBx", "valCz", "valCy", "valCx")


def engines():
    """The instruction sets of the lane-parallel solver this CPU supports."""
    return [e for e in ref.supported_engines() if e != "plain"]


def hessian_inputs(shape, seed):
    """Six float32 volumes of standard normal entries: the lower triangle
    hzz, hyz, hyy, hxz, hxy, hxx of a random symmetric matrix per voxel."""
    rng = np.random.default_rng(seed)
    lower = []
    for _ in range(6):
        a = np.empty(shape, dtype=np.float32)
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


def mismatches(ins, expected, variants):
    """Runs each (name, threads, call) into fresh outputs and lists the outputs
    whose bits differ from `expected`."""
    failures = []
    outs = hessian_outputs(expected[0].shape)
    for name, threads, call in variants:
        set_threads(threads)
        for o in outs:
            o[...] = FILL
        call(outs)
        bad = ["%s %d" % (HESSIAN_OUTPUTS[i], same_bits(o, p))
               for i, (o, p) in enumerate(zip(outs, expected)) if same_bits(o, p)]
        if bad:
            failures.append("%s: %s values differ" % (name, ", ".join(bad)))
    return failures


def engine_variants(ins, nthreads):
    """The public function on one and on all threads, and every instruction
    set of the reference module on one and on all threads."""
    variants = [("voxkern 1 thread", 1, lambda o: voxkern.hessian(*ins, *o)),
                ("voxkern all threads", nthreads, lambda o: voxkern.hessian(*ins, *o))]
    for e in engines():
        for t in sorted({1, nthreads}):
            variants.append(("%s %d thread%s" % (e, t, "" if t == 1 else "s"), t,
                             lambda o, e=e, t=t: ref.hessian(ins, o, engine=e, threads=t)))
    return variants


def bench_hessian(n, args, nthreads):
    log("  hessian %d³: preparing" % n)
    lower = hessian_inputs((n, n, n), args.seed + n)
    ins = nine(lower)
    shape = lower[0].shape

    out_plain = hessian_outputs(shape)
    times = {"plain": [timed(lambda: ref.hessian(ins, out_plain, engine="plain", threads=1))]}
    # These calls also warm up the timed ones.
    failures = mismatches(ins, out_plain, engine_variants(ins, nthreads))

    # Sanity: eigenvalues against numpy's float64 solver (ascending order).
    w64, _ = eigh_stacked(lower)
    diff = max(float(np.max(np.abs(out_plain[k].reshape(-1) - w64[:, 2 - k]))) for k in range(3))
    del w64, _

    sk = skimage_eigvals(lower)
    outs = hessian_outputs(shape)

    cpu = []  # CPU time of the 'all' calls: about nthreads × their wall time when the cores are free

    def alln():
        set_threads(nthreads)
        c0 = time.process_time()
        voxkern.hessian(*ins, *outs)
        cpu.append(time.process_time() - c0)

    methods = [("all", alln, args.reps)]
    methods += [(e, lambda e=e: ref.hessian(ins, outs, engine=e, threads=1), args.reps) for e in engines()]
    methods += [("plain", lambda: ref.hessian(ins, out_plain, engine="plain", threads=1), args.plain_reps),
                ("eigh", lambda: eigh_stacked(lower), args.reps),
                ("skimage", sk, args.reps)]
    interleaved(methods, times)
    m = {k: median(v) for k, v in times.items()}
    log("  hessian %d³: %s%s" % (n, ", ".join("%s %s" % (k, fmt_time(v)) for k, v in m.items()),
                                 "  BIT MISMATCH: " + "; ".join(failures) if failures else ""))
    ok = "✓" if not failures else "✗ " + "; ".join(failures)
    return {
        "times": ["%d³" % n, "%s (%d)" % (fmt_time(m["plain"]), len(times["plain"]))]
        + [fmt_time(m[e]) for e in engines()]
        + [fmt_time(m["all"]), fmt_time(m["eigh"]), fmt_time(m["skimage"]), ok, "%.1e" % diff],
        "ratios": ["%d³" % n] + [fmt_ratio(m["plain"], m[e]) for e in engines()]
        + [fmt_ratio(m["plain"], m["all"]), fmt_ratio(m["eigh"], m["all"]), fmt_ratio(m["skimage"], m["all"]),
           fmt_ratio(m[engines()[-1]], m["all"]), fmt_ratio(median(cpu), m["all"])],
        "failures": failures,
    }


def run(sizes, args, nthreads):
    """Prints the hessian tables; returns the failures."""
    log("hessian")
    results = [bench_hessian(n, args, nthreads) for n in sizes]
    es = engines()
    print("## hessian, random symmetric matrices (standard normal float32 entries)\n")
    print("Median of %d calls (plain: count in brackets). plain: the scalar solver (Eigen's "
          "`SelfAdjointEigenSolver`, one voxel at a time), the definition of the result; %s: the "
          "lane-parallel solver on that instruction set; all four on one thread. 'all' = voxkern on "
          "%d threads. numpy eigh: stacking into (N, 3, 3) float64 plus `np.linalg.eigh` (values and "
          "vectors). skimage: `hessian_matrix_eigvals` on the six float32 upper-triangle volumes, "
          "eigenvalues only.\n" % (args.reps, ", ".join(es), nthreads))
    print(markdown(["size", "plain (reps)"] + ["%s 1 thread" % e for e in es]
                   + ["voxkern all", "numpy eigh", "skimage eigvals", "bit-identical to plain",
                      "max abs diff of eigenvalues vs eigh"], [r["times"] for r in results]))
    print()
    print("Speed-ups, time / time, from the same calls. The last column is the CPU time of the "
          "'all' calls over their wall time: %d when every thread had a core to itself.\n" % nthreads)
    print(markdown(["size"] + ["plain / %s" % e for e in es]
                   + ["plain / all", "eigh / all", "skimage / all", "%s / all (threads)" % es[-1],
                      "all: CPU / wall time"],
                   [r["ratios"] for r in results]))
    print()
    return [f for r in results for f in r["failures"]]


def identity(count, args, nthreads):
    """Puts `count` random matrices through every engine in chunks of a
    million voxels, against the scalar solver. Prints one table; returns the
    failures."""
    log("bit identity on %d random matrices" % count)
    chunk = 10**6
    differing = {}
    done = 0
    for i in range(-(-count // chunk)):
        n = min(chunk, count - done)
        lower = hessian_inputs((1, 1, n), args.seed + 7919 * (i + 1))
        ins = nine(lower)
        expected = hessian_outputs(lower[0].shape)
        ref.hessian(ins, expected, engine="plain", threads=1)
        for name, threads, call in engine_variants(ins, nthreads):
            differing.setdefault(name, 0)
            outs = hessian_outputs(lower[0].shape)
            set_threads(threads)
            call(outs)
            differing[name] += sum(same_bits(o, p) for o, p in zip(outs, expected))
        done += n
        log("  %d matrices" % done)
    print("## hessian bit identity, %d random symmetric matrices (standard normal float32 entries)\n" % done)
    print("Values of the twelve float32 outputs that differ from the scalar solver's (a NaN only has "
          "to be a NaN).\n")
    print(markdown(["engine", "threads", "differing values"],
                   [[name, threads, differing[name]] for name, threads, _ in engine_variants([], nthreads)]))
    print()
    return ["%s: %d values differ" % (k, v) for k, v in differing.items() if v]


def scipy_derivatives(volume, sigma):
    """The fifteen 1-D passes of voxkit.hessian made with
    ``scipy.ndimage.correlate1d`` and the same weights, as voxkit did before
    its own compiled passes: z, then y, then x, each into a new float32 array."""
    from scipy import ndimage
    from voxkit._kernels import weights as _weights

    def one(data, axis, order):
        return ndimage.correlate1d(data, _weights.weights(sigma, order, 4.0), axis=axis,
                                   output=np.float32, mode="reflect")

    found = {}
    for dz in range(3):
        along_z = one(volume, 0, dz)
        for dy in range(3 - dz):
            found[(dz, dy)] = one(one(along_z, 1, dy), 2, 2 - dz - dy)
    return [found[o] for o in ((2, 0), (1, 1), (0, 2), (1, 0), (0, 1), (0, 0))]


def gaussian(n, args, sigma=2.0):
    """Prints the table of the Gaussian derivatives of voxkit.hessian against
    the same passes through scipy; returns the failures."""
    import voxkit

    log("gaussian derivatives %d³, sigma %g" % (n, sigma))
    volume = np.random.default_rng(args.seed).standard_normal((n, n, n), dtype=np.float32)
    expected = scipy_derivatives(volume, sigma)
    failures = []
    for threads in (1, 2):
        got = voxkit.hessian(volume, sigma, threads=threads, progress=False)
        bad = sum(same_bits(g, e) for g, e in zip(got, expected))
        if bad:
            failures.append("voxkit.hessian on %d threads: %d values differ from scipy's passes" % (threads, bad))
    del expected, got

    cpu = {}

    def measured(name, fn):
        def call():
            c0 = time.process_time()
            fn()
            cpu.setdefault(name, []).append(time.process_time() - c0)
        return call

    methods = [("scipy", measured("scipy", lambda: scipy_derivatives(volume, sigma)), args.reps)]
    for threads in (1, 2):
        methods.append(("voxkit %d" % threads, measured("voxkit %d" % threads, lambda t=threads: voxkit.hessian(
            volume, sigma, threads=t, progress=False)), args.reps))
    times = {}
    interleaved(methods, times)
    m = {k: median(v) for k, v in times.items()}
    print("## Gaussian derivatives of voxkit.hessian, %d³ float32, sigma = %g\n" % (n, sigma))
    print("Median wall time of %d calls each, interleaved. scipy: the fifteen passes of "
          "`scipy.ndimage.correlate1d` with voxkit's weights (the path before the compiled passes, one "
          "thread); voxkit N: `voxkit.hessian(volume, %g, threads=N)`. CPU / wall: process CPU time over "
          "wall time of the same calls.\n" % (args.reps, sigma))
    rows = [[k, fmt_time(m[k]), fmt_ratio(m["scipy"], m[k]), "%.2f" % (median(cpu[k]) / m[k])] for k in m]
    print(markdown(["method", "wall", "scipy / method", "CPU / wall"], rows))
    print()
    print("Bit-identical to scipy's passes: %s\n" % ("✓" if not failures else "✗ " + "; ".join(failures)))
    return failures

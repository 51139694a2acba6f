"""How well short calls of voxkit scale: per-call wall time and CPU/wall at
1, 2, 4 and 8 threads, warm calls, output given, optionally side by side with
another build of the package (an earlier commit, say).

    python bench/handoff.py                                  # gaussian 256³, σ = 2
    python bench/handoff.py --against BUILD-BEFORE           # and another build
    python bench/handoff.py --function average --calls 10

--against names a folder holding another build, made with
``pip install --no-deps --target FOLDER .`` in that checkout (--this one for
the build measured, by default the one this interpreter imports; build both
the same way). Each build runs
in a process of its own that makes one call when told to; the processes take
turns call by call, so that a change in machine load meets both alike.

Per thread count it prints every call (wall time, CPU/wall: the process's CPU
time over the call's wall time) and then, per build: the median wall time,
the efficiency (median on one thread / (n x median on n threads)), the
lowest CPU/wall and the calls below 1.6 CPU/wall at 2 threads; with a second
build, the ratio of its time to this build's, call by call (the same turn).
Read the ratios: on a shared machine the times move, the ratios much less.
"""
import argparse
import os
import statistics
import sys
import time

import builds as _builds

_builds.use_other_build()

import numpy as np  # noqa: E402

F32 = np.float32


def cases(size):
    """name -> a function of the thread count making one call, output given."""
    import voxkit

    volume = np.random.default_rng(0).normal(size=(size,) * 3).astype(F32)
    out = np.empty_like(volume)
    element = voxkit.ball(2)
    return voxkit, {
        "gaussian": lambda t: voxkit.gaussian(volume, 2.0, out=out, threads=t),
        "average": lambda t: voxkit.average(volume, element, mode="nan", out=out, threads=t),
        "gaussian_gradient_magnitude": lambda t: voxkit.gaussian_gradient_magnitude(
            volume, 2.0, out=out, threads=t
        ),
    }


def child(args):
    """One build: answers each thread count read from stdin with "wall cpu" of one call."""
    voxkit, calls = cases(args.size)
    call = calls[args.function]
    print(os.path.dirname(os.path.dirname(voxkit.__file__)), flush=True)
    for line in sys.stdin:
        threads = int(line)
        c0, w0 = time.process_time(), time.perf_counter()
        call(threads)
        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
        print("%r %r" % (wall, cpu), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--function", default="gaussian", choices=["gaussian", "average", "gaussian_gradient_magnitude"])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--calls", type=int, default=20, help="timed calls per thread count and build")
    parser.add_argument("--warm", type=int, default=3, help="untimed calls first, per thread count")
    _builds.add_options(parser)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    counts = [int(t) for t in args.threads.split(",")]
    options = ["--size", str(args.size), "--function", args.function]
    builds = [_builds.Build("this", args.this, __file__, options)]
    if args.against:
        builds.append(_builds.Build("against", args.against, __file__, options))
    print("# voxkit.%s, %d³ float32, output given; %d CPUs available, load average %s"
          % (args.function, args.size, len(os.sched_getaffinity(0)), " ".join("%.1f" % v for v in os.getloadavg())))
    for b in builds:
        print("# %s: %s" % (b.name, b.location))
    walls = {}
    for threads in counts:
        for _ in range(args.warm):
            for b in builds:
                b.ask(str(threads))
        rows = []
        for _ in range(args.calls):
            rows.append([b.ask(str(threads)) for b in builds])
        walls[threads] = rows
        print()
        head = "| call | " + " | ".join("%s ms | %s CPU/wall" % (b.name, b.name) for b in builds)
        if len(builds) > 1:
            head += " | against / this"
        print("### %d thread%s" % (threads, "" if threads == 1 else "s"))
        print()
        print(head + " |")
        print("|" + "---:|" * (head.count("|")))
        for i, row in enumerate(rows):
            cells = ["%.1f | %.2f" % (1e3 * w, c / w) for w, c in row]
            if len(builds) > 1:
                cells.append("%.2f" % (row[1][0] / row[0][0]))
            print("| %d | %s |" % (i + 1, " | ".join(cells)))

    print()
    print("### Summary")
    print()
    head = "| threads | build | median ms | efficiency | lowest CPU/wall | median CPU/wall | calls below 1.6 CPU/wall"
    if len(builds) > 1:
        head += " | against / this (median of calls) | (lowest)"
    print(head + " |")
    print("|" + "---|" * 2 + "---:|" * (head.count("|") - 2))
    for threads in counts:
        for k, b in enumerate(builds):
            w = [row[k][0] for row in walls[threads]]
            r = [row[k][1] / row[k][0] for row in walls[threads]]
            one = statistics.median(row[k][0] for row in walls[counts[0]]) if counts[0] == 1 else float("nan")
            med = statistics.median(w)
            cells = [str(threads), b.name, "%.1f" % (1e3 * med), "%.2f" % (one / (threads * med)), "%.2f" % min(r),
                     "%.2f" % statistics.median(r), str(sum(v < 1.6 for v in r)) if threads > 1 else "–"]
            if len(builds) > 1:
                if k == 0:
                    ratios = [row[1][0] / row[0][0] for row in walls[threads]]
                    cells += ["%.2f" % statistics.median(ratios), "%.2f" % min(ratios)]
                else:
                    cells += ["", ""]
            print("| " + " | ".join(cells) + " |")
    for b in builds:
        b.close()


if __name__ == "__main__":
    main()

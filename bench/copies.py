"""How far each single-pass filter is from the memory: its time as a multiple
of one copy of the volume (read once, written once), at 1, 2, 4 and 8
threads, warm calls, output given, optionally side by side with another
build of the package (an earlier commit, say).

    python bench/copies.py                       # 256³
    python bench/copies.py --size 512 --reps 5
    python bench/copies.py --against BUILD-BEFORE   # and another build

The copy at n threads is n NumPy copies of n slabs along z on n Python
threads (NumPy releases the lock while it copies), into an output written
before, so that no page is faulted in. Methods are timed round-robin, one
call of each in turn at each thread count; medians are printed, with the
copy's bandwidth (bytes read and written over its time) and each filter's
CPU/wall. Read the ratios: on a shared machine the times move, the ratios
much less.

--against names a folder holding another build, made with
``pip install --no-deps --target FOLDER .`` in that checkout (--this one for
the build measured, by default the one this interpreter imports; build both
the same way). Each build then runs in a process of its own that makes one
call when told to, the two taking turns call by call, so that a change in
machine load meets both alike; each build's table is printed, its multiples
of its own copies, and the ratio of the other build's medians to this one's.
"""
import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import builds as _builds

_builds.use_other_build()

import numpy as np  # noqa: E402

F32 = np.float32


def filters(volume, out, voxkit):
    """name -> a function of the thread count filtering volume into out (the names alone without voxkit)."""
    ball = voxkit.ball(2) if voxkit else None
    return {
        "gaussian σ=2": lambda t: voxkit.gaussian(volume, 2.0, out=out, threads=t),
        "gaussian σ=0": lambda t: voxkit.gaussian(volume, 0.0, out=out, threads=t),
        "gaussian_gradient_magnitude σ=2": lambda t: voxkit.gaussian_gradient_magnitude(
            volume, 2.0, out=out, threads=t
        ),
        "gaussian_laplace σ=2": lambda t: voxkit.gaussian_laplace(volume, 2.0, out=out, threads=t),
        "average ball(2), nan": lambda t: voxkit.average(volume, ball, mode="nan", out=out, threads=t),
        "average ball(2), reflect": lambda t: voxkit.average(volume, ball, out=out, threads=t),
        "variance ball(2), nan": lambda t: voxkit.variance(volume, ball, mode="nan", out=out, threads=t),
    }


def calls(size, counts):
    """The copy and the filters, name -> a function of the thread count, and the volume's bytes."""
    volume = np.random.default_rng(0).normal(size=(size,) * 3).astype(F32)
    out = np.empty_like(volume)
    copied = np.empty_like(volume)
    pools = {t: ThreadPoolExecutor(t) for t in counts}

    def copy(t):
        edges = np.linspace(0, size, t + 1).astype(int)
        jobs = [pools[t].submit(np.copyto, copied[a:b], volume[a:b]) for a, b in zip(edges[:-1], edges[1:])]
        for j in jobs:
            j.result()

    import voxkit

    return {"copy": copy, **filters(volume, out, voxkit)}, volume.nbytes


def timed(f, t):
    c0, w0 = time.process_time(), time.perf_counter()
    f(t)
    return time.perf_counter() - w0, time.process_time() - c0


def child(args, counts):
    """One build: answers each "thread count, name" read from stdin with "wall cpu" of one call."""
    import voxkit

    methods, _ = calls(args.size, counts)
    print(os.path.dirname(os.path.dirname(voxkit.__file__)), flush=True)
    for line in sys.stdin:
        t, name = line.rstrip("\n").split(" ", 1)
        print("%r %r" % timed(methods[name], int(t)), flush=True)


class InProcess:
    """The build this interpreter imports, called in this process."""

    def __init__(self, args, counts):
        import voxkit

        self.methods, self.nbytes = calls(args.size, counts)
        self.location = os.path.dirname(os.path.dirname(voxkit.__file__))

    def call(self, name, t):
        return timed(self.methods[name], t)

    def close(self):
        pass


class Child(_builds.Build):
    """A build in a process of its own (another folder, or this interpreter's own build)."""

    def __init__(self, name, path, args):
        super().__init__(name, path, __file__, ["--size", str(args.size), "--threads", args.threads])
        self.nbytes = args.size ** 3 * 4

    def call(self, name, t):
        return self.ask("%d %s" % (t, name))


def table(times, counts, names, nbytes):
    """One build's table: the copy's medians, each filter's as multiples of them, CPU/wall."""
    head = "| filter | " + " | ".join("%d thread%s" % (t, "" if t == 1 else "s") for t in counts)
    print(head + " | " + " | ".join("CPU/wall at %d" % t for t in counts) + " |")
    print("|---|" + "---:|" * (2 * len(counts)))
    print("| one copy | " + " | ".join("%.2f ms (%.0f GB/s)" % (1e3 * times[t]["copy"][0], 2 * nbytes / times[t]["copy"][0] / 1e9)
                                     for t in counts) + " |" + " |" * len(counts))
    for name in names:
        cells = ["%.1f×" % (times[t][name][0] / times[t]["copy"][0]) for t in counts]
        cells += ["%.2f" % times[t][name][1] for t in counts]
        print("| %s | %s |" % (name, " | ".join(cells)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--reps", type=int, default=7, help="timed calls of each method per thread count")
    _builds.add_options(parser)
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    if args.child:
        return child(args, counts)

    if args.against:
        builds = {b: Child(b, path, args) for b, path in (("this", args.this), ("against", args.against))}
    else:
        builds = {"this": InProcess(args, counts)}
    names = list(filters(None, None, None))
    times = {b: {} for b in builds}
    for t in counts:
        for name in ["copy"] + names:  # warm
            for build in builds.values():
                build.call(name, t)
        measured = {b: {name: [] for name in ["copy"] + names} for b in builds}
        for _ in range(args.reps):
            for name in ["copy"] + names:
                for b, build in builds.items():
                    measured[b][name].append(build.call(name, t))
        for b in builds:
            times[b][t] = {name: (statistics.median(w for w, _ in v), statistics.median(c / w for w, c in v))
                           for name, v in measured[b].items()}
    for build in builds.values():
        build.close()

    print("# %d³ float32, output given; %d CPUs available, load average %s; median of %d calls"
          % (args.size, len(os.sched_getaffinity(0)), " ".join("%.1f" % v for v in os.getloadavg()), args.reps))
    for b, build in builds.items():
        print()
        if len(builds) > 1:
            print("%s (%s):" % (b, build.location))
            print()
        table(times[b], counts, names, build.nbytes)
    if len(builds) > 1:
        print()
        print("| against / this | " + " | ".join("%d thread%s" % (t, "" if t == 1 else "s") for t in counts) + " |")
        print("|---|" + "---:|" * len(counts))
        for name in ["copy"] + names:
            print("| %s | %s |" % (name, " | ".join("%.2f" % (times["against"][t][name][0] / times["this"][t][name][0])
                                                    for t in counts)))


if __name__ == "__main__":
    main()

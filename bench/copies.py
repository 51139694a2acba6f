"""How far each single-pass filter is from the memory: its time as a multiple
of one copy of the volume (read once, written once), at 1, 2, 4 and 8
threads, warm calls, output given.

    python bench/copies.py                       # 256³
    python bench/copies.py --size 512 --reps 5

The copy at n threads is n NumPy copies of n slabs along z on n Python
threads (NumPy releases the lock while it copies), into an output written
before, so that no page is faulted in. Methods are timed round-robin, one
call of each in turn at each thread count; medians are printed, with the
copy's bandwidth (bytes read and written over its time) and each filter's
CPU/wall. Read the ratios: on a shared machine the times move, the ratios
much less.
"""
import argparse
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import voxkit

F32 = np.float32


def filters(volume, out):
    """name -> a function of the thread count filtering volume into out."""
    ball = voxkit.ball(2)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--reps", type=int, default=7, help="timed calls of each method per thread count")
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]

    volume = np.random.default_rng(0).normal(size=(args.size,) * 3).astype(F32)
    out = np.empty_like(volume)
    copied = np.empty_like(volume)
    methods = filters(volume, out)
    pools = {t: ThreadPoolExecutor(t) for t in counts}

    def copy(t):
        edges = np.linspace(0, args.size, t + 1).astype(int)
        jobs = [pools[t].submit(np.copyto, copied[a:b], volume[a:b]) for a, b in zip(edges[:-1], edges[1:])]
        for j in jobs:
            j.result()

    times = {}
    for t in counts:
        calls = {"copy": copy, **methods}
        for f in calls.values():  # warm
            f(t)
        measured = {name: [] for name in calls}
        for _ in range(args.reps):
            for name, f in calls.items():
                c0, w0 = time.process_time(), time.perf_counter()
                f(t)
                measured[name].append((time.perf_counter() - w0, time.process_time() - c0))
        times[t] = {name: (statistics.median(w for w, _ in v), statistics.median(c / w for w, c in v))
                    for name, v in measured.items()}

    print("# %d³ float32, output given; %d CPUs available, load average %s; median of %d calls"
          % (args.size, len(os.sched_getaffinity(0)), " ".join("%.1f" % v for v in os.getloadavg()), args.reps))
    print()
    head = "| filter | " + " | ".join("%d thread%s" % (t, "" if t == 1 else "s") for t in counts)
    print(head + " | " + " | ".join("CPU/wall at %d" % t for t in counts) + " |")
    print("|---|" + "---:|" * (2 * len(counts)))
    nbytes = 2 * volume.nbytes
    print("| one copy | " + " | ".join("%.2f ms (%.0f GB/s)" % (1e3 * times[t]["copy"][0], nbytes / times[t]["copy"][0] / 1e9)
                                     for t in counts) + " |" + " |" * len(counts))
    for name in methods:
        cells = ["%.1f×" % (times[t][name][0] / times[t]["copy"][0]) for t in counts]
        cells += ["%.2f" % times[t][name][1] for t in counts]
        print("| %s | %s |" % (name, " | ".join(cells)))
    for p in pools.values():
        p.shutdown()


if __name__ == "__main__":
    main()

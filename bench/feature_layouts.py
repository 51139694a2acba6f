"""The feature stack's layouts against what a user writes without them, side by side.

    python bench/feature_layouts.py [--shape 48 192 192] [--planes 24 512 512] [--reps 5]

Float32, warm calls, every call timed in turn with the others (interleaved)
so that the machine's load falls on all, medians, outputs given:

1. Channels last: ``features(..., channel_axis=-1, out=last)`` against the
   default stack followed by the copy that moves its channels last
   (``last[...] = numpy.moveaxis(first, 0, -1)``), and against the default
   stack alone, on one and on three threads. The peak memory column is the
   most NumPy held at once beyond the given outputs (tracemalloc).
2. 2-D features on every plane: ``features(..., plane_axis=0, out=stack)``
   against a Python loop of 2-D ``features`` calls, one per plane, each
   into its plane of the same stack, on one and on three threads.

Each row gives the ratios of the medians and the CPU time per wall second.
"""
import argparse
import tracemalloc

import numpy as np

from common import clocked, interleaved, same_bits, wall_and_load

SIGMAS = [1.0, 3.5]


def peak_of(fn):
    """The most bytes NumPy (and Python) held at once during one call."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def channels_last(shape, reps):
    import voxkit

    volume = np.random.default_rng(0).random(shape, dtype=np.float32)
    first, labels = voxkit.features(volume, SIGMAS)
    last = np.empty(shape + (len(labels),), np.float32)
    mib = volume.nbytes / 2**20
    print("Channels last, %s float32 (%.0f MiB), all six features at sigmas %s: %d channels, medians of %d warm calls"
          % ("x".join(map(str, shape)), mib, ", ".join("%g" % s for s in SIGMAS), len(labels), reps))
    print("| threads | (first + moveaxis copy) / last | first alone / last | last | peak beyond outputs: last, first + copy "
          "| CPU/wall: last, first + copy |")
    print("|---|---|---|---|---|---|")
    for threads in (1, 3):
        def direct():
            voxkit.features(volume, SIGMAS, channel_axis=-1, out=last, threads=threads)

        def moved():
            voxkit.features(volume, SIGMAS, out=first, threads=threads)
            last[...] = np.moveaxis(first, 0, -1)

        def alone():
            voxkit.features(volume, SIGMAS, out=first, threads=threads)

        methods = [("last", direct, reps), ("moved", moved, reps), ("first", alone, reps)]
        for _, fn, _ in methods:
            fn()
        direct()
        check = last.copy()
        moved()
        assert same_bits(check, last) == 0
        wall, load = wall_and_load(interleaved(methods, {}, measure=clocked))
        print("| %d | %.2fx | %.2fx | %.0f ms | %.0f MiB, %.0f MiB (+ the %.0f MiB stack given) | %.2f, %.2f |" % (
            threads, wall["moved"] / wall["last"], wall["first"] / wall["last"], 1e3 * wall["last"],
            peak_of(direct) / 2**20, peak_of(moved) / 2**20, first.nbytes / 2**20, load["last"], load["moved"],
        ))


def planes(shape, reps):
    import voxkit

    volume = np.random.default_rng(1).random(shape, dtype=np.float32)
    stack, labels = voxkit.features(volume, SIGMAS, plane_axis=0)
    looped = np.empty_like(stack)
    print()
    print("2-D features on every plane, %s float32, all six features at sigmas %s: %d channels, medians of %d warm calls"
          % ("x".join(map(str, shape)), ", ".join("%g" % s for s in SIGMAS), len(labels), reps))
    print("| threads | loop of 2-D calls / plane_axis=0 | plane_axis=0 | loop | CPU/wall: plane_axis=0, loop |")
    print("|---|---|---|---|---|")
    for threads in (1, 3):
        def along():
            voxkit.features(volume, SIGMAS, plane_axis=0, out=stack, threads=threads)

        def loop():
            for z in range(shape[0]):
                looped[:, z] = voxkit.features(volume[z], SIGMAS, threads=threads)[0]

        methods = [("planes", along, reps), ("loop", loop, reps)]
        for _, fn, _ in methods:
            fn()
        assert same_bits(stack, looped) == 0
        wall, load = wall_and_load(interleaved(methods, {}, measure=clocked))
        print("| %d | %.2fx | %.0f ms | %.0f ms | %.2f, %.2f |" % (
            threads, wall["loop"] / wall["planes"], 1e3 * wall["planes"], 1e3 * wall["loop"], load["planes"],
            load["loop"],
        ))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", type=int, nargs=3, default=[48, 192, 192])
    parser.add_argument("--planes", type=int, nargs=3, default=[24, 512, 512])
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    channels_last(tuple(args.shape), args.reps)
    planes(tuple(args.planes), args.reps)


if __name__ == "__main__":
    main()

"""Peak memory and time of frangi at three scales on one volume, in a fresh interpreter.

    python bench/slabs.py [--size 256] [--threads 2]

Prints the peak of tracemalloc (NumPy's allocations) and the rise of the
peak resident set over the input, both as multiples of the volume's bytes,
and the time of the call.
"""
import argparse
import resource
import time
import tracemalloc

import numpy as np

import voxkit


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    n = args.size
    rng = np.random.default_rng(0)
    volume = np.empty((n, n, n), np.float32)
    for z in range(n):  # plane by plane: no float64 volume raises the resident peak first
        volume[z] = rng.normal(size=(n, n))
    voxkit.frangi(volume[:8, :8, :8], [1, 2, 3])  # imports and first calls outside the measurement
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    tracemalloc.start()
    start = time.perf_counter()
    voxkit.frangi(volume, [1, 2, 3], threads=args.threads)
    seconds = time.perf_counter() - start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(
        "frangi %d^3, sigmas 1 2 3, %d threads: %.2f s; tracemalloc peak %.2fx the volume, peak RSS rise %.2fx"
        % (n, args.threads, seconds, peak / volume.nbytes, (after - before) / volume.nbytes)
    )


if __name__ == "__main__":
    main()

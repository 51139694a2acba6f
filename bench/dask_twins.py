"""The dask twins against the in-memory calls and dask-image, side by side in one run.

    python bench/dask_twins.py [--size 512] [--small 256] [--workers 8] [--reps 5] [--cases single,features,cluster]

single:   gaussian_dask, gaussian_gradient_magnitude_dask and
          gaussian_laplace_dask on a float32 Zarr store (``--size``³ in
          128³ chunks) and on a dask array of a NumPy volume (``--small``³,
          128³ chunks), stored into a preallocated NumPy array
          (``dask.array.store``) under the threaded scheduler with
          ``--workers`` threads, against the in-memory call on the same
          number of threads and dask-image's filter of the same store; and
          the source alone stored the same way (reading and copying it, what
          no twin can go below).
features: features_dask at two scales on the ``--small``³ volume, the same
          way, against voxkit.features in memory: time, and the peak memory
          of a call that allocates the stack it returns (tracemalloc, NumPy's
          arrays included).
cluster:  features_dask and frangi_dask from a Zarr store to a Zarr store
          on a distributed LocalCluster of 1, 2 and 4 single-threaded
          worker processes: time, the scaling from 1 worker, and the highest
          resident memory of a worker during one more run (sampled every
          5 ms in each worker, its imports included).

Every twin's result is compared with the in-memory call's bit for bit.
Methods are timed round-robin (``--reps`` calls each, medians printed),
wall time and CPU/wall of this process (the cluster's workers are other
processes: their CPU is not counted). Read the ratios: on a shared machine
the times move, the ratios much less.
"""
import argparse
import os
import shutil
import sys
import tempfile

import numpy as np

from common import fmt_ratio, log, markdown, same_bits, stopwatch
from gaussian_family import clocked, race

import voxkit

F32 = np.float32
CHUNK = 128
SIGMA = 2.0
SCALES = [1.0, 3.5]
# distributed sets these in the process that starts a LocalCluster's workers and leaves them set.
CLUSTER_ENVIRON = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MALLOC_TRIM_THRESHOLD_")


def cell(pair):
    wall, load = pair
    return "%.3f s (CPU/wall %.1f)" % (wall, load)


def single_filters(source, volume, workers, reps, where):
    import dask
    import dask.array as da
    import dask_image.ndfilters as ndf

    rows = []
    filters = [
        ("gaussian", lambda v, **k: voxkit.gaussian(v, SIGMA, **k), voxkit.gaussian_dask, ndf.gaussian_filter),
        ("gaussian_gradient_magnitude", lambda v, **k: voxkit.gaussian_gradient_magnitude(v, SIGMA, **k),
         voxkit.gaussian_gradient_magnitude_dask, ndf.gaussian_gradient_magnitude),
        ("gaussian_laplace", lambda v, **k: voxkit.gaussian_laplace(v, SIGMA, **k),
         voxkit.gaussian_laplace_dask, ndf.gaussian_laplace),
    ]
    with dask.config.set(scheduler="threads", num_workers=workers):
        for name, memory, twin, peer in filters:
            out = np.empty(volume.shape, F32)
            lazy = twin(source, SIGMA)
            theirs = peer(source, SIGMA)
            got = np.empty(volume.shape, F32)
            expected = memory(volume, threads=workers)
            times = race([
                ("memory", lambda: memory(volume, out=out, threads=workers)),
                ("twin", lambda: da.store(lazy, got, lock=False)),
                ("dask-image", lambda: da.store(theirs, out, lock=False)),
                ("copy", lambda: da.store(source, out, lock=False)),
            ], reps)
            rows.append([
                "`%s_dask`, %s" % (name, where), cell(times["memory"]), cell(times["twin"]), cell(times["dask-image"]),
                fmt_ratio(times["twin"][0], times["memory"][0]), fmt_ratio(times["twin"][0], times["dask-image"][0]),
                fmt_ratio(times["copy"][0], times["memory"][0]), same_bits(got, expected),
            ])
            log("  " + " | ".join(str(c) for c in rows[-1]))
    return rows


def feature_stack(volume, workers, reps):
    import dask
    import dask.array as da

    source = da.from_array(volume, chunks=CHUNK)
    stack = np.empty((len(voxkit.features(volume[:8, :8, :8], SCALES)[1]),) + volume.shape, F32)
    got = np.empty_like(stack)
    with dask.config.set(scheduler="threads", num_workers=workers):
        lazy, _ = voxkit.features_dask(source, SCALES)
        times = race([
            ("memory", lambda: voxkit.features(volume, SCALES, out=stack, threads=workers)),
            ("twin", lambda: da.store(lazy, got, lock=False)),
        ], reps)
        def stored(lazy):
            into = np.empty(lazy.shape, F32)
            da.store(lazy, into, lock=False)
            return into

        # Both allocate the stack they return: the peaks compare what each holds beside it.
        peaks = {}
        for name, fn in [
            ("memory", lambda: voxkit.features(volume, SCALES, threads=workers)),
            ("twin", lambda: stored(voxkit.features_dask(source, SCALES)[0])),
        ]:
            with stopwatch(memory=True) as watch:
                kept = fn()
            del kept
            peaks[name] = watch.peak
    expected = voxkit.features(volume, SCALES, threads=workers)[0]
    return [[
        "`features_dask`, %d scales, %d³ in %d³ chunks" % (len(SCALES), volume.shape[0], CHUNK),
        cell(times["memory"]), cell(times["twin"]), fmt_ratio(times["twin"][0], times["memory"][0]),
        "%.2f GiB" % (peaks["memory"] / 2 ** 30), "%.2f GiB" % (peaks["twin"] / 2 ** 30),
        fmt_ratio(peaks["twin"], peaks["memory"]), same_bits(got, expected),
    ]]


def _start_sampling(dask_worker):
    """On a worker: a thread that keeps the highest resident memory seen, every 5 ms, until stopped.

    (The process's ru_maxrss will not do: a worker started by fork and exec
    keeps the high-water mark of the process that started it.)"""
    import threading
    import time

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    state = {"peak": rss(), "run": True}

    def sample():
        while state["run"]:
            state["peak"] = max(state["peak"], rss())
            time.sleep(0.005)

    thread = threading.Thread(target=sample, daemon=True)
    thread.start()
    dask_worker.bench_sampling = (state, thread)


def _stop_sampling(dask_worker):
    state, thread = dask_worker.bench_sampling
    state["run"] = False
    thread.join()
    return state["peak"]


def cluster(store, volume, reps, folder):
    import dask.array as da
    from distributed import Client, LocalCluster

    jobs = {
        "features_dask": (lambda v: voxkit.features_dask(v, SCALES)[0], lambda v: voxkit.features(v, SCALES)[0]),
        "frangi_dask": (lambda v: voxkit.frangi_dask(v, [1.0, 2.0, 3.0]), lambda v: voxkit.frangi(v, [1.0, 2.0, 3.0])),
    }
    expected = {name: memory(volume) for name, (_, memory) in jobs.items()}
    found = {}
    for count in (1, 2, 4):
        saved = {name: os.environ.get(name) for name in CLUSTER_ENVIRON}
        with LocalCluster(n_workers=count, threads_per_worker=1, processes=True, dashboard_address=None) as local:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            with Client(local) as client:
                for name, (twin, _) in jobs.items():
                    target = os.path.join(folder, "%s-%d.zarr" % (name, count))

                    def run():
                        shutil.rmtree(target, ignore_errors=True)
                        twin(da.from_zarr(store)).to_zarr(target)

                    run()
                    walls = [clocked(run)[0] for _ in range(reps)]
                    client.run(_start_sampling)
                    run()
                    peaks = list(client.run(_stop_sampling).values())
                    differ = same_bits(np.asarray(da.from_zarr(target)), expected[name])
                    found[name, count] = (float(np.median(walls)), max(peaks), differ)
                    log("  %s on %d workers: %.2f s, peak %.2f GiB, %d differing" % (
                        name, count, found[name, count][0], max(peaks) / 2 ** 30, differ))
    rows = []
    for name in jobs:
        t1, t2, t4 = (found[name, c][0] for c in (1, 2, 4))
        rows.append([
            "`%s`" % name, "%.2f s" % t1, "%.2f s" % t2, "%.2f s" % t4, fmt_ratio(t1, t2), fmt_ratio(t1, t4),
            " / ".join("%.2f" % (found[name, c][1] / 2 ** 30) for c in (1, 2, 4)),
            sum(found[name, c][2] for c in (1, 2, 4)),
        ])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=512, help="edge of the Zarr volume (default 512)")
    parser.add_argument("--small", type=int, default=256, help="edge of the in-memory dask volume (default 256)")
    parser.add_argument("--workers", type=int, default=8, help="threads of the threaded scheduler and the in-memory calls")
    parser.add_argument("--reps", type=int, default=5, help="timed calls of each method (default 5)")
    parser.add_argument("--cases", default="single,features,cluster", help="comma-separated: single, features, cluster")
    args = parser.parse_args()
    cases = set(args.cases.split(","))
    import dask.array as da

    rng = np.random.default_rng(0)
    folder = tempfile.mkdtemp(prefix="dask-twins-")
    try:
        print("- cores: %d usable; %d threads for the threaded scheduler and the in-memory calls"
              % (len(os.sched_getaffinity(0)), args.workers))
        print("- load average at start: %.2f %.2f %.2f" % os.getloadavg())
        big = rng.normal(1000, 10, size=(args.size,) * 3).astype(F32)
        store = os.path.join(folder, "volume.zarr")
        da.from_array(big, chunks=CHUNK).to_zarr(store)
        small = big[: args.small, : args.small, : args.small].copy()
        if "single" in cases:
            log("single filters")
            rows = single_filters(da.from_zarr(store), big, args.workers, args.reps, "Zarr %d³" % args.size)
            rows += single_filters(da.from_array(small, chunks=CHUNK), small, args.workers, args.reps, "in memory %d³" % args.small)
            print()
            print(markdown(["job", "in memory", "twin", "dask-image", "twin / in memory", "twin / dask-image",
                            "copy of the source / in memory", "bits differing"], rows))
        if "features" in cases:
            log("features")
            print()
            print(markdown(["job", "in memory", "twin", "twin / in memory", "peak in memory", "peak twin",
                            "peak twin / in memory", "bits differing"], feature_stack(small, args.workers, args.reps)))
        if "cluster" in cases:
            log("cluster")
            small_store = os.path.join(folder, "small.zarr")
            da.from_array(small, chunks=CHUNK).to_zarr(small_store)
            print()
            print(markdown(["job (Zarr %d³ to Zarr)" % args.small, "1 worker", "2 workers", "4 workers", "1 → 2", "1 → 4",
                            "peak per worker, GiB (1 / 2 / 4)", "bits differing"],
                           cluster(small_store, small, max(1, args.reps // 2), folder)))
        print()
        print("- load average at end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

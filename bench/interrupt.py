"""What another Python thread, Ctrl-C and dask see of a long call: voxkern
(interpreter lock held for the whole call), voxkit._core (lock released,
signals checked between blocks) and SciPy, side by side in one run.

    ./dev.sh interrupt                            # all four tables
    ./dev.sh interrupt --quick                    # small sizes, a smoke run
    python bench/interrupt.py --cases pause,sigint,dask

pause:  the longest pause of a thread that wakes every millisecond, during
        each call, against the call's own time.
sigint: the time from SIGINT (sent by another process half a second into the
        call) to the KeyboardInterrupt caught around the call.
dask:   a 512³ volume in 128³ chunks, filtered from memory to memory and
        from a Zarr store to another under dask's threaded scheduler, and from
        Zarr to Zarr on a 2-worker LocalCluster, against one in-memory call on
        the whole volume. voxkern's tasks hold the lock (and use every CPU
        each, or one with OMP_NUM_THREADS=1); the core's run on one thread
        each.

voxkit: the package's own voxkit.variance_dask, Zarr to Zarr, on both
        schedulers, against voxkit.variance in memory.

Methods are timed round-robin, one call of each in turn; medians are printed.
Read the ratios: on a shared machine the times move, the ratios much less.
"""
import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import voxkern
from common import all_cpus, ball, interleaved, median, stopwatch
from voxkit import _core as core

F32 = np.float32
CHUNK = 128


def hessian_voxkern(six, outs):
    hzz, hyz, hyy, hxz, hxy, hxx = six
    voxkern.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *outs)


def long_calls(hessian_size, filter_size):
    """name -> a function making one long call."""
    from scipy import ndimage

    rng = np.random.default_rng(0)
    six = [rng.normal(size=(hessian_size,) * 3).astype(F32) for _ in range(6)]
    outs = [np.empty((hessian_size,) * 3, F32) for _ in range(12)]
    volume = rng.normal(size=(filter_size,) * 3).astype(F32)
    out = np.empty_like(volume)
    element = ball(8)
    return {
        "voxkern.hessian": lambda: hessian_voxkern(six, outs),
        "_core.eigen.hessian_eigen": lambda: core.eigen.hessian_eigen(six, outs),
        "voxkern.variance ball(8)": lambda: voxkern.variance(volume, out, element),
        "_core.moving.variance ball(8)": lambda: core.moving.variance(volume, out, element),
        "scipy correlate ball(3)": lambda: ndimage.correlate(volume, ball(3), output=out, mode="constant"),
        "scipy gaussian_filter σ=4": lambda: ndimage.gaussian_filter(volume, 4.0, output=out),
    }


def pause_during(call):
    """(call time, longest pause of a thread waking every millisecond)."""
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    time.sleep(0.05)
    done.set()
    thread.join()
    edges = [max(t for t in ticks if t <= start)] + [t for t in ticks if start < t < end]
    edges.append(min(t for t in ticks if t >= end))
    return end - start, float(np.max(np.diff(edges)))


def sigint_latency(call, after=0.5):
    """Seconds from SIGINT, sent `after` seconds into the call, to KeyboardInterrupt.

    Another process sends the signal: a thread of this one could not run
    while a call holds the interpreter lock. Both read the system-wide
    monotonic clock.
    """
    killer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import os, signal, sys, time\n"
            "time.sleep(float(sys.argv[2]))\n"
            "sent = time.monotonic()\n"
            "os.kill(int(sys.argv[1]), signal.SIGINT)\n"
            "print(repr(sent))\n",
            str(os.getpid()),
            str(after),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    returned = None
    try:
        call()
        returned = time.monotonic()
        # A lock-holding call: the handler runs at a bytecode boundary after it.
        time.sleep(after + 1.0)
    except KeyboardInterrupt:
        caught = time.monotonic()
    sent = float(killer.communicate(timeout=60)[0])
    if returned is not None and returned < sent:
        return float("nan")  # the call ended before the signal was sent
    return caught - sent


def round_robin(calls, measure, reps):
    return interleaved([(name, call, reps) for name, call in calls.items()], {}, measure)


def pause_table(calls, reps):
    results = round_robin(calls, pause_during, reps)
    print("| call | call time (s) | longest pause of another thread (s) | pause / call |")
    print("|---|---:|---:|---:|")
    for name, runs in results.items():
        call = median([r[0] for r in runs])
        pause = median([r[1] for r in runs])
        print("| %s | %.2f | %.3f | %.3f |" % (name, call, pause, pause / call))
    print()


def sigint_table(calls, reps):
    results = round_robin(calls, sigint_latency, reps)
    print("| call | SIGINT to KeyboardInterrupt (s), median | max |")
    print("|---|---:|---:|")
    for name, runs in results.items():
        if any(np.isnan(runs)):
            print("| %s | call shorter than the delay | |" % name)
        else:
            print("| %s | %.3f | %.3f |" % (name, median(runs), max(runs)))
    print()


# ---- dask ------------------------------------------------------------------------


def _core_block(block, statistic, element, threads):
    out = np.full(block.shape, np.nan, F32)
    getattr(core.moving, statistic)(block, out, element, threads=threads)
    return out


def _voxkern_block(block, statistic, element):
    out = np.full(block.shape, np.nan, F32)
    getattr(voxkern, statistic)(block, out, element)
    return out


def dask_job(source, target, statistic, element, module):
    """source: a Zarr path or a NumPy array; target: a Zarr path or a NumPy array."""
    import dask.array as da
    from dask.base import tokenize

    if isinstance(source, str):
        volume = da.from_zarr(source)
    else:
        volume = da.from_array(source, chunks=CHUNK)
    depth = {axis: n // 2 for axis, n in enumerate(element.shape)}
    if module == "core":
        func, kwargs = _core_block, {"threads": 1}
    else:
        func, kwargs = _voxkern_block, {}
    result = da.map_overlap(
        func,
        volume,
        depth=depth,
        boundary="none",
        trim=True,
        dtype=F32,
        meta=np.empty((0, 0, 0), F32),
        statistic=statistic,
        element=element,
        name="voxkern-%s-%s" % (statistic, tokenize(volume, element, module)),
        **kwargs,
    )
    if isinstance(target, str):
        shutil.rmtree(target, ignore_errors=True)
        result.to_zarr(target)
    else:
        da.store(result, target, lock=False)


class OneThreadForVoxkern:
    """OMP_NUM_THREADS=1 for the duration, as users are told to set it."""

    def __enter__(self):
        self.saved = os.environ.get("OMP_NUM_THREADS")
        os.environ["OMP_NUM_THREADS"] = "1"

    def __exit__(self, *exc):
        if self.saved is None:
            del os.environ["OMP_NUM_THREADS"]
        else:
            os.environ["OMP_NUM_THREADS"] = self.saved


@contextlib.contextmanager
def zarr_volume(size):
    """(source, target, volume): a Zarr store of size³ standard normal float32
    in CHUNK³ chunks, the path for an output store, and the volume in memory.
    Both stores are removed afterwards."""
    import dask.array as da
    import zarr

    work = tempfile.mkdtemp(prefix="voxkern-bench-")
    try:
        source, target = os.path.join(work, "in.zarr"), os.path.join(work, "out.zarr")
        da.random.RandomState(0).standard_normal((size,) * 3, chunks=CHUNK).astype(F32).to_zarr(source)
        yield source, target, np.asarray(zarr.open_array(source, mode="r")[...])
    finally:
        shutil.rmtree(work, ignore_errors=True)


# distributed sets these in the process that starts a LocalCluster's worker
# processes (its "pre-spawn-environ", for the workers' sake), and leaves them
# set: OMP_NUM_THREADS=1 would put voxkern's calls, timed beside the cluster,
# on one core.
CLUSTER_ENVIRON = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MALLOC_TRIM_THRESHOLD_")


@contextlib.contextmanager
def two_workers():
    """A client of a LocalCluster of two worker processes, one thread each.

    The variables distributed sets in this process are put back as they
    were once the workers are running, so that the in-memory calls timed
    beside the cluster use every core."""
    from distributed import Client, LocalCluster

    saved = {name: os.environ.get(name) for name in CLUSTER_ENVIRON}
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        client = Client(cluster, set_as_default=False)
        try:
            yield client
        finally:
            client.close()


def time_under(scheduler, run):
    """Seconds of run() under a dask scheduler ("threads" or a client's get)."""
    import dask

    with dask.config.set(scheduler=scheduler), stopwatch() as watch:
        run()
    return watch.seconds


def print_jobs(times, base):
    """The median time of each job, and its ratio to that of the job named base."""
    base = median(times[base])
    print()
    print("| job | time (s) | / in-memory call |")
    print("|---|---:|---:|")
    for name, runs in times.items():
        t = median(runs)
        print("| %s | %.2f | %.2f |" % (name, t, t / base))
    print()


def dask_table(size, reps):
    import zarr

    statistic, element = "variance", ball(4)
    with zarr_volume(size) as (source, target, volume):
        expected = np.full(volume.shape, np.nan, F32)
        out = np.full(volume.shape, np.nan, F32)

        def in_memory():
            core.moving.variance(volume, expected, element, threads=all_cpus())

        def job(src, dst, module, one_thread=False):
            def run():
                with OneThreadForVoxkern() if one_thread else contextlib.nullcontext():
                    dask_job(src, dst, statistic, element, module)

            return run

        threaded = {
            "one in-memory call (_core, all threads)": in_memory,
            "threaded, memory to memory, voxkern tasks (all threads each)": job(volume, out, "voxkern"),
            "threaded, memory to memory, voxkern tasks, OMP_NUM_THREADS=1": job(volume, out, "voxkern", True),
            "threaded, memory to memory, _core tasks (1 thread each)": job(volume, out, "core"),
            "threaded, Zarr to Zarr, voxkern tasks (all threads each)": job(source, target, "voxkern"),
            "threaded, Zarr to Zarr, _core tasks (1 thread each)": job(source, target, "core"),
        }
        distributed = {
            "LocalCluster 2×1, Zarr to Zarr, voxkern tasks": job(source, target, "voxkern"),
            "LocalCluster 2×1, Zarr to Zarr, _core tasks (1 thread each)": job(source, target, "core"),
        }
        times = {name: [] for name in list(threaded) + list(distributed)}

        def timed(name, run, scheduler):
            times[name].append(time_under(scheduler, run))
            got = out if "memory to memory" in name else expected
            if "Zarr" in name:
                got = np.asarray(zarr.open_array(target, mode="r")[...])
            if not np.array_equal(got.view(np.uint32), expected.view(np.uint32)):
                raise AssertionError(name + ": the result differs from the in-memory call")
            out[...] = np.nan

        with two_workers() as client:
            for _ in range(reps):
                for name, run in threaded.items():
                    timed(name, run, "threads")
                for name, run in distributed.items():
                    timed(name, run, client.get)
        print(
            "%s with ball(4), %d³ float32 in %d³ chunks, %d CPUs, every result bit-identical to the in-memory call"
            % (statistic, size, CHUNK, all_cpus())
        )
        print_jobs(times, "one in-memory call (_core, all threads)")


def in_memory_against_dask(size, reps, title, in_memory_call, dask_call):
    """A dask function from Zarr to Zarr on both schedulers against its in-memory twin."""
    import dask.array as da
    import zarr

    with zarr_volume(size) as (source, target, volume):
        expected = []
        usage = []

        def in_memory():
            cpu = time.process_time()
            with stopwatch() as watch:
                expected[:] = [in_memory_call(volume)]
            usage.append((time.process_time() - cpu) / watch.seconds)

        def lazy():
            shutil.rmtree(target, ignore_errors=True)
            dask_call(da.from_zarr(source)).to_zarr(target)

        names = [
            "%s, in memory (all threads)" % title,
            "%s_dask, threaded scheduler" % title,
            "%s_dask, LocalCluster 2×1" % title,
        ]
        times = {name: [] for name in names}
        with two_workers() as client:
            for _ in range(reps):
                for name, run, scheduler in zip(names, (in_memory, lazy, lazy), ("threads", "threads", client.get)):
                    times[name].append(time_under(scheduler, run))
                    if run is lazy:
                        got = np.asarray(zarr.open_array(target, mode="r")[...])
                        if not np.array_equal(got.view(np.uint32), expected[0].view(np.uint32)):
                            raise AssertionError(name + ": the result differs from the in-memory call")
        print("the in-memory call: CPU time / wall time %.2f on %d CPUs" % (median(usage), all_cpus()))
        return times, names


def voxkit_table(size, reps):
    """voxkit.variance_dask from Zarr to Zarr on both schedulers against voxkit.variance in memory."""
    import voxkit

    footprint = ball(4)
    times, names = in_memory_against_dask(
        size, reps, "voxkit.variance",
        lambda v: voxkit.variance(v, footprint, shift=None, threads=all_cpus()),
        lambda v: voxkit.variance_dask(v, footprint, shift=None),
    )
    print(
        "voxkit.variance with ball(4), mode reflect, %d³ float32 in %d³ chunks, dask from Zarr to Zarr, "
        "every result bit-identical to the in-memory call" % (size, CHUNK)
    )
    print_jobs(times, names[0])


def vesselness_table(size, reps):
    """voxkit.frangi_dask (default gamma: a survey, then the response) against voxkit.frangi in memory."""
    import voxkit

    sigmas = [1, 2, 3]
    times, names = in_memory_against_dask(
        size, reps, "voxkit.frangi",
        lambda v: voxkit.frangi(v, sigmas, threads=all_cpus()),
        lambda v: voxkit.frangi_dask(v, sigmas),
    )
    print(
        "voxkit.frangi at scales 1, 2, 3, default gamma, %d³ float32 in %d³ chunks, dask from Zarr to Zarr, "
        "every result bit-identical to the in-memory call" % (size, CHUNK)
    )
    print_jobs(times, names[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="pause,sigint,dask,voxkit,vesselness")
    parser.add_argument("--size", type=int, default=None, help="edge of the dask volumes (default 512; 128 with --quick)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    cases = set(args.cases.split(","))
    global CHUNK
    hessian_size, filter_size, dask_size, CHUNK = (256, 256, 512, 128) if not args.quick else (96, 128, 128, 64)
    dask_size = args.size or dask_size
    print(
        "Python %s, NumPy %s, %d CPUs; Hessian %d³, filters %d³"
        % (sys.version.split()[0], np.__version__, all_cpus(), hessian_size, filter_size)
    )
    print()
    if cases & {"pause", "sigint"}:
        calls = long_calls(hessian_size, filter_size)
        if "pause" in cases:
            pause_table(calls, args.reps)
        if "sigint" in cases:
            sigint_table(calls, args.reps)
    if "dask" in cases:
        dask_table(dask_size, args.reps)
    if "voxkit" in cases:
        voxkit_table(dask_size, args.reps)
    if "vesselness" in cases:
        vesselness_table(dask_size, args.reps)


if __name__ == "__main__":
    main()

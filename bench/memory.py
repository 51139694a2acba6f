"""Extra peak memory of ``voxkern.hessian`` and of ``numpy.linalg.eigh``, and of
``voxkit.average`` and ``voxkit.variance`` in a border mode and in "nan", each
measured in a fresh interpreter that runs this file:

    python bench/memory.py voxkern|eigh EDGE SEED

prints one JSON line for one call on EDGE³ random matrices;

    python bench/memory.py filter average|variance MODE NZ NY NX THREADS

one JSON line for one call of the voxkit filter over ``voxkit.ball(1)`` on an
NZ x NY x NX float32 volume; and

    python bench/memory.py filters [NZ NY NX [THREADS]]

the table of the four filter calls ("reflect" and "nan"), by default at 2**28
voxels (512 x 512 x 1024, 1 GiB) on 2 threads."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys

import voxkern
from common import log, markdown, set_threads
from hessian import eigh_stacked, hessian_inputs, hessian_outputs, nine


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def child(method, n, seed):
    """Allocates and touches the inputs and outputs, then measures the extra
    peak resident memory of one call. Prints one JSON line."""
    import tracemalloc

    lower = hessian_inputs((n, n, n), seed)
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

    base, reset = _reset_peak()
    tracemalloc.start()
    call()
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak = _peak_kib(reset)
    print(json.dumps({"extra_mib": (peak - base) / 1024, "traced_mib": traced_peak / 2**20,
                      "io_mib": io_mib, "hwm_reset": reset}))


def _reset_peak():
    """Resets the high-water mark to the current resident size where the
    kernel allows it; returns (baseline KiB, whether it was reset)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:
        reset = False
    rss0 = _status_kib("VmRSS")
    return (rss0 if reset else max(rss0 or 0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)), reset


def _peak_kib(reset):
    return _status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def filter_child(statistic, mode, shape, threads):
    """The extra peak memory of one voxkit filter call beyond its touched input,
    with the result it returns. Prints one JSON line."""
    import tracemalloc

    import numpy as np
    import voxkit

    volume = np.random.default_rng(0).normal(size=shape[-1]).astype(np.float32)
    volume = np.resize(volume, shape)  # every page written, cheaply
    footprint = voxkit.ball(1)
    base, reset = _reset_peak()
    tracemalloc.start()
    result = getattr(voxkit, statistic)(volume, footprint, mode=mode, threads=threads, progress=False)
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak = _peak_kib(reset)
    print(json.dumps({"extra_mib": (peak - base) / 1024, "traced_mib": traced_peak / 2**20,
                      "volume_mib": volume.nbytes / 2**20, "result_mib": result.nbytes / 2**20,
                      "hwm_reset": reset}))


FILTER_HEADERS = ["call", "volume (MiB)", "extra peak RSS (MiB)", "× volume", "extra peak traced (MiB)", "× volume"]


def run_filters(shape=(512, 512, 1024), threads=2):
    """Prints the table of the filters' peak memory, one fresh interpreter a call."""
    rows = []
    for statistic in ("average", "variance"):
        for mode in ("reflect", "nan"):
            log("  memory %s: voxkit.%s mode=%r" % ("x".join(map(str, shape)), statistic, mode))
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "filter", statistic, mode]
                                  + [str(n) for n in shape] + [str(threads)],
                                  stdout=subprocess.PIPE, universal_newlines=True, check=True)
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            rows.append(["voxkit.%s(mode=%r)" % (statistic, mode), "%.0f" % r["volume_mib"],
                         "%.0f" % r["extra_mib"], "%.2f" % (r["extra_mib"] / r["volume_mib"]),
                         "%.0f" % r["traced_mib"], "%.2f" % (r["traced_mib"] / r["volume_mib"])])
    print("## voxkit filters: peak memory beyond the input, each call in a fresh interpreter\n")
    print("%s float32 volume, voxkit.ball(1), %d threads, the result included.\n" % ("x".join(map(str, shape)), threads))
    print(markdown(FILTER_HEADERS, rows))
    print()


MEMORY_HEADERS = ["size", "method", "inputs + outputs (MiB)", "extra peak RSS (MiB)",
                  "extra peak traced by tracemalloc (MiB)", "note"]


def run(n, args, nthreads):
    """Prints the memory table."""
    log("memory")
    rows = []
    set_threads(nthreads)
    for method, label in (("voxkern", "voxkern.hessian (all threads)"),
                          ("eigh", "numpy.linalg.eigh (stack + eigh + copy to float32 outputs)")):
        log("  memory %d³: %s" % (n, method))
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), method, str(n), str(args.seed)],
                              stdout=subprocess.PIPE, universal_newlines=True, check=True)
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        rows.append(["%d³" % n, label, "%.0f" % r["io_mib"], "%.1f" % r["extra_mib"],
                     "%.1f" % r["traced_mib"], "" if r["hwm_reset"] else "peak not reset: upper bound"])
    print("## hessian peak memory, each in a fresh interpreter\n")
    print("Extra peak resident memory of one call beyond the allocated, touched inputs (6 float32 "
          "volumes) and outputs (12 float32 volumes). tracemalloc sees numpy's allocations only.\n")
    print(markdown(MEMORY_HEADERS, rows))
    print()


if __name__ == "__main__":
    if sys.argv[1] == "filter":
        filter_child(sys.argv[2], sys.argv[3], tuple(int(n) for n in sys.argv[4:7]), int(sys.argv[7]))
    elif sys.argv[1] == "filters":
        numbers = [int(n) for n in sys.argv[2:]]
        run_filters(tuple(numbers[:3]) if len(numbers) >= 3 else (512, 512, 1024),
                    numbers[3] if len(numbers) > 3 else 2)
    else:
        child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))

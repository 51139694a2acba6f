"""Extra peak memory of ``voxkern.hessian`` and of ``numpy.linalg.eigh``, each
measured in a fresh interpreter that runs this file:

    python bench/memory.py voxkern|eigh EDGE SEED

prints one JSON line for one call on EDGE³ random matrices."""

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

    # Reset the high-water mark to the current resident size where the
    # kernel allows it; otherwise fall back to the peak so far.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:
        reset = False
    rss0 = _status_kib("VmRSS")
    base = rss0 if reset else max(rss0 or 0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    tracemalloc.start()
    call()
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak = _status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"extra_mib": (peak - base) / 1024, "traced_mib": traced_peak / 2**20,
                      "io_mib": io_mib, "hwm_reset": reset}))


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
    child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))

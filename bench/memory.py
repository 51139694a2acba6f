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
voxels (512 x 512 x 1024, 1 GiB) on 2 threads; and

    python bench/memory.py gaussians [THREADS [NAME ...] [NZxNYxNX ...]]

the table of the Gaussian filters' scratch (peak RSS beyond input and output)
on (2, 8192, 8196), (2, 4096, 4100) and (4096, 4100) float32 (or the shapes
given), by default at 8 threads, one fresh interpreter a call (``gaussian
NAME THREADS SHAPE...`` runs one)."""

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


#: The Gaussian filters of the table: name -> (the call, the result's stack).
def _gaussian_calls():
    import voxkit

    stack_names = ("gaussian", "laplace", "gradient_magnitude", "structure_tensor_eigenvalues", "hessian_eigenvalues")

    def stack(ndim):
        return sum(ndim if n.endswith("eigenvalues") else 1 for n in stack_names)

    return {
        "gaussian": (lambda v, out, t: voxkit.gaussian(v, 2.0, out=out, threads=t), lambda ndim: ()),
        "gaussian_laplace": (lambda v, out, t: voxkit.gaussian_laplace(v, 2.0, out=out, threads=t), lambda ndim: ()),
        "gaussian_gradient_magnitude": (
            lambda v, out, t: voxkit.gaussian_gradient_magnitude(v, 2.0, out=out, threads=t), lambda ndim: ()),
        "hessian_eigenvalues": (
            lambda v, out, t: voxkit.hessian_eigenvalues(v, 2.0, out=out, threads=t), lambda ndim: (ndim,)),
        "structure_tensor": (
            lambda v, out, t: voxkit.structure_tensor(v, 1.0, 2.0, out=out, threads=t),
            lambda ndim: (3 * ndim - 3,)),
        "tensor eigenvalues": (
            lambda v, out, t: voxkit.features(v, (2.0,), ("structure_tensor_eigenvalues",), out=out, threads=t),
            lambda ndim: (ndim,)),
        "features": (
            lambda v, out, t: voxkit.features(v, (2.0,), stack_names, out=out, threads=t),
            lambda ndim: (stack(ndim),)),
    }


def gaussian_child(name, shape, threads):
    """The extra peak resident memory of one Gaussian filter call beyond its
    touched input and output (out=). Prints one JSON line."""
    import numpy as np

    call, stack = _gaussian_calls()[name]
    volume = np.resize(np.random.default_rng(0).normal(size=shape[-1]).astype(np.float32), shape)
    out = np.full(stack(len(shape)) + tuple(shape), 1.0, np.float32)
    small = volume[tuple(slice(0, 4) for _ in shape)].copy()
    call(small, np.empty(stack(len(shape)) + small.shape, np.float32), threads)  # the imports, once
    base, reset = _reset_peak()
    call(volume, out, threads)
    peak = _peak_kib(reset)
    print(json.dumps({"extra_mib": (peak - base) / 1024, "volume_mib": volume.nbytes / 2**20,
                      "out_mib": out.nbytes / 2**20, "hwm_reset": reset}))


GAUSSIAN_SHAPES = ((2, 8192, 8196), (2, 4096, 4100), (4096, 4100))

GAUSSIAN_HEADERS = ["call", "shape", "input (MiB)", "output (MiB)", "extra peak RSS (MiB)", "× input"]


def _available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return float("inf")


def run_gaussians(threads=8, shapes=GAUSSIAN_SHAPES, names=None):
    """Prints the table of the Gaussian filters' scratch (peak RSS beyond input
    and output), one fresh interpreter a call. A call whose input, output and
    twice the input's bytes of scratch exceed the memory available is left
    out."""
    rows = []
    calls = _gaussian_calls()
    for shape in shapes:
        for name in names or calls:
            voxels = 1
            for n in shape:
                voxels *= n
            stack = calls[name][1](len(shape))
            out_mib = voxels * 4 * (stack[0] if stack else 1) / 2**20
            label = "x".join(map(str, shape))
            if out_mib + 3 * voxels * 4 / 2**20 > _available_mib():
                rows.append([name, label, "%.0f" % (voxels * 4 / 2**20), "%.0f" % out_mib, "not run: too little memory", ""])
                continue
            log("  memory %s: %s, %d threads" % (label, name, threads))
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "gaussian", name, str(threads)]
                                  + [str(n) for n in shape], stdout=subprocess.PIPE, universal_newlines=True)
            if proc.returncode:
                rows.append([name, label, "%.0f" % (voxels * 4 / 2**20), "%.0f" % out_mib, "failed", ""])
                continue
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            rows.append([name, label, "%.0f" % r["volume_mib"], "%.0f" % r["out_mib"], "%.0f" % r["extra_mib"],
                         "%.2f" % (r["extra_mib"] / r["volume_mib"])])
    print("## Gaussian filters: scratch beyond the input and the output, each call in a fresh interpreter\n")
    print("float32, out= given (allocated and touched before), %d threads; sigma 2 (the structure tensor 1 and "
          "rho 2, the stack one scale of its features).\n" % threads)
    print(markdown(GAUSSIAN_HEADERS, rows))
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
    if sys.argv[1] == "gaussian":
        gaussian_child(sys.argv[2], tuple(int(n) for n in sys.argv[4:]), int(sys.argv[3]))
    elif sys.argv[1] == "gaussians":
        shapes = [tuple(int(n) for n in w.split("x")) for w in sys.argv[3:] if w.replace("x", "").isdigit()]
        names = [w for w in sys.argv[3:] if not w.replace("x", "").isdigit()]
        run_gaussians(int(sys.argv[2]) if len(sys.argv) > 2 else 8, tuple(shapes) or GAUSSIAN_SHAPES, names or None)
    elif sys.argv[1] == "filter":
        filter_child(sys.argv[2], sys.argv[3], tuple(int(n) for n in sys.argv[4:7]), int(sys.argv[7]))
    elif sys.argv[1] == "filters":
        numbers = [int(n) for n in sys.argv[2:]]
        run_filters(tuple(numbers[:3]) if len(numbers) >= 3 else (512, 512, 1024),
                    numbers[3] if len(numbers) > 3 else 2)
    else:
        child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))

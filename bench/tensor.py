"""tensor: the structure tensor and its eigenvalues against one gaussian, under two builds, alternately.

    python bench/tensor.py [--before PYTHON] [--after PYTHON] [--size N] [--threads T] [--rounds K] [--repeat R]

Each PYTHON is an interpreter that imports a voxkit (e.g. one checkout's
``.venv-3.11/bin/python`` after ``./dev.sh dev``, another's for the code
before a change; default: this interpreter for both). Each round starts one
process per side, which times R warm calls of each of the three, interleaved
(gaussian at sigma 1, the stack's structure-tensor eigenvalue channels at
sigma 1, so rho 0.5, and structure_tensor(sigma=1, rho=0.5)), and prints
their medians, the CPU time per wall time of the tensor's calls and the
results' hash, so the two sides' bits are compared too. The table gives the
median over the rounds of each ratio to one gaussian.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

from common import markdown

CHILD = r"""
import hashlib, json, statistics, sys, time
import numpy as np
import voxkit
n, threads, repeat = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
v = np.random.default_rng(0).normal(size=(n, n, n)).astype(np.float32)
smooth, values, tensor = np.empty_like(v), np.empty((3,) + v.shape, np.float32), np.empty((6,) + v.shape, np.float32)
calls = {
    "gaussian": lambda: voxkit.gaussian(v, 1.0, out=smooth, threads=threads, progress=False),
    "eigenvalues": lambda: voxkit.features(v, (1.0,), ("structure_tensor_eigenvalues",), out=values,
                                           threads=threads, progress=False),
    "tensor": lambda: voxkit.structure_tensor(v, 1.0, 0.5, out=tensor, threads=threads, progress=False),
}
times = {k: [] for k in calls}
cpu = {k: [] for k in calls}
for run in calls.values():
    run()
for _ in range(repeat):
    for name, run in calls.items():
        c, t = time.process_time(), time.perf_counter()
        run()
        times[name].append(time.perf_counter() - t)
        cpu[name].append(time.process_time() - c)
digest = hashlib.sha256(values.tobytes() + tensor.tobytes()).hexdigest()[:16]
print(json.dumps({"median": {k: statistics.median(t) for k, t in times.items()},
                  "cpu": {k: sum(cpu[k]) / sum(times[k]) for k in calls}, "digest": digest}))
"""


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--before", default=sys.executable)
    p.add_argument("--after", default=sys.executable)
    p.add_argument("--size", type=int, default=100)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeat", type=int, default=15)
    a = p.parse_args()
    found = {"before": [], "after": []}
    for _ in range(a.rounds):
        for side in ("before", "after"):
            out = subprocess.run(
                [getattr(a, side), "-c", CHILD, str(a.size), str(a.threads), str(a.repeat)],
                capture_output=True, text=True, check=True,
            ).stdout
            found[side].append(json.loads(out.strip().splitlines()[-1]))
    rows = []
    for side in ("before", "after"):
        runs = found[side]

        def ms(name):
            return statistics.median(r["median"][name] for r in runs) * 1e3

        def ratio(name):
            return statistics.median(r["median"][name] / r["median"]["gaussian"] for r in runs)

        def load(name):
            return statistics.median(r["cpu"][name] for r in runs)

        rows.append([side, "%.2f" % ms("gaussian"), "%.2f" % ms("eigenvalues"), "%.1f" % ratio("eigenvalues"),
                     "%.2f" % ms("tensor"), "%.1f" % ratio("tensor"), "%.2f" % load("eigenvalues"),
                     " ".join(sorted({r["digest"] for r in runs}))])
    print("%d^3 float32, %d thread(s), warm, median of %d calls per round, %d rounds alternating\n"
          % (a.size, a.threads, a.repeat, a.rounds))
    print(markdown(["build", "gaussian (ms)", "tensor eigenvalues (ms)", "/ gaussian", "structure_tensor (ms)",
                    "/ gaussian", "CPU/wall (eigenvalues)", "results' hash"], rows))


if __name__ == "__main__":
    main()

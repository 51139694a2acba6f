"""ab: one voxkit call timed under two installs of the package, alternately.

Compares a change against the code before it on the same machine in one run
(the machine may be shared, so the two sides alternate, warm calls only):

    python bench/ab.py --before DIR --after DIR [--case hessian|frangi|gradient] [--size N] [--rounds K]

DIR is a directory holding an installed voxkit (e.g. from
``pip install --target DIR .`` of each checkout); each round starts one process
per side, which times the best of a few warm calls and prints the result's
hash, so the two sides' bits are compared too.
"""
from __future__ import annotations

import argparse
import subprocess
import sys

CHILD = r"""
import hashlib, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import voxkit
case, n, threads = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
v = np.random.default_rng(0).normal(size=(n, n, n)).astype(np.float32)
if case == "hessian":
    run = lambda: voxkit.hessian(v, 2.0, threads=threads, progress=False)
elif case == "frangi":
    run = lambda: voxkit.frangi(v, [1, 2, 3], gamma=0.5, threads=threads, progress=False)
else:
    run = lambda: voxkit.gaussian_gradient_magnitude(v, 2.0, threads=threads, progress=False)
out = run()
best = float("inf")
for _ in range(3):
    t = time.perf_counter(); out = run(); best = min(best, time.perf_counter() - t)
data = np.concatenate([np.asarray(o).ravel() for o in (out if isinstance(out, tuple) else [out])])
print(best, hashlib.sha256(data.tobytes()).hexdigest()[:16])
"""


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--before", required=True)
    p.add_argument("--after", required=True)
    p.add_argument("--case", default="hessian", choices=["hessian", "frangi", "gradient"])
    p.add_argument("--size", type=int, default=256)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    times = {"before": [], "after": []}
    hashes = {"before": set(), "after": set()}
    for _ in range(a.rounds):
        for side in ("before", "after"):
            out = subprocess.run(
                [sys.executable, "-c", CHILD, getattr(a, side), a.case, str(a.size), str(a.threads)],
                capture_output=True, text=True, check=True,
            ).stdout.split()
            times[side].append(float(out[0]))
            hashes[side].add(out[1])
    b, f = min(times["before"]), min(times["after"])
    print("%s %d^3 threads=%s: before %.3f s, after %.3f s, after/before %.3f; rounds %s / %s"
          % (a.case, a.size, a.threads or "all", b, f, f / b,
             ["%.3f" % t for t in times["before"]], ["%.3f" % t for t in times["after"]]))
    print("same bits:", hashes["before"] == hashes["after"] and len(hashes["before"]) == 1)


if __name__ == "__main__":
    main()

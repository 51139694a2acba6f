"""The 2-D feature stack against fastfilters2 and scikit-image, side by side.

    python bench/features2d.py [--size 2048] [--small 512] [--reps 7]

Two tables, float32, warm calls, every call timed in turn with the others
(interleaved) so that the machine's load falls on all, medians:

1. The seven channels of ``fastfilters2.compute_filters`` (smoothing,
   Laplacian, gradient magnitude, two structure-tensor and two Hessian
   eigenvalues) of a --size square image at each scale of --sigmas:
   ``voxkit.features`` of those five features at that one scale (its outputs
   given) on one and on two threads, and ``compute_filters`` (one thread).
2. scikit-image's ``multiscale_basic_features`` with its defaults (intensity,
   edges and texture at six scales, 0.5 to 16: 24 channels) of a --small
   square image against ``voxkit.features`` of the same channels at the same
   scales (smoothing, gradient magnitude and the Hessian's two eigenvalues),
   outputs given, on one thread each (``workers=1``) and on two.

Each row gives the ratios of the medians and the CPU time per wall second
of each call. fastfilters2 (a CPython 3.11 wheel) and scikit-image are
optional: a missing one leaves its rows out.

    python bench/features2d.py --against FOLDER [--reps 7]

instead times this build's ``voxkit.features`` beside another build's (made
with ``pip install --no-deps --target FOLDER .`` in that checkout), each in a
process of its own, call by call in turns: the cases of both tables, and the
3-D default stack at 128^3 on one thread; medians, the other build's time
over this one's, and CPU/wall of each.
"""
import argparse
import os
import site
import subprocess
import sys

if "--path" in sys.argv:
    # A child for the other build, started with -S so that no development
    # install of this checkout redirects the import.
    sys.path.insert(0, sys.argv[sys.argv.index("--path") + 1])
    sys.path.extend(sys.argv[sys.argv.index("--site") + 1].split(os.pathsep))

import numpy as np

from common import clocked, interleaved, median, wall_and_load

SEVEN = ["gaussian", "laplace", "gradient_magnitude", "structure_tensor_eigenvalues", "hessian_eigenvalues"]
SKIMAGE = ["gaussian", "gradient_magnitude", "hessian_eigenvalues"]


def seven_channels(size, sigmas, reps):
    import voxkit

    try:
        import fastfilters2
    except ImportError:
        fastfilters2 = None
    image = np.random.default_rng(0).random((size, size), dtype=np.float32)
    out = np.empty((7, size, size), np.float32)
    print("Seven channels at one scale, %d x %d float32, medians of %d warm calls" % (size, size, reps))
    print("| sigma | fastfilters2 / voxkit, 1 thread | voxkit 1 thread / 2 threads | CPU/wall: voxkit 1, voxkit 2, fastfilters2 |")
    print("|---|---|---|---|")
    for sigma in sigmas:
        methods = [
            ("voxkit 1", lambda: voxkit.features(image, [sigma], SEVEN, out=out, threads=1), reps),
            ("voxkit 2", lambda: voxkit.features(image, [sigma], SEVEN, out=out, threads=2), reps),
        ]
        if fastfilters2 is not None:
            methods.append(("fastfilters2", lambda: fastfilters2.compute_filters(image, sigma), reps))
        for _, fn, _ in methods:
            fn()
        wall, load = wall_and_load(interleaved(methods, {}, measure=clocked))
        peer = "%.2fx" % (wall["fastfilters2"] / wall["voxkit 1"]) if fastfilters2 is not None else "-"
        print("| %g | %s | %.2fx | %.2f, %.2f, %s |" % (
            sigma, peer, wall["voxkit 1"] / wall["voxkit 2"], load["voxkit 1"], load["voxkit 2"],
            "%.2f" % load["fastfilters2"] if fastfilters2 is not None else "-",
        ))
        print("|   | (voxkit 1 thread: %.1f ms; 2 threads: %.1f ms%s) | | |" % (
            1e3 * wall["voxkit 1"], 1e3 * wall["voxkit 2"],
            "; fastfilters2: %.1f ms" % (1e3 * wall["fastfilters2"]) if fastfilters2 is not None else "",
        ))


def skimage_channels(size, reps):
    import voxkit

    try:
        from skimage.feature import multiscale_basic_features
    except ImportError:
        return
    image = np.random.default_rng(1).random((size, size), dtype=np.float32)
    # Its defaults: sigma_min 0.5, sigma_max 16, one scale per octave.
    sigmas = [float(s) for s in np.logspace(np.log2(0.5), np.log2(16), num=6, base=2, endpoint=True)]
    channels = len(sigmas) * (1 + len(SKIMAGE))
    out = np.empty((channels, size, size), np.float32)
    methods = [
        ("voxkit 1", lambda: voxkit.features(image, sigmas, SKIMAGE, out=out, threads=1), reps),
        ("skimage 1", lambda: multiscale_basic_features(image, workers=1), reps),
        ("voxkit 2", lambda: voxkit.features(image, sigmas, SKIMAGE, out=out, threads=2), reps),
        ("skimage 2", lambda: multiscale_basic_features(image, workers=2), reps),
    ]
    for _, fn, _ in methods:
        fn()
    assert multiscale_basic_features(image, workers=1).shape[-1] == channels
    wall, load = wall_and_load(interleaved(methods, {}, measure=clocked))
    print()
    print("scikit-image's multiscale_basic_features (defaults, %d channels at sigmas %s), %d x %d float32"
          % (channels, ", ".join("%g" % s for s in sigmas), size, size))
    print("| threads (skimage: workers) | skimage / voxkit | voxkit | skimage | CPU/wall: voxkit, skimage |")
    print("|---|---|---|---|---|")
    for n in (1, 2):
        v, k = "voxkit %d" % n, "skimage %d" % n
        print("| %d | %.2fx | %.1f ms | %.1f ms | %.2f, %.2f |" % (
            n, wall[k] / wall[v], 1e3 * wall[v], 1e3 * wall[k], load[v], load[k]))


def ab_cases(size, small):
    """name -> one call of this process's voxkit, outputs given."""
    import voxkit

    image = np.random.default_rng(0).random((size, size), dtype=np.float32)
    little = np.random.default_rng(1).random((small, small), dtype=np.float32)
    volume = np.random.default_rng(2).random((128, 128, 128), dtype=np.float32)
    sigmas = [float(s) for s in np.logspace(np.log2(0.5), np.log2(16), num=6, base=2, endpoint=True)]
    seven = np.empty((7, size, size), np.float32)
    few = np.empty((len(sigmas) * 4, small, small), np.float32)
    cases = {}
    for sigma in (1.0, 3.5):
        for t in (1, 2):
            cases["seven, sigma %g, %d^2, %d thread%s" % (sigma, size, t, "s" * (t > 1))] = (
                lambda sigma=sigma, t=t: voxkit.features(image, [sigma], SEVEN, out=seven, threads=t))
    for t in (1, 2):
        cases["skimage's channels, %d^2, %d thread%s" % (small, t, "s" * (t > 1))] = (
            lambda t=t: voxkit.features(little, sigmas, SKIMAGE, out=few, threads=t))
    cases["3-D default stack, 128^3, 1 thread"] = lambda: voxkit.features(volume, threads=1)
    return cases


def child(args):
    cases = ab_cases(args.size, args.small)
    for fn in cases.values():
        fn()
    print(len(cases), flush=True)
    for line in sys.stdin:
        fn = list(cases.values())[int(line)]
        wall, cpu = clocked(fn)
        print("%r %r" % (wall, cpu), flush=True)


def against(args):
    sides = []
    for path in (None, args.against):
        command = [sys.executable] + (["-S"] if path else [])
        command += [os.path.abspath(__file__), "--child", "--size", str(args.size), "--small", str(args.small)]
        if path:
            command += ["--path", path, "--site", os.pathsep.join(site.getsitepackages())]
        sides.append(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    counts = [int(p.stdout.readline()) for p in sides]
    times = [[[] for _ in range(counts[0])] for _ in sides]
    for _ in range(args.reps):
        for case in range(counts[0]):
            for side, p in enumerate(sides):
                p.stdin.write("%d\n" % case)
                p.stdin.flush()
                times[side][case].append(tuple(float(v) for v in p.stdout.readline().split()))
    for p in sides:
        p.stdin.close()
        p.wait()
    labels = list(ab_cases(args.size, args.small).keys())
    print("voxkit.features, this build against %s, medians of %d warm calls in turns" % (args.against, args.reps))
    print("| case | other / this | this | other | CPU/wall: this, other |")
    print("|---|---|---|---|---|")
    for case, label in enumerate(labels):
        this, other = (median([w for w, _ in times[s][case]]) for s in (0, 1))
        load = [median([c / w for w, c in times[s][case]]) for s in (0, 1)]
        print("| %s | %.2fx | %.1f ms | %.1f ms | %.2f, %.2f |" % (
            label, other / this, 1e3 * this, 1e3 * other, load[0], load[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--small", type=int, default=512)
    parser.add_argument("--sigmas", type=float, nargs="+", default=[1.0, 3.5])
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--against", help="a folder holding another build of voxkit")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--site", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    if args.against:
        against(args)
        return
    seven_channels(args.size, args.sigmas, args.reps)
    skimage_channels(args.small, args.reps)


if __name__ == "__main__":
    main()

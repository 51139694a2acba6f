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
"""
import argparse

import numpy as np

from common import clocked, interleaved, wall_and_load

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--small", type=int, default=512)
    parser.add_argument("--sigmas", type=float, nargs="+", default=[1.0, 3.5])
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()
    seven_channels(args.size, args.sigmas, args.reps)
    skimage_channels(args.small, args.reps)


if __name__ == "__main__":
    main()

"""gaussian_family: voxkit's Gaussian filters and feature stack against the
same results computed by scipy.ndimage, NumPy and scikit-image, side by side
in one run (round robin, warm calls, the median of --reps).

    python bench/gaussian_family.py [--size 256] [--stack-size 128] [--reps 3] [--cases ...]

Cases: gaussian, gradient, laplace (σ = 2, against scipy's function),
tensor (structure-tensor eigenvalues at σ = 1, ρ = 2, against scipy's
derivatives, float32 products, scipy's smoothing and numpy.linalg.eigvalsh),
eigenvalues (the Hessian's eigenvalues at σ = 2, against today's hessian
followed by hessian_eigen), features (six features at seven scales at
--stack-size, against the same channels one call at a time in scipy and
NumPy, and against skimage.feature.multiscale_basic_features), one-thread
(voxkit on one thread at 100³, σ = 1), dask (not run by default: features_dask
from a --dask-size³ Zarr volume in 128³ chunks to a Zarr stack on two
workers, against the in-memory call, --dask-sigmas). voxkit runs on all threads unless the
case says otherwise; the tables give wall time and CPU/wall, and whether the
bits agree where they are meant to.
"""
from __future__ import annotations

import argparse
import os
import time

import numpy as np
import scipy.ndimage as ndi

import voxkit
from common import fmt_ratio, fmt_time, log, markdown, median, same_bits

F32 = np.float32
PAIRS = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))
GRADIENT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


def clocked(fn):
    """(wall seconds, CPU seconds of the process) of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def race(methods, reps):
    """Round robin over (name, fn): the median wall time and CPU/wall of each, after one warm call."""
    for _, fn in methods:
        fn()
    runs = {name: [] for name, _ in methods}
    for _ in range(reps):
        for name, fn in methods:
            runs[name].append(clocked(fn))
    out = {}
    for name, samples in runs.items():
        wall = median([w for w, _ in samples])
        cpu = median([c / w for w, c in samples])
        out[name] = (wall, cpu)
    return out


def scipy_tensor_eigenvalues(v, sigma, rho):
    g = [ndi.gaussian_filter(v, sigma, order=o, output=F32) for o in GRADIENT]
    m = np.empty(v.shape + (3, 3), np.float64)
    for a, b in PAIRS:
        m[..., a, b] = m[..., b, a] = ndi.gaussian_filter(g[a] * g[b], rho, output=F32)
    return np.linalg.eigvalsh(m)


def scipy_hessian_eigenvalues(v, sigma):
    m = np.empty(v.shape + (3, 3), np.float64)
    for o in [(2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1), (0, 1, 1), (0, 0, 2)]:
        a, b = [i for i in range(3) for _ in range(o[i])]
        m[..., a, b] = m[..., b, a] = ndi.gaussian_filter(v, sigma, order=o, output=F32)
    return np.linalg.eigvalsh(m)


def scipy_features(v, sigmas):
    """The stack's channels one call at a time, as a scipy/NumPy user computes them."""
    out = []
    for s in sigmas:
        out.append(ndi.gaussian_filter(v, s, output=F32))
        out.append(ndi.gaussian_laplace(v, s, output=F32))
        out.append(ndi.gaussian_gradient_magnitude(v, s, output=F32))
        out.append(ndi.gaussian_filter(v, 0.66 * s, output=F32) - ndi.gaussian_filter(v, s, output=F32))
        out.extend(np.moveaxis(scipy_tensor_eigenvalues(v, s, 0.5 * s), -1, 0).astype(F32))
        out.extend(np.moveaxis(scipy_hessian_eigenvalues(v, s), -1, 0).astype(F32))
    return out


def table(title, rows, headers=("method", "time", "CPU/wall", "voxkit faster by")):
    log("\n### " + title + "\n")
    log(markdown(list(headers), rows))


def single(cases, v, reps):
    compare = []
    if "gaussian" in cases:
        compare.append(("gaussian", lambda: voxkit.gaussian(v, 2.0, kernels="scipy"),
                        lambda: ndi.gaussian_filter(v, 2.0, output=F32)))
    if "gradient" in cases:
        compare.append(("gaussian_gradient_magnitude", lambda: voxkit.gaussian_gradient_magnitude(v, 2.0, kernels="scipy"),
                        lambda: ndi.gaussian_gradient_magnitude(v, 2.0, output=F32)))
    if "laplace" in cases:
        compare.append(("gaussian_laplace", lambda: voxkit.gaussian_laplace(v, 2.0, kernels="scipy"),
                        lambda: ndi.gaussian_laplace(v, 2.0, output=F32)))
    rows = []
    for name, ours, theirs in compare:
        r = race([("voxkit", ours), ("scipy", theirs)], reps)
        differ = same_bits(ours(), theirs())
        rows.append([name, fmt_time(r["voxkit"][0]), "%.2f" % r["voxkit"][1], fmt_time(r["scipy"][0]),
                     fmt_ratio(r["scipy"][0], r["voxkit"][0]), str(differ)])
    if rows:
        log("\n### Single filters at σ = 2, %d³, kernels=\"scipy\"\n" % v.shape[0])
        log(markdown(["filter", "voxkit", "CPU/wall", "scipy.ndimage", "voxkit faster by", "values differing"], rows))


def tensor(v, reps):
    ours = lambda: voxkit.hessian_eigen(voxkit.structure_tensor(v, 1.0, 2.0, kernels="scipy"), vectors=False)
    theirs = lambda: scipy_tensor_eigenvalues(v, 1.0, 2.0)
    r = race([("voxkit", ours), ("scipy", theirs)], max(1, reps - 1))
    table("Structure-tensor eigenvalues, σ = 1, ρ = 2, %d³" % v.shape[0], [
        ["voxkit structure_tensor + hessian_eigen(vectors=False)", fmt_time(r["voxkit"][0]), "%.2f" % r["voxkit"][1], "1.0×"],
        ["scipy derivatives, products, smoothing + numpy.linalg.eigvalsh", fmt_time(r["scipy"][0]), "%.2f" % r["scipy"][1],
         fmt_ratio(r["scipy"][0], r["voxkit"][0])],
    ])


def eigenvalues(v, reps):
    ours = lambda: voxkit.hessian_eigenvalues(v, 2.0)
    today = lambda: voxkit.hessian_eigen(voxkit.hessian(v, 2.0))
    r = race([("fused", ours), ("two calls", today)], reps)
    differ = same_bits(ours(), today()[0])
    table("Hessian eigenvalues, σ = 2, %d³" % v.shape[0], [
        ["hessian_eigenvalues (fused, values only)", fmt_time(r["fused"][0]), "%.2f" % r["fused"][1], "1.0×"],
        ["hessian + hessian_eigen", fmt_time(r["two calls"][0]), "%.2f" % r["two calls"][1],
         fmt_ratio(r["two calls"][0], r["fused"][0])],
    ])
    log("values differing: %d" % differ)


def features(n, reps):
    v = np.random.default_rng(1).normal(size=(n, n, n)).astype(F32)
    sigmas = voxkit._base.hints.SCALES
    ours = lambda: voxkit.features(v, sigmas)
    theirs = lambda: scipy_features(v, sigmas)
    methods = [("voxkit", ours), ("scipy", theirs)]
    try:
        from skimage.feature import multiscale_basic_features

        methods.append(("skimage", lambda: multiscale_basic_features(v, sigma_min=0.3, sigma_max=10.0, num_sigma=7,
                                                                       channel_axis=None)))
    except ImportError:
        pass
    r = race(methods, max(1, reps - 2))
    rows = [["voxkit.features (70 channels)", fmt_time(r["voxkit"][0]), "%.2f" % r["voxkit"][1], "1.0×"],
            ["the same channels by scipy.ndimage and NumPy, one call at a time", fmt_time(r["scipy"][0]),
             "%.2f" % r["scipy"][1], fmt_ratio(r["scipy"][0], r["voxkit"][0])]]
    if "skimage" in r:
        rows.append(["skimage.feature.multiscale_basic_features (its own set: 7 scales, 3-D)", fmt_time(r["skimage"][0]),
                     "%.2f" % r["skimage"][1], fmt_ratio(r["skimage"][0], r["voxkit"][0])])
    table("The feature stack, six features at seven scales, %d³" % n, rows)


def on_dask(n, chunk, sigmas):
    """features_dask from a Zarr volume to a Zarr stack, two workers, against the in-memory call on two threads."""
    import tempfile

    import dask
    import dask.array as da

    rng = np.random.default_rng(3)
    with tempfile.TemporaryDirectory() as folder:
        source = da.from_array(rng.normal(size=(n, n, n)).astype(F32), chunks=chunk)
        source.to_zarr(os.path.join(folder, "volume.zarr"))
        lazy_volume = da.from_zarr(os.path.join(folder, "volume.zarr"))
        v = lazy_volume.compute()
        voxkit.features(v[:32, :32, :32], sigmas)  # warm
        wall, cpu = clocked(lambda: voxkit.features(v, sigmas, threads=2, progress=False))
        lazy, names = voxkit.features_dask(lazy_volume, sigmas)
        target = os.path.join(folder, "stack.zarr")
        with dask.config.set(scheduler="threads", num_workers=2):
            dwall, dcpu = clocked(lambda: lazy.to_zarr(target))
        # The bits, channel by channel against a fresh in-memory call.
        result, _ = voxkit.features(v, sigmas, threads=2, progress=False)
        stored = da.from_zarr(target)
        same = all(same_bits(result[c], stored[c].compute()) == 0 for c in range(len(names)))
        del result
    table(
        "features_dask, %d³ Zarr in %d³ chunks, sigmas %s (%d channels), two workers" % (n, chunk, list(sigmas), len(names)),
        [["voxkit.features in memory, two threads", fmt_time(wall), "%.2f" % (cpu / wall), "1.0×", ""],
         ["voxkit.features_dask, Zarr to Zarr", fmt_time(dwall), "%.2f" % (dcpu / dwall),
          "%.2f×" % (dwall / wall), "bit-identical" if same else "DIFFERENT"]],
        headers=("call", "time", "CPU/wall", "time / in memory", "bits"),
    )


def one_thread(reps):
    v = np.random.default_rng(2).normal(size=(100, 100, 100)).astype(F32)
    calls = [
        ("gaussian", lambda: voxkit.gaussian(v, 1.0, threads=1)),
        ("gaussian_gradient_magnitude", lambda: voxkit.gaussian_gradient_magnitude(v, 1.0, threads=1)),
        ("gaussian_laplace", lambda: voxkit.gaussian_laplace(v, 1.0, threads=1)),
        ("hessian_eigenvalues", lambda: voxkit.hessian_eigenvalues(v, 1.0, threads=1)),
        ("structure-tensor eigenvalues (ρ = 1)",
         lambda: voxkit.hessian_eigen(voxkit.structure_tensor(v, 1.0, 1.0, threads=1), vectors=False, threads=1)),
    ]
    r = race(calls, reps)
    table("One thread, 100³, σ = 1", [[name, fmt_time(r[name][0]), "%.2f" % r[name][1]] for name, _ in calls],
          headers=("filter", "time", "CPU/wall"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=256)
    p.add_argument("--stack-size", type=int, default=128)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--dask-size", type=int, default=512)
    p.add_argument("--dask-sigmas", default="1.0,3.5")
    p.add_argument("--cases", default="gaussian,gradient,laplace,tensor,eigenvalues,features,one-thread")
    a = p.parse_args()
    cases = a.cases.split(",")
    log("voxkit threads: %d (os.cpu_count %d)" % (voxkit._base.runtime.default_threads(), os.cpu_count()))
    v = np.random.default_rng(0).normal(size=(a.size,) * 3).astype(F32)
    single(cases, v, a.reps)
    if "tensor" in cases:
        tensor(v, a.reps)
    if "eigenvalues" in cases:
        eigenvalues(v, a.reps)
    if "features" in cases:
        features(a.stack_size, a.reps)
    if "one-thread" in cases:
        one_thread(a.reps)
    if "dask" in cases:
        on_dask(a.dask_size, 128, [float(s) for s in a.dask_sigmas.split(",")])


if __name__ == "__main__":
    main()

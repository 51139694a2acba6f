"""voxkit demo: local statistics and tubeness of a synthetic vessel scan.

Builds a noisy 3-D volume with curvy tubes (vessels) and blobs, then

* the local mean and variance over a ball (voxkit.average / .variance,
  full-size output with the "reflect" border),
* Frangi's vesselness for bright tubes at a few scales (voxkit.frangi), and
  the tube direction: the eigenvector of the Hessian's largest eigenvalue at
  the middle scale (voxkit.hessian, voxkit.hessian_eigen),

and draws orthogonal views of everything into one PNG figure: thin slabs
through the centre along z, y and x, each shown as its maximum projection.

    python examples/demo.py [--out PATH] [--shape NZ NY NX] [--seed N]
"""
import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402  (installed with matplotlib)
from scipy import ndimage  # noqa: E402

import voxkit  # noqa: E402

F32 = np.float32
HERE = os.path.dirname(os.path.abspath(__file__))


class stopwatch:
    """Times the block it wraps: its wall time is ``seconds`` afterwards."""

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start


def label_grid(axes, titles, labels, title_size=9, label_size=9):
    """A grid of images without ticks: titles over the columns, labels left of the rows."""
    for i, row in enumerate(axes):
        for j, ax in enumerate(row):
            ax.set_xticks([])
            ax.set_yticks([])
            if i == 0:
                ax.set_title(titles[j], fontsize=title_size)
            if j == 0:
                ax.set_ylabel(labels[i], fontsize=label_size)


# ---- a synthetic scan ---------------------------------------------------------------


def tube_path(rng, shape, steps=500, step=0.5):
    """A smooth random walk through a random voxel, both ways until it leaves the volume."""
    upper = np.array(shape, float) - 1.0
    start = rng.uniform(0.2 * upper, 0.8 * upper)
    heading = rng.normal(size=3)
    halves = []
    for sign in (1.0, -1.0):
        p, d = start.copy(), sign * heading / np.linalg.norm(heading)
        points = []
        for _ in range(steps):
            d += rng.normal(scale=0.06, size=3)
            d /= np.linalg.norm(d)
            p = p + step * d
            if (p < 0).any() or (p > upper).any():
                break
            points.append(p)
        halves.append(points)
    return np.array(halves[1][::-1] + [start] + halves[0])


def synthetic_scan(shape, seed):
    """Bright tubes of three calibres and blobs on a shaded, noisy background."""
    rng = np.random.default_rng(seed)
    volume = np.zeros(shape, F32)
    for radius, count in [(1.2, 9), (2.0, 6), (3.0, 3)]:
        # Splat points along the paths, then blur: a tube with a Gaussian profile.
        lines = np.zeros(shape, F32)
        for _ in range(count):
            idx = np.round(tube_path(rng, shape)).astype(int)
            np.add.at(lines, tuple(idx.T), 1.0)
        lines = np.minimum(lines, 2.0)  # paths that linger are not brighter
        volume += ndimage.gaussian_filter(lines, radius) * F32(np.pi * radius * radius)
    zz, yy, xx = np.indices(shape, sparse=True)
    for _ in range(10):
        c = rng.uniform(8, np.array(shape) - 8)
        s = rng.uniform(2.5, 4.5)
        r2 = (zz - c[0]) ** 2 + (yy - c[1]) ** 2 + (xx - c[2]) ** 2
        volume += F32(rng.uniform(0.6, 1.0)) * np.exp(-r2 / (2 * s * s)).astype(F32)
    shading = ndimage.gaussian_filter(rng.normal(size=shape).astype(F32), 16)
    volume += F32(0.15) + shading * F32(0.15 / shading.std())
    volume += rng.normal(scale=0.12, size=shape).astype(F32)
    return volume


# ---- figure -----------------------------------------------------------------------------


SLAB = 12  # slices per view: thin slabs show tubes as curves, not dots
LEVELS = 64  # colours per map: plenty for the eye, and a smaller PNG


def views(shape):
    """(label, axis, first, stop) of a slab through the centre along each axis."""
    result = []
    for axis, (name, n) in enumerate(zip("zyx", shape)):
        first = max(0, n // 2 - SLAB // 2)
        stop = min(n, first + SLAB)
        result.append(("%s %d\u2013%d" % (name, first, stop - 1), axis, first, stop))
    return result


def slab(a, axis, first, stop, key=None):
    """Maximum of a (..., z, y, x) array over slices first..stop-1 along axis.

    With ``key`` (z, y, x), the values of ``a`` where ``key`` is largest
    instead. Vertical views get z upwards. NaN propagates (border voxels).
    """
    index = [slice(None)] * a.ndim
    ax = a.ndim - 3 + axis
    index[ax] = slice(first, stop)
    part = a[tuple(index)]
    if key is None:
        image = part.max(axis=ax)
    else:
        where = np.argmax(key[tuple(index[-3:])], axis=axis)
        where = np.broadcast_to(np.expand_dims(where, axis=axis), part.shape[:ax] + (1,) + part.shape[ax + 1 :])
        image = np.take_along_axis(part, where, axis=ax).squeeze(ax)
    return image if axis == 0 else image[..., ::-1, :]


def figure(path, volume, mean, var, tube, direction, radius, sigmas, dpi=84):
    def limits(a, low=0.2, high=99.8):
        return tuple(np.nanpercentile(a, [low, high]))

    colour = np.clip(np.abs(direction) * (tube / np.percentile(tube, 99.9)), 0, 1)
    columns = [
        ("input", volume, "gray", limits(volume)),
        ("local mean (ball r=%d)" % radius, mean, "gray", limits(mean)),
        ("local variance (ball r=%d)" % radius, var, "magma", (0, np.nanpercentile(var, 99.9))),
        ("tubeness (Frangi, \u03c3 = %s)" % ", ".join("%g" % s for s in sigmas), tube, "inferno",
         (0, np.percentile(tube, 99.9))),
        ("tube direction: |z| |y| |x| \u2192 R G B", colour, None, (0, 1)),
    ]
    nz, ny, nx = volume.shape
    heights = [ny, nz, nz]
    fig, axes = plt.subplots(
        3, len(columns), figsize=(2.9 * len(columns), 2.9 * sum(heights) / nx + 0.6),
        height_ratios=heights, constrained_layout=True, dpi=dpi,
    )
    for j, (_, data, cmap, (vmin, vmax)) in enumerate(columns):
        for i, (_, axis, first, stop) in enumerate(views(volume.shape)):
            ax = axes[i, j]
            if cmap is None:
                rgb = slab(data, axis, first, stop, key=tube)
                ax.imshow(np.moveaxis(rgb, 0, -1), interpolation="nearest")
            else:
                cm = plt.get_cmap(cmap, LEVELS)
                ax.imshow(slab(data, axis, first, stop), cmap=cm, vmin=vmin, vmax=vmax, interpolation="nearest")
    label_grid(axes, [c[0] for c in columns], [v[0] for v in views(volume.shape)])
    fig.suptitle(
        "voxkit on a synthetic %d\u00d7%d\u00d7%d scan: maxima over %d-slice slabs through the centre"
        % (nz, ny, nx, SLAB),
        fontsize=10,
    )
    # Saved as RGB without matplotlib's constant alpha channel: a smaller file.
    fig.canvas.draw()
    Image.fromarray(np.asarray(fig.canvas.buffer_rgba())[..., :3]).save(path, optimize=True)
    plt.close(fig)


# ---- main -------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(HERE, "output", "demo.png"), help="figure path (PNG)")
    parser.add_argument("--shape", type=int, nargs=3, default=(96, 128, 128), metavar=("NZ", "NY", "NX"))
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    shape = tuple(args.shape)
    radius, sigmas = 2, (1.5, 2.5, 3.5)

    def step(text, watch):
        print("  %-46s %7.3f s" % (text, watch.seconds))

    with stopwatch() as watch:
        volume = synthetic_scan(shape, args.seed)
    print("volume %s float32, %.1f MB, values %.2f .. %.2f" % (shape, volume.nbytes / 1e6, volume.min(), volume.max()))
    step("synthetic scan", watch)

    footprint = voxkit.ball(radius)
    with stopwatch() as watch:
        mean = voxkit.average(volume, footprint)
    step("local mean, ball r=%d (%d weights)" % (radius, footprint.sum()), watch)
    with stopwatch() as watch:
        var = voxkit.variance(volume, footprint)
    step("local variance", watch)
    print("  mean %.3f .. %.3f, variance %.4f .. %.4f" % (mean.min(), mean.max(), var.min(), var.max()))

    with stopwatch() as watch:
        tube = voxkit.frangi(volume, sigmas, black_ridges=False)
    step("Frangi vesselness, sigma %s" % ", ".join("%g" % s for s in sigmas), watch)
    with stopwatch() as watch:
        _, vectors = voxkit.hessian_eigen(voxkit.hessian(volume, sigmas[1]))
    direction = vectors[0]  # along a bright tube the intensity curves least
    step("tube direction: Hessian and eigenvectors, sigma %g" % sigmas[1], watch)
    print("  tubeness %.3f .. %.3f; %.1f%% of voxels above 0.2" % (tube.min(), tube.max(), 100 * (tube > 0.2).mean()))

    with stopwatch() as watch:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        figure(args.out, volume, mean, var, tube, direction, radius, sigmas)
    step("figure", watch)
    print("figure written to %s (%.0f kB)" % (args.out, os.path.getsize(args.out) / 1e3))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How the best scale of each measure relates to the radius of a tube or a ball.

Phantoms, bright on 0: a straight tube along z (frangi, sato, meijering,
jerman), a ball (blobness), and in 2-D a line along x and a disc. Each is
solid (1 inside radius R, the voxels on the edge weighted by the part of
them inside, from 4 samples per axis) or Gaussian (exp(-r**2 / (2 R**2)):
R is the profile's standard deviation). Spacing isotropic (1) or
anisotropic, (1, 0.8, 1.25) per (z, y, x) in 3-D, (0.8, 1.25) in 2-D, with
R in its units. The volume reaches far enough beyond the structure that
"nearest" extends it as it would go on (a constant along the tube,
0 around).

Each filter runs with ``return_scale=True`` over a fine ladder of scales,
``R * 2**(k/16)`` for k from -24 to 8 (0.35 R to 1.41 R, steps of 4.4 %),
and the table gives scale / R:

- axis: at the voxel on the axis (the centre);
- inside: the median and the 10th and 90th percentiles over the voxels
  inside r <= R/2 (physical distance to the axis or centre).

The analytic values at the centre, for the sigma**2-normalised Hessian in
the continuum: a Gaussian profile of standard deviation R across d
directions (d = 1: a 2-D line, 2: a tube or a 2-D disc, 3: a ball) peaks
at sigma = R * sqrt(2 / d), a solid one at sigma = R / sqrt(d).

Usage::

    python bench/radius.py                 # the table of docs/vesselness.md
    python bench/radius.py --radii 2 4     # fewer radii
"""
from __future__ import annotations

import argparse
import math
import time

import numpy as np

from common import load_average, markdown

import voxkit

F32 = np.float32
SAMPLES = 4
LADDER = [2.0 ** (k / 16.0) for k in range(-24, 9)]
ANISOTROPIC = (1.0, 0.8, 1.25)


def grid(n, step):
    """Coordinates of n voxels of size step, centred on the middle voxel (n odd)."""
    return (np.arange(n) - n // 2) * step


def profile(r2, radius, solid):
    if solid:
        return (r2 <= radius * radius).astype(np.float64)
    return np.exp(-r2 / (2.0 * radius * radius))


def sampled(axes, radius, solid):
    """The phantom on the grid of ``axes`` (coordinates and voxel sizes, one per curved axis)."""
    shape = tuple(len(c) for c, _ in axes)
    if not solid:
        r2 = sum(np.meshgrid(*[c**2 for c, _ in axes], indexing="ij"))
        return profile(r2, radius, solid), r2
    offsets = (np.arange(SAMPLES) + 0.5) / SAMPLES - 0.5
    total = np.zeros(shape)
    for corner in np.ndindex(*(SAMPLES,) * len(axes)):
        parts = [(c + offsets[i] * s) ** 2 for (c, s), i in zip(axes, corner)]
        total += profile(sum(np.meshgrid(*parts, indexing="ij")), radius, True)
    r2 = sum(np.meshgrid(*[c**2 for c, _ in axes], indexing="ij"))
    return total / SAMPLES ** len(axes), r2


def phantom(kind, radius, solid, spacing):
    """(image, r2, centre index) of a tube (3-D), ball (3-D), line (2-D) or disc (2-D)."""
    reach = radius * (1.6 if solid else 5.0) + 3 * max(spacing)
    sizes = [2 * int(math.ceil(reach / s)) + 1 for s in spacing]
    coords = [(grid(n, s), s) for n, s in zip(sizes, spacing)]
    if kind == "tube":  # along z: 5 planes, "nearest" continues it
        image, r2 = sampled(coords[1:], radius, solid)
        image = np.broadcast_to(image, (5,) + image.shape)
        r2 = np.broadcast_to(r2, image.shape)
    elif kind == "line":  # along x
        image, r2 = sampled(coords[:1], radius, solid)
        image = np.broadcast_to(image[:, None], (image.shape[0], 5))
        r2 = np.broadcast_to(r2[:, None], image.shape)
    else:
        image, r2 = sampled(coords, radius, solid)
    centre = tuple(n // 2 for n in image.shape)
    return np.ascontiguousarray(image, dtype=F32), r2, centre


FILTERS = {
    "tube": ("frangi", "sato", "meijering", "jerman"),
    "ball": ("blobness",),
    "line": ("frangi", "sato", "meijering", "jerman"),
    "disc": ("blobness",),
}
DIRECTIONS = {"tube": 2, "ball": 3, "line": 1, "disc": 2}


def polarity(name):
    return {"black_blobs": False} if name == "blobness" else {"black_ridges": False}


def ratios(kind, name, radius, solid, spacing):
    image, r2, centre = phantom(kind, radius, solid, spacing)
    sigmas = [radius * f for f in LADDER]
    _, scale = getattr(voxkit, name)(image, sigmas, spacing=spacing, mode="nearest", return_scale=True, **polarity(name))
    inside = scale[r2 <= (radius / 2.0) ** 2] / radius
    return float(scale[centre]) / radius, np.percentile(inside, [10, 50, 90])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radii", type=float, nargs="+", default=[1.5, 2, 3, 4, 6, 8, 12])
    parser.add_argument("--kinds", nargs="+", default=list(FILTERS), choices=list(FILTERS))
    args = parser.parse_args()
    print("- voxkit %s, numpy %s; load average at start: %s" % (voxkit.__version__, np.__version__, load_average()))
    wall, cpu = time.perf_counter(), time.process_time()
    rows = []
    for kind in args.kinds:
        d = DIRECTIONS[kind]
        for solid in (True, False):
            expected = 1 / math.sqrt(d) if solid else math.sqrt(2.0 / d)
            for aniso in (False, True):
                ndim = 2 if kind in ("line", "disc") else 3
                spacing = tuple(ANISOTROPIC[3 - ndim:]) if aniso else (1.0,) * ndim
                for name in FILTERS[kind]:
                    axis, inside = [], []
                    for radius in args.radii:
                        a, q = ratios(kind, name, radius, solid, spacing)
                        axis.append("%.2f" % a)
                        inside.append("%.2f [%.2f, %.2f]" % (q[1], q[0], q[2]))
                    rows.append([
                        kind, "solid" if solid else "Gaussian", "aniso" if aniso else "iso", name,
                        "%.3f" % expected, " ".join(axis), " ".join(inside),
                    ])
    headers = ["structure", "profile", "spacing", "filter", "theory", "axis: scale/R at R = "
               + ", ".join("%g" % r for r in args.radii), "inside r <= R/2: median [p10, p90]"]
    print(markdown(headers, rows))
    print("wall %.1f s, CPU %.1f s" % (time.perf_counter() - wall, time.process_time() - cpu))


if __name__ == "__main__":
    main()

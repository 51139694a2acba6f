"""Local mean and variance of a Zarr volume on a dask.distributed cluster.

Reads a 3-D Zarr store (a synthetic 128^3 float32 one is created unless
--input names one), computes the moving average and variance over a ball with
voxkern_dask on a LocalCluster of worker processes, writes both results to
Zarr stores, and checks them against one in-memory call on the whole volume.

    python examples/zarr_example.py [--dir DIR] [--input STORE] [--radius R] [--workers N]

Needs dask[array], distributed, zarr and scipy (all in the "test" extra).
"""
import argparse
import os
import tempfile
import time

import dask
import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster
from scipy import ndimage

import voxkern_dask as vd


def make_store(path, shape=(128, 128, 128), chunks=64, seed=0):
    """A smooth random texture plus noise, as a chunked float32 Zarr array."""
    rng = np.random.default_rng(seed)
    texture = ndimage.gaussian_filter(rng.normal(size=shape).astype(np.float32), 4)
    volume = texture / texture.std() + rng.normal(scale=0.3, size=shape).astype(np.float32)
    da.from_array(volume, chunks=chunks).to_zarr(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", help="where the stores go (default: a temporary directory, removed at the end)")
    parser.add_argument("--input", help="an existing 3-D Zarr store to read instead of the synthetic one")
    parser.add_argument("--radius", type=int, default=2, help="radius of the ball (default 2)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = args.dir or scratch
        os.makedirs(folder, exist_ok=True)
        source = args.input or os.path.join(folder, "volume.zarr")
        if not args.input:
            make_store(source)
        mean_path = os.path.join(folder, "mean.zarr")
        var_path = os.path.join(folder, "variance.zarr")

        with LocalCluster(
            n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster, Client(cluster) as client:
            volume = da.from_zarr(source)
            element = vd.ball(args.radius)
            print("input   %s: %s %s in chunks of %s" % (source, volume.shape, volume.dtype, volume.chunksize))
            print("cluster %d worker processes at %s" % (len(client.scheduler_info()["workers"]), cluster.scheduler_address))

            # Lazy results; border voxels (whose ball leaves the volume) are NaN.
            mean = vd.average_dask(volume, element)
            var = vd.variance_dask(volume, element)
            start = time.perf_counter()
            dask.compute(
                mean.to_zarr(mean_path, overwrite=True, compute=False),
                var.to_zarr(var_path, overwrite=True, compute=False),
            )
            print("wrote   %s and %s in %.2f s" % (mean_path, var_path, time.perf_counter() - start))

        # The same computation in memory, on the whole volume at once.
        whole = da.from_zarr(source).compute()
        inner = vd.interior(whole.shape, element.shape)
        for name, path, function in [("mean", mean_path, vd.average), ("variance", var_path, vd.variance)]:
            stored = da.from_zarr(path).compute()
            expected = function(whole, element)
            same = stored[inner].view(np.uint32) == expected[inner].view(np.uint32)
            border = np.ones(whole.shape, bool)
            border[inner] = False
            print(
                "check   %-8s interior voxels bit-identical to the in-memory result: %d of %d; border voxels NaN: %d of %d"
                % (name, same.sum(), same.size, np.isnan(stored[border]).sum(), border.sum())
            )
            if not same.all():
                raise SystemExit("%s: the distributed result differs from the in-memory one" % name)
        if not args.dir:
            print("(the stores were in a temporary directory; pass --dir to keep them)")


if __name__ == "__main__":
    main()

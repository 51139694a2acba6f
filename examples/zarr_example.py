"""Local mean, accurate variance and tubeness of a Zarr volume with dask, with a progress bar.

Reads a 3-D Zarr store (a synthetic 128^3 float32 one is created unless
--input names one), computes with voxkit's dask functions the moving average
and variance over a ball (full-size output, "reflect" border) and the
largest Hessian eigenvalue at one scale, writes the results to Zarr stores
while dask's ProgressBar shows how far it is, and checks them bit for bit
against the in-memory functions on the whole volume.

    python examples/zarr_example.py [--dir DIR] [--input STORE] [--radius R] [--sigma S] [--workers N]

With --workers N the work goes to a LocalCluster of N worker processes
(distributed's progress bar, and its dashboard if bokeh is installed: the
"dashboard" extra); by default dask's threads run it. Needs the "dask" extra:
pip install ".[dask]".
"""
import argparse
import os
import tempfile

import dask
import dask.array as da
import numpy as np
from dask.diagnostics import ProgressBar
from scipy import ndimage

import voxkit


def make_store(path, shape=(128, 128, 128), chunks=64, seed=0):
    """A smooth random texture plus noise on an offset of 1000, as a chunked float32 Zarr array."""
    rng = np.random.default_rng(seed)
    texture = ndimage.gaussian_filter(rng.normal(size=shape).astype(np.float32), 4)
    volume = 1000 + texture / texture.std() + rng.normal(scale=0.3, size=shape).astype(np.float32)
    da.from_array(volume.astype(np.float32), chunks=chunks).to_zarr(path)


def run(stores, workers):
    """Compute and write every lazy result, with a progress bar."""
    writes = [result.to_zarr(path, overwrite=True, compute=False) for path, result in stores]
    if workers:
        from dask.distributed import Client, LocalCluster, progress

        with LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
        ) as cluster, Client(cluster) as client:
            print("cluster %d worker processes, dashboard %s" % (workers, client.dashboard_link))
            futures = client.compute(writes)
            progress(futures)
            client.gather(futures)
            print()
    else:
        # Each task is one module call; let dask's threads share the CPUs.
        os.environ.setdefault("OMP_NUM_THREADS", "1")
        with ProgressBar():
            dask.compute(*writes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", help="where the stores go (default: a temporary directory, removed at the end)")
    parser.add_argument("--input", help="an existing 3-D Zarr store to read instead of the synthetic one")
    parser.add_argument("--radius", type=int, default=2, help="radius of the ball in voxels (default 2)")
    parser.add_argument("--sigma", type=float, default=2.0, help="scale of the Hessian in voxels (default 2)")
    parser.add_argument("--workers", type=int, default=0, help="worker processes of a LocalCluster (default: threads)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = args.dir or scratch
        os.makedirs(folder, exist_ok=True)
        source = args.input or os.path.join(folder, "volume.zarr")
        if not args.input:
            make_store(source)
        volume = da.from_zarr(source)
        footprint = voxkit.ball(args.radius)
        print("input   %s: %s %s in chunks of %s" % (source, volume.shape, volume.dtype, volume.chunksize))

        values, _ = voxkit.hessian_eigen_dask(voxkit.hessian_dask(volume, args.sigma))
        lazy = {
            "mean": voxkit.average_dask(volume, footprint),
            "variance": voxkit.variance_dask(volume, footprint),  # the shift is taken from a few voxels now
            "largest eigenvalue": values[0],
        }
        stores = [(os.path.join(folder, name.replace(" ", "_") + ".zarr"), result) for name, result in lazy.items()]
        run(stores, args.workers)

        # The same computations in memory, on the whole volume at once.
        whole = volume.compute()
        expected = {
            "mean": voxkit.average(whole, footprint),
            "variance": voxkit.variance(whole, footprint),
            "largest eigenvalue": voxkit.hessian_eigen(voxkit.hessian(whole, args.sigma))[0][0],
        }
        for (path, _), (name, want) in zip(stores, expected.items()):
            stored = da.from_zarr(path).compute()
            same = stored.view(np.uint32) == want.view(np.uint32)
            print("check   %-18s bit-identical to the in-memory result: %d of %d voxels" % (name, same.sum(), same.size))
            if not same.all():
                raise SystemExit("%s: the dask result differs from the in-memory one" % name)
        if not args.dir:
            print("(the stores were in a temporary directory; pass --dir to keep them)")


if __name__ == "__main__":
    main()

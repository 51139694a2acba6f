"""frangi_dask, sato_dask, meijering_dask and blobness_dask: the in-memory filters bit for bit, whatever the chunking."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import voxkit  # noqa: E402
from voxkit_cases import assert_same_bits, noise  # noqa: E402

da = pytest.importorskip("dask.array")

FILTERS = ["frangi", "sato", "meijering", "blobness"]
SIGMAS = [1.0, 2.5]  # 2.5 reaches 10 voxels, more than most chunks below
CHUNKINGS = {
    "one chunk": (19, 14, 16),
    "uneven": ((3, 10, 6), (5, 9), (9, 7)),
    "thinner than the reach": ((1, 2, 16), (14,), (2, 1, 13)),
    "single voxels": 1,
}


@pytest.fixture(scope="module")
def volume():
    v = noise((19, 14, 16), 8)
    v[6, 3, 9] = np.nan
    return v


# One mode is enough at one voxel per chunk.
CASES = [(c, m) for c in CHUNKINGS for m in ("reflect", "constant", "wrap") if c != "single voxels" or m == "constant"]


@pytest.mark.parametrize("planes", ["whole planes", "chunks as given"])
@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("chunks, mode", CASES, ids=["%s-%s" % c for c in CASES])
def test_dask_is_in_memory_bit_for_bit(volume, name, chunks, mode, planes, monkeypatch):
    """By default the twins merge chunks into whole planes (small volumes); with no budget for that, the
    chunks keep their halos along y and x."""
    if planes == "chunks as given":
        monkeypatch.setattr(voxkit._dask.vessel_graph, "VESSEL_BLOCK_BYTES", 0)
    kw = dict(mode=mode, cval=0.1, return_scale=True)
    expected = getattr(voxkit, name)(volume, SIGMAS, **kw)
    lazy = getattr(voxkit, name + "_dask")(da.from_array(volume, chunks=CHUNKINGS[chunks]), SIGMAS, **kw)
    for got, want in zip(lazy, expected):
        assert_same_bits(got.compute(scheduler="sync"), want)


def test_threaded_scheduler_gamma_and_layer_names(volume):
    lazy, scale, gamma = voxkit.frangi_dask(
        da.from_array(volume, chunks=(7, 7, 8)), SIGMAS, black_ridges=False, return_scale=True, return_gamma=True
    )
    response, in_memory_scale, in_memory_gamma = voxkit.frangi(
        volume, SIGMAS, black_ridges=False, return_scale=True, return_gamma=True
    )
    assert gamma.compute(scheduler="threads") == in_memory_gamma
    assert_same_bits(lazy.compute(scheduler="threads"), response)
    assert_same_bits(scale.compute(scheduler="threads"), in_memory_scale)
    names = {str(k[0] if isinstance(k, tuple) else k) for k in dict(lazy.__dask_graph__())}
    assert any(n.startswith("voxkern-frangi-") for n in names)


CLUSTER = textwrap.dedent(
    """
    import numpy as np, dask.array as da, voxkit
    from distributed import Client, LocalCluster
    if __name__ == "__main__":
        v = np.random.default_rng(3).normal(size=(20, 18, 16)).astype(np.float32)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
            with Client(cluster):
                for name in ("frangi", "meijering"):
                    lazy = getattr(voxkit, name + "_dask")(da.from_array(v, chunks=(7, 9, 16)), [1.0, 2.0], mode="wrap")
                    got = lazy.compute()
                    want = getattr(voxkit, name)(v, [1.0, 2.0], mode="wrap")
                    assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), name
        print("same bits")
    """
)


def test_local_cluster_of_two_processes(tmp_path):
    pytest.importorskip("distributed")
    script = tmp_path / "cluster.py"
    script.write_text(CLUSTER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "same bits" in done.stdout

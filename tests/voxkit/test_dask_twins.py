"""The dask twins' blocks: gathered with their own halo, merged within block_bytes, the in-memory bits throughout."""
import pytest

import numpy as np

import voxkit
from oracle import assert_bits_equal
from voxkit_cases import awkward

da = pytest.importorskip("dask.array", reason="dask is not installed")
import dask  # noqa: E402

CVAL = 0.25
BIG = 1 << 40

CHUNKINGS = [
    ((20, 17, 23), ((7, 6, 7), (6, 6, 5), (8, 7, 8))),  # uneven
    ((12, 11, 13), (3, 2, 5)),  # chunks thinner than the reach
    ((9, 10, 11), ((1, 8), (10,), (2, 2, 7))),  # one-voxel chunks
    ((21, 19), ((5, 9, 7), (1, 4, 14))),  # a 2-D image
]


def _twins():
    return [
        ("gaussian", lambda v, **k: (voxkit.gaussian if isinstance(v, np.ndarray) else voxkit.gaussian_dask)(v, 1.3, **k)),
        ("gaussian_gradient_magnitude", lambda v, **k: (
            voxkit.gaussian_gradient_magnitude if isinstance(v, np.ndarray) else voxkit.gaussian_gradient_magnitude_dask
        )(v, 1.1, **k)),
        ("structure_tensor", lambda v, **k: np.stack((
            voxkit.structure_tensor if isinstance(v, np.ndarray) else voxkit.structure_tensor_dask
        )(v, 0.8, 1.2, **k))),
        ("hessian_eigenvalues", lambda v, **k: (
            voxkit.hessian_eigenvalues if isinstance(v, np.ndarray) else voxkit.hessian_eigenvalues_dask
        )(v, 1.0, **k)),
        ("features", lambda v, **k: (voxkit.features if isinstance(v, np.ndarray) else voxkit.features_dask)(
            v, [0.5, 1.2], **k)[0]),
        ("frangi", lambda v, **k: (voxkit.frangi if isinstance(v, np.ndarray) else voxkit.frangi_dask)(v, [0.8, 1.5], **k)),
    ]


@pytest.mark.parametrize("name, call", _twins(), ids=[n for n, _ in _twins()])
@pytest.mark.parametrize("shape, chunks", CHUNKINGS, ids=["uneven", "thin", "one-voxel", "2-D"])
@pytest.mark.parametrize("block_bytes, workers", [(None, 2), (0, 1), (BIG, 1), (BIG, 3)])
def test_twins_are_the_in_memory_bits_for_every_chunking_and_budget(name, call, shape, chunks, block_bytes, workers):
    volume = awkward(shape, 7)
    expected = np.asarray(call(volume, mode="reflect"))
    with dask.config.set(num_workers=workers):
        lazy = call(da.from_array(volume, chunks=chunks), mode="reflect", block_bytes=block_bytes)
    got = lazy.compute(scheduler="threads", num_workers=workers)
    assert_bits_equal(got, expected)


@pytest.mark.parametrize("mode", ["constant", "nearest", "mirror", "wrap"])
def test_features_dask_groups_keep_the_bits_in_every_mode(mode):
    volume = awkward((14, 13, 15), 3)
    names = ["hessian_eigenvalues", "structure_tensor_eigenvalues", "gaussian"]
    expected, labels = voxkit.features(volume, [0.4, 1.5], names, mode=mode, cval=CVAL)
    with dask.config.set(num_workers=1):
        lazy, same = voxkit.features_dask(
            da.from_array(volume, chunks=(5, 4, 6)), [0.4, 1.5], names, mode=mode, cval=CVAL, block_bytes=BIG
        )
    assert same == labels
    assert_bits_equal(lazy.compute(scheduler="sync"), expected)


def _radius(sigma):
    return int(4.0 * sigma + 0.5)


def _extended_shapes(lazy, prefix):
    """The extended block of each task of the layers named ``prefix``: layer name -> set of shapes."""
    found = {}
    for name, layer in lazy.dask.layers.items():
        if name.startswith(prefix):
            found[name] = {task[1][0] for task in dict(layer).values()}
    return found


def test_each_channel_group_of_features_dask_carries_its_own_halo():
    volume = np.zeros((60, 60, 60), np.float32)
    sigmas = [0.5, 2.0]
    names = ["gaussian", "structure_tensor_eigenvalues", "laplace"]
    with dask.config.set(num_workers=1):
        lazy, labels = voxkit.features_dask(da.from_array(volume, chunks=20), sigmas, names, block_bytes=0)
    shapes = _extended_shapes(lazy, "voxkern-features")
    # 60 voxels in chunks of 20: an inner block is 20 + twice its group's depth along each axis.
    depths = {(max(s[0] for s in found) - 20) // 2 for found in shapes.values()}
    expected = set()
    for s in sigmas:
        expected.add(_radius(s))  # gaussian and laplace: the kernels' radius at s
        expected.add(_radius(s) + _radius(0.5 * s))  # the tensor: inner and outer radii together
    assert depths == expected
    assert len(shapes) == 4
    assert labels == voxkit.features(volume[:2, :2, :2], sigmas, names)[1]


@pytest.mark.parametrize("workers, block_bytes, slabs", [
    (1, BIG, (9, 9, 9)),  # whole planes, the chunks along z as they are
    (2, BIG, (7, 7, 7, 6)),  # three slabs are fewer than two per worker: four of equal thickness
    (5, BIG, (3,) * 7 + (2,) * 3),  # ten
    (1, 0, None),  # chunk by chunk
    (1, 4 * 11 * 11 * 30, None),  # a row extended to 11 x 11 x 30 fits (no halo along a whole x), a plane does not
])
def test_the_budget_merges_planes_and_keeps_two_blocks_per_worker(workers, block_bytes, slabs):
    volume = awkward((27, 27, 30), 5)
    with dask.config.set(num_workers=workers):
        lazy = voxkit.gaussian_dask(da.from_array(volume, chunks=(9, 9, 10)), 0.3, block_bytes=block_bytes)
    (layer,) = [layer for name, layer in lazy.dask.layers.items() if name.startswith("voxkern-gaussian")]
    # Each task's extended block ("reflect" pads the faces too): a slab of whole planes with the one voxel
    # of halo on either side along z, a row extended along z and y, or a chunk extended along all three.
    shapes = [task[1][0] for task in dict(layer).values()]
    if slabs is None:
        assert len(layer) == (27 if block_bytes == 0 else 9)
        assert {s[2] for s in shapes} == ({12} if block_bytes == 0 else {30})
    else:
        assert sorted(s[0] for s in shapes) == sorted(t + 2 for t in slabs)
        assert {s[1:] for s in shapes} == {(27, 30)}
    assert lazy.chunks == da.from_array(volume, chunks=(9, 9, 10)).chunks
    assert_bits_equal(lazy.compute(scheduler="sync"), voxkit.gaussian(volume, 0.3))


def test_a_task_uses_the_threads_fewer_tasks_would_leave_idle():
    volume = np.zeros((8, 8, 8), np.float32)
    with dask.config.set(num_workers=6):
        one = voxkit.gaussian_dask(da.from_array(volume, chunks=8), 1.0)
        two = voxkit.gaussian_dask(da.from_array(volume, chunks=(4, 8, 8)), 1.0)
        many = voxkit.gaussian_dask(da.from_array(volume, chunks=2), 1.0)
    for lazy, threads in [(one, 6), (two, 3), (many, 1)]:
        (layer,) = [layer for name, layer in lazy.dask.layers.items() if name.startswith("voxkern-gaussian")]
        assert {task[0].keywords["args"].threads for task in dict(layer).values()} == {threads}


@pytest.mark.parametrize("value, error, message", [
    (-1, ValueError, r"^block_bytes: expected None or an integer number of bytes >= 0, got -1$"),
    (True, TypeError, r"^block_bytes: expected None or an integer number of bytes >= 0, got True$"),
    (1.5, TypeError, r"^block_bytes: expected None or an integer number of bytes >= 0, got 1.5$"),
    ("1G", TypeError, r"^block_bytes: expected None or an integer number of bytes >= 0, got '1G'$"),
])
@pytest.mark.parametrize("twin", [
    lambda v, b: voxkit.gaussian_dask(v, 1.0, block_bytes=b),
    lambda v, b: voxkit.features_dask(v, block_bytes=b),
    lambda v, b: voxkit.frangi_dask(v, [1.0], block_bytes=b),
    lambda v, b: voxkit.average_dask(v, voxkit.ball(1), block_bytes=b),
], ids=["gaussian", "features", "frangi", "average"])
def test_block_bytes_is_checked(twin, value, error, message):
    with pytest.raises(error, match=message):
        twin(da.zeros((8, 8, 8), chunks=4, dtype=np.float32), value)


def test_the_moving_filters_merge_within_the_budget_too():
    volume = awkward((12, 10, 14), 2)
    fp = voxkit.ball(1)
    with dask.config.set(num_workers=1):
        lazy = voxkit.average_dask(da.from_array(volume, chunks=(4, 5, 7)), fp, mode="nearest", block_bytes=BIG)
    assert lazy.chunks == da.from_array(volume, chunks=(4, 5, 7)).chunks
    assert_bits_equal(lazy.compute(scheduler="sync"), voxkit.average(volume, fp, mode="nearest"))

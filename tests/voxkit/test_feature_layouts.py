"""The feature stack's layouts: channels last, scales chosen per feature and 2-D features on every plane
of a volume, in memory and through the dask twin. Each is held to the default stack (channels first,
every feature at every scale), or to a loop of 2-D stacks, channel for channel and bit for bit."""
import numpy as np
import pytest

import voxkit
from oracle import assert_bits_equal
from voxkit_cases import awkward

F32 = np.float32
ALL = ["gaussian", "laplace", "gradient_magnitude", "difference_of_gaussians", "structure_tensor_eigenvalues", "hessian_eigenvalues"]
TENSOR = ["gaussian", "structure_tensor_eigenvalues", "difference_of_gaussians"]


def channel_by_name(stack, names, axis=0):
    """The channels of a stack as a dict by name (channels first or last)."""
    return {name: np.take(stack, k, axis=axis) for k, name in enumerate(names)}


@pytest.mark.parametrize("shape", [(9, 11, 12), (13, 17)])
@pytest.mark.parametrize("names", [ALL, TENSOR, ["hessian_eigenvalues", "laplace"]])
def test_channels_last_are_the_default_stacks_channels(shape, names, core_isa):
    volume = awkward(shape, 3)
    expected, labels = voxkit.features(volume, [0.8, 1.6], names, mode="mirror", threads=1)
    for threads in (1, 3):
        got, same = voxkit.features(volume, [0.8, 1.6], names, mode="mirror", channel_axis=-1, threads=threads)
        assert same == labels
        assert got.shape == shape + (len(labels),) and got.flags.c_contiguous
        assert_bits_equal(np.moveaxis(got, -1, 0), expected, what="%s threads=%d" % (core_isa, threads))


def test_channels_last_fill_out_and_refuse_the_other_layout():
    volume = awkward((6, 7, 8), 4)
    expected, labels = voxkit.features(volume, [1.0], TENSOR)
    out = np.full((6, 7, 8, len(labels)), 7.0, F32)
    got, _ = voxkit.features(volume, [1.0], TENSOR, channel_axis=3, out=out)
    assert got is out
    assert_bits_equal(np.moveaxis(out, -1, 0), expected)
    wrong = np.full((len(labels), 6, 7, 8), 7.0, F32)
    with pytest.raises(ValueError, match=r"the result"):
        voxkit.features(volume, [1.0], TENSOR, channel_axis=-1, out=wrong)
    assert (wrong == 7.0).all()


SELECTIONS = [
    {"gaussian": (0.3, 1.0), "hessian_eigenvalues": (1.6, 3.5)},
    {"hessian_eigenvalues": 1.2, "structure_tensor_eigenvalues": (0.7, 1.2), "gaussian": (1.2, 0.7, 2.0)},
    {"difference_of_gaussians": [2.0, 0.9], "gradient_magnitude": [0.9], "laplace": [2.0, 0.9]},
]


@pytest.mark.parametrize("select", SELECTIONS)
@pytest.mark.parametrize("last", [False, True])
def test_each_feature_at_its_own_scales_is_the_default_stacks_channel(select, last, core_isa):
    volume = awkward((10, 9, 11), 5)
    scales = sorted({float(s) for v in select.values() for s in np.atleast_1d(v)})
    full, full_labels = voxkit.features(volume, scales, ALL, mode="nearest", threads=1)
    reference = channel_by_name(full, full_labels)
    # The order: each scale as it first appears, the features listing it in select's order.
    order = []
    for v in select.values():
        order += [float(s) for s in np.atleast_1d(v) if float(s) not in order]
    for threads in (1, 3):
        got, labels = voxkit.features(
            volume, select=select, mode="nearest", channel_axis=-1 if last else 0, threads=threads
        )
        wanted = [
            label
            for s in order
            for name, v in select.items()
            if s in [float(x) for x in np.atleast_1d(v)]
            for label in voxkit.features(volume[:2, :2, :2], [s], [name])[1]
        ]
        assert labels == wanted
        for name, channel in channel_by_name(got, labels, -1 if last else 0).items():
            assert_bits_equal(channel, reference[name], what="%s threads=%d %s" % (core_isa, threads, name))


def test_every_feature_at_every_scale_is_the_stack_of_sigmas_and_names():
    volume = awkward((7, 8, 9), 6)
    names = ["laplace", "structure_tensor_eigenvalues", "gaussian"]
    expected, labels = voxkit.features(volume, [0.7, 1.5], names)
    got, same = voxkit.features(volume, select={n: [0.7, 1.5] for n in names})
    assert same == labels
    assert_bits_equal(got, expected)


def test_a_scale_several_features_list_is_computed_once(monkeypatch):
    from voxkit._engine import separable

    seen = []
    stack_into = separable.stack_into

    def counted(volume, result, scales, names, *args, **kwargs):
        seen.extend(scales)
        return stack_into(volume, result, scales, names, *args, **kwargs)

    monkeypatch.setattr(separable, "stack_into", counted)
    select = {"gaussian": (1.0, 2.0), "laplace": (2.0, 3.0), "hessian_eigenvalues": (3.0, 1.0)}
    for last in (0, -1):
        seen.clear()
        voxkit.features(np.ones((5, 6, 7), F32), select=select, channel_axis=last)
        assert sorted(seen) == [1.0, 2.0, 3.0]


def loop_of_planes(volume, axis, sigmas, names, **kwargs):
    """The 2-D stack of each plane across ``axis``, one features call per plane, stacked channels first."""
    planes = [voxkit.features(np.take(volume, k, axis=axis), sigmas, names, **kwargs) for k in range(volume.shape[axis])]
    return np.stack([p[0] for p in planes], axis=axis + 1), planes[0][1]


@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("names", [ALL, ["structure_tensor_eigenvalues", "laplace"]])
def test_plane_axis_is_a_loop_of_2d_stacks(axis, names, core_isa):
    volume = awkward((5, 9, 13), 7)
    spacing = (4.0, 1.0, 1.5)
    planar = tuple(s for k, s in enumerate(spacing) if k != axis % 3)
    expected, labels = loop_of_planes(volume, axis % 3, [0.9, 2.0], names, spacing=planar, mode="wrap")
    for threads in (1, 3):
        for last in (False, True):
            got, same = voxkit.features(
                volume, [0.9, 2.0], names, plane_axis=axis, spacing=spacing, mode="wrap",
                channel_axis=-1 if last else 0, threads=threads,
            )
            assert same == labels
            got = np.moveaxis(got, -1, 0) if last else got
            assert_bits_equal(got, expected, what="%s threads=%d last=%s" % (core_isa, threads, last))


def test_plane_axis_with_scales_per_feature():
    volume = awkward((4, 10, 12), 8)
    select = {"hessian_eigenvalues": (1.0, 2.0), "gaussian": (2.0,)}
    planes = [voxkit.features(volume[z], select=select) for z in range(4)]
    got, labels = voxkit.features(volume, select=select, plane_axis=0)
    assert labels == planes[0][1]
    assert_bits_equal(got, np.stack([p[0] for p in planes], axis=1))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(select=[("gaussian", 1.0)]), TypeError, r"^select: expected a mapping of feature names to scales"),
        (dict(select={}), ValueError, r"^select: expected at least one feature"),
        (dict(select={"blur": (1.0,)}), ValueError, r"^select: expected feature names among 'gaussian'"),
        (dict(select={"gaussian": ()}), ValueError, r"^select\['gaussian'\]: expected a non-empty sequence"),
        (dict(select={"gaussian": (1.0, -1.0)}), ValueError, r"^select\['gaussian'\]: expected a non-empty"),
        (dict(select={"gaussian": ("1",)}), TypeError, r"^select\['gaussian'\]: expected a non-empty"),
        (dict(select={"gaussian": (1.0, 1.0)}), ValueError, r"^select\['gaussian'\]: expected distinct scales"),
        (dict(select={"gaussian": (1.0,)}, sigmas=[1.0]), ValueError, r"^select: give the scales of each feature"),
        (dict(select={"gaussian": (1.0,)}, names=["gaussian"]), ValueError, r"^select: give the scales"),
        (
            dict(select={"structure_tensor_eigenvalues": (2e-15,)}), ValueError,
            r"^select\['structure_tensor_eigenvalues'\]: .*the structure tensor's rho",
        ),
        (dict(sigmas=[1.0], channel_axis=1), ValueError, r"^channel_axis: expected 0 \(channels first\) or -1"),
        (dict(sigmas=[1.0], channel_axis=True), ValueError, r"^channel_axis: expected 0"),
        (dict(sigmas=[1.0], channel_axis="last"), ValueError, r"^channel_axis: expected 0"),
        (dict(sigmas=[1.0], plane_axis=3), ValueError, r"^plane_axis: expected None or an axis of the 3-D volume"),
        (dict(sigmas=[1.0], plane_axis=1.0), TypeError, r"^plane_axis: expected None or an axis"),
        (dict(sigmas=[1.0], plane_axis=0, spacing=(1.0, 2.0)), ValueError, r"^spacing: expected a positive number or three"),
    ],
)
def test_bad_layouts_and_selections_are_refused_before_any_work(kwargs, error, message):
    out = np.full((20, 6, 7, 8), 7.0, F32)
    for call in (voxkit.features, voxkit.features_dask):
        with pytest.raises(error, match=message):
            call(np.ones((6, 7, 8), F32), **kwargs, **({"out": out} if call is voxkit.features else {}))
    assert (out == 7.0).all()


def test_plane_axis_is_refused_for_an_image():
    with pytest.raises(ValueError, match=r"^plane_axis: expected None for a 2-D image"):
        voxkit.features(np.ones((6, 7), F32), [1.0], plane_axis=0)


da = pytest.importorskip("dask.array", reason="dask is not installed")


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(sigmas=[0.6, 1.2], names=TENSOR, channel_axis=-1),
        dict(select={"hessian_eigenvalues": (1.2,), "gaussian": (0.6, 1.2)}, channel_axis=-1),
        dict(select={"structure_tensor_eigenvalues": (0.8,), "laplace": (1.5,)}),
    ],
)
@pytest.mark.parametrize("mode", ["reflect", "constant", "wrap"])
def test_the_dask_twin_has_the_in_memory_layouts_bits(kwargs, mode):
    volume = awkward((14, 15, 16), 9)
    expected, labels = voxkit.features(volume, mode=mode, cval=0.25, **kwargs)
    lazy, same = voxkit.features_dask(da.from_array(volume, chunks=(5, 6, 7)), mode=mode, cval=0.25, **kwargs)
    assert same == labels
    if kwargs.get("channel_axis") == -1:
        # Chunked along the volume's axes as given, the channels one chunk.
        assert lazy.chunks == da.from_array(volume, chunks=(5, 6, 7)).chunks + ((len(labels),),)
    assert_bits_equal(lazy.compute(scheduler="sync"), expected)


@pytest.mark.parametrize("last", [False, True])
def test_the_dask_twin_of_plane_axis_has_no_halo_across_the_planes(last, monkeypatch):
    from voxkit._engine import stacks

    volume = awkward((9, 15, 16), 10)
    expected, labels = voxkit.features(volume, [0.8, 1.6], ALL, plane_axis=0, channel_axis=-1 if last else 0)
    blocks = []
    stack_block = stacks.stack_block

    def seen(vol, out, **kwargs):
        blocks.append(vol.shape[0])
        return stack_block(vol, out, **kwargs)

    monkeypatch.setattr(stacks, "stack_block", seen)
    lazy, same = voxkit.features_dask(
        da.from_array(volume, chunks=(2, 8, 8)), [0.8, 1.6], ALL, plane_axis=0, channel_axis=-1 if last else 0
    )
    assert same == labels
    assert_bits_equal(lazy.compute(scheduler="sync"), expected)
    # Each task's block holds its chunk's planes alone: no plane of a neighbour.
    assert blocks and max(blocks) == 2, blocks

"""average and variance: the documented examples, and bit-for-bit agreement
with the NumPy reference on a table of volumes and elements."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import voxkern
from cases import ELEMENTS, VOLUMES
from oracle import F32, assert_bits_equal, moving, moving_sequential

FILTERS = {"average": voxkern.average, "variance": voxkern.variance}


def row(values):
    return np.array(values, F32).reshape(1, 1, -1)


def run(name, volume, element, prior=-7.0):
    out = np.full(volume.shape, prior, F32)
    FILTERS[name](volume, out, element)
    return out


# ---- documented examples -------------------------------------------------------


@pytest.mark.parametrize(
    "name, volume, element, expected",
    [
        # orientation: the element is laid as stored, not mirrored
        ("average", row([1, 2, 3, 4, 5]), row([1, 0, 0]), [-7, 1, 2, 3, -7]),
        ("average", row([1, 2, 3, 4, 5]), row([1, 1, 1]), [-7, 2, 3, 4, -7]),
        ("average", row([3, 0, 0, 0, 3]), row([1, 1, 1]), [-7, 1, 0, 1, -7]),
        ("average", row([0, 0, 1, 0, 0]), row([1, -2, 1]), [-7, np.inf, -np.inf, np.inf, -7]),
        ("average", row([1, 2, 3, 4, 5]), row([1, -2, 1]), [-7, np.nan, np.nan, np.nan, -7]),
        ("average", row([1, np.nan, 3, 4, 5]), row([1, 0, 1]), [-7, np.nan, np.nan, 4, -7]),
        ("average", row([1, 2, np.inf, 4, 5]), row([0, 1, 0]), [-7, np.nan, np.inf, np.nan, -7]),
        ("average", row([-0.0, 1, -0.0]), row([1]), [0.0, 1, 0.0]),
        ("variance", row([1, 2, 3]), row([1, 1, 1]), [-7, 0.6666667, -7]),
        ("variance", row([1, 2, 3]), row([2, 2, 2]), [-7, 5.3333335, -7]),
        ("variance", row([1, 2, 3]), row([1, 2, 1]), [-7, 2.5, -7]),
        ("variance", row([1, 2, 3]), row([1, 0, 1]), [-7, 1, -7]),
        ("variance", row([1.1, 1.1, 1.1]), row([1, 1, 1]), [-7, -7.947286e-08, -7]),
        ("variance", row([1, 2, 3]), row([0, 0, 0]), [-7, np.nan, -7]),
        ("variance", row([1, 2, 3]), row([1, -1, 0]), [-7, -np.inf, -7]),
        ("variance", row([1, 1, 1]), row([1, -1, 0]), [-7, np.nan, -7]),
        ("variance", row([3, 0, 0, 0, 3]), row([1, 1, 1]), [-7, 2, 0, 2, -7]),
        ("variance", row([3, -1.5, 0]), row([2]), [9, 2.25, 0]),
        ("variance", row([3, -1.5, 0]), row([1]), [0, 0, 0]),
    ],
)
def test_documented_rows(name, volume, element, expected):
    out = run(name, volume, element)
    assert_bits_equal(out, row(expected))


def test_weights_sum_in_storage_order():
    # 2**24 + 1 + 1 is 2**24 in float32 when added left to right, so the mean of
    # a constant 3 under these weights is 3 * (2**24 + 2) / 2**24, not 3.
    out = run("average", np.full((1, 1, 3), 3, F32), row([2**24, 1, 1]))
    expected = F32(F32(F32(F32(3 * 2**24) + F32(3)) + F32(3)) / F32(2**24))
    assert out[0, 0, 1].view(np.uint32) == expected.view(np.uint32)


def test_variance_along_z_and_x():
    along_z = run("variance", np.array([1, 2, 3], F32).reshape(3, 1, 1), np.ones((3, 1, 1), F32))
    along_x = run("variance", row([1, 2, 3]), np.ones((1, 1, 3), F32))
    assert_bits_equal(along_z.ravel(), np.array([-7, 0.6666667, -7], F32))
    assert_bits_equal(along_x.ravel(), np.array([-7, 0.6666667, -7], F32))


@pytest.mark.parametrize(
    "weights, expected",
    [
        (np.ones((3, 3, 3)), 60.666668),
        (2 * np.ones((3, 3, 3)), 290.33334),
        ("faces", 26.0),
    ],
)
def test_variance_cube(weights, expected):
    volume = np.arange(27, dtype=F32).reshape(3, 3, 3)
    if isinstance(weights, str):
        weights = np.zeros((3, 3, 3))
        weights[1, 1, :] = weights[1, :, 1] = weights[:, 1, 1] = 1
    out = run("variance", volume, weights.astype(F32))
    assert out[1, 1, 1].view(np.uint32) == F32(expected).view(np.uint32)
    mask = np.ones(out.shape, bool)
    mask[1, 1, 1] = False
    assert (out[mask] == -7).all()


@pytest.mark.parametrize(
    "name, expected", [("average", [3, 1, 0.33333334, 1.111111, 3]), ("variance", [3, 2, 0.88888884, 1.5829903, 3])]
)
def test_in_place_reads_stored_results(name, expected):
    a = row([3, 0, 0, 0, 3])
    assert FILTERS[name](a, a, row([1, 1, 1])) is None
    assert_bits_equal(a, row(expected))


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("shape", [(4, 5, 33), (2, 3, 150)])
def test_in_place_matches_sequential_oracle(name, shape):
    volume = np.random.default_rng(11).normal(size=shape).astype(F32)
    element = np.random.default_rng(12).normal(size=(1, 3, 3)).astype(F32)
    expected = moving_sequential(name, volume, element)
    FILTERS[name](volume, volume, element)
    assert_bits_equal(volume, expected)


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "view",
    [lambda a: a[:, :, ::-1], lambda a: a[:, ::-1, :], lambda a: a.transpose(0, 2, 1)[:, :, :]],
    ids=["reversed-x", "reversed-y", "transposed"],
)
def test_strided_input_over_the_output_is_copied_first(name, view):
    # A strided input is copied before anything is written, so a call whose
    # output lies under such an input reads the output's prior values only:
    # the scan-order rule holds for contiguous overlap alone.
    out = np.random.default_rng(13).normal(size=(5, 7, 7)).astype(F32)
    element = np.random.default_rng(14).normal(size=(3, 1, 3)).astype(F32)
    source = view(out)
    assert np.shares_memory(source, out) and not source.flags.c_contiguous
    expected = moving(name, source.copy(), element, out)
    FILTERS[name](source, out, element)
    assert_bits_equal(out, expected)


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("shape", [(1, 4, 5), (4, 2, 9), (2, 2, 2)])
def test_no_interior_leaves_output_alone(name, shape):
    out = run(name, np.ones(shape, F32), np.ones((3, 3, 3), F32))
    assert (out == -7).all()


# ---- reference table ---------------------------------------------------------


@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("volume", VOLUMES)
@pytest.mark.parametrize("name", FILTERS)
def test_matches_reference(name, volume, element):
    vol, el = VOLUMES[volume](), ELEMENTS[element]()
    out = run(name, vol, el)
    assert_bits_equal(out, moving(name, vol, el, np.full(vol.shape, -7, F32)))


@pytest.mark.parametrize("name", FILTERS)
def test_converted_inputs(name):
    # Inputs of another dtype, a list, and strided views are read as the
    # logical arrays they are.
    vol = np.random.default_rng(3).normal(size=(5, 6, 14))
    el = np.random.default_rng(4).normal(size=(3, 3, 3))
    expected = moving(name, vol.astype(F32), el.astype(F32), np.zeros(vol.shape, F32))
    for vol_arg, el_arg in [
        (vol, el.tolist()),
        (vol.astype(F32)[::-1, :, ::-1][::-1, :, ::-1], el.astype(F32).T.copy().T),
        (np.asfortranarray(vol.astype(F32)), el.astype(">f4")),
    ]:
        out = np.zeros(vol.shape, F32)
        FILTERS[name](vol_arg, out, el_arg)
        assert_bits_equal(out, expected)


def test_subclass_output_receives_results():
    class Tagged(np.ndarray):
        pass

    vol = np.arange(27, dtype=F32).reshape(3, 3, 3)
    out = np.zeros((3, 3, 3), F32).view(Tagged)
    voxkern.average(vol, out, np.ones((3, 3, 3), F32))
    assert out[1, 1, 1] == 13


finite32 = st.floats(width=32, allow_nan=True, allow_infinity=True, allow_subnormal=True)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    volume=hnp.arrays(F32, hnp.array_shapes(min_dims=3, max_dims=3, min_side=1, max_side=12), elements=finite32),
    element=hnp.arrays(
        F32,
        st.tuples(*[st.sampled_from([1, 3, 5])] * 3),
        elements=st.one_of(st.just(0.0), st.just(1.0), st.floats(-4, 4, width=32)),
    ),
    name=st.sampled_from(sorted(FILTERS)),
)
def test_property_matches_reference(volume, element, name):
    out = run(name, volume, element)
    assert_bits_equal(out, moving(name, volume, element, np.full(volume.shape, -7, F32)))

"""Gaussian filters on the fused engine: scipy.ndimage's results bit for bit
with scipy's kernels, on every instruction set and thread count, every border
mode, sigma per axis, lines shorter than the kernel and awkward values; the
fallback through separate passes; out= and spacing."""
import numpy as np
import pytest

import voxkit
from voxkit._kernels import compiled as _compiled
from voxkit._engine import separable as _separable
from voxkit._kernels import weights as _weights
from oracle import assert_bits_equal
from voxkit_cases import awkward

ndimage = pytest.importorskip("scipy.ndimage", reason="scipy is not installed")

F32 = np.float32
MODES = ["constant", "nearest", "reflect", "mirror", "wrap"]
# Not a float32: a cval rounded to float32 on the way would show.
CVAL = 0.1
SHAPES = [(1, 2, 3), (6, 9, 17), (13, 4, 21)]
SIGMAS = [1.0, (0.8, 2.0, 1.3), (3.0, 0.6, 5.0)]


def scipy_magnitude(volume, sigma, mode, **kw):
    return ndimage.gaussian_gradient_magnitude(volume, sigma, output=F32, mode=mode, cval=CVAL, **kw)


# Each single filter beside scipy's function of the same meaning.
SINGLE = [
    (voxkit.gaussian, ndimage.gaussian_filter),
    (voxkit.gaussian_laplace, ndimage.gaussian_laplace),
    (voxkit.gaussian_gradient_magnitude, ndimage.gaussian_gradient_magnitude),
]


def correlate_magnitude(volume, sigmas, mode, kernels, divisors=None):
    """The magnitude from scipy's correlate1d with voxkit's weights, combined in NumPy float32."""
    out = None
    for axis in range(3):
        part = volume
        for a in range(3):
            w = _weights.weights(sigmas[a], int(a == axis), 4.0, kernels)
            part = ndimage.correlate1d(part, w, axis=a, output=F32, mode=mode, cval=CVAL)
        if divisors is not None:
            part = part / F32(divisors[axis])
        part = part * part
        out = part if out is None else out + part
    return np.sqrt(out)


@pytest.mark.parametrize("filters", SINGLE, ids=lambda f: f[0].__name__)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("sigma", SIGMAS, ids=str)
@pytest.mark.parametrize("mode", MODES)
def test_single_filters_are_scipys(filters, shape, sigma, mode, core_isa):
    ours, theirs = filters
    volume = awkward(shape, 7)
    expected = theirs(volume, sigma, output=F32, mode=mode, cval=CVAL)
    for threads in (1, 3):
        got = ours(volume, sigma, mode=mode, cval=CVAL, kernels="scipy", threads=threads)
        # NumPy's float32 sums take the NaN of either operand (its vector
        # loop and its tail differ), so only NaN-ness is compared.
        assert_bits_equal(got, expected, what="%s threads=%d" % (core_isa, threads))


@pytest.mark.parametrize("filters", SINGLE, ids=lambda f: f[0].__name__)
@pytest.mark.parametrize("shape, sigma", [((1, 3), 1.0), ((9, 17), (0.8, 2.0)), ((21, 4), (3.0, 0.6))], ids=str)
@pytest.mark.parametrize("mode", MODES)
def test_single_filters_of_an_image_are_scipys_2d_ones(filters, shape, sigma, mode, core_isa):
    # A 2-D image is filtered along y and x only, as scipy filters it; not as a one-plane volume.
    ours, theirs = filters
    image = awkward(shape, 8)
    expected = theirs(image, sigma, output=F32, mode=mode, cval=CVAL)
    for threads in (1, 3):
        got = ours(image, sigma, mode=mode, cval=CVAL, kernels="scipy", threads=threads)
        assert got.shape == image.shape
        assert_bits_equal(got, expected, what="%s threads=%d" % (core_isa, threads))


@pytest.mark.parametrize("sigma", [(0.0, 1.5, 2.0), (0.1, 0.7, 3.0)], ids=str)
@pytest.mark.parametrize("mode", ["constant", "mirror"])
def test_no_smoothing_along_z_is_scipys(sigma, mode, core_isa):
    # A z kernel of the single weight 1 (sigma 0, or a radius of 0): the y passes read the input in place.
    volume = awkward((5, 9, 13), 10)
    expected = ndimage.gaussian_filter(volume, sigma, output=F32, mode=mode, cval=CVAL)
    for threads in (1, 3):
        assert_bits_equal(voxkit.gaussian(volume, sigma, mode=mode, cval=CVAL, threads=threads), expected,
                          nan_payloads=True, what="%s threads=%d" % (core_isa, threads))


def test_spacing_of_an_image_is_per_array_axis():
    image = awkward((12, 15), 9)
    got = voxkit.gaussian_gradient_magnitude(image, (1.0, 2.0), spacing=(0.5, 2.0), kernels="scipy")
    # sigma (1, 2) in units of (0.5, 2) is (2, 1) pixels; each derivative is divided by its spacing.
    gy = ndimage.gaussian_filter(image, (2.0, 1.0), order=(1, 0), output=F32) / F32(0.5)
    gx = ndimage.gaussian_filter(image, (2.0, 1.0), order=(0, 1), output=F32) / F32(2.0)
    assert_bits_equal(got, np.sqrt(gy * gy + gx * gx))


def test_smoothing_is_scipys_with_the_exact_kernels_too():
    volume = awkward((9, 8, 11), 3)
    for sigma in (0.45, 1.1, (2.3, 0.9, 3.7)):
        assert_bits_equal(voxkit.gaussian(volume, sigma), ndimage.gaussian_filter(volume, sigma, output=F32))


@pytest.mark.parametrize("truncate", [1.0, 2.5])
def test_gradient_magnitude_truncate(truncate):
    volume = awkward((7, 8, 9), 8)
    got = voxkit.gaussian_gradient_magnitude(volume, 1.5, truncate=truncate, kernels="scipy", mode="mirror", cval=CVAL)
    assert_bits_equal(got, scipy_magnitude(volume, 1.5, "mirror", truncate=truncate))


@pytest.mark.parametrize("mode", MODES)
def test_exact_kernels_and_spacing(mode):
    volume = awkward((9, 10, 11), 9)
    spacing = (2.0, 0.5, 1.0)
    sigma = (2.0, 1.0, 1.5)
    sigmas = [s / d for s, d in zip(sigma, spacing)]
    got = voxkit.gaussian_gradient_magnitude(volume, sigma, spacing=spacing, mode=mode, cval=CVAL)
    assert_bits_equal(got, correlate_magnitude(volume, sigmas, mode, "exact", spacing))


def test_a_ramp_is_exact_with_the_exact_kernels():
    z, y, x = np.mgrid[:24, :24, :24].astype(F32)
    g = voxkit.gaussian_gradient_magnitude(3 * x - 4 * y + 1000, 2.0, mode="nearest")
    inner = g[8:-8, 8:-8, 8:-8]
    assert np.all(np.abs(inner - 5.0) < 1e-4)


@pytest.mark.parametrize("mode", ["reflect", "constant"])
def test_the_fallback_gives_the_same_bits(mode, monkeypatch):
    volume = awkward((5, 7, 9), 10)
    fused = voxkit.gaussian_gradient_magnitude(volume, (1.0, 2.0, 0.7), mode=mode, cval=CVAL, spacing=(1, 2, 3))
    calls = []

    def declined(*args, **kwargs):
        calls.append(args)
        return False

    monkeypatch.setattr(_compiled, "combined_rows", declined)
    separate = voxkit.gaussian_gradient_magnitude(volume, (1.0, 2.0, 0.7), mode=mode, cval=CVAL, spacing=(1, 2, 3))
    assert calls
    assert_bits_equal(separate, fused)


def test_radius_zero_kernels_take_the_fused_path():
    volume = awkward((4, 5, 6), 11)
    table = [[_weights.weights(0.1, order, 4.0, "scipy") for order in range(2)] for _ in range(3)]
    assert len(table[0][0]) == 1
    out = np.empty_like(volume)
    assert _compiled.combined_rows(volume, out, _separable.GRADIENT, table, "magnitude", "reflect", 0.0)
    assert_bits_equal(out, scipy_magnitude(volume, 0.1, "reflect"))


def test_out_receives_the_result_and_may_be_the_volume():
    volume = awkward((6, 7, 8), 12)
    expected = voxkit.gaussian_gradient_magnitude(volume, 1.2)
    out = np.full(volume.shape, 9.0, F32)
    assert voxkit.gaussian_gradient_magnitude(volume, 1.2, out=out) is out
    assert_bits_equal(out, expected, nan_payloads=True)
    in_place = volume.copy()
    voxkit.gaussian_gradient_magnitude(in_place, 1.2, out=in_place)
    assert_bits_equal(in_place, expected, nan_payloads=True)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(out=np.zeros((6, 7, 9), F32)), ValueError, r"^out: "),
        (dict(out=np.zeros((6, 7, 8))), TypeError, r"^out: "),
        (dict(sigma=0.0), ValueError, r"^sigma: "),
        (dict(kernels="gaussian"), ValueError, r"^kernels: "),
        (dict(truncate=-1), ValueError, r"^truncate: "),
        (dict(spacing=(1, 2)), ValueError, r"^spacing: "),
    ],
)
def test_bad_arguments_leave_out_untouched(kwargs, error, message):
    out = kwargs.pop("out", np.full((6, 7, 8), 9.0, F32))
    args = dict(sigma=1.0)
    args.update(kwargs)
    with pytest.raises(error, match=message):
        voxkit.gaussian_gradient_magnitude(np.ones((6, 7, 8), F32), args.pop("sigma"), out=out, **args)
    assert np.all(out == (9.0 if out.shape == (6, 7, 8) and out.dtype == F32 else 0.0))


def test_the_compiled_call_refuses_a_missing_kernel():
    volume = np.ones((3, 4, 5), F32)
    table = [[_weights.weights(1.0, 0, 4.0), None]] * 3
    with pytest.raises(ValueError, match=r"^weights\[0\]\[1\]: expected a kernel, got None"):
        _compiled.combined_rows(volume, np.empty_like(volume), _separable.GRADIENT, table, "magnitude", "reflect", 0.0)


def test_progress_reaches_one():
    seen = []
    voxkit.gaussian_gradient_magnitude(np.ones((8, 9, 10), F32), 1.0, progress=seen.append)
    assert seen and seen[-1] == 1.0 and seen == sorted(seen)


def test_separate_is_the_passes_one_at_a_time():
    volume = awkward((5, 6, 7), 13)
    parts = _separable.separate(volume, [(1, 0, 2)], (1.0, 1.5, 0.8), "wrap", CVAL, 4.0, "scipy")
    expected = ndimage.gaussian_filter(volume, (1.0, 1.5, 0.8), order=(1, 0, 2), output=F32, mode="wrap", cval=CVAL)
    assert_bits_equal(parts[0], expected, nan_payloads=True)


ORDER_SETS = [
    [(0, 0, 0)],
    [(1, 0, 0), (0, 0, 1)],
    [(0, 2, 0), (2, 0, 0), (0, 1, 1)],
    [(0, 0, 0), (0, 0, 1), (0, 0, 2), (1, 1, 0), (2, 0, 0), (0, 1, 0)],
]


@pytest.mark.parametrize("orders", ORDER_SETS, ids=str)
@pytest.mark.parametrize("mode", ["constant", "wrap", "mirror"])
def test_any_set_of_orders_is_scipys_passes(orders, mode, core_isa):
    volume = awkward((7, 6, 13), 14)
    sigmas = (1.4, 0.9, 2.2)
    table = [[_weights.weights(s, k, 4.0, "scipy") for k in range(3)] for s in sigmas]
    for threads in (1, 3):
        outs = [np.full(volume.shape, 5.0, F32) for _ in orders]
        assert _compiled.gaussian_components(volume, outs, orders, table, mode, CVAL, threads=threads)
        for out, order in zip(outs, orders):
            expected = ndimage.gaussian_filter(volume, sigmas, order=order, output=F32, mode=mode, cval=CVAL)
            assert_bits_equal(out, expected, nan_payloads=True, what="%s %s threads=%d" % (core_isa, order, threads))


@pytest.mark.parametrize("mode", MODES)
def test_rows_of_many_planes_in_turn_are_scipys_passes(mode, core_isa):
    # Many rows per plane for a short reach along y, so that the rows of z
    # results kept per plane are reused many times over, and planes that
    # fill two sweeps of eight and part of a third, with a longer reach
    # along z; the gradient's and the Laplacian's orders.
    volume = np.random.default_rng(21).normal(size=(21, 64, 16)).astype(F32)
    sigmas = (1.5, 0.6, 1.0)
    orders = [(1, 0, 0), (0, 1, 0), (0, 0, 1), (2, 0, 0), (0, 2, 0), (0, 0, 2)]
    table = [[_weights.weights(s, k, 4.0, "scipy") for k in range(3)] for s in sigmas]
    expected = [ndimage.gaussian_filter(volume, sigmas, order=o, output=F32, mode=mode, cval=CVAL) for o in orders]
    squares = [e * e for e in expected[:3]]
    magnitude = np.sqrt(squares[0] + squares[1] + squares[2])
    laplace = expected[3] + expected[4] + expected[5]
    for threads in (1, 3):
        outs = [np.full(volume.shape, 5.0, F32) for _ in orders]
        assert _compiled.gaussian_components(volume, outs, orders, table, mode, CVAL, threads=threads)
        for out, order, want in zip(outs, orders, expected):
            assert_bits_equal(out, want, what="%s %s threads=%d" % (core_isa, order, threads))
        for step, parts, want in [("magnitude", orders[:3], magnitude), ("sum", orders[3:], laplace)]:
            out = np.full(volume.shape, 5.0, F32)
            assert _compiled.combined_rows(volume, out, parts, table, step, mode, CVAL, threads=threads)
            assert_bits_equal(out, want, what="%s %s threads=%d" % (core_isa, step, threads))


@pytest.mark.parametrize(
    "orders, message",
    [
        ([], r"^orders: expected 1 to 10"),
        ([(0, 0, 3)], r"^orders: expected 1 to 10"),
        ([(0, 0)], r"^orders: expected 1 to 10"),
        ([(0, 0, True)], r"^orders: expected 1 to 10"),
        ([(0, 0, 0)] * 11, r"^orders: expected 1 to 10"),
        ([(0, 0, 0), (0, 0, 1)], r"^outs: expected one array per component \(2\), got 1 items"),
    ],
)
def test_orders_are_checked_before_anything_is_written(orders, message):
    out = np.full((3, 4, 5), 5.0, F32)
    table = [[_weights.weights(1.0, k, 4.0) for k in range(3)]] * 3
    with pytest.raises(ValueError, match=message):
        _compiled.gaussian_components(np.ones((3, 4, 5), F32), [out], orders, table, "reflect", 0.0)
    assert np.all(out == 5.0)


ORDERS_3D = [(0, 0, 1), (2, 0, 0), (1, 2, 0), (2, 1, 1), (0, 2, 2)]


@pytest.mark.parametrize("order", ORDERS_3D + [(0, 1), (2, 1), 1], ids=str)
@pytest.mark.parametrize("mode", ["constant", "reflect", "wrap"])
def test_gaussian_of_an_order_is_scipys(order, mode, core_isa):
    """scipy's order=, per axis, with kernels="scipy": gaussian_filter's bits, in memory and on dask."""
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    ndim = 3 if np.ndim(order) == 0 or len(order) == 3 else 2
    volume = awkward((8, 9, 10)[3 - ndim :], 31)
    sigma = (1.1, 0.7, 1.6)[3 - ndim :]
    expected = ndimage.gaussian_filter(volume, sigma, order=order, output=F32, mode=mode, cval=CVAL)
    for threads in (1, 3):
        got = voxkit.gaussian(volume, sigma, order=order, mode=mode, cval=CVAL, kernels="scipy", threads=threads)
        # NaN-ness against scipy (which NaN its passes return varies by release), payloads against itself.
        assert_bits_equal(got, expected, what="%s threads=%d" % (core_isa, threads))
    lazy = voxkit.gaussian_dask(da.from_array(volume, chunks=4), sigma, order=order, mode=mode, cval=CVAL, kernels="scipy")
    assert_bits_equal(lazy.compute(scheduler="sync"), got, nan_payloads=True)


@pytest.mark.parametrize("radius", [0, 2, (3, 0, 6), (150, 1, 2), (1, 4)], ids=str)
@pytest.mark.parametrize("mode", ["constant", "mirror"])
def test_gaussian_with_a_radius_is_scipys(radius, mode):
    """scipy's radius= in place of truncate (150 is longer than the line: the kernel is folded)."""
    da = pytest.importorskip("dask.array", reason="dask is not installed")
    ndim = 3 if np.ndim(radius) == 0 or len(radius) == 3 else 2
    volume = awkward((8, 9, 10)[3 - ndim :], 33)
    sigma, order = (1.1, 0.7, 1.6)[3 - ndim :], (1, 0, 2)[3 - ndim :]
    expected = ndimage.gaussian_filter(volume, sigma, order=order, radius=radius, output=F32, mode=mode, cval=CVAL)
    got = voxkit.gaussian(volume, sigma, order=order, radius=radius, mode=mode, cval=CVAL, kernels="scipy")
    assert_bits_equal(got, expected)
    lazy = voxkit.gaussian_dask(da.from_array(volume, chunks=3), sigma, order=order, radius=radius, mode=mode, cval=CVAL, kernels="scipy")
    assert_bits_equal(lazy.compute(scheduler="sync"), got, nan_payloads=True)


def test_an_order_with_the_exact_kernels_is_the_hessians_component():
    volume = awkward((8, 9, 10), 32)
    h = voxkit.hessian(volume, 1.3, spacing=(2.0, 1.0, 0.5))
    got = voxkit.gaussian(volume, 1.3, order=(1, 0, 1), spacing=(2.0, 1.0, 0.5))
    assert_bits_equal(got, h.hxz, nan_payloads=True)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(order=3), ValueError, r"^order: expected an integer from 0 to 2, or 3 of them"),
        (dict(order=(1, 0)), ValueError, r"^order: expected an integer from 0 to 2, or 3 of them .*got \(1, 0\)"),
        (dict(order=True), TypeError, r"^order: "),
        (dict(order=1.0), TypeError, r"^order: "),
        (dict(order=(0, 0, 1), sigma=(1.0, 1.0, 0.0)), ValueError, r"^sigma: 0 along x, where a derivative is taken"),
        (dict(radius=-1), ValueError, r"^radius: expected None or an integer from 0 to 16777216"),
        (dict(radius=(1, 2)), ValueError, r"^radius: .* got \(1, 2\)"),
        (dict(radius=2.0), TypeError, r"^radius: "),
        (dict(radius=1 << 25), ValueError, r"^radius: "),
    ],
    ids=str,
)
def test_a_bad_order_is_refused_before_any_work(kwargs, error, message):
    out = np.full((5, 6, 7), 2.0, F32)
    call = dict(sigma=1.0, out=out)
    call.update(kwargs)
    with pytest.raises(error, match=message):
        voxkit.gaussian(np.ones((5, 6, 7), F32), **call)
    assert np.all(out == 2.0)
    # sigma 0 is still no smoothing where no derivative is taken.
    voxkit.gaussian(np.ones((5, 6, 7), F32), (1.0, 1.0, 0.0), order=(1, 0, 0))

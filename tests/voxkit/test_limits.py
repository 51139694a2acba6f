"""Arguments at their limits and the process around the package.

The caller's rounding mode and flush-to-zero change no bit; sigma = 0, tiny
and huge sigma follow one documented rule; dask halos are no wider than the
mode needs; a cval beyond float32 is accepted quietly; the default thread
count does not follow a dask cluster's OMP_NUM_THREADS; every argument has
one check and one message; and the Gaussian filters share one record of
their arguments and one dask-twin factory.
"""
import json
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import voxkit
from voxkit import _core
from voxkit._dask import chunks as _chunks
from voxkit._base import checks as _checks
from voxkit._engine import derivatives as _derivatives
from voxkit._engine import halo as _halo
from voxkit._base import hints as _hints
from voxkit._base import runtime as _runtime
from voxkit._dask import vessel_graph as _vessel_graph
from voxkit._kernels import weights as _weights
from voxkit_cases import F32, assert_same_bits, noise

da = pytest.importorskip("dask.array", reason="dask is not installed")
ndimage = pytest.importorskip("scipy.ndimage")

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = ["exact", "scipy"]
VESSEL = ["frangi", "sato", "meijering", "blobness"]
ORDERS = dict(zip(_hints.COMPONENTS, _hints.ORDERS))


def run_script(code, timeout=600, env=None):
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=TESTS,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS] + sys.path), **(env or {})),
    )
    assert proc.returncode == 0, "interpreter died (%d): %s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def gaussian_calls(volume, sigma, dask_volume=None, **kw):
    """name -> a thunk computing each Gaussian filter (and its dask twin) as a stacked float32 array."""
    lazy = da.from_array(volume, chunks=5) if dask_volume is None else dask_volume
    calls = {
        "hessian": lambda: np.stack(voxkit.hessian(volume, sigma, **kw)),
        "hessian_dask": lambda: np.stack(da.compute(*voxkit.hessian_dask(lazy, sigma, **kw), scheduler="sync")),
    }
    for name in VESSEL:
        calls[name] = lambda name=name: getattr(voxkit, name)(volume, [sigma], **kw)
        calls[name + "_dask"] = lambda name=name: getattr(voxkit, name + "_dask")(lazy, [sigma], **kw).compute(
            scheduler="sync"
        )
    return calls


# ---- 1. the caller's floating-point environment --------------------------------

ENVIRONMENT_SCRIPT = textwrap.dedent(
    """
    import ctypes, json
    import numpy as np
    import dask, dask.array as da
    import voxkit
    from oracle import bits

    libm = ctypes.CDLL("libm.so.6")
    ROUNDING = {"upward": 0x800, "downward": 0x400, "toward zero": 0xC00}
    FTZ_DAZ = 0x8040

    def get_env():
        buf = ctypes.create_string_buffer(32)
        assert libm.fegetenv(buf) == 0
        return buf.raw

    def set_env(raw):
        assert libm.fesetenv(ctypes.create_string_buffer(bytes(raw), 32)) == 0

    def controls(raw):
        # The x87 control word and MXCSR's controls (its status flags aside).
        return int.from_bytes(raw[0:2], "little"), int.from_bytes(raw[28:32], "little") & ~0x3F

    def enter(name):
        if name == "ftz-daz":
            raw = bytearray(get_env())
            raw[28:32] = (int.from_bytes(raw[28:32], "little") | FTZ_DAZ).to_bytes(4, "little")
            set_env(raw)
        else:
            assert libm.fesetround(ROUNDING[name]) == 0

    rng = np.random.default_rng(24)
    volume = rng.normal(size=(14, 15, 16)).astype(np.float32)
    lazy = da.from_array(volume, chunks=(5, 8, 16))
    sigma, spacing = (1.1, 2.3, 0.9), (1.0, 0.7, 1.3)
    scales = [(1.1, 2.3, 0.9), 2.7]
    # The moving filters too: an offset volume, so that the variance's shift
    # (a float32 subtraction) matters.
    offset = (volume * np.float32(3) + np.float32(1000.25)).astype(np.float32)
    offset_lazy = da.from_array(offset, chunks=(5, 8, 16))

    def results(kernels):
        kw = dict(spacing=spacing, kernels=kernels)
        found = {}
        found["hessian"] = np.stack(voxkit.hessian(volume, sigma, **kw))
        for scheduler in ("sync", "threads"):
            found["hessian_dask " + scheduler] = np.stack(
                dask.compute(*voxkit.hessian_dask(lazy, sigma, **kw), scheduler=scheduler))
        v, g = voxkit.frangi(volume, scales, return_gamma=True, **kw)
        found["frangi"], found["frangi gamma"] = v, np.float64(g)
        v, g = voxkit.frangi_dask(lazy, scales, return_gamma=True, **kw)
        found["frangi_dask"], found["frangi_dask gamma"] = dask.compute(v, g, scheduler="sync")
        # The Gaussian family, every filter of it in the stack.
        found["features"] = voxkit.features(volume, [0.7, 1.6], **kw)[0]
        found["features_dask"] = voxkit.features_dask(lazy, [0.7, 1.6], **kw)[0].compute(scheduler="sync")
        for name in ("sato", "meijering", "blobness"):
            found[name] = getattr(voxkit, name)(volume, scales, **kw)
            found[name + "_dask"] = getattr(voxkit, name + "_dask")(lazy, scales, **kw).compute(scheduler="threads")
        if kernels == "exact":
            ball = voxkit.ball(2.3, spacing=spacing)
            found["ball"] = ball
            for name in ("average", "variance"):
                found[name] = getattr(voxkit, name)(offset, ball, mode="constant", cval=999.7)
                found[name + "_dask"] = getattr(voxkit, name + "_dask")(
                    offset_lazy, ball, mode="constant", cval=999.7).compute(scheduler="sync")
        return {k: (np.asarray(v).view(np.uint64).tolist() if np.asarray(v).dtype == np.float64 else bits(v))
                for k, v in found.items()}

    expected = {k: results(k) for k in ("exact", "scipy")}
    report = {}
    for name in ("upward", "downward", "toward zero", "ftz-daz"):
        original = get_env()
        enter(name)
        entered = get_env()
        got = {k: results(k) for k in ("exact", "scipy")}
        after = get_env()
        try:
            voxkit.frangi(volume, [1e-300])
            refused = False
        except ValueError:
            refused = True
        after_refusal = get_env()
        set_env(original)
        report[name] = {
            "differ": sorted("%s %s" % (k, f) for k in got for f in got[k]
                             if not np.array_equal(np.asarray(got[k][f]), np.asarray(expected[k][f]))),
            "entered_differs": controls(entered) != controls(original),
            "kept": controls(after) == controls(entered),
            "refused": refused,
            "kept_after_refusal": controls(after_refusal) == controls(entered),
        }
    print(json.dumps(report))
    """
)


def test_the_callers_rounding_mode_and_ftz_daz_change_no_bit():
    """All four rounding modes and FTZ/DAZ, in memory and on dask (sync and threaded), both kernel sets;
    the moving filters and the footprints too."""
    report = run_script(ENVIRONMENT_SCRIPT)
    for name, found in report.items():
        assert found["entered_differs"], name
        assert found["differ"] == [], (name, found["differ"])
        assert found["kept"] and found["refused"] and found["kept_after_refusal"], (name, found)


def test_the_guard_restores_the_callers_environment_also_on_error():
    import ctypes

    libm = ctypes.CDLL("libm.so.6")
    before = libm.fegetround()
    try:
        assert libm.fesetround(0x800) == 0
        assert _runtime.in_default_fp(libm.fegetround) == 0
        with pytest.raises(ZeroDivisionError):
            _core.environment._in_default_fp(lambda: 1 / 0)
        assert libm.fegetround() == 0x800
    finally:
        libm.fesetround(before)


# ---- 2. sigma = 0 and tiny sigma ------------------------------------------------


@pytest.fixture
def no_compiled_call(monkeypatch):
    calls = []
    for module, name in [(_core.gaussian, "hessian_passes"), (_core.vessel, "vesselness_planes"),
                         (_core.vessel, "survey_planes"), (_core.gaussian, "correlate1d"),
                         (_core.vessel, "vesselness_fold")]:
        monkeypatch.setattr(module, name, lambda *a, _n=name, **k: calls.append(_n))
    yield
    assert calls == []


@pytest.mark.parametrize("kernels", KERNELS)
@pytest.mark.parametrize("sigma", [1e-160, 1e-170, 1e-16, 1e-15, (1.0, 1e-300, 1.0)], ids=repr)
@pytest.mark.parametrize("name", sorted(gaussian_calls(noise((4, 5, 6), 1), 1.0)))
def test_a_sigma_at_or_below_the_floor_is_refused_by_name(name, sigma, kernels, no_compiled_call):
    volume = noise((4, 5, 6), 1)
    call = gaussian_calls(volume, sigma, kernels=kernels)[name]
    word = "sigma" if name.startswith("hessian") else "sigmas"
    with pytest.raises(ValueError, match=r"^%s: .* at or below the floor of 1e-15" % word):
        call()


@pytest.mark.parametrize("sigma", [0, (1.0, 0.0, 2.0)], ids=repr)
@pytest.mark.parametrize("name", ["hessian", "hessian_dask", "frangi", "sato_dask"])
def test_sigma_zero_under_a_derivative_is_refused(name, sigma, no_compiled_call):
    call = gaussian_calls(noise((4, 5, 6), 1), sigma)[name]
    with pytest.raises(ValueError, match=r"^sigmas?: 0 along [zyx], where a derivative is taken"):
        call()


def test_a_sigma_divided_by_its_spacing_meets_the_floor_in_voxels(no_compiled_call):
    with pytest.raises(ValueError, match=r"^sigma: .* voxels \(sigma / spacing\) along z is at or below the floor"):
        voxkit.hessian(noise((4, 5, 6), 1), 1e-10, spacing=1e10)


def test_sigma_zero_is_no_smoothing():
    assert _weights.weights(0.0, 0, 4.0).tolist() == [1.0]
    args = _checks.gaussian_args((0.0, 1.0, 2.0), derivatives=False)
    assert args.radii() == (0, 4, 8)
    table = _weights.kernel_table(args.sigmas, args.truncate, args.kernels, (5, 6, 7), args.mode)
    assert [len(w) for w in table[0]] == [1, 1, 1]


@pytest.mark.parametrize("name", ["hessian", "hessian_dask"])
def test_above_the_floor_scipy_kernels_stay_scipys_bits(name):
    volume = noise((6, 7, 8), 3)
    sigma = (2e-15, 1.0, 0.8)
    got = gaussian_calls(volume, sigma, kernels="scipy")[name]()
    for i, component in enumerate(_hints.COMPONENTS):
        with np.errstate(over="ignore", invalid="ignore"):
            expected = ndimage.gaussian_filter(volume, sigma, order=ORDERS[component])
        assert_same_bits(got[i], expected)


# ---- 3. huge sigma and truncate: folded kernels, capped halos ---------------------


@pytest.fixture
def blocks(monkeypatch):
    """The shapes of the blocks the Gaussian twins compute."""
    seen = []
    twin, vessel = _chunks._block, _vessel_graph._vessel_block

    def twin_block(block, **kw):
        seen.append(block.shape)
        return twin(block, **kw)

    def vessel_block(block, block_info=None, **kw):
        seen.append(block.shape)
        return vessel(block, block_info, **kw)

    monkeypatch.setattr(_chunks, "_block", twin_block)
    monkeypatch.setattr(_vessel_graph, "_vessel_block", vessel_block)
    return seen


@pytest.mark.parametrize("mode", ["reflect", "constant", "wrap"])
def test_a_kernel_wider_than_the_volume_adds_no_halo(mode, blocks):
    """hessian_dask on 2x3x4 at sigma = 1000 padded each chunk to 8002 x 8003 x 8004."""
    volume = noise((2, 3, 4), 5)
    got = voxkit.hessian_dask(da.from_array(volume, chunks=(1, 2, 3)), 1000.0, mode=mode, cval=0.5)
    got = da.compute(*got, scheduler="sync")
    assert set(blocks) == {(2, 3, 4)}
    for g, e in zip(got, voxkit.hessian(volume, 1000.0, mode=mode, cval=0.5)):
        assert_same_bits(g, e)


@pytest.mark.parametrize("name", ["hessian_dask", "frangi_dask", "blobness_dask"])
def test_a_one_plane_axis_is_not_padded(name, blocks):
    """A one-plane z axis at sigma = 3 padded each chunk to 25 planes."""
    volume = noise((1, 40, 40), 6)
    lazy = da.from_array(volume, chunks=(1, 20, 20))
    got = gaussian_calls(volume, 3.0, dask_volume=lazy)[name]()
    assert blocks and all(b[0] == 1 for b in blocks)
    assert_same_bits(got, gaussian_calls(volume, 3.0)[name.replace("_dask", "")]())


@pytest.mark.parametrize("kernels", KERNELS)
@pytest.mark.parametrize("name", sorted(gaussian_calls(noise((4, 5, 6), 1), 1.0)))
def test_a_huge_sigma_costs_the_line_not_the_radius(name, kernels):
    """sigma = 1e6 ran for a minute, then std::bad_alloc; the dask twins are the in-memory call."""
    volume = noise((3, 4, 5), 7)
    got = gaussian_calls(volume, 1e6, dask_volume=da.from_array(volume, chunks=2), kernels=kernels)
    result = got[name]()
    assert np.all(np.isfinite(result))
    if name.endswith("_dask"):
        assert_same_bits(result, got[name.replace("_dask", "")]())


@pytest.mark.parametrize("mode", ["reflect", "mirror", "wrap", "nearest", "constant"])
def test_a_folded_kernel_is_no_longer_than_its_line_and_sums_the_same(mode):
    volume = noise((3, 20, 7), 8)
    sigma = (40.0, 35.0, 1.2)  # radii 160, 140, 5: folded along z and y only
    args = _checks.gaussian_args(sigma, mode=mode, kernels="scipy")
    table = _derivatives.kernel_table(args.sigmas, args, volume.shape)
    lengths = [len(w[0]) for w in table]
    limit = [2 * _weights.folded_radius(n, mode) + 1 for n in volume.shape]
    assert lengths[0] <= limit[0] and lengths[1] <= limit[1] and lengths[2] == 11
    got = voxkit.hessian(volume, sigma, mode=mode, cval=0.7, kernels="scipy")
    for component, g in zip(_hints.COMPONENTS, got):
        expected = ndimage.gaussian_filter(volume, sigma, order=ORDERS[component], mode=mode, cval=0.7)
        np.testing.assert_allclose(g, expected, rtol=0, atol=1e-5 * float(np.abs(expected).max()))


@pytest.mark.parametrize("kernels", KERNELS)
@pytest.mark.parametrize("mode", ["reflect", "mirror", "wrap", "nearest", "constant"])
def test_a_folded_kernel_continues_the_unfolded_one(mode, kernels):
    """At sigma 10, truncate 12.84 gives radius 128, used as it is, and 12.86 radius 129, folded for
    lines of 3 and 40 voxels: the one tap more weighs e**-83, so every order (0, 1 and 2 along the
    folded axes, in the Hessian's components) gives the same values up to rounding."""
    volume = noise((3, 40, 9), 9)
    sigma = (10.0, 10.0, 1.0)
    assert [_checks.radius(10.0, t) for t in (12.84, 12.86)] == [128, 129]
    unfolded = voxkit.hessian(volume, sigma, mode=mode, cval=0.7, truncate=12.84, kernels=kernels)
    folded = voxkit.hessian(volume, sigma, mode=mode, cval=0.7, truncate=12.86, kernels=kernels)
    for name, a, b in zip(_hints.COMPONENTS, unfolded, folded):
        # Along a periodic line of 3 voxels a derivative at sigma 10 is rounding noise (1e-19).
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-4 * max(float(np.abs(a).max()), 1e-6), err_msg=name)
    smooth = [voxkit.gaussian(volume, sigma, mode=mode, cval=0.7, truncate=t) for t in (12.84, 12.86)]
    np.testing.assert_allclose(smooth[1], smooth[0], rtol=0, atol=1e-5 * float(np.abs(smooth[0]).max()))


@pytest.mark.parametrize("name", ["hessian", "hessian_dask", "frangi", "meijering_dask"])
def test_a_radius_over_the_limit_is_refused_before_any_work(name, no_compiled_call):
    with pytest.raises(ValueError, match=r"^sigmas?: the kernel radius .* over the limit of 16777216"):
        gaussian_calls(noise((4, 5, 6), 1), 1e9)[name]()
    with pytest.raises(ValueError, match=r"^sigmas?: the kernel radius .* truncate 1e\+300"):
        gaussian_calls(noise((4, 5, 6), 1), 2.0, truncate=1e300)[name]()


# ---- 4. cval beyond float32 --------------------------------------------------------


@pytest.mark.parametrize("kernels", KERNELS)
@pytest.mark.parametrize("mode", ["constant", "reflect"])
def test_a_cval_beyond_float32_is_used_quietly(mode, kernels):
    volume = noise((5, 6, 7), 9)
    with warnings.catch_warnings(), np.errstate(over="raise"):
        warnings.simplefilter("error")
        found = {name: call() for name, call in gaussian_calls(volume, 1.0, mode=mode, cval=1e300, kernels=kernels).items()}
        average = voxkit.average(volume, voxkit.ball(1), mode="constant", cval=1e300)
    for name, result in found.items():
        if name.endswith("_dask"):
            assert_same_bits(result, found[name.replace("_dask", "")])
    assert np.isinf(average[0, 0, 0]) and np.isfinite(average[2, 3, 3])


def test_a_cval_that_is_not_a_real_number_is_refused_by_name():
    for cval in ("1", 1j, [1.0]):
        with pytest.raises(TypeError, match=r"^cval: expected a real number, got "):
            voxkit.hessian(noise((4, 5, 6), 1), 1.0, cval=cval)


# ---- 5. the default thread count ---------------------------------------------------


def test_the_default_ignores_omp_num_threads_and_has_its_own_cap(monkeypatch):
    cpus = len(os.sched_getaffinity(0))
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    monkeypatch.delenv("VOXKIT_NUM_THREADS", raising=False)
    assert _runtime.default_threads() == cpus
    monkeypatch.setenv("VOXKIT_NUM_THREADS", "1")
    assert _runtime.default_threads() == 1
    monkeypatch.setenv("VOXKIT_NUM_THREADS", "not a number")
    assert _runtime.default_threads() == cpus


def test_compiled_calls_receive_the_default_count(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    seen = []
    original = _core.gaussian.hessian_passes

    def recording(*args, **kw):
        seen.append(kw["threads"])
        return original(*args, **kw)

    monkeypatch.setattr(_core.gaussian, "hessian_passes", recording)
    voxkit.hessian(noise((4, 5, 6), 1), 1.0)
    assert seen == [_runtime.default_threads()]


def test_one_thread_inside_a_dask_task():
    counts = da.zeros((4,), chunks=1).map_blocks(lambda b: np.full(b.shape, _runtime.default_threads()))
    assert counts.compute(scheduler="threads").tolist() == [1, 1, 1, 1]


CLUSTER_SCRIPT = textwrap.dedent(
    """
    import json, os
    from distributed import Client, LocalCluster
    from voxkit._base import runtime as _runtime

    before = _runtime.default_threads()
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            inside = client.submit(_runtime.default_threads).result()
            omp = os.environ.get("OMP_NUM_THREADS")
            during = _runtime.default_threads()
    print(json.dumps({"before": before, "during": during, "inside": inside, "omp": omp}))
    """
)


def test_starting_a_local_cluster_leaves_the_default_unchanged():
    found = run_script(CLUSTER_SCRIPT, timeout=300, env={"VOXKIT_NUM_THREADS": ""})
    # Recent versions of distributed leave OMP_NUM_THREADS=1 in this process
    # (found["omp"]); the default follows the CPUs whatever it holds.
    assert found["during"] == found["before"] == len(os.sched_getaffinity(0))
    assert found["inside"] == 1


# ---- 6. one check and one message per argument ----------------------------------------


@pytest.mark.parametrize("threads", [-1, True, 1.5, 2000, "2"], ids=repr)
def test_threads_has_one_message_everywhere(threads):
    volume = noise((4, 5, 6), 1)
    six = voxkit.hessian(volume, 1.0)
    calls = [
        lambda: voxkit.hessian(volume, 1.0, threads=threads),
        lambda: voxkit.average(volume, voxkit.ball(1), threads=threads),
        lambda: voxkit.variance(volume, voxkit.ball(1), threads=threads),
        lambda: voxkit.hessian_eigen(six, threads=threads),
    ] + [lambda name=name: getattr(voxkit, name)(volume, [1.0], threads=threads) for name in VESSEL]
    messages = set()
    for call in calls:
        with pytest.raises((TypeError, ValueError)) as caught:
            call()
        messages.add(str(caught.value))
    assert messages == {"threads: expected None or an integer from 0 to 1024, got %r" % (threads,)}
    assert not hasattr(voxkit._filters.hessian, "check_threads") and not hasattr(voxkit._engine.derivatives, "check_threads")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(truncate=-1), "truncate: expected a finite number >= 0, got -1"),
        (dict(truncate="4"), "truncate: expected a finite number >= 0, got '4'"),
        (dict(truncate=True), "truncate: expected a finite number >= 0, got True"),
        (dict(kernels="gauss"), "kernels: expected 'exact' or 'scipy', got 'gauss'"),
        (dict(spacing=(1, 0, 1)), "spacing: expected a positive number or three, got (1, 0, 1)"),
        (dict(mode="edge"), "mode: expected one of 'constant', 'nearest', 'reflect', 'mirror', 'wrap', got 'edge'"),
        (dict(cval="zero"), "cval: expected a real number, got 'zero'"),
    ],
    ids=lambda v: str(v),
)
def test_each_gaussian_argument_has_one_message(kwargs, message, no_compiled_call):
    calls = gaussian_calls(noise((4, 5, 6), 1), 1.0, **kwargs)
    for name, call in calls.items():
        with pytest.raises((TypeError, ValueError)) as caught:
            call()
        assert str(caught.value) == message, name


@pytest.mark.parametrize("truncate", [0, 0.1, 2.5])
@pytest.mark.parametrize("order", [0, 1, 2])
def test_any_finite_truncate_from_zero_is_scipys(truncate, order):
    """scipy (and dask-image) take truncate = 0: radius int(0.5) = 0, the centre weight alone."""
    volume = noise((5, 6, 7), 11)
    got = voxkit.hessian(volume, 1.5, truncate=truncate, kernels="scipy") if order == 2 else None
    if order == 0:
        assert_same_bits(voxkit.gaussian(volume, 1.5, truncate=truncate), ndimage.gaussian_filter(volume, 1.5, truncate=truncate))
    elif order == 1:
        expected = ndimage.gaussian_gradient_magnitude(volume, 1.5, truncate=truncate)
        assert_same_bits(voxkit.gaussian_gradient_magnitude(volume, 1.5, truncate=truncate, kernels="scipy"), expected)
    else:
        assert_same_bits(got.hzz, ndimage.gaussian_filter(volume, 1.5, order=(2, 0, 0), truncate=truncate))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v: voxkit.gaussian(v, "2"), r"^sigma: expected a >= 0 number or three, got '2'"),
        (lambda v: voxkit.hessian(v, True), r"^sigma: expected a positive number or three, got True"),
        (lambda v: voxkit.frangi(v, ["1"]), r"^sigmas: expected finite positive scales"),
        (lambda v: voxkit.difference_of_gaussians(v, True), r"^low_sigma: expected a number >= 0 or three, got True"),
        (lambda v: voxkit.difference_of_gaussians(v, 1.0, "2"), r"^high_sigma: expected a number >= 0 or three, got '2'"),
        (lambda v: voxkit.structure_tensor(v, 1.0, "1"), r"^rho: expected a number >= 0 or three, got '1'"),
        (lambda v: voxkit.features(v, ["2"]), r"^sigmas: expected a non-empty sequence of positive numbers"),
        (lambda v: voxkit.features(v, [True]), r"^sigmas: expected a non-empty sequence of positive numbers"),
        (lambda v: voxkit.hessian(v, [[1], [2, 3]]), r"^sigma: expected a positive number or three, got \[\[1\], \[2, 3\]\]"),
        (lambda v: voxkit.gaussian(v, [[1], [2, 3]]), r"^sigma: expected a >= 0 number or three"),
        (lambda v: voxkit.structure_tensor(v, 1.0, [[1], [2, 3]]), r"^rho: expected a number >= 0 or three"),
        (lambda v: voxkit.features(v, [[1], [2, 3]]), r"^sigmas: expected a non-empty sequence of positive numbers"),
        (lambda v: voxkit.features(v, [1.0], names=None), r"^names: expected a sequence of feature names, got None"),
        (lambda v: voxkit.anisotropy("x"), r"^values: expected an array of real numbers"),
        (lambda v: voxkit.ball(True), r"^radius: "),
    ],
)
def test_one_rule_for_numbers_and_every_message_names_its_argument(call, message):
    """A bool or a string is no number anywhere (as truncate and threads already refused them)."""
    with pytest.raises((TypeError, ValueError), match=message):
        call(noise((5, 6, 7), 1))


STACK_SCALES_SCRIPT = textwrap.dedent(
    """
    import json
    import numpy as np, dask.array as da, voxkit
    volume = np.random.default_rng(1).normal(size=(5, 6, 7)).astype(np.float32)
    found = []
    for sigmas in ([1e-16], [1e-200], [1e300], [2e-15]):
        for twin in (False, True):
            out = np.full((10,) + volume.shape, 7.0, np.float32)
            try:
                if twin:
                    voxkit.features_dask(da.from_array(volume), sigmas)[0].compute(scheduler="sync")
                else:
                    voxkit.features(volume, sigmas, out=out)
                message = None
            except Exception as error:
                message = "%s: %s" % (type(error).__name__, error)
            found.append([sigmas[0], twin, message, bool(np.all(out == 7.0))])
    print(json.dumps(found))
    """
)


def test_the_stack_checks_every_scale_it_derives_before_any_work():
    """1e-16 was accepted, 1e-200 raised ZeroDivisionError after writing into out, 1e300 hung (so the
    calls run in a subprocess); 2e-15 passes the floor but its structure tensor's rho, 0.5 sigma, does not."""
    for sigma, twin, message, untouched in run_script(STACK_SCALES_SCRIPT, timeout=120):
        assert message is not None and message.startswith("ValueError: sigmas: "), (sigma, twin, message)
        assert untouched, (sigma, twin)
        if sigma == 2e-15:
            assert "the structure tensor's rho, 0.5 sigma" in message


# ---- the record and the dask-twin factory ---------------------------------------------


def test_the_record_is_frozen_and_takes_two_axes():
    args = _checks.gaussian_args((1.0, 2.0), spacing=(0.5, 1.0), ndim=2, mode="wrap")
    assert args.sigmas == (2.0, 2.0) and args.ndim == 2 and args.reach() == (8, 8)
    with pytest.raises(AttributeError):
        args.mode = "reflect"
    assert args.on_block().threads == 1 and args.on_block().progress is False
    with pytest.raises(ValueError, match=r"^sigma: expected a positive number or two, got "):
        _checks.gaussian_args((1.0, 2.0, 3.0), ndim=2)
    several = _checks.gaussian_args([1, (1, 2, 4)], several=True)
    assert several.scales == ((1.0, 1.0, 1.0), (1.0, 2.0, 4.0)) and several.reach() == (4, 8, 16)
    assert several.labels == pytest.approx((1.0, 2.0))


def smoothed(block, args):
    """A 2-D filter for the builder's test: scipy's smoothing of the block."""
    return ndimage.gaussian_filter(block, args.sigmas, mode=args.mode, cval=args.cval).astype(F32)


def smoothed_into(block, out, *, args):
    out[...] = smoothed(block, args)


@pytest.mark.parametrize("mode", ["reflect", "constant", "wrap"])
def test_a_plan_maps_a_two_dimensional_filter_over_the_chunks(mode):
    from voxkit._base import declarations

    image = noise((23, 9), 10)
    args = _checks.gaussian_args((1.5, 4.0), ndim=2, mode=mode, cval=0.25, derivatives=False)
    plan = declarations.Plan(smoothed_into, dict(args=args), args.reach(), args.mode, args.cval)
    got = _chunks.plan_map(da.from_array(image, chunks=(6, 4)), plan, "smoothed").compute(scheduler="sync")
    assert_same_bits(got, smoothed(image, args))
    rechunked, depth, halo = _halo.gaussian_layout(da.from_array(image, chunks=(6, 4)), args.reach(), mode)
    assert depth == (6, 0) and rechunked.chunks[1] == (9,) and halo == ("none" if mode == "constant" else mode)


@pytest.mark.parametrize("name", VESSEL)
def test_a_vesselness_twin_returns_the_volumes_chunks(name):
    """The twins merge chunks into whole planes to compute; a Zarr store written from the result needs the volume's."""
    volume = da.from_array(noise((12, 14, 16), 11), chunks=(5, 6, 7))
    response, scale = getattr(voxkit, name + "_dask")(volume, [1.0, 2.0], return_scale=True)
    assert response.chunks == volume.chunks and scale.chunks == volume.chunks

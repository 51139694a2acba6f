"""The contract every voxkit filter keeps, one row per filter.

For each row: the same bits at every thread count; the dask version (where
there is one) equal to the in-memory call over several chunkings; each border
mode equal to the call on the volume padded as numpy.pad pads it; and bad
arguments refused with a message that starts with the argument's name. A new
filter adds a row here and its own tests of what it computes.
"""
from typing import Any, Callable, NamedTuple, Optional, Sequence

import numpy as np
import pytest

import voxkit
from oracle import bits
from voxkit_cases import ASYMMETRIC, CHUNKINGS, F32, VOLUME, core_functions, noise

da = pytest.importorskip("dask.array", reason="dask is not installed")

# scipy.ndimage's modes as numpy.pad spells them.
NUMPY_PAD = {"nearest": "edge", "reflect": "symmetric", "mirror": "reflect", "wrap": "wrap"}
BORDER_MODES = ["constant", "nearest", "reflect", "mirror", "wrap"]
CVAL = -1.25
SIX = [noise(VOLUME.shape, 60 + i) for i in range(6)]


class Row(NamedTuple):
    name: str
    # The in-memory call of the volume with keyword arguments.
    call: Callable[..., Any]
    # The dask call of a dask volume, or None.
    dask: Optional[Callable[..., Any]]
    # The border modes it takes, and the padding that each needs (half-extents).
    modes: Sequence[str]
    reach: Sequence[int]
    # Whether mode="constant" equals the call on the padded volume: not for
    # separable Gaussian passes, where scipy puts cval beyond each pass's result.
    constant_pads: bool = True
    # Whether any mode does: not where the result depends on a maximum over
    # the whole volume (meijering's normalisation), which padding changes.
    pads: bool = True
    # The array the row is run on, and its chunkings: a 2-D row has an image.
    volume: Any = VOLUME
    chunkings: Any = CHUNKINGS


IMAGE = noise((17, 19), 3)
ASYMMETRIC_2D = np.random.default_rng(4).uniform(0.1, 1.0, size=(3, 5)).astype(F32)
CHUNKINGS_2D = {
    "regular": (6, 7),
    "uneven": ((5, 12), (2, 17)),
    "thinner than the footprint": ((1, 1, 15), (2, 1, 14, 2)),
}
THREE = [noise(IMAGE.shape, 70 + i) for i in range(3)]


def filter_row(name: str, **fixed: Any) -> Row:
    half = [n // 2 for n in ASYMMETRIC.shape]
    return Row(
        name,
        lambda v, **kw: getattr(voxkit, name)(v, ASYMMETRIC, **fixed, **kw),
        lambda v, **kw: getattr(voxkit, name + "_dask")(v, ASYMMETRIC, **fixed, **kw),
        BORDER_MODES,
        half,
    )


def gaussian_row(name: str, call: Callable[..., Any], dask: Optional[Callable[..., Any]] = None, pads: bool = True) -> Row:
    sigma = 1.2
    r = int(4.0 * sigma + 0.5)
    return Row(name, call, dask, BORDER_MODES, [r, r, r], constant_pads=False, pads=pads)


ROWS = [
    filter_row("average"),
    filter_row("variance", shift=None),
    gaussian_row(
        "hessian",
        lambda v, **kw: np.stack(voxkit.hessian(v, 1.2, **kw)),
        lambda v, **kw: da.stack(voxkit.hessian_dask(v, 1.2, **kw)),
    ),
    gaussian_row(
        "gaussian", lambda v, **kw: voxkit.gaussian(v, 1.2, **kw), lambda v, **kw: voxkit.gaussian_dask(v, 1.2, **kw)
    ),
    gaussian_row(
        "gaussian_laplace",
        lambda v, **kw: voxkit.gaussian_laplace(v, 1.2, **kw),
        lambda v, **kw: voxkit.gaussian_laplace_dask(v, 1.2, **kw),
    ),
    gaussian_row(
        "difference_of_gaussians",
        lambda v, **kw: voxkit.difference_of_gaussians(v, 0.7, 1.2, **kw),
        lambda v, **kw: voxkit.difference_of_gaussians_dask(v, 0.7, 1.2, **kw),
    ),
    gaussian_row(
        "hessian_eigenvalues",
        lambda v, **kw: voxkit.hessian_eigenvalues(v, 1.2, **kw),
        lambda v, **kw: voxkit.hessian_eigenvalues_dask(v, 1.2, **kw),
    ),
    # Products of derivatives do not commute with padding: no padded-volume rows.
    gaussian_row(
        "structure_tensor",
        lambda v, **kw: np.stack(voxkit.structure_tensor(v, 0.8, 0.6, **kw)),
        lambda v, **kw: da.stack(voxkit.structure_tensor_dask(v, 0.8, 0.6, **kw)),
        pads=False,
    ),
    gaussian_row(
        "features",
        lambda v, **kw: voxkit.features(v, [0.4, 0.8], **kw)[0],
        lambda v, **kw: voxkit.features_dask(v, [0.4, 0.8], **kw)[0],
        pads=False,
    ),
    gaussian_row(
        "gaussian_gradient_magnitude",
        lambda v, **kw: voxkit.gaussian_gradient_magnitude(v, 1.2, **kw),
        lambda v, **kw: voxkit.gaussian_gradient_magnitude_dask(v, 1.2, **kw),
    ),
    Row(
        "hessian_eigen",
        lambda v, **kw: np.concatenate([a.ravel() for a in voxkit.hessian_eigen([v] + SIX[1:], order="lower", **kw)]),
        lambda v, **kw: da.concatenate(
            [a.ravel() for a in voxkit.hessian_eigen_dask([v] + [da.from_array(s) for s in SIX[1:]], order="lower", **kw)]
        ),
        [],
        [0, 0, 0],
    ),
    # A fixed gamma: the default is a global quantity of the volume it sees.
    gaussian_row(
        "frangi",
        lambda v, **kw: voxkit.frangi(v, [1.2], gamma=0.5, **kw),
        lambda v, **kw: voxkit.frangi_dask(v, [1.2], gamma=0.5, **kw),
    ),
    gaussian_row("sato", lambda v, **kw: voxkit.sato(v, [1.2], **kw), lambda v, **kw: voxkit.sato_dask(v, [1.2], **kw)),
    gaussian_row(
        "meijering",
        lambda v, **kw: voxkit.meijering(v, [1.2], **kw),
        lambda v, **kw: voxkit.meijering_dask(v, [1.2], **kw),
        pads=False,
    ),
    gaussian_row(
        "blobness", lambda v, **kw: voxkit.blobness(v, [1.2], **kw), lambda v, **kw: voxkit.blobness_dask(v, [1.2], **kw)
    ),
    # Each scale's threshold follows its largest eigenvalue over the volume.
    gaussian_row(
        "jerman",
        lambda v, **kw: voxkit.jerman(v, [1.2], **kw),
        lambda v, **kw: voxkit.jerman_dask(v, [1.2], **kw),
        pads=False,
    ),
]


def planar(row: Row) -> Row:
    """The row on a 2-D image (footprints and reaches along y and x)."""
    return row._replace(name=row.name + "-2d", reach=list(row.reach)[1:], volume=IMAGE, chunkings=CHUNKINGS_2D)


def filter_row_2d(name: str, **fixed: Any) -> Row:
    half = [n // 2 for n in ASYMMETRIC_2D.shape]
    return Row(
        name + "-2d",
        lambda v, **kw: getattr(voxkit, name)(v, ASYMMETRIC_2D, **fixed, **kw),
        lambda v, **kw: getattr(voxkit, name + "_dask")(v, ASYMMETRIC_2D, **fixed, **kw),
        BORDER_MODES,
        half,
        volume=IMAGE,
        chunkings=CHUNKINGS_2D,
    )


ROWS += [filter_row_2d("average"), filter_row_2d("variance", shift=None)]
# The functions that take 2-D images too.
PLANAR = [
    "hessian", "frangi", "sato", "meijering", "blobness", "jerman", "gaussian", "gaussian_laplace", "gaussian_gradient_magnitude",
    "difference_of_gaussians", "hessian_eigenvalues", "structure_tensor", "features",
]
ROWS += [planar(r) for r in ROWS if r.name in PLANAR]
ROWS.append(
    Row(
        "hessian_eigen-2d",
        lambda v, **kw: np.concatenate([a.ravel() for a in voxkit.hessian_eigen([v] + THREE[1:], order="lower", **kw)]),
        lambda v, **kw: da.concatenate(
            [a.ravel() for a in voxkit.hessian_eigen_dask([v] + [da.from_array(s) for s in THREE[1:]], order="lower", **kw)]
        ),
        [],
        [0, 0],
        volume=IMAGE,
        chunkings=CHUNKINGS_2D,
    )
)
IDS = [row.name for row in ROWS]


@pytest.mark.parametrize("row", ROWS, ids=IDS)
def test_same_bits_at_every_thread_count(row):
    one = row.call(row.volume, threads=1)
    for threads in (2, 3, 0):
        np.testing.assert_array_equal(bits(row.call(row.volume, threads=threads)), bits(one))


@pytest.mark.parametrize("chunks", ["regular", "uneven", "thinner than the footprint"])
@pytest.mark.parametrize("row", [r for r in ROWS if r.dask is not None], ids=[r.name for r in ROWS if r.dask])
def test_dask_is_the_in_memory_call(row, chunks):
    lazy = row.dask(da.from_array(row.volume, chunks=row.chunkings[chunks]))
    np.testing.assert_array_equal(bits(lazy.compute(scheduler="sync")), bits(row.call(row.volume)))


def padded(volume: np.ndarray, reach: Sequence[int], mode: str) -> np.ndarray:
    width = [(h, h) for h in reach]
    if mode == "constant":
        return np.pad(volume, width, mode="constant", constant_values=F32(CVAL))
    return np.pad(volume, width, mode=NUMPY_PAD[mode])


PADDED_CASES = [(r, m) for r in ROWS if r.pads for m in r.modes if m != "constant" or r.constant_pads]


@pytest.mark.parametrize("row, mode", PADDED_CASES, ids=["%s-%s" % (r.name, m) for r, m in PADDED_CASES])
def test_a_border_mode_is_the_call_on_the_padded_volume(row, mode):
    got = row.call(row.volume, mode=mode, cval=CVAL)
    inner = tuple(slice(h, h + n) for h, n in zip(row.reach, row.volume.shape))
    expected = row.call(padded(row.volume, row.reach, mode), mode=mode, cval=CVAL)
    np.testing.assert_array_equal(bits(got), bits(expected[(Ellipsis,) + inner]))


BAD = [
    ({"threads": "2"}, TypeError, r"^threads: "),
    ({"threads": -1}, ValueError, r"^threads: "),
    ({"progress": "yes"}, TypeError, r"^progress: "),
]


@pytest.mark.parametrize("kwargs, error, message", BAD, ids=[str(b[0]) for b in BAD])
@pytest.mark.parametrize("row", ROWS, ids=IDS)
def test_bad_arguments_are_refused_by_name(row, kwargs, error, message):
    with pytest.raises(error, match=message):
        row.call(row.volume, **kwargs)


@pytest.mark.parametrize("row", [r for r in ROWS if r.modes], ids=[r.name for r in ROWS if r.modes])
def test_an_unknown_mode_is_refused_by_name(row):
    with pytest.raises(ValueError, match=r"^mode: expected one of "):
        row.call(row.volume, mode="edge")
    if row.dask is not None:
        with pytest.raises(ValueError, match=r"^mode: expected one of "):
            row.dask(da.from_array(row.volume), mode="edge")


# Filters of an image (hessian_eigen takes six 3-D or three 2-D components, each refused by its name).
IMAGE_ROWS = [r for r in ROWS if r.name in PLANAR + ["average", "variance"]]


@pytest.mark.parametrize("row", IMAGE_ROWS, ids=[r.name for r in IMAGE_ROWS])
@pytest.mark.parametrize("ndim", [1, 4])
def test_other_dimensions_are_refused_naming_the_accepted_ones(row, ndim):
    value = np.zeros((4,) * ndim, F32)
    with pytest.raises(ValueError, match=r"expected a 2-D \(y, x\) or 3-D \(z, y, x\) array, got a %d-D array" % ndim):
        row.call(value)
    if row.dask is not None:
        with pytest.raises(ValueError, match=r"expected a 2-D \(y, x\) or 3-D \(z, y, x\) array, got a %d-D array" % ndim):
            row.dask(da.from_array(value))


# ---- empty volumes -------------------------------------------------------------

EMPTY_SHAPES = {3: [(0, 4, 5), (3, 0, 5), (3, 4, 0), (0, 0, 0)], 2: [(0, 5), (4, 0), (0, 0)]}

# Runs every row on empty volumes and prints each case before it runs, so that
# a crash names the case; then the same with the package's guard lifted, so
# that empty arrays reach every compiled entry point the rows use.
EMPTY_SCRIPT = """
import importlib.util, json, sys
import numpy as np
import dask.array as da
import voxkit
from voxkit._kernels import compiled as _compiled

where = importlib.util.spec_from_file_location("contract", sys.argv[1])
contract = importlib.util.module_from_spec(where)
where.loader.exec_module(contract)
EMPTY = {int(k): [tuple(s) for s in v] for k, v in json.loads(sys.argv[2]).items()}


def extra(x):
    yield "hessian_eigen", lambda: voxkit.hessian_eigen([x] * (6 if x.ndim == 3 else 3), order="lower")
    yield "frangi default gamma", lambda: voxkit.frangi(x, [1.0, 2.0], return_scale=True)
    yield "meijering", lambda: voxkit.meijering(x, [1.0, 2.0], return_scale=True)
    yield "map_blocks meta", lambda: (
        da.ones((16,) * x.ndim, chunks=8, dtype=np.float32).map_blocks(voxkit.gaussian, 2.0, dtype=np.float32)
        .compute(scheduler="sync")[: 0]
    )


def shapes_of(value):
    if isinstance(value, tuple):
        return [list(np.shape(v)) + [str(np.asarray(v).dtype)] for v in value]
    return [list(np.shape(value)) + [str(np.asarray(value).dtype)]]


found = []
for guarded in (True, False):
    if not guarded:
        for name in dir(_compiled):
            wrapped = getattr(getattr(_compiled, name), "__wrapped__", None)
            if wrapped is not None and name not in ("default_fp",):
                setattr(_compiled, name, wrapped)
    for row in contract.ROWS:
        if row.name.startswith("hessian_eigen-") or row.name == "hessian_eigen":
            continue
        for shape in EMPTY[row.volume.ndim]:
            x = np.ones(shape, np.float32)
            print(guarded, row.name, shape, file=sys.stderr, flush=True)
            got = row.call(x)
            lazy = None if row.dask is None else row.dask(da.from_array(x)).compute(scheduler="sync")
            found.append([row.name, list(shape), shapes_of(got), None if lazy is None else shapes_of(lazy)])
    for ndim in (2, 3):
        for shape in EMPTY[ndim]:
            x = np.ones(shape, np.float32)
            for name, call in extra(x):
                print(guarded, name, shape, file=sys.stderr, flush=True)
                found.append([name, list(shape), shapes_of(call()), None])
print(json.dumps(found))
"""


def test_empty_volumes_give_empty_float32_results():
    import json
    import subprocess
    import sys

    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run(
        [sys.executable, "-c", EMPTY_SCRIPT, __file__, json.dumps(EMPTY_SHAPES)],
        capture_output=True, text=True, timeout=600,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path)),
    )
    last = (proc.stderr.strip().splitlines() or ["(nothing)"])[-1]
    assert proc.returncode == 0, "died (%d) at %s: %s" % (proc.returncode, last, proc.stderr[-2000:])
    found = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(found) > 100
    for name, shape, got, lazy in found:
        for one in got:
            *dims, dtype = one
            assert dtype == "float32" and np.prod(dims) == 0, (name, shape, got)
            if name != "map_blocks meta" and not name.startswith("hessian_eigen"):
                assert dims[len(dims) - len(shape):] == shape, (name, shape, got)
        if name == "map_blocks meta":
            assert got[0][:-1] == [0] + [16] * (len(shape) - 1)
        if lazy is not None:
            assert lazy == got, (name, shape)


@pytest.fixture
def refusing_core(monkeypatch):
    """Every compiled computation of voxkit._core raising when called."""
    for module, name, _ in core_functions():
        monkeypatch.setattr(module, name, lambda *a, _n=name, **k: pytest.fail("%s called on an empty volume" % _n))


@pytest.mark.parametrize("row", [r for r in ROWS if not r.name.startswith("hessian_eigen")], ids=lambda r: r.name)
def test_an_empty_volume_reaches_no_compiled_code(row, refusing_core):
    for shape in EMPTY_SHAPES[row.volume.ndim]:
        got = row.call(np.ones(shape, F32))
        assert got.size == 0 and got.dtype == F32


# ---- the thread count of every compiled call -----------------------------------


@pytest.fixture
def thread_counts(monkeypatch):
    """The ``threads`` each compiled computation of voxkit._core receives."""
    seen = []
    for module, name, function in core_functions():

        def recording(*args, _function=function, _name=name, **kwargs):
            seen.append((_name, kwargs.get("threads")))
            return _function(*args, **kwargs)

        monkeypatch.setattr(module, name, recording)
    return seen


@pytest.mark.parametrize("row", ROWS, ids=IDS)
def test_every_compiled_call_follows_the_thread_cap(row, thread_counts, monkeypatch):
    monkeypatch.setenv("VOXKIT_NUM_THREADS", "1")
    row.call(row.volume)
    # 2-D eigen-analysis is NumPy's closed form: no compiled call there.
    assert thread_counts or row.name == "hessian_eigen-2d"
    assert {t for _, t in thread_counts} <= {1}, thread_counts
    del thread_counts[:]
    monkeypatch.delenv("VOXKIT_NUM_THREADS")
    row.call(row.volume, threads=3)
    assert {t for _, t in thread_counts} <= {3}, thread_counts
    if row.dask is not None:
        del thread_counts[:]
        row.dask(da.from_array(row.volume, chunks=[max(n // 2, 1) for n in row.volume.shape])).compute(scheduler="threads")
        assert {t for _, t in thread_counts} <= {1}, thread_counts


# ---- out= sharing memory with the input ------------------------------------------


# (name, call of (volume, **kw), the result's leading axes: none, one per image axis, the stack's
# channels, or one per component of a Hessian or a structure tensor)
OUT_ROWS = [
    ("average", lambda v, **kw: voxkit.average(v, ASYMMETRIC if v.ndim == 3 else ASYMMETRIC_2D, **kw), 0),
    ("variance", lambda v, **kw: voxkit.variance(v, ASYMMETRIC if v.ndim == 3 else ASYMMETRIC_2D, **kw), 0),
    ("gaussian", lambda v, **kw: voxkit.gaussian(v, 1.1, **kw), 0),
    ("gaussian_gradient_magnitude", lambda v, **kw: voxkit.gaussian_gradient_magnitude(v, 1.1, **kw), 0),
    ("gaussian_laplace", lambda v, **kw: voxkit.gaussian_laplace(v, 1.1, **kw), 0),
    ("difference_of_gaussians", lambda v, **kw: voxkit.difference_of_gaussians(v, 0.8, 1.3, **kw), 0),
    ("hessian_eigenvalues", lambda v, **kw: voxkit.hessian_eigenvalues(v, 1.1, **kw), "ndim"),
    ("features", lambda v, **kw: voxkit.features(v, [0.7, 1.5], **kw)[0], "features"),
    ("hessian", lambda v, **kw: _rows_of(voxkit.hessian(v, 1.1, **kw), kw), "components"),
    ("structure_tensor", lambda v, **kw: _rows_of(voxkit.structure_tensor(v, 0.8, 1.2, **kw), kw), "components"),
]


def _rows_of(components, kw):
    """A named tuple of components as one array: out itself, whose rows the components must be, when given."""
    out = kw.get("out")
    if out is None:
        return np.stack(components)
    assert all(c.base is out or c is out[i] or np.shares_memory(c, out[i]) for i, c in enumerate(components))
    return out


def _lead(kind, ndim):
    if kind == "ndim":
        return (ndim,)
    if kind == "features":
        return (len(voxkit.features(np.zeros((3,) * ndim, F32), [0.7, 1.5])[1]),)
    if kind == "components":
        return (6 if ndim == 3 else 3,)
    return ()


@pytest.mark.parametrize("where", ["the volume", "shifted by a plane"])
@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("name, call, kind", OUT_ROWS, ids=[r[0] for r in OUT_ROWS])
def test_out_sharing_memory_with_the_volume(name, call, kind, ndim, where):
    shape = VOLUME.shape if ndim == 3 else IMAGE.shape
    lead = _lead(kind, ndim)
    data = noise(shape, 9)
    expected = call(data.copy())
    # One buffer: out from its start, the volume at its start (out's first
    # channel) or one plane (row) further on.
    flat = np.zeros(int(np.prod(lead + shape)) + int(np.prod(shape)), F32)
    offset = 0 if where == "the volume" else int(np.prod(shape[1:]))
    out = flat[: int(np.prod(lead + shape))].reshape(lead + shape)
    volume = flat[offset : offset + int(np.prod(shape))].reshape(shape)
    volume[...] = data
    got = call(volume, out=out)
    assert got is out
    np.testing.assert_array_equal(bits(out), bits(expected))


@pytest.mark.parametrize("name, call", [r[:2] for r in OUT_ROWS if r[2] == "components"], ids=lambda v: v if isinstance(v, str) else "")
def test_the_components_out_is_checked_first_and_may_be_unaligned(name, call):
    expected = call(VOLUME)
    wrong = np.full((5,) + VOLUME.shape, 3.0, F32)
    with pytest.raises(ValueError, match=r"^out: expected the shape of the result \(6, 13, 17, 19\)"):
        call(VOLUME, out=wrong)
    with pytest.raises(ValueError, match=r"^sigma: "):
        getattr(voxkit, name)(VOLUME, -1.0, *([1.0] if name == "structure_tensor" else []), out=expected.copy())
    assert np.all(wrong == 3.0)
    # A float32 array at an odd byte offset: computed aside, then copied in.
    raw = np.zeros(expected.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(F32).reshape(expected.shape)
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(bits(call(VOLUME, out=unaligned)), bits(expected))


# ---- out= of the calls returning several arrays ------------------------------------
#
# One entry of out per array returned, in the returned order (None: allocated by
# the call); one array returned takes the array itself too.


class OutsRow(NamedTuple):
    name: str
    # The inputs of the call for a volume (3) or an image (2): the volume, or the components.
    inputs: Callable[[int], Sequence[Any]]
    # The call of the inputs with keyword arguments.
    call: Callable[..., Any]
    # The shapes of the arrays it returns, from the shape of one input.
    shapes: Callable[[Sequence[int]], Sequence[Any]]


def _volume(ndim):
    return [noise(VOLUME.shape if ndim == 3 else IMAGE.shape, 21)]


def _components(ndim):
    return [noise(VOLUME.shape if ndim == 3 else IMAGE.shape, 30 + i) for i in range(6 if ndim == 3 else 3)]


def _response_and_scale(shape):
    return [tuple(shape), tuple(shape)]


def _measure_row(name, *extra, **fixed):
    return OutsRow(
        name + "".join(" " + e for e in extra), _volume,
        lambda parts, **kw: getattr(voxkit, name)(parts[0], [1.0, 1.7], return_scale=True, **fixed, **kw),
        _response_and_scale,
    )


def _eigen_shapes(shape):
    n = len(shape)
    return [(n,) + tuple(shape), (n, n) + tuple(shape)]


OUTS_ROWS = [
    _measure_row("frangi"),
    _measure_row("frangi", "kernels=skimage", kernels="skimage"),
    # The gamma, a number, takes no entry of out.
    _measure_row("frangi", "return_gamma", return_gamma=True),
    _measure_row("sato"),
    _measure_row("meijering"),
    _measure_row("blobness"),
    _measure_row("jerman"),
    OutsRow(
        "frangi direction", _volume,
        lambda parts, **kw: voxkit.frangi(parts[0], [1.0, 1.7], return_scale=True, return_direction=True,
                                          return_gamma=True, **kw),
        lambda s: _response_and_scale(s) + [(len(s),) + tuple(s)],
    ),
    OutsRow(
        "sato radius direction", _volume,
        lambda parts, **kw: voxkit.sato(parts[0], [1.0, 1.7], return_scale="radius", return_direction=True, **kw),
        lambda s: _response_and_scale(s) + [(len(s),) + tuple(s)],
    ),
    OutsRow(
        "jerman direction alone", _volume,
        lambda parts, **kw: voxkit.jerman(parts[0], [1.0, 1.7], return_direction=True, **kw),
        lambda s: [tuple(s), (len(s),) + tuple(s)],
    ),
    OutsRow("sato alone", _volume, lambda parts, **kw: voxkit.sato(parts[0], [1.0, 1.7], **kw), lambda s: [tuple(s)]),
    OutsRow(
        "hessian_eigen", _components, lambda parts, **kw: voxkit.hessian_eigen(list(parts), order="lower", **kw),
        _eigen_shapes,
    ),
    OutsRow(
        "hessian_eigen values",
        _components,
        lambda parts, **kw: voxkit.hessian_eigen(list(parts), order="lower", vectors=False, **kw),
        lambda s: _eigen_shapes(s)[:1],
    ),
    OutsRow(
        "hessian_eigen values qr",
        _components,
        lambda parts, **kw: voxkit.hessian_eigen(list(parts), order="lower", vectors=False, solver="qr", **kw),
        lambda s: _eigen_shapes(s)[:1],
    ),
]


def _arrays(result):
    """The arrays a call returned, in order (frangi's gamma left out)."""
    found = list(result) if isinstance(result, tuple) else [result]
    return [a for a in found if isinstance(a, np.ndarray)]


def _count(row):
    return len(row.shapes((2, 3, 4)))


# Each entry given, or one of them left to the call; one array returned: the
# array alone, a 1-tuple of it, or (None,).
PATTERNS = {"several": ["all", "first", "last"], "one": ["all", "bare", "none"]}
OUTS_CASES = [(r, p) for r in OUTS_ROWS for p in PATTERNS["one" if _count(r) == 1 else "several"]]


def _given(shapes, pattern):
    arrays = [np.full(s, np.nan, F32) for s in shapes]
    if pattern == "bare":
        return arrays[0]
    if pattern in ("all", "none"):
        return tuple(None if pattern == "none" else a for a in arrays)
    keep = 0 if pattern == "first" else len(arrays) - 1
    return tuple(a if i == keep else None for i, a in enumerate(arrays))


def _check_into(row, ndim, out, expected, **kw):
    got = _arrays(row.call(row.inputs(ndim), out=out, **kw))
    entries = [out] if isinstance(out, np.ndarray) else list(out)
    assert len(got) == len(expected) == len(entries)
    for g, e, want in zip(got, entries, expected):
        if e is not None:
            assert g is e
        np.testing.assert_array_equal(bits(g), bits(want))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("row, pattern", OUTS_CASES, ids=["%s-%s" % (r.name, p) for r, p in OUTS_CASES])
def test_out_tuples_receive_the_bits_of_the_call_without_out(row, ndim, pattern, threads):
    out = _given(row.shapes(row.inputs(ndim)[0].shape), pattern)
    _check_into(row, ndim, out, _arrays(row.call(row.inputs(ndim), threads=threads)), threads=threads)


@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("row", OUTS_ROWS, ids=lambda r: r.name)
def test_out_tuples_on_every_instruction_set(row, ndim, core_isa):
    expected = _arrays(row.call(row.inputs(ndim), threads=2))
    _check_into(row, ndim, _given(row.shapes(row.inputs(ndim)[0].shape), "all"), expected, threads=2)


def _refusals(shapes):
    """(case, out, error, message) of outs refused, every array filled with 7."""
    def fill(s, dtype=F32):
        return np.full(s, 7.0, dtype)

    first = shapes[0]
    rest = tuple(fill(s) for s in shapes[1:])
    entry = r"^out(\[0\])?: "
    cases = [
        ("shape", (fill(first[:-1] + (first[-1] + 1,)),) + rest, ValueError, entry + "expected the shape of the "),
        ("float64", (fill(first, np.float64),) + rest, TypeError, entry + "expected a writable, C-contiguous float32"),
        ("strided", (fill(first[:-1] + (2 * first[-1],))[..., ::2],) + rest, TypeError, entry + "expected a writable"),
        ("length", tuple(fill(s) for s in shapes) + (None,), TypeError, r"^out: expected "),
        ("list", [fill(s) for s in shapes], TypeError, r"^out: expected "),
    ]
    read_only = fill(shapes[-1])
    read_only.flags.writeable = False
    last = r"^out(\[%d\])?: " % (len(shapes) - 1)
    cases.append(("read-only", tuple(fill(s) for s in shapes[:-1]) + (read_only,), TypeError, last + "expected a writable"))
    if len(shapes) > 1:
        cases.append(("bare", fill(first), TypeError, r"^out: expected a tuple of %d entries" % len(shapes)))
        whole = fill((int(np.prod(shapes[-1])) + int(np.prod(first)),))
        shared = (whole[: int(np.prod(first))].reshape(first),) + rest[:-1] + (whole[-int(np.prod(shapes[-1])) :].reshape(shapes[-1]),)
        overlapping = whole[1 : 1 + int(np.prod(first))].reshape(first)
        cases.append(("shared", (overlapping,) + shared[1:], ValueError, r"^out: out\[0\] .* share memory"))
    # A good out with another argument refused.
    cases.append(("threads", tuple(fill(s) for s in shapes), TypeError, r"^threads: "))
    return cases


REFUSAL_CASES = [(r, c[0]) for r in OUTS_ROWS for c in _refusals(r.shapes((2, 3, 4)))]


@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("row, case", REFUSAL_CASES, ids=["%s-%s" % (r.name, c) for r, c in REFUSAL_CASES])
def test_refused_out_tuples_are_left_untouched_before_any_work(row, ndim, case, monkeypatch):
    from voxkit._engine import outputs

    found = {c[0]: c[1:] for c in _refusals(row.shapes(row.inputs(ndim)[0].shape))}
    out, error, message = found[case]

    def no_work(*args, **kwargs):
        raise AssertionError("the work began before out was refused")

    monkeypatch.setattr(outputs, "apart", no_work)
    monkeypatch.setattr(outputs, "target", no_work)
    extra = dict(threads="two") if case == "threads" else {}
    with pytest.raises(error, match=message):
        row.call(row.inputs(ndim), out=out, **extra)
    for entry in out if isinstance(out, (tuple, list)) else [out]:
        if entry is not None:
            assert np.all(entry == 7.0)


def _one_buffer(inputs, shapes, shift):
    """The outs laid out one after another in one buffer, the inputs in it too, from ``shift`` elements on."""
    sizes = [int(np.prod(s)) for s in shapes]
    size = int(inputs[0].size)
    flat = np.zeros(max(sum(sizes), shift + size * len(inputs)), F32)
    starts = np.cumsum([0] + sizes)
    outs = tuple(flat[a : a + n].reshape(s) for a, n, s in zip(starts, sizes, shapes))
    views = [flat[shift + i * size : shift + (i + 1) * size].reshape(inputs[0].shape) for i in range(len(inputs))]
    for view, data in zip(views, inputs):
        view[...] = data
    return outs, views


@pytest.mark.parametrize("where", ["at the start", "shifted by a plane"])
@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("row", OUTS_ROWS, ids=lambda r: r.name)
def test_out_tuples_sharing_memory_with_the_inputs(row, ndim, where):
    inputs = row.inputs(ndim)
    expected = _arrays(row.call(inputs))
    shape = inputs[0].shape
    outs, views = _one_buffer(inputs, row.shapes(shape), 0 if where == "at the start" else int(np.prod(shape[1:])))
    got = _arrays(row.call(views, out=outs))
    assert all(g is o for g, o in zip(got, outs))
    for g, want in zip(got, expected):
        np.testing.assert_array_equal(bits(g), bits(want))


@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("row", OUTS_ROWS, ids=lambda r: r.name)
def test_unaligned_out_tuples_are_computed_aside_then_copied_in(row, ndim):
    expected = _arrays(row.call(row.inputs(ndim)))
    outs = []
    for want in expected:
        raw = np.zeros(want.nbytes + 1, np.uint8)
        outs.append(raw[1:].view(F32).reshape(want.shape))
        assert not outs[-1].flags.aligned
    _check_into(row, ndim, tuple(outs), expected)


@pytest.mark.parametrize("ndim", [3, 2])
@pytest.mark.parametrize("row", [r for r in OUTS_ROWS if r.name != "frangi kernels=skimage"], ids=lambda r: r.name)
def test_out_tuples_are_written_without_a_temporary_of_a_result(row, ndim):
    """Beyond out, the call allocates less than its smallest result in NumPy: the compiled code writes into out."""
    import tracemalloc

    inputs = [noise((24, 40, 44) if ndim == 3 else (200, 220), 40 + i) for i in range(len(row.inputs(ndim)))]
    out = tuple(np.empty(s, F32) for s in row.shapes(inputs[0].shape))
    row.call(inputs, out=out, threads=1)
    tracemalloc.start()
    try:
        row.call(inputs, out=out, threads=1)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < min(o.nbytes for o in out)

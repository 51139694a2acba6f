"""return_scale="radius": the scale map times each measure's float32 factor, bit
for bit; on solid tubes, balls, lines and discs of known radius the radius
map at the centre is the radius; and the argument's checks."""
import math

import numpy as np
import pytest

import voxkit
from oracle import bits
from voxkit_cases import F32, noise

da = pytest.importorskip("dask.array", reason="dask is not installed")

# The directions across the structure each measure finds, per dimension:
# the radius of a solid one is sqrt(d) times the sigma**2-normalised
# Hessian's best scale at its centre (the continuum's optimum of
# (R/sigma)**d * exp(-R**2 / (2 sigma**2))).
ACROSS = {("frangi", 3): 2, ("sato", 3): 2, ("blobness", 3): 3,
          ("frangi", 2): 1, ("sato", 2): 1, ("blobness", 2): 2}
POLARITY = {"frangi": "black_ridges", "sato": "black_ridges", "blobness": "black_blobs"}


def factor(name, ndim):
    return np.float32(math.sqrt(ACROSS[name, ndim]))


def with_specials(shape, seed):
    volume = noise(shape, seed)
    volume.flat[7] = np.nan
    volume.flat[40] = np.inf
    return volume


CALLS = {
    "plain": dict(sigmas=[1.0, 1.7, 2.5]),
    "anisotropic": dict(sigmas=[(1.0, 2.0, 1.5), 2.0], spacing=(2.0, 1.0, 1.5), mode="nearest"),
}


@pytest.mark.parametrize("given", [False, True], ids=["", "out"])
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("name, ndim", sorted(ACROSS))
def test_the_radius_map_is_the_scale_map_times_the_factor(name, ndim, call, threads, given, core_isa):
    """The response as with return_scale=True, and the radius float32(scale) * float32(sqrt(d)), one rounding,
    NaN where the scale is NaN; into out's arrays when given."""
    kw = dict(CALLS[call])
    if ndim == 2:
        kw["sigmas"] = [s[1:] if isinstance(s, tuple) else s for s in kw["sigmas"]]
        kw["spacing"] = kw["spacing"][1:] if "spacing" in kw else None
    volume = with_specials((9, 10, 11)[3 - ndim:], 5)
    run = getattr(voxkit, name)
    response, scale = run(volume, threads=threads, return_scale=True, **kw)
    if given:
        out = (np.full_like(volume, 7.0), np.full_like(volume, 7.0))
        kw["out"] = out
    got_response, radius = run(volume, threads=threads, return_scale="radius", **kw)
    if given:
        assert got_response is out[0] and radius is out[1]
    expected = scale.astype(np.float64) * np.float64(factor(name, ndim))
    assert np.isnan(scale).any() and np.array_equal(bits(got_response), bits(response))
    assert radius.dtype == F32 and np.array_equal(bits(radius), bits(expected.astype(F32)))


@pytest.mark.parametrize("name, ndim", sorted(ACROSS))
def test_the_twin_gives_the_same_radius_map(name, ndim):
    volume = with_specials((12, 13, 14)[3 - ndim:], 6)
    lazy = getattr(voxkit, name + "_dask")(da.from_array(volume, chunks=5), [1.0, 2.0], return_scale="radius")
    eager = getattr(voxkit, name)(volume, [1.0, 2.0], return_scale="radius")
    assert lazy[1].dtype == F32
    assert np.array_equal(bits(lazy[1].compute()), bits(eager[1]))
    assert np.array_equal(bits(lazy[0].compute()), bits(eager[0]))


def test_frangi_keeps_gamma_after_the_radius():
    volume = noise((9, 10, 11), 7)
    response, radius, gamma = voxkit.frangi(volume, [1.0, 2.0], return_scale="radius", return_gamma=True)
    assert gamma == voxkit.frangi(volume, [1.0, 2.0], return_gamma=True)[1]
    assert np.array_equal(bits(radius), bits(voxkit.frangi(volume, [1.0, 2.0], return_scale=True)[1] * factor("frangi", 3)))


# ---- phantoms of known radius ---------------------------------------------------------------

SAMPLES = 4
# Scales 2**(1/16) apart (4.4 %): the radius map is a multiple of the ladder's steps.
LADDER = [2.0 ** (k / 16.0) for k in range(-24, 9)]


def solid(radius, spacing, across, length):
    """1 inside the radius (physical units), edge voxels weighted by the part inside; the structure's
    ``across`` axes are the last ones and it is centred on their middle voxel; ``length`` voxels along the
    others (the tube's axis, a 2-D line's), which "nearest" continues. Returns the image and r**2."""
    curved = spacing[len(spacing) - across:]
    sizes = [2 * int(math.ceil((1.6 * radius + 3 * max(spacing)) / s)) + 1 for s in curved]
    centres = [(np.arange(n) - n // 2) * s for n, s in zip(sizes, curved)]
    offsets = (np.arange(SAMPLES) + 0.5) / SAMPLES - 0.5
    inside = np.zeros(sizes)
    for corner in np.ndindex(*(SAMPLES,) * across):
        parts = [(c + offsets[i] * s) ** 2 for c, s, i in zip(centres, curved, corner)]
        inside += sum(np.meshgrid(*parts, indexing="ij")) <= radius * radius
    r2 = sum(np.meshgrid(*[c**2 for c in centres], indexing="ij"))
    shape = (length,) * (len(spacing) - across) + tuple(sizes)
    return (np.ascontiguousarray(np.broadcast_to(inside / SAMPLES**across, shape), dtype=F32),
            np.broadcast_to(r2, shape))


PHANTOMS = [
    # name, structure, (z, y, x) spacing, directions across
    ("frangi", "tube", (1.0, 1.0, 1.0), 2),
    ("sato", "tube", (1.0, 1.0, 1.0), 2),
    ("sato", "tube", (1.0, 0.8, 1.25), 2),
    ("blobness", "ball", (1.0, 1.0, 1.0), 3),
    ("blobness", "ball", (1.0, 0.8, 1.25), 3),
    ("frangi", "line", (1.0, 1.0), 1),
    ("sato", "line", (0.8, 1.25), 1),
    ("blobness", "disc", (1.0, 1.0), 2),
]


@pytest.mark.parametrize("radius", [2.0, 5.0])
@pytest.mark.parametrize("name, structure, spacing, across", PHANTOMS,
                         ids=["%s-%s-%s" % (p[0], p[1], "x".join("%g" % s for s in p[2])) for p in PHANTOMS])
def test_the_radius_map_of_a_solid_structure(name, structure, spacing, across, radius):
    """At the centre within 10 % of the radius (the ladder's steps and the voxels across: 1.6 of them for
    R = 2 at 1.25); inside r <= R/2 within -10 % and +35 % (off the centre the best scale grows, most for a
    2-D line: docs/vesselness.md's table)."""
    image, r2 = solid(radius, spacing, across, length=5)
    _, found = getattr(voxkit, name)(image, [radius * f for f in LADDER], spacing=spacing, mode="nearest",
                                     return_scale="radius", **{POLARITY[name]: False})
    centre = tuple(n // 2 for n in image.shape)
    assert abs(found[centre] / radius - 1) <= 0.10
    inside = found[r2 <= (radius / 2) ** 2] / radius
    assert inside.size > 1 and inside.min() >= 0.90 and inside.max() <= 1.35


# ---- the argument ---------------------------------------------------------------------------

COMPUTED = []


def watched(array):
    """A dask array that records each chunk it computes."""

    def record(block):
        COMPUTED.append(block.shape)
        return block

    return da.from_array(array, chunks=4).map_blocks(record, dtype=F32, meta=np.empty((0,) * array.ndim, F32))


KIND = "^return_scale: expected True, False or 'radius', got "
NOT_OFFERED = "^return_scale: 'radius' is not offered by %s: each scale's response is divided by its largest value"
BAD = [
    ("capital", "frangi", "Radius", ValueError, KIND + "'Radius'$"),
    ("scale", "sato", "scale", ValueError, KIND + "'scale'$"),
    ("int", "blobness", 1, TypeError, KIND + "1$"),
    ("none", "frangi", None, TypeError, KIND + "None$"),
    ("bytes", "sato", b"radius", TypeError, KIND + "b'radius'$"),
    ("meijering", "meijering", "radius", ValueError, NOT_OFFERED % "meijering"),
    ("jerman", "jerman", "radius", ValueError, NOT_OFFERED % "jerman"),
]


@pytest.mark.parametrize("ndim", [2, 3])
@pytest.mark.parametrize("twin", [False, True])
@pytest.mark.parametrize("name, value, error, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_refused_before_any_work(name, value, error, message, twin, ndim):
    volume = noise((6, 7, 8)[3 - ndim:], 8)
    reported = []
    COMPUTED.clear()
    with pytest.raises(error, match=message):
        if twin:
            getattr(voxkit, name + "_dask")(watched(volume), [1.0], return_scale=value)
        else:
            getattr(voxkit, name)(volume, [1.0], return_scale=value, progress=reported.append)
    assert reported == [] and COMPUTED == []

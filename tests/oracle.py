"""Independent NumPy references for the module's results.

The filters are recomputed one window offset at a time on whole float32 arrays:
each NumPy operation rounds on its own and nothing is fused, which is the
arithmetic the module promises per voxel.
"""
import numpy as np

F32 = np.float32


def bits(a, nan_payloads=False):
    """The bit patterns of a float32 array, by default every NaN as one pattern.

    IEEE 754 leaves open which NaN an operation on NaNs returns, and compilers
    may swap the operands of an addition, so usually only NaN-ness is compared;
    every other value is compared bit for bit (-0.0 against +0.0 included).
    With nan_payloads, NaNs keep their sign and payload too, for code that
    pins the order of its operands as its peer does.
    """
    a = np.array(a, dtype=np.float32, copy=True)
    if not nan_payloads:
        a[np.isnan(a)] = np.nan
    return a.view(np.uint32)


def assert_bits_equal(actual, expected, nan_payloads=False, what="values"):
    actual, expected = np.asarray(actual), np.asarray(expected)
    a, e = bits(actual, nan_payloads), bits(expected, nan_payloads)
    assert a.shape == e.shape, (what, a.shape, e.shape)
    if not np.array_equal(a, e):
        where = np.argwhere(a != e)
        first = tuple(int(i) for i in where[0])
        raise AssertionError(
            "%s: %d of %d differ; first at %s: got %#x (%r), expected %#x (%r)"
            % (what, len(where), a.size, first, a[first], actual[first], e[first], expected[first])
        )


def weight_sum(element):
    total = F32(0.0)
    for w in np.asarray(element, F32).ravel():
        total = F32(total + w)
    return total


def interior(shape, element_shape):
    """Slices of the interior, or None when there is none."""
    if any(n < m for n, m in zip(shape, element_shape)):
        return None
    return tuple(slice(m // 2, n - m // 2) for n, m in zip(shape, element_shape))


def moving(stat, volume, element, out, skip_zero=False):
    """The moving weighted mean or variance written into a copy of `out`.

    skip_zero: weights of 0 lie outside the window (voxkit's meaning), so a
    NaN or an infinity under them does not reach the sums."""
    volume = np.asarray(volume, F32)
    element = np.asarray(element, F32)
    result = np.array(out, F32, copy=True)
    core = interior(volume.shape, element.shape)
    W = weight_sum(element)
    if core is None:
        return result
    n = [c.stop - c.start for c in core]
    with np.errstate(all="ignore"):
        s = np.zeros(n, F32)
        s2 = np.zeros(n, F32)
        for (a, b, c), w in np.ndenumerate(element):
            if skip_zero and w == 0:
                continue
            p = volume[a : a + n[0], b : b + n[1], c : c + n[2]] * F32(w)
            s = s + p
            s2 = s2 + p * p
        if stat == "average":
            value = s / W
        else:
            value = (s2 - (s * s) / W) / W
    result[core] = value
    return result


def scan_order(stat, volume, out, element, skip_zero=False):
    """Voxel by voxel in scan order, each result stored before the next window
    is read. volume, out and element may share memory: later windows then read
    what earlier voxels stored. Small arrays only. skip_zero: as in moving."""
    core = interior(volume.shape, element.shape)
    W = weight_sum(element)
    if core is None:
        return
    hz, hy, hx = (m // 2 for m in element.shape)
    with np.errstate(all="ignore"):
        for z in range(core[0].start, core[0].stop):
            for y in range(core[1].start, core[1].stop):
                for x in range(core[2].start, core[2].stop):
                    s = s2 = F32(0.0)
                    for (a, b, c), w in np.ndenumerate(element):
                        if skip_zero and w == 0:
                            continue
                        p = F32(volume[z + a - hz, y + b - hy, x + c - hx] * w)
                        s = F32(s + p)
                        s2 = F32(s2 + F32(p * p))
                    if stat == "average":
                        out[z, y, x] = F32(s / W)
                    else:
                        out[z, y, x] = F32(F32(s2 - F32(F32(s * s) / W)) / W)


def moving_sequential(stat, volume, element):
    """The in-place call: one array that is input and output at once."""
    arr = np.array(volume, F32, copy=True)
    scan_order(stat, arr, arr, np.asarray(element, F32))
    return arr

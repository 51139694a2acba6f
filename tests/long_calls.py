"""Calls that take about a second on one thread: long enough to be watched,
interrupted and compared with voxkern's way of holding the interpreter lock.

make(op) returns a LongCall (make(op, long=True) one with about four times the
work, for calls that are meant to be interrupted, so that they are still
running when a signal arrives however fast the machine): its
run(module, progress=None) makes one call of
`op` through "core" (voxkit._core, one thread) or "voxkern" (as many threads
as OMP_NUM_THREADS says), and unwritten() counts the voxels the call writes
that still hold their values from before it.
"""
import numpy as np

import voxkern
from voxkit import _core as core

F32 = np.float32
OPS = ["hessian", "variance", "average-in-place"]


class LongCall:
    def __init__(self, run, outs, interior):
        self.run = run
        self.outs = outs
        self.interior = interior
        self.before = [o[interior].copy() for o in outs]

    def unwritten(self):
        return sum(
            int(np.count_nonzero(o[self.interior].view(np.uint32) == b.view(np.uint32)))
            for o, b in zip(self.outs, self.before)
        )


def make(op, long=False):
    rng = np.random.default_rng(30)
    if op == "hessian":
        shape = (160, 160, 160)
        six = [rng.normal(size=shape).astype(F32) for _ in range(6)]
        # Every 20th matrix holds a NaN: the lane-parallel solver hands those
        # to the scalar one, which takes most of the time, so that the call
        # is long without a field of a gigabyte.
        six[0].reshape(-1)[:: 1 if long else 20] = np.nan
        outs = [np.full(shape, -7.0, F32) for _ in range(12)]

        def run(module, progress=None):
            if module == "core":
                core.eigen.hessian_eigen(six, outs, threads=1, progress=progress)
            else:
                hzz, hyz, hyy, hxz, hxy, hxx = six
                voxkern.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *outs)

        return LongCall(run, outs, (slice(None),) * 3)
    if op == "variance":
        # A large element of unequal weights: one multiply and one add a tap.
        volume = rng.normal(size=(192, 160, 128)).astype(F32)
        n = 33 if long else 21
        element = rng.uniform(0.5, 1.0, size=(n, n, n)).astype(F32)
        out = np.full(volume.shape, -7.0, F32)
        args = (volume, out, element)
        interior = (slice(n // 2, -(n // 2)),) * 3
    elif op == "average-in-place":
        # Output over input: the scan-order loop, one voxel at a time.
        out = rng.normal(size=(128, 128, 128)).astype(F32)
        n = 17 if long else 11
        args = (out, out, np.ones((n, n, n), F32))
        interior = (slice(n // 2, -(n // 2)),) * 3
    else:
        raise ValueError(op)
    name = op.split("-")[0]

    def run(module, progress=None):
        if module == "core":
            getattr(core.moving, name)(*args, threads=1, progress=progress)
        else:
            getattr(voxkern, name)(*args)

    return LongCall(run, [out], interior)


def check_later_call():
    """A short call of each operation through the core gives voxkern's bits."""
    rng = np.random.default_rng(31)
    volume = rng.normal(size=(20, 24, 30)).astype(F32)
    element = rng.uniform(-1.0, 1.0, size=(3, 5, 3)).astype(F32)
    for name in ("average", "variance"):
        expected, got = np.zeros_like(volume), np.zeros_like(volume)
        getattr(voxkern, name)(volume, expected, element)
        getattr(core.moving, name)(volume, got, element, threads=2)
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), name
    six = [rng.normal(size=volume.shape).astype(F32) for _ in range(6)]
    expected = [np.zeros_like(volume) for _ in range(12)]
    got = [np.zeros_like(volume) for _ in range(12)]
    hzz, hyz, hyy, hxz, hxy, hxx = six
    voxkern.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *expected)
    core.eigen.hessian_eigen(six, got, threads=2)
    for g, e in zip(got, expected):
        assert np.array_equal(g.view(np.uint32), e.view(np.uint32)), "hessian"

"""SHA-256 digests of voxkit's and voxkern's results on fixed, seeded inputs.

The same bits on every machine is the promise, so one table of digests
compares two builds, two instruction sets or two processors without either
having the other's results: ``python tests/digests.py`` on each, then diff.
``tests/voxkit/test_digests.py`` compares the tables of every instruction set
this CPU has, at one and two threads; ``./dev.sh aarch64`` compares x86-64's
with aarch64's under emulation.

Each row hashes the float32 bytes of every output of one call, in order,
after setting every NaN to one pattern: IEEE 754 leaves open which NaN an
operation returns (x86-64 and aarch64 give a new NaN different signs), and the
tests compare NaN-ness only, as here. The volumes hold a few NaNs and
infinities, so that the paths for them are in the table too.

Needs NumPy and the installed package only, so that it runs under emulation.

    python tests/digests.py [--isa NAME] [--threads N]

``--isa`` forces an instruction set on voxkit's compiled core (and, through
the test-only module, on ``voxkern.hessian``'s row); ``--threads`` sets the
thread count of every call that takes one.
"""
import argparse
import hashlib
import sys

import numpy as np

F32 = np.float32
# Rows of 37 voxels end on a partial vector of every width; big enough for the
# thread-count rule to split the Hessian and vesselness calls in two.
SHAPE = (20, 33, 37)
SCALES = (1.0, 2.0, 3.0)


def _uniform(seed, shape, low, high):
    """Seeded float32 noise from integer arithmetic (splitmix64), so that the
    inputs do not depend on NumPy's version or its random generators."""
    n = int(np.prod(shape))
    z = np.arange(n, dtype=np.uint64) + np.full(n, seed, np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z = z ^ (z >> np.uint64(31))
    u = (z >> np.uint64(40)).astype(np.float64) * 2.0**-24  # [0, 1), 24 bits: exact in float32
    return (low + (high - low) * u).astype(F32).reshape(shape)


def volumes():
    """The inputs: seeded noise around 100 over a ramp (the variance's shift matters), and a
    copy with a NaN, an infinity of each sign and a subnormal."""
    z, y, x = np.meshgrid(*(np.arange(n, dtype=F32) for n in SHAPE), indexing="ij")
    smooth = _uniform(1, SHAPE, -2.0, 2.0) + F32(0.05) * (z + y - x) + F32(100.0)
    special = smooth.copy()
    special[3, 4, 5] = np.nan
    special[10, 20, 30] = np.inf
    special[15, 2, 36] = -np.inf
    special[0, 0, 0] = F32(1e-40)
    return {"plain": smooth, "special": special}


def footprints():
    from voxkit import ball, box, ellipsoid

    asymmetric = _uniform(2, (5, 3, 7), 0.1, 1.0)
    return {
        "ball2": ball(2),
        "box3x1x5": box((3, 1, 5)),
        "ellipsoid": ellipsoid((1, 2, 3)),
        "asymmetric": asymmetric,
    }


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.array(a, copy=True)
        if a.dtype.kind == "f":
            a = a.astype(F32) if a.dtype != F32 else a
            a[np.isnan(a)] = np.nan
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def _module_hessian(components, isa, threads):
    """voxkern.hessian on nine components; forced through the test-only module."""
    outputs = [np.empty(SHAPE, F32) for _ in range(12)]
    if isa is None and threads is None:
        import voxkern

        voxkern.hessian(*components, *outputs)
    else:
        import _voxkern_reference

        _voxkern_reference.hessian(components, outputs, engine=isa or "auto", threads=threads or 0)
    return outputs


def rows(isa=None, threads=None):
    """(name, function returning the outputs) for every row of the table."""
    import voxkit

    vols = volumes()
    foot = footprints()
    out = []
    for vname, v in sorted(vols.items()):
        for fname, f in sorted(foot.items()):
            for mode in ("reflect", "constant", "nan", "wrap"):
                extra = {"cval": 0.5} if mode == "constant" else {}
                out.append(
                    ("average %s %s %s" % (vname, fname, mode),
                     lambda v=v, f=f, mode=mode, extra=extra: [
                         voxkit.average(v, f, mode=mode, threads=threads, **extra)]))
                out.append(
                    ("variance %s %s %s" % (vname, fname, mode),
                     lambda v=v, f=f, mode=mode, extra=extra: [
                         voxkit.variance(v, f, mode=mode, threads=threads, **extra)]))
        for kernels in ("exact", "scipy"):
            out.append(
                ("voxkit.hessian %s %s" % (vname, kernels),
                 lambda v=v, kernels=kernels: list(voxkit.hessian(v, 1.5, kernels=kernels, threads=threads))))
        out.append(
            ("voxkit.hessian %s anisotropic" % vname,
             lambda v=v: list(voxkit.hessian(v, (1.0, 2.0, 1.5), spacing=(2.0, 1.0, 1.5), mode="nearest",
                                             threads=threads))))
        out.append(
            ("hessian_eigen %s" % vname,
             lambda v=v: list(voxkit.hessian_eigen(voxkit.hessian(v, 1.5, threads=threads), threads=threads))))
        # The eigenvalues alone: the closed form, fused and on arrays, and the QR switch.
        out.append(
            ("hessian_eigenvalues %s" % vname, lambda v=v: [voxkit.hessian_eigenvalues(v, 1.5, threads=threads)]))
        out.append(
            ("hessian_eigenvalues qr %s" % vname,
             lambda v=v: [voxkit.hessian_eigenvalues(v, 1.5, solver="qr", threads=threads)]))
        out.append(
            ("structure tensor eigenvalues %s" % vname,
             lambda v=v: [voxkit.hessian_eigen(voxkit.structure_tensor(v, 1.0, 0.5, threads=threads),
                                               vectors=False, threads=threads)]))
        # The tensor and its eigenvalues in one pass each, plane by plane.
        out.append(
            ("structure_tensor %s" % vname,
             lambda v=v: list(voxkit.structure_tensor(v, 1.0, (0.5, 1.0, 0.7), mode="wrap", threads=threads))))
        out.append(
            ("features structure tensor eigenvalues %s" % vname,
             lambda v=v: [voxkit.features(v, (1.0, 2.0), ("structure_tensor_eigenvalues",), threads=threads)[0]]))
        for name in ("frangi", "sato", "meijering", "blobness"):
            out.append(
                ("%s %s" % (name, vname),
                 lambda v=v, name=name: list(getattr(voxkit, name)(v, SCALES, return_scale=True, threads=threads))))
    # 2-D images (a volume's planes one under the other): the 2x2 closed form
    # and the stack in one pass per scale.
    for vname, v in sorted(vols.items()):
        image = np.ascontiguousarray(v.reshape(-1, v.shape[-1]))
        out.append(
            ("hessian_eigen 2-D %s" % vname,
             lambda image=image: list(voxkit.hessian_eigen(voxkit.hessian(image, 1.5, threads=threads),
                                                           threads=threads))))
        out.append(
            ("features 2-D %s" % vname,
             lambda image=image: [voxkit.features(image, (1.0, 2.5), threads=threads)[0]]))
    # The stack's layouts: channels last, scales per feature, 2-D features per plane.
    for vname, v in sorted(vols.items()):
        out.append(
            ("features channels-last %s" % vname,
             lambda v=v: [voxkit.features(v, (1.0, 2.5), ["gaussian", "structure_tensor_eigenvalues"],
                                          channel_axis=-1, threads=threads)[0]]))
        out.append(
            ("features select %s" % vname,
             lambda v=v: [voxkit.features(v, select={"hessian_eigenvalues": (1.5,), "laplace": (0.8, 1.5)},
                                          threads=threads)[0]]))
        out.append(
            ("features plane_axis %s" % vname,
             lambda v=v: [voxkit.features(v, (1.0, 2.5), plane_axis=0, threads=threads)[0]]))
    # voxkern.hessian on random symmetric matrices, and on a volume's Hessian.
    six = [_uniform(3 + i, SHAPE, -1.0, 1.0) for i in range(6)]
    six[0][1, 1, 1] = np.nan
    six[4][2, 2, 2] = np.inf
    six[2][4, 5, 6] = F32(1e-42)
    zz, yz, yy, xz, xy, xx = six
    out.append(("voxkern.hessian random",
                lambda: _module_hessian([zz, yz, xz, yz, yy, xy, xz, xy, xx], isa, threads)))
    out.append(("closed-form eigenvalues random",
                lambda: [voxkit.hessian_eigen(six, order="lower", vectors=False, threads=threads)]))
    h = voxkit.hessian(vols["plain"], 2.0)
    out.append(("voxkern.hessian of a volume",
                lambda: _module_hessian([h.hzz, h.hyz, h.hxz, h.hyz, h.hyy, h.hxy, h.hxz, h.hxy, h.hxx],
                                        isa, threads)))
    for vname, v in sorted(vols.items()):
        out.append(
            ("jerman %s" % vname,
             lambda v=v: list(voxkit.jerman(v, SCALES, return_scale=True, threads=threads))))
        out.append(
            ("jerman %s 2-D" % vname,
             lambda v=v: list(voxkit.jerman(v[10], SCALES, tau=0.5, black_ridges=False, return_scale=True,
                                            threads=threads))))
    # The radius map: the scale map times each measure's float32 factor.
    for vname, v in sorted(vols.items()):
        for name in ("frangi", "sato", "blobness"):
            out.append(
                ("%s %s radius" % (name, vname),
                 lambda v=v, name=name: list(getattr(voxkit, name)(v, SCALES, spacing=(2.0, 1.0, 1.5),
                                                                   return_scale="radius", threads=threads))))
            out.append(
                ("%s %s radius 2-D" % (name, vname),
                 lambda v=v, name=name: list(getattr(voxkit, name)(v[10], SCALES, return_scale="radius",
                                                                   threads=threads))))
    # The direction at the best scale, with anisotropic spacing, 3-D and 2-D.
    for vname, v in sorted(vols.items()):
        for name in ("frangi", "sato", "meijering", "jerman"):
            out.append(
                ("%s direction %s" % (name, vname),
                 lambda v=v, name=name: list(getattr(voxkit, name)(
                     v, SCALES, spacing=(2.0, 1.0, 1.5), return_direction=True, threads=threads))))
            out.append(
                ("%s direction %s 2-D" % (name, vname),
                 lambda v=v, name=name: list(getattr(voxkit, name)(
                     v[10], SCALES, black_ridges=False, spacing=(1.0, 1.5), return_direction=True,
                     threads=threads))))
    return out


def table(isa=None, threads=None):
    """{row name: hex digest}, with voxkit's core forced to `isa` (None: the widest)."""
    from voxkit import _core

    _core.environment._force_isa(isa)
    try:
        return {name: digest(*run()) for name, run in rows(isa, threads)}
    finally:
        _core.environment._force_isa(None)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--isa", help="force an instruction set (baseline, avx2, avx512)")
    parser.add_argument("--threads", type=int, help="threads of every call (default: the package's)")
    args = parser.parse_args(argv)
    for name, value in table(args.isa, args.threads).items():
        print("%s  %s" % (value, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())

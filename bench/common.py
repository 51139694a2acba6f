"""What the benchmarks share: the example volume, timing, formatting, bit
comparison and the machine's description.

The scripts in bench/ import this module as ``common`` (their own folder is
on ``sys.path`` when they run); the examples in examples/ carry their own
copies of what they need, so that each works alone. It needs NumPy only;
the volume also needs nibabel and nilearn.

Timings on a shared machine are noisy: every benchmark times its methods
round-robin in one run and reports ratios, which move much less than the
absolute times.
"""

from __future__ import annotations

import importlib.util
import os
import platform
import statistics
import sys
import time
import tracemalloc

import numpy as np

FILL = np.float32(-999.0)  # prefill of every output: what a call must not write keeps it


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def all_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def set_threads(n):
    """voxkern reads OMP_NUM_THREADS at every call."""
    os.environ["OMP_NUM_THREADS"] = str(n)


def load_average():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "?"


def fmt_time(seconds):
    if seconds is None:
        return "–"
    if seconds >= 10:
        return "%.1f s" % seconds
    if seconds >= 1:
        return "%.2f s" % seconds
    ms = seconds * 1e3
    if ms >= 100:
        return "%.0f ms" % ms
    if ms >= 10:
        return "%.1f ms" % ms
    return "%.2f ms" % ms


def fmt_ratio(num, den):
    if num is None or den is None or den <= 0:
        return "–"
    r = num / den
    return ("%.0f×" if r >= 100 else "%.1f×" if r >= 10 else "%.2f×") % r


def median(times):
    return statistics.median(times) if times else None


class stopwatch:
    """Times the block it wraps: its wall time is ``seconds`` afterwards.

    With ``memory=True`` also ``peak``: the most memory allocated at once
    during the block, in bytes, as tracemalloc sees it (NumPy's arrays
    included)::

        with stopwatch() as watch:
            result = call()
        print(fmt_time(watch.seconds))
    """

    def __init__(self, memory=False):
        self.memory = memory
        self.seconds = self.peak = None

    def __enter__(self):
        if self.memory:
            tracemalloc.start()
            if hasattr(tracemalloc, "reset_peak"):
                tracemalloc.reset_peak()
        self._start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self._start
        if self.memory:
            self.peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
        return False


def timed(fn):
    """Seconds that one call of fn takes."""
    with stopwatch() as watch:
        fn()
    return watch.seconds


def interleaved(methods, times, measure=timed):
    """Round-robin over the methods so that load changes hit all of them.

    methods: list of (name, fn, reps); times: dict name -> list, appended to
    (a method that already holds k timings gets reps - k more) with
    measure(fn), by default the seconds of one call.
    """
    todo = {name: reps - len(times.setdefault(name, [])) for name, _, reps in methods}
    for r in range(max(list(todo.values()) + [0])):
        for name, fn, _ in methods:
            if r < todo[name]:
                times[name].append(measure(fn))
    return times


def clocked(fn):
    """Wall and CPU seconds of one call of fn, a measure for interleaved."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def wall_and_load(times):
    """The median wall time and the median CPU time per wall second of each method, from clocked timings."""
    wall = {k: median([w for w, _ in v]) for k, v in times.items()}
    load = {k: median([c / w for w, c in v]) for k, v in times.items()}
    return wall, load


def same_bits(a, b):
    """Number of values whose bits differ (0 when bit-identical); every NaN
    counts as one pattern, as IEEE leaves open which NaN an operation returns."""
    a, b = a.view(np.uint32), b.view(np.uint32)
    differ = a != b
    if differ.any():
        nan = np.isnan(a.view(np.float32)) & np.isnan(b.view(np.float32))
        differ &= ~nan
    return int(np.count_nonzero(differ))


def markdown(headers, rows):
    out = ["| " + " | ".join(headers) + " |",
           "|" + "|".join("---" if i < 2 else "---:" for i in range(len(headers))) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def machine_info(nthreads):
    import _voxkern_reference as ref  # the test-only module: built by ./dev.sh test and bench

    model = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = ["numpy " + np.__version__]
    for mod in ("scipy", "skimage"):
        try:
            versions.append("%s %s" % (mod, __import__(mod).__version__))
        except ImportError:
            versions.append("%s (not installed)" % mod)
    return [
        "- CPU: %s" % (model or platform.processor() or "unknown"),
        "- cores: %d logical (%d usable by this process); voxkern all threads = %d"
        % (os.cpu_count() or 0, all_cpus(), nthreads),
        "- instruction sets: best %s; engines %s" % (ref.best_isa(), ", ".join(ref.supported_engines())),
        "- Python %s on %s; %s" % (platform.python_version(), platform.platform(), ", ".join(versions)),
        "- load average at start: %s" % load_average(),
    ]


# ---- volumes -------------------------------------------------------------------------


def ball(radius):
    """0/1 float32 weights of the voxels within radius of the centre (extent 2 * radius + 1)."""
    z, y, x = np.mgrid[-radius:radius + 1, -radius:radius + 1, -radius:radius + 1]
    return (z * z + y * y + x * x <= radius * radius).astype(np.float32)


def tubes(size, seed=0):
    """Noise plus bright tubes of widths 1 to 4 voxels along random directions, float32 size^3."""
    rng = np.random.default_rng(seed)
    z, y, x = np.mgrid[:size, :size, :size].astype(np.float32)
    volume = rng.standard_normal((size,) * 3).astype(np.float32) * np.float32(0.2)
    for _ in range(24):
        p = rng.uniform(0, size, 3).astype(np.float32)
        d = rng.standard_normal(3).astype(np.float32)
        d /= np.linalg.norm(d)
        w = np.float32(rng.uniform(1, 4))
        rel = (z - p[0], y - p[1], x - p[2])
        along = rel[0] * d[0] + rel[1] * d[1] + rel[2] * d[2]
        dist2 = rel[0] ** 2 + rel[1] ** 2 + rel[2] ** 2 - along**2
        volume += np.exp(-dist2 / (2 * w * w)).astype(np.float32)
    return volume


MNI152_T1 = os.path.join("datasets", "data", "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz")


def mni152_t1(extra="examples"):
    """The example volume: the MNI152 T1 template (1 mm, 197 x 233 x 189) that
    nilearn ships inside its package, as float32 (z, y, x), and its voxel size
    (z, y, x) in mm.

    Read with nibabel from nilearn's package data without importing nilearn;
    nothing is downloaded. Without nilearn the script stops and names the
    extra that installs it.
    """
    import nibabel

    package = importlib.util.find_spec("nilearn")
    if package is None or not package.submodule_search_locations:
        raise SystemExit("%s: nilearn is not installed: pip install '.[%s]'" % (os.path.basename(sys.argv[0]), extra))
    image = nibabel.load(os.path.join(list(package.submodule_search_locations)[0], MNI152_T1))
    data = np.asarray(image.dataobj, dtype=np.float32).transpose(2, 1, 0)  # nibabel's (x, y, z) to (z, y, x)
    spacing = tuple(float(s) for s in image.header.get_zooms()[:3][::-1])
    return np.ascontiguousarray(data), spacing

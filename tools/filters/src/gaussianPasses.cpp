// The correlation passes (gaussianPasses.h): the kernel's form, the border
// table, the grouping of lines, and the threads. The arithmetic is in
// gaussianPasses.inc, compiled once per instruction set.
#include "gaussianPasses.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine.h"
#include "fpEnvironment.h"
#include "threads.h"

namespace vk {

namespace {

// Buffer bytes per group of lines along z or y: enough lines side by side for
// long vector loops, few enough that the buffer stays in the core's L2 cache.
constexpr std::size_t kGroupDoubles = std::size_t{1} << 17;

// The form of w[0 .. 2r], with scipy's absolute tolerance. A NaN weight
// compares false and so breaks neither symmetry, as there.
KernelForm formOf(const double* w, std::size_t r) {
    const double* c = w + r;
    bool symmetric = true;
    for (std::size_t i = 1; i <= r && symmetric; ++i)
        if (std::fabs(c[i] - c[-static_cast<std::ptrdiff_t>(i)]) > DBL_EPSILON) symmetric = false;
    if (symmetric) return KernelForm::Symmetric;
    for (std::size_t i = 1; i <= r; ++i)
        if (std::fabs(c[i] + c[-static_cast<std::ptrdiff_t>(i)]) > DBL_EPSILON) return KernelForm::General;
    return KernelForm::Antisymmetric;
}

// The line position that position i (any integer) of the extended line takes
// its value from, or -1 for cval.
std::ptrdiff_t sourceOf(std::ptrdiff_t i, std::ptrdiff_t n, BorderMode mode) {
    if (i >= 0 && i < n) return i;
    auto wrapped = [](std::ptrdiff_t a, std::ptrdiff_t period) {
        const std::ptrdiff_t m = a % period;
        return m < 0 ? m + period : m;
    };
    switch (mode) {
        case BorderMode::Constant:
            return -1;
        case BorderMode::Nearest:
            return i < 0 ? 0 : n - 1;
        case BorderMode::Wrap:
            return wrapped(i, n);
        case BorderMode::Reflect: {
            const std::ptrdiff_t m = wrapped(i, 2 * n);
            return m < n ? m : 2 * n - 1 - m;
        }
        case BorderMode::Mirror: {
            if (n == 1) return 0;
            const std::ptrdiff_t m = wrapped(i, 2 * n - 2);
            return m < n ? m : 2 * n - 2 - m;
        }
    }
    return -1;
}

// The threads' private memory of one call, allocated before any thread
// starts (so that running out of memory is reported, not thrown inside a
// worker): a block takes a free slot and gives it back when done; no more
// blocks run at once than there are threads.
class Slots {
  public:
    explicit Slots(unsigned count) : busy_(new std::atomic<bool>[count]), count_(count) {
        for (unsigned i = 0; i < count; ++i) busy_[i].store(false, std::memory_order_relaxed);
    }
    unsigned take() {
        for (;;)
            for (unsigned i = 0; i < count_; ++i)
                if (!busy_[i].exchange(true, std::memory_order_acquire)) return i;
    }
    void giveBack(unsigned slot) { busy_[slot].store(false, std::memory_order_release); }

  private:
    std::unique_ptr<std::atomic<bool>[]> busy_;
    unsigned count_;
};

}  // namespace

void correlate1d(const float* in, float* out, Extents3 ext, int axis, const double* w, std::size_t r,
                 BorderMode mode, double cval, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    const std::size_t extents[3] = {ext.nz, ext.ny, ext.nx};
    const std::size_t n = extents[axis];
    const GaussianKernels& kernels = gaussianPasses(options.isa);
    const std::size_t W = kernels.width;

    std::vector<std::ptrdiff_t> source(n + 2 * r);
    for (std::size_t k = 0; k < source.size(); ++k)
        source[k] = sourceOf(static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(r),
                             static_cast<std::ptrdiff_t>(n), mode);

    GaussianPass pass{};
    pass.in = in;
    pass.out = out;
    pass.n = n;
    pass.r = r;
    pass.w = w;
    pass.form = formOf(w, r);
    pass.source = source.data();
    pass.cval = cval;
    pass.axis = axis;
    pass.rowLength = ext.nx;

    std::size_t groups = 0, scratch = 0, perGroup = 0;
    if (axis == 2) {
        pass.lineStride = ext.nx;
        groups = ext.nz * ext.ny;
        scratch = (n + W - 1) / W * W + 2 * r;
        perGroup = n;
    } else {
        // Split each row of x positions into the fewest chunks that keep a
        // group's buffer within kGroupDoubles, lanes a multiple of W.
        const std::size_t padded = (ext.nx + W - 1) / W * W;
        std::size_t most = kGroupDoubles / (n + 2 * r) / W * W;
        if (most < W) most = W;
        const std::size_t chunks = padded ? (padded + most - 1) / most : 0;
        pass.lanes = chunks ? ((ext.nx + chunks - 1) / chunks + W - 1) / W * W : W;
        pass.chunks = chunks ? (ext.nx + pass.lanes - 1) / pass.lanes : 0;
        pass.lineStride = axis == 0 ? ext.ny * ext.nx : ext.nx;
        pass.outerStride = axis == 0 ? ext.nx : ext.ny * ext.nx;
        groups = (axis == 0 ? ext.ny : ext.nz) * pass.chunks;
        scratch = (n + 2 * r) * pass.lanes;
        perGroup = n * pass.lanes;
    }
    if (n == 0 || ext.nz * ext.ny * ext.nx == 0) groups = 0;

    // Work per output: one multiply-add per tap pair (per tap for a general
    // kernel), and the conversions in and out.
    const std::size_t taps = pass.form == KernelForm::General ? 2 * r + 1 : r + 1;
    const std::size_t work = perGroup * (taps + 2);
    const unsigned threads = threadsFor(groups * work, options.threads);
    const unsigned slots = groups ? threads : 0;
    std::vector<double> memory(slots * scratch);
    Slots pool(slots);
    parallelFor(
        groups, threads,
        [&](std::size_t begin, std::size_t end) {
            const unsigned slot = pool.take();
            kernels.groups(pass, begin, end, memory.data() + slot * scratch);
            pool.giveBack(slot);
        },
        options.control, work);
}


bool hessianPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, const HessianWeights& weights,
                   const EngineOptions& options, HessianPlaneSink& sink) {
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t r = weights.r[axis];
        if (formOf(weights.w[axis][0], r) != KernelForm::Symmetric ||
            formOf(weights.w[axis][1], r) != KernelForm::Antisymmetric ||
            formOf(weights.w[axis][2], r) != KernelForm::Symmetric)
            return false;
    }
    const DefaultFloatingPoint environment;
    const GaussianKernels& kernels = gaussianPasses(options.isa);
    const std::size_t W = kernels.width;
    const std::size_t extents[3] = {ext.nz, ext.ny, ext.nx};

    HessianPlaneJob job{};
    job.in = in;
    job.ext = ext;
    job.cval = weights.cval;
    job.divisors = weights.divisors;
    job.negate = weights.negate;
    std::vector<std::ptrdiff_t> source[3];
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t n = extents[axis], r = weights.r[axis];
        source[axis].resize(n + 2 * r);
        for (std::size_t k = 0; k < source[axis].size(); ++k)
            source[axis][k] = sourceOf(static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(r),
                                       static_cast<std::ptrdiff_t>(n), weights.mode);
        job.source[axis] = source[axis].data();
        job.r[axis] = static_cast<std::ptrdiff_t>(r);
        for (int order = 0; order < 3; ++order) job.centre[axis][order] = weights.w[axis][order] + r;
    }
    for (int order = 0; order < 3; ++order) {
        GaussianPass& pass = job.xPass[order];
        pass.n = ext.nx;
        pass.r = weights.r[2];
        pass.w = weights.w[2][order];
        pass.form = order == 1 ? KernelForm::Antisymmetric : KernelForm::Symmetric;
        pass.source = job.source[2];
        pass.cval = weights.cval;
        pass.axis = 2;
    }

    const std::size_t planes = zEnd - zBegin;
    const std::size_t plane = ext.ny * ext.nx;
    if (planes == 0 || plane == 0) return true;
    const std::size_t lineDoubles = (ext.nx + W - 1) / W * W + 2 * weights.r[2];
    // Work per output voxel: the tap pairs of the fifteen passes, their
    // conversions and the roundings.
    const std::size_t work =
        3 * (weights.r[0] + 1) + 6 * (weights.r[1] + 1) + 6 * (weights.r[2] + 1) + 30 + sink.workPerVoxel();
    const unsigned threads = threadsFor(planes * plane * work, options.threads);

    // Every thread's memory, allocated before any thread starts.
    struct Scratch {
        std::vector<double> doubles;
        std::vector<const float*> inputTaps;
        std::vector<const double*> planeTaps;
    };
    std::vector<Scratch> scratch(threads);
    for (Scratch& mine : scratch) {
        mine.doubles.resize(6 * lineDoubles + 3 * ext.ny * hessianRowStride(ext.nx) + 8);
        mine.inputTaps.resize(2 * weights.r[0] + 1);
        mine.planeTaps.resize(2 * weights.r[1] + 1);
    }
    sink.prepare(threads);
    Slots pool(threads);
    parallelFor(
        planes, threads,
        [&](std::size_t begin, std::size_t end) {
            const unsigned slot = pool.take();
            Scratch& mine = scratch[slot];
            double* planesAt = mine.doubles.data() + 6 * lineDoubles;
            planesAt += (64 - reinterpret_cast<std::uintptr_t>(planesAt) % 64) % 64 / sizeof(double);
            const HessianScratch s{mine.doubles.data(), lineDoubles, planesAt, mine.inputTaps.data(),
                                   mine.planeTaps.data()};
            for (std::size_t p = begin; p < end; ++p) {
                float* planeOut[6];
                sink.planeTargets(zBegin + p, slot, planeOut);
                kernels.hessianPlane(job, zBegin + p, planeOut, s);
                sink.planeDone(zBegin + p, slot, planeOut);
            }
            pool.giveBack(slot);
        },
        options.control, Blocks{plane * work});
    return true;
}

namespace {

// The planes straight into the caller's arrays.
class IntoArrays final : public HessianPlaneSink {
  public:
    IntoArrays(float* const out[6], std::size_t zBegin, std::size_t plane) : zBegin_(zBegin), plane_(plane) {
        for (int c = 0; c < 6; ++c) out_[c] = out[c];
    }
    void planeTargets(std::size_t z, unsigned, float* out[6]) override {
        for (int c = 0; c < 6; ++c) out[c] = out_[c] + (z - zBegin_) * plane_;
    }

  private:
    float* out_[6];
    std::size_t zBegin_, plane_;
};

}  // namespace

bool hessianPasses(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, float* const out[6],
                   const HessianWeights& weights, const EngineOptions& options) {
    IntoArrays sink(out, zBegin, ext.ny * ext.nx);
    return hessianPlanes(in, ext, zBegin, zEnd, weights, options, sink);
}

}  // namespace vk

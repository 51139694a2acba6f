// The Gaussian filters' engine (gaussianEngine.h): the kernel's form, the
// border table, the grouping of lines, the planes and the threads. The
// arithmetic is in gaussianPasses.inc, compiled once per instruction set.
#include "gaussianEngine.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine.h"
#include "fpEnvironment.h"
#include "kernels.h"
#include "planarEigen.h"
#include "slots.h"
#include "threads.h"

namespace vk {

namespace {

// Buffer bytes per group of lines along z or y: enough lines side by side for
// long vector loops, few enough that the buffer stays in the core's L2 cache.
constexpr std::size_t kGroupDoubles = std::size_t{1} << 17;

// The most bytes of z results one thread of the fused passes keeps (the
// planes computed together along z).
constexpr std::size_t kZResultBytes = std::size_t{16} << 20;

// The z results one thread may keep whatever the input's size (beyond it,
// all threads' together stay within half the input's bytes).
constexpr std::size_t kZResultFloorBytes = std::size_t{1} << 20;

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

// The threads' memory of one call of the fused passes: line buffers, z
// results, tap pointers.
struct PlaneScratch {
    std::vector<double> lines;
    std::vector<float> planes;
    std::vector<const float*> taps;
};

// The z results start this far into a page (a multiple of the cache line).
// NumPy's large arrays start just past a page boundary, and so did the kept
// planes (large blocks come from mmap): at the same offset within their
// pages, the loads of one stage and the stores of the other were taken for
// each other (a load whose address has the low 12 bits of an earlier store's
// waits for it), which cost 3.5 % of a call on one thread. Half a page away,
// they are not.
constexpr std::uintptr_t kPageBytes = 4096;
constexpr std::uintptr_t kZResultsOffset = 2048;

// The most bytes of PlaneScratch a calling thread keeps for its next call.
constexpr std::size_t kKeptScratchBytes = std::size_t{64} << 20;

// Each calling thread keeps the memory of its last call for the next one: a
// fresh allocation of a few planes per thread is paged in anew by every call
// (glibc hands large blocks back to the system when they are freed), which
// cost a 256³ call at σ = 2 on eight threads 12 ms of its 32. A call made
// while the kept memory is in use (from a progress callback) allocates its
// own. Its contents are whatever the last call left: every value is written
// before it is read.
class KeptScratch {
  public:
    KeptScratch() : mine_(!kept_.busy) {
        if (mine_) kept_.busy = true;
    }
    ~KeptScratch() {
        if (!mine_) return;
        std::size_t bytes = 0;
        for (const PlaneScratch& s : kept_.scratch)
            bytes += s.lines.capacity() * sizeof(double) + s.planes.capacity() * sizeof(float) +
                     s.taps.capacity() * sizeof(const float*);
        if (bytes > kKeptScratchBytes) std::vector<PlaneScratch>().swap(kept_.scratch);
        kept_.busy = false;
    }
    std::vector<PlaneScratch>& scratch() { return mine_ ? kept_.scratch : own_; }
    KeptScratch(const KeptScratch&) = delete;
    KeptScratch& operator=(const KeptScratch&) = delete;

  private:
    struct Kept {
        std::vector<PlaneScratch> scratch;
        bool busy = false;
    };
    static thread_local Kept kept_;
    const bool mine_;
    std::vector<PlaneScratch> own_;
};

thread_local KeptScratch::Kept KeptScratch::kept_;

}  // namespace

void correlate1d(const float* in, float* out, Extents3 ext, int axis, const double* w, std::size_t r,
                 BorderMode mode, double cval, const EngineOptions& options) {
    // An empty volume has no line to extend (and a line of no voxels has no
    // period to wrap by).
    if (ext.nz == 0 || ext.ny == 0 || ext.nx == 0) return;
    const DefaultFloatingPoint environment;
    const std::size_t extents[3] = {ext.nz, ext.ny, ext.nx};
    const std::size_t n = extents[axis];
    GaussianGroups* const groupsOf = VK_DISPATCH(gaussianGroups, options.isa);
    const std::size_t W = VK_DISPATCH(gaussianWidth, options.isa)();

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
            groupsOf(pass, begin, end, memory.data() + slot * scratch);
            pool.giveBack(slot);
        },
        options.control, work);
}


namespace {

// The border table of an axis of n positions extended by r: source[k] is the
// position that k - r copies, or -1 for cval.
std::vector<std::ptrdiff_t> sourceTable(std::size_t n, std::size_t r, BorderMode mode) {
    std::vector<std::ptrdiff_t> source(n + 2 * r);
    for (std::size_t k = 0; k < source.size(); ++k)
        source[k] = sourceOf(static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(r),
                             static_cast<std::ptrdiff_t>(n), mode);
    return source;
}

// Whether the fused passes take the kernel of this order: the Gaussian's
// form, or r = 0, where every form is the same product.
bool fusable(const double* w, std::size_t r, int order) {
    if (r == 0) return true;
    return formOf(w, r) == (order == 1 ? KernelForm::Antisymmetric : KernelForm::Symmetric);
}

}  // namespace

bool gaussianPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, const GaussianOrders& orders,
                    const GaussianKernelSet& kernels, const EngineOptions& options, GaussianSink& sink) {
    // Nothing to compute, and no line whose extension is defined.
    if (ext.nz == 0 || ext.ny == 0 || ext.nx == 0) return true;
    GaussianPlaneJob job{};
    // Which orders each axis uses, and the line buffers of the distinct
    // (dz, dy) pairs.
    unsigned used[3] = {0, 0, 0};
    for (auto& row : job.lineOf)
        for (int& l : row) l = -1;
    job.components = orders.count;
    job.smoothLine = -1;
    const bool smoothing = kernels.smooth[1] && kernels.smooth[2];
    for (int c = 0; c < orders.count; ++c) {
        const int dz = orders.order[c][0], dy = orders.order[c][1], dx = orders.order[c][2];
        if (smoothing && dz == 0 && dy == 0 && dx == 0) {
            // Its own line buffer along y, its own x pass (xPass[3]).
            job.smoothLine = job.lines++;
            job.line[c] = job.smoothLine;
            job.dx[c] = 3;
            continue;
        }
        for (int axis = 0; axis < 3; ++axis) used[axis] |= 1u << orders.order[c][axis];
        job.yOrders[dz] |= 1u << dy;
        if (job.lineOf[dz][dy] < 0) job.lineOf[dz][dy] = job.lines++;
        job.line[c] = job.lineOf[dz][dy];
        job.dx[c] = dx;
    }
    job.zOrders = used[0];
    for (int axis = 0; axis < 3; ++axis)
        for (int order = 0; order < 3; ++order)
            if ((used[axis] >> order & 1) && !fusable(kernels.w[axis][order], kernels.r[axis], order)) return false;
    if (job.smoothLine >= 0 && (!fusable(kernels.smooth[1], kernels.r[1], 0) || !fusable(kernels.smooth[2], kernels.r[2], 0)))
        return false;

    const DefaultFloatingPoint environment;
    GaussianPlane* const planeOf = VK_DISPATCH(gaussianPlane, options.isa);
    const std::size_t W = VK_DISPATCH(gaussianWidth, options.isa)();
    const std::size_t extents[3] = {ext.nz, ext.ny, ext.nx};
    job.in = in;
    job.planes = kernels.planes;
    job.ext = ext;
    job.cval = kernels.cval;
    job.divisors = kernels.divisors;
    job.negate = kernels.negate;
    std::vector<std::ptrdiff_t> source[3];
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t r = kernels.r[axis];
        source[axis] = sourceTable(extents[axis], r, kernels.mode);
        job.source[axis] = source[axis].data();
        job.r[axis] = static_cast<std::ptrdiff_t>(r);
        for (int order = 0; order < 3; ++order)
            job.centre[axis][order] = (used[axis] >> order & 1) ? kernels.w[axis][order] + r : nullptr;
    }
    for (int order = 0; order < 4; ++order) {
        GaussianPass& pass = job.xPass[order];
        pass.n = ext.nx;
        pass.r = kernels.r[2];
        pass.w = order < 3 ? kernels.w[2][order] : kernels.smooth[2];
        pass.form = order == 1 ? KernelForm::Antisymmetric : KernelForm::Symmetric;
        pass.source = job.source[2];
        pass.cval = kernels.cval;
        pass.axis = 2;
    }

    const std::size_t planes = zEnd - zBegin;
    const std::size_t plane = ext.ny * ext.nx;
    if (planes == 0 || plane == 0) return true;
    // A z kernel of the single weight 1 (a 2-D image, or no smoothing along
    // z) leaves every value as it is: the y passes read the input in place.
    job.identityZ = used[0] == 1 && kernels.r[0] == 0 && kernels.w[0][0][0] == 1.0;
    if (job.smoothLine >= 0) {
        if (!job.identityZ) return false;
        job.smoothCentre[1] = kernels.smooth[1] + kernels.r[1];
        job.smoothCentre[2] = kernels.smooth[2] + kernels.r[2];
    }
    const std::size_t lineDoubles = (ext.nx + W - 1) / W * W + 2 * kernels.r[2];
    const int zPlanes = job.identityZ ? 0 : (used[0] & 1) + (used[0] >> 1 & 1) + (used[0] >> 2 & 1);
    // Work per output voxel: the tap pairs of the passes, their conversions
    // and the roundings.
    const std::size_t work = zPlanes * (kernels.r[0] + 1) + job.lines * (kernels.r[1] + 1) +
                             orders.count * (kernels.r[2] + 1) + 5 * orders.count + sink.workPerVoxel();
    unsigned threads = threadsFor(planes * plane * work, options.threads);
    // The z results of all threads stay within half the input's bytes
    // (kZResultFloorBytes per thread at least) and kZResultBytes each.
    const std::size_t zBytes =
        std::min(kZResultBytes, std::max(kZResultFloorBytes, planes * plane * sizeof(float) / (2 * threads)));
    // Planes computed together along z, for z results of planeFloats per
    // plane and order: they share the loads of the input planes within reach
    // (2 r + k planes for k outputs, instead of 2 r + 1 for each), as long as
    // their z results stay within zBytes, and a few sweeps per thread at
    // least, so that a volume of few planes still keeps every thread busy.
    auto blockFor = [&](std::size_t planeFloats) {
        std::size_t block = zPlanes ? kPlaneBlock : 1;
        while (block > 1 && (block * zPlanes * planeFloats * sizeof(float) > zBytes || planes < 2 * block * threads))
            block /= 2;
        return block;
    };
    // A sink that takes its rows alone gets the z results in rings of rows
    // (GaussianPlaneJob::ringRows): whole planes of them went out to memory
    // and came back for the y passes, two more copies of the volume per z
    // order at 512³. One that prefers whole planes (it solves six components
    // a block of rows at a time: the rings cost it 6 % at 100³ on one
    // thread, and saved 1 % at 256³ on eight) keeps them where all threads'
    // sweeps of whole planes stay within kZResultBytes together, one plane's
    // within a thread's share (zBytes), and there are no fewer planes than
    // threads (those go in bands, below).
    const std::size_t stride = gaussianRowStride(ext.nx), wholeFloats = ext.ny * stride;
    if (!job.identityZ && sink.rowsAlone() &&
        (!sink.prefersWholePlanes() || planes < threads || zPlanes * wholeFloats * sizeof(float) > zBytes ||
         threads * blockFor(wholeFloats) * zPlanes * wholeFloats * sizeof(float) > kZResultBytes))
        job.ringRows = 2 * kernels.r[1] + kBlockOutputs;
    const std::size_t planeFloats = job.ringRows ? job.ringRows * stride : wholeFloats;
    std::size_t zBlock = blockFor(planeFloats);
    // With no z stage and rows the sink takes one by one, bands of rows of
    // every plane are the items (below); otherwise sweeps of zBlock planes.
    // A band is whole blocks of kBlockOutputs rows, about one block of
    // parallelFor's work, and a row is computed the same in any band.
    bool banded = job.identityZ && sink.rowsAlone();
    std::size_t band = kWorkPerBlock / (ext.nx * work) / kBlockOutputs * kBlockOutputs;
    if (band < 4 * kBlockOutputs) band = 4 * kBlockOutputs;
    // With rings of z results (a sink that takes its rows alone), a volume
    // of fewer planes than threads goes in bands of rows too, so that the
    // threads share its planes: each band fills its rings from its own
    // first row (the 2 r[1] rows of z results at a band's edges are computed
    // again, the same way), and a thread's scratch is still a ring, not a
    // plane. A band is a few rings tall at least.
    if (job.ringRows && planes < threads) {
        banded = true;
        zBlock = 1;
        const std::size_t tall = (4 * job.ringRows + kBlockOutputs - 1) / kBlockOutputs * kBlockOutputs;
        if (band < tall) band = tall;
    }
    const std::size_t perPlane = (ext.ny + band - 1) / band;
    // No scratch for a thread that would get no item.
    const std::size_t items = banded ? planes * perPlane : (planes + zBlock - 1) / zBlock;
    if (items < threads) threads = static_cast<unsigned>(items);

    // Every thread's memory, allocated before any thread starts.
    const std::size_t stagingFloats =
        job.ringRows ? (2 * kernels.r[0] + zBlock) * gaussianStagingStride(ext.nx) : 0;
    KeptScratch kept;
    std::vector<PlaneScratch>& scratch = kept.scratch();
    scratch.resize(threads);
    for (PlaneScratch& mine : scratch) {
        mine.lines.resize(kBlockOutputs * job.lines * lineDoubles);
        mine.planes.resize(zBlock * zPlanes * planeFloats + stagingFloats + kPageBytes / sizeof(float));
        mine.taps.resize(job.ringRows ? 2 * (2 * kernels.r[0] + zBlock) + 2 * kernels.r[1] + kBlockOutputs
                                      : 2 * std::max(kernels.r[0], kernels.r[1]) + kPlaneBlock);
    }
    // A thread's scratch: its line buffers, its z results (zBlock planes,
    // or rings, per z order) and the staging rows.
    auto scratchOf = [&](PlaneScratch& mine) {
        GaussianScratch s{mine.lines.data(), lineDoubles, {nullptr, nullptr, nullptr}, mine.taps.data(), nullptr};
        float* planesAt = mine.planes.data();
        planesAt += (kPageBytes + kZResultsOffset - reinterpret_cast<std::uintptr_t>(planesAt) % kPageBytes) %
                    kPageBytes / sizeof(float);
        for (int order = 0; order < 3; ++order) {
            if (job.identityZ || !(used[0] >> order & 1)) continue;
            s.planes[order] = planesAt;
            planesAt += zBlock * planeFloats;
        }
        if (job.ringRows) s.staging = planesAt;
        return s;
    };
    sink.prepare(threads);
    Slots pool(threads);
    if (banded) {
        // Bands of rows, so that the threads share a 2-D image, or a plane
        // too large for one thread's z results.
        parallelFor(
            planes * perPlane, threads,
            [&](std::size_t begin, std::size_t end) {
                const unsigned slot = pool.take();
                const GaussianScratch s = scratchOf(scratch[slot]);
                for (std::size_t item = begin; item < end; ++item) {
                    const std::size_t y = item % perPlane * band;
                    planeOf(job, zBegin + item / perPlane, 1, sink, slot, s, y, std::min(ext.ny, y + band));
                }
                pool.giveBack(slot);
            },
            options.control, Blocks{band * ext.nx * work});
        return true;
    }
    parallelFor(
        planes, threads,
        [&](std::size_t begin, std::size_t end) {
            const unsigned slot = pool.take();
            const GaussianScratch s = scratchOf(scratch[slot]);
            for (std::size_t p = begin; p < end; p += zBlock)
                planeOf(job, zBegin + p, end - p < zBlock ? end - p : zBlock, sink, slot, s, 0, ext.ny);
            pool.giveBack(slot);
        },
        options.control, Blocks{plane * work, zBlock});
    return true;
}

const GaussianOrders kHessianOrders = {6, {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}};

namespace {

// The rows straight into the caller's arrays.
class IntoArrays final : public GaussianSink {
  public:
    IntoArrays(float* const out[], int count, std::size_t zBegin, std::size_t ny, std::size_t nx)
        : count_(count), zBegin_(zBegin), ny_(ny), nx_(nx) {
        for (int c = 0; c < count; ++c) out_[c] = out[c];
    }
    void rowTargets(std::size_t z, std::size_t y, unsigned, float* out[]) override {
        for (int c = 0; c < count_; ++c) out[c] = out_[c] + ((z - zBegin_) * ny_ + y) * nx_;
    }
    bool rowsAlone() const override { return true; }

  private:
    float* out_[kMaxGaussianComponents];
    int count_;
    std::size_t zBegin_, ny_, nx_;
};

// Each row's components in the slot's rows, combined into one output row.
class CombinedRows final : public GaussianSink {
  public:
    CombinedRows(RowCombine* combine, int count, float* out, std::size_t zBegin, std::size_t ny,
                 std::size_t nx)
        : combine_(combine), count_(count), out_(out), zBegin_(zBegin), ny_(ny), nx_(nx) {}
    std::size_t workPerVoxel() const override { return 2 * count_; }
    void prepare(unsigned slots) override { rows_.assign(std::size_t{slots} * count_ * nx_, 0.0f); }
    void rowTargets(std::size_t, std::size_t, unsigned slot, float* out[]) override {
        for (int c = 0; c < count_; ++c) out[c] = rows_.data() + (std::size_t{slot} * count_ + c) * nx_;
    }
    void rowDone(std::size_t z, std::size_t y, unsigned, float* const rows[]) override {
        combine_(rows, count_, out_ + ((z - zBegin_) * ny_ + y) * nx_, nx_);
    }
    bool rowsAlone() const override { return true; }

  private:
    RowCombine* combine_;
    int count_;
    float* out_;
    std::size_t zBegin_, ny_, nx_;
    std::vector<float> rows_;
};

}  // namespace

bool gaussianComponents(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                        const GaussianOrders& orders, const GaussianKernelSet& kernels, float* const out[],
                        const EngineOptions& options) {
    IntoArrays sink(out, orders.count, zBegin, ext.ny, ext.nx);
    return gaussianPlanes(in, ext, zBegin, zEnd, orders, kernels, options, sink);
}

bool combinedRows(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, const GaussianOrders& orders,
                  const GaussianKernelSet& kernels, RowStep step, float* out, const EngineOptions& options) {
    RowCombine* const combine = step == RowStep::Magnitude ? VK_DISPATCH(gradientMagnitudeRow, options.isa)
                                                           : VK_DISPATCH(sumRow, options.isa);
    CombinedRows sink(combine, orders.count, out, zBegin, ext.ny, ext.nx);
    return gaussianPlanes(in, ext, zBegin, zEnd, orders, kernels, options, sink);
}

namespace {

// The six components of a block of kBlockOutputs rows in the slot's rows;
// each finished block solved into the values (and the vectors, when asked:
// without them the solver skips their work). The solvers' bits do not
// depend on where a range starts or ends (the lanes give the scalar
// solver's, the closed form pads a batch), so a block is solved as a
// plane's part would be. A block's rows come one after the other from one
// thread, from a multiple of kBlockOutputs (bands are whole blocks) to the
// next or to the plane's end.
class EigenPlanes final : public GaussianSink {
  public:
    EigenPlanes(float* const values[3], float* const* vectors, std::size_t zBegin, std::size_t ny, std::size_t nx,
                Isa isa, bool closedForm)
        : zBegin_(zBegin), plane_(ny * nx), nx_(nx), isa_(isa), closedForm_(closedForm && !vectors) {
        for (int e = 0; e < 3; ++e) values_[e] = values[e];
        for (int v = 0; v < 9; ++v) vectors_[v] = vectors ? vectors[v] : nullptr;
    }
    std::size_t workPerVoxel() const override { return closedForm_ ? 32 : 64; }
    bool rowsAlone() const override { return true; }
    bool prefersWholePlanes() const override { return true; }
    void prepare(unsigned slots) override {
        memory_.assign(std::size_t{slots} * kHessianInputs * kBlockOutputs * nx_, 0.0f);
    }
    void rowTargets(std::size_t, std::size_t y, unsigned slot, float* out[]) override {
        for (int c = 0; c < kHessianInputs; ++c) out[c] = block(slot, c) + y % kBlockOutputs * nx_;
    }
    void rowDone(std::size_t z, std::size_t y, unsigned slot, float* const[]) override {
        if ((y + 1) % kBlockOutputs && y + 1 < plane_ / nx_) return;
        const std::size_t first = y - y % kBlockOutputs, offset = (z - zBegin_) * plane_ + first * nx_;
        HessianArrays arrays;
        for (int c = 0; c < kHessianInputs; ++c) arrays.in[c] = block(slot, c);
        for (int e = 0; e < 3; ++e) arrays.out[eigenvalueOutput(e)] = values_[e] + offset;
        for (int v = 0; v < 9; ++v) arrays.out[3 + v] = vectors_[v] ? vectors_[v] + offset : nullptr;
        hessianEigenRange(arrays, 0, (y + 1 - first) * nx_, isa_, closedForm_);
    }

  private:
    float* block(unsigned slot, int c) {
        return memory_.data() + (std::size_t{slot} * kHessianInputs + c) * kBlockOutputs * nx_;
    }
    float* values_[3];
    float* vectors_[9];
    std::size_t zBegin_, plane_, nx_;
    Isa isa_;
    bool closedForm_;
    std::vector<float> memory_;
};

}  // namespace

bool hessianEigenPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                        const GaussianKernelSet& kernels, float* const values[3], float* const* vectors,
                        const EngineOptions& options) {
    EigenPlanes sink(values, vectors, zBegin, ext.ny, ext.nx, options.isa, options.closedFormEigenvalues);
    return gaussianPlanes(in, ext, zBegin, zEnd, kHessianOrders, kernels, options, sink);
}

namespace {

const GaussianOrders kFeatureOrders = {9,
                                       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1},
                                        {0, 1, 1}, {0, 0, 2}}};

// The gradient's rows into its targets or the slot's rows, the Hessian's into
// the slot's blocks of kBlockOutputs rows; each row combined, each block
// solved (as EigenPlanes).
class FeatureRows final : public GaussianSink {
  public:
    FeatureRows(const FeatureTargets& targets, std::size_t zBegin, std::size_t ny, std::size_t nx, Isa isa,
                bool closedForm)
        : t_(targets), zBegin_(zBegin), ny_(ny), nx_(nx), isa_(isa), closedForm_(closedForm),
          magnitude_(VK_DISPATCH(gradientMagnitudeRow, isa)), sum_(VK_DISPATCH(sumRow, isa)) {}
    std::size_t workPerVoxel() const override { return t_.values[0] ? 40 : 8; }
    bool rowsAlone() const override { return true; }
    bool prefersWholePlanes() const override { return true; }
    void prepare(unsigned slots) override {
        perSlot_ = (3 + kHessianInputs * kBlockOutputs) * nx_;
        memory_.assign(std::size_t{slots} * perSlot_, 0.0f);
    }
    void rowTargets(std::size_t z, std::size_t y, unsigned slot, float* out[]) override {
        float* mine = memory_.data() + std::size_t{slot} * perSlot_;
        const std::size_t at = ((z - zBegin_) * ny_ + y) * nx_;
        for (int a = 0; a < 3; ++a) out[a] = t_.gradient[a] ? t_.gradient[a] + at : mine + a * nx_;
        for (int c = 0; c < kHessianInputs; ++c) out[3 + c] = hessian(slot, c) + y % kBlockOutputs * nx_;
    }
    // Each row combined and solved (EigenPlanes: the same bits as a plane's).
    void rowDone(std::size_t z, std::size_t y, unsigned slot, float* const rows[]) override {
        const std::size_t at = ((z - zBegin_) * ny_ + y) * nx_;
        if (t_.magnitude) magnitude_(rows, 3, t_.magnitude + at, nx_);
        if (t_.laplace) {
            const float* const diagonal[3] = {rows[3 + kHzz], rows[3 + kHyy], rows[3 + kHxx]};
            sum_(diagonal, 3, t_.laplace + at, nx_);
        }
        if (!t_.values[0] || ((y + 1) % kBlockOutputs && y + 1 < ny_)) return;
        const std::size_t first = y - y % kBlockOutputs;
        HessianArrays arrays{};
        for (int c = 0; c < kHessianInputs; ++c) arrays.in[c] = hessian(slot, c);
        for (int e = 0; e < 3; ++e)
            arrays.out[eigenvalueOutput(e)] = t_.values[e] + ((z - zBegin_) * ny_ + first) * nx_;
        hessianEigenRange(arrays, 0, (y + 1 - first) * nx_, isa_, closedForm_);
    }

  private:
    float* hessian(unsigned slot, int c) {
        return memory_.data() + std::size_t{slot} * perSlot_ + (3 + c * kBlockOutputs) * nx_;
    }
    FeatureTargets t_;
    std::size_t zBegin_, ny_, nx_, perSlot_ = 0;
    Isa isa_;
    bool closedForm_;
    RowCombine* magnitude_;
    RowCombine* sum_;
    std::vector<float> memory_;
};

}  // namespace

bool featurePlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                   const GaussianKernelSet& kernels, const FeatureTargets& targets, const EngineOptions& options) {
    FeatureRows sink(targets, zBegin, ext.ny, ext.nx, options.isa, options.closedFormEigenvalues);
    return gaussianPlanes(in, ext, zBegin, zEnd, kFeatureOrders, kernels, options, sink);
}

namespace {

// The 2-D stack's components (planarFeaturePlanes), by their index in the
// full list of six.
enum PlanarPart { kSmooth, kGy, kGx, kHyy, kHxy, kHxx, kPlanarParts };
const int kPlanarOrders[kPlanarParts][3] = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}};

// The components of one row into the targets or the slot's rows; each
// finished row combined and solved right away.
class PlanarFeatureRows final : public GaussianSink {
  public:
    PlanarFeatureRows(const PlanarFeatureTargets& targets, const int (&at)[kPlanarParts], std::size_t zBegin,
                      std::size_t ny, std::size_t nx, Isa isa)
        : t_(targets), zBegin_(zBegin), ny_(ny), nx_(nx), magnitude_(VK_DISPATCH(gradientMagnitudeRow, isa)),
          sum_(VK_DISPATCH(sumRow, isa)), solve_(VK_DISPATCH(planarEigenRange, isa)) {
        for (int p = 0; p < kPlanarParts; ++p) at_[p] = at[p];
    }
    std::size_t workPerVoxel() const override { return t_.values[0] ? 12 : 4; }
    bool rowsAlone() const override { return true; }
    void prepare(unsigned slots) override { memory_.assign(std::size_t{slots} * kPlanarParts * nx_, 0.0f); }
    void rowTargets(std::size_t z, std::size_t y, unsigned slot, float* out[]) override {
        float* mine = memory_.data() + std::size_t{slot} * kPlanarParts * nx_;
        const std::size_t row = ((z - zBegin_) * ny_ + y) * nx_;
        float* const direct[kPlanarParts] = {t_.smooth, t_.gradient[0], t_.gradient[1], nullptr, nullptr, nullptr};
        for (int p = 0; p < kPlanarParts; ++p)
            if (at_[p] >= 0) out[at_[p]] = direct[p] ? direct[p] + row : mine + p * nx_;
    }
    void rowDone(std::size_t z, std::size_t y, unsigned, float* const rows[]) override {
        const std::size_t row = ((z - zBegin_) * ny_ + y) * nx_;
        if (t_.magnitude) {
            const float* const gradient[2] = {rows[at_[kGy]], rows[at_[kGx]]};
            magnitude_(gradient, 2, t_.magnitude + row, nx_);
        }
        if (t_.laplace) {
            const float* const diagonal[2] = {rows[at_[kHyy]], rows[at_[kHxx]]};
            sum_(diagonal, 2, t_.laplace + row, nx_);
        }
        if (t_.values[0]) {
            PlanarArrays arrays{{rows[at_[kHyy]], rows[at_[kHxy]], rows[at_[kHxx]]},
                                {t_.values[0] + row, t_.values[1] + row},
                                nullptr};
            solve_(arrays, 0, nx_);
        }
    }

  private:
    PlanarFeatureTargets t_;
    int at_[kPlanarParts];
    std::size_t zBegin_, ny_, nx_;
    RowCombine* magnitude_;
    RowCombine* sum_;
    PlanarEigenFunction* solve_;
    std::vector<float> memory_;
};

}  // namespace

bool planarFeaturePlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                         const GaussianKernelSet& kernels, const PlanarFeatureTargets& targets,
                         const EngineOptions& options) {
    if (kernels.r[0] != 0 || !kernels.w[0][0] || kernels.w[0][0][0] != 1.0) return false;
    const bool wanted[kPlanarParts] = {
        targets.smooth != nullptr,
        targets.magnitude || targets.gradient[0],
        targets.magnitude || targets.gradient[1],
        targets.laplace || targets.values[0],
        targets.values[0] != nullptr,
        targets.laplace || targets.values[0],
    };
    GaussianOrders orders{};
    int at[kPlanarParts];
    float divisors[kPlanarParts];
    for (int p = 0; p < kPlanarParts; ++p) {
        at[p] = -1;
        if (!wanted[p]) continue;
        at[p] = orders.count;
        if (kernels.divisors) divisors[orders.count] = kernels.divisors[p];
        for (int a = 0; a < 3; ++a) orders.order[orders.count][a] = kPlanarOrders[p][a];
        ++orders.count;
    }
    if (!orders.count) return true;
    GaussianKernelSet used = kernels;
    if (kernels.divisors) used.divisors = divisors;
    PlanarFeatureRows sink(targets, at, zBegin, ext.ny, ext.nx, options.isa);
    return gaussianPlanes(in, ext, zBegin, zEnd, orders, used, options, sink);
}

namespace {

const GaussianOrders kGradientOrders = {3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
const GaussianOrders kSmoothOrder = {1, {{0, 0, 0}}};

// The bytes of product and smoothed planes a structure tensor may keep
// whatever the volume's size (at most half the input's beyond it).
constexpr std::size_t kTensorSlabBytes = std::size_t{16} << 20;

// The gradient axes (z = 0, y = 1, x = 2) of each tensor component, in
// hessianLayout.h's order: the product is g[b] * g[a].
const int kTensorPairs[kHessianInputs][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}};

// Whether gaussianPlanes takes these kernels for these orders.
bool fusedKernels(const GaussianOrders& orders, const GaussianKernelSet& kernels) {
    for (int c = 0; c < orders.count; ++c)
        for (int axis = 0; axis < 3; ++axis) {
            const int order = orders.order[c][axis];
            if (!fusable(kernels.w[axis][order], kernels.r[axis], order)) return false;
        }
    return true;
}

// The gradient's rows in the slot's rows; each finished row's six products
// into the ring plane of its position.
class ProductRows final : public GaussianSink {
  public:
    ProductRows(float* ring, const int* slotOf, std::size_t ny, std::size_t nx)
        : ring_(ring), slotOf_(slotOf), plane_(ny * nx), nx_(nx) {}
    std::size_t workPerVoxel() const override { return 6; }
    void prepare(unsigned slots) override { rows_.assign(std::size_t{slots} * 3 * nx_, 0.0f); }
    void rowTargets(std::size_t, std::size_t, unsigned slot, float* out[]) override {
        for (int a = 0; a < 3; ++a) out[a] = rows_.data() + (std::size_t{slot} * 3 + a) * nx_;
    }
    void rowDone(std::size_t z, std::size_t y, unsigned, float* const rows[]) override {
        float* products = ring_ + static_cast<std::size_t>(slotOf_[z]) * kHessianInputs * plane_ + y * nx_;
        for (int c = 0; c < kHessianInputs; ++c) {
            const float* gb = rows[kTensorPairs[c][1]];
            const float* ga = rows[kTensorPairs[c][0]];
            float* p = products + c * plane_;
            for (std::size_t x = 0; x < nx_; ++x) p[x] = gb[x] * ga[x];
        }
    }
    bool rowsAlone() const override { return true; }

  private:
    float* ring_;
    const int* slotOf_;
    std::size_t plane_, nx_;
    std::vector<float> rows_;
};

}  // namespace

namespace {

// Where the rows of a band of the volume (a volume of its own, of rows
// first .. first + ny - 1 of every plane of the whole) go: rows begin .. end
// - 1 of the band to rows first + begin .. of the targets' planes, of
// `rows` rows each; the others, the reach of the kernels, nowhere.
struct TensorRows {
    std::size_t first, begin, end, rows;
};

// The smoothed rows of one component of a band into the targets' planes
// (or a slab of the band's planes, for the eigenvalues: then as they are).
class BandInto final : public GaussianSink {
  public:
    BandInto(float* target, std::size_t zBegin, const TensorRows& rows, std::size_t nx, bool whole)
        : target_(target), zBegin_(zBegin), rows_(rows), nx_(nx), whole_(whole) {}
    void prepare(unsigned slots) override { spare_.assign(std::size_t{slots} * nx_, 0.0f); }
    void rowTargets(std::size_t z, std::size_t y, unsigned slot, float* out[]) override {
        if (whole_)
            out[0] = target_ + ((z - zBegin_) * rows_.rows + y) * nx_;
        else if (y < rows_.begin || y >= rows_.end)
            out[0] = spare_.data() + std::size_t{slot} * nx_;
        else
            out[0] = target_ + ((z - zBegin_) * rows_.rows + rows_.first + y) * nx_;
    }
    bool rowsAlone() const override { return true; }

  private:
    float* target_;
    std::size_t zBegin_;
    TensorRows rows_;
    std::size_t nx_;
    bool whole_;
    std::vector<float> spare_;
};

// The ring's share of the slab's bytes: product planes (six per position)
// and, for the eigenvalues, the slab's smoothed planes (six per plane).
struct TensorSlab {
    std::size_t slab, capacity;
};
TensorSlab tensorSlab(std::size_t nz, std::size_t plane, std::size_t R, bool values, const EngineOptions& options) {
    const std::size_t budget = std::max(nz / 2, kTensorSlabBytes / (plane * sizeof(float)));
    const std::size_t perPlane = kHessianInputs * (values ? 2 : 1);
    std::size_t slab = budget > kHessianInputs * 2 * R ? (budget - kHessianInputs * 2 * R) / perPlane : 1;
    // A plane of each slab for every thread the gradient would take.
    const std::size_t busy = threadsFor(nz * plane * 16, options.threads);
    slab = std::min(nz, std::max({slab, std::size_t{busy}, std::size_t{1}}));
    return {slab, std::min(nz, slab + 2 * R)};
}

// The ring, the slab's smoothed planes and the tables of one call of
// tensorSlabs. A band of rows takes fresh ones: kept from one band to the
// next, they raised the peak of structure_tensor at (2, 4096, 4100) on
// eight threads from 74 to 126 MiB.
struct TensorScratch {
    std::vector<float> ring, smoothed;
    std::vector<int> slotOf;
    std::vector<std::size_t> positionOf;
    std::vector<const float*> planes;
    std::vector<char> needed;
};

// structureTensorPlanes of a volume (the whole, or a band of its rows:
// `rows`), slab by slab of planes.
void tensorSlabs(const float* in, Extents3 ext, const GaussianKernelSet& inner, const GaussianKernelSet& outer,
                 const TensorTargets& targets, const TensorRows& rows, const EngineOptions& options,
                 TensorScratch& scratch) {
    const std::size_t nz = ext.nz, plane = ext.ny * ext.nx;
    const bool values = targets.values[0] != nullptr;
    const bool whole = rows.first == 0 && rows.begin == 0 && rows.end == ext.ny && rows.rows == ext.ny;
    const std::size_t R = outer.r[0];
    const std::vector<std::ptrdiff_t> source = sourceTable(nz, R, outer.mode);
    const TensorSlab shape = tensorSlab(nz, plane, R, values, options);
    const std::size_t slab = shape.slab, capacity = shape.capacity;
    const std::size_t targetPlane = rows.rows * ext.nx;
    std::vector<float>& ring = scratch.ring;
    std::vector<float>& smoothed = scratch.smoothed;
    ring.resize(capacity * kHessianInputs * plane);
    smoothed.resize(values ? slab * kHessianInputs * plane : 0);
    std::vector<int>& slotOf = scratch.slotOf;
    std::vector<std::size_t>& positionOf = scratch.positionOf;
    std::vector<const float*>& planes = scratch.planes;
    std::vector<char>& needed = scratch.needed;
    slotOf.assign(nz, -1);
    positionOf.assign(capacity, nz);
    planes.assign(nz, nullptr);
    needed.assign(nz, 0);
    ProductRows products(ring.data(), slotOf.data(), ext.ny, ext.nx);

    for (std::size_t z0 = 0; z0 < nz; z0 += slab) {
        if (stopRequested(options.control)) return;
        const std::size_t z1 = std::min(nz, z0 + slab);
        std::fill(needed.begin(), needed.end(), 0);
        for (std::size_t k = z0; k < z1 + 2 * R; ++k)
            if (source[k] >= 0) needed[static_cast<std::size_t>(source[k])] = 1;
        // Ring slots of positions no longer read are free; the positions
        // read and not in the ring take them.
        std::vector<int> free;
        for (std::size_t s = 0; s < capacity; ++s) {
            if (positionOf[s] < nz && !needed[positionOf[s]]) {
                slotOf[positionOf[s]] = -1;
                positionOf[s] = nz;
            }
            if (positionOf[s] == nz) free.push_back(static_cast<int>(s));
        }
        // The products of each run of missing positions, one call each.
        for (std::size_t p = 0; p < nz;) {
            if (!needed[p] || slotOf[p] >= 0) {
                ++p;
                continue;
            }
            std::size_t q = p;
            for (; q < nz && needed[q] && slotOf[q] < 0; ++q) {
                slotOf[q] = free.back();
                positionOf[static_cast<std::size_t>(free.back())] = q;
                free.pop_back();
            }
            gaussianPlanes(in, ext, p, q, kGradientOrders, inner, options, products);
            p = q;
        }
        if (stopRequested(options.control)) return;
        // Each product smoothed, plane by plane of the slab, from the ring.
        for (int c = 0; c < kHessianInputs; ++c) {
            for (std::size_t p = 0; p < nz; ++p)
                planes[p] = slotOf[p] < 0 ? nullptr
                                          : ring.data() + (static_cast<std::size_t>(slotOf[p]) * kHessianInputs + c) * plane;
            GaussianKernelSet smoothing = outer;
            smoothing.divisors = nullptr;
            smoothing.negate = false;
            smoothing.planes = planes.data();
            if (values) {
                BandInto sink(smoothed.data() + c * slab * plane, z0, TensorRows{0, 0, ext.ny, ext.ny}, ext.nx, true);
                gaussianPlanes(ring.data(), ext, z0, z1, kSmoothOrder, smoothing, options, sink);
            } else {
                BandInto sink(targets.tensor[c] + z0 * targetPlane, z0, rows, ext.nx, whole);
                gaussianPlanes(ring.data(), ext, z0, z1, kSmoothOrder, smoothing, options, sink);
            }
        }
        if (!values) continue;
        if (stopRequested(options.control)) return;
        // The slab's rows begin .. end - 1 solved, plane by plane (all the
        // slab at once for the whole volume).
        const std::size_t count = rows.end - rows.begin;
        for (std::size_t z = z0; z < (whole ? z0 + 1 : z1); ++z) {
            HessianArrays arrays{};
            for (int c = 0; c < kHessianInputs; ++c)
                arrays.in[c] = smoothed.data() + c * slab * plane + (z - z0) * plane + rows.begin * ext.nx;
            for (int e = 0; e < 3; ++e)
                arrays.out[eigenvalueOutput(e)] = targets.values[e] + z * targetPlane + (rows.first + rows.begin) * ext.nx;
            hessianEigenvalues(arrays, whole ? (z1 - z0) * plane : count * ext.nx, options);
        }
    }
}

}  // namespace

bool structureTensorPlanes(const float* in, Extents3 ext, const GaussianKernelSet& inner,
                           const GaussianKernelSet& outer, const TensorTargets& targets,
                           const EngineOptions& options) {
    if (!fusedKernels(kGradientOrders, inner) || !fusedKernels(kSmoothOrder, outer)) return false;
    const std::size_t nz = ext.nz, ny = ext.ny, nx = ext.nx, plane = ny * nx;
    if (nz == 0 || plane == 0) return true;
    const DefaultFloatingPoint environment;
    // Slabs of output planes: the products of the positions a slab's
    // smoothing reads (its planes and R beyond each side, through the
    // border table) are in the ring, and its smoothed components too when
    // the eigenvalues are asked for. The ring and the slab stay within half
    // the input's bytes or kTensorSlabBytes, whichever is more, and a slab
    // has a plane for each thread at least: slabs of many planes let the
    // gradient's z stage share its loads (kPlaneBlock) and keep the threads
    // busy.
    const bool values = targets.values[0] != nullptr;
    const TensorSlab whole = tensorSlab(nz, plane, outer.r[0], values, options);
    const std::size_t wholeFloats = (whole.capacity + (values ? whole.slab : 0)) * kHessianInputs * plane;
    // A volume of few large planes, whose ring would exceed that, goes in
    // bands of rows instead: each band a volume of its own with the
    // rows its outputs' kernels reach (h beyond each side; at the faces the
    // band ends there and takes the border as the whole volume does), copied
    // out of the input, its ring a band's planes. Not with "wrap", whose
    // rows beyond a face are those of the other end.
    const std::size_t h = inner.r[1] + outer.r[1];
    const std::size_t budget = std::max(nz * plane / 2, kTensorSlabBytes / sizeof(float));
    if (wholeFloats > budget && outer.mode != BorderMode::Wrap) {
        const std::size_t perRow = (whole.capacity + (values ? whole.slab : 0)) * kHessianInputs * nx + nz * nx;
        const std::size_t fit = budget / perRow;
        if (fit > 2 * h && fit - 2 * h >= 4 * h && fit - 2 * h < ny) {
            const std::size_t band = fit - 2 * h;
            std::vector<float> rows(nz * (band + 2 * h) * nx);
            for (std::size_t y0 = 0; y0 < ny; y0 += band) {
                TensorScratch scratch;
                if (stopRequested(options.control)) return true;
                const std::size_t y1 = std::min(ny, y0 + band);
                const std::size_t a = y0 > h ? y0 - h : 0, b = std::min(ny, y1 + h);
                for (std::size_t z = 0; z < nz; ++z)
                    std::copy(in + z * plane + a * nx, in + z * plane + b * nx, rows.data() + z * (b - a) * nx);
                tensorSlabs(rows.data(), Extents3{nz, b - a, nx}, inner, outer, targets,
                            TensorRows{a, y0 - a, y1 - a, ny}, options, scratch);
            }
            return true;
        }
    }
    TensorScratch scratch;
    tensorSlabs(in, ext, inner, outer, targets, TensorRows{0, 0, ny, ny}, options, scratch);
    return true;
}

namespace {

// The 2-D tensor's stage (planarTensorValues) goes down each band in steps
// of at least kTensorStep rows (and at least r): a step's products over its
// rows and the reach, their smoothings and its eigenvalues stay in the
// cache. A step's eigenvalues are stored into the gradient once the next
// step has read its rows.
constexpr std::size_t kTensorStep = 4 * kBlockOutputs;

// One step's smoothed products: those of gy * gy and gy * gx into the slot's
// rows, gx * gx's row by row, each row solved as soon as its third is done,
// into the slot's eigenvalue rows given by startStep.
class PlanarTensorRows final : public GaussianSink {
  public:
    PlanarTensorRows(std::size_t step, std::size_t nx, Isa isa)
        : step_(step), nx_(nx), solve_(VK_DISPATCH(planarEigenRange, isa)) {}
    void prepare(unsigned slots) override {
        perSlot_ = (2 * step_ + 1) * nx_;
        memory_.assign(std::size_t{slots} * perSlot_, 0.0f);
        values_.assign(slots, nullptr);
    }
    // The next step's eigenvalues: rows of values[0] at `values`, then as
    // many of values[1].
    void startStep(unsigned slot, float* values) { values_[slot] = values; }
    void rowTargets(std::size_t z, std::size_t y, unsigned slot, float* out[]) override {
        float* mine = memory_.data() + std::size_t{slot} * perSlot_;
        out[0] = mine + (z < 2 ? (z * step_ + y) * nx_ : 2 * step_ * nx_);
    }
    void rowDone(std::size_t z, std::size_t y, unsigned slot, float* const rows[]) override {
        if (z != 2) return;
        const float* mine = memory_.data() + std::size_t{slot} * perSlot_;
        float* values = values_[slot];
        PlanarArrays arrays{{mine + y * nx_, mine + (step_ + y) * nx_, rows[0]},
                            {values + y * nx_, values + (step_ + y) * nx_},
                            nullptr};
        solve_(arrays, 0, nx_);
    }

  private:
    std::size_t step_, nx_, perSlot_ = 0;
    PlanarEigenFunction* solve_;
    std::vector<float> memory_;
    std::vector<float*> values_;
};

}  // namespace

bool planarTensorValues(float* const gradient[2], std::size_t ny, std::size_t nx, const GaussianKernelSet& kernels,
                        const EngineOptions& options) {
    if (ny == 0 || nx == 0) return true;
    for (int axis = 1; axis < 3; ++axis)
        if (!fusable(kernels.w[axis][0], kernels.r[axis], 0)) return false;
    const DefaultFloatingPoint environment;
    GaussianPlane* const planeOf = VK_DISPATCH(gaussianPlane, options.isa);
    RowCombine* const product = VK_DISPATCH(productRow, options.isa);
    const std::size_t W = VK_DISPATCH(gaussianWidth, options.isa)();
    const std::size_t r = kernels.r[1];
    const std::vector<std::ptrdiff_t> ySource = sourceTable(ny, r, kernels.mode);
    const std::vector<std::ptrdiff_t> xSource = sourceTable(nx, kernels.r[2], kernels.mode);
    // Work per pixel: the products, the two passes of each, the solve.
    const std::size_t work = 3 + 3 * (r + 1) + 3 * (kernels.r[2] + 1) + 15 + 12;
    const unsigned threads = threadsFor(ny * nx * work, options.threads);
    const std::size_t step = (std::max(kTensorStep, r) + kTensorStep - 1) / kTensorStep * kTensorStep;
    // Bands of whole steps, about a block of parallelFor's work and at least
    // 16 (r + 1) rows. A band reads the rows within r of its own (their
    // source rows, per mode); those of other bands are kept aside first: the
    // first and last r + 1 rows of each band (a quarter of an image at
    // most), which hold every row another band reads (one reflection at
    // most: with two bands or more, ny exceeds 2 r + 2), and those a band
    // reads of its own after storing its eigenvalues there ("wrap": its
    // first rows, at the image's end).
    std::size_t band = std::max(kWorkPerBlock / (nx * work), 16 * (r + 1));
    band = (band + step - 1) / step * step;
    if (band >= ny) band = ny;
    const std::size_t bands = (ny + band - 1) / band;
    const std::size_t kept = std::min(band, r + 1);
    // Written before it is read, so not cleared: a vector's zeros would be
    // a serial pass over it.
    const std::unique_ptr<float[]> aside(new float[bands * 4 * kept * nx]);
    const auto keptRows = [&](std::size_t b, int c, int last) {
        return aside.get() + ((b * 2 + static_cast<std::size_t>(c)) * 2 + static_cast<std::size_t>(last)) * kept * nx;
    };
    const auto sizeOf = [&](std::size_t b) { return std::min(ny, (b + 1) * band) - b * band; };
    parallelFor(
            bands, threads,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t b = begin; b < end; ++b) {
                    const std::size_t lo = b * band, n = sizeOf(b), k = std::min(kept, n);
                    for (int c = 0; c < 2; ++c) {
                        std::copy(gradient[c] + lo * nx, gradient[c] + (lo + k) * nx, keptRows(b, c, 0));
                        std::copy(gradient[c] + (lo + n - k) * nx, gradient[c] + (lo + n) * nx, keptRows(b, c, 1));
                    }
                }
            },
            options.control, Blocks{4 * kept * nx});
    // Image row g as band `b` reads it: its own rows from `stored` on in
    // place (their eigenvalues are stored once no step reads them but
    // "wrap"'s), the others from the rows kept aside.
    const auto rowOf = [&](std::size_t b, std::size_t g, int c, std::size_t stored) -> const float* {
        const std::size_t owner = g / band;
        if (owner == b && g >= stored) return gradient[c] + g * nx;
        const std::size_t lo = owner * band, n = sizeOf(owner), k = std::min(kept, n);
        if (g < lo + k) return keptRows(owner, c, 0) + (g - lo) * nx;
        return keptRows(owner, c, 1) + (g - (lo + n - k)) * nx;
    };

    // A step's job: the smoothing of order 0 along y and x of three planes,
    // its products, of `extended` rows.
    const std::size_t extended = step + 2 * r;
    GaussianPlaneJob job{};
    for (auto& row : job.lineOf)
        for (int& l : row) l = -1;
    job.ext = Extents3{3, extended, nx};
    job.cval = kernels.cval;
    job.zOrders = 1;
    job.yOrders[0] = 1;
    job.lineOf[0][0] = 0;
    job.lines = 1;
    job.components = 1;
    job.identityZ = true;
    job.smoothLine = -1;
    static const std::ptrdiff_t products[3] = {0, 1, 2};
    job.source[0] = products;
    job.source[2] = xSource.data();
    job.r[1] = static_cast<std::ptrdiff_t>(r);
    job.r[2] = static_cast<std::ptrdiff_t>(kernels.r[2]);
    job.centre[1][0] = kernels.w[1][0] + r;
    job.centre[2][0] = kernels.w[2][0] + kernels.r[2];
    GaussianPass& pass = job.xPass[0];
    pass.n = nx;
    pass.r = kernels.r[2];
    pass.w = kernels.w[2][0];
    pass.form = KernelForm::Symmetric;
    pass.source = xSource.data();
    pass.cval = kernels.cval;
    pass.axis = 2;
    const std::size_t lineDoubles = (nx + W - 1) / W * W + 2 * kernels.r[2];

    // Per thread: a step's products and their rows' sources among them, the
    // eigenvalues of two steps, the passes' line buffers and taps.
    // The products and eigenvalues are written before they are read.
    struct Mine {
        std::unique_ptr<float[]> products, values;
        std::vector<std::ptrdiff_t> source;
        std::vector<double> lines;
        std::vector<const float*> taps;
    };
    std::vector<Mine> scratch(threads);
    for (Mine& mine : scratch) {
        mine.products.reset(new float[3 * extended * nx]);
        mine.values.reset(new float[2 * 2 * step * nx]);
        mine.source.resize(extended);
        mine.lines.resize(kBlockOutputs * lineDoubles);
        mine.taps.resize(2 * r + kPlaneBlock);
    }
    PlanarTensorRows sink(step, nx, options.isa);
    sink.prepare(threads);
    Slots pool(threads);
    parallelFor(
        bands, threads,
        [&](std::size_t begin, std::size_t end) {
            const unsigned slot = pool.take();
            Mine& mine = scratch[slot];
            GaussianPlaneJob own = job;
            own.in = mine.products.get();
            own.source[1] = mine.source.data();
            const GaussianScratch s{mine.lines.data(), lineDoubles, {nullptr, nullptr, nullptr}, mine.taps.data()};
            float* const plane[3] = {mine.products.get(), mine.products.get() + extended * nx,
                                     mine.products.get() + 2 * extended * nx};
            // The eigenvalues of a step's rows into the gradient.
            const auto store = [&](const float* values, std::size_t at, std::size_t rows) {
                for (int c = 0; c < 2; ++c)
                    std::copy(values + c * step * nx, values + (c * step + rows) * nx, gradient[c] + at * nx);
            };
            for (std::size_t b = begin; b < end; ++b) {
                const std::size_t lo = b * band, n = sizeOf(b);
                std::size_t pending = 0, pendingAt = lo;
                for (std::size_t y = 0, k = 0; y < n; y += step, ++k) {
                    const std::size_t rows = std::min(step, n - y), first = lo + y;
                    // The products of the rows within reach, each source row
                    // once (cval rows: none).
                    std::size_t count = 0;
                    for (std::size_t t = 0; t < rows + 2 * r; ++t) {
                        const std::ptrdiff_t g = ySource[first + t];
                        std::ptrdiff_t at = -1;
                        if (g >= 0) {
                            for (std::size_t j = 0; j < t && at < 0; ++j)
                                if (ySource[first + j] == g) at = mine.source[j];
                            if (at < 0) {
                                at = static_cast<std::ptrdiff_t>(count++);
                                const float* gy = rowOf(b, static_cast<std::size_t>(g), 0, pendingAt);
                                const float* gx = rowOf(b, static_cast<std::size_t>(g), 1, pendingAt);
                                const float* const yy[2] = {gy, gy};
                                const float* const yx[2] = {gy, gx};
                                const float* const xx[2] = {gx, gx};
                                const std::size_t o = static_cast<std::size_t>(at) * nx;
                                product(yy, 2, plane[0] + o, nx);
                                product(yx, 2, plane[1] + o, nx);
                                product(xx, 2, plane[2] + o, nx);
                            }
                        }
                        mine.source[t] = at;
                    }
                    float* values = mine.values.get() + (k % 2) * 2 * step * nx;
                    sink.startStep(slot, values);
                    for (std::size_t z = 0; z < 3; ++z) planeOf(own, z, 1, sink, slot, s, 0, rows);
                    // The step before's rows are read no more (a step reads r
                    // <= step rows back).
                    if (pending) store(mine.values.get() + ((k + 1) % 2) * 2 * step * nx, pendingAt, pending);
                    pending = rows;
                    pendingAt = first;
                }
                if (pending) store(mine.values.get() + ((n - 1) / step % 2) * 2 * step * nx, pendingAt, pending);
            }
            pool.giveBack(slot);
        },
        options.control, Blocks{band * nx * work});
    return true;
}

}  // namespace vk

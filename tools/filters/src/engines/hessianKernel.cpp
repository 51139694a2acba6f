// Per-voxel eigen-decomposition of a symmetric 3x3 matrix field: the scalar
// solver, which defines the result and is the plain engine, and the dispatch
// to the lane-parallel solver (hessianLanes.inc) of the chosen instruction set.
//
// This translation unit is compiled for baseline x86-64 with -ffp-contract=off
// and never dispatched to wider instruction sets: Eigen built for FMA-capable
// targets fuses multiply-adds of its own, which changes the last bits of the
// results. One code path means the same bits on every x86-64 machine.
#include <Eigen/Dense>

#include "engine.h"
#include "fpEnvironment.h"
#include "hessianLanes.h"
#include "kernels.h"
#include "threads.h"

namespace vk {

namespace {

// The scalar solver: in holds the six inputs, out receives the twelve
// results, both in hessianLayout.h's order.
inline void solveVoxel(const float* in, float* out) {
    // The solver references the lower triangle only; the upper one is left
    // as it is and never read.
    Eigen::Matrix3d inertiaE;
    for (int i = 0; i < kHessianInputs; ++i) inertiaE(kHessianRow[i], kHessianColumn[i]) = in[i];
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigenSolver(inertiaE);
    const auto& values = eigenSolver.eigenvalues();
    const auto& vectors = eigenSolver.eigenvectors();
    // Eigen sorts ascending; the outputs list the largest first.
    for (int e = 0; e < 3; ++e) {
        out[eigenvalueOutput(e)] = static_cast<float>(values(2 - e));
        for (int axis = 0; axis < 3; ++axis) out[eigenvectorOutput(e, axis)] = static_cast<float>(vectors(axis, 2 - e));
    }
}

// The scalar solver compiled once, for every caller: the lanes' voxels that
// are not finite or do not converge, the voxels after the last batch, the
// plain engine. Which NaN the solver returns for NaN inputs (payload and
// sign) depends on how the compiler orders the operands of each operation and
// where it applies the negations, and two inlined copies can be compiled
// differently (clang's are): one copy gives a voxel the same NaN on every
// path.
__attribute__((noinline)) void solveOneVoxel(const float* in, float* out) { solveVoxel(in, out); }

// Voxels begin .. end-1 in order, each read before it is written; the first
// `stored` outputs (all twelve, or the three eigenvalues).
void decompose(const HessianArrays& a, std::size_t begin, std::size_t end, int stored = kHessianOutputs) {
    for (std::size_t n = begin; n < end; ++n) {
        float in[kHessianInputs], out[kHessianOutputs];
        for (int i = 0; i < kHessianInputs; ++i) in[i] = a.in[i][n];
        solveOneVoxel(in, out);
        for (int o = 0; o < stored; ++o) a.out[o][n] = out[o];
    }
}

// True when some output shares memory with a read input or another output
// other than element for element. Voxel order then matters, and only the
// sequential loop gives the defined result.
bool orderMatters(const HessianArrays& a, std::size_t nPoints) {
    const std::size_t bytes = nPoints * sizeof(float);
    constexpr int kArrays = kHessianInputs + kHessianOutputs;
    const void* arrays[kArrays];
    for (int i = 0; i < kHessianInputs; ++i) arrays[i] = a.in[i];
    for (int o = 0; o < kHessianOutputs; ++o) arrays[kHessianInputs + o] = a.out[o];
    for (int o = kHessianInputs; o < kArrays; ++o)
        for (int other = 0; other < kArrays; ++other)
            if (other != o && arrays[other] != arrays[o] && overlaps(arrays[o], bytes, arrays[other], bytes))
                return true;
    return false;
}

// The lane-parallel solver costs some 64 multiply-adds of the filters a
// voxel, in engine.h's unit of work.
constexpr std::size_t kWorkPerVoxel = 64;
// The closed form costs about a quarter of that.
constexpr std::size_t kClosedWorkPerVoxel = 16;

// Voxels a thread solves at a time (parallelFor's blocks): small enough to
// balance the threads, large enough that taking the next block costs nothing.
// Blocks are whole batches of every lane count, so that only the call's last
// voxels go to the scalar solver for want of a full batch.
constexpr std::size_t kBlockVoxels = std::size_t{1} << 13;
static_assert(kBlockVoxels % kMaxHessianLanes == 0, "blocks must be whole batches");

}  // namespace

void hessianEigen(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    // Overlapping arrays, and the plain engine, go in voxel order: blocks in
    // turn on one thread. Otherwise every thread takes blocks from the shared
    // counter.
    const bool inOrder = options.plain || orderMatters(arrays, nPoints);
    const unsigned threads = inOrder ? 1 : threadsFor(nPoints * kWorkPerVoxel, options.threads);
    const HessianLanes lanes = inOrder ? nullptr : hessianLanes(options.isa);
    parallelFor(
        nPoints, threads,
        [&](std::size_t begin, std::size_t end) {
            decompose(arrays, lanes ? lanes(arrays, begin, end, solveOneVoxel) : begin, end);
        },
        options.control, Blocks{kWorkPerBlock / kBlockVoxels, kMaxHessianLanes});
}

void hessianEigenvalues(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    HessianArrays values = arrays;
    for (int o = 3; o < kHessianOutputs; ++o) values.out[o] = nullptr;
    const bool closed = options.closedFormEigenvalues;
    const unsigned threads =
        options.plain ? 1 : threadsFor(nPoints * (closed ? kClosedWorkPerVoxel : kWorkPerVoxel), options.threads);
    parallelFor(
        nPoints, threads,
        [&](std::size_t begin, std::size_t end) {
            if (closed)
                hessianEigenRange(values, begin, end, options.plain ? Isa::Baseline : options.isa, true);
            else if (options.plain)
                decompose(values, begin, end, 3);
            else
                hessianEigenRange(values, begin, end, options.isa);
        },
        options.control, Blocks{kWorkPerBlock / kBlockVoxels, kMaxHessianLanes});
}

void hessianEigenRange(const HessianArrays& arrays, std::size_t begin, std::size_t end, Isa isa, bool closedForm) {
    if (arrays.out[eigenvectorOutput(0, 0)])
        decompose(arrays, hessianLanes(isa)(arrays, begin, end, solveOneVoxel), end);
    else if (closedForm)
        VK_DISPATCH(closedValues, isa)(arrays, begin, end);
    else
        decompose(arrays, VK_DISPATCH(solveLanesValues, isa)(arrays, begin, end, solveOneVoxel), end, 3);
}

}  // namespace vk

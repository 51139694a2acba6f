// Per-voxel eigen-decomposition of a symmetric 3x3 matrix field: the scalar
// solver, which defines the result and is the plain engine, and the dispatch
// to the lane-parallel solver (hessianLanes.inc) of the chosen instruction set.
//
// This translation unit is compiled for baseline x86-64 with -ffp-contract=off
// and never dispatched to wider instruction sets: Eigen built for FMA-capable
// targets fuses multiply-adds of its own, which changes the last bits of the
// results. One code path means the same bits on every x86-64 machine.
#include <Eigen/Dense>
#include <atomic>

#include "engine.h"
#include "fpEnvironment.h"
#include "kernels.h"
#include "threads.h"

namespace vk {

namespace {

// The scalar solver: in holds hzz, hyz, hyy, hxz, hxy, hxx; out receives the
// twelve results in kHessianOutputs order.
inline void solveVoxel(const float* in, float* out) {
    // The solver references the lower triangle only; the upper one is left
    // as it is and never read.
    Eigen::Matrix3d inertiaE;
    inertiaE(0, 0) = in[0];
    inertiaE(1, 0) = in[1];
    inertiaE(1, 1) = in[2];
    inertiaE(2, 0) = in[3];
    inertiaE(2, 1) = in[4];
    inertiaE(2, 2) = in[5];
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigenSolver(inertiaE);
    const auto& values = eigenSolver.eigenvalues();
    const auto& vectors = eigenSolver.eigenvectors();
    out[0] = static_cast<float>(values(2));
    out[1] = static_cast<float>(values(1));
    out[2] = static_cast<float>(values(0));
    for (int e = 0; e < 3; ++e)
        for (int c = 0; c < 3; ++c) out[3 + 3 * e + c] = static_cast<float>(vectors(c, 2 - e));
}

void solveOneVoxel(const float* in, float* out) { solveVoxel(in, out); }

// Voxels begin .. end-1 in order, each read before it is written.
void decompose(const HessianArrays& a, std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) {
        const float in[6] = {a.hzz[n], a.hyz[n], a.hyy[n], a.hxz[n], a.hxy[n], a.hxx[n]};
        float out[12];
        solveVoxel(in, out);
        for (int o = 0; o < 12; ++o) (a.*kHessianOutputs[o])[n] = out[o];
    }
}

// True when some output shares memory with a read input or another output
// other than element for element. Voxel order then matters, and only the
// sequential loop gives the defined result.
bool orderMatters(const HessianArrays& a, std::size_t nPoints) {
    const std::size_t bytes = nPoints * sizeof(float);
    const void* arrays[18] = {a.hzz, a.hyz, a.hyy, a.hxz, a.hxy, a.hxx};
    for (int o = 0; o < 12; ++o) arrays[6 + o] = a.*kHessianOutputs[o];
    for (int o = 6; o < 18; ++o)
        for (int other = 0; other < 18; ++other)
            if (other != o && arrays[other] != arrays[o] && overlaps(arrays[o], bytes, arrays[other], bytes))
                return true;
    return false;
}

// The lane-parallel solver costs some 64 multiply-adds of the filters a
// voxel, in engine.h's unit of work.
constexpr std::size_t kWorkPerVoxel = 64;

// Voxels a thread solves at a time: a multiple of every lane count, small
// enough to balance the threads, large enough that taking the next block
// costs nothing.
constexpr std::size_t kBlockVoxels = std::size_t{1} << 13;

}  // namespace

void hessianEigen(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    if (options.plain || orderMatters(arrays, nPoints)) {
        decompose(arrays, 0, nPoints);
        return;
    }
    // Blocks taken in turn from a shared counter rather than one fixed chunk
    // per thread: on a loaded machine a thread that loses its core for a
    // while then holds up the call by one block, not by half of it.
    const std::size_t blocks = (nPoints + kBlockVoxels - 1) / kBlockVoxels;
    unsigned threads = threadsFor(nPoints * kWorkPerVoxel, options.threads);
    if (threads > blocks) threads = static_cast<unsigned>(blocks);
    const HessianLanes lanes = isaEntry(options.isa).hessian;
    std::atomic<std::size_t> nextBlock{0};
    parallelFor(threads, threads, [&](std::size_t, std::size_t) {
        for (std::size_t b; (b = nextBlock.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            const std::size_t begin = b * kBlockVoxels;
            const std::size_t end = nPoints - begin < kBlockVoxels ? nPoints : begin + kBlockVoxels;
            decompose(arrays, lanes(arrays, begin, end, solveOneVoxel), end);
        }
    });
}

}  // namespace vk

// Per-voxel eigen-decomposition of a symmetric 3x3 matrix field.
//
// This translation unit is compiled for baseline x86-64 with -ffp-contract=off
// and never dispatched to wider instruction sets: Eigen built for FMA-capable
// targets fuses multiply-adds of its own, which changes the last bits of the
// results. One code path means the same bits on every x86-64 machine.
#include <Eigen/Dense>
#include "engine.h"
#include "fpEnvironment.h"
#include "kernels.h"
#include "threads.h"

namespace vk {

namespace {

void decompose(const HessianArrays& a, std::size_t begin, std::size_t end) {
    const float *hzz = a.hzz, *hyz = a.hyz, *hyy = a.hyy, *hxz = a.hxz, *hxy = a.hxy, *hxx = a.hxx;
    float *valA = a.valA, *valB = a.valB, *valC = a.valC;
    float *valAz = a.valAz, *valAy = a.valAy, *valAx = a.valAx;
    float *valBz = a.valBz, *valBy = a.valBy, *valBx = a.valBx;
    float *valCz = a.valCz, *valCy = a.valCy, *valCx = a.valCx;
    for (std::size_t n = begin; n < end; ++n) {
        // The solver references the lower triangle only; the upper one is
        // left as it is and never read.
        Eigen::Matrix3d inertiaE;
        inertiaE(0, 0) = hzz[n];
        inertiaE(1, 0) = hyz[n];
        inertiaE(1, 1) = hyy[n];
        inertiaE(2, 0) = hxz[n];
        inertiaE(2, 1) = hxy[n];
        inertiaE(2, 2) = hxx[n];
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigenSolver(inertiaE);
        const auto& values = eigenSolver.eigenvalues();
        const auto& vectors = eigenSolver.eigenvectors();
        valA[n] = static_cast<float>(values(2));
        valB[n] = static_cast<float>(values(1));
        valC[n] = static_cast<float>(values(0));
        valAz[n] = static_cast<float>(vectors(0, 2));
        valAy[n] = static_cast<float>(vectors(1, 2));
        valAx[n] = static_cast<float>(vectors(2, 2));
        valBz[n] = static_cast<float>(vectors(0, 1));
        valBy[n] = static_cast<float>(vectors(1, 1));
        valBx[n] = static_cast<float>(vectors(2, 1));
        valCz[n] = static_cast<float>(vectors(0, 0));
        valCy[n] = static_cast<float>(vectors(1, 0));
        valCx[n] = static_cast<float>(vectors(2, 0));
    }
}

// True when some output shares memory with a read input or another output
// other than element for element. Voxel order then matters, and only the
// sequential loop gives the defined result.
bool orderMatters(const HessianArrays& a, std::size_t nPoints) {
    const std::size_t bytes = nPoints * sizeof(float);
    const void* const arrays[18] = {a.hzz,   a.hyz,   a.hyy,   a.hxz,   a.hxy,   a.hxx,
                                    a.valA,  a.valB,  a.valC,  a.valAz, a.valAy, a.valAx,
                                    a.valBz, a.valBy, a.valBx, a.valCz, a.valCy, a.valCx};
    for (int o = 6; o < 18; ++o)
        for (int other = 0; other < 18; ++other)
            if (other != o && arrays[other] != arrays[o] && overlaps(arrays[o], bytes, arrays[other], bytes))
                return true;
    return false;
}

// The solver costs about a microsecond a voxel, some 256 multiply-adds of the
// filters in engine.h's unit of work.
constexpr std::size_t kWorkPerVoxel = 256;

}  // namespace

void hessianEigen(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    if (options.plain || orderMatters(arrays, nPoints)) {
        decompose(arrays, 0, nPoints);
        return;
    }
    const unsigned threads = threadsFor(nPoints * kWorkPerVoxel, options.threads);
    parallelFor(nPoints, threads, [&](std::size_t begin, std::size_t end) { decompose(arrays, begin, end); });
}

}  // namespace vk

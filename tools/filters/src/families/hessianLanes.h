// The lane-parallel eigen-solver, a kernel family (family.h): this interface,
// and hessianLanes.inc compiled once per instruction set. Nothing here may be
// instantiated inside a translation unit built with wider instruction flags.
#pragma once

#include <cstddef>

#include "engine.h"
#include "family.h"
#include "hessianLayout.h"

namespace vk {

// The scalar eigen-solver for one voxel: in holds the kHessianInputs inputs,
// out receives the kHessianOutputs results (hessianLayout.h). It is the
// definition of the result.
using HessianVoxel = void (*)(const float* in, float* out);

// The lane-parallel eigen-solver of one instruction set. It solves voxels
// begin, begin + 1, ... in batches of its lane count and returns where it
// stopped: the voxels from there to end, fewer than one batch, are left to
// the caller. Lanes the vector code cannot finish exactly (non-finite input,
// no convergence) are solved by `voxel`.
//
// Preconditions: those of hessianEigen (kernels.h), and no output overlaps an
// input or another output other than element for element.
using HessianLanesFunction = std::size_t(const HessianArrays& arrays, std::size_t begin, std::size_t end,
                                         HessianVoxel voxel);
VK_DECLARE_EXPORT(HessianLanesFunction, solveLanes)
// The same with the eigenvalues alone: only outputs 0 .. 2 are read and
// stored (the others may be null), with the same bits.
VK_DECLARE_EXPORT(HessianLanesFunction, solveLanesValues)
using HessianLanes = HessianLanesFunction*;

// The eigenvalues alone by the closed form (hessianLanes.inc): outputs 0 .. 2
// of voxels begin .. end - 1, all of them, the last ones as a batch padded
// with zeros; returns end. Not the scalar solver's bits: each eigenvalue is
// within 8 float32 units of the Frobenius norm of the exact eigenvalue of
// the float32 input (the rounding to float32 included), the same bits on
// every set; NaN for all three where an input is NaN or infinite.
// Preconditions: those of solveLanesValues.
using ClosedValuesFunction = std::size_t(const HessianArrays& arrays, std::size_t begin, std::size_t end);
VK_DECLARE_EXPORT(ClosedValuesFunction, closedValues)

// The solver built for `isa`.
inline HessianLanes hessianLanes(Isa isa) { return VK_DISPATCH(solveLanes, isa); }

// The vesselness screen: which voxels certainly respond exactly +0, from the
// six components alone (the reasoning is in vesselMeasures.cpp). `needed` > 0:
// fewer than `needed` of the solver's eigenvalues can be positive (Frangi,
// Sato: 2; blobness: 3). Otherwise `meijering`: Meijering's response with
// parameter a (< 1) is 0.
struct ScreenRule {
    int needed = 0;
    bool meijering = false;
    double a = 0.0;
    // Not used by the lanes: the fold's noise floor (vesselMeasures.h).
    double floor = 0.0;
};

// flags[v - begin] = 1 where voxel v (of the six inputs) is screened out, else
// 0, for whole batches of lanes from begin; returns where it stopped (fewer
// than one batch before end). The operations are the same on every set, so
// the flags are too.
using ScreenLanesFunction = std::size_t(const float* const in[6], std::size_t begin, std::size_t end,
                                        const ScreenRule& rule, unsigned char* flags);
VK_DECLARE_EXPORT(ScreenLanesFunction, screenBatches)
using ScreenLanes = ScreenLanesFunction*;
inline ScreenLanes screenLanes(Isa isa) { return VK_DISPATCH(screenBatches, isa); }

// Voxels per batch of the widest set: every set's batch divides it.
constexpr std::size_t kMaxHessianLanes = 16;

}  // namespace vk

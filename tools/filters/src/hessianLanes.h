// The lane-parallel eigen-solver, a kernel family (family.h): this interface,
// and hessianLanes.inc compiled once per instruction set. Nothing here may be
// instantiated inside a translation unit built with wider instruction flags.
#pragma once

#include <cstddef>

#include "engine.h"
#include "kernels.h"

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
using HessianLanes = std::size_t (*)(const HessianArrays& arrays, std::size_t begin, std::size_t end,
                                     HessianVoxel voxel);

// The solver built for `isa`.
HessianLanes hessianLanes(Isa isa);

// The vesselness screen (vesselMeasures.cpp, which defines it for one voxel
// and holds the reasoning) for whole batches of lanes: flags[v - begin] = 1
// where fewer than `needed` of the solver's eigenvalues can be positive for
// certain, else 0, for voxels begin, begin + 1, ... of the six inputs; returns
// where it stopped (fewer than one batch before end). Every operation is the
// one-voxel screen's, in its order, so the flags are the same on every set.
using ScreenLanes = std::size_t (*)(const float* const in[6], std::size_t begin, std::size_t end, int needed,
                                    unsigned char* flags);
ScreenLanes screenLanes(Isa isa);

// Voxels per batch of the widest set: every set's batch divides it.
constexpr std::size_t kMaxHessianLanes = 16;

}  // namespace vk

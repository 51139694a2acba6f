// Plain C++ kernels of voxkern: no Python in here. The binding layer
// (movingFilters.cpp, hessian.cpp) validates every argument, acquires the
// buffer views and then calls these functions with raw pointers and extents.
// The engine options and the instruction-set table are in engine.h.
//
// Both computations run in the IEEE default floating-point environment (round
// to nearest, subnormals kept, exceptions masked), on the calling thread and on
// every worker, whatever environment the caller had; the caller's is restored
// on return. Every pointer is aligned for float (the binding copies unaligned
// inputs and refuses unaligned outputs).
#pragma once

#include <cstddef>

#include "engine.h"
#include "hessianLayout.h"
#include "planarEigen.h"

namespace vk {

enum class Statistic { Mean, Variance };

// Moving weighted mean or variance of imIn over the element stEl, stored at the
// interior voxels of imOu (or, with options.interiorOutput, into imOu, which
// holds the interior alone).
//
// Preconditions (checked by the caller):
//  - imIn holds im.nz*im.ny*im.nx floats, imOu as many (the interior's count
//    with options.interiorOutput), stEl holds st.nz*st.ny*st.nx floats, all
//    row-major without gaps;
//  - every extent of st is odd and below 2^31.
// An input smaller than the element along some axis has no interior voxel:
// nothing is written. imOu may overlap imIn or stEl in any way: the result is
// then that of the plain loops, which read what earlier voxels stored.
//
// With options.extendBorder every voxel of imOu (the input's extents) is
// computed, on imIn extended beyond its faces by options.extendMode (numpy.pad's
// positions, of any reach, longer than an axis too; options.extendCval beyond
// them in Constant): the interior of the padded volume, bit for bit, with
// nothing padded. With options.shiftInput every value read, the cval
// included, is first reduced by options.shift (one float32 subtraction). Either
// requires !options.interiorOutput; neither allocates more than the tap lists
// and a few extended rows per thread.
void movingFilter(Statistic stat, const float* imIn, float* imOu, const float* stEl,
                  Extents3 im, Extents3 st, const EngineOptions& options);

// Eigen-decomposition of nPoints symmetric 3x3 matrices.
//
// Preconditions (checked by the caller): each of the six read inputs and the
// twelve outputs holds at least nPoints floats. An output may be the very same
// memory as an input or as another output; any other overlap makes the call
// run sequentially, in voxel order.
void hessianEigen(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options);

// Voxels begin .. end - 1 of hessianEigen's problem, on the calling thread,
// by the lane-parallel solver of `isa` (the scalar solver for the voxels
// after its last batch): the same bits. No array may overlap another other
// than element for element. With out[3] null, the eigenvalues alone (the
// eigenvector outputs are not read), by the closed form when closedForm is
// set (closedValues in hessianLanes.h; the QR solver's bits otherwise).
void hessianEigenRange(const HessianArrays& arrays, std::size_t begin, std::size_t end, Isa isa,
                       bool closedForm = false);

// hessianEigen's eigenvalues alone (arrays.out[3 ..] are not used), the same
// bits, with the solver's eigenvector work skipped; with
// options.closedFormEigenvalues, the closed form's instead (the plain engine
// then runs its baseline build, which gives the same bits as every other).
// Preconditions: those of hessianEigen, and no output overlaps an input or
// another output.
void hessianEigenvalues(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options);

// The closed-form eigen-analysis of n symmetric 2x2 matrices (planarEigen.h:
// the eigenvalues, and the eigenvectors when arrays.vectors is set), in
// blocks on the threads. Preconditions (checked by the caller): each array
// holds n floats; no output overlaps an input or another output.
void planarEigen(const PlanarArrays& arrays, std::size_t n, const EngineOptions& options);

}  // namespace vk

// The row kernels of the moving filters, a kernel family (family.h): this
// interface, and rowKernels.inc compiled once per instruction set. Plain C:
// nothing here may be instantiated inside a translation unit built with wider
// instruction flags.
#pragma once

#include <cstddef>

#include "engine.h"
#include "family.h"

namespace vk {

// One output row of the interior: out[x] for x in [xBegin, xEnd), where the
// window of x reads in[x + offs[t]] with weight w[t] for t = 0 .. nTaps-1, in
// that order. `in` and `out` point at the start of the same row (z, y) of the
// input and output volumes. unitWeights may be set only when every w[t] is 1.0.
//
// Preconditions: every in[x + offs[t]] lies inside the input; out does not
// overlap the input (the vector code stores some voxels of a row twice).
using RowKernelFunction = void(const float* in, float* out, std::size_t xBegin, std::size_t xEnd,
                               const std::ptrdiff_t* offs, const float* w, std::size_t nTaps, bool unitWeights,
                               float stElSum);
using FiniteKernelFunction = bool(const float* in, std::size_t n);
VK_DECLARE_EXPORT(RowKernelFunction, meanRow)
VK_DECLARE_EXPORT(RowKernelFunction, varianceRow)
VK_DECLARE_EXPORT(FiniteKernelFunction, finiteRow)

// The row kernel reading a shifted volume: as RowKernelFunction, with every
// value read reduced by *shift first (one float32 subtraction) unless shift
// is null.
using ShiftedRowFunction = void(const float* in, float* out, std::size_t xBegin, std::size_t xEnd,
                                const std::ptrdiff_t* offs, const float* w, std::size_t nTaps, bool unitWeights,
                                float stElSum, const float* shift);
VK_DECLARE_EXPORT(ShiftedRowFunction, meanRowShifted)
VK_DECLARE_EXPORT(ShiftedRowFunction, varianceRowShifted)

// One output row read through a pointer per tap: out[x] for x in [0, n),
// where the window of x reads taps[t][x] with weight w[t] for t = 0 ..
// nTaps-1, in that order, each value reduced by *shift first unless shift is
// null; otherwise as RowKernelFunction. The taps may point into different
// arrays (rows of the volume, a row of cval, rows extended beyond the faces).
//
// Preconditions: every taps[t][x] is readable; out overlaps no tap's row.
using TapRowFunction = void(const float* const* taps, float* out, std::size_t n, const float* w, std::size_t nTaps,
                            bool unitWeights, float stElSum, const float* shift);
VK_DECLARE_EXPORT(TapRowFunction, meanTaps)
VK_DECLARE_EXPORT(TapRowFunction, varianceTaps)

// Whole vectors of outputs anywhere: for v in [0, n), the rowWidth()
// outputs from out + outAt[v], where the window of output l of the vector
// reads taps[t][inAt[v] + l] with weight w[t] for t = 0 .. nTaps-1, in that
// order, each value reduced by *shift first unless shift is null; otherwise
// as RowKernelFunction. The ends of many rows are one call.
//
// Preconditions: every read is inside its array; no two vectors store into
// the same output unless with the same windows; out overlaps no tap's array.
using VectorsFunction = void(const float* const* taps, const std::ptrdiff_t* inAt, float* out,
                             const std::ptrdiff_t* outAt, std::size_t n, const float* w, std::size_t nTaps,
                             bool unitWeights, float stElSum, const float* shift);
VK_DECLARE_EXPORT(VectorsFunction, meanVectors)
VK_DECLARE_EXPORT(VectorsFunction, varianceVectors)

// The floats of one vector of the set: a row of at least this many outputs
// runs on whole vectors.
using RowWidthFunction = std::size_t();
VK_DECLARE_EXPORT(RowWidthFunction, rowWidth)

using RowKernel = RowKernelFunction*;
using FiniteKernel = FiniteKernelFunction*;

struct RowKernels {
    RowKernel mean;
    RowKernel variance;
    FiniteKernel finite;
};

// The kernels built for `isa`.
inline RowKernels rowKernels(Isa isa) {
    return {VK_DISPATCH(meanRow, isa), VK_DISPATCH(varianceRow, isa), VK_DISPATCH(finiteRow, isa)};
}

}  // namespace vk

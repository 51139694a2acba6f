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

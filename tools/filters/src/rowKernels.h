// The row kernels of the moving filters, a kernel family (family.h): this
// interface, and rowKernels.inc compiled once per instruction set. Plain C:
// nothing here may be instantiated inside a translation unit built with wider
// instruction flags.
#pragma once

#include <cstddef>

#include "engine.h"

namespace vk {

// One output row of the interior: out[x] for x in [xBegin, xEnd), where the
// window of x reads in[x + offs[t]] with weight w[t] for t = 0 .. nTaps-1, in
// that order. `in` and `out` point at the start of the same row (z, y) of the
// input and output volumes. unitWeights may be set only when every w[t] is 1.0.
//
// Preconditions: every in[x + offs[t]] lies inside the input; out does not
// overlap the input (the vector code stores some voxels of a row twice).
using RowKernel = void (*)(const float* in, float* out, std::size_t xBegin, std::size_t xEnd,
                           const std::ptrdiff_t* offs, const float* w, std::size_t nTaps, bool unitWeights,
                           float stElSum);

// True when in[0 .. n-1] holds neither a NaN nor an infinity.
using FiniteKernel = bool (*)(const float* in, std::size_t n);

struct RowKernels {
    RowKernel mean;
    RowKernel variance;
    FiniteKernel finite;
};

// The kernels built for `isa`.
const RowKernels& rowKernels(Isa isa);

}  // namespace vk

// Plain C++ kernels of voxkern: no Python in here. The binding layer
// (movingFilters.cpp, hessian.cpp) validates every argument, acquires the
// buffer views and then calls these functions with raw pointers and extents.
#pragma once

#include <cstddef>

namespace vk {

struct Extents3 {
    std::size_t nz, ny, nx;
};

enum class Statistic { Mean, Variance };

// Instruction sets the filter engine can run on. Results are identical on all
// of them; only speed differs.
enum class Isa { Baseline = 0, Avx2 = 1, Avx512 = 2 };

// The widest instruction set this CPU (and its OS) supports.
Isa bestIsa();
bool isaSupported(Isa isa);
const char* isaName(Isa isa);

// OMP_NUM_THREADS when it holds a positive number, otherwise the number of
// CPUs this process may run on.
unsigned defaultThreadCount();

struct EngineOptions {
    bool plain;        // run the plain sequential loops, nothing else
    Isa isa;           // for the vector engine
    unsigned threads;  // upper bound; small calls run on fewer
};

EngineOptions defaultEngineOptions();

// Moving weighted mean or variance of imIn over the element stEl, stored at the
// interior voxels of imOu.
//
// Preconditions (checked by the caller):
//  - imIn and imOu hold im.nz*im.ny*im.nx floats, stEl holds st.nz*st.ny*st.nx
//    floats, all row-major without gaps;
//  - every extent of st is odd and below 2^31.
// An input smaller than the element along some axis has no interior voxel:
// nothing is written. imOu may overlap imIn or stEl in any way: the result is
// then that of the plain loops, which read what earlier voxels stored.
void movingFilter(Statistic stat, const float* imIn, float* imOu, const float* stEl,
                  Extents3 im, Extents3 st, const EngineOptions& options);

// The twenty-one arrays of one hessian call. Only the lower triangle is read.
struct HessianArrays {
    const float* hzz;
    const float* hyz;
    const float* hyy;
    const float* hxz;
    const float* hxy;
    const float* hxx;
    // valA, valB, valC, valAz, valAy, valAx, valBz, valBy, valBx, valCz, valCy, valCx
    float* out[12];
};

// Eigen-decomposition of nPoints symmetric 3x3 matrices.
//
// Preconditions (checked by the caller): each of the six read inputs and the
// twelve outputs holds at least nPoints floats. An output may be the very same
// memory as an input or as another output; any other overlap makes the call
// run sequentially, in voxel order.
void hessianEigen(const HessianArrays& arrays, std::size_t nPoints, const EngineOptions& options);

}  // namespace vk

// The layout of a Hessian call, named once for every piece of code that reads
// or writes one: the six components that are read, where they stand in the
// nine-argument form, and the twelve outputs.
//
// Plain constants, no standard library: the lane-parallel solver, compiled
// once per instruction set, includes this too.
#pragma once

namespace vk {

// The lower triangle of the symmetric matrix, the only part read, in this
// order: hzz, hyz, hyy, hxz, hxy, hxx (row-major order of the lower triangle,
// axes z, y, x).
enum HessianInput { kHzz, kHyz, kHyy, kHxz, kHxy, kHxx };
constexpr int kHessianInputs = 6;

// Row and column of each input in the 3x3 matrix (z = 0, y = 1, x = 2).
constexpr int kHessianRow[kHessianInputs] = {0, 1, 1, 2, 2, 2};
constexpr int kHessianColumn[kHessianInputs] = {0, 0, 1, 0, 1, 2};

// The nine-argument form (voxkern.hessian, _voxkern_reference.hessian) takes
// the whole matrix row by row: hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx.
// The upper triangle (positions 1, 2 and 5) is never read.
constexpr int kHessianMatrixEntries = 9;
constexpr int nineArgumentPosition(int input) { return 3 * kHessianRow[input] + kHessianColumn[input]; }

// The twelve outputs: the eigenvalues A >= B >= C, then the (z, y, x)
// components of the unit eigenvectors of A, B and C.
constexpr int kHessianOutputs = 12;
constexpr int eigenvalueOutput(int e) { return e; }                      // e = 0, 1, 2: A, B, C
constexpr int eigenvectorOutput(int e, int axis) { return 3 + 3 * e + axis; }  // axis = 0, 1, 2: z, y, x

// The arrays of one hessian call, in the order above: the six inputs of the
// lower triangle, the only part read, and the twelve outputs.
struct HessianArrays {
    const float* in[kHessianInputs];
    float* out[kHessianOutputs];
};

}  // namespace vk

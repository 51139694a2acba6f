// The closed-form eigen-analysis of symmetric 2x2 matrices, a kernel family
// (family.h): this interface, and planarEigen.inc compiled once per
// instruction set. Plain C++, no Python.
//
// For the matrix [[a, b], [b, c]] of pixel i (a = hyy[i], b = hxy[i], c =
// hxx[i], each float widened exactly to double), every operation a double
// one, rounded on its own, in this order:
//   m = (a + c) / 2;  d = (a - c) / 2;  r = sqrt(d * d + b * b);
//   det = a * c - b * b;
//   big = m >= 0 ? m + r : m - r;          (no cancellation)
//   small = big != 0 ? det / big : 0;
//   l1 = m >= 0 ? big : small;  l2 = m >= 0 ? small : big;
// and for the unit eigenvector (vy, vx) of l1:
//   (vy, vx) = d >= 0 ? (d + r, b) : (b, r - d);
//   n = sqrt(vy * vy + vx * vx);
//   (vy, vx) = n == 0 ? (1, 0) : (vy / n, vx / n);
// Every NaN among l1, l2, vy, vx is then the default quiet NaN (+, payload
// 0), and each is rounded once to float32 (to nearest even). These are the
// operations of voxkit._kernels.planar.eigen64, its NumPy definition, so the bits
// are the same on every instruction set and every machine: nothing but +,
// -, *, / and the correctly rounded square root.
#pragma once

#include <cstddef>

#include "engine.h"
#include "family.h"

namespace vk {

// The three components of n pixels, and where their results go. values[0]
// and values[1] receive l1 >= l2; vectors, when not null, receives the unit
// eigenvector of l1 as (vy, vx) in vectors[0], vectors[1] and that of l2,
// (-vx, vy), in vectors[2], vectors[3] (the negation after the NaN rule:
// a NaN vx gives the negative default NaN there). No output may overlap an
// input or another output other than element for element.
struct PlanarArrays {
    const float* in[3];    // hyy, hxy, hxx
    float* values[2];
    float* const* vectors;  // four arrays, or null
};

// Pixels begin .. end - 1, on the calling thread.
using PlanarEigenFunction = void(const PlanarArrays& arrays, std::size_t begin, std::size_t end);
VK_DECLARE_EXPORT(PlanarEigenFunction, planarEigenRange)

// The eigenvalues alone in double, before the NaN rule and the rounding (l1
// and l2 above: what a measure of them reads), of n pixels of the three rows
// into l1[0 .. n) and l2[0 .. n).
using PlanarValues64 = void(const float* const in[3], double* l1, double* l2, std::size_t n);
VK_DECLARE_EXPORT(PlanarValues64, planarValues64)

}  // namespace vk

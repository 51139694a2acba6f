// The prelude of one instruction set, included by every per-set build of a
// kernel family before the family's body (vk_add_family in CMakeLists.txt
// generates those builds). VK_ISA is defined first, as the number of an Isa
// (engine.h); this file defines for the body:
//   VK_TARGET       the namespace of this set's build: isaBaseline, isaAvx2
//                   or isaAvx512 (family.h names the same three)
//   VK_ONCE         1 in the baseline build only, which also compiles the
//                   family's dispatch table
//   VK_FLOAT_WIDTH  floats per vector register (4, 8, 16)
//   VK_NATIVE, VK_NATIVE_TYPE, VK_NATIVE_SQRT
//                   doubles per vector register, its intrinsic type and its
//                   correctly rounded square root
//   VK_FLOAT_TYPE, VK_FLOAT_SQRT
//                   the same for floats
// and, in namespace vk::VK_TARGET::simd, one register of doubles (VecD) and
// of floats (VecF) with their loads, stores and square roots, for bodies that
// need no more than that.
//
// A body must not use the standard library (see family.h), so this includes
// nothing but the intrinsics header of the set, which defines no function
// out of line.
#pragma once

#ifndef VK_ISA
#error "isaTarget.h: define VK_ISA (0 baseline, 1 avx2, 2 avx512) before including it"
#endif

#if !defined(__x86_64__)
// Every other processor has one build, the portable one: the same bodies with
// 128-bit GCC vectors (NEON's width on aarch64) and no x86 intrinsics. Its
// namespace is the baseline's, so the dispatch table and the rest of the
// engine are the same; engine.cpp reports no wider set there.
#if VK_ISA != 0
#error "isaTarget.h: only the baseline build exists on this processor"
#endif
#define VK_TARGET isaBaseline
#define VK_ONCE 1
#define VK_FLOAT_WIDTH 4
#define VK_NATIVE 2
typedef double vkNativeDouble __attribute__((vector_size(16)));
typedef float vkNativeFloat __attribute__((vector_size(16)));
#define VK_NATIVE_TYPE vkNativeDouble
#define VK_FLOAT_TYPE vkNativeFloat
#if defined(__aarch64__)
#include <arm_neon.h>
// fsqrt: correctly rounded, like sqrtpd and sqrtps.
#define VK_NATIVE_SQRT(x) ((vkNativeDouble)vsqrtq_f64((float64x2_t)(x)))
#define VK_FLOAT_SQRT(x) ((vkNativeFloat)vsqrtq_f32((float32x4_t)(x)))
#else
static inline __attribute__((always_inline)) vkNativeDouble vkNativeSqrt(vkNativeDouble x) {
    return vkNativeDouble{__builtin_sqrt(x[0]), __builtin_sqrt(x[1])};
}
static inline __attribute__((always_inline)) vkNativeFloat vkFloatSqrt(vkNativeFloat x) {
    return vkNativeFloat{__builtin_sqrtf(x[0]), __builtin_sqrtf(x[1]), __builtin_sqrtf(x[2]), __builtin_sqrtf(x[3])};
}
#define VK_NATIVE_SQRT vkNativeSqrt
#define VK_FLOAT_SQRT vkFloatSqrt
#endif
#elif VK_ISA == 0
#include <emmintrin.h>
#define VK_TARGET isaBaseline
#define VK_ONCE 1
#define VK_FLOAT_WIDTH 4
#define VK_NATIVE 2
#define VK_NATIVE_TYPE __m128d
#define VK_NATIVE_SQRT _mm_sqrt_pd
#define VK_FLOAT_TYPE __m128
#define VK_FLOAT_SQRT _mm_sqrt_ps
#elif VK_ISA == 1
#ifndef __AVX2__
#error "the avx2 build of a kernel family needs -mavx2"
#endif
#include <immintrin.h>
#define VK_TARGET isaAvx2
#define VK_ONCE 0
#define VK_FLOAT_WIDTH 8
#define VK_NATIVE 4
#define VK_NATIVE_TYPE __m256d
#define VK_NATIVE_SQRT _mm256_sqrt_pd
#define VK_FLOAT_TYPE __m256
#define VK_FLOAT_SQRT _mm256_sqrt_ps
#elif VK_ISA == 2
#ifndef __AVX512F__
#error "the avx512 build of a kernel family needs -mavx512f"
#endif
// _mm512_sqrt_pd starts from _mm512_undefined_pd(), which GCC 12 reports as
// possibly uninitialised once inlined.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define VK_TARGET isaAvx512
#define VK_ONCE 0
#define VK_FLOAT_WIDTH 16
#define VK_NATIVE 8
#define VK_NATIVE_TYPE __m512d
#define VK_NATIVE_SQRT _mm512_sqrt_pd
#define VK_FLOAT_TYPE __m512
#define VK_FLOAT_SQRT _mm512_sqrt_ps
#else
#error "isaTarget.h: unknown VK_ISA"
#endif

// No wider set may leak into a build: -mavx2 and -mavx512f enable no FMA,
// and nothing else may (the results would change with contraction). aarch64
// always has fused multiply-add instructions; there -ffp-contract=off alone
// keeps them out, and the build checks the objects for them. Clang's
// -mavx512f implies FMA and cannot be had without it; there too
// -ffp-contract=off keeps the instructions out of the objects, and the wheel
// build checks them (dev.sh).
#if defined(__x86_64__) && defined(__FMA__) && !(defined(__clang__) && VK_ISA == 2)
#error "a kernel family is built with FMA enabled"
#endif

namespace vk {
namespace VK_TARGET {
namespace simd {
namespace {

typedef double VecD __attribute__((vector_size(VK_NATIVE * 8)));
typedef float VecF __attribute__((vector_size(VK_FLOAT_WIDTH * 4)));
constexpr unsigned kDoubles = VK_NATIVE;
constexpr unsigned kFloats = VK_FLOAT_WIDTH;

// Loads and stores at any address aligned for the element type.
inline __attribute__((always_inline)) VecD load(const double* p) {
    VecD v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline __attribute__((always_inline)) VecF load(const float* p) {
    VecF v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline __attribute__((always_inline)) void store(double* p, VecD v) { __builtin_memcpy(p, &v, sizeof v); }
inline __attribute__((always_inline)) void store(float* p, VecF v) { __builtin_memcpy(p, &v, sizeof v); }

// Correctly rounded square roots, lane by lane.
inline __attribute__((always_inline)) VecD sqrt(VecD v) {
    VK_NATIVE_TYPE x;
    __builtin_memcpy(&x, &v, sizeof x);
    x = VK_NATIVE_SQRT(x);
    __builtin_memcpy(&v, &x, sizeof v);
    return v;
}
inline __attribute__((always_inline)) VecF sqrt(VecF v) {
    VK_FLOAT_TYPE x;
    __builtin_memcpy(&x, &v, sizeof x);
    x = VK_FLOAT_SQRT(x);
    __builtin_memcpy(&v, &x, sizeof v);
    return v;
}

}  // namespace
}  // namespace simd
}  // namespace VK_TARGET
}  // namespace vk

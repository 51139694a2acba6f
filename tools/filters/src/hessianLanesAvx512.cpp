// The lane-parallel eigen-solver for the Avx512 instruction set (see hessianLanes.inc).
// _mm512_sqrt_pd starts from _mm512_undefined_pd(), which GCC 12 reports as
// possibly uninitialised once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#define VK_NATIVE 8
#define VK_NATIVE_TYPE __m512d
#define VK_NATIVE_SQRT _mm512_sqrt_pd
#define VK_NAMESPACE hessianAvx512
#define VK_LANES_NAME hessianLanesAvx512
#include "hessianLanes.inc"

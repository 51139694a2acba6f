// The lane-parallel eigen-solver for the Avx2 instruction set (see hessianLanes.inc).
#include <immintrin.h>

#define VK_NATIVE 4
#define VK_NATIVE_TYPE __m256d
#define VK_NATIVE_SQRT _mm256_sqrt_pd
#define VK_NAMESPACE hessianAvx2
#define VK_LANES_NAME hessianLanesAvx2
#include "hessianLanes.inc"

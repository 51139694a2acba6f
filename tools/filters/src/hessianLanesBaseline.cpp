// The lane-parallel eigen-solver for the Baseline instruction set (see hessianLanes.inc).
#include <emmintrin.h>

#define VK_NATIVE 2
#define VK_NATIVE_TYPE __m128d
#define VK_NATIVE_SQRT _mm_sqrt_pd
#define VK_NAMESPACE hessianBaseline
#define VK_LANES_NAME hessianLanesBaseline
#include "hessianLanes.inc"

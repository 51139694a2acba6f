// Row kernels for the Avx512 instruction set (see rowKernels.inc).
#define VK_WIDTH 16
#define VK_NAMESPACE isaAvx512
#define VK_KERNELS_NAME rowKernelsAvx512
#include "rowKernels.inc"

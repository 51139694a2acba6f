// Row kernels for the Avx2 instruction set (see rowKernels.inc).
#define VK_WIDTH 8
#define VK_NAMESPACE isaAvx2
#define VK_KERNELS_NAME rowKernelsAvx2
#include "rowKernels.inc"

// Row kernels for the Baseline instruction set (see rowKernels.inc).
#define VK_WIDTH 4
#define VK_NAMESPACE isaBaseline
#define VK_KERNELS_NAME rowKernelsBaseline
#include "rowKernels.inc"

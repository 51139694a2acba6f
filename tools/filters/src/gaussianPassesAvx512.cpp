// Gaussian passes for the Avx512 instruction set (see gaussianPasses.inc).
#define VK_WIDTH 8
#define VK_NAMESPACE gaussianAvx512
#define VK_KERNELS_NAME gaussianPassesAvx512
#include "gaussianPasses.inc"

// Gaussian passes for the Avx2 instruction set (see gaussianPasses.inc).
#define VK_WIDTH 4
#define VK_NAMESPACE gaussianAvx2
#define VK_KERNELS_NAME gaussianPassesAvx2
#include "gaussianPasses.inc"

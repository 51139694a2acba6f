// Gaussian passes for the Baseline instruction set (see gaussianPasses.inc).
#define VK_WIDTH 2
#define VK_NAMESPACE gaussianBaseline
#define VK_KERNELS_NAME gaussianPassesBaseline
#include "gaussianPasses.inc"

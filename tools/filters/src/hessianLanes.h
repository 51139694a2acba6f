// Interface between the Hessian engine and the lane-parallel eigen-solver,
// which is compiled once per instruction set (hessianLanes.inc). Nothing here
// may be instantiated inside a translation unit built with wider instruction
// flags.
#pragma once

#include <cstddef>

#include "kernels.h"

namespace vk {

// HessianVoxel and HessianLanes are declared in engine.h.
std::size_t hessianLanesBaseline(const HessianArrays& arrays, std::size_t begin, std::size_t end,
                                 HessianVoxel voxel);
std::size_t hessianLanesAvx2(const HessianArrays& arrays, std::size_t begin, std::size_t end, HessianVoxel voxel);
std::size_t hessianLanesAvx512(const HessianArrays& arrays, std::size_t begin, std::size_t end, HessianVoxel voxel);

}  // namespace vk

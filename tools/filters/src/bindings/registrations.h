// The submodules of voxkit._core, one per concept, each filled by one file
// (register_<concept>.cpp) and typed by one stub (python/voxkit/_core/<concept>.pyi).
// core.cpp only makes the submodules and calls these.
#pragma once

#include "binding.h"

namespace vk {
namespace registration {

void registerMoving(py::module_ m);       // moving: average, variance
void registerGaussian(py::module_ m);     // gaussian: correlate1d and the fused Gaussian filters
void registerEigen(py::module_ m);        // eigen: eigenvalues, hessian_eigen
void registerVessel(py::module_ m);       // vessel: the vesselness folds and surveys, 3-D and 2-D
void registerEnvironment(py::module_ m);  // environment: default_threads, _force_isa, _in_default_fp

}  // namespace registration
}  // namespace vk

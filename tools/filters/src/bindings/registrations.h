// The functions of voxkit._core, registered by concept, one file each
// (register*.cpp). core.cpp only calls these.
#pragma once

#include "binding.h"

namespace vk {
namespace registration {

void registerFilters(py::module_& m);     // average, variance
void registerEigen(py::module_& m);       // hessian_eigen
void registerGaussian(py::module_& m);    // correlate1d and the fused Gaussian filters
void registerVesselness(py::module_& m);  // the vesselness folds and surveys
void registerEngine(py::module_& m);      // _force_isa, default_threads
void registerEnvironment(py::module_& m); // _in_default_fp

}  // namespace registration
}  // namespace vk

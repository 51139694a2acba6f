/*
 * Registers the moving filters and the Hessian as the Python module voxkern.
 */
#include "voxkern.h"

PYBIND11_MODULE(voxkern, m) {
    using namespace vk::binding;
    registerMovingFilters(m, runPublic, "average c++ function moving filters", "variance c++ function moving filters");
    registerHessian(m, "hessian c++ function not moving filters");
}

// The fused vesselness measures' binding (vesselMeasures.h): argument checks
// and buffer views, then one call into the engine. Used by voxkit._core and
// _voxkern_reference, each with its own engine options and runner.
#pragma once

#include <string>

#include "binding.h"

namespace vk {
namespace binding {

// six: a sequence of the six components (hzz, hyz, hyy, hxz, hxy, hxx), any
// one shape, converted to float32 (copied when not C-contiguous); best (and
// bestScale unless None): the caller's writable, C-contiguous float32 arrays
// of that shape, sharing no memory with the components or each other.
// measure: "frangi", "sato", "meijering" or "blobness"; params: (alpha, beta,
// gamma), (), (a, divisor), () respectively.
void runVesselnessFold(const py::sequence& six, const OutputArray& best, const std::string& measure,
                       const py::sequence& params, bool first, double scale, const py::object& bestScale,
                       const EngineOptions& options, const Runner& runner = {});

// kind: "structureness" (params ()) or "meijering" (params (a,)). Returns the
// largest value over the voxels, NaN ignored, 0.0 when there is none.
double runVesselnessSurvey(const py::sequence& six, const std::string& kind, const py::sequence& params,
                           const EngineOptions& options, const Runner& runner = {});

// The eigenvalues alone of the six components (hessianEigenvalues): values
// three arrays of the components' shape, sharing memory with no component
// and with each other.
void runEigenvalues(const py::sequence& six, const py::sequence& values, const EngineOptions& options,
                    const Runner& runner = {});

// The fold and the survey fused with the derivatives (vesselnessPlanes,
// surveyPlanes): volume 3-D, converted to float32; weights, mode, cval,
// divisors and negate as for runHessianPasses. The fold's best (and
// bestScale unless None) are (k, ny, nx) arrays receiving planes zBegin ..
// zBegin + k - 1; the survey covers planes zBegin .. zEnd - 1. Each returns
// false / None, computing nothing, for kernels not of the Gaussian's forms.
bool runVesselnessPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights,
                         const std::string& mode, double cval, std::size_t zBegin, const py::object& divisors,
                         bool negate, const std::string& measure, const py::sequence& params, bool first,
                         double scale, const py::object& bestScale, const EngineOptions& options,
                         const Runner& runner = {});
py::object runSurveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                           std::size_t zBegin, std::size_t zEnd, const py::object& divisors, bool negate,
                           const std::string& kind, const py::sequence& params, const EngineOptions& options,
                           const Runner& runner = {});

}  // namespace binding
}  // namespace vk

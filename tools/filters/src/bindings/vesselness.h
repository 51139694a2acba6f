// The fused vesselness measures' binding (vesselMeasures.h): argument checks
// and buffer views, then one call into the engine. Used by voxkit._core and
// _voxkern_reference, each with its own engine options and runner.
#pragma once

#include <string>

#include "binding.h"

namespace vk {
namespace binding {

// The measures of vesselMeasures.h's list as Python sees them: for the
// docstrings, "'frangi' (params (alpha, beta, gamma)), ... or 'blobness'
// (params ())" and their 2-D forms in words ("frangi without Ra, ...");
// for voxkit, {name: (the names of its params, in order)}.
std::string measureList();
std::string planarForms();
// The survey kinds, for the docstrings: "'structureness' (params ()), the
// Frobenius norm ...; ..." in 3-D, or what each finds in 2-D.
std::string surveyList(bool planar);
py::dict measureParamNames();

// six: a sequence of the six components (hzz, hyz, hyy, hxz, hxy, hxx), any
// one shape, converted to float32 (copied when not C-contiguous); best (and
// bestScale unless None): the caller's writable, C-contiguous float32 arrays
// of that shape, sharing no memory with the components or each other.
// measure: a name of measureList(), params its numbers. floor (every function here): the
// noise floor of MeasureParams, a finite number >= 0. direction (every fold
// here): None, or the components of the direction at the best scale
// (vesselMeasures.h), three arrays in 3-D and two in 2-D, each as best,
// sharing memory with no other array of the call.
void runVesselnessFold(const py::sequence& six, const OutputArray& best, const std::string& measure,
                       const py::sequence& params, bool first, double scale, const py::object& bestScale,
                       const EngineOptions& options, const Runner& runner = {}, double floor = 0.0,
                       const py::object& direction = py::none());

// kind: a name of surveyList() ("structureness", "meijering", ...). Returns
// the largest value over the voxels, NaN ignored, 0.0 when there is none.
double runVesselnessSurvey(const py::sequence& six, const std::string& kind, const py::sequence& params,
                           const EngineOptions& options, const Runner& runner = {}, double floor = 0.0);

// The eigenvalues alone of the six components (hessianEigenvalues): values
// three arrays of the components' shape, sharing memory with no component
// and with each other.
void runEigenvalues(const py::sequence& six, const py::sequence& values, const EngineOptions& options,
                    const Runner& runner = {});

// The 2x2 eigen-analysis of three components (hyy, hxy, hxx) of one shape
// (planarEigen in kernels.h): values two arrays of that shape (l1 >= l2),
// vectors None or four ((vy, vx) of l1, then of l2), sharing memory with no
// component and with each other.
void runPlanarEigen(const py::sequence& three, const py::sequence& values, const py::object& vectors,
                    const EngineOptions& options, const Runner& runner = {});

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
                         const Runner& runner = {}, double floor = 0.0, const py::object& direction = py::none());
py::object runSurveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                           std::size_t zBegin, std::size_t zEnd, const py::object& divisors, bool negate,
                           const std::string& kind, const py::sequence& params, const EngineOptions& options,
                           const Runner& runner = {}, double floor = 0.0);

// The 2-D measures (vesselMeasures.h): on three components (hyy, hxy, hxx)
// of one shape, or fused with the derivatives of one plane (1, ny, nx) whose
// rows keepBegin .. keepEnd - 1 go into best and bestScale, (rows, nx)
// arrays. weights: the kernels of orders 0, 1, 2 along z (order 0 {1.0}
// only), y and x.
void runPlanarFold(const py::sequence& three, const OutputArray& best, const std::string& measure,
                   const py::sequence& params, bool first, double scale, const py::object& bestScale,
                   const EngineOptions& options, const Runner& runner = {}, double floor = 0.0,
                   const py::object& direction = py::none());
double runPlanarSurvey(const py::sequence& three, const std::string& kind, const py::sequence& params,
                       const EngineOptions& options, const Runner& runner = {}, double floor = 0.0);
bool runPlanarPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights, const std::string& mode,
                     double cval, std::size_t keepBegin, std::size_t keepEnd, const py::object& divisors, bool negate,
                     const std::string& measure, const py::sequence& params, bool first, double scale,
                     const py::object& bestScale, const EngineOptions& options, const Runner& runner = {},
                     double floor = 0.0, const py::object& direction = py::none());
py::object runPlanarSurveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                                 std::size_t keepBegin, std::size_t keepEnd, const py::object& divisors, bool negate,
                                 const std::string& kind, const py::sequence& params, const EngineOptions& options,
                                 const Runner& runner = {}, double floor = 0.0);

}  // namespace binding
}  // namespace vk

// The vesselness measures of voxkit._core: folds and surveys on blocks of
// components, or fused with the derivatives plane by plane.
#include <string>

#include "registrations.h"
#include "watched.h"
#include "vesselness.h"

namespace vk {
namespace registration {

namespace {

using watched::kCallNotes;
using watched::runWatched;

// Derivatives, eigenvalues and measure in one call for one scale. A caller loops over the scales,
// passing first=True for the first one and False afterwards, with the same best and bestScale
// arrays each time, since they carry the running maximum from call to call.
bool vesselnessPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights, const std::string& mode,
                      double cval, std::size_t zBegin, const py::object& divisors, bool negate,
                      const std::string& measure, const py::sequence& params, bool first, double scale,
                      const py::object& bestScale, const py::object& threads, const py::object& progress) {
    // Stays false when the kernels are declined, in which case best still holds the maximum of the
    // scales folded before.
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // first and scale sit side by side as bool and double, which convert to each other
            // silently, so their order needs care when this call is edited.
            done = binding::runVesselnessPlanes(std::move(volume), best, weights, mode, cval, zBegin, divisors,
                                                    negate, measure, params, first, scale, bestScale, call.options,
                                                    call.runner);
        },
        threads, progress);
    // A caller that gets False can still fold this scale by another route, because the running
    // maximum was not touched.
    return done;
}

// Takes zEnd where the other plane functions read the plane count from an output array, as there
// is no output here. The end is exclusive: zBegin = 4 and zEnd = 10 survey planes 4 to 9.
py::object surveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                        std::size_t zBegin, std::size_t zEnd, const py::object& divisors, bool negate,
                        const std::string& kind, const py::sequence& params, const py::object& threads,
                        const py::object& progress) {
    // A default-constructed py::object holds a null pointer, not None, so the lambda must have
    // assigned it before it is returned to Python.
    py::object largest;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // The result is a Python object and not a double so that None can say "kernels
            // declined", which 0.0 could not: that is a valid largest value.
            largest = binding::runSurveyPlanes(std::move(volume), weights, mode, cval, zBegin, zEnd, divisors,
                                                   negate, kind, params, call.options, call.runner);
        },
        threads, progress);
    // To survey a volume in slabs, a caller takes the maximum of the results, after checking each
    // for None.
    return largest;
}

// Works on components already computed, so there are no kernels to decline and nothing to return.
// The comparison with the running maximum is strict: responses 0.2, 0.5 and 0.5 at scales 1, 2 and
// 3 leave best at 0.5 and best_scale at 2.
void vesselnessFold(const py::sequence& six, const OutputArray& best, const std::string& measure,
                    const py::sequence& params, bool first, double scale, const py::object& bestScale,
                    const py::object& threads, const py::object& progress) {
    // six and the output arrays are captured by reference and stay owned by the caller.
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            binding::runVesselnessFold(six, best, measure, params, first, scale, bestScale, call.options,
                                           call.runner);
        },
        threads, progress);
}

// Returns a plain double, with no None case, for the same reason that vesselnessFold returns
// nothing.
double vesselnessSurvey(const py::sequence& six, const std::string& kind, const py::sequence& params,
                        const py::object& threads, const py::object& progress) {
    // Also the answer for a block without a usable value, so 0.0 does not tell an all-NaN block
    // from one whose largest value is zero.
    double largest = 0.0;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            largest = binding::runVesselnessSurvey(six, kind, params, call.options, call.runner);
        },
        threads, progress);
    return largest;
}

}  // namespace

// The functions come in pairs: the _planes forms start from the volume and its kernels, the other
// two from six finished components.
void registerVesselness(py::module_& m) {
    // measure, params, first and scale have no default, though they follow arguments that do; this
    // is allowed because they are keyword-only, and leaving one out is a TypeError.
    m.def("vesselness_planes", &vesselnessPlanes, py::arg("volume"), py::arg("best"), py::arg("weights"),
          py::arg("mode"), py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("measure"), py::arg("params"),
          py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(), py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("vesselness_fold of the components hessian_passes computes, fused plane by plane: nothing of the "
           "volume's size is allocated. best (and best_scale unless None): (k, ny, nx) arrays receiving planes "
           "z_begin .. z_begin + k - 1. Returns False, storing nothing, where hessian_passes would.\n" +
           std::string(kCallNotes))
              .c_str());
    // cval and z_begin are required here, unlike in vesselness_planes, because z_end comes after
    // them by position and has no default.
    m.def("survey_planes", &surveyPlanes, py::arg("volume"), py::arg("weights"), py::arg("mode"), py::arg("cval"),
          py::arg("z_begin"), py::arg("z_end"), py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("negate") = false, py::arg("kind"), py::arg("params") = py::tuple(),
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("vesselness_survey of planes z_begin .. z_end - 1 of the components hessian_passes computes, fused "
           "plane by plane; None, computing nothing, where hessian_passes would return False.\n" +
           std::string(kCallNotes))
              .c_str());
    // params must fit the measure: three numbers for 'frangi', two for 'meijering', an empty tuple
    // for the others, which still has to be passed.
    m.def("vesselness_fold", &vesselnessFold, py::arg("six"), py::arg("best"), py::kw_only(), py::arg("measure"),
          py::arg("params"), py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(),
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("One scale of a vesselness measure folded into the running maximum over the scales.\n\n"
           "six: the components (hzz, hyz, hyy, hxz, hxy, hxx) of one block, one shape, converted to float32. best "
           "(and best_scale unless None): the caller's writable, C-contiguous, aligned float32 arrays of that shape, "
           "sharing no memory with the components. measure: 'frangi' (params (alpha, beta, gamma)), 'sato' (()), "
           "'meijering' ((a, divisor)) or 'blobness' (()). Per voxel r is the measure of the eigenvalues of "
           "hessian_eigen, in double, rounded once to float32 (meijering: its response rounded to float32 divided "
           "by the divisor rounded to float32). first: best = r and best_scale = scale; otherwise best = "
           "maximum(best, r), NaN from either side, and best_scale = scale where r > best.\n" +
           std::string(kCallNotes))
              .c_str());
    // The default for params is one tuple made at registration and shared by later calls, which is
    // harmless because tuples are immutable. It suits 'structureness'; 'meijering' needs its one
    // parameter given.
    m.def("vesselness_survey", &vesselnessSurvey, py::arg("six"), py::kw_only(), py::arg("kind"),
          py::arg("params") = py::tuple(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The largest value over a block, NaN ignored, 0.0 when there is none: kind 'structureness' (params ()), "
           "the Frobenius norm of each matrix in double; 'meijering' (params (a,)), meijering's response in double "
           "before any divisor.\n" +
           std::string(kCallNotes))
              .c_str());
}

}  // namespace registration
}  // namespace vk

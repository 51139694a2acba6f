// voxkit._core.vessel, the vesselness measures: folds and surveys on blocks
// of components, or fused with the derivatives plane by plane. The measures'
// names, params and 2-D forms come from the list of vesselMeasures.h.
#include <string>

#include "registrations.h"
#include "watched.h"
#include "vesselness.h"

namespace vk {
namespace registration {

namespace {

using watched::kCallNotes;
using watched::runWatched;

// There is no end plane among the parameters: the range follows from best. With z_begin 4 and a
// best of 3 planes, planes 4, 5 and 6 are folded.
bool vesselnessPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights, const std::string& mode,
                      double cval, std::size_t zBegin, const py::object& divisors, bool negate,
                      const std::string& measure, const py::sequence& params, bool first, double scale,
                      const py::object& bestScale, double floor, const py::object& direction, const py::object& threads,
                      const py::object& progress) {
    // Carries the result out of the callback, which hands nothing back itself; false is also the
    // answer to Python that nothing was stored.
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // Moves out of the by-value parameter through the reference capture, which spares a
            // reference count but leaves volume empty, so this callback can do its work only once.
            // scale and floor are both doubles and stand apart in this call, so a swap would
            // compile unnoticed.
            done = binding::runVesselnessPlanes(std::move(volume), best, weights, mode, cval, zBegin, divisors,
                                                    negate, measure, params, first, scale, bestScale, call.options,
                                                    call.runner, floor, direction);
        },
        threads, progress);
    return done;
}

// Has no output array to take its range from, so unlike vesselnessPlanes it needs zEnd, which is
// exclusive: 4 and 7 survey planes 4, 5 and 6.
py::object surveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                        std::size_t zBegin, std::size_t zEnd, const py::object& divisors, bool negate,
                        const std::string& kind, const py::sequence& params, double floor, const py::object& threads,
                        const py::object& progress) {
    // A default py::object holds a null pointer, not None. The callback must assign it before the
    // return; the None that Python sees for unsuitable kernels comes from runSurveyPlanes.
    py::object largest;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            largest = binding::runSurveyPlanes(std::move(volume), weights, mode, cval, zBegin, zEnd, divisors,
                                                   negate, kind, params, call.options, call.runner, floor);
        },
        threads, progress);
    return largest;
}

// Returns nothing because the results are written into the caller's best, bestScale and direction.
// six goes on exactly as it came, so its order has to be the one the vesselness_fold docstring
// gives.
void vesselnessFold(const py::sequence& six, const OutputArray& best, const std::string& measure,
                    const py::sequence& params, bool first, double scale, const py::object& bestScale,
                    double floor, const py::object& direction, const py::object& threads, const py::object& progress) {
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            binding::runVesselnessFold(six, best, measure, params, first, scale, bestScale, call.options,
                                           call.runner, floor, direction);
        },
        threads, progress);
}

// Returns a plain double where surveyPlanes returns an object: the components are already
// computed, so there are no kernels to turn down and no None to report.
double vesselnessSurvey(const py::sequence& six, const std::string& kind, const py::sequence& params,
                        double floor, const py::object& threads, const py::object& progress) {
    double largest = 0.0;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            largest = binding::runVesselnessSurvey(six, kind, params, call.options, call.runner, floor);
        },
        threads, progress);
    return largest;
}

// The 2-D counterpart of vesselnessPlanes, with rows in place of planes. Here both ends of the
// range are passed although best is given too: keep_begin 2 and keep_end 5 go with a best of 3
// rows.
bool planarPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights, const std::string& mode,
                  double cval, std::size_t keepBegin, std::size_t keepEnd, const py::object& divisors, bool negate,
                  const std::string& measure, const py::sequence& params, bool first, double scale,
                  const py::object& bestScale, double floor, const py::object& direction, const py::object& threads,
                  const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            done = binding::runPlanarPlanes(std::move(volume), best, weights, mode, cval, keepBegin, keepEnd, divisors,
                                            negate, measure, params, first, scale, bestScale, call.options,
                                            call.runner, floor, direction);
        },
        threads, progress);
    return done;
}

// Returns an object for the same reason as surveyPlanes: None has to stay distinct from 0.0, which
// is a valid largest value.
py::object planarSurveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                              std::size_t keepBegin, std::size_t keepEnd, const py::object& divisors, bool negate,
                              const std::string& kind, const py::sequence& params, double floor,
                              const py::object& threads, const py::object& progress) {
    py::object largest;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            largest = binding::runPlanarSurveyPlanes(std::move(volume), weights, mode, cval, keepBegin, keepEnd,
                                                     divisors, negate, kind, params, call.options, call.runner, floor);
        },
        threads, progress);
    return largest;
}

// Same flow as vesselnessFold, on three components (hyy, hxy, hxx) instead of six.
void planarFold(const py::sequence& three, const OutputArray& best, const std::string& measure,
                const py::sequence& params, bool first, double scale, const py::object& bestScale, double floor,
                const py::object& direction, const py::object& threads, const py::object& progress) {
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            binding::runPlanarFold(three, best, measure, params, first, scale, bestScale, call.options, call.runner,
                                   floor, direction);
        },
        threads, progress);
}

double planarSurvey(const py::sequence& three, const std::string& kind, const py::sequence& params, double floor,
                    const py::object& threads, const py::object& progress) {
    // Overwritten by the callback. 0.0 is also what a survey gives when a block holds no value
    // that counts.
    double largest = 0.0;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            largest = binding::runPlanarSurvey(three, kind, params, call.options, call.runner, floor);
        },
        threads, progress);
    return largest;
}

}  // namespace

// In every def below the py::arg list must follow the C++ parameter order, since pybind11 matches
// names to parameters by position; two neighbours of one type, such as keep_begin and keep_end,
// would swap without a compile error.
void registerVessel(py::module_ m) {
    // Evaluated once, when the module is registered, so Python code can read the measures' names
    // and params instead of keeping a list of its own.
    m.attr("measures") = binding::measureParamNames();
    // measure, params, first and scale carry no default although they follow arguments that do;
    // this is allowed because they come after kw_only, and it makes the caller name them. The
    // docstring is a temporary whose c_str() lives until the end of this statement, which is
    // enough as pybind11 copies it during def.
    m.def("planar_planes", &planarPlanes, py::arg("volume"), py::arg("best"), py::arg("weights"), py::arg("mode"),
          py::arg("cval"), py::arg("keep_begin"), py::arg("keep_end"), py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("measure"), py::arg("params"),
          py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(), py::arg("floor") = 0.0,
          py::arg("direction") = py::none(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The 2-D measure of one plane (1, ny, nx) fused with its derivatives (hyy, hxy, hxx): rows keep_begin "
           ".. keep_end - 1 folded into best (and best_scale), (rows, nx) arrays, as planar_fold folds. weights: "
           "orders 0, 1, 2 along z (order 0 [1.0] only), y and x. Returns False, storing nothing, for kernels not "
           "of the Gaussian's forms.\n" +
           std::string(kCallNotes))
              .c_str());
    // params defaults to an empty tuple here and in the other surveys, while the folds require it.
    // The default object is created once and shared by all calls, which an immutable tuple allows.
    m.def("planar_survey_planes", &planarSurveyPlanes, py::arg("volume"), py::arg("weights"), py::arg("mode"),
          py::arg("cval"), py::arg("keep_begin"), py::arg("keep_end"), py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("kind"),
          py::arg("params") = py::tuple(), py::arg("floor") = 0.0, py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("planar_survey of rows keep_begin .. keep_end - 1 of one plane, fused with its derivatives; None where "
           "planar_planes would return False.\n" +
           std::string(kCallNotes))
              .c_str());
    // The list of 2-D measures in the docstring is asked of binding::planarForms() at
    // registration, so the help text follows the measures' list without an edit here.
    m.def("planar_fold", &planarFold, py::arg("three"), py::arg("best"), py::kw_only(), py::arg("measure"),
          py::arg("params"), py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(),
          py::arg("floor") = 0.0, py::arg("direction") = py::none(), py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("vesselness_fold of a 2-D block: three = (hyy, hxy, hxx); the 2x2 eigenvalues in closed form in double "
           "and the 2-D measures (" +
           binding::planarForms() + ").\n" + std::string(kCallNotes))
              .c_str());
    // surveyList(true) gives the kinds for 2-D blocks; vesselness_survey passes false for the 3-D
    // ones.
    m.def("planar_survey", &planarSurvey, py::arg("three"), py::kw_only(), py::arg("kind"),
          py::arg("params") = py::tuple(), py::arg("floor") = 0.0, py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("vesselness_survey of a 2-D block: " + binding::surveyList(true) + ".\n" + std::string(kCallNotes))
              .c_str());
    // Unlike planar_planes, cval and z_begin have defaults, so a constant border of 0 and a start
    // at plane 0 need not be spelled out. A negative z_begin does not convert to std::size_t, and
    // pybind11 raises a TypeError.
    m.def("vesselness_planes", &vesselnessPlanes, py::arg("volume"), py::arg("best"), py::arg("weights"),
          py::arg("mode"), py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("measure"), py::arg("params"),
          py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(), py::arg("floor") = 0.0,
          py::arg("direction") = py::none(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("vesselness_fold of the components hessian_passes computes, fused plane by plane: nothing of the "
           "volume's size is allocated. best (and best_scale unless None): (k, ny, nx) arrays receiving planes "
           "z_begin .. z_begin + k - 1. Returns False, storing nothing, where hessian_passes would.\n" +
           std::string(kCallNotes))
              .c_str());
    // cval, z_begin and z_end are all required here, so a call written for vesselness_planes that
    // leans on the defaults fails with a TypeError rather than surveying a range nobody chose.
    m.def("survey_planes", &surveyPlanes, py::arg("volume"), py::arg("weights"), py::arg("mode"), py::arg("cval"),
          py::arg("z_begin"), py::arg("z_end"), py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("negate") = false, py::arg("kind"), py::arg("params") = py::tuple(),
          py::arg("floor") = 0.0, py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("vesselness_survey of planes z_begin .. z_end - 1 of the components hessian_passes computes, fused "
           "plane by plane; None, computing nothing, where hessian_passes would return False.\n" +
           std::string(kCallNotes))
              .c_str());
    // For one voxel with responses 0.3, 0.5 and 0.5 at scales 1, 2 and 3: the first call stores
    // 0.3 and 1, the second 0.5 and 2, the third changes nothing because a tie is not greater. The
    // first scale must pass first=True, or whatever best held before joins the maximum.
    m.def("vesselness_fold", &vesselnessFold, py::arg("six"), py::arg("best"), py::kw_only(), py::arg("measure"),
          py::arg("params"), py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(),
          py::arg("floor") = 0.0, py::arg("direction") = py::none(), py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("One scale of a vesselness measure folded into the running maximum over the scales.\n\n"
           "six: the components (hzz, hyz, hyy, hxz, hxy, hxx) of one block, one shape, converted to float32. best "
           "(and best_scale unless None): the caller's writable, C-contiguous, aligned float32 arrays of that shape, "
           "sharing no memory with the components. measure: " +
           binding::measureList() +
           ". Per voxel r is the measure of the eigenvalues of "
           "hessian_eigen, in double, rounded once to float32 (meijering: its response rounded to float32 divided "
           "by the divisor rounded to float32). first: best = r and best_scale = scale; otherwise best = "
           "maximum(best, r), NaN from either side, and best_scale = scale where r > best. floor: a voxel whose six "
           "components are all within it in magnitude responds 0 (here and in every vesselness call: such voxels "
           "are left out of the surveys too). direction (here and in every fold): None, or the components (z, y, x) "
           "((y, x) in 2-D) of the structure's direction at each voxel's best scale, arrays as best: the unit "
           "eigenvector of the eigenvalue of smallest magnitude, taken where best_scale is (first: where r > 0), "
           "its component of largest magnitude positive (the first axis on a tie); NaN where r is NaN; 0 where "
           "the response has been 0 at every scale.\n" +
           std::string(kCallNotes))
              .c_str());
    // Only six may be given by position. Pass the same floor as to the fold, so that the voxels
    // left out of the survey are the ones that respond 0 there.
    m.def("vesselness_survey", &vesselnessSurvey, py::arg("six"), py::kw_only(), py::arg("kind"),
          py::arg("params") = py::tuple(), py::arg("floor") = 0.0, py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("The largest value over a block, NaN ignored, 0.0 when there is none: kind " + binding::surveyList(false) +
           ".\n" + std::string(kCallNotes))
              .c_str());
}

}  // namespace registration
}  // namespace vk

// _voxkern_reference: a private companion module for tests and benchmarks.
// It runs the very code of voxkern with the engine options fixed by the
// caller: the plain sequential loops, or the vector engine on a chosen
// instruction set and thread count. It is not part of the public interface.
#include <string>

#include "vesselMeasures.h"
#include "vesselness.h"
#include "voxkern.h"

namespace {

// Turns an engine name and a thread count into engine options, trying "plain" first, then the
// instruction set names, then "auto". A threads of 0 stands for defaultThreadCount(), while 3 is
// kept as an upper bound of 3. The nullptr leaves the options without a control, so nothing
// watches the computation.
vk::EngineOptions optionsFor(const std::string& engine, unsigned threads) {
    vk::EngineOptions options{false, vk::Isa::Baseline, threads ? threads : vk::defaultThreadCount(), nullptr};
    if (engine == "plain") {
        // The instruction set stays Baseline here and the thread count is kept, but the plain
        // loops are sequential whatever its value.
        options.plain = true;
        return options;
    }
    vk::Isa isa;
    if (vk::isaFromName(engine.c_str(), &isa)) {
        // A known set that this CPU lacks is refused instead of being replaced by a narrower one.
        // Running its kernels would hit illegal instructions, and a silent fallback would credit
        // the results to the wrong engine.
        if (!vk::isaSupported(isa)) throw py::value_error("engine '" + engine + "' is not supported by this CPU");
        options.isa = isa;
        return options;
    }
    if (engine == "auto") {
        options.isa = vk::bestIsa();
        return options;
    }
    throw py::value_error("engine must be 'plain', 'auto', 'baseline', 'avx2' or 'avx512', got '" + engine + "'");
}

// Runs one call with the engine options the caller forced.
void runForced(const vk::binding::Compute& compute, const std::string& engine, unsigned threads) {
    compute(vk::binding::Call{optionsFor(engine, threads), {}, nullptr});
}

// The filters, with voxkit._core's meaning of zero weights when asked.
void runForcedFilter(const vk::binding::Compute& compute, const std::string& engine, unsigned threads,
                     bool skipZeroWeights) {
    // The options start from the same name lookup as the other calls; only the zero-weight rule is
    // added, so it combines with any engine.
    vk::EngineOptions options = optionsFor(engine, threads);
    options.skipZeroWeights = skipZeroWeights;
    compute(vk::binding::Call{options, {}, nullptr});
}

}  // namespace

PYBIND11_MODULE(_voxkern_reference, m) {
    m.doc() = "Plain sequential loops and forced engine settings of voxkern, for tests and benchmarks.";
    // The template arguments are the types of the extra Python arguments, in the order
    // runForcedFilter takes them after compute: engine, threads, skip_zero_weights. The py::arg
    // list must keep that order too. By default the call runs the plain loops with voxkern's
    // treatment of zero weights.
    vk::binding::registerMovingFilters<std::string, unsigned, bool>(
        m, runForcedFilter, "", "", py::arg("imIn"), py::arg("imOu"), py::arg("stEl"), py::arg("engine") = "plain",
        py::arg("threads") = 1, py::arg("skip_zero_weights") = false);
    vk::binding::registerHessian<vk::kHessianMatrixEntries, std::string, unsigned>(
        m, "hessian", runForced,
        "inputs: the nine matrix entries; outputs: the twelve result arrays (voxkern.hessian's order).",
        py::arg("inputs"), py::arg("outputs"), py::arg("engine") = "plain", py::arg("threads") = 1);
    // Arguments after best are keyword-only. The default engine is "auto" here, unlike the filters
    // and hessian above, which default to "plain".
    m.def(
        "vesselness_fold",
        [](const py::sequence& six, const OutputArray& best, const std::string& measure, const py::sequence& params,
           bool first, double scale, const py::object& bestScale, const std::string& engine, unsigned threads) {
            vk::binding::runVesselnessFold(six, best, measure, params, first, scale, bestScale,
                                           optionsFor(engine, threads));
        },
        py::arg("six"), py::arg("best"), py::kw_only(), py::arg("measure"), py::arg("params"), py::arg("first"),
        py::arg("scale"), py::arg("best_scale") = py::none(), py::arg("engine") = "auto", py::arg("threads") = 1,
        "voxkit._core.vesselness_fold with the engine settings forced, unwatched.");
    m.def(
        "vesselness_survey",
        [](const py::sequence& six, const std::string& kind, const py::sequence& params, const std::string& engine,
           unsigned threads) {
            return vk::binding::runVesselnessSurvey(six, kind, params, optionsFor(engine, threads));
        },
        py::arg("six"), py::kw_only(), py::arg("kind"), py::arg("params") = py::tuple(), py::arg("engine") = "auto",
        py::arg("threads") = 1, "voxkit._core.vesselness_survey with the engine settings forced, unwatched.");
    m.def(
        "portable_math",
        [](const std::string& name, py::array_t<double, py::array::c_style | py::array::forcecast> x) {
            // Maps the name to the code portableMathArray expects. That function treats any code
            // other than 0 and 1 as cbrt, so an unknown name has to be stopped here, before the
            // call.
            int which = name == "exp" ? 0 : name == "expm1" ? 1 : name == "cbrt" ? 2 : -1;
            if (which < 0) throw py::value_error("name: expected 'exp', 'expm1' or 'cbrt', got '" + name + "'");
            // The result is one-dimensional whatever the shape of x: a 2 by 3 input gives 6 values
            // in C order, since c_style and forcecast have already made x a contiguous array of
            // doubles.
            py::array_t<double> out(x.size());
            vk::portableMathArray(which, x.data(), out.mutable_data(), static_cast<std::size_t>(x.size()));
            return out;
        },
        py::arg("name"), py::arg("x"),
        "The vesselness measures' own exp, expm1 or cbrt (portableMath.h) of each value of x, flattened.");
    // Lists "plain" and then the supported sets in the table's order. "auto" is accepted as an
    // engine but is not listed, because it only selects one of these.
    m.def("supported_engines", [] {
        py::list names;
        names.append("plain");
        for (int i = 0; i < vk::kIsaCount; ++i)
            if (vk::isaTable()[i].supported()) names.append(vk::isaTable()[i].name);
        return names;
    });
    m.def("best_isa", [] { return vk::isaName(vk::bestIsa()); });
    m.def("default_threads", &vk::defaultThreadCount);
}

// _voxkern_reference: a private companion module for tests and benchmarks.
// It runs the very code of voxkern with the engine options fixed by the
// caller: the plain sequential loops, or the vector engine on a chosen
// instruction set and thread count. It is not part of the public interface.
#include <string>

#include <pybind11/stl.h>

#include "binding.h"

namespace {

// Resolves the engine argument shared by the functions of this module. Matching is exact, so
// "AVX2" is not "plain" or "auto" and, unless isaFromName accepts it, ends in the ValueError
// below.
vk::EngineOptions optionsFor(const std::string& engine, unsigned threads) {
    // Starts from the vector engine on Baseline with no control; the branches below change only
    // plain or isa. A thread count of 0 is replaced by the default count, so the engine never
    // receives 0 from the caller directly.
    vk::EngineOptions options{false, vk::Isa::Baseline, threads ? threads : vk::defaultThreadCount(), nullptr};
    if (engine == "plain") {
        options.plain = true;
        return options;
    }
    vk::Isa isa;
    if (vk::isaFromName(engine.c_str(), &isa)) {
        // Throws before any buffer is touched, so choosing an unsupported set cannot leave a
        // partly written output.
        if (!vk::isaSupported(isa)) throw py::value_error("engine '" + engine + "' is not supported by this CPU");
        options.isa = isa;
        return options;
    }
    if (engine == "auto") {
        // "auto" depends on the machine: it takes the widest set this CPU supports. The explicit
        // names give the same choice on each machine or fail.
        options.isa = vk::bestIsa();
        return options;
    }
    throw py::value_error("engine must be 'plain', 'auto', 'baseline', 'avx2' or 'avx512', got '" + engine + "'");
}

// Common body of average and variance, which differ only in the statistic. The input arrays are
// moved through to runMovingFilter, which may replace them with contiguous copies, while the
// output is passed by reference so that results land in the caller's array.
void filter(vk::Statistic stat, FloatArray imIn, const OutputArray& imOu, FloatArray stEl, const std::string& engine,
            unsigned threads, bool skipZeroWeights) {
    vk::EngineOptions options = optionsFor(engine, threads);
    options.skipZeroWeights = skipZeroWeights;  // voxkit._core's meaning of zero weights
    vk::binding::runMovingFilter(stat, std::move(imIn), imOu, std::move(stEl), options);
}

}  // namespace

PYBIND11_MODULE(_voxkern_reference, m) {
    m.doc() = "Plain sequential loops and forced engine settings of voxkern, for tests and benchmarks.";
    m.def(
        "average",
        [](FloatArray imIn, OutputArray imOu, FloatArray stEl, const std::string& engine, unsigned threads,
           bool skipZeroWeights) {
            filter(vk::Statistic::Mean, std::move(imIn), imOu, std::move(stEl), engine, threads, skipZeroWeights);
        },
        py::arg("imIn"), py::arg("imOu"), py::arg("stEl"), py::arg("engine") = "plain", py::arg("threads") = 1,
        py::arg("skip_zero_weights") = false);
    m.def(
        "variance",
        [](FloatArray imIn, OutputArray imOu, FloatArray stEl, const std::string& engine, unsigned threads,
           bool skipZeroWeights) {
            filter(vk::Statistic::Variance, std::move(imIn), imOu, std::move(stEl), engine, threads, skipZeroWeights);
        },
        py::arg("imIn"), py::arg("imOu"), py::arg("stEl"), py::arg("engine") = "plain", py::arg("threads") = 1,
        py::arg("skip_zero_weights") = false);
    // The fixed-size arrays make pybind11 check the counts: a sequence that does not hold 9 inputs
    // or 12 outputs fails argument conversion, before the lambda runs.
    m.def(
        "hessian",
        [](std::array<FloatArray, 9> inputs, std::array<OutputArray, 12> outputs, const std::string& engine,
           unsigned threads) {
            std::array<const OutputArray*, 12> outs{};
            // runHessian takes pointers to the outputs, in the same order. They point into the
            // lambda's own parameter, which lives until the call returns.
            for (int o = 0; o < 12; ++o) outs[o] = &outputs[o];
            vk::binding::runHessian(inputs, outs, optionsFor(engine, threads));
        },
        py::arg("inputs"), py::arg("outputs"), py::arg("engine") = "plain", py::arg("threads") = 1,
        "inputs: the nine matrix entries; outputs: the twelve result arrays (voxkern.hessian's order).");
    m.def("supported_engines", [] {
        py::list names;
        names.append("plain");
        for (int i = 0; i < vk::kIsaCount; ++i)
            if (vk::isaTable()[i].supported()) names.append(vk::isaTable()[i].name);
        return names;
    });
    m.def("best_isa", [] { return vk::isaName(vk::bestIsa()); });
    // The count that threads=0 resolves to in optionsFor.
    m.def("default_threads", &vk::defaultThreadCount);
}

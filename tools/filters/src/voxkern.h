// The computations of voxkern as Python functions. Each concept registers
// itself into a module; the three modules (voxkern, _voxkern_reference and
// voxkit._core) call these registrations with their own extra parameters,
// engine options and runner, and share everything else: the argument checks,
// the buffer views and the engine call (binding.h).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "binding.h"

namespace vk {
namespace binding {

// What one call of a registered function runs with: the engine options,
// where the checked computation runs (an empty Runner: right there), and the
// names its errors give the arguments (nullptr: voxkern's).
struct Call {
    EngineOptions options;
    Runner runner;
    ArgName name;
};

// The work of one call, which a module's run function calls once with the
// Call it decided on.
using Compute = std::function<void(const Call&)>;

// voxkern's calls: the widest instruction set, the default thread count, on
// the calling thread, arguments named by position.
inline void runPublic(const Compute& compute) { compute(Call{defaultEngineOptions(), {}, nullptr}); }

// average and variance: the volume, the output and the element, then the
// module's own parameters Extra...; every call runs run(compute, extra...).
// `args` are pybind11's annotations of all the parameters (py::arg,
// py::kw_only), or none for positional-only ones.
template <class... Extra, class Run, class... Arg>
void registerMovingFilters(py::module_& m, Run run, const std::string& averageDoc, const std::string& varianceDoc,
                           const Arg&... args) {
    const std::pair<const char*, Statistic> functions[2] = {{"average", Statistic::Mean},
                                                            {"variance", Statistic::Variance}};
    for (const auto& function : functions) {
        const Statistic stat = function.second;
        m.def(
            function.first,
            [stat, run](FloatArray imIn, OutputArray imOu, FloatArray stEl, Extra... extra) {
                run(
                    [&](const Call& call) {
                        runMovingFilter(stat, std::move(imIn), imOu, std::move(stEl), call.options, call.runner,
                                        call.name);
                    },
                    extra...);
            },
            args..., (stat == Statistic::Mean ? averageDoc : varianceDoc).c_str());
    }
}

// The six read inputs out of the nine-argument form, or the six themselves.
inline const std::array<FloatArray, kHessianInputs>& lowerTriangle(
    const std::array<FloatArray, kHessianInputs>& inputs) {
    return inputs;
}
inline std::array<FloatArray, kHessianInputs> lowerTriangle(
    const std::array<FloatArray, kHessianMatrixEntries>& matrix) {
    std::array<FloatArray, kHessianInputs> inputs;
    for (int i = 0; i < kHessianInputs; ++i) inputs[i] = matrix[nineArgumentPosition(i)];
    return inputs;
}

// voxkern.hessian: the nine matrix entries and the twelve outputs, positional,
// run as runPublic runs.
void registerHessian(py::module_& m, const char* doc);

// voxkit._core._in_default_fp: a Python callable run in the default
// floating-point environment (bindings/register_environment.cpp).
void registerEnvironment(py::module_& m);

// A module's own hessian `name`: a sequence of Inputs arrays (the six read
// ones, or the nine entries of the matrix), a sequence of the twelve outputs,
// then the module's own parameters Extra..., as registerMovingFilters.
template <int Inputs, class... Extra, class Run, class... Arg>
void registerHessian(py::module_& m, const char* name, Run run, const std::string& doc, const Arg&... args) {
    static_assert(Inputs == kHessianInputs || Inputs == kHessianMatrixEntries, "six inputs or the nine entries");
    m.def(
        name,
        [run](std::array<FloatArray, Inputs> inputs, std::array<OutputArray, kHessianOutputs> outputs,
              Extra... extra) {
            run(
                [&](const Call& call) {
                    std::array<const OutputArray*, kHessianOutputs> outs{};
                    for (int o = 0; o < kHessianOutputs; ++o) outs[o] = &outputs[o];
                    runHessian(lowerTriangle(inputs), outs, call.options, call.runner, call.name);
                },
                extra...);
        },
        args..., doc.c_str());
}

}  // namespace binding
}  // namespace vk

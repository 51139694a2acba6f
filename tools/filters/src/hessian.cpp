// hessian: argument checks, the 18 buffer views, then the per-voxel solver;
// and voxkern's nine-argument form of it.
#include <string>
#include <vector>

#include "voxkern.h"

namespace vk {
namespace binding {

namespace {

void requireHolds(const py::array& a, int position, std::size_t nPoints, const py::array& hzz, ArgName argName) {
    if (static_cast<std::size_t>(a.size()) < nPoints)
        throw py::value_error(argName(position) + ": expected at least " + std::to_string(nPoints) +
                              " values (the voxel count of " + argName(kHzz) + ", shape " + shapeText(hzz, 3) +
                              "), got " + std::to_string(a.size()) + " in an array of shape " + shapeText(a));
}

// voxkern.hessian: the whole matrix, of which the lower triangle is read, and
// the twelve outputs, all positional.
void hessian(FloatArray hzzNumpy, FloatArray hzyNumpy, FloatArray hzxNumpy, FloatArray hyzNumpy, FloatArray hyyNumpy,
             FloatArray hyxNumpy, FloatArray hxzNumpy, FloatArray hxyNumpy, FloatArray hxxNumpy,
             OutputArray valANumpy, OutputArray valBNumpy, OutputArray valCNumpy, OutputArray valAzNumpy,
             OutputArray valAyNumpy, OutputArray valAxNumpy, OutputArray valBzNumpy, OutputArray valByNumpy,
             OutputArray valBxNumpy, OutputArray valCzNumpy, OutputArray valCyNumpy, OutputArray valCxNumpy) {
    const std::array<FloatArray, kHessianMatrixEntries> matrix = {
        std::move(hzzNumpy), std::move(hzyNumpy), std::move(hzxNumpy), std::move(hyzNumpy), std::move(hyyNumpy),
        std::move(hyxNumpy), std::move(hxzNumpy), std::move(hxyNumpy), std::move(hxxNumpy)};
    runHessian(lowerTriangle(matrix),
               {&valANumpy, &valBNumpy, &valCNumpy, &valAzNumpy, &valAyNumpy, &valAxNumpy, &valBzNumpy, &valByNumpy,
                &valBxNumpy, &valCzNumpy, &valCyNumpy, &valCxNumpy},
               defaultEngineOptions());
}

}  // namespace

void runHessian(const std::array<FloatArray, kHessianInputs>& inputs,
                const std::array<const OutputArray*, kHessianOutputs>& outputs, const EngineOptions& options,
                const Runner& runner, ArgName argName) {
    if (!argName) argName = nineArgumentName;
    const FloatArray& hzzNumpy = inputs[kHzz];
    if (hzzNumpy.ndim() < 3)
        throw py::value_error(argName(kHzz) + ": expected an array with at least 3 axes, got " +
                              std::to_string(hzzNumpy.ndim()) + "-D array of shape " + shapeText(hzzNumpy));
    const std::size_t nPoints = static_cast<std::size_t>(hzzNumpy.shape(0)) *
                                static_cast<std::size_t>(hzzNumpy.shape(1)) *
                                static_cast<std::size_t>(hzzNumpy.shape(2));
    for (int i = 0; i < kHessianInputs; ++i) {
        const FloatArray& a = inputs[i];
        if (!(a.flags() & py::array::c_style))
            throw py::value_error(argName(i) + ": input must be C-contiguous, got an array of shape " + shapeText(a) +
                                  " with other strides");
        requireHolds(a, i, nPoints, hzzNumpy, argName);
    }
    for (int o = 0; o < kHessianOutputs; ++o) {
        requireOutput(*outputs[o], argName(kHessianInputs + o).c_str());
        requireHolds(outputs[o]->get(), kHessianInputs + o, nPoints, hzzNumpy, argName);
    }

    // The inputs as they are read: a contiguous one at an odd address is
    // copied once into aligned memory, as the filters copy strided inputs.
    std::array<FloatArray, kHessianInputs> held = inputs;
    for (FloatArray& a : held)
        if (!floatAligned(a)) a = contiguousInput(a);
    // Views of the inputs, then of the outputs with write access, released
    // in reverse order on the way out.
    struct Views : std::vector<py::buffer_info> {
        ~Views() {
            while (!empty()) pop_back();
        }
    } views;
    views.reserve(kHessianInputs + kHessianOutputs);
    HessianArrays arrays{};
    for (int i = 0; i < kHessianInputs; ++i) {
        views.push_back(held[i].request());
        arrays.in[i] = static_cast<const float*>(views.back().ptr);
    }
    for (int o = 0; o < kHessianOutputs; ++o) {
        views.push_back(requestOutput(*outputs[o]));
        arrays.out[o] = static_cast<float*>(views.back().ptr);
    }
    if (!nPoints) return;
    const auto compute = [&] { hessianEigen(arrays, nPoints, options); };
    if (runner)
        runner(compute);
    else
        compute();
}

void registerHessian(py::module_& m, const char* doc) { m.def("hessian", &hessian, doc); }

}  // namespace binding
}  // namespace vk

// hessian: argument checks, the 21 buffer views, then the per-voxel solver.
#include <string>
#include <vector>

#include "voxkern.h"

namespace vk {
namespace binding {

namespace {

// Parameter positions of the six inputs that are read; 1, 2 and 5 (the upper
// triangle) are never read, whatever their size.
constexpr int kReadInputs[6] = {0, 3, 4, 6, 7, 8};

std::string argName(int position) { return "arg" + std::to_string(position); }

void requireHolds(const py::array& a, int position, std::size_t nPoints, const py::array& hzz) {
    if (static_cast<std::size_t>(a.size()) < nPoints)
        throw py::value_error(argName(position) + ": expected at least " + std::to_string(nPoints) +
                              " values (the voxel count of arg0, shape " + shapeText(hzz, 3) + "), got " +
                              std::to_string(a.size()) + " in an array of shape " + shapeText(a));
}

}  // namespace

void runHessian(const std::array<FloatArray, 9>& inputs, const std::array<const OutputArray*, 12>& outputs,
                const EngineOptions& options) {
    const FloatArray& hzzNumpy = inputs[0];
    if (hzzNumpy.ndim() < 3)
        throw py::value_error("arg0: expected an array with at least 3 axes, got " + std::to_string(hzzNumpy.ndim()) +
                              "-D array of shape " + shapeText(hzzNumpy));
    const std::size_t nPoints = static_cast<std::size_t>(hzzNumpy.shape(0)) *
                                static_cast<std::size_t>(hzzNumpy.shape(1)) *
                                static_cast<std::size_t>(hzzNumpy.shape(2));
    // The read inputs as they are read: a contiguous one at an odd address is
    // copied once into aligned memory, as the filters copy strided inputs.
    std::array<FloatArray, 9> held = inputs;
    for (int position : kReadInputs) {
        const FloatArray& a = inputs[position];
        if (!(a.flags() & py::array::c_style))
            throw py::value_error(argName(position) + ": input must be C-contiguous, got an array of shape " +
                                  shapeText(a) + " with other strides");
        requireHolds(a, position, nPoints, hzzNumpy);
    }
    for (int o = 0; o < 12; ++o) {
        requireOutput(*outputs[o], argName(9 + o).c_str());
        requireHolds(outputs[o]->get(), 9 + o, nPoints, hzzNumpy);
    }

    // Views in parameter order, outputs with write access, released in
    // reverse order on the way out.
    struct Views : std::vector<py::buffer_info> {
        ~Views() {
            while (!empty()) pop_back();
        }
    } views;
    for (int position : kReadInputs)
        if (!floatAligned(held[position])) held[position] = contiguousInput(held[position]);
    views.reserve(21);
    for (const FloatArray& a : held) views.push_back(a.request());
    for (const OutputArray* o : outputs) views.push_back(requestOutput(*o));

    HessianArrays arrays{};
    arrays.hzz = static_cast<const float*>(views[0].ptr);
    arrays.hyz = static_cast<const float*>(views[3].ptr);
    arrays.hyy = static_cast<const float*>(views[4].ptr);
    arrays.hxz = static_cast<const float*>(views[6].ptr);
    arrays.hxy = static_cast<const float*>(views[7].ptr);
    arrays.hxx = static_cast<const float*>(views[8].ptr);
    for (int o = 0; o < 12; ++o) arrays.*kHessianOutputs[o] = static_cast<float*>(views[9 + o].ptr);
    if (nPoints) hessianEigen(arrays, nPoints, options);
}

}  // namespace binding
}  // namespace vk

void hessian(py::array_t<float, 16> hzzNumpy, py::array_t<float, 16> hzyNumpy, py::array_t<float, 16> hzxNumpy,
             py::array_t<float, 16> hyzNumpy, py::array_t<float, 16> hyyNumpy, py::array_t<float, 16> hyxNumpy,
             py::array_t<float, 16> hxzNumpy, py::array_t<float, 16> hxyNumpy, py::array_t<float, 16> hxxNumpy,
             OutputArray valANumpy, OutputArray valBNumpy, OutputArray valCNumpy, OutputArray valAzNumpy,
             OutputArray valAyNumpy, OutputArray valAxNumpy, OutputArray valBzNumpy, OutputArray valByNumpy,
             OutputArray valBxNumpy, OutputArray valCzNumpy, OutputArray valCyNumpy, OutputArray valCxNumpy) {
    vk::binding::runHessian({std::move(hzzNumpy), std::move(hzyNumpy), std::move(hzxNumpy), std::move(hyzNumpy),
                             std::move(hyyNumpy), std::move(hyxNumpy), std::move(hxzNumpy), std::move(hxyNumpy),
                             std::move(hxxNumpy)},
                            {&valANumpy, &valBNumpy, &valCNumpy, &valAzNumpy, &valAyNumpy, &valAxNumpy, &valBzNumpy,
                             &valByNumpy, &valBxNumpy, &valCzNumpy, &valCyNumpy, &valCxNumpy},
                            vk::defaultEngineOptions());
}

// correlate1d of voxkit._core (and _voxkern_reference): argument checks,
// buffer views, then one pass of gaussianPasses.h.
#include <cmath>
#include <string>
#include <vector>

#include "binding.h"
#include "gaussianPasses.h"

namespace vk {
namespace binding {

namespace {

struct ModeName {
    const char* name;
    BorderMode mode;
};
constexpr ModeName kModes[] = {{"constant", BorderMode::Constant},
                               {"nearest", BorderMode::Nearest},
                               {"reflect", BorderMode::Reflect},
                               {"mirror", BorderMode::Mirror},
                               {"wrap", BorderMode::Wrap}};

BorderMode borderMode(const std::string& name) {
    std::string known;
    for (const ModeName& m : kModes) {
        if (name == m.name) return m.mode;
        known += std::string(known.empty() ? "" : ", ") + "'" + m.name + "'";
    }
    throw py::value_error("mode: expected one of " + known + ", got " + std::string(py::repr(py::str(name))));
}

}  // namespace

void runCorrelate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                    const std::string& mode, double cval, const EngineOptions& options, const Runner& runner) {
    requireVolume(volume, "volume");
    requireOutput(out, "out");
    requireVolume(out.get(), "out");
    for (int d = 0; d < 3; ++d) {
        if (out.get().shape(d) != volume.shape(d))
            throw py::value_error("out: expected the shape of volume " + shapeText(volume) + ", got " +
                                  shapeText(out.get()));
    }
    using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const DoubleArray w = DoubleArray::ensure(weights);
    if (!w) {
        PyErr_Clear();
        throw py::type_error("weights: expected a 1-D array of real numbers, got an object of type " +
                             std::string(py::str(py::type::handle_of(weights).attr("__name__"))));
    }
    if (w.ndim() != 1 || w.size() % 2 == 0)
        throw py::value_error("weights: expected a 1-D array of an odd number of weights, got shape " + shapeText(w));
    if (axis < 0 || axis > 2) throw py::value_error("axis: expected 0, 1 or 2, got " + std::to_string(axis));
    const BorderMode border = borderMode(mode);

    // The weights are few: a copy of them cannot alias the output.
    const std::vector<double> taps(w.data(), w.data() + w.size());
    const std::size_t r = taps.size() / 2;
    volume = contiguousInput(volume);
    const py::buffer_info outBuf = requestOutput(out);
    const std::size_t count = static_cast<std::size_t>(volume.size());
    // The passes read every line whole before storing into it only in the
    // order of their groups: an input sharing memory with the output is
    // read from a copy.
    if (overlaps(volume.data(), count * sizeof(float), outBuf.ptr, count * sizeof(float)))
        volume = FloatArray(volume.attr("copy")());
    const py::buffer_info inBuf = volume.request();
    const Extents3 ext{static_cast<std::size_t>(inBuf.shape[0]), static_cast<std::size_t>(inBuf.shape[1]),
                       static_cast<std::size_t>(inBuf.shape[2])};
    const auto* in = static_cast<const float*>(inBuf.ptr);
    auto* o = static_cast<float*>(outBuf.ptr);
    const auto compute = [&] { correlate1d(in, o, ext, axis, taps.data(), r, border, cval, options); };
    if (runner)
        runner(compute);
    else
        compute();
}

}  // namespace binding
}  // namespace vk

// voxkit._core.moving, average and variance: voxkern's filters with zero weights
// outside the footprint, an interior-only output or a border fill.
#include <optional>
#include <string>

#include "registrations.h"
#include "watched.h"
#include "voxkern.h"

namespace vk {
namespace registration {

namespace {

using watched::kCallNotes;
using watched::typeName;

// None, or the value stored into the border voxels, rounded to float32.
std::optional<float> borderValue(const py::object& border) {
    if (border.is_none()) return std::nullopt;
    const auto refuse = [&border] {
        return py::type_error("border must be None or a real number, got an object of type " + typeName(border));
    };
    if (py::isinstance<py::bool_>(border) || py::isinstance<py::str>(border) || py::isinstance<py::bytes>(border) ||
        !PyNumber_Check(border.ptr()))
        throw refuse();
    const py::object value = py::reinterpret_steal<py::object>(PyNumber_Float(border.ptr()));
    if (!value) {
        PyErr_Clear();
        throw refuse();
    }
    return static_cast<float>(PyFloat_AS_DOUBLE(value.ptr()));
}

std::string filterArgName(int position) {
    static const char* const names[3] = {"volume", "out", "footprint"};
    return names[position];
}

// The filters: zero weights outside the footprint, and the interior-only
// output or the border fill that voxkit asks for.
void runFilter(const binding::Compute& compute, const py::object& threads, const py::object& progress,
               bool interior, const py::object& border) {
    const std::optional<float> fill = borderValue(border);
    watched::runWatchedWith<filterArgName>(compute, threads, progress, [&](EngineOptions& options) {
        options.skipZeroWeights = true;
        options.interiorOutput = interior;
        options.fillBorder = fill.has_value() && !interior;  // an interior-only output has no border
        options.borderValue = fill.value_or(0.0f);
    });
}

}  // namespace

void registerMoving(py::module_ m) {
    const std::string filterDoc =
        "Weighted moving {} of volume, stored into the interior voxels of out.\n\n"
        "volume: 3-D, converted to float32. out: the caller's writable, C-contiguous, aligned float32 array of "
        "volume's shape. footprint: 3-D weights with odd extents, converted to float32; weights of 0 lie outside "
        "the footprint (a NaN or an infinity under them reaches no voxel), which gives voxkern's bits wherever the "
        "input under the footprint is finite.\n"
        "interior: False, or True when out holds the interior alone: its extents are volume's less the footprint's "
        "plus one (0 along an axis where the footprint does not fit), e.g. the full-size result of a volume padded "
        "by the footprint's half-extents.\n"
        "border: None leaves out's border voxels as they are; a number is stored into them (into all voxels when "
        "the footprint fits nowhere) once the interior is computed (a stopped call leaves them as they were). Ignored with "
        "interior=True.\n" +
        std::string(kCallNotes);
    auto withWord = [&filterDoc](const char* word) {
        std::string doc = filterDoc;
        doc.replace(doc.find("{}"), 2, word);
        return doc;
    };
    vk::binding::registerMovingFilters<py::object, py::object, bool, py::object>(
        m, runFilter, withWord("average"), withWord("variance"), py::arg("volume"), py::arg("out"),
        py::arg("footprint"), py::kw_only(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
        py::arg("interior") = false, py::arg("border") = py::none());
}

}  // namespace registration
}  // namespace vk

// voxkit._core.moving, average and variance: voxkern's filters with zero weights
// outside the footprint, an interior-only output or a border fill, or every
// voxel of the volume extended by a border mode; a shift.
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

// The real number `value` as a float32, or nothing for None when `none` says
// so (TypeError naming `what` otherwise).
std::optional<float> optionalReal(const py::object& value, const char* what, bool none = true) {
    // Builds the exception without throwing it, so each refusal below ends in a visible throw and
    // the message text is put together only when a value is really refused.
    const auto refuse = [&value, what, none] {
        return py::type_error(std::string(what) + (none ? " must be None or a real number" : " must be a real number") +
                              ", got an object of type " + typeName(value));
    };
    if (value.is_none()) {
        if (none) return std::nullopt;
        throw refuse();
    }
    // A bool would pass the number check and turn into 1.0 or 0.0, so it is refused by type before
    // any conversion; str and bytes are kept out the same way, so '3' is not read as 3.
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        !PyNumber_Check(value.ptr()))
        throw refuse();
    // PyNumber_Float returns a new reference, or null with a Python error set. Stealing it lets
    // the object release that reference on every way out.
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (!number) {
        // A complex number, for instance, passes PyNumber_Check and fails only here. The pending
        // Python error has to go before another exception is thrown, so that the caller sees the
        // message that names the argument.
        PyErr_Clear();
        throw refuse();
    }
    return static_cast<float>(PyFloat_AS_DOUBLE(number.ptr()));
}

// Maps the position of an array argument to its Python name for messages. The order must stay that
// of the py::arg list in registerMoving, and position must lie in 0 .. 2, as nothing checks it
// here.
std::string filterArgName(int position) {
    static const char* const names[3] = {"volume", "out", "footprint"};
    return names[position];
}

// The filters: zero weights outside the footprint, and the interior-only
// output, the border fill or the extended volume that voxkit asks for.
void runFilter(const binding::Compute& compute, const py::object& threads, const py::object& progress,
               bool interior, const py::object& border, const py::object& mode, const py::object& cval,
               const py::object& shift) {
    // The Python values are read and checked here, ahead of runWatchedWith, so a bad border, mode,
    // cval or shift raises before the filter is started.
    const std::optional<float> fill = optionalReal(border, "border");
    std::optional<BorderMode> extension;
    if (!mode.is_none()) {
        if (!py::isinstance<py::str>(mode))
            throw py::type_error("mode must be None or a str, got an object of type " + typeName(mode));
        extension = binding::borderMode(mode.cast<std::string>());
        if (interior) throw py::value_error("interior=True computes no border: mode must be None");
    }
    // Passing false refuses None, so constant holds a value from here on and the lambda may
    // dereference it. cval is checked even when mode is None and nothing will use it.
    const std::optional<float> constant = optionalReal(cval, "cval", false);
    const std::optional<float> by = optionalReal(shift, "shift");
    // The test is on presence, not on value: shift=0.0 is refused with interior=True just as
    // shift=2.0 is.
    if (interior && by) throw py::value_error("interior=True takes no shift: shift must be None");
    // The lambda captures by reference, so it has to run while this call's locals are alive; it
    // only copies values already checked into the options.
    watched::runWatchedWith<filterArgName>(compute, threads, progress, [&](EngineOptions& options) {
        options.skipZeroWeights = true;
        options.interiorOutput = interior;
        // An interior-only output, or an extended volume, has no border.
        options.fillBorder = fill.has_value() && !interior && !extension;
        // With border=5, mode=None and interior=False, fillBorder is true and 5 is stored; with
        // mode='nearest' the 5 is still copied here, but fillBorder is false. The 0 only fills the
        // field when border is None.
        options.borderValue = fill.value_or(0.0f);
        options.extendBorder = extension.has_value();
        // Constant is a filler when mode is None; extendBorder above tells whether the mode
        // counts.
        options.extendMode = extension.value_or(BorderMode::Constant);
        options.extendCval = *constant;
        options.shiftInput = by.has_value();
        options.shift = by.value_or(0.0f);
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
        "interior=True and with mode.\n"
        "mode: None (the interior alone), or 'constant', 'nearest', 'reflect', 'mirror' or 'wrap': every voxel is "
        "computed on volume extended beyond its faces as scipy.ndimage's mode extends it (by cval, rounded to "
        "float32, with 'constant'), the bits of the interior of the padded volume, with no padded copy. Not with "
        "interior=True.\n"
        "shift: None, or a real number rounded to float32 that every value read (cval included) is reduced by "
        "first, one float32 subtraction, as a shifted copy of the volume would hold it. Not with interior=True.\n" +
        std::string(kCallNotes);
    // Works on a copy, since filterDoc serves both filters. Only the first {} is replaced, so the
    // text must hold one: without it find returns npos and replace throws std::out_of_range.
    auto withWord = [&filterDoc](const char* word) {
        std::string doc = filterDoc;
        doc.replace(doc.find("{}"), 2, word);
        return doc;
    };
    // The seven template types are runFilter's parameters after compute, in order: threads,
    // progress, interior, border, mode, cval, shift. The py::arg names follow the same order,
    // because pybind11 pairs them with parameters by position; a new option must be added at the
    // same place in all three.
    vk::binding::registerMovingFilters<py::object, py::object, bool, py::object, py::object, py::object, py::object>(
        m, runFilter, withWord("average"), withWord("variance"), py::arg("volume"), py::arg("out"),
        py::arg("footprint"), py::kw_only(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
        py::arg("interior") = false, py::arg("border") = py::none(), py::arg("mode") = py::none(),
        py::arg("cval") = 0.0, py::arg("shift") = py::none());
}

}  // namespace registration
}  // namespace vk

// Argument checks of the binding layer. Each runs on the array objects before
// any buffer view is requested, so a refused call has read and written nothing.
#include "binding.h"

#include <cstdint>

namespace vk {
namespace binding {

namespace {

// NumPy arrays are described by dtype and shape, such as "float64 array of shape (4, 3)", other
// objects by the name of their type. requireOutput passes the caller's own argument, so the
// message shows what was given, not what it converted to.
std::string describe(py::handle obj) {
    if (py::isinstance<py::array>(obj)) {
        const auto a = py::reinterpret_borrow<py::array>(obj);
        return std::string(py::str(a.dtype())) + " array of shape " + shapeText(a);
    }
    return "object of type " + std::string(py::str(py::type::handle_of(obj).attr("__name__")));
}

// The argument's name goes in front of the colon, and requireOutput appends what it found after
// "got ".
const char* const kOutputRule = ": output must be a writable, C-contiguous float32 array in native byte order, got ";

struct ModeName {
    const char* name;
    BorderMode mode;
};
constexpr ModeName kModes[] = {{"constant", BorderMode::Constant},
                               {"nearest", BorderMode::Nearest},
                               {"reflect", BorderMode::Reflect},
                               {"mirror", BorderMode::Mirror},
                               {"wrap", BorderMode::Wrap}};

}  // namespace

// Names match exactly, so "Reflect" is refused. The list for the message grows during the search
// and is complete once no name has matched.
BorderMode borderMode(const std::string& name) {
    std::string known;
    for (const ModeName& m : kModes) {
        if (name == m.name) return m.mode;
        known += std::string(known.empty() ? "" : ", ") + "'" + m.name + "'";
    }
    throw py::value_error("mode: expected one of " + known + ", got " + std::string(py::repr(py::str(name))));
}

std::string positionalName(int position) { return "arg" + std::to_string(position); }

// The first output, position kHessianInputs, becomes argument number kHessianMatrixEntries, and
// later outputs follow one by one.
std::string nineArgumentName(int position) {
    if (position < kHessianInputs) return positionalName(nineArgumentPosition(position));
    return positionalName(kHessianMatrixEntries + position - kHessianInputs);
}

// A negative or too large `axes` means the whole shape. One axis keeps Python's trailing comma, as
// in (5,).
std::string shapeText(const py::array& a, py::ssize_t axes) {
    if (axes < 0 || axes > a.ndim()) axes = a.ndim();
    std::string text = "(";
    for (py::ssize_t d = 0; d < axes; ++d) {
        if (d) text += ", ";
        text += std::to_string(a.shape(d));
    }
    return text + (axes == 1 ? ",)" : ")");
}

EngineOptions withEigenSolver(const EngineOptions& options, const std::string& solver) {
    if (solver != "closed" && solver != "qr")
        throw py::value_error("solver: expected 'closed' or 'qr', got '" + solver + "'");
    // The choice goes into a copy, so the caller's options stay as they were.
    EngineOptions chosen = options;
    chosen.closedFormEigenvalues = solver == "closed";
    return chosen;
}

void requireVolume(const py::array& a, const char* arg) {
    if (a.ndim() != 3)
        throw py::value_error(std::string(arg) + ": expected a 3-D array, got " + std::to_string(a.ndim()) +
                              "-D array of shape " + shapeText(a));
}

// Testing the first element is enough for a C-contiguous float32 array: the others follow in steps
// of sizeof(float).
bool floatAligned(const py::array& a) { return reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) == 0; }

FloatArray contiguousInput(const FloatArray& a) {
    if (!(a.flags() & py::array::c_style)) return FloatArray(py::module_::import("numpy").attr("ascontiguousarray")(a));
    // A contiguous view at an odd address (into a byte buffer, say) is
    // copied like a strided one: ndarray.copy() allocates aligned memory.
    if (!floatAligned(a)) return FloatArray(a.attr("copy")());
    // This result still shares the caller's memory, which is why callers that also hold an output
    // test for overlap afterwards.
    return a;
}

// passedThrough must be tested first: a numeric array of another dtype leaves out.array empty, and
// get() would have no array to return. The number of axes is left to the callers.
void requireOutput(const OutputArray& out, const char* arg) {
    if (!out.passedThrough) throw py::type_error(std::string(arg) + kOutputRule + describe(out.source));
    const FloatArray a = out.get();
    if (!a.writeable()) throw py::value_error(std::string(arg) + kOutputRule + "a read-only array");
    if (!(a.flags() & py::array::c_style)) {
        std::string strides = "(";
        for (py::ssize_t d = 0; d < a.ndim(); ++d) strides += (d ? ", " : "") + std::to_string(a.strides(d));
        throw py::value_error(std::string(arg) + kOutputRule + "a non-contiguous array of shape " + shapeText(a) +
                              " and strides " + strides + (a.ndim() == 1 ? ",)" : ")"));
    }
    // With an alignment of 4, data at address 1002 is reported as 2 bytes past a multiple of 4.
    if (!floatAligned(a))
        throw py::value_error(std::string(arg) + ": output data must be aligned to " + std::to_string(alignof(float)) +
                              " bytes, got an array at an address " +
                              std::to_string(reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float)) +
                              " bytes past a multiple of " + std::to_string(alignof(float)));
}

}  // namespace binding
}  // namespace vk

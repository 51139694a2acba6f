// voxkit._core.eigen, eigenvalues and hessian_eigen: voxkern's eigen-analysis,
// watched.
#include <string>

#include "registrations.h"
#include "watched.h"
#include "vesselness.h"
#include "voxkern.h"

namespace vk {
namespace registration {

namespace {

using watched::kCallNotes;

// The six inputs, then the twelve outputs (binding.h's positions).
std::string hessianArgName(int position) {
    // Positions run on from the inputs into the outputs, so the output index starts again from
    // zero. With six inputs, position 5 is "inputs[5]", position 6 is "outputs[0]" and position
    // 17, the last, is "outputs[11]".
    if (position >= kHessianInputs) return "outputs[" + std::to_string(position - kHessianInputs) + "]";
    return "inputs[" + std::to_string(position) + "]";
}

}  // namespace

// The docstrings are built as temporary strings, which works because pybind11 copies the text
// while def runs. The py::arg names are matched to the lambda's parameters by position, so a
// parameter added or moved must have its name moved with it.
void registerEigen(py::module_ m) {
    m.def(
        "eigenvalues",
        [](const py::sequence& six, const py::sequence& values, const std::string& solver, const py::object& threads,
           const py::object& progress) {
            watched::runWatched<nullptr>(
                [&](const binding::Call& call) {
                    // The solver name is joined to the call's options inside the watched body, so
                    // an error raised while it is read takes the same way out as one from the
                    // computation.
                    binding::runEigenvalues(six, values, binding::withEigenSolver(call.options, solver), call.runner);
                },
                threads, progress);
        },
        py::arg("six"), py::arg("values"), py::kw_only(), py::arg("solver") = "closed", py::arg("threads") = py::none(),
        py::arg("progress") = py::none(),
        ("The eigenvalues, largest first, of a field of symmetric 3x3 matrices, without the eigenvectors' work.\n\n"
         "solver: 'closed', the closed form in double (each eigenvalue within 8 float32 units of the Frobenius norm "
         "of the exact one, the same bits on every instruction set, NaN where an input is not finite), or 'qr', "
         "hessian_eigen's values, the same bits.\n"
         "six: the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx), one shape, converted to float32. values: three "
         "writable, C-contiguous, aligned float32 arrays of that shape, sharing memory with no component and with "
         "each other.\n" +
         std::string(kCallNotes))
            .c_str());
    // There is no solver keyword here, since the 2x2 case has just the closed form. For hyy = 2,
    // hxy = 1, hxx = 2 the values are 3 and 1.
    m.def(
        "planar_eigen",
        [](const py::sequence& three, const py::sequence& values, const py::object& vectors, const py::object& threads,
           const py::object& progress) {
            watched::runWatched<nullptr>(
                [&](const binding::Call& call) {
                    // vectors stays a plain Python object down to this call because None is a
                    // legal value, meaning that the values alone are wanted.
                    binding::runPlanarEigen(three, values, vectors, call.options, call.runner);
                },
                threads, progress);
        },
        py::arg("three"), py::arg("values"), py::arg("vectors") = py::none(), py::kw_only(),
        py::arg("threads") = py::none(), py::arg("progress") = py::none(),
        ("The eigenvalues, largest first, and the unit eigenvectors of a field of symmetric 2x2 matrices, in "
         "closed form: voxkit._kernels.planar.eigen64's operations in double, each result rounded once to float32, every "
         "NaN the default quiet NaN.\n\n"
         "three: (hyy, hxy, hxx), one shape, converted to float32. values: two writable, C-contiguous, aligned "
         "float32 arrays of that shape (l1 >= l2); vectors: None, or four such arrays receiving (vy, vx) of l1 and "
         "(-vx, vy) of l2. No output shares memory with a component or another output.\n" +
         std::string(kCallNotes))
            .c_str());
    // No lambda is needed here: registerHessian gets the watched runner itself. The naming
    // function is a template argument of that runner, where the two bindings above pass nullptr,
    // so positions among the eighteen arrays can be given as names such as "outputs[3]".
    vk::binding::registerHessian<kHessianInputs, py::object, py::object>(
        m, "hessian_eigen", watched::runWatched<hessianArgName>,
        "Eigenvalues and unit eigenvectors of a field of symmetric 3x3 matrices.\n\n"
        "inputs: the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx), C-contiguous arrays with at least three axes, "
        "converted to float32; the voxel count is that of the first three axes of hzz. outputs: twelve writable, "
        "C-contiguous, aligned float32 arrays holding at least that many values: the eigenvalues A >= B >= C, then "
        "the (z, y, x) components of the eigenvectors of A, B and C.\n" +
            std::string(kCallNotes),
        py::arg("inputs"), py::arg("outputs"), py::kw_only(), py::arg("threads") = py::none(),
        py::arg("progress") = py::none());
}

}  // namespace registration
}  // namespace vk

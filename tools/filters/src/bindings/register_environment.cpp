// voxkit._core.environment: what the computations run under. The engine's
// settings (the instruction set forced for tests, the default thread count)
// and _in_default_fp, a Python callable run in the default floating-point
// environment.
//
// The compiled computations guard themselves (fpEnvironment.h), but voxkit
// also computes in Python before it calls them: the kernel weights (NumPy's
// exp, sums and products), the sigma and spacing arithmetic, the scale
// factors, their float32 casts, Frangi's gamma. A caller that changed the
// rounding mode (fesetround, as interval arithmetic and some Fortran
// libraries do) or set flush-to-zero would change those, and with them the
// results. voxkit runs that Python inside this guard: the default controls of
// MXCSR (round to nearest, FTZ and DAZ off, exceptions masked), and of the
// x87 control word (which long double and a few libm paths use), for the
// call; the caller's, flags included, afterwards, also when the callable
// raises.
#include <pybind11/pybind11.h>

#include <string>

#include "fpEnvironment.h"
#include "registrations.h"
#include "watched.h"

namespace {

namespace py = pybind11;

#if defined(__x86_64__)
// The x87 control word: all exceptions masked, 64-bit precision, round to
// nearest (the System V ABI's initial value). aarch64 has no such unit: its
// one control register is FPCR, which DefaultFloatingPoint sets.
constexpr unsigned short kDefaultX87Control = 0x037F;

class DefaultX87Control {
  public:
    DefaultX87Control() noexcept {
        __asm__ volatile("fnstcw %0" : "=m"(saved_));
        if (saved_ != kDefaultX87Control) {
            const unsigned short control = kDefaultX87Control;
            __asm__ volatile("fldcw %0" : : "m"(control));
        }
    }
    ~DefaultX87Control() {
        unsigned short now;
        __asm__ volatile("fnstcw %0" : "=m"(now));
        if (now != saved_) __asm__ volatile("fldcw %0" : : "m"(saved_));
    }
    DefaultX87Control(const DefaultX87Control&) = delete;
    DefaultX87Control& operator=(const DefaultX87Control&) = delete;

  private:
    unsigned short saved_;
};
#endif

py::object inDefaultFp(const py::object& fn) {
#if defined(__x86_64__)
    const DefaultX87Control x87;
#endif
    const vk::DefaultFloatingPoint sse;
    return fn();
}

}  // namespace

namespace vk {
namespace registration {

void registerEnvironment(py::module_ m) {
    m.def(
        "_force_isa",
        [](const py::object& name) {
            if (name.is_none()) {
                watched::forceIsa(-1);
                return;
            }
            Isa isa;
            const std::string text = py::str(name);
            if (!isaFromName(text.c_str(), &isa) || !isaSupported(isa))
                throw py::value_error("isa: expected None or an instruction set this CPU has, got '" + text + "'");
            watched::forceIsa(static_cast<int>(isa));
        },
        py::arg("isa"),
        "For tests: run every later call of voxkit._core on the instruction set named ('baseline', 'avx2', "
        "'avx512'), or again on the widest one this CPU has (None). The results are the same bits on every set.");
    m.def("default_threads", &defaultThreadCount,
          "The thread count used when threads is None: OMP_NUM_THREADS when it holds a positive number, otherwise "
          "the number of CPUs this process may run on.");
    m.def("_in_default_fp", &inDefaultFp, py::arg("fn"),
          "fn() run in the default floating-point environment (round to nearest, subnormals kept, exceptions "
          "masked), with the interpreter lock held; the caller's environment, its status flags included, is put "
          "back afterwards, also when fn raises. Returns what fn returns.");
}

}  // namespace registration
}  // namespace vk

// The engine's settings seen from voxkit._core: the instruction set forced
// for tests, the default thread count.
#include <string>

#include "registrations.h"
#include "watched.h"

namespace vk {
namespace registration {

void registerEngine(py::module_& m) {
    m.def(
        "_force_isa",
        [](const py::object& name) {
            // None is handled before the conversion to text, which would turn it into the name
            // 'None' and have it looked up; -1 is the value passed for no forced set.
            if (name.is_none()) {
                watched::forceIsa(-1);
                return;
            }
            Isa isa;
            const std::string text = py::str(name);
            // isa is uninitialised until isaFromName succeeds, so the support test must stay to
            // the right of ||. An unknown name and a set this CPU lacks raise the same ValueError.
            if (!isaFromName(text.c_str(), &isa) || !isaSupported(isa))
                throw py::value_error("isa: expected None or an instruction set this CPU has, got '" + text + "'");
            watched::forceIsa(static_cast<int>(isa));
        },
        py::arg("isa"),
        "For tests: run every later call of this module on the instruction set named ('baseline', 'avx2', "
        "'avx512'), or again on the widest one this CPU has (None). The results are the same bits on every set.");
    // Bound as a function, not stored as a value, so defaultThreadCount is asked at each call from
    // Python.
    m.def("default_threads", &defaultThreadCount,
          "The thread count used when threads is None: OMP_NUM_THREADS when it holds a positive number, otherwise "
          "the number of CPUs this process may run on.");
}

}  // namespace registration
}  // namespace vk

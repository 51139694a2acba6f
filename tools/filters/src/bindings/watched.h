// What every function of voxkit._core shares: the threads and progress
// arguments, and the call watched from the calling thread with the
// interpreter lock released (see core.cpp). The registrations by concept
// (register*.cpp) run their computations through runWatched.
#pragma once

#include <string>

#include "control.h"
#include "voxkern.h"

namespace vk {
namespace watched {

std::string typeName(const py::handle& obj);

// The threads argument: None or 0, the engine's rule; any integer type
// (NumPy's too), not bool.
unsigned threadCount(const py::object& threads);

// TypeError unless progress is None or a callable.
void requireProgress(const py::object& progress);

// Runs `compute` on the calling thread, among the workers, with the lock
// released; the calling thread looks for signals and reports progress between
// its blocks. It holds the lock on entry and on return.
void watch(const std::function<void()>& compute, RunControl& control, const py::object& progress);

// The last report, once the results are complete.
void reportDone(const py::object& progress);

// The instruction set every call runs on, for tests (_force_isa); -1: the
// widest this CPU has.
int forcedIsa();
void forceIsa(int isa);

// The notes on threads, progress and Ctrl-C that every docstring ends with.
extern const char* const kCallNotes;

// Runs one call: the vector engine on the widest instruction set, with the
// options `adjust` sets, watched through a RunControl from the calling
// thread, which reports progress.
template <binding::ArgName argName, class Adjust>
void runWatchedWith(const binding::Compute& compute, const py::object& threads, const py::object& progress,
                    const Adjust& adjust) {
    RunControl control;
    EngineOptions options = defaultEngineOptions();
    options.threads = threadCount(threads);
    options.control = &control;
    const int forced = forcedIsa();
    if (forced >= 0) options.isa = static_cast<Isa>(forced);
    adjust(options);
    requireProgress(progress);
    compute(binding::Call{
        options, [&](const std::function<void()>& work) { watch(work, control, progress); }, argName});
    reportDone(progress);
}

template <binding::ArgName argName>
void runWatched(const binding::Compute& compute, const py::object& threads, const py::object& progress) {
    runWatchedWith<argName>(compute, threads, progress, [](EngineOptions&) {});
}

}  // namespace watched
}  // namespace vk

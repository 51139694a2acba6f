// The watched call of voxkit._core (watched.h): the calling thread releases
// the lock, computes among the workers, and between its blocks takes the
// lock back now and then to check for signals and report progress.
#include "watched.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

namespace vk {
namespace watched {

namespace {

using Clock = std::chrono::steady_clock;

// How often the calling thread looks for a signal while the computation runs
// (between its blocks, so a block's length later at most).
constexpr std::chrono::milliseconds kPollInterval{20};
// How often, at most, the progress callback is called before the end.
constexpr std::chrono::milliseconds kProgressInterval{250};


std::atomic<int> forced{-1};

constexpr long kMaxThreads = 1024;

}  // namespace

std::string typeName(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// None or 0: the engine's rule. Any integer type (NumPy's too), not bool.
unsigned threadCount(const py::object& threads) {
    if (threads.is_none()) return defaultThreadCount();
    if (py::isinstance<py::bool_>(threads) || !PyIndex_Check(threads.ptr()))
        throw py::type_error("threads must be None or an int, got an object of type " + typeName(threads));
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(threads.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || n < 0 || n > kMaxThreads)
        throw py::value_error("threads must be from 0 to " + std::to_string(kMaxThreads) + " (0: the default), got " +
                              std::string(py::str(static_cast<py::handle>(index))));
    return n ? static_cast<unsigned>(n) : defaultThreadCount();
}

void requireProgress(const py::object& progress) {
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be None or a callable, got an object of type " + typeName(progress));
}

namespace {

// The calling thread's looks (control.h): signals when it is the main thread,
// progress when asked for, each with the lock taken back for the look. The
// first exception either raises is kept, and stops the call.
class Looks final : public Watcher {
  public:
    Looks(RunControl& control, const py::object& progress, bool mainThread)
        : control_(control), progress_(progress), mainThread_(mainThread), lastReport_(Clock::now()) {}

    void look() noexcept override {
        if (stoppedBy_) return;
        const bool reportDue = !progress_.is_none() && Clock::now() - lastReport_ >= kProgressInterval;
        if (!mainThread_ && !reportDue) return;
        try {
            const py::gil_scoped_acquire locked;
            try {
                if (mainThread_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
                if (reportDue) {
                    lastReport_ = Clock::now();
                    // 1.0 is reported once, by the caller, after the
                    // computation returned.
                    const double fraction = control_.fraction();
                    if (fraction > reported_ && fraction < 1.0) {
                        reported_ = fraction;
                        progress_(fraction);
                    }
                }
            } catch (...) {
                // Kept with the lock held: an error_already_set holds
                // references to Python objects.
                stoppedBy_ = std::current_exception();
                control_.requestStop();
            }
        } catch (...) {
            control_.requestStop();
        }
    }

    // Rethrows what stopped the call, if anything did; with the lock held.
    void rethrow() {
        if (stoppedBy_) std::rethrow_exception(std::exchange(stoppedBy_, nullptr));
    }

    ~Looks() {
        if (stoppedBy_) {
            const py::gil_scoped_acquire locked;
            stoppedBy_ = nullptr;
        }
    }

  private:
    RunControl& control_;
    const py::object& progress_;
    const bool mainThread_;
    Clock::time_point lastReport_;
    double reported_ = 0.0;
    std::exception_ptr stoppedBy_;
};

}  // namespace

// Runs `compute` on the calling thread with the lock released: the calling
// thread computes blocks like any worker, and looks for signals and reports
// progress between them (Looks) and while it waits for the workers. The
// progress callback sees fractions below 1 only.
void watch(const std::function<void()>& compute, RunControl& control, const py::object& progress) {
    // Python runs signal handlers in the main thread only: a call from any
    // other thread (a dask worker's, say) takes the lock back only for the
    // progress callback, and never when it has none.
    const py::module_ threading = py::module_::import("threading");
    const bool mainThread = threading.attr("current_thread")().is(threading.attr("main_thread")());
    Looks looks(control, progress, mainThread);
    // The control outlives the looks: it forgets them on the way out.
    struct Unwatch {
        RunControl& control;
        ~Unwatch() { control.watchWith(nullptr, kPollInterval); }
    };
    control.watchWith(&looks, kPollInterval);
    const Unwatch unwatch{control};
    try {
        const py::gil_scoped_release unlocked;
        compute();
    } catch (...) {
        // What stopped the call comes first.
        looks.rethrow();
        throw;
    }
    looks.rethrow();
}

// The last report, once the results are complete (also for a call with
// nothing to compute).
void reportDone(const py::object& progress) {
    if (!progress.is_none()) progress(1.0);
}

int forcedIsa() { return forced.load(std::memory_order_relaxed); }
void forceIsa(int isa) { forced.store(isa); }

const char* const kCallNotes = R"(
threads: at most this many threads (small calls use fewer); None or 0: the
    number of CPUs this process may run on, or OMP_NUM_THREADS when set.
    Results are identical at every thread count.
progress: None, or a callable receiving the finished fraction, a float in
    [0, 1]: called from the calling thread with the interpreter lock held, at
    most four times a second, with increasing values, and with 1.0 once the
    results are complete.

The interpreter lock is released while the computation runs. Ctrl-C (or any
exception raised by a signal handler or by the progress callback) stops it
within a few tens of milliseconds and propagates; the output then holds the
results of the rows or voxels finished so far, which may be any subset of
them, and its prior values elsewhere.
)";


}  // namespace watched
}  // namespace vk

// voxkit._core: the computations of voxkern for the voxkit package, run with
// the interpreter lock released.
//
// Arguments are checked and every buffer view is requested first, with the
// lock held, by the same binding code as voxkern's (binding.h). Then the
// calling thread lets go of the lock, starts the computation on a thread of
// its own, and watches it: every few tens of milliseconds it takes the lock
// back briefly to run the signal handlers (PyErr_CheckSignals; they run only
// in the main thread, so the calling thread has to be the one that checks)
// and, a few times a second, the progress callback. An exception from either
// stops the computation at its next block boundary; the threads are joined
// and the exception propagates. Nothing else differs from voxkern: same
// kernels, same engine, same bits.
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "binding.h"
#include "control.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the calling thread looks for a signal while the computation runs.
constexpr std::chrono::milliseconds kPollInterval{20};
// How often, at most, the progress callback is called before the end.
constexpr std::chrono::milliseconds kProgressInterval{250};

constexpr long kMaxThreads = 1024;

std::string typeName(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// None or 0: the engine's rule. Any integer type (NumPy's too), not bool.
unsigned threadCount(const py::object& threads) {
    if (threads.is_none()) return vk::defaultThreadCount();
    if (py::isinstance<py::bool_>(threads) || !PyIndex_Check(threads.ptr()))
        throw py::type_error("threads must be None or an int, got an object of type " + typeName(threads));
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(threads.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || n < 0 || n > kMaxThreads)
        throw py::value_error("threads must be from 0 to " + std::to_string(kMaxThreads) + " (0: the default), got " +
                              std::string(py::str(static_cast<py::handle>(index))));
    return n ? static_cast<unsigned>(n) : vk::defaultThreadCount();
}

void requireProgress(const py::object& progress) {
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be None or a callable, got an object of type " + typeName(progress));
}

// Runs `compute` on a thread of its own with the lock released and watches it
// from the calling thread, which holds the lock on entry and on return. The
// progress callback sees fractions below 1 only.
void watch(const std::function<void()>& compute, vk::RunControl& control, const py::object& progress) {
    // Python runs signal handlers in the main thread only: a call from any
    // other thread (a dask worker's, say) takes the lock back only for the
    // progress callback, and never when it has none.
    const py::module_ threading = py::module_::import("threading");
    const bool mainThread = threading.attr("current_thread")().is(threading.attr("main_thread")());
    const bool reporting = !progress.is_none();
    std::exception_ptr stoppedBy;
    {
        const py::gil_scoped_release unlocked;
        std::unique_ptr<vk::BackgroundTask> task;
        try {
            task = std::make_unique<vk::BackgroundTask>(compute);
        } catch (const std::system_error&) {
            // No thread to be had: compute here, still without the lock, but
            // deaf to signals until the end.
            compute();
        }
        if (task) {
            Clock::time_point lastReport = Clock::now();
            double reported = 0.0;
            while (!task->waitFor(kPollInterval)) {
                const bool reportDue = reporting && Clock::now() - lastReport >= kProgressInterval;
                if (!mainThread && !reportDue) continue;
                const py::gil_scoped_acquire locked;
                try {
                    if (mainThread && PyErr_CheckSignals() != 0) throw py::error_already_set();
                    if (reportDue) {
                        lastReport = Clock::now();
                        // 1.0 is reported once, by the caller, after the
                        // computation returned.
                        const double fraction = control.fraction();
                        if (fraction > reported && fraction < 1.0) {
                            reported = fraction;
                            progress(fraction);
                        }
                    }
                } catch (...) {
                    stoppedBy = std::current_exception();
                    control.requestStop();
                    break;
                }
            }
            try {
                task->join();
            } catch (...) {
                if (!stoppedBy) throw;
            }
        }
    }
    if (stoppedBy) std::rethrow_exception(stoppedBy);
}

// The last report, once the results are complete (also for a call with
// nothing to compute).
void reportDone(const py::object& progress) {
    if (!progress.is_none()) progress(1.0);
}

// The options of one call: the vector engine on the widest instruction set,
// watched through `control`.
vk::EngineOptions optionsFor(const py::object& threads, vk::RunControl& control) {
    vk::EngineOptions options = vk::defaultEngineOptions();
    options.threads = threadCount(threads);
    options.control = &control;
    return options;
}

std::string filterArgName(int position) {
    static const char* const names[3] = {"volume", "out", "footprint"};
    return names[position];
}

// voxkern.hessian's positions: 0, 3, 4, 6, 7, 8 are the six inputs read,
// 9 to 20 the twelve outputs.
std::string hessianArgName(int position) {
    static const int inputIndex[9] = {0, -1, -1, 1, 2, -1, 3, 4, 5};
    if (position >= 9) return "outputs[" + std::to_string(position - 9) + "]";
    return "inputs[" + std::to_string(inputIndex[position]) + "]";
}

void filter(vk::Statistic stat, FloatArray volume, const OutputArray& out, FloatArray footprint,
            const py::object& threads, const py::object& progress) {
    vk::RunControl control;
    const vk::EngineOptions options = optionsFor(threads, control);
    requireProgress(progress);
    vk::binding::runMovingFilter(
        stat, std::move(volume), out, std::move(footprint), options,
        [&](const std::function<void()>& compute) { watch(compute, control, progress); }, filterArgName);
    reportDone(progress);
}

void hessianEigen(const std::array<FloatArray, 6>& inputs, const std::array<OutputArray, 12>& outputs,
                  const py::object& threads, const py::object& progress) {
    vk::RunControl control;
    const vk::EngineOptions options = optionsFor(threads, control);
    requireProgress(progress);
    // The upper triangle is never read: the lower one stands in for it.
    const std::array<FloatArray, 9> nine = {inputs[0], inputs[0], inputs[0], inputs[1], inputs[2],
                                            inputs[0], inputs[3], inputs[4], inputs[5]};
    std::array<const OutputArray*, 12> outs{};
    for (int o = 0; o < 12; ++o) outs[o] = &outputs[o];
    vk::binding::runHessian(
        nine, outs, options, [&](const std::function<void()>& compute) { watch(compute, control, progress); },
        hessianArgName);
    reportDone(progress);
}

void correlate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                 const std::string& mode, double cval, const py::object& threads, const py::object& progress) {
    vk::RunControl control;
    const vk::EngineOptions options = optionsFor(threads, control);
    requireProgress(progress);
    vk::binding::runCorrelate1d(std::move(volume), out, weights, axis, mode, cval, options,
                                [&](const std::function<void()>& compute) { watch(compute, control, progress); });
    reportDone(progress);
}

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

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() =
        "The compiled computations of voxkit: voxkern's kernels, giving the same bits, run with the interpreter lock "
        "released, interruptible, with progress reports. Private: use the functions of voxkit.";
    const std::string filterDoc =
        "Weighted moving {} of volume, stored into the interior voxels of out.\n\n"
        "volume: 3-D, converted to float32. out: the caller's writable, C-contiguous, aligned float32 array of "
        "volume's shape; its border voxels are left as they are. footprint: 3-D weights with odd extents, converted "
        "to float32.\n" +
        std::string(kCallNotes);
    auto withWord = [&filterDoc](const char* word) {
        std::string doc = filterDoc;
        doc.replace(doc.find("{}"), 2, word);
        return doc;
    };
    for (const auto& statistic : {std::make_pair("average", vk::Statistic::Mean),
                                  std::make_pair("variance", vk::Statistic::Variance)}) {
        const vk::Statistic stat = statistic.second;
        m.def(
            statistic.first,
            [stat](FloatArray volume, OutputArray out, FloatArray footprint, py::object threads,
                   py::object progress) {
                filter(stat, std::move(volume), out, std::move(footprint), threads, progress);
            },
            py::arg("volume"), py::arg("out"), py::arg("footprint"), py::kw_only(), py::arg("threads") = py::none(),
            py::arg("progress") = py::none(), withWord(statistic.first).c_str());
    }
    m.def("hessian_eigen", &hessianEigen, py::arg("inputs"), py::arg("outputs"), py::kw_only(),
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("Eigenvalues and unit eigenvectors of a field of symmetric 3x3 matrices.\n\n"
           "inputs: the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx), C-contiguous arrays with at least three axes, "
           "converted to float32; the voxel count is that of the first three axes of hzz. outputs: twelve writable, "
           "C-contiguous, aligned float32 arrays holding at least that many values: the eigenvalues A >= B >= C, then "
           "the (z, y, x) components of the eigenvectors of A, B and C.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def("correlate1d", &correlate1d, py::arg("volume"), py::arg("out"), py::arg("weights"), py::arg("axis"),
          py::arg("mode"), py::arg("cval") = 0.0, py::kw_only(), py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("One pass of a 1-D correlation along axis, with scipy.ndimage.correlate1d's arithmetic, into out.\n\n"
           "volume: 3-D, converted to float32. out: the caller's writable, C-contiguous, aligned float32 array of "
           "volume's shape (it may share memory with volume: the volume is then read from a copy). weights: an odd "
           "number of float64 weights at offsets -r .. r. axis: 0, 1 or 2. mode: 'constant', 'nearest', 'reflect', "
           "'mirror' or 'wrap', with cval (a double, not rounded to float32) beyond the edges for 'constant'. Each "
           "output is the line in float64 extended per mode, its taps summed in scipy's order and form (symmetric, "
           "antisymmetric or general kernel), rounded once to float32: bit for bit scipy.ndimage.correlate1d with "
           "a float32 output.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def("default_threads", &vk::defaultThreadCount,
          "The thread count used when threads is None: OMP_NUM_THREADS when it holds a positive number, otherwise "
          "the number of CPUs this process may run on.");
}

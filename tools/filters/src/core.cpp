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
// and the exception propagates.
//
// Two things differ from voxkern. Zero weights lie outside the footprint: a
// NaN or an infinity under a weight of 0 reaches no voxel, as in
// scipy.ndimage (voxkern multiplies every weight; the two agree bit for bit
// wherever the input under the footprint is finite). And the filters can
// write the interior of a padded input straight into an output of the
// interior's extents, or fill the border voxels of a full-size output
// themselves once the interior is computed, so that voxkit needs neither a
// padded output nor a fill that a refused call would leave behind. The
// kernels and the engine are voxkern's.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "control.h"
#include "vesselness.h"
#include "voxkern.h"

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

std::string filterArgName(int position) {
    static const char* const names[3] = {"volume", "out", "footprint"};
    return names[position];
}

// The six inputs, then the twelve outputs (binding.h's positions).
std::string hessianArgName(int position) {
    if (position >= vk::kHessianInputs) return "outputs[" + std::to_string(position - vk::kHessianInputs) + "]";
    return "inputs[" + std::to_string(position) + "]";
}

// The instruction set every call runs on, for tests (_force_isa); -1: the
// widest this CPU has.
std::atomic<int> forcedIsa{-1};

// Runs one call: the vector engine on the widest instruction set, with the
// options `adjust` sets, watched through a RunControl from the calling
// thread, which reports progress.
template <vk::binding::ArgName argName, class Adjust>
void runWatchedWith(const vk::binding::Compute& compute, const py::object& threads, const py::object& progress,
                    const Adjust& adjust) {
    vk::RunControl control;
    vk::EngineOptions options = vk::defaultEngineOptions();
    options.threads = threadCount(threads);
    options.control = &control;
    const int forced = forcedIsa.load(std::memory_order_relaxed);
    if (forced >= 0) options.isa = static_cast<vk::Isa>(forced);
    adjust(options);
    requireProgress(progress);
    compute(vk::binding::Call{
        options, [&](const std::function<void()>& work) { watch(work, control, progress); }, argName});
    reportDone(progress);
}

template <vk::binding::ArgName argName>
void runWatched(const vk::binding::Compute& compute, const py::object& threads, const py::object& progress) {
    runWatchedWith<argName>(compute, threads, progress, [](vk::EngineOptions&) {});
}

// The filters: zero weights outside the footprint, and the interior-only
// output or the border fill that voxkit asks for.
void runFilter(const vk::binding::Compute& compute, const py::object& threads, const py::object& progress,
               bool interior, const py::object& border) {
    const std::optional<float> fill = borderValue(border);
    runWatchedWith<filterArgName>(compute, threads, progress, [&](vk::EngineOptions& options) {
        options.skipZeroWeights = true;
        options.interiorOutput = interior;
        options.fillBorder = fill.has_value() && !interior;  // an interior-only output has no border
        options.borderValue = fill.value_or(0.0f);
    });
}

void correlate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                 const std::string& mode, double cval, const py::object& threads, const py::object& progress) {
    runWatched<nullptr>(
        [&](const vk::binding::Call& call) {
            vk::binding::runCorrelate1d(std::move(volume), out, weights, axis, mode, cval, call.options, call.runner);
        },
        threads, progress);
}

bool hessianPasses(FloatArray volume, const py::sequence& outs, const py::sequence& weights, const std::string& mode,
                   double cval, std::size_t zBegin, const py::object& divisors, bool negate, const py::object& threads,
                   const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const vk::binding::Call& call) {
            done = vk::binding::runHessianPasses(std::move(volume), outs, weights, mode, cval, zBegin, divisors,
                                                 negate, call.options, call.runner);
        },
        threads, progress);
    return done;
}

bool vesselnessPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights, const std::string& mode,
                      double cval, std::size_t zBegin, const py::object& divisors, bool negate,
                      const std::string& measure, const py::sequence& params, bool first, double scale,
                      const py::object& bestScale, const py::object& threads, const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const vk::binding::Call& call) {
            done = vk::binding::runVesselnessPlanes(std::move(volume), best, weights, mode, cval, zBegin, divisors,
                                                    negate, measure, params, first, scale, bestScale, call.options,
                                                    call.runner);
        },
        threads, progress);
    return done;
}

py::object surveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                        std::size_t zBegin, std::size_t zEnd, const py::object& divisors, bool negate,
                        const std::string& kind, const py::sequence& params, const py::object& threads,
                        const py::object& progress) {
    py::object largest;
    runWatched<nullptr>(
        [&](const vk::binding::Call& call) {
            largest = vk::binding::runSurveyPlanes(std::move(volume), weights, mode, cval, zBegin, zEnd, divisors,
                                                   negate, kind, params, call.options, call.runner);
        },
        threads, progress);
    return largest;
}

void vesselnessFold(const py::sequence& six, const OutputArray& best, const std::string& measure,
                    const py::sequence& params, bool first, double scale, const py::object& bestScale,
                    const py::object& threads, const py::object& progress) {
    runWatched<nullptr>(
        [&](const vk::binding::Call& call) {
            vk::binding::runVesselnessFold(six, best, measure, params, first, scale, bestScale, call.options,
                                           call.runner);
        },
        threads, progress);
}

double vesselnessSurvey(const py::sequence& six, const std::string& kind, const py::sequence& params,
                        const py::object& threads, const py::object& progress) {
    double largest = 0.0;
    runWatched<nullptr>(
        [&](const vk::binding::Call& call) {
            largest = vk::binding::runVesselnessSurvey(six, kind, params, call.options, call.runner);
        },
        threads, progress);
    return largest;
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
    vk::binding::registerHessian<vk::kHessianInputs, py::object, py::object>(
        m, "hessian_eigen", runWatched<hessianArgName>,
        "Eigenvalues and unit eigenvectors of a field of symmetric 3x3 matrices.\n\n"
        "inputs: the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx), C-contiguous arrays with at least three axes, "
        "converted to float32; the voxel count is that of the first three axes of hzz. outputs: twelve writable, "
        "C-contiguous, aligned float32 arrays holding at least that many values: the eigenvalues A >= B >= C, then "
        "the (z, y, x) components of the eigenvectors of A, B and C.\n" +
            std::string(kCallNotes),
        py::arg("inputs"), py::arg("outputs"), py::kw_only(), py::arg("threads") = py::none(),
        py::arg("progress") = py::none());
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
    m.def("hessian_passes", &hessianPasses, py::arg("volume"), py::arg("outs"), py::arg("weights"), py::arg("mode"),
          py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("negate") = false, py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The six Gaussian second derivatives (hzz, hyz, hyy, hxz, hxy, hxx) of volume, plane by plane.\n\n"
           "volume: 3-D, converted to float32. outs: six writable, C-contiguous, aligned float32 arrays of shape "
           "(k, ny, nx), sharing no memory with each other, receiving planes z_begin .. z_begin + k - 1. weights: "
           "for each axis, the kernels of orders 0, 1 and 2 (odd lengths, one per axis). Component (dz, dy, dx) is "
           "correlate1d along z of order dz, then y, then x, each rounded to float32, with mode and cval at the "
           "volume's faces; then divided by its divisor (float32) and negated, when asked. Returns False, storing "
           "nothing, unless the kernels of orders 0 and 2 are symmetric and those of order 1 antisymmetric.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def("vesselness_planes", &vesselnessPlanes, py::arg("volume"), py::arg("best"), py::arg("weights"),
          py::arg("mode"), py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("measure"), py::arg("params"),
          py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(), py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("vesselness_fold of the components hessian_passes computes, fused plane by plane: nothing of the "
           "volume's size is allocated. best (and best_scale unless None): (k, ny, nx) arrays receiving planes "
           "z_begin .. z_begin + k - 1. Returns False, storing nothing, where hessian_passes would.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def("survey_planes", &surveyPlanes, py::arg("volume"), py::arg("weights"), py::arg("mode"), py::arg("cval"),
          py::arg("z_begin"), py::arg("z_end"), py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("negate") = false, py::arg("kind"), py::arg("params") = py::tuple(),
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("vesselness_survey of planes z_begin .. z_end - 1 of the components hessian_passes computes, fused "
           "plane by plane; None, computing nothing, where hessian_passes would return False.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def("vesselness_fold", &vesselnessFold, py::arg("six"), py::arg("best"), py::kw_only(), py::arg("measure"),
          py::arg("params"), py::arg("first"), py::arg("scale"), py::arg("best_scale") = py::none(),
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("One scale of a vesselness measure folded into the running maximum over the scales.\n\n"
           "six: the components (hzz, hyz, hyy, hxz, hxy, hxx) of one block, one shape, converted to float32. best "
           "(and best_scale unless None): the caller's writable, C-contiguous, aligned float32 arrays of that shape, "
           "sharing no memory with the components. measure: 'frangi' (params (alpha, beta, gamma)), 'sato' (()), "
           "'meijering' ((a, divisor)) or 'blobness' (()). Per voxel r is the measure of the eigenvalues of "
           "hessian_eigen, in double, rounded once to float32 (meijering: its response rounded to float32 divided "
           "by the divisor rounded to float32). first: best = r and best_scale = scale; otherwise best = "
           "maximum(best, r), NaN from either side, and best_scale = scale where r > best.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def("vesselness_survey", &vesselnessSurvey, py::arg("six"), py::kw_only(), py::arg("kind"),
          py::arg("params") = py::tuple(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The largest value over a block, NaN ignored, 0.0 when there is none: kind 'structureness' (params ()), "
           "the Frobenius norm of each matrix in double; 'meijering' (params (a,)), meijering's response in double "
           "before any divisor.\n" +
           std::string(kCallNotes))
              .c_str());
    m.def(
        "_force_isa",
        [](const py::object& name) {
            if (name.is_none()) {
                forcedIsa.store(-1);
                return;
            }
            vk::Isa isa;
            const std::string text = py::str(name);
            if (!vk::isaFromName(text.c_str(), &isa) || !vk::isaSupported(isa))
                throw py::value_error("isa: expected None or an instruction set this CPU has, got '" + text + "'");
            forcedIsa.store(static_cast<int>(isa));
        },
        py::arg("isa"),
        "For tests: run every later call of this module on the instruction set named ('baseline', 'avx2', "
        "'avx512'), or again on the widest one this CPU has (None). The results are the same bits on every set.");
    vk::binding::registerEnvironment(m);
    m.def("default_threads", &vk::defaultThreadCount,
          "The thread count used when threads is None: OMP_NUM_THREADS when it holds a positive number, otherwise "
          "the number of CPUs this process may run on.");
}

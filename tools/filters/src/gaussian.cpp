// correlate1d of voxkit._core (and _voxkern_reference): argument checks,
// buffer views, then one pass of gaussianPasses.h.
#include <cmath>
#include <string>
#include <vector>

#include "binding.h"
#include "gaussianPasses.h"

namespace vk {
namespace binding {

namespace {

// Turns Python arguments into the plain pointers and extents that the Gaussian engine takes, for a
// single 1-D pass and for the six Hessian components. Both entry points validate first, then make
// the input contiguous, copy it if it shares memory with an output, and take the raw pointers
// last. The computation is wrapped in a closure that works on those pointers alone and goes
// through the caller's runner when one is given. Weights are copied into vectors that outlive the
// closure's run.
struct ModeName {
    const char* name;
    BorderMode mode;
};
constexpr ModeName kModes[] = {{"constant", BorderMode::Constant},
                               {"nearest", BorderMode::Nearest},
                               {"reflect", BorderMode::Reflect},
                               {"mirror", BorderMode::Mirror},
                               {"wrap", BorderMode::Wrap}};

// Exact, case-sensitive lookup. The list of accepted names grows as the search fails, so it is
// complete exactly when the error is thrown.
BorderMode borderMode(const std::string& name) {
    std::string known;
    for (const ModeName& m : kModes) {
        if (name == m.name) return m.mode;
        known += std::string(known.empty() ? "" : ", ") + "'" + m.name + "'";
    }
    throw py::value_error("mode: expected one of " + known + ", got " + std::string(py::repr(py::str(name))));
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An odd number of weights as a copy (a few doubles: it cannot alias an
// output).
std::vector<double> oddWeights(const py::handle& weights, const std::string& arg) {
    const DoubleArray w = DoubleArray::ensure(weights);
    if (!w) {
        // A failed ensure leaves a Python error pending; it is cleared so that the type_error
        // thrown next is the only one.
        PyErr_Clear();
        throw py::type_error(arg + ": expected a 1-D array of real numbers, got an object of type " +
                             std::string(py::str(py::type::handle_of(weights).attr("__name__"))));
    }
    // An odd count gives a centre weight with r neighbours on each side. An empty array has size
    // 0, which is even, so it is rejected here too.
    if (w.ndim() != 1 || w.size() % 2 == 0)
        throw py::value_error(arg + ": expected a 1-D array of an odd number of weights, got shape " + shapeText(w));
    return std::vector<double>(w.data(), w.data() + w.size());
}

}  // namespace

void runCorrelate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                    const std::string& mode, double cval, const EngineOptions& options, const Runner& runner) {
    requireVolume(volume, "volume");
    requireOutput(out, "out");
    requireVolume(out.get(), "out");
    // The equal shapes established here let one element count, taken from the volume, describe
    // both buffers below.
    for (int d = 0; d < 3; ++d) {
        if (out.get().shape(d) != volume.shape(d))
            throw py::value_error("out: expected the shape of volume " + shapeText(volume) + ", got " +
                                  shapeText(out.get()));
    }
    const std::vector<double> taps = oddWeights(weights, "weights");
    if (axis < 0 || axis > 2) throw py::value_error("axis: expected 0, 1 or 2, got " + std::to_string(axis));
    const BorderMode border = borderMode(mode);
    // Integer division drops the centre weight: 5 weights give r = 2, and a single weight gives r
    // = 0.
    const std::size_t r = taps.size() / 2;
    // correlate1d receives a pointer and extents but no strides, so the floats must lie packed in
    // z, y, x order.
    volume = contiguousInput(volume);
    const py::buffer_info outBuf = requestOutput(out);
    const std::size_t count = static_cast<std::size_t>(volume.size());
    // The passes read every line whole before storing into it only in the
    // order of their groups: an input sharing memory with the output is
    // read from a copy.
    if (overlaps(volume.data(), count * sizeof(float), outBuf.ptr, count * sizeof(float)))
        volume = FloatArray(volume.attr("copy")());
    // Requested only after the possible copy, so that the pointer refers to the array actually
    // read.
    const py::buffer_info inBuf = volume.request();
    const Extents3 ext{static_cast<std::size_t>(inBuf.shape[0]), static_cast<std::size_t>(inBuf.shape[1]),
                       static_cast<std::size_t>(inBuf.shape[2])};
    const auto* in = static_cast<const float*>(inBuf.ptr);
    auto* o = static_cast<float*>(outBuf.ptr);
    // Captures locals by reference, so a runner must finish calling it before it returns.
    const auto compute = [&] { correlate1d(in, o, ext, axis, taps.data(), r, border, cval, options); };
    if (runner)
        runner(compute);
    else
        compute();
}

// Fills args with both the weights and the pointers to them: weights.w points into the vectors of
// args.w, and weights.divisors into args.divisors. The caller must therefore keep args in place
// and unmodified for as long as weights is used.
void hessianKernelArgs(const py::sequence& weights, const std::string& mode, double cval,
                       const py::object& divisors, bool negate, HessianKernelArgs& args) {
    // A Python string is a sequence as well, and one of three characters would pass the length
    // test, so strings are refused by type.
    if (py::isinstance<py::str>(weights) || py::len(weights) != 3)
        throw py::value_error("weights: expected the kernels of orders 0, 1, 2 along each of the 3 axes");
    HessianWeights& k = args.weights;
    // Starting from the defaults keeps a reused args from carrying over an earlier call's divisors
    // pointer when divisors is None.
    k = HessianWeights{};
    for (int axis = 0; axis < 3; ++axis) {
        const py::sequence along = weights[axis].cast<py::sequence>();
        if (py::isinstance<py::str>(along) || py::len(along) != 3)
            throw py::value_error("weights[" + std::to_string(axis) + "]: expected the kernels of orders 0, 1, 2");
        for (int order = 0; order < 3; ++order) {
            const std::string arg = "weights[" + std::to_string(axis) + "][" + std::to_string(order) + "]";
            args.w[axis][order] = oddWeights(along[order], arg);
            // An axis has one half-width for its three orders: with 7 weights for order 0, orders
            // 1 and 2 need 7 as well, and r is 3. Different axes may have different lengths.
            if (args.w[axis][order].size() != args.w[axis][0].size())
                throw py::value_error(arg + ": expected as many weights as order 0 along the axis");
            k.w[axis][order] = args.w[axis][order].data();
        }
        k.r[axis] = args.w[axis][0].size() / 2;
    }
    k.mode = borderMode(mode);
    k.cval = cval;
    if (!divisors.is_none()) {
        const py::sequence d = divisors.cast<py::sequence>();
        if (py::len(d) != 6) throw py::value_error("divisors: expected None or 6 numbers");
        for (int c = 0; c < 6; ++c) args.divisors[c] = static_cast<float>(d[c].cast<double>());
        k.divisors = args.divisors;
    }
    k.negate = negate;
}

// The volume is passed whole while the outputs hold only the planes from zBegin on, so the passes
// can read neighbouring planes beyond the slab. Returns what hessianPasses reported.
bool runHessianPasses(FloatArray volume, const py::sequence& outs, const py::sequence& weights,
                      const std::string& mode, double cval, std::size_t zBegin, const py::object& divisors,
                      bool negate, const EngineOptions& options, const Runner& runner) {
    requireVolume(volume, "volume");
    if (py::isinstance<py::str>(outs) || py::len(outs) != 6)
        throw py::value_error("outs: expected the 6 components (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                              std::to_string(py::len(outs)) + " items");
    std::vector<OutputArray> out(6);
    for (int c = 0; c < 6; ++c) {
        const std::string arg = "outs[" + std::to_string(c) + "]";
        out[c] = outs[c].cast<OutputArray>();
        requireOutput(out[c], arg.c_str());
        requireVolume(out[c].get(), arg.c_str());
        const py::array& o = out[c].get();
        // With a volume of 100 planes, zBegin 40 and outputs of 20 planes, 60 <= 100 holds and
        // planes 40 to 59 are written. Comparing with outs[0] makes all six the same size, which
        // the single count below relies on.
        const bool fits = o.shape(1) == volume.shape(1) && o.shape(2) == volume.shape(2) &&
                          o.shape(0) == out[0].get().shape(0) &&
                          zBegin + static_cast<std::size_t>(o.shape(0)) <= static_cast<std::size_t>(volume.shape(0));
        if (!fits)
            throw py::value_error(arg + ": expected planes " + std::to_string(zBegin) + " onwards of volume " +
                                  shapeText(volume) + ", as many as outs[0] holds, got " + shapeText(o));
    }
    HessianKernelArgs kernels;
    hessianKernelArgs(weights, mode, cval, divisors, negate, kernels);
    const HessianWeights& k = kernels.weights;

    volume = contiguousInput(volume);
    std::vector<py::buffer_info> outBuf;
    float* o[6];
    const std::size_t count = static_cast<std::size_t>(out[0].get().size());
    for (int c = 0; c < 6; ++c) {
        // The buffer_info objects are kept until the function returns; growing the vector moves
        // them but not the array memory that o points to.
        outBuf.push_back(requestOutput(out[c]));
        o[c] = static_cast<float*>(outBuf.back().ptr);
        // Compares each output with the earlier ones only, which covers every pair once, before
        // anything is computed.
        for (int d = 0; d < c; ++d)
            if (overlaps(o[c], count * sizeof(float), o[d], count * sizeof(float)))
                throw py::value_error("outs: the outputs must not share memory");
    }
    // The planes are read after some outputs are stored: an input sharing
    // memory with an output is read from a copy.
    const std::size_t bytes = static_cast<std::size_t>(volume.size()) * sizeof(float);
    for (int c = 0; c < 6; ++c) {
        if (overlaps(volume.data(), bytes, o[c], count * sizeof(float))) {
            volume = FloatArray(volume.attr("copy")());
            // One copy is enough: the fresh array shares memory with none of the outputs.
            break;
        }
    }
    const py::buffer_info inBuf = volume.request();
    const Extents3 ext{static_cast<std::size_t>(inBuf.shape[0]), static_cast<std::size_t>(inBuf.shape[1]),
                       static_cast<std::size_t>(inBuf.shape[2])};
    const auto* in = static_cast<const float*>(inBuf.ptr);
    // Exclusive end, in planes of the whole volume.
    const std::size_t zEnd = zBegin + static_cast<std::size_t>(out[0].get().shape(0));
    // Written by the closure through its reference capture; it stays false if the computation is
    // never reached.
    bool done = false;
    const auto compute = [&] { done = hessianPasses(in, ext, zBegin, zEnd, o, k, options); };
    if (runner)
        runner(compute);
    else
        compute();
    return done;
}

}  // namespace binding
}  // namespace vk

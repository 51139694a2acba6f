// Shared pieces of the binding layer: the output-array parameter type with its
// caster, and the argument checks that run before any view is requested.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "gaussianEngine.h"
#include "kernels.h"

namespace py = pybind11;

using FloatArray = py::array_t<float, 16>;

// An output parameter. It converts like FloatArray and shows the same type in
// signatures, but remembers whether the caller's own array came through: a
// converted output (a float64 array, a big-endian one, a list) would receive
// the results in a temporary that is dropped after the call, so such a call is
// refused instead of reporting success.
struct OutputArray {
    py::object source;           // the argument as the caller passed it
    py::object array;            // FloatArray after conversion
    bool passedThrough = false;  // array shares the caller's memory

    FloatArray get() const { return py::reinterpret_borrow<FloatArray>(array); }
};

namespace pybind11 {
namespace detail {

template <>
struct type_caster<OutputArray> {
    PYBIND11_TYPE_CASTER(OutputArray, handle_type_name<FloatArray>::name);

    bool load(handle src, bool convert) {
        const bool native = FloatArray::check_(src);
        if (!convert && !native) return false;
        value.source = reinterpret_borrow<object>(src);
        if (!native && isNumericArray(src)) {
            // A NumPy array of another numeric dtype or byte order converts,
            // so the call matches as before, but it is refused before any
            // view is requested: converting it first would only allocate a
            // temporary the size of the caller's array for nothing.
            value.array = object();
            value.passedThrough = false;
            return true;
        }
        FloatArray converted = FloatArray::ensure(src);
        if (!converted) return false;
        value.array = std::move(converted);
        value.passedThrough = native;
        return true;
    }

    static handle cast(const OutputArray& src, return_value_policy, handle) { return src.array.inc_ref(); }

  private:
    // Booleans, integers, floats and complex numbers of any width and byte
    // order: the dtypes whose conversion to float32 always succeeds.
    static bool isNumericArray(handle src) {
        if (!isinstance<array>(src)) return false;
        const char kind = reinterpret_borrow<array>(src).dtype().kind();
        return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
    }
};

}  // namespace detail
}  // namespace pybind11

namespace vk {
namespace binding {

// "(4, 3, 3)"
std::string shapeText(const py::array& a, py::ssize_t axes = -1);

// The options of a call that returns eigenvalues alone, with its solver=
// argument: "closed" (the closed form, EngineOptions::closedFormEigenvalues)
// or "qr" (the QR solver's bits). Any other value is a ValueError.
EngineOptions withEigenSolver(const EngineOptions& options, const std::string& solver);

// ValueError unless `a` has exactly three axes.
void requireVolume(const py::array& a, const char* arg);

// True when the data pointer of `a` is aligned for float: only such memory
// is read or written through float pointers.
bool floatAligned(const py::array& a);

// `a` itself when it is C-contiguous and aligned, otherwise a C-contiguous,
// aligned copy.
FloatArray contiguousInput(const FloatArray& a);

// TypeError or ValueError unless the output is the caller's own writable,
// C-contiguous, float-aligned, native float32 array.
void requireOutput(const OutputArray& out, const char* arg);

// The views of an output are requested with write access, so that nothing is
// ever stored into memory its owner made read-only.
inline py::buffer_info requestOutput(const OutputArray& out) { return out.get().request(true); }

// Runs a computation once its arguments are checked and its views are held.
// Empty: right there on the calling thread, interpreter lock held, which is
// what voxkern and _voxkern_reference do. voxkit._core passes one that lets go
// of the lock and watches the computation from the calling thread (core.cpp).
// The views are released after it returns, with the lock held.
using Runner = std::function<void(const std::function<void()>& compute)>;

// compute() through the runner, or right here without one.
inline void run(const Runner& runner, const std::function<void()>& compute) {
    if (runner)
        runner(compute);
    else
        compute();
}

// How an argument is named in error messages, by its position: average and
// variance 0-2 (volume, output, element); hessian 0-5 the six inputs in
// hessianLayout.h's order, 6-17 the twelve outputs. nullptr gives voxkern's
// names: "arg<position>" in voxkern's parameter lists (positionalName,
// nineArgumentName).
using ArgName = std::string (*)(int position);
std::string positionalName(int position);
std::string nineArgumentName(int position);

// Full argument handling of the two filters, and of hessian, with the engine
// options given. Each module calls these through its registrations
// (voxkern.h).
void runMovingFilter(Statistic stat, FloatArray imInNumpy, const OutputArray& imOuNumpy, FloatArray stElNumpy,
                     const EngineOptions& options, const Runner& runner = {}, ArgName name = nullptr);
void runHessian(const std::array<FloatArray, kHessianInputs>& inputs,
                const std::array<const OutputArray*, kHessianOutputs>& outputs, const EngineOptions& options,
                const Runner& runner = {}, ArgName name = nullptr);

// The border mode of its name, 'constant', 'nearest', 'reflect', 'mirror'
// or 'wrap'; ValueError naming the argument mode otherwise.
BorderMode borderMode(const std::string& name);

// One pass of the correlation along `axis` (gaussianPasses.h): volume and out
// 3-D of one shape, weights an odd number of doubles, mode one of
// 'constant', 'nearest', 'reflect', 'mirror', 'wrap'. An input that shares
// memory with out is read from a copy.
void runCorrelate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                    const std::string& mode, double cval, const EngineOptions& options, const Runner& runner = {});

// The kernels, border and scaling of a fused Gaussian filter
// (GaussianKernelSet), checked against the orders its components take:
// weights holds, for each of the 3 axes, the kernels of orders 0, 1, 2 in
// that order (odd lengths, one per axis), an entry that no component takes
// may be None or left out at the end; divisors None or one number per
// component (rounded to float32). `set` points into the copies held here.
struct GaussianKernelArgs {
    std::vector<double> w[3][3];
    float divisors[kMaxGaussianComponents];
    GaussianKernelSet set;
};
void gaussianKernelArgs(const py::sequence& weights, const GaussianOrders& orders, const std::string& mode,
                        double cval, const py::object& divisors, bool negate, GaussianKernelArgs& args);

// The volume and the output planes of a fused Gaussian filter, checked, with
// their views held: every output a (k, ny, nx) array of the caller's
// receiving planes zBegin .. zBegin + k - 1 of volume's, all with the first
// one's k, no two sharing memory (`group` names them in that message). A
// volume that shares memory with an output is read from a copy: the planes
// are read after some outputs are stored. Without outputs, the planes are
// zBegin .. zEnd - 1.
class FusedPlanes {
  public:
    struct Output {
        const char* name;
        const OutputArray* array;
    };
    FusedPlanes(FloatArray volume, const std::vector<Output>& outputs, const char* group, std::size_t zBegin,
                std::size_t zEnd = 0);

    const float* in;
    Extents3 ext;
    std::size_t zBegin, zEnd;
    float* out[kMaxGaussianComponents];

  private:
    FloatArray volume_;
    py::buffer_info inBuf_;
    std::vector<py::buffer_info> outBufs_;
};

// The six second derivatives (hessianPasses in gaussianEngine.h): outs six
// arrays of (k, ny, nx), planes zBegin .. zBegin + k - 1 of volume's; weights
// the kernels of orders 0, 1, 2 along each axis (one length per axis);
// divisors None or six numbers (rounded to float32). Returns false, storing
// nothing, when the kernels are not of the Gaussian's forms.
bool runHessianPasses(FloatArray volume, const py::sequence& outs, const py::sequence& weights,
                      const std::string& mode, double cval, std::size_t zBegin, const py::object& divisors,
                      bool negate, const EngineOptions& options, const Runner& runner = {});

// Any components (gaussianComponents in gaussianEngine.h): orders 1 to 6
// (dz, dy, dx) triples, each 0, 1 or 2; outs one array of (k, ny, nx) per
// component, planes zBegin .. zBegin + k - 1 of volume's; weights the kernels
// of the orders used along each axis; divisors None or one number per
// component. Returns false, storing nothing, when the kernels are not of the
// Gaussian's forms.
bool runGaussianComponents(FloatArray volume, const py::sequence& outs, const py::sequence& orders,
                           const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                           const py::object& divisors, bool negate, const EngineOptions& options,
                           const Runner& runner = {});

// The orders argument: 1 to 6 (dz, dy, dx) triples of 0, 1 or 2.
GaussianOrders ordersOf(const py::sequence& orders);

// The components of the orders combined row by row into out, a (k, ny, nx)
// array receiving planes zBegin .. zBegin + k - 1: step "magnitude" (the
// square root of the sum of squares) or "sum"; divisors None or one number
// per component, dividing each before the combine. Returns false, storing
// nothing, when the kernels are not of the Gaussian's forms.
bool runCombinedRows(FloatArray volume, const OutputArray& out, const py::sequence& orders,
                     const py::sequence& weights, const std::string& step, const std::string& mode, double cval,
                     std::size_t zBegin, const py::object& divisors, const EngineOptions& options,
                     const Runner& runner = {});

// The Hessian's eigenvalues (and eigenvectors unless vectors is None) per
// voxel (hessianEigenPlanes): values a (3, k, ny, nx) array, vectors (9, k,
// ny, nx), receiving planes zBegin .. zBegin + k - 1; weights, divisors and
// negate as for runHessianPasses.
bool runHessianEigenPlanes(FloatArray volume, const OutputArray& values, const py::object& vectors,
                           const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                           const py::object& divisors, bool negate, const EngineOptions& options,
                           const Runner& runner = {});

// The feature stack's shared derivatives at one scale (featurePlanes):
// laplace and magnitude None or (k, ny, nx) arrays, values and gradient
// None or (3, k, ny, nx), receiving planes zBegin .. zBegin + k - 1, at
// least one given; weights the kernels of orders 0, 1, 2 along each axis;
// divisors None or nine numbers (the gradient's three, the Hessian's six).
bool runFeaturePlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                      std::size_t zBegin, const py::object& divisors, const py::object& laplace,
                      const py::object& magnitude, const py::object& values, const py::object& gradient,
                      const EngineOptions& options, const Runner& runner = {});

// The 2-D stack's shared derivatives at one scale (planarFeaturePlanes):
// smooth, laplace and magnitude None or (k, ny, nx) arrays, values and
// gradient None or (2, k, ny, nx), receiving planes zBegin .. zBegin + k - 1
// of a volume of planes with the identity along z, at least one given;
// weights the kernels of orders 0, 1, 2 along each axis (order 0 {1.0} only
// along z); divisors None or six numbers (the smoothing's, the gradient's
// two, the Hessian's three); smoothWeights None or the smoothing's own
// kernel of order 0 along each axis (of order 0's lengths), which the
// smoothing then takes along y and x instead of weights' order 0.
bool runPlanarFeaturePlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                            std::size_t zBegin, const py::object& divisors, const py::object& smooth,
                            const py::object& laplace, const py::object& magnitude, const py::object& values,
                            const py::object& gradient, const EngineOptions& options, const Runner& runner = {},
                            const py::object& smoothWeights = py::none());

// The 2-D structure tensor's second stage and eigenvalues in place
// (planarTensorValues): gradient a (2, ny, nx) array (gy, gx) that becomes
// the eigenvalues; weights the kernels of orders 0, 1, 2 along each axis
// (order 0 along y and x used).
bool runPlanarTensorValues(const OutputArray& gradient, const py::sequence& weights, const std::string& mode,
                           double cval, const EngineOptions& options, const Runner& runner = {});

// The structure tensor (structureTensorPlanes): weights the gradient's
// kernels of orders 0 and 1 along each axis, outer_weights the smoothing's
// (order 0), divisors None or three numbers (the gradient's); tensor None or
// (6, nz, ny, nx), values None or (3, nz, ny, nx), one of them given.
bool runTensorPlanes(FloatArray volume, const py::sequence& weights, const py::sequence& outerWeights,
                     const std::string& mode, double cval, const py::object& divisors, const py::object& tensor,
                     const py::object& values, const EngineOptions& options, const Runner& runner = {});

}  // namespace binding
}  // namespace vk

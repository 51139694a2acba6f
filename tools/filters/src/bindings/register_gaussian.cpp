// voxkit._core.gaussian, the Gaussian filters: one correlation pass, and the filters
// fused plane by plane on the Gaussian engine (gaussianEngine.h). The array
// checks are FusedPlanes' (binding.h).
#include <string>

#include "registrations.h"
#include "watched.h"

namespace vk {
namespace registration {

namespace {

using watched::kCallNotes;
using watched::runWatched;

// The one wrapper here that returns nothing: a kernel of general form is computed too, so there is
// no refusal to report. The weights are applied as a correlation, not flipped: with [a, b, c], r
// is 1 and output i is a * x[i-1] + b * x[i] + c * x[i+1].
void correlate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                 const std::string& mode, double cval, const py::object& threads, const py::object& progress) {
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // volume was taken by value and is captured by reference, so this move empties the
            // wrapper's own parameter. The body can therefore run just once per call, and nothing
            // after it may read volume. The same holds for the other wrappers that move their
            // volume.
            binding::runCorrelate1d(std::move(volume), out, weights, axis, mode, cval, call.options, call.runner);
        },
        threads, progress);
}

// The outs follow the lower triangle's order, which as (dz, dy, dx) is (2,0,0), (1,1,0), (0,2,0),
// (1,0,1), (0,1,1), (0,0,2); so the kernels of all three orders are used on each axis. The planes
// wanted come from zBegin and the outs' first axis: zBegin 10 with outs of shape (4, ny, nx) gives
// planes 10 to 13.
bool hessianPasses(FloatArray volume, const py::sequence& outs, const py::sequence& weights, const std::string& mode,
                   double cval, std::size_t zBegin, const py::object& divisors, bool negate, const py::object& threads,
                   const py::object& progress) {
    // The body hands its result back through this local, captured by reference, as runWatched's
    // own result is not used. That relies on the body having finished by the time runWatched
    // returns.
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            done = binding::runHessianPasses(std::move(volume), outs, weights, mode, cval, zBegin, divisors,
                                                 negate, call.options, call.runner);
        },
        threads, progress);
    // False is an answer, not an error: the kernels did not have the needed symmetry and the outs
    // were not written. A caller has to test it before reading them, and can take another route,
    // such as single correlate1d passes.
    return done;
}

// orders and outs run in parallel, one entry per component. For the gradient, orders (1,0,0),
// (0,1,0), (0,0,1), the last two both start with the z pass of order 0, so that pass is one they
// can share.
bool gaussianComponents(FloatArray volume, const py::sequence& outs, const py::sequence& orders,
                        const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                        const py::object& divisors, bool negate, const py::object& threads,
                        const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // outs, orders and weights are all plain sequences standing side by side, so the
            // compiler would accept them in the wrong order. Keep them as the parameter list has
            // them.
            done = binding::runGaussianComponents(std::move(volume), outs, orders, weights, mode, cval, zBegin,
                                                  divisors, negate, call.options, call.runner);
        },
        threads, progress);
    return done;
}

// The components are folded into one array, so there is a single out and no negate. The order of
// orders matters to the bits, since float32 addition is not associative: 1e8, -1e8, 1 sums to 1,
// but 1, 1e8, -1e8 sums to 0 because the 1 is lost in the first addition.
bool combinedRows(FloatArray volume, const OutputArray& out, const py::sequence& orders, const py::sequence& weights,
                  const std::string& step, const std::string& mode, double cval, std::size_t zBegin,
                  const py::object& divisors, const py::object& threads, const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // The divisors act on the components, before step combines them. Components 3 and 8
            // with divisors 1 and 2 become 3 and 4, so 'magnitude' gives 5 and 'sum' gives 7.
            done = binding::runCombinedRows(std::move(volume), out, orders, weights, step, mode, cval, zBegin,
                                            divisors, call.options, call.runner);
        },
        threads, progress);
    return done;
}

// values is a typed array because it is required, while vectors is a plain object because it may
// be None. That choice also decides what solver does: it picks the method when vectors is None,
// and has no say in the values when vectors are asked for.
bool hessianEigenPlanes(FloatArray volume, const OutputArray& values, const py::object& vectors,
                        const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                        const py::object& divisors, bool negate, const std::string& solver,
                        const py::object& threads, const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // The solver goes into the options handed to the engine, not into an argument of its
            // own, so the choice travels with the thread and instruction set settings of this
            // call.
            done = binding::runHessianEigenPlanes(std::move(volume), values, vectors, weights, mode, cval, zBegin,
                                                  divisors, negate, binding::withEigenSolver(call.options, solver),
                                                  call.runner);
        },
        threads, progress);
    return done;
}

// There is no orders parameter, because the components are fixed: three of the gradient and six of
// the Hessian, which is why divisors has nine numbers when given. Each target left as None is not
// stored.
bool featurePlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                   std::size_t zBegin, const py::object& divisors, const py::object& laplace,
                   const py::object& magnitude, const py::object& values, const py::object& gradient,
                   const std::string& solver, const py::object& threads, const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // laplace, magnitude, values and gradient all have the same type, so two of them
            // swapped here would still compile. laplace and magnitude even share a shape, so a
            // shape check could not tell them apart.
            done = binding::runFeaturePlanes(std::move(volume), weights, mode, cval, zBegin, divisors, laplace,
                                             magnitude, values, gradient, binding::withEigenSolver(call.options, solver),
                                             call.runner);
        },
        threads, progress);
    return done;
}

// The six divisors follow smoothing, gradient, Hessian: index 0 is the smoothing, 1 and 2 are gy
// and gx, and 3, 4 and 5 are hyy, hxy and hxx. They keep these places whichever targets are asked
// for, so a caller wanting just values still gives hxy's divisor at index 4.
bool planarFeaturePlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                         std::size_t zBegin, const py::object& divisors, const py::object& smooth,
                         const py::object& laplace, const py::object& magnitude, const py::object& values,
                         const py::object& gradient, const py::object& smoothWeights, const py::object& threads,
                         const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // smoothWeights comes last in this call, after the runner, though it stands before
            // threads in the wrapper's parameters. It is a plain object too, so moving it among
            // the targets would not be caught by the compiler. No solver is added to the options,
            // as the 2x2 eigenvalues have one method.
            done = binding::runPlanarFeaturePlanes(std::move(volume), weights, mode, cval, zBegin, divisors, smooth,
                                                   laplace, magnitude, values, gradient, call.options, call.runner,
                                                   smoothWeights);
        },
        threads, progress);
    return done;
}

// gradient is both input and output: gy and gx go in, the larger and smaller eigenvalue come out
// in the same two planes. A caller who still needs the gradient must copy it first. Where gy = 3
// and gx = 4 the products are 9, 12 and 16, whose eigenvalues, if smoothing left them as they are,
// would be 25 and 0.
bool planarTensorValues(const OutputArray& gradient, const py::sequence& weights, const std::string& mode, double cval,
                        const py::object& threads, const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            done = binding::runPlanarTensorValues(gradient, weights, mode, cval, call.options, call.runner);
        },
        threads, progress);
    // As the work is in place, the result also tells what the array now holds: eigenvalues after
    // true, the untouched gradient after false.
    return done;
}

// This one has no zBegin: it covers the whole volume, and its target has nz planes. At a voxel
// with gradient (gz, gy, gx) = (1, 2, 3), the six products before smoothing are szz = 1, syz = 2,
// syy = 4, sxz = 3, sxy = 6 and sxx = 9.
bool tensorPlanes(FloatArray volume, const py::sequence& weights, const py::sequence& outerWeights,
                  const std::string& mode, double cval, const py::object& divisors, const py::object& tensor,
                  const py::object& values, const std::string& solver, const py::object& threads,
                  const py::object& progress) {
    bool done = false;
    runWatched<nullptr>(
        [&](const binding::Call& call) {
            // weights and outerWeights are both sequences but are built differently: the first has
            // kernels by order for each axis, for the derivatives, the second a single kernel per
            // axis, for smoothing the products. Swapping them would compile.
            done = binding::runTensorPlanes(std::move(volume), weights, outerWeights, mode, cval, divisors, tensor,
                                            values, binding::withEigenSolver(call.options, solver), call.runner);
        },
        threads, progress);
    return done;
}

}  // namespace

// pybind11 ties each py::arg to a parameter by its place, not its name, so the lists below must
// keep the order of the wrappers' parameters. What follows py::kw_only() can be given by keyword
// alone. The default objects are made once, at registration, and reused for later calls.
void registerGaussian(py::module_ m) {
    // The copy made when out shares memory with volume matters because a pass reads neighbours on
    // both sides: writing output i over input i would change what output i + 1 reads.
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
    // z_begin is unsigned on the C++ side, so a negative Python number is refused by pybind11 with
    // a TypeError before the wrapper runs. It does not count from the end as a Python index would.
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
    // A kernel may be None just where no component takes its order on that axis. For the single
    // component (1, 0, 0), z needs its order 1 kernel and y and x their order 0 kernels; the other
    // six entries can be None.
    m.def("gaussian_components", &gaussianComponents, py::arg("volume"), py::arg("outs"), py::arg("orders"),
          py::arg("weights"), py::arg("mode"), py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("Gaussian derivatives of volume, plane by plane, sharing the passes they have in common.\n\n"
           "orders: 1 to 6 (dz, dy, dx) derivative orders, each 0, 1 or 2; component (dz, dy, dx) is correlate1d "
           "along z of order dz, then y, then x, each rounded to float32, with mode and cval at the volume's faces; "
           "then divided by its divisor (float32) and negated, when asked. outs: one writable, C-contiguous, "
           "aligned float32 array of shape (k, ny, nx) per component, sharing no memory with each other, receiving "
           "planes z_begin .. z_begin + k - 1. weights: for each axis, the kernels of orders 0, 1, 2 (None for an "
           "order no component takes). Returns False, storing nothing, unless the kernels used are of the "
           "Gaussian's forms.\n" +
           std::string(kCallNotes))
              .c_str());
    // step has no default, so each caller names the combination it wants, and it comes before mode
    // when given by position.
    m.def("combined_rows", &combinedRows, py::arg("volume"), py::arg("out"), py::arg("orders"), py::arg("weights"),
          py::arg("step"), py::arg("mode"), py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("Gaussian derivatives of volume (as gaussian_components) combined row by row into one output.\n\n"
           "step: 'magnitude', the float32 square root of the float32 sum of their squares, or 'sum', their float32 "
           "sum, each sum taken in the order of the components. out: a writable, C-contiguous, aligned float32 "
           "array of shape (k, ny, nx) receiving planes z_begin .. z_begin + k - 1. divisors: None or one number per "
           "component, dividing it (float32) before the combine. Returns False, storing nothing, unless the "
           "kernels used are of the Gaussian's forms.\n" +
           std::string(kCallNotes))
              .c_str());
    // The four targets default to None and are keyword arguments, so a call names the ones it
    // wants. The leading 3 in the shape of values and gradient is the component axis; z_begin and
    // k apply to the second axis.
    m.def("feature_planes", &featurePlanes, py::arg("volume"), py::arg("weights"), py::arg("mode"),
          py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("laplace") = py::none(), py::arg("magnitude") = py::none(), py::arg("values") = py::none(),
          py::arg("gradient") = py::none(), py::arg("solver") = "closed", py::arg("threads") = py::none(),
          py::arg("progress") = py::none(),
          ("The derivatives a feature stack shares at one scale, in one pass over the volume: the gradient's three "
           "components and the Hessian's six (gaussian_components' arithmetic, each divided by its divisor when "
           "asked: divisors None or nine numbers), combined into the targets given: laplace (k, ny, nx), the "
           "float32 sum hzz + hyy + hxx; magnitude (k, ny, nx), the gradient magnitude; values (3, k, ny, nx), the "
           "Hessian's eigenvalues (by solver, as for eigenvalues); gradient (3, k, ny, nx), the gradient itself; each "
           "receiving planes z_begin .. z_begin + k - 1, the same bits as the single filters. Returns False, storing nothing, unless the "
           "kernels are of the Gaussian's forms.\n" +
           std::string(kCallNotes))
              .c_str());
    // smooth_weights has to keep the lengths of the order 0 kernels in weights, because both are
    // used in the same pass over the same loaded samples. Its z entry does not alter the result,
    // since there is no smoothing along z.
    m.def("planar_feature_planes", &planarFeaturePlanes, py::arg("volume"), py::arg("weights"), py::arg("mode"),
          py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("smooth") = py::none(), py::arg("laplace") = py::none(), py::arg("magnitude") = py::none(),
          py::arg("values") = py::none(), py::arg("gradient") = py::none(), py::arg("smooth_weights") = py::none(),
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The derivatives a 2-D feature stack shares at one scale, in one pass over planes with no smoothing "
           "along z (a 2-D image as (1, ny, nx), the z kernel [1.0]), the rows of a plane in bands on the threads: "
           "the smoothing, the gradient (gy, gx) and the Hessian (hyy, hxy, hxx), those the targets need "
           "(gaussian_components' arithmetic, each divided by its divisor when asked: divisors None or six "
           "numbers in that order), combined row by row into the targets given: smooth (k, ny, nx); laplace "
           "(k, ny, nx), the float32 sum hyy + hxx; magnitude (k, ny, nx), the gradient magnitude; values (2, k, "
           "ny, nx), the Hessian's eigenvalues (planar_eigen); gradient (2, k, ny, nx), the gradient itself; each "
           "receiving planes z_begin .. z_begin + k - 1, the same bits as the single filters. smooth_weights: None, "
           "or the smoothing's own kernel of order 0 along each axis (order 0's lengths; scipy's beside other "
           "derivative kernels), which it then takes along y and x, sharing the pass's loads. Returns False, "
           "storing nothing, unless the kernels are of the Gaussian's forms and the z kernel is [1.0].\n" +
           std::string(kCallNotes))
              .c_str());
    // tensor and values both default to None, yet exactly one must be given, a rule the signature
    // cannot express. A call with neither gets past pybind11's argument matching.
    m.def("tensor_planes", &tensorPlanes, py::arg("volume"), py::arg("weights"), py::arg("outer_weights"),
          py::arg("mode"), py::arg("cval") = 0.0, py::kw_only(), py::arg("divisors") = py::none(),
          py::arg("tensor") = py::none(), py::arg("values") = py::none(), py::arg("solver") = "closed",
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The structure tensor of volume, plane by plane: the gradient (gaussian_components' arithmetic with "
           "orders (1, 0, 0), (0, 1, 0), (0, 0, 1) and weights, each divided by its divisor when asked: divisors "
           "None or three numbers), the six float32 products g[b] * g[a] (szz, syz, syy, sxz, sxy, sxx), each "
           "smoothed by order 0 of outer_weights (one kernel per axis) with the same mode and cval, as a volume of "
           "its own would be. The products are kept in a ring of planes, never as volumes. tensor: None or a "
           "writable, C-contiguous, aligned float32 array of shape (6, nz, ny, nx) receiving the components; "
           "values: None or (3, nz, ny, nx) receiving their eigenvalues, largest first (by solver, as for "
           "eigenvalues); exactly one given. Returns False, storing nothing, unless the kernels are of the "
           "Gaussian's forms.\n" +
           std::string(kCallNotes))
              .c_str());
    // gradient has to be the caller's own float32 array: in a converted copy the eigenvalues would
    // be lost, as the function returns just a bool. The weights keep the layout of three axes by
    // three orders, though order 0 along y and x is all that is read.
    m.def("planar_tensor_values", &planarTensorValues, py::arg("gradient"), py::arg("weights"), py::arg("mode"),
          py::arg("cval") = 0.0, py::kw_only(), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("The 2-D structure tensor's second stage and its eigenvalues, in place, the rows in bands on the "
           "threads.\n\n"
           "gradient: the caller's writable, C-contiguous, aligned float32 array of shape (2, ny, nx), the "
           "gradient (gy, gx) of an image, which receives the eigenvalues, largest first (planar_eigen), of the "
           "float32 products gy * gy, gy * gx, gx * gx, each smoothed along y, then x, by the kernel of order 0 "
           "(gaussian_components' arithmetic, with mode and cval at the image's faces). weights: for each of the "
           "three axes, the kernels of orders 0, 1, 2 (order 0 along y and x used; None for the others). The bits "
           "are those of the products formed, smoothed and solved whole. Returns False, storing nothing, unless "
           "the kernels are symmetric.\n" +
           std::string(kCallNotes))
              .c_str());
    // The nine vector planes come in threes, by eigenvalue and then by (z, y, x): index 0 to 2
    // belong to the largest, 3 to 5 to the middle and 6 to 8 to the smallest. The y component of
    // the middle one's vector is thus at index 4.
    m.def("hessian_eigen_planes", &hessianEigenPlanes, py::arg("volume"), py::arg("values"), py::arg("vectors"),
          py::arg("weights"), py::arg("mode"), py::arg("cval") = 0.0, py::arg("z_begin") = 0, py::kw_only(),
          py::arg("divisors") = py::none(), py::arg("negate") = false, py::arg("solver") = "closed",
          py::arg("threads") = py::none(), py::arg("progress") = py::none(),
          ("hessian_eigen of the components hessian_passes computes, fused plane by plane: the six components are "
           "kept a plane at a time per thread.\n\n"
           "values: a writable, C-contiguous, aligned float32 array of shape (3, k, ny, nx) receiving the "
           "eigenvalues, largest first, of planes z_begin .. z_begin + k - 1; vectors: None, or (9, k, ny, nx) "
           "receiving the (z, y, x) components of the unit eigenvectors of each (the values are then hessian_eigen's; "
           "without vectors, solver chooses them as for eigenvalues). Returns False, storing nothing, "
           "where hessian_passes would.\n" +
           std::string(kCallNotes))
              .c_str());
}

}  // namespace registration
}  // namespace vk

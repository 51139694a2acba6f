// correlate1d of voxkit._core (and _voxkern_reference): argument checks,
// buffer views, then one pass of gaussianPasses.h.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "binding.h"
#include "gaussianEngine.h"

namespace vk {
namespace binding {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An odd number of weights as a copy (a few doubles: it cannot alias an
// output).
std::vector<double> oddWeights(const py::handle& weights, const std::string& arg) {
    // Integers, lists and strided arrays are converted to contiguous doubles here, so the data can
    // be copied below as one run from w.data().
    const DoubleArray w = DoubleArray::ensure(weights);
    if (!w) {
        PyErr_Clear();
        throw py::type_error(arg + ": expected a 1-D array of real numbers, got an object of type " +
                             std::string(py::str(py::type::handle_of(weights).attr("__name__"))));
    }
    // The even test also refuses an empty array, whose size is 0. An odd length gives the kernel a
    // centre: 7 weights have 3 on either side of it.
    if (w.ndim() != 1 || w.size() % 2 == 0)
        throw py::value_error(arg + ": expected a 1-D array of an odd number of weights, got shape " + shapeText(w));
    return std::vector<double>(w.data(), w.data() + w.size());
}

}  // namespace

// Filters `volume` along one axis into `out`, both 3-D and of one shape. The arguments are checked
// first, then the input is made contiguous and moved away from the output if needed, and only then
// does the computation run on raw pointers. The locals those pointers refer to stay in this frame
// until run returns.
void runCorrelate1d(FloatArray volume, const OutputArray& out, const py::object& weights, int axis,
                    const std::string& mode, double cval, const EngineOptions& options, const Runner& runner) {
    requireVolume(volume, "volume");
    // This check has to come before the first out.get(), which needs an array that came through
    // conversion unchanged.
    requireOutput(out, "out");
    requireVolume(out.get(), "out");
    for (int d = 0; d < 3; ++d) {
        if (out.get().shape(d) != volume.shape(d))
            throw py::value_error("out: expected the shape of volume " + shapeText(volume) + ", got " +
                                  shapeText(out.get()));
    }
    const std::vector<double> taps = oddWeights(weights, "weights");
    if (axis < 0 || axis > 2) throw py::value_error("axis: expected 0, 1 or 2, got " + std::to_string(axis));
    const BorderMode border = borderMode(mode);
    // Integer division gives the radius of the odd-length kernel: 7 / 2 = 3, so the centre weight
    // is taps[3].
    const std::size_t r = taps.size() / 2;
    // Contiguity comes before the overlap test below, which describes the input as one block of
    // count floats from volume.data(). A strided view does not fill such a block, and its last
    // element can lie beyond it.
    volume = contiguousInput(volume);
    const py::buffer_info outBuf = requestOutput(out);
    // One count serves both arrays because their shapes were found equal above.
    const std::size_t count = static_cast<std::size_t>(volume.size());
    // The passes read every line whole before storing into it only in the
    // order of their groups: an input sharing memory with the output is
    // read from a copy.
    if (overlaps(volume.data(), count * sizeof(float), outBuf.ptr, count * sizeof(float)))
        volume = FloatArray(volume.attr("copy")());
    // The view is requested after the last possible reassignment of volume, so that its pointer
    // belongs to the array that is finally read.
    const py::buffer_info inBuf = volume.request();
    const Extents3 ext{static_cast<std::size_t>(inBuf.shape[0]), static_cast<std::size_t>(inBuf.shape[1]),
                       static_cast<std::size_t>(inBuf.shape[2])};
    const auto* in = static_cast<const float*>(inBuf.ptr);
    auto* o = static_cast<float*>(outBuf.ptr);
    // The lambda captures by reference, so taps and both buffer views must outlive the call. They
    // do, being locals of this function.
    run(runner, [&] { correlate1d(in, o, ext, axis, taps.data(), r, border, cval, options); });
}

// Fills args.set with pointers into args itself: the weights into args.w, the divisors into
// args.divisors. The caller must therefore keep args in place for as long as the set is used; a
// copy of args would still point into the first one.
void gaussianKernelArgs(const py::sequence& weights, const GaussianOrders& orders, const std::string& mode,
                        double cval, const py::object& divisors, bool negate, GaussianKernelArgs& args) {
    // A Python string is a sequence too, so "abc" would pass the length test and has to be refused
    // by type.
    if (py::isinstance<py::str>(weights) || py::len(weights) != 3)
        throw py::value_error("weights: expected the kernels of orders 0, 1, 2 along each of the 3 axes");
    GaussianKernelSet& k = args.set;
    // The set is reset first, so that the null test further down sees only kernels stored by this
    // call.
    k = GaussianKernelSet{};
    for (int axis = 0; axis < 3; ++axis) {
        // The highest order used along this axis decides how many entries must be present. With
        // orders (0, 2, 0) and (0, 0, 1), z needs one entry, y three and x two.
        int highest = 0;
        for (int c = 0; c < orders.count; ++c) highest = std::max(highest, orders.order[c][axis]);
        const py::sequence along = weights[axis].cast<py::sequence>();
        const int given = static_cast<int>(py::len(along));
        // An index must exist for the highest order, hence given <= highest: order 2 needs 3
        // entries, while order 0 alone is content with 1.
        if (py::isinstance<py::str>(along) || given > 3 || given <= highest)
            throw py::value_error("weights[" + std::to_string(axis) + "]: expected the kernels of orders 0, 1, 2");
        std::size_t length = 0;
        for (int order = 0; order < given; ++order) {
            // A None is passed over here and refused below only if some component takes that
            // order.
            if (along[order].is_none()) continue;
            const std::string arg = "weights[" + std::to_string(axis) + "][" + std::to_string(order) + "]";
            args.w[axis][order] = oddWeights(along[order], arg);
            // The lengths along one axis must agree because the set keeps a single radius for it.
            // A length of 0 means that no kernel has been read yet, so the first one given sets
            // the length for the rest. Kernels that no component takes are held to it as well.
            if (length && args.w[axis][order].size() != length)
                throw py::value_error(arg + ": expected as many weights as order 0 along the axis");
            length = args.w[axis][order].size();
            // The pointer is taken after the vector has received its final contents; assigning to
            // args.w[axis][order] again could leave it dangling.
            k.w[axis][order] = args.w[axis][order].data();
        }
        // Each component needs a kernel along each axis, even where its order is 0. Passing this
        // loop with at least one component also means that length is no longer 0.
        for (int c = 0; c < orders.count; ++c)
            if (!k.w[axis][orders.order[c][axis]])
                throw py::value_error("weights[" + std::to_string(axis) + "][" +
                                      std::to_string(orders.order[c][axis]) + "]: expected a kernel, got None");
        k.r[axis] = length / 2;
    }
    k.mode = borderMode(mode);
    k.cval = cval;
    if (!divisors.is_none()) {
        const py::sequence d = divisors.cast<py::sequence>();
        // The divisors are matched to the components by index, so their number must equal
        // orders.count exactly.
        if (py::len(d) != static_cast<std::size_t>(orders.count))
            throw py::value_error("divisors: expected None or " + std::to_string(orders.count) + " numbers");
        for (int c = 0; c < orders.count; ++c) args.divisors[c] = static_cast<float>(d[c].cast<double>());
        // The set's pointer is assigned only when divisors were given; otherwise it keeps the
        // value of the reset above.
        k.divisors = args.divisors;
    }
    k.negate = negate;
}

// Checks shapes and ranges first, then takes the views, and settles last which memory the input is
// read from. The object keeps the input array and the buffer views as members, so its raw pointers
// hold for its own lifetime; it has to outlive the computation that uses them.
FusedPlanes::FusedPlanes(FloatArray volume, const std::vector<Output>& outputs, const char* group,
                         std::size_t first, std::size_t last)
    : zBegin(first), zEnd(last) {
    requireVolume(volume, "volume");
    for (const Output& o : outputs) {
        requireOutput(*o.array, o.name);
        requireVolume(o.array->get(), o.name);
        const py::array a = o.array->get();
        // The first output sets the number of planes k for the rest. The pieces of several stacked
        // targets arrive here in one list, so this also catches two targets with different k.
        const py::array lead = outputs[0].array->get();
        // The planes written must lie inside the volume: with 100 planes and zBegin 90, outputs of
        // 10 planes fit (90 + 10 <= 100) and outputs of 11 do not.
        const bool fits = a.shape(1) == volume.shape(1) && a.shape(2) == volume.shape(2) &&
                          a.shape(0) == lead.shape(0) &&
                          zBegin + static_cast<std::size_t>(a.shape(0)) <= static_cast<std::size_t>(volume.shape(0));
        if (!fits)
            throw py::value_error(std::string(o.name) + ": expected planes " + std::to_string(zBegin) +
                                  " onwards of volume " + shapeText(volume) + ", as many as " + outputs[0].name +
                                  " holds, got " + shapeText(a));
    }
    // Without outputs the range comes from the caller instead of an array's shape. An empty range,
    // zBegin equal to zEnd, is accepted.
    if (outputs.empty() && (zBegin > zEnd || zEnd > static_cast<std::size_t>(volume.shape(0))))
        throw py::value_error("z_end: expected planes z_begin .. z_end - 1 of volume " + shapeText(volume) +
                              ", got " + std::to_string(zBegin) + " .. " + std::to_string(zEnd));
    volume_ = contiguousInput(volume);
    // The outputs were found to have one shape, so the size of the first stands for them all.
    const std::size_t count = outputs.empty() ? 0 : static_cast<std::size_t>(outputs[0].array->get().size());
    for (std::size_t c = 0; c < outputs.size(); ++c) {
        outBufs_.push_back(requestOutput(*outputs[c].array));
        out[c] = static_cast<float*>(outBufs_.back().ptr);
        // Each output is compared with those before it, which covers every pair once: the third is
        // tested against the first and the second. Nothing has been computed yet, so a refusal
        // leaves the outputs as they were.
        for (std::size_t d = 0; d < c; ++d)
            if (overlaps(out[c], count * sizeof(float), out[d], count * sizeof(float)))
                throw py::value_error(std::string(group) + ": the outputs must not share memory");
    }
    const std::size_t bytes = static_cast<std::size_t>(volume_.size()) * sizeof(float);
    // This looks at volume_, not at the argument: if contiguousInput has already made a copy, that
    // memory is separate from the outputs and no second copy is made.
    for (std::size_t c = 0; c < outputs.size(); ++c) {
        if (overlaps(volume_.data(), bytes, out[c], count * sizeof(float))) {
            // One copy is enough for the remaining outputs too, since its memory is new, so the
            // loop can stop.
            volume_ = FloatArray(volume_.attr("copy")());
            break;
        }
    }
    // The view and the pointer follow the last change of volume_; taken earlier, they would
    // describe the array that the copy replaced.
    inBuf_ = volume_.request();
    in = static_cast<const float*>(inBuf_.ptr);
    ext = Extents3{static_cast<std::size_t>(inBuf_.shape[0]), static_cast<std::size_t>(inBuf_.shape[1]),
                   static_cast<std::size_t>(inBuf_.shape[2])};
    // With outputs, zEnd is derived from their planes and the constructor's `last` is overridden:
    // zBegin 90 and k 10 give zEnd 100.
    if (!outputs.empty()) zEnd = zBegin + static_cast<std::size_t>(outputs[0].array->get().shape(0));
}

namespace {

const char* const kOutNames[kMaxGaussianComponents] = {"outs[0]", "outs[1]", "outs[2]",
                                                       "outs[3]", "outs[4]", "outs[5]"};

// The components into the caller's arrays, once the orders are known.
bool componentsInto(FloatArray volume, const py::sequence& outs, const GaussianOrders& orders,
                    const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                    const py::object& divisors, bool negate, const EngineOptions& options, const Runner& runner) {
    // The vector gets its full size at once because `outputs` stores addresses of its elements;
    // growing it in the loop could move them.
    std::vector<OutputArray> out(orders.count);
    std::vector<FusedPlanes::Output> outputs;
    for (int c = 0; c < orders.count; ++c) {
        // The cast goes through the OutputArray caster, so a list item is held to the same rule as
        // a direct argument: if it had to be converted, requireOutput refuses it inside
        // FusedPlanes.
        out[c] = outs[c].cast<OutputArray>();
        outputs.push_back({kOutNames[c], &out[c]});
    }
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, orders, mode, cval, divisors, negate, kernels);
    const FusedPlanes planes(std::move(volume), outputs, "outs", zBegin);
    // The runner takes a callable without a result, so the engine's answer leaves the lambda
    // through this variable. The other functions below do the same.
    bool done = false;
    run(runner, [&] {
        done = gaussianComponents(planes.in, planes.ext, planes.zBegin, planes.zEnd, orders, kernels.set, planes.out,
                                  options);
    });
    return done;
}

}  // namespace

bool runHessianPasses(FloatArray volume, const py::sequence& outs, const py::sequence& weights,
                      const std::string& mode, double cval, std::size_t zBegin, const py::object& divisors,
                      bool negate, const EngineOptions& options, const Runner& runner) {
    // FusedPlanes checks the volume again later. Doing it here as well makes a wrong volume the
    // first error reported, ahead of those about outs or weights.
    requireVolume(volume, "volume");
    if (py::isinstance<py::str>(outs) || py::len(outs) != 6)
        throw py::value_error("outs: expected the 6 components (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                              std::to_string(py::len(outs)) + " items");
    // The order of outs must be that of kHessianOrders, because the components are paired with the
    // arrays by index.
    return componentsInto(std::move(volume), outs, kHessianOrders, weights, mode, cval, zBegin, divisors, negate,
                          options, runner);
}

// Turns the Python triples into a GaussianOrders whose count and entries are in range, so
// gaussianKernelArgs can use each entry as an index into its three kernels without testing it
// again.
GaussianOrders ordersOf(const py::sequence& orders) {
    // The lambda builds the exception and returns it; the throw stays at each place of refusal.
    // All of them thus share one message that quotes the whole argument.
    const auto refuse = [&] {
        return py::value_error("orders: expected 1 to " + std::to_string(kMaxGaussianComponents) +
                               " (dz, dy, dx) derivative orders, each 0, 1 or 2, got " + std::string(py::repr(orders)));
    };
    if (py::isinstance<py::str>(orders) || py::len(orders) < 1 ||
        py::len(orders) > static_cast<std::size_t>(kMaxGaussianComponents))
        throw refuse();
    GaussianOrders o{};
    o.count = static_cast<int>(py::len(orders));
    for (int c = 0; c < o.count; ++c) {
        const py::object item = orders[c];
        if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) || py::len(item) != 3) throw refuse();
        for (int axis = 0; axis < 3; ++axis) {
            const py::object d = item.cast<py::sequence>()[axis];
            // bool is a subclass of int in Python, so True would otherwise be taken as order 1.
            // Floats such as 1.0 are refused by the second test.
            if (py::isinstance<py::bool_>(d) || !py::isinstance<py::int_>(d)) throw refuse();
            const long value = d.cast<long>();
            if (value < 0 || value > 2) throw refuse();
            o.order[c][axis] = static_cast<int>(value);
        }
    }
    return o;
}

bool runGaussianComponents(FloatArray volume, const py::sequence& outs, const py::sequence& orders,
                           const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                           const py::object& divisors, bool negate, const EngineOptions& options,
                           const Runner& runner) {
    requireVolume(volume, "volume");
    const GaussianOrders o = ordersOf(orders);
    // ordersOf has run before this, so the expected number of arrays is known and at least 1.
    if (py::isinstance<py::str>(outs) || py::len(outs) != static_cast<std::size_t>(o.count))
        throw py::value_error("outs: expected one array per component (" + std::to_string(o.count) + "), got " +
                              std::to_string(py::len(outs)) + " items");
    return componentsInto(std::move(volume), outs, o, weights, mode, cval, zBegin, divisors, negate, options, runner);
}

bool runCombinedRows(FloatArray volume, const OutputArray& out, const py::sequence& orders,
                     const py::sequence& weights, const std::string& step, const std::string& mode, double cval,
                     std::size_t zBegin, const py::object& divisors, const EngineOptions& options,
                     const Runner& runner) {
    requireVolume(volume, "volume");
    const GaussianOrders o = ordersOf(orders);
    // The step is checked before any kernel is read. From here on a step that is not "magnitude"
    // must be "sum", which the choice of rowStep relies on.
    if (step != "magnitude" && step != "sum")
        throw py::value_error("step: expected 'magnitude' or 'sum', got " + std::string(py::repr(py::str(step))));
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, o, mode, cval, divisors, false, kernels);
    // The combined result is a single array, so there is one output however many components are
    // given, and the engine receives planes.out[0].
    const FusedPlanes planes(std::move(volume), {{"out", &out}}, "out", zBegin);
    const RowStep rowStep = step == "magnitude" ? RowStep::Magnitude : RowStep::Sum;
    bool done = false;
    run(runner, [&] {
        done = combinedRows(planes.in, planes.ext, planes.zBegin, planes.zEnd, o, kernels.set, rowStep,
                            planes.out[0], options);
    });
    return done;
}

// The 4-D targets are cut along their first axis into 3-D views, so that FusedPlanes can check
// them like separate outputs. This gives 3 planes sets for the eigenvalues and, if asked for, 9
// more for the eigenvectors.
bool runHessianEigenPlanes(FloatArray volume, const OutputArray& values, const py::object& vectors,
                           const py::sequence& weights, const std::string& mode, double cval, std::size_t zBegin,
                           const py::object& divisors, bool negate, const EngineOptions& options,
                           const Runner& runner) {
    requireVolume(volume, "volume");
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, kHessianOrders, mode, cval, divisors, negate, kernels);
    // values: (3, k, ny, nx); vectors: (9, k, ny, nx), both seen as 3-D planes
    // through (3k, ny, nx) views of their own.
    std::vector<OutputArray> parts;
    std::vector<FusedPlanes::Output> outputs;
    const auto split = [&](const OutputArray& whole, int count, const char* name) {
        // The whole array is checked before it is indexed. A slice of an accepted array along the
        // first axis is itself contiguous and writable and shares the caller's memory, so results
        // stored in it reach the caller.
        requireOutput(whole, name);
        const py::array a = whole.get();
        if (a.ndim() != 4 || a.shape(0) != count)
            throw py::value_error(std::string(name) + ": expected an array of shape (" + std::to_string(count) +
                                  ", k, ny, nx), got " + shapeText(a));
        for (int i = 0; i < count; ++i) parts.push_back(py::reinterpret_borrow<py::object>(a[py::int_(i)]).cast<OutputArray>());
    };
    // One name per part, in the order of the two splits: indices 0 to 2 are values, 3 to 11
    // vectors. Messages thus name the argument, not the slice.
    static const char* const names[12] = {"values", "values", "values", "vectors", "vectors", "vectors",
                                          "vectors", "vectors", "vectors", "vectors", "vectors", "vectors"};
    split(values, 3, "values");
    const bool withVectors = !vectors.is_none();
    OutputArray vectorArray;
    if (withVectors) {
        vectorArray = vectors.cast<OutputArray>();
        split(vectorArray, 9, "vectors");
    }
    // The addresses are collected after both splits, since push_back may move the elements of
    // parts while it grows.
    for (std::size_t i = 0; i < parts.size(); ++i) outputs.push_back({names[i], &parts[i]});
    const FusedPlanes planes(std::move(volume), outputs, "values, vectors", zBegin);
    bool done = false;
    run(runner, [&] {
        done = hessianEigenPlanes(planes.in, planes.ext, planes.zBegin, planes.zEnd, kernels.set, planes.out,
                                  withVectors ? planes.out + 3 : nullptr, options);
    });
    return done;
}

namespace {

// The targets of a stack's shared pass, checked and split: each a (k, ny,
// nx) array, or a stack of `count` of them along its first axis, seen plane
// by plane. where[slot] is the first of a target's planes among `outputs`
// (-1 when it is None).
class StackTargets {
  public:
    // Slots start at -1, so a target that is never taken reads the same as one given as None.
    explicit StackTargets(int slots) : where(slots, -1) { parts_.reserve(kMaxGaussianComponents); }
    // Adds one target's parts at the end of the list and notes where they begin. For a single
    // array the number of axes is not tested here; FusedPlanes does that when it checks the
    // outputs.
    void take(const py::object& target, int count, const char* name, int slot) {
        if (target.is_none()) return;
        const OutputArray whole = target.cast<OutputArray>();
        requireOutput(whole, name);
        const py::array a = whole.get();
        if (count > 1 && (a.ndim() != 4 || a.shape(0) != count))
            throw py::value_error(std::string(name) + ": expected an array of shape (" + std::to_string(count) +
                                  ", k, ny, nx), got " + shapeText(a));
        where[slot] = static_cast<int>(parts_.size());
        if (count == 1)
            parts_.push_back(whole);
        else
            for (int i = 0; i < count; ++i)
                parts_.push_back(py::reinterpret_borrow<py::object>(a[py::int_(i)]).cast<OutputArray>());
        // Names stay parallel to parts_, one per part, so outputs() can pair them by index.
        for (int i = 0; i < count; ++i) names_.push_back(name);
    }
    // The outputs, once every target is taken; ValueError naming them all when none is given.
    std::vector<FusedPlanes::Output> outputs(const char* all) const {
        if (parts_.empty()) throw py::value_error(std::string(all) + ": expected at least one target");
        std::vector<FusedPlanes::Output> found;
        // The entries point into parts_, so this object must outlive their use, and a later take
        // could invalidate them.
        for (std::size_t i = 0; i < parts_.size(); ++i) found.push_back({names_[i], &parts_[i]});
        return found;
    }
    std::vector<int> where;

  private:
    std::vector<OutputArray> parts_;
    std::vector<const char*> names_;
};

}  // namespace

bool runFeaturePlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                      std::size_t zBegin, const py::object& divisors, const py::object& laplace,
                      const py::object& magnitude, const py::object& values, const py::object& gradient,
                      const EngineOptions& options, const Runner& runner) {
    requireVolume(volume, "volume");
    // The gradient's three orders come first, then the Hessian's six, and the nine divisors follow
    // the same order. Orders 0, 1 and 2 all occur along each axis, so none of the nine kernels may
    // be None.
    static const GaussianOrders orders = {9,
                                          {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0},
                                           {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}};
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, orders, mode, cval, divisors, false, kernels);
    StackTargets targets(4);
    targets.take(laplace, 1, "laplace", 0);
    targets.take(magnitude, 1, "magnitude", 1);
    targets.take(values, 3, "values", 2);
    targets.take(gradient, 3, "gradient", 3);
    const FusedPlanes planes(std::move(volume), targets.outputs("laplace, magnitude, values, gradient"), "targets",
                             zBegin);
    // With magnitude None and the others given, index is {0, -1, 1, 4}: laplace is output 0,
    // values are 1 to 3 and gradient 4 to 6.
    const std::vector<int>& index = targets.where;
    FeatureTargets t{};
    if (index[0] >= 0) t.laplace = planes.out[index[0]];
    if (index[1] >= 0) t.magnitude = planes.out[index[1]];
    for (int i = 0; i < 3; ++i) {
        if (index[2] >= 0) t.values[i] = planes.out[index[2] + i];
        if (index[3] >= 0) t.gradient[i] = planes.out[index[3] + i];
    }
    bool done = false;
    run(runner, [&] { done = featurePlanes(planes.in, planes.ext, planes.zBegin, planes.zEnd, kernels.set, t, options); });
    return done;
}

bool runPlanarFeaturePlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                            std::size_t zBegin, const py::object& divisors, const py::object& smooth,
                            const py::object& laplace, const py::object& magnitude, const py::object& values,
                            const py::object& gradient, const EngineOptions& options, const Runner& runner,
                            const py::object& smoothWeights) {
    requireVolume(volume, "volume");
    // The order along z is 0 in all six components, so weights[0] may hold a single kernel, while
    // y and x need orders 0, 1 and 2.
    static const GaussianOrders orders = {6, {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}}};
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, orders, mode, cval, divisors, false, kernels);
    // Declared outside the branch because kernels.set.smooth points into these vectors until the
    // computation is done.
    std::vector<double> smoothing[3];
    if (!smoothWeights.is_none()) {
        const py::sequence along = smoothWeights.cast<py::sequence>();
        if (py::isinstance<py::str>(smoothWeights) || py::len(along) != 3)
            throw py::value_error("smooth_weights: expected None or the kernels of order 0 along each of the 3 axes");
        for (int axis = 0; axis < 3; ++axis) {
            const std::string arg = "smooth_weights[" + std::to_string(axis) + "]";
            smoothing[axis] = oddWeights(along[axis], arg);
            // The set has one radius per axis, taken from the main weights, so a smoothing kernel
            // of another length would be read with the wrong radius. Order 0 is used along each
            // axis here, so kernels.w[axis][0] is filled.
            if (smoothing[axis].size() != kernels.w[axis][0].size())
                throw py::value_error(arg + ": expected as many weights as order 0 along the axis");
            kernels.set.smooth[axis] = smoothing[axis].data();
        }
    }
    StackTargets targets(5);
    targets.take(smooth, 1, "smooth", 0);
    targets.take(laplace, 1, "laplace", 1);
    targets.take(magnitude, 1, "magnitude", 2);
    targets.take(values, 2, "values", 3);
    targets.take(gradient, 2, "gradient", 4);
    const FusedPlanes planes(std::move(volume), targets.outputs("smooth, laplace, magnitude, values, gradient"),
                             "targets", zBegin);
    // With smooth, values and gradient given, index is {0, -1, -1, 1, 3}, and gradient[1] is
    // output 4.
    const std::vector<int>& index = targets.where;
    PlanarFeatureTargets t{};
    if (index[0] >= 0) t.smooth = planes.out[index[0]];
    if (index[1] >= 0) t.laplace = planes.out[index[1]];
    if (index[2] >= 0) t.magnitude = planes.out[index[2]];
    for (int i = 0; i < 2; ++i) {
        if (index[3] >= 0) t.values[i] = planes.out[index[3] + i];
        if (index[4] >= 0) t.gradient[i] = planes.out[index[4] + i];
    }
    bool done = false;
    run(runner, [&] {
        done = planarFeaturePlanes(planes.in, planes.ext, planes.zBegin, planes.zEnd, kernels.set, t, options);
    });
    return done;
}

bool runTensorPlanes(FloatArray volume, const py::sequence& weights, const py::sequence& outerWeights,
                     const std::string& mode, double cval, const py::object& divisors, const py::object& tensor,
                     const py::object& values, const EngineOptions& options, const Runner& runner) {
    requireVolume(volume, "volume");
    static const GaussianOrders gradient = {3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    static const GaussianOrders smooth = {1, {{0, 0, 0}}};
    // Two separate sets, because the gradient and the smoothing of its products may have kernels
    // of different lengths. The divisors go to the gradient's set alone.
    GaussianKernelArgs inner, outer;
    gaussianKernelArgs(weights, gradient, mode, cval, divisors, false, inner);
    gaussianKernelArgs(outerWeights, smooth, mode, cval, py::none(), false, outer);
    // Both at once is refused here; neither is refused by targets.outputs below.
    if (!tensor.is_none() && !values.is_none())
        throw py::value_error("targets: expected tensor or values, not both");
    StackTargets targets(2);
    targets.take(tensor, kHessianInputs, "tensor", 0);
    targets.take(values, 3, "values", 1);
    const FusedPlanes planes(std::move(volume), targets.outputs("tensor, values"), "targets", 0);
    // zBegin is 0, so zEnd equals the targets' number of planes. FusedPlanes has already refused
    // more planes than the volume has; this refuses fewer, since the engine call takes no plane
    // range.
    if (planes.zEnd != planes.ext.nz)
        throw py::value_error("targets: expected the volume's " + std::to_string(planes.ext.nz) + " planes, got " +
                              std::to_string(planes.zEnd));
    TensorTargets t{};
    const std::vector<int>& index = targets.where;
    for (int c = 0; c < kHessianInputs; ++c)
        if (index[0] >= 0) t.tensor[c] = planes.out[index[0] + c];
    for (int e = 0; e < 3; ++e)
        if (index[1] >= 0) t.values[e] = planes.out[index[1] + e];
    bool done = false;
    run(runner, [&] { done = structureTensorPlanes(planes.in, planes.ext, inner.set, outer.set, t, options); });
    return done;
}

// Works in place: `gradient` is both input and output, so there is no overlap to test and no
// FusedPlanes. The weights are copied into kernels and cannot be overwritten along with it.
bool runPlanarTensorValues(const OutputArray& gradient, const py::sequence& weights, const std::string& mode,
                           double cval, const EngineOptions& options, const Runner& runner) {
    requireOutput(gradient, "gradient");
    requireVolume(gradient.get(), "gradient");
    if (gradient.get().shape(0) != 2)
        throw py::value_error("gradient: expected the shape (2, ny, nx), got " + shapeText(gradient.get()));
    // One component of order 0 is enough to have the smoothing kernels checked; a single entry
    // along each axis will do.
    static const GaussianOrders orders = {1, {{0, 0, 0}}};
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, orders, mode, cval, py::none(), false, kernels);
    const py::buffer_info buf = requestOutput(gradient);
    const std::size_t ny = static_cast<std::size_t>(buf.shape[1]), nx = static_cast<std::size_t>(buf.shape[2]);
    // requireOutput has established that the array is contiguous, so the second plane starts ny *
    // nx floats after the first: for ny = 4 and nx = 5, at float 20.
    float* const g[2] = {static_cast<float*>(buf.ptr), static_cast<float*>(buf.ptr) + ny * nx};
    bool done = false;
    run(runner, [&] { done = planarTensorValues(g, ny, nx, kernels.set, options); });
    return done;
}

}  // namespace binding
}  // namespace vk

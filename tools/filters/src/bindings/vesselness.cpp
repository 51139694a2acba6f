// vesselness_fold and vesselness_survey of voxkit._core (and
// _voxkern_reference): argument checks, buffer views, then one call of
// vesselMeasures.h.
#include "vesselness.h"

#include <array>
#include <cmath>
#include <vector>

#include "kernels.h"
#include "vesselMeasures.h"

namespace vk {
namespace binding {

namespace {

// A survey kind as Python names it: its params, and what it finds in 3-D and
// in 2-D (for the docstrings).
struct SurveyName {
    // Matched as an exact, case-sensitive string by lookUpSurvey, and quoted in its error message
    // and in surveyList.
    const char* name;
    SurveyKind kind;
    const char* params;
    // How many values params must hold for this kind. It has to agree with the names written in
    // the params text, because numbers checks the length against count but shows the text in its
    // message.
    std::size_t count;
    const char* volume;
    const char* planar;
};
// A row added here is at once accepted by lookUpSurvey and listed by surveyList. A kind with a
// count above 0 also needs its own branch in surveyParams, which is where the values are checked
// and copied into MeasureParams.
constexpr SurveyName kSurveys[] = {
    {"structureness", SurveyKind::Structureness, "()", 0, "the Frobenius norm of each matrix in double",
     "sqrt(l1**2 + l2**2)"},
    {"meijering", SurveyKind::Meijering, "(a,)", 1, "meijering's response in double before any divisor",
     "the raw 2-D response"},
    {"jerman", SurveyKind::Jerman, "()", 0,
     "the eigenvalue of largest magnitude (of equal magnitudes the larger value)", "the same of the two"}};

// The measure of that name (kMeasureTable, the list of vesselMeasures.h).
const MeasureInfo& lookUpMeasure(const std::string& name) {
    // The reference returned points into the table itself, so callers can hold it for the whole
    // call without a copy.
    for (const MeasureInfo& m : kMeasureTable)
        if (name == m.name) return m;
    // The list of names is built only after the search has failed. The first name gets no
    // separator and the later ones get a comma, as in 'a', 'b', 'c'.
    std::string known;
    for (const MeasureInfo& m : kMeasureTable) known += std::string(known.empty() ? "" : ", ") + "'" + m.name + "'";
    throw py::value_error("measure: expected one of " + known + ", got " + std::string(py::repr(py::str(name))));
}

// Finds the row of a survey kind by exact name. The list of known names grows during the search,
// so it is complete just when no row matched, which is the one case that uses it.
const SurveyName& lookUpSurvey(const std::string& name) {
    std::string known;
    for (const SurveyName& n : kSurveys) {
        if (name == n.name) return n;
        known += std::string(known.empty() ? "" : ", ") + "'" + n.name + "'";
    }
    // repr puts the name in Python quotes with escapes, so an empty name or one with stray spaces
    // can still be seen in the message.
    throw py::value_error("kind: expected one of " + known + ", got " + std::string(py::repr(py::str(name))));
}

// What params holds for measure m: "(alpha, beta, gamma)", "()".
std::string paramText(const MeasureInfo& m) {
    std::string text = "(";
    // The separator is skipped for the first name only: two parameters a and b give "(a, b)", and
    // a measure without parameters gives "()".
    for (std::size_t i = 0; i < m.paramCount; ++i) text += std::string(i ? ", " : "") + m.params[i].name;
    return text + ")";
}

// The numbers of params, as doubles: exactly `count` real numbers.
std::vector<double> numbers(const py::sequence& params, std::size_t count, const char* what, const char* owner) {
    // Builds the exception and returns it without throwing, so that the checks below can share one
    // message and each still shows its own throw.
    const auto refuse = [&] {
        return py::value_error(std::string("params: expected ") + what + " for " + owner + ", got " +
                               std::string(py::repr(params)));
    };
    // The length must match exactly. Callers rely on this when they index the result by position
    // without a further check.
    if (static_cast<std::size_t>(py::len(params)) != count) throw refuse();
    std::vector<double> values;
    for (const py::handle item : params) {
        // PyNumber_Float would turn True into 1.0 and parse the text "2" into 2.0, so booleans and
        // strings are refused before the conversion is tried.
        if (py::isinstance<py::bool_>(item) || py::isinstance<py::str>(item) || !PyNumber_Check(item.ptr()))
            throw refuse();
        // PyNumber_Float returns a new reference, or null with a Python error set. Stealing the
        // reference lets the object release it on each way out of the loop.
        const py::object value = py::reinterpret_steal<py::object>(PyNumber_Float(item.ptr()));
        // Passing PyNumber_Check does not mean the conversion works: a complex number passes it
        // but cannot become a float. The pending Python error is cleared so that only the
        // ValueError made here reaches the caller.
        if (!value) {
            PyErr_Clear();
            throw refuse();
        }
        // The unchecked macro is allowed because PyNumber_Float has just produced a real Python
        // float.
        values.push_back(PyFloat_AS_DOUBLE(value.ptr()));
    }
    return values;
}

// The check of one parameter (MeasureParam), with its message.
void checkParam(const MeasureParam& param, double v, const char* owner) {
    // The article goes before the parameter's name, so a message reads "params: the x of m must be
    // > 0" or "params: x of m must be a finite number".
    const auto refuse = [&](const char* article, const char* rule) {
        return py::value_error(std::string("params: ") + article + param.name + " of " + owner + " must be " + rule +
                               ", got " + std::string(py::repr(py::float_(v))));
    };
    switch (param.check) {
        case ParamCheck::Positive:
            // Refuses zero, negative numbers, NaN and both infinities.
            if (!(std::isfinite(v) && v > 0)) throw refuse("", "a positive number");
            return;
        case ParamCheck::Finite:
            if (!std::isfinite(v)) throw refuse("", "a finite number");
            return;
        case ParamCheck::AboveZero:
            // Written as a negated comparison so that NaN, which fails any ordering test, is
            // refused too. Positive infinity passes, unlike under Positive.
            if (!(v > 0)) throw refuse("the ", "> 0");
            return;
        case ParamCheck::AtLeastZero:
            // The same negated form refuses NaN. Zero and positive infinity are accepted.
            if (!(v >= 0)) throw refuse("the ", ">= 0");
            return;
    }
}

// Turns the Python params into MeasureParams by position: value i is checked by the rule of table
// entry i and then stored in the field which that entry names.
MeasureParams measureParams(const MeasureInfo& m, const py::sequence& params) {
    // The temporary string from paramText lives until the end of this full statement, so the
    // pointer passed to numbers stays valid while it is used.
    const std::vector<double> v = numbers(params, m.paramCount, paramText(m).c_str(), m.name);
    MeasureParams p;
    for (std::size_t i = 0; i < m.paramCount; ++i) {
        checkParam(m.params[i], v[i], m.name);
        // field is a pointer to member, so the table decides which member receives the value.
        // Members that this measure does not list keep what p started with.
        p.*(m.params[i].field) = v[i];
    }
    return p;
}

// Compares the dimension counts first, which keeps b.shape(d) in range in the loop. There is no
// broadcasting: (1, 4) and (4,) count as different.
bool sameShape(const py::array& a, const py::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.shape(d) != b.shape(d)) return false;
    return true;
}

// The six components as C-contiguous, aligned float32 arrays of one shape.
std::array<FloatArray, kHessianInputs> components(const py::sequence& six) {
    // A Python string is a sequence as well, so one of six characters would pass a test of the
    // length alone.
    if (py::isinstance<py::str>(six) || py::len(six) != kHessianInputs)
        throw py::value_error("six: expected a sequence of the 6 components (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                              std::to_string(py::len(six)) + " items");
    std::array<FloatArray, kHessianInputs> arrays;
    for (int i = 0; i < kHessianInputs; ++i) {
        // The array kept may be the caller's own or a converted one. Returning it in arrays keeps
        // it alive, which the raw pointers taken from it later depend on.
        FloatArray a = FloatArray::ensure(six[i]);
        // A failed conversion gives an empty handle instead of an exception, so it is reported
        // here, with the position of the item and the name of its type.
        if (!a) {
            PyErr_Clear();
            throw py::type_error("six[" + std::to_string(i) + "]: expected an array of real numbers, got an object of type " +
                                 std::string(py::str(py::type::handle_of(six[i]).attr("__name__"))));
        }
        arrays[i] = contiguousInput(a);
        // Comparing with component 0 is enough to prove that all of them agree, and it lets
        // callers take the element count from in[0] alone.
        if (i && !sameShape(arrays[i], arrays[0]))
            throw py::value_error("six[" + std::to_string(i) + "]: expected the shape of six[0] " +
                                  shapeText(arrays[0]) + ", got " + shapeText(arrays[i]));
    }
    return arrays;
}

// Checks one output against the first component. Equal shapes mean equal element counts, which is
// why the callers can use one n and one byte size for inputs and outputs alike.
void requireShape(const OutputArray& out, const FloatArray& like, const char* arg) {
    requireOutput(out, arg);
    if (!sameShape(out.get(), like))
        throw py::value_error(std::string(arg) + ": expected the shape of the components " + shapeText(like) +
                              ", got " + shapeText(out.get()));
}

// The volume's extents, after requireVolume.
MeasureParams surveyParams(const SurveyName& k, const py::sequence& params) {
    // For a kind with count 0 this accepts only an empty sequence, so a stray parameter is refused
    // and not ignored.
    const std::vector<double> v = numbers(params, k.count, k.params, k.name);
    MeasureParams p;
    if (k.kind == SurveyKind::Meijering) {
        // Reading v[0] is in range because the meijering row has a count of 1, which numbers has
        // enforced.
        if (!std::isfinite(v[0]))
            throw py::value_error("params: a of meijering must be a finite number, got " +
                                  std::string(py::repr(py::float_(v[0]))));
        p.a = v[0];
    }
    return p;
}

// Argument names for messages. The 3-D calls use all three and the planar ones the first two. They
// have static storage, so a pointer to them can be kept in an output list.
const char* const kDirectionNames[3] = {"direction[0]", "direction[1]", "direction[2]"};

// direction: None, or a sequence of `count` writable float32 arrays, its
// components.
std::vector<OutputArray> directionArrays(const py::object& direction, int count) {
    // An empty result stands for None. Callers test empty() to decide whether directions are
    // wanted at all.
    std::vector<OutputArray> out;
    if (direction.is_none()) return out;
    // The order matters: the sequence test comes before py::len, which would raise its own error
    // for an object without a length, such as a plain number.
    if (py::isinstance<py::str>(direction) || !py::isinstance<py::sequence>(direction) ||
        py::len(direction) != static_cast<std::size_t>(count))
        throw py::value_error("direction: expected None or a sequence of " + std::to_string(count) + " arrays, got " +
                              std::string(py::repr(direction)));
    const py::sequence items = direction.cast<py::sequence>();
    // Shapes are not checked here, since they depend on the caller: the folds compare with the
    // components, while runPlanarPlanes compares with the kept rows.
    for (int c = 0; c < count; ++c) out.push_back(items[c].cast<OutputArray>());
    return out;
}

// Each of `outputs` (`bytes` each) sharing memory with none of `inputs`
// (`inBytes` each) and with no other output.
void requireApart(const std::vector<const void*>& outputs, std::size_t bytes, const std::vector<const void*>& inputs,
                  std::size_t inBytes, const char* what) {
    // Each output is compared with the inputs and then with the outputs before it, so a pair is
    // tested once: for three outputs these are (1,0), (2,0) and (2,1).
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        for (const void* in : inputs)
            if (overlaps(outputs[o], bytes, in, inBytes))
                throw py::value_error(std::string(what) + ": the outputs must not share memory with the components");
        for (std::size_t d = 0; d < o; ++d)
            if (overlaps(outputs[o], bytes, outputs[d], bytes))
                throw py::value_error(std::string(what) + ": the outputs must not share memory");
    }
}

// Adds the checked floor to a copy of the parameters. Callers build p in the argument, so a
// mistake in params is reported before one in floor. Zero is accepted; NaN and infinity are not.
MeasureParams withFloor(MeasureParams p, double floor) {
    if (!(std::isfinite(floor) && floor >= 0.0))
        throw py::value_error("floor: expected a finite number >= 0, got " + std::string(py::repr(py::float_(floor))));
    p.floor = floor;
    return p;
}

}  // namespace

std::string measureList() {
    std::string text;
    for (std::size_t i = 0; i < kMeasureCount; ++i) {
        const MeasureInfo& m = kMeasureTable[i];
        // The first entry gets no separator, the last gets " or " and those between get ", ", so
        // three entries read "x, y or z". With a single entry the first rule wins and no "or"
        // appears.
        text += std::string(i == 0 ? "" : i + 1 == kMeasureCount ? " or " : ", ") + "'" + m.name + "' (params " +
                paramText(m) + ")";
    }
    return text;
}

// Joins the survey rows with semicolons, because the descriptions may contain commas. An entry
// reads like "'meijering' (params (a,)), the raw 2-D response" when planar is true.
std::string surveyList(bool planar) {
    std::string text;
    for (const SurveyName& k : kSurveys)
        text += std::string(text.empty() ? "" : "; ") + "'" + k.name + "' (params " + k.params + "), " +
                (planar ? k.planar : k.volume);
    return text;
}

std::string planarForms() {
    std::string text;
    for (const MeasureInfo& m : kMeasureTable) text += std::string(text.empty() ? "" : ", ") + m.planarForm;
    return text;
}

// Maps a measure's name to the tuple of its parameter names, in the order in which measureParams
// reads the values. A measure without parameters gets an empty tuple.
py::dict measureParamNames() {
    py::dict names;
    for (const MeasureInfo& m : kMeasureTable) {
        py::tuple params(m.paramCount);
        for (std::size_t i = 0; i < m.paramCount; ++i) params[i] = py::str(m.params[i].name);
        names[py::str(m.name)] = params;
    }
    return names;
}

// Validates everything first and runs the engine last, so a refused argument leaves the caller's
// arrays unwritten. The arrays are treated as flat runs of n floats, so any common shape will do.
void runVesselnessFold(const py::sequence& six, const OutputArray& best, const std::string& measure,
                       const py::sequence& params, bool first, double scale, const py::object& bestScale,
                       const EngineOptions& options, const Runner& runner, double floor,
                       const py::object& direction) {
    const MeasureInfo& m = lookUpMeasure(measure);
    const MeasureParams p = withFloor(measureParams(m, params), floor);
    const std::array<FloatArray, kHessianInputs> in = components(six);
    requireShape(best, in[0], "best");
    // Declared outside the branch so that the array is still held when the fold writes through its
    // pointer.
    OutputArray scales;
    const bool withScale = !bestScale.is_none();
    if (withScale) {
        scales = bestScale.cast<OutputArray>();
        requireShape(scales, in[0], "best_scale");
    }
    // One element count serves all arrays, since components and requireShape have established that
    // the shapes are equal.
    const std::size_t n = static_cast<std::size_t>(in[0].size());
    const std::size_t bytes = n * sizeof(float);
    const py::buffer_info bestBuf = requestOutput(best);
    py::buffer_info scaleBuf;
    if (withScale) scaleBuf = requestOutput(scales);
    // These buffer views stay alive until the function returns, which keeps the pointers in arrays
    // valid during the run. Growth of the vector does no harm, as the data pointers are copied out
    // and do not point into the vector.
    std::vector<py::buffer_info> inBufs;
    FoldArrays arrays;
    for (int i = 0; i < kHessianInputs; ++i) {
        inBufs.push_back(in[i].request());
        arrays.in[i] = static_cast<const float*>(inBufs.back().ptr);
        // An output laid over a component would change matrix entries that the fold may still have
        // to read, so even a partial overlap is refused.
        if (overlaps(arrays.in[i], bytes, bestBuf.ptr, bytes) ||
            (withScale && overlaps(arrays.in[i], bytes, scaleBuf.ptr, bytes)))
            throw py::value_error(std::string(withScale ? "best, best_scale" : "best") +
                                  ": the outputs must not share memory with the components");
    }
    arrays.best = static_cast<float*>(bestBuf.ptr);
    arrays.bestScale = withScale ? static_cast<float*>(scaleBuf.ptr) : nullptr;
    // Both arrays are written for the same voxels, so sharing would let a scale replace a
    // response.
    if (withScale && overlaps(arrays.best, bytes, arrays.bestScale, bytes))
        throw py::value_error("best_scale: must not share memory with best");
    const std::vector<OutputArray> directions = directionArrays(direction, 3);
    std::vector<py::buffer_info> directionBufs;
    if (!directions.empty()) {
        std::vector<const void*> outs, ins(arrays.in, arrays.in + kHessianInputs);
        // best and best_scale are outputs too, but they join the list of inputs here so that
        // requireApart also compares the directions with them.
        ins.push_back(arrays.best);
        if (withScale) ins.push_back(arrays.bestScale);
        for (int c = 0; c < 3; ++c) {
            requireShape(directions[c], in[0], kDirectionNames[c]);
            directionBufs.push_back(requestOutput(directions[c]));
            arrays.direction[c] = static_cast<float*>(directionBufs.back().ptr);
            outs.push_back(arrays.direction[c]);
        }
        requireApart(outs, bytes, ins, bytes, "direction");
    }
    // The scale is narrowed to float, the element type of best_scale. A scale of 0.1 therefore
    // goes in as about 0.10000000149.
    const float s = static_cast<float>(scale);
    // The work captures locals by reference, so it has to be finished when run returns. It uses
    // only raw pointers and plain values; everything needed from Python objects was fetched above.
    run(runner, [&] { vesselnessFold(arrays, n, m.measure, p, first, s, options); });
}

// Reads the components and returns one number. With no output arrays there is nothing to test for
// overlap, so only the kind, params, floor and components are checked.
double runVesselnessSurvey(const py::sequence& six, const std::string& kind, const py::sequence& params,
                           const EngineOptions& options, const Runner& runner, double floor) {
    const SurveyName& k = lookUpSurvey(kind);
    const MeasureParams p = withFloor(surveyParams(k, params), floor);
    const std::array<FloatArray, kHessianInputs> in = components(six);
    // Owns the views behind ptrs and must therefore outlive the run below.
    std::vector<py::buffer_info> inBufs;
    const float* ptrs[kHessianInputs];
    for (int i = 0; i < kHessianInputs; ++i) {
        inBufs.push_back(in[i].request());
        ptrs[i] = static_cast<const float*>(inBufs.back().ptr);
    }
    const std::size_t n = static_cast<std::size_t>(in[0].size());
    // Filled in from inside the work passed to run, and read only after run has returned.
    double largest = 0.0;
    run(runner, [&] { largest = vesselnessSurvey(ptrs, n, k.kind, p, options); });
    return largest;
}

// Writes the three eigenvalues of each matrix into three separate arrays. All shapes are checked
// in a first loop before any output buffer is requested in the second.
void runEigenvalues(const py::sequence& six, const py::sequence& values, const EngineOptions& options,
                    const Runner& runner) {
    const std::array<FloatArray, kHessianInputs> in = components(six);
    if (py::isinstance<py::str>(values) || py::len(values) != 3)
        throw py::value_error("values: expected a sequence of 3 arrays, got " + std::to_string(py::len(values)) +
                              " items");
    static const char* const names[3] = {"values[0]", "values[1]", "values[2]"};
    std::vector<OutputArray> out(3);
    for (int e = 0; e < 3; ++e) {
        out[e] = values[e].cast<OutputArray>();
        requireShape(out[e], in[0], names[e]);
    }
    std::vector<py::buffer_info> inBufs, outBufs;
    // The braces also initialise the members that this function does not set.
    HessianArrays arrays{};
    for (int i = 0; i < kHessianInputs; ++i) {
        inBufs.push_back(in[i].request());
        arrays.in[i] = static_cast<const float*>(inBufs.back().ptr);
    }
    const std::size_t n = static_cast<std::size_t>(in[0].size());
    const std::size_t bytes = n * sizeof(float);
    for (int e = 0; e < 3; ++e) {
        outBufs.push_back(requestOutput(out[e]));
        arrays.out[e] = static_cast<float*>(outBufs.back().ptr);
        for (int i = 0; i < kHessianInputs; ++i)
            if (overlaps(arrays.out[e], bytes, arrays.in[i], bytes))
                throw py::value_error("values: the outputs must not share memory with the components");
        // Only earlier outputs are compared, because arrays.out[d] is not yet set for a later d.
        for (int d = 0; d < e; ++d)
            if (overlaps(arrays.out[e], bytes, arrays.out[d], bytes))
                throw py::value_error("values: the outputs must not share memory");
    }
    run(runner, [&] { hessianEigenvalues(arrays, n, options); });
}

// Works from the volume and Gaussian weights instead of ready components. The returned flag comes
// from vesselnessPlanes, so a caller has to look at it before using the outputs.
bool runVesselnessPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights,
                         const std::string& mode, double cval, std::size_t zBegin, const py::object& divisors,
                         bool negate, const std::string& measure, const py::sequence& params, bool first,
                         double scale, const py::object& bestScale, const EngineOptions& options,
                         const Runner& runner, double floor, const py::object& direction) {
    // Has to come before the volume is handed to FusedPlanes, and gives its error before any of
    // the other arguments are looked at.
    requireVolume(volume, "volume");
    const MeasureInfo& m = lookUpMeasure(measure);
    const MeasureParams p = withFloor(measureParams(m, params), floor);
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, kHessianOrders, mode, cval, divisors, negate, kernels);
    // The order of this list fixes the positions in planes.out: best is 0, best_scale is 1 if
    // given, and the directions follow.
    std::vector<FusedPlanes::Output> outputs{{"best", &best}};
    // The output list keeps the address of this object, so it is declared here and not inside the
    // branch.
    OutputArray scales;
    if (!bestScale.is_none()) {
        scales = bestScale.cast<OutputArray>();
        outputs.push_back({"best_scale", &scales});
    }
    // Position of the first direction array: 1 when best_scale is None, 2 when it is given.
    const std::size_t lead = outputs.size();
    const std::vector<OutputArray> directions = directionArrays(direction, 3);
    for (int c = 0; c < static_cast<int>(directions.size()); ++c) outputs.push_back({kDirectionNames[c], &directions[c]});
    // The volume is moved from here on, so its data and extents are read through planes, which
    // must stay alive until the run is over.
    const FusedPlanes planes(std::move(volume), outputs, directions.empty() ? "best_scale" : "best, best_scale, direction",
                            zBegin);
    // Slot 1 belongs to best_scale only if it was given; without it, that slot could hold the
    // first direction.
    float* bs = bestScale.is_none() ? nullptr : planes.out[1];
    // Points into planes.out and not to a copy, so it is valid only as long as planes is.
    float* const* dir = directions.empty() ? nullptr : planes.out + lead;
    const float s = static_cast<float>(scale);
    bool done = false;
    run(runner, [&] {
        done = vesselnessPlanes(planes.in, planes.ext, planes.zBegin, planes.zEnd, kernels.set, planes.out[0], bs,
                                m.measure, p, first, s, options, dir);
    });
    return done;
}

// The survey counterpart of runVesselnessPlanes: it takes the same kernel arguments but returns
// the largest value found, or None if surveyPlanes did not set done.
py::object runSurveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                           std::size_t zBegin, std::size_t zEnd, const py::object& divisors, bool negate,
                           const std::string& kind, const py::sequence& params, const EngineOptions& options,
                           const Runner& runner, double floor) {
    requireVolume(volume, "volume");
    const SurveyName& k = lookUpSurvey(kind);
    const MeasureParams p = withFloor(surveyParams(k, params), floor);
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, kHessianOrders, mode, cval, divisors, negate, kernels);
    // There are no outputs to go with the kept planes, so the caller states both zBegin and zEnd.
    const FusedPlanes planes(std::move(volume), {}, "", zBegin, zEnd);
    double largest = 0.0;
    bool done = false;
    run(runner, [&] {
        largest = surveyPlanes(planes.in, planes.ext, planes.zBegin, planes.zEnd, kernels.set, k.kind, p, options,
                               done);
    });
    // None keeps "not done" apart from a survey whose largest value really is 0.0.
    if (!done) return py::none();
    return py::float_(largest);
}

namespace {

// The three components of a 2-D block as C-contiguous, aligned float32 arrays of one shape.
std::array<FloatArray, 3> planarComponents(const py::sequence& three) {
    // The string test is needed here as well, since a text of three characters has the right
    // length.
    if (py::isinstance<py::str>(three) || py::len(three) != 3)
        throw py::value_error("three: expected a sequence of the 3 components (hyy, hxy, hxx), got " +
                              std::to_string(py::len(three)) + " items");
    std::array<FloatArray, 3> arrays;
    for (int i = 0; i < 3; ++i) {
        FloatArray a = FloatArray::ensure(three[i]);
        if (!a) {
            PyErr_Clear();
            throw py::type_error("three[" + std::to_string(i) + "]: expected an array of real numbers");
        }
        // The array is stored before its shape is compared, so for i = 0 it becomes the reference
        // for the other two.
        arrays[i] = contiguousInput(a);
        if (i && !sameShape(arrays[i], arrays[0]))
            throw py::value_error("three[" + std::to_string(i) + "]: expected the shape of three[0] " +
                                  shapeText(arrays[0]) + ", got " + shapeText(arrays[i]));
    }
    return arrays;
}

// best (and best_scale): the caller's (rows, nx) arrays for the kept rows of a band.
float* planarOutput(const OutputArray& out, const char* name, std::size_t rows, std::size_t nx,
                    std::vector<py::buffer_info>& held) {
    requireOutput(out, name);
    const py::array a = out.get();
    // The dimension count is tested first, so shape(0) and shape(1) exist when they are read.
    // Keeping rows 2 to 5 of a plane with nx = 8 requires an array of shape (3, 8).
    if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(0)) != rows || static_cast<std::size_t>(a.shape(1)) != nx)
        throw py::value_error(std::string(name) + ": expected the kept rows (" + std::to_string(rows) + ", " +
                              std::to_string(nx) + "), got " + shapeText(a));
    // The caller's vector takes over the view, so the returned pointer is good for as long as held
    // exists, even if later calls make the vector grow.
    held.push_back(requestOutput(out));
    return static_cast<float*>(held.back().ptr);
}

}  // namespace

// The 2-D form of runVesselnessFold: three components in the order hyy, hxy, hxx and two direction
// arrays, with the same flat treatment of n elements.
void runPlanarFold(const py::sequence& three, const OutputArray& best, const std::string& measure,
                   const py::sequence& params, bool first, double scale, const py::object& bestScale,
                   const EngineOptions& options, const Runner& runner, double floor, const py::object& direction) {
    const MeasureInfo& m = lookUpMeasure(measure);
    const MeasureParams p = withFloor(measureParams(m, params), floor);
    const std::array<FloatArray, 3> in = planarComponents(three);
    requireShape(best, in[0], "best");
    OutputArray scales;
    const bool withScale = !bestScale.is_none();
    if (withScale) {
        scales = bestScale.cast<OutputArray>();
        requireShape(scales, in[0], "best_scale");
    }
    const std::size_t n = static_cast<std::size_t>(in[0].size());
    const std::size_t bytes = n * sizeof(float);
    // Holds the views of the components and later those of the directions too, so it must live
    // until the fold has run.
    std::vector<py::buffer_info> bufs;
    const float* ptrs[3];
    for (int i = 0; i < 3; ++i) {
        bufs.push_back(in[i].request());
        ptrs[i] = static_cast<const float*>(bufs.back().ptr);
    }
    const py::buffer_info bestBuf = requestOutput(best);
    py::buffer_info scaleBuf;
    if (withScale) scaleBuf = requestOutput(scales);
    for (int i = 0; i < 3; ++i)
        if (overlaps(ptrs[i], bytes, bestBuf.ptr, bytes) || (withScale && overlaps(ptrs[i], bytes, scaleBuf.ptr, bytes)))
            throw py::value_error("best: the outputs must not share memory with the components");
    float* b = static_cast<float*>(bestBuf.ptr);
    float* bs = withScale ? static_cast<float*>(scaleBuf.ptr) : nullptr;
    const std::vector<OutputArray> directions = directionArrays(direction, 2);
    // The fold receives this pair only when directions were given, and a plain null pointer
    // otherwise, so it never gets a pair of null entries.
    float* dir[2] = {nullptr, nullptr};
    if (!directions.empty()) {
        std::vector<const void*> outs, ins(ptrs, ptrs + 3);
        // The directions must also stay clear of best and best_scale, so these are added to the
        // arrays they are compared with.
        ins.push_back(b);
        if (bs) ins.push_back(bs);
        for (int c = 0; c < 2; ++c) {
            requireShape(directions[c], in[0], kDirectionNames[c]);
            bufs.push_back(requestOutput(directions[c]));
            dir[c] = static_cast<float*>(bufs.back().ptr);
            outs.push_back(dir[c]);
        }
        requireApart(outs, bytes, ins, bytes, "direction");
    }
    const float s = static_cast<float>(scale);
    run(runner, [&] { planarFold(ptrs, n, b, bs, m.measure, p, first, s, options, directions.empty() ? nullptr : dir); });
}

// Handles values and the optional vectors as one list of outputs: positions 0 and 1 are the values
// and 2 to 5 the vectors, so one loop can check them all.
void runPlanarEigen(const py::sequence& three, const py::sequence& values, const py::object& vectors,
                    const EngineOptions& options, const Runner& runner) {
    const std::array<FloatArray, 3> in = planarComponents(three);
    if (py::isinstance<py::str>(values) || py::len(values) != 2)
        throw py::value_error("values: expected a sequence of 2 arrays, got " + std::to_string(py::len(values)) +
                              " items");
    py::sequence vecs;
    const bool withVectors = !vectors.is_none();
    if (withVectors) {
        vecs = vectors.cast<py::sequence>();
        // This length test makes the later reads vecs[0] to vecs[3] valid.
        if (py::isinstance<py::str>(vecs) || py::len(vecs) != 4)
            throw py::value_error("vectors: expected None or a sequence of 4 arrays, got " +
                                  std::to_string(py::len(vecs)) + " items");
    }
    static const char* const names[6] = {"values[0]", "values[1]", "vectors[0]", "vectors[1]", "vectors[2]",
                                         "vectors[3]"};
    // With vectors None, only the first two names and outputs are used.
    const int count = withVectors ? 6 : 2;
    std::vector<OutputArray> out(count);
    for (int e = 0; e < count; ++e) {
        // Shifts the index for the second group: e = 2 takes vecs[0] and e = 5 takes vecs[3]. The
        // condition also keeps vecs from being read when there are no vectors.
        out[e] = (e < 2 ? values[e] : vecs[e - 2]).cast<OutputArray>();
        requireShape(out[e], in[0], names[e]);
    }
    std::vector<py::buffer_info> inBufs, outBufs;
    PlanarArrays arrays{};
    for (int i = 0; i < 3; ++i) {
        inBufs.push_back(in[i].request());
        arrays.in[i] = static_cast<const float*>(inBufs.back().ptr);
    }
    const std::size_t n = static_cast<std::size_t>(in[0].size());
    const std::size_t bytes = n * sizeof(float);
    // With two outputs the entries from 2 on stay unset; nothing reads them, as arrays.vectors is
    // then null.
    float* ptrs[6];
    for (int e = 0; e < count; ++e) {
        outBufs.push_back(requestOutput(out[e]));
        ptrs[e] = static_cast<float*>(outBufs.back().ptr);
        for (int i = 0; i < 3; ++i)
            if (overlaps(ptrs[e], bytes, arrays.in[i], bytes))
                throw py::value_error(std::string(e < 2 ? "values" : "vectors") +
                                      ": the outputs must not share memory with the components");
        for (int d = 0; d < e; ++d)
            if (overlaps(ptrs[e], bytes, ptrs[d], bytes))
                throw py::value_error("values, vectors: the outputs must not share memory");
    }
    arrays.values[0] = ptrs[0];
    arrays.values[1] = ptrs[1];
    // Points into the local ptrs array, so planarEigen has to be done with it before this function
    // returns.
    arrays.vectors = withVectors ? ptrs + 2 : nullptr;
    run(runner, [&] { planarEigen(arrays, n, options); });
}

// Follows the steps of runVesselnessSurvey with three components. Kinds and params are the same as
// in 3-D, and only the engine call differs.
double runPlanarSurvey(const py::sequence& three, const std::string& kind, const py::sequence& params,
                       const EngineOptions& options, const Runner& runner, double floor) {
    const SurveyName& k = lookUpSurvey(kind);
    const MeasureParams p = withFloor(surveyParams(k, params), floor);
    const std::array<FloatArray, 3> in = planarComponents(three);
    std::vector<py::buffer_info> bufs;
    const float* ptrs[3];
    for (int i = 0; i < 3; ++i) {
        bufs.push_back(in[i].request());
        ptrs[i] = static_cast<const float*>(bufs.back().ptr);
    }
    const std::size_t n = static_cast<std::size_t>(in[0].size());
    double largest = 0.0;
    run(runner, [&] { largest = planarSurvey(ptrs, n, k.kind, p, options); });
    return largest;
}

// Filters one plane and writes only rows keepBegin up to, but not including, keepEnd. The volume
// carries the whole plane, while the outputs are sized for the kept rows.
bool runPlanarPlanes(FloatArray volume, const OutputArray& best, const py::sequence& weights, const std::string& mode,
                     double cval, std::size_t keepBegin, std::size_t keepEnd, const py::object& divisors, bool negate,
                     const std::string& measure, const py::sequence& params, bool first, double scale,
                     const py::object& bestScale, const EngineOptions& options, const Runner& runner, double floor,
                     const py::object& direction) {
    requireVolume(volume, "volume");
    const MeasureInfo& m = lookUpMeasure(measure);
    const MeasureParams p = withFloor(measureParams(m, params), floor);
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, kPlanarHessianOrders, mode, cval, divisors, negate, kernels);
    // Must run before the move below, as it reads the volume's shape. It also guarantees that
    // keepEnd - keepBegin cannot wrap around in unsigned arithmetic. Equal bounds are accepted and
    // mean zero rows.
    if (volume.shape(0) != 1 || keepBegin > keepEnd || keepEnd > static_cast<std::size_t>(volume.shape(1)))
        throw py::value_error("volume: expected one plane (1, ny, nx) and rows keep_begin <= keep_end <= ny, got " +
                              shapeText(volume));
    // The output list is empty because the outputs cover just the kept rows; planarOutput checks
    // them instead. The range 0 to 1 is the single plane.
    const FusedPlanes planes(std::move(volume), {}, "", 0, 1);
    // Owns the views of all output arrays until the run is over.
    std::vector<py::buffer_info> held;
    const std::size_t rows = keepEnd - keepBegin, nx = planes.ext.nx;
    float* b = planarOutput(best, "best", rows, nx, held);
    float* bs = nullptr;
    OutputArray scales;
    if (!bestScale.is_none()) {
        scales = bestScale.cast<OutputArray>();
        bs = planarOutput(scales, "best_scale", rows, nx, held);
    }
    // Two sizes are needed: with ny = 10, nx = 8 and 3 kept rows, the plane takes 320 bytes and an
    // output 96.
    const std::size_t bytes = planes.ext.ny * nx * sizeof(float), outBytes = rows * nx * sizeof(float);
    // The whole plane is tested, not only the kept rows, so an output that lies over a row outside
    // the band is refused as well.
    if (overlaps(planes.in, bytes, b, outBytes) || (bs && (overlaps(planes.in, bytes, bs, outBytes) || overlaps(b, outBytes, bs, outBytes))))
        throw py::value_error("best, best_scale: must not share memory with the volume or each other");
    const std::vector<OutputArray> directions = directionArrays(direction, 2);
    float* dir[2] = {nullptr, nullptr};
    if (!directions.empty()) {
        // requireApart takes a single size for its inputs, so only the arrays of outBytes go in
        // this list. The volume, with its own size, is compared in a separate loop below.
        std::vector<const void*> outs, ins{b};
        if (bs) ins.push_back(bs);
        for (int c = 0; c < 2; ++c) {
            dir[c] = planarOutput(directions[c], kDirectionNames[c], rows, nx, held);
            outs.push_back(dir[c]);
        }
        requireApart(outs, outBytes, ins, outBytes, "direction");
        for (const void* o : outs)
            if (overlaps(planes.in, bytes, o, outBytes))
                throw py::value_error("direction: must not share memory with the volume");
    }
    const float s = static_cast<float>(scale);
    // Stays false unless planarPlanes reports otherwise, and is handed back to the caller as the
    // result.
    bool done = false;
    run(runner, [&] {
        done = planarPlanes(planes.in, planes.ext, keepBegin, keepEnd, kernels.set, b, bs, m.measure, p, first, s,
                            options, directions.empty() ? nullptr : dir);
    });
    return done;
}

// Surveys the kept rows of one plane without writing any array. The keep bounds follow the same
// half-open rule as in runPlanarPlanes.
py::object runPlanarSurveyPlanes(FloatArray volume, const py::sequence& weights, const std::string& mode, double cval,
                                 std::size_t keepBegin, std::size_t keepEnd, const py::object& divisors, bool negate,
                                 const std::string& kind, const py::sequence& params, const EngineOptions& options,
                                 const Runner& runner, double floor) {
    requireVolume(volume, "volume");
    const SurveyName& k = lookUpSurvey(kind);
    const MeasureParams p = withFloor(surveyParams(k, params), floor);
    GaussianKernelArgs kernels;
    gaussianKernelArgs(weights, kPlanarHessianOrders, mode, cval, divisors, negate, kernels);
    // Placed before the move because both the test and its message read the volume.
    if (volume.shape(0) != 1 || keepBegin > keepEnd || keepEnd > static_cast<std::size_t>(volume.shape(1)))
        throw py::value_error("volume: expected one plane (1, ny, nx) and rows keep_begin <= keep_end <= ny, got " +
                              shapeText(volume));
    const FusedPlanes planes(std::move(volume), {}, "", 0, 1);
    double largest = 0.0;
    bool done = false;
    run(runner, [&] {
        // The largest value comes back as the result and done through a reference, so both have to
        // be read after run.
        largest = planarSurveyPlanes(planes.in, planes.ext, keepBegin, keepEnd, kernels.set, k.kind, p, options, done);
    });
    // The flag decides before the value is used: largest is still 0.0 if nothing was computed, and
    // that must not look like a result.
    if (!done) return py::none();
    return py::float_(largest);
}

}  // namespace binding
}  // namespace vk

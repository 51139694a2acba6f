// The fused vesselness measures (vesselMeasures.h): the eigenvalues of a chunk
// of voxels from the Hessian's eigen-solver into scratch memory on the stack,
// then the measure and the running maximum voxel by voxel.
//
// Compiled once, for baseline x86-64, with -ffp-contract=off: the measures'
// double arithmetic and portableMath.h run the same code on every machine.
// The eigenvalues come from hessianEigen, whose lane-parallel solver (on the
// instruction set of the options) gives the same bits on each.
#include "vesselMeasures.h"

#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "fpEnvironment.h"
#include "hessianLanes.h"
#include "kernels.h"
#include "planarEigen.h"
#include "portableMath.h"
#include "threads.h"

namespace vk {

namespace {

using portable::portableCbrt;
using portable::portableExp;
using portable::portableExpm1;

// Voxels whose eigen-analysis is held at once: the solver's twelve outputs,
// 12 KiB, stay in the first-level cache. Whole batches of every lane count.
constexpr std::size_t kChunk = 256;
static_assert(kChunk % kMaxHessianLanes == 0, "chunks must be whole batches");

// The solver's work per voxel (hessianKernel.cpp's unit) and the measure's.
constexpr std::size_t kWorkPerVoxel = 80;

inline bool isNan(double x) { return x != x; }

// numpy.maximum(v, 0.0): NaN stays NaN, a zero of either sign gives +0.
inline double atLeastZero(double v) { return v > 0.0 || isNan(v) ? v : 0.0; }

inline double magnitude(double v) { return std::fabs(v); }

// The screen (screenLanes, hessianLanes.inc): the voxels whose response is
// certainly exactly +0, from the six components alone, skip the solver.
//
// Frangi and Sato respond +0 unless two of the solver's eigenvalues are > 0,
// blobness unless three are. The solver's eigenvalues lie within
// 64u * norm of the exact ones (u = 2^-53; a backward-stable 3x3 solver is
// within a few roundoffs of them, this is generous), and rounding them to
// float32 changes no sign. So with t = -64u * norm, if fewer than `needed`
// exact eigenvalues exceed t, the needed-th largest solver eigenvalue is <= 0.
// The count of exact eigenvalues above t is the count of sign changes of the
// coefficients of the characteristic polynomial of H - t I (Descartes' rule;
// all its roots are real), exact wherever each coefficient's sign is certain:
// larger in magnitude than the bound on its evaluation error (at most ten
// roundings, shift included: 16u times the same sum over the terms'
// magnitudes), or 0 with a bound of 0. NaN and infinities are never certain.
// Meijering's response is +0 where its largest-magnitude mixture of the
// eigenvalues is <= 0, which two such counts decide (hessianLanes.inc).
// voxkit._tensor holds the same screens in NumPy.

// The measures, from the eigenvalues A >= B >= C (hessianEigen's order) in
// double. Each reproduces its NumPy counterpart in _vesselness.py operation
// for operation; NaN wherever an eigenvalue is NaN.

// Each measure says how many eigenvalues must be > 0 for a response other
// than +0 (0: no screen).
struct Frangi {
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{2, false, 0.0, p.floor}; }
    double twoAlpha2, twoBeta2, gamma2;
    explicit Frangi(const MeasureParams& p)
        : twoAlpha2(2.0 * p.alpha * p.alpha), twoBeta2(2.0 * p.beta * p.beta), gamma2(p.gamma * p.gamma) {}
    float operator()(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        // Ascending (C, B, A), then a stable sort by magnitude: of equal
        // magnitudes the smaller value stays first.
        double l[3] = {C, B, A};
        if (magnitude(l[0]) > magnitude(l[1])) std::swap(l[0], l[1]);
        if (magnitude(l[1]) > magnitude(l[2])) {
            std::swap(l[1], l[2]);
            if (magnitude(l[0]) > magnitude(l[1])) std::swap(l[0], l[1]);
        }
        const double l1 = l[0], l2 = l[1], l3 = l[2];
        if (!(l2 > 0.0 && l3 > 0.0)) return 0.0f;
        const double q = l2 / l3;
        const double ra2 = q * q;
        const double rb2 = l1 * l1 / (l2 * l3);
        const double s2 = l1 * l1 + l2 * l2 + l3 * l3;
        double out = -portableExpm1(-ra2 / twoAlpha2);
        out *= portableExp(-rb2 / twoBeta2);
        out *= -portableExpm1(-(s2 / gamma2) / 2.0);
        return static_cast<float>(out);
    }
};

struct Sato {
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{2, false, 0.0, p.floor}; }
    explicit Sato(const MeasureParams&) {}
    float operator()(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        return static_cast<float>(std::sqrt(atLeastZero(A) * atLeastZero(B)));
    }
};

// Meijering's raw response in double.
inline double meijeringRaw(double A, double B, double C, double a) {
    const double total = A + B + C;
    const double mixed[3] = {A + a * (total - A), B + a * (total - B), C + a * (total - C)};
    // numpy.argmax of the magnitudes: the first largest, the first NaN.
    int pick = 0;
    double largest = magnitude(mixed[0]);
    for (int i = 1; i < 3 && !isNan(largest); ++i) {
        const double m = magnitude(mixed[i]);
        if (isNan(m) || m > largest) {
            pick = i;
            largest = m;
        }
    }
    return atLeastZero(mixed[pick]);
}

struct Meijering {
    // Only for a < 1, which keeps the mixtures in the eigenvalues' order.
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{0, p.a < 1.0, p.a, p.floor}; }
    double a;
    double divisor;  // float32, as the NumPy path's per-scale maximum
    explicit Meijering(const MeasureParams& p) : a(p.a), divisor(static_cast<float>(p.divisor)) {}
    float operator()(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        const double raw = static_cast<float>(meijeringRaw(A, B, C, a));
        // A float32 division, computed in double and rounded once: the same
        // bits (double holds more than twice float32's precision).
        return static_cast<float>(raw / divisor);
    }
};

struct Blobness {
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{3, false, 0.0, p.floor}; }
    explicit Blobness(const MeasureParams&) {}
    float operator()(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        return C > 0.0 ? static_cast<float>(portableCbrt(A * B * C)) : 0.0f;
    }
};

// Whether all six components of voxel v are within the floor in magnitude
// (NaN never is).
inline bool belowFloor(const float* const in[kHessianInputs], std::size_t v, double floor) {
    for (int i = 0; i < kHessianInputs; ++i)
        if (!(std::fabs(static_cast<double>(in[i][v])) <= floor)) return false;
    return true;
}

// The eigenvalues of voxels n .. n + count - 1 (count <= kChunk) into
// values[0..2], largest first, through hessianEigen on the calling thread.
void eigenvalues(const float* const in[kHessianInputs], std::size_t n, std::size_t count,
                 float (&scratch)[kHessianOutputs][kChunk], const EngineOptions& solver) {
    HessianArrays arrays;
    for (int i = 0; i < kHessianInputs; ++i) arrays.in[i] = in[i] + n;
    for (int o = 0; o < kHessianOutputs; ++o) arrays.out[o] = scratch[o];
    hessianEigen(arrays, count, solver);
}

// hessianEigen's options for one chunk: the call's instruction set, one
// thread, unwatched (the chunk is part of a block the caller counts).
EngineOptions chunkOptions(const EngineOptions& options) {
    EngineOptions solver{options.plain, options.isa, 1, nullptr};
    return solver;
}

// Voxels [begin, end) of the six inputs through the screen: zero(v) for each
// voxel whose response is certainly +0; the others are gathered into chunks
// of kChunk whose eigenvalues the lane-parallel solver computes together (so
// that only the range's last chunk leaves a partial batch to the scalar
// solver), and values(index, A, B, C, count) receives each chunk: voxel
// index[m] has the eigenvalues A[m] >= B[m] >= C[m]. Voxels for which
// skip(v) holds are left out too (zero is not called for them).
template <class Zero, class Values, class Skip>
void screenedEigenvalues(const float* const in[kHessianInputs], std::size_t begin, std::size_t end,
                         const ScreenRule& rule, const EngineOptions& solver, const Zero& zero, const Values& values,
                         const Skip& skip) {
    alignas(64) float gathered[kHessianInputs][kChunk];
    alignas(64) float scratch[kHessianOutputs][kChunk];
    std::size_t index[kChunk];
    const float* const gatheredIn[kHessianInputs] = {gathered[0], gathered[1], gathered[2],
                                                     gathered[3], gathered[4], gathered[5]};
    std::size_t count = 0;
    const auto flush = [&] {
        eigenvalues(gatheredIn, 0, count, scratch, solver);
        values(index, scratch[eigenvalueOutput(0)], scratch[eigenvalueOutput(1)], scratch[eigenvalueOutput(2)],
               count);
        count = 0;
    };
    unsigned char screened[kChunk] = {};
    const ScreenLanes screenBatches = screenLanes(solver.isa);
    const bool screening = rule.needed > 0 || rule.meijering;
    for (std::size_t first = begin; first < end; first += kChunk) {
        const std::size_t last = end - first < kChunk ? end : first + kChunk;
        if (screening) {
            const std::size_t v = screenBatches(in, first, last, rule, screened);
            if (v < last) {
                // The voxels after the last batch, as one batch padded with zeros.
                alignas(64) float tail[kHessianInputs][kMaxHessianLanes] = {};
                for (int i = 0; i < kHessianInputs; ++i)
                    for (std::size_t m = v; m < last; ++m) tail[i][m - v] = in[i][m];
                const float* const tailIn[kHessianInputs] = {tail[0], tail[1], tail[2], tail[3], tail[4], tail[5]};
                unsigned char flags[kMaxHessianLanes];
                screenBatches(tailIn, 0, kMaxHessianLanes, rule, flags);
                for (std::size_t m = v; m < last; ++m) screened[m - first] = flags[m - v];
            }
        }
        if (rule.floor > 0.0) {
            // Below the floor: rounding noise of the derivative passes, no
            // structure (vesselMeasures.h).
            for (std::size_t v = first; v < last; ++v) {
                const bool quiet = belowFloor(in, v, rule.floor);
                screened[v - first] = static_cast<unsigned char>((screening && screened[v - first]) || quiet);
            }
        }
        for (std::size_t v = first; v < last; ++v) {
            if (screened[v - first]) {
                zero(v);
                continue;
            }
            if (skip(v)) continue;
            for (int i = 0; i < kHessianInputs; ++i) gathered[i][count] = in[i][v];
            index[count] = v;
            if (++count == kChunk) flush();
        }
    }
    if (count) flush();
}

template <class Measure>
void foldRange(const FoldArrays& arrays, std::size_t begin, std::size_t end, const Measure& measure,
               const ScreenRule& rule, bool first, float scale, const EngineOptions& solver) {
    float* best = arrays.best;
    float* bestScale = arrays.bestScale;
    const auto fold = [&](std::size_t v, float r) {
        if (first) {
            best[v] = r;
            if (bestScale) bestScale[v] = scale;
            return;
        }
        const float b = best[v];
        if (bestScale && r > b) bestScale[v] = scale;
        // numpy.maximum(best, r): NaN from either side, r on a tie.
        best[v] = isNan(b) || isNan(r) ? NAN : (b > r ? b : r);
    };
    screenedEigenvalues(
        arrays.in, begin, end, rule, solver, [&](std::size_t v) { fold(v, 0.0f); },
        [&](const std::size_t* index, const float* A, const float* B, const float* C, std::size_t count) {
            for (std::size_t m = 0; m < count; ++m) fold(index[m], measure(A[m], B[m], C[m]));
        },
        [](std::size_t) { return false; });
}

template <class Measure>
void foldAll(const FoldArrays& arrays, std::size_t n, const MeasureParams& params, bool first, float scale,
             const EngineOptions& options) {
    const Measure measure(params);
    const ScreenRule rule = Measure::screen(params);
    const EngineOptions solver = chunkOptions(options);
    const unsigned threads = options.plain ? 1 : threadsFor(n * kWorkPerVoxel, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            foldRange(arrays, begin, end, measure, rule, first, scale, solver);
        },
        options.control, Blocks{kWorkPerVoxel, kChunk});
}

// NaN-ignoring maximum, starting from 0.
inline double fmaxKeep(double best, double v) { return v > best ? v : best; }

}  // namespace

void vesselnessFold(const FoldArrays& arrays, std::size_t n, VesselMeasure measure, const MeasureParams& params,
                    bool first, float scale, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    switch (measure) {
        case VesselMeasure::Frangi:
            return foldAll<Frangi>(arrays, n, params, first, scale, options);
        case VesselMeasure::Sato:
            return foldAll<Sato>(arrays, n, params, first, scale, options);
        case VesselMeasure::Meijering:
            return foldAll<Meijering>(arrays, n, params, first, scale, options);
        case VesselMeasure::Blobness:
            return foldAll<Blobness>(arrays, n, params, first, scale, options);
    }
}

namespace {

// The Frobenius norm of voxel v, in double (_tensor.frobenius's order of
// operations).
inline double frobenius(const float* const in[kHessianInputs], std::size_t v) {
    const double zz = in[kHzz][v], yz = in[kHyz][v], yy = in[kHyy][v];
    const double xz = in[kHxz][v], xy = in[kHxy][v], xx = in[kHxx][v];
    return std::sqrt(zz * zz + yy * yy + xx * xx + 2.0 * (yz * yz + xz * xz + xy * xy));
}

// The survey's largest value over voxels [begin, end), NaN ignored, or
// `from` when none is larger (from >= 0: the surveys start at 0).
double surveyRange(const float* const in[kHessianInputs], std::size_t begin, std::size_t end, SurveyKind kind,
                   const MeasureParams& params, const EngineOptions& solver, double from = 0.0) {
    double mine = from;
    if (kind == SurveyKind::Structureness) {
        for (std::size_t v = begin; v < end; ++v)
            if (!(params.floor > 0.0 && belowFloor(in, v, params.floor))) mine = fmaxKeep(mine, frobenius(in, v));
        return mine;
    }
    // Only a voxel whose response can exceed the largest so far matters to
    // the maximum. Its raw response is at most |e + a (total - e)| for an
    // eigenvalue e of the solver (within 64u of the norm of the exact ones,
    // which the Frobenius norm bounds, then rounded to float32) and total
    // their sum: (1 + 4|a|) times the norm, up to a few roundings, which the
    // factor 1 + 2^-20 and the term for subnormal eigenvalues cover. A NaN or
    // an infinite norm never skips. A screened voxel's raw response is +0,
    // which leaves the maximum (from 0) as it is.
    const double reach = 1.0 + 4.0 * std::fabs(params.a);
    screenedEigenvalues(
        in, begin, end, Meijering::screen(params), solver, [](std::size_t) {},
        [&](const std::size_t*, const float* A, const float* B, const float* C, std::size_t count) {
            for (std::size_t m = 0; m < count; ++m) mine = fmaxKeep(mine, meijeringRaw(A[m], B[m], C[m], params.a));
        },
        [&](std::size_t v) { return reach * frobenius(in, v) * (1.0 + 0x1p-20) + reach * 0x1p-140 <= mine; });
    return mine;
}

std::size_t surveyWork(SurveyKind kind) { return kind == SurveyKind::Structureness ? 4 : kWorkPerVoxel; }

// Per-slot planes of the six components, for the fused calls.
class SlotPlanes : public GaussianSink {
  public:
    SlotPlanes(std::size_t ny, std::size_t nx) : plane_(ny * nx), nx_(nx) {}
    void prepare(unsigned slots) override { memory_.assign(std::size_t{slots} * kHessianInputs * plane_, 0.0f); }
    void rowTargets(std::size_t, std::size_t y, unsigned slot, float* out[]) override {
        float* base = planes(slot);
        for (int c = 0; c < kHessianInputs; ++c) out[c] = base + c * plane_ + y * nx_;
    }

  protected:
    float* planes(unsigned slot) { return memory_.data() + std::size_t{slot} * kHessianInputs * plane_; }
    std::size_t plane_, nx_;

  private:
    std::vector<float> memory_;
};

template <class Measure>
class FoldPlanes final : public SlotPlanes {
  public:
    FoldPlanes(std::size_t ny, std::size_t nx, std::size_t zBegin, float* best, float* bestScale, const MeasureParams& params,
               bool first, float scale, const EngineOptions& solver)
        : SlotPlanes(ny, nx), zBegin_(zBegin), best_(best), bestScale_(bestScale), measure_(params),
          rule_(Measure::screen(params)), first_(first), scale_(scale), solver_(solver) {}
    std::size_t workPerVoxel() const override { return kWorkPerVoxel; }
    void planeDone(std::size_t z, unsigned slot) override {
        const std::size_t offset = (z - zBegin_) * plane_;
        FoldArrays arrays;
        for (int c = 0; c < kHessianInputs; ++c) arrays.in[c] = planes(slot) + c * plane_;
        arrays.best = best_ + offset;
        arrays.bestScale = bestScale_ ? bestScale_ + offset : nullptr;
        foldRange(arrays, 0, plane_, measure_, rule_, first_, scale_, solver_);
    }

  private:
    std::size_t zBegin_;
    float* best_;
    float* bestScale_;
    Measure measure_;
    ScreenRule rule_;
    bool first_;
    float scale_;
    EngineOptions solver_;
};

class SurveyPlanes final : public SlotPlanes {
  public:
    SurveyPlanes(std::size_t ny, std::size_t nx, SurveyKind kind, const MeasureParams& params,
                 const EngineOptions& solver)
        : SlotPlanes(ny, nx), kind_(kind), params_(params), solver_(solver) {}
    std::size_t workPerVoxel() const override { return surveyWork(kind_); }
    void prepare(unsigned slots) override {
        SlotPlanes::prepare(slots);
        largest_.assign(slots, 0.0);
    }
    void planeDone(std::size_t, unsigned slot) override {
        // The slot's largest so far spares the solver the voxels that cannot
        // exceed it.
        const float* out[kHessianInputs];
        for (int c = 0; c < kHessianInputs; ++c) out[c] = planes(slot) + c * plane_;
        largest_[slot] = surveyRange(out, 0, plane_, kind_, params_, solver_, largest_[slot]);
    }
    double largest() const {
        double all = 0.0;
        for (double v : largest_) all = fmaxKeep(all, v);
        return all;
    }

  private:
    SurveyKind kind_;
    MeasureParams params_;
    EngineOptions solver_;
    std::vector<double> largest_;
};

template <class Measure>
bool foldPlanesWith(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                    const GaussianKernelSet& kernels, float* best, float* bestScale, const MeasureParams& params,
                    bool first, float scale, const EngineOptions& options) {
    FoldPlanes<Measure> sink(ext.ny, ext.nx, zBegin, best, bestScale, params, first, scale, chunkOptions(options));
    return gaussianPlanes(in, ext, zBegin, zEnd, kHessianOrders, kernels, options, sink);
}

}  // namespace

double vesselnessSurvey(const float* const in[kHessianInputs], std::size_t n, SurveyKind kind,
                        const MeasureParams& params, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    const EngineOptions solver = chunkOptions(options);
    std::mutex lock;
    double largest = 0.0;
    const std::size_t work = surveyWork(kind);
    const unsigned threads = options.plain ? 1 : threadsFor(n * work, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            const double mine = surveyRange(in, begin, end, kind, params, solver);
            const std::lock_guard<std::mutex> hold(lock);
            largest = fmaxKeep(largest, mine);
        },
        options.control, Blocks{work, kChunk});
    return largest;
}

bool vesselnessPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                      const GaussianKernelSet& kernels, float* best, float* bestScale, VesselMeasure measure,
                      const MeasureParams& params, bool first, float scale, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    switch (measure) {
        case VesselMeasure::Frangi:
            return foldPlanesWith<Frangi>(in, ext, zBegin, zEnd, kernels, best, bestScale, params, first, scale, options);
        case VesselMeasure::Sato:
            return foldPlanesWith<Sato>(in, ext, zBegin, zEnd, kernels, best, bestScale, params, first, scale, options);
        case VesselMeasure::Meijering:
            return foldPlanesWith<Meijering>(in, ext, zBegin, zEnd, kernels, best, bestScale, params, first, scale,
                                             options);
        case VesselMeasure::Blobness:
            return foldPlanesWith<Blobness>(in, ext, zBegin, zEnd, kernels, best, bestScale, params, first, scale,
                                            options);
    }
    return false;
}

double surveyPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                    const GaussianKernelSet& kernels, SurveyKind kind, const MeasureParams& params,
                    const EngineOptions& options, bool& done) {
    const DefaultFloatingPoint environment;
    SurveyPlanes sink(ext.ny, ext.nx, kind, params, chunkOptions(options));
    done = gaussianPlanes(in, ext, zBegin, zEnd, kHessianOrders, kernels, options, sink);
    return sink.largest();
}

// ---- 2-D images ------------------------------------------------------------

const GaussianOrders kPlanarHessianOrders = {3, {{0, 2, 0}, {0, 1, 1}, {0, 0, 2}}};

namespace {

// Pixels whose eigenvalues are solved at a time, by the planarEigen family
// (planarValues64: the closed form's eigenvalues in double, the same
// operations on every instruction set).
constexpr std::size_t kPlanarChunk = 256;

struct PlanarMeasure {
    VesselMeasure kind;
    double twoBeta2, gamma2, a;
    double divisor;  // Meijering's, rounded to float32
    PlanarValues64* values;  // the eigenvalues l1 >= l2 of [[a, b], [b, c]] (vesselMeasures.h)
    explicit PlanarMeasure(VesselMeasure k, const MeasureParams& p, Isa isa)
        : kind(k), twoBeta2(2.0 * p.beta * p.beta), gamma2(p.gamma * p.gamma), a(p.a),
          divisor(static_cast<float>(p.divisor)), values(VK_DISPATCH(planarValues64, isa)) {}
    float operator()(double l1, double l2) const {
        if (isNan(l1) || isNan(l2)) return NAN;
        switch (kind) {
            case VesselMeasure::Frangi: {
                // By magnitude: of equal magnitudes the smaller value first.
                const bool swap = magnitude(l2) > magnitude(l1);
                const double s1 = swap ? l1 : l2, s2 = swap ? l2 : l1;
                if (!(s2 > 0.0)) return 0.0f;
                const double q = s1 / s2;
                const double rb2 = q * q;
                const double ss = s1 * s1 + s2 * s2;
                double out = portableExp(-rb2 / twoBeta2);
                out *= -portableExpm1(-(ss / gamma2) / 2.0);
                return static_cast<float>(out);
            }
            case VesselMeasure::Sato:
                return static_cast<float>(atLeastZero(l1));
            case VesselMeasure::Meijering: {
                const double raw = static_cast<float>(planarMeijeringRaw(l1, l2));
                return static_cast<float>(raw / divisor);
            }
            case VesselMeasure::Blobness:
                return l2 > 0.0 ? static_cast<float>(std::sqrt(l1 * l2)) : 0.0f;
        }
        return 0.0f;
    }
    double planarMeijeringRaw(double l1, double l2) const {
        const double first = l1 + a * l2;
        const double second = l2 + a * l1;
        return atLeastZero(magnitude(second) > magnitude(first) ? second : first);
    }
};

inline bool planarBelowFloor(double a, double b, double c, double floor) {
    return floor > 0.0 && std::fabs(a) <= floor && std::fabs(b) <= floor && std::fabs(c) <= floor;
}

// Pixels [begin, end) of the three components into best / bestScale (their
// indices from `to`), as vesselnessFold folds.
void planarFoldRange(const float* const in[3], std::size_t begin, std::size_t end, float* best, float* bestScale,
                     const PlanarMeasure& measure, double floor, bool first, float scale) {
    double l1[kPlanarChunk], l2[kPlanarChunk];
    for (std::size_t v = begin; v < end; ++v) {
        const std::size_t j = (v - begin) % kPlanarChunk;
        if (j == 0) {
            const float* const rows[3] = {in[0] + v, in[1] + v, in[2] + v};
            measure.values(rows, l1, l2, end - v < kPlanarChunk ? end - v : kPlanarChunk);
        }
        const double a = in[0][v], b = in[1][v], c = in[2][v];
        const float r = planarBelowFloor(a, b, c, floor) ? 0.0f : measure(l1[j], l2[j]);
        if (first) {
            best[v] = r;
            if (bestScale) bestScale[v] = scale;
            continue;
        }
        const float old = best[v];
        if (bestScale && r > old) bestScale[v] = scale;
        best[v] = isNan(old) || isNan(r) ? NAN : (old > r ? old : r);
    }
}

double planarSurveyRange(const float* const in[3], std::size_t begin, std::size_t end, SurveyKind kind,
                         const MeasureParams& params, double from, Isa isa) {
    const PlanarMeasure measure(VesselMeasure::Meijering, params, isa);
    double mine = from;
    double l1[kPlanarChunk], l2[kPlanarChunk];
    for (std::size_t v = begin; v < end; ++v) {
        const std::size_t j = (v - begin) % kPlanarChunk;
        if (j == 0 && kind != SurveyKind::Structureness) {
            const float* const rows[3] = {in[0] + v, in[1] + v, in[2] + v};
            measure.values(rows, l1, l2, end - v < kPlanarChunk ? end - v : kPlanarChunk);
        }
        const double a = in[0][v], b = in[1][v], c = in[2][v];
        if (planarBelowFloor(a, b, c, params.floor)) continue;
        if (kind == SurveyKind::Structureness) {
            // The Frobenius norm, sqrt(l1**2 + l2**2) without the eigenvalues
            // (as the 3-D survey's order of operations).
            mine = fmaxKeep(mine, std::sqrt(a * a + c * c + 2.0 * (b * b)));
            continue;
        }
        mine = fmaxKeep(mine, measure.planarMeijeringRaw(l1[j], l2[j]));
    }
    return mine;
}

constexpr std::size_t kPlanarWork = 40;

// Per-slot rows of the three components; each finished row in the kept range
// is folded (or surveyed) right away.
class PlanarRows final : public GaussianSink {
  public:
    PlanarRows(std::size_t nx, std::size_t keepBegin, std::size_t keepEnd) : nx_(nx), keepBegin_(keepBegin), keepEnd_(keepEnd) {}
    std::size_t workPerVoxel() const override { return kPlanarWork; }
    bool rowsAlone() const override { return true; }
    void prepare(unsigned slots) override {
        rows_.assign(std::size_t{slots} * 3 * nx_, 0.0f);
        largest_.assign(slots, 0.0);
    }
    void rowTargets(std::size_t, std::size_t, unsigned slot, float* out[]) override {
        for (int c = 0; c < 3; ++c) out[c] = rows_.data() + (std::size_t{slot} * 3 + c) * nx_;
    }
    void rowDone(std::size_t, std::size_t y, unsigned slot, float* const out[]) override {
        if (y < keepBegin_ || y >= keepEnd_) return;
        const float* const in[3] = {out[0], out[1], out[2]};
        const std::size_t at = (y - keepBegin_) * nx_;
        if (fold) {
            planarFoldRange(in, 0, nx_, best + at, bestScale ? bestScale + at : nullptr, *measure, floor, first, scale);
        } else {
            largest_[slot] = planarSurveyRange(in, 0, nx_, kind, *params, largest_[slot], isa);
        }
    }
    double largest() const {
        double all = 0.0;
        for (double v : largest_) all = fmaxKeep(all, v);
        return all;
    }
    // What the rows go into: a fold, or a survey.
    bool fold = true;
    float* best = nullptr;
    float* bestScale = nullptr;
    const PlanarMeasure* measure = nullptr;
    double floor = 0.0;
    bool first = true;
    float scale = 0.0f;
    SurveyKind kind = SurveyKind::Structureness;
    const MeasureParams* params = nullptr;
    Isa isa = Isa::Baseline;

  private:
    std::size_t nx_, keepBegin_, keepEnd_;
    std::vector<float> rows_;
    std::vector<double> largest_;
};

}  // namespace

void planarFold(const float* const in[3], std::size_t n, float* best, float* bestScale, VesselMeasure measure,
                const MeasureParams& params, bool first, float scale, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    const PlanarMeasure m(measure, params, options.isa);
    const unsigned threads = options.plain ? 1 : threadsFor(n * kPlanarWork, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            planarFoldRange(in, begin, end, best, bestScale, m, params.floor, first, scale);
        },
        options.control, Blocks{kPlanarWork, kChunk});
}

double planarSurvey(const float* const in[3], std::size_t n, SurveyKind kind, const MeasureParams& params,
                    const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    std::mutex lock;
    double largest = 0.0;
    const unsigned threads = options.plain ? 1 : threadsFor(n * kPlanarWork, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            const double mine = planarSurveyRange(in, begin, end, kind, params, 0.0, options.isa);
            const std::lock_guard<std::mutex> hold(lock);
            largest = fmaxKeep(largest, mine);
        },
        options.control, Blocks{kPlanarWork, kChunk});
    return largest;
}

bool planarPlanes(const float* in, Extents3 ext, std::size_t keepBegin, std::size_t keepEnd,
                  const GaussianKernelSet& kernels, float* best, float* bestScale, VesselMeasure measure,
                  const MeasureParams& params, bool first, float scale, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    const PlanarMeasure m(measure, params, options.isa);
    PlanarRows sink(ext.nx, keepBegin, keepEnd);
    sink.best = best;
    sink.bestScale = bestScale;
    sink.measure = &m;
    sink.floor = params.floor;
    sink.first = first;
    sink.scale = scale;
    return gaussianPlanes(in, ext, 0, ext.nz, kPlanarHessianOrders, kernels, options, sink);
}

double planarSurveyPlanes(const float* in, Extents3 ext, std::size_t keepBegin, std::size_t keepEnd,
                          const GaussianKernelSet& kernels, SurveyKind kind, const MeasureParams& params,
                          const EngineOptions& options, bool& done) {
    const DefaultFloatingPoint environment;
    PlanarRows sink(ext.nx, keepBegin, keepEnd);
    sink.isa = options.isa;
    sink.fold = false;
    sink.kind = kind;
    sink.params = &params;
    done = gaussianPlanes(in, ext, 0, ext.nz, kPlanarHessianOrders, kernels, options, sink);
    return sink.largest();
}

void portableMathArray(int which, const double* x, double* out, std::size_t n) {
    const DefaultFloatingPoint environment;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = which == 0 ? portableExp(x[i]) : which == 1 ? portableExpm1(x[i]) : portableCbrt(x[i]);
}

}  // namespace vk

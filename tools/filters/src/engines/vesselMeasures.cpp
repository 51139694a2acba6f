// The fused vesselness measures (vesselMeasures.h): the eigenvalues of a chunk
// of voxels from the Hessian's eigen-solver into scratch memory on the stack,
// then the measure and the running maximum voxel by voxel.
//
// Compiled once, for baseline x86-64, with -ffp-contract=off: the measures'
// double arithmetic and portableMath.h run the same code on every machine.
// The eigenvalues come from hessianEigen, whose lane-parallel solver (on the
// instruction set of the options) gives the same bits on each.
#include "vesselMeasures.h"

#include <array>
#include <cmath>
#include <mutex>
#include <type_traits>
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
// voxkit._kernels.tensor holds the same screens in NumPy.

// The measures (vesselMeasures.h), each with its 3-D form, from the
// eigenvalues A >= B >= C (hessianEigen's order) in double, and its 2-D form,
// from the closed-form eigenvalues l1 >= l2 of a 2-D image (planarEigen). The
// 3-D forms reproduce their NumPy counterparts in voxkit/_kernels/measures.py
// operation for operation; NaN wherever an eigenvalue is NaN. screen() says
// how many eigenvalues must be > 0 for a response other than +0 (0: no
// screen).

// Meijering's raw responses in double: the mixture of largest magnitude,
// at least 0.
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

inline double planarMeijeringRaw(double l1, double l2, double a) {
    const double first = l1 + a * l2;
    const double second = l2 + a * l1;
    return atLeastZero(magnitude(second) > magnitude(first) ? second : first);
}

// The eigenvalues A >= B >= C by magnitude, |l1| <= |l2| <= |l3|: ascending
// (C, B, A), then a stable sort by magnitude, so that of equal magnitudes the
// smaller value stays first (voxkit._kernels.measures._by_magnitude).
inline void byMagnitude(double A, double B, double C, double& l1, double& l2, double& l3) {
    double l[3] = {C, B, A};
    if (magnitude(l[0]) > magnitude(l[1])) std::swap(l[0], l[1]);
    if (magnitude(l[1]) > magnitude(l[2])) {
        std::swap(l[1], l[2]);
        if (magnitude(l[0]) > magnitude(l[1])) std::swap(l[0], l[1]);
    }
    l1 = l[0];
    l2 = l[1];
    l3 = l[2];
}

// The 2-D eigenvalues l1 >= l2 by magnitude, |small| <= |large|: of equal
// magnitudes the smaller value first.
inline void planarByMagnitude(double l1, double l2, double& small, double& large) {
    const bool swap = magnitude(l2) > magnitude(l1);
    small = swap ? l1 : l2;
    large = swap ? l2 : l1;
}

// ---- The direction ---------------------------------------------------------
// The structure's axis at the best scale (vesselMeasures.h): the eigenvector
// of the eigenvalue of smallest magnitude, normalised in double, rounded to
// float32, then its component of largest magnitude made positive (the first
// axis on a tie, decided on the rounded values, so that the rule holds for
// what is returned) and its zeros +0.

// Which of A, B, C (0, 1, 2) has the smallest magnitude: the first of C, B,
// A of that magnitude (byMagnitude's l1).
inline int smallestMagnitude(double A, double B, double C) {
    int e = 2;
    double least = magnitude(C);
    if (magnitude(B) < least) {
        e = 1;
        least = magnitude(B);
    }
    if (magnitude(A) < least) e = 0;
    return e;
}

// d (N components, not all 0) as the unit direction with the sign rule into
// out[i][v]; NaN components stay NaN.
template <int N>
void storeDirection(const double (&d)[N], float* const* out, std::size_t v) {
    double norm2 = 0.0;
    for (int i = 0; i < N; ++i) norm2 += d[i] * d[i];
    const double norm = std::sqrt(norm2);
    float f[N];
    for (int i = 0; i < N; ++i) f[i] = static_cast<float>(d[i] / norm);
    int lead = 0;
    for (int i = 1; i < N; ++i)
        if (std::fabs(f[i]) > std::fabs(f[lead])) lead = i;
    const bool flip = f[lead] < 0.0f;
    for (int i = 0; i < N; ++i) out[i][v] = (flip ? -f[i] : f[i]) + 0.0f;
}

// Every component of voxel v's direction set to `value` (0 or NaN).
template <int N>
void fillDirection(float* const* out, std::size_t v, float value) {
    for (int i = 0; i < N; ++i) out[i][v] = value;
}

// The eigenvector (y, x) of the eigenvalue of smaller magnitude of [[a, b],
// [b, c]] (a 2-D image's hyy, hxy, hxx; of equal magnitudes the smaller
// value, planarByMagnitude's), not normalised: with d = (a - c) / 2 and r =
// sqrt(d*d + b*b), the eigenvector of l1 = m + r is (d + r, b) for d >= 0 and
// (b, r - d) otherwise (sums of non-negative terms, as
// voxkit._kernels.planar.eigen64 computes it), (1, 0) where r = 0; that of
// l2 is it turned by a right angle, (-v1x, v1y).
inline void planarVector(double a, double b, double c, bool ofLarger, double (&v)[2]) {
    const double d = (a - c) / 2.0;
    const double r = std::sqrt(d * d + b * b);
    double v1[2] = {1.0, 0.0};
    if (!(r == 0.0)) {
        v1[0] = d >= 0.0 ? d + r : b;
        v1[1] = d >= 0.0 ? b : r - d;
    }
    v[0] = ofLarger ? v1[0] : -v1[1];
    v[1] = ofLarger ? v1[1] : v1[0];
}

// The running maximum of one voxel, its scale and whether it takes this
// scale's direction (vesselnessFold's rule): first, best = r, where r > 0;
// otherwise where r > best. Fills the direction with 0 where the first scale's
// r is not > 0 and with NaN where r is NaN.
template <int N>
inline bool foldVoxel(float* best, float* bestScale, float* const* direction, std::size_t v, float r, bool first,
                      float scale) {
    if (first) {
        best[v] = r;
        if (bestScale) bestScale[v] = scale;
        const bool take = r > 0.0f;
        if (direction && !take) fillDirection<N>(direction, v, isNan(r) ? NAN : 0.0f);
        return take;
    }
    const float b = best[v];
    const bool take = r > b;
    if (bestScale && take) bestScale[v] = scale;
    if (direction && isNan(r) && !isNan(b)) fillDirection<N>(direction, v, NAN);
    // numpy.maximum(best, r): NaN from either side, r on a tie.
    best[v] = isNan(b) || isNan(r) ? NAN : (b > r ? b : r);
    return take;
}

// Jerman's response from the eigenvalues of middle (l2) and largest (l3)
// magnitude and the scale's threshold (tau times its largest l3, >= 0): the
// regularised l3, rho = l3 above the threshold, the threshold where 0 < l3
// <= threshold, 0 where l3 <= 0; then 0 unless l2 > 0 and rho > 0, 1 where
// l2 >= rho / 2 > 0, else l2^2 (rho - l2) (3 / (l2 + rho))^3, the cube as two
// products (voxkit._kernels.measures.jerman_measure, operation for operation).
inline double jermanResponse(double l2, double l3, double threshold) {
    const double rho = l3 > threshold ? l3 : l3 > 0.0 ? threshold : 0.0;
    if (!(l2 > 0.0 && rho > 0.0)) return 0.0;
    const double half = rho / 2.0;
    if (half > 0.0 && l2 >= half) return 1.0;
    const double q = 3.0 / (l2 + rho);
    return l2 * l2 * (rho - l2) * (q * q * q);
}

struct Frangi {
    static constexpr const char* kName = "frangi";
    static constexpr std::array<MeasureParam, 3> kParams{{{"alpha", ParamCheck::Positive, &MeasureParams::alpha},
                                                          {"beta", ParamCheck::Positive, &MeasureParams::beta},
                                                          {"gamma", ParamCheck::Positive, &MeasureParams::gamma}}};
    static constexpr const char* kPlanarForm = "frangi without Ra";
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{2, false, 0.0, p.floor}; }
    double twoAlpha2, twoBeta2, gamma2;
    explicit Frangi(const MeasureParams& p)
        : twoAlpha2(2.0 * p.alpha * p.alpha), twoBeta2(2.0 * p.beta * p.beta), gamma2(p.gamma * p.gamma) {}
    float volume(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        double l1, l2, l3;
        byMagnitude(A, B, C, l1, l2, l3);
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
    float planar(double l1, double l2) const {
        if (isNan(l1) || isNan(l2)) return NAN;
        double s1, s2;
        planarByMagnitude(l1, l2, s1, s2);
        if (!(s2 > 0.0)) return 0.0f;
        const double q = s1 / s2;
        const double rb2 = q * q;
        const double ss = s1 * s1 + s2 * s2;
        double out = portableExp(-rb2 / twoBeta2);
        out *= -portableExpm1(-(ss / gamma2) / 2.0);
        return static_cast<float>(out);
    }
};

struct Sato {
    static constexpr const char* kName = "sato";
    static constexpr std::array<MeasureParam, 0> kParams{};
    static constexpr const char* kPlanarForm = "sato the largest eigenvalue";
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{2, false, 0.0, p.floor}; }
    explicit Sato(const MeasureParams&) {}
    float volume(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        return static_cast<float>(std::sqrt(atLeastZero(A) * atLeastZero(B)));
    }
    float planar(double l1, double l2) const {
        if (isNan(l1) || isNan(l2)) return NAN;
        return static_cast<float>(atLeastZero(l1));
    }
};

struct Meijering {
    static constexpr const char* kName = "meijering";
    static constexpr std::array<MeasureParam, 2> kParams{{{"a", ParamCheck::Finite, &MeasureParams::a},
                                                          {"divisor", ParamCheck::AboveZero, &MeasureParams::divisor}}};
    static constexpr const char* kPlanarForm = "meijering's mixture of two";
    // Only for a < 1, which keeps the mixtures in the eigenvalues' order.
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{0, p.a < 1.0, p.a, p.floor}; }
    double a;
    double divisor;  // float32, as the NumPy path's per-scale maximum
    explicit Meijering(const MeasureParams& p) : a(p.a), divisor(static_cast<float>(p.divisor)) {}
    // The raw response rounded to float32, divided by the divisor: a float32
    // division, computed in double and rounded once (the same bits: double
    // holds more than twice float32's precision).
    float volume(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        const double raw = static_cast<float>(meijeringRaw(A, B, C, a));
        return static_cast<float>(raw / divisor);
    }
    float planar(double l1, double l2) const {
        if (isNan(l1) || isNan(l2)) return NAN;
        const double raw = static_cast<float>(planarMeijeringRaw(l1, l2, a));
        return static_cast<float>(raw / divisor);
    }
};

struct Blobness {
    static constexpr const char* kName = "blobness";
    static constexpr std::array<MeasureParam, 0> kParams{};
    static constexpr const char* kPlanarForm = "blobness sqrt(l1 l2) where both are positive";
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{3, false, 0.0, p.floor}; }
    explicit Blobness(const MeasureParams&) {}
    float volume(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        return C > 0.0 ? static_cast<float>(portableCbrt(A * B * C)) : 0.0f;
    }
    float planar(double l1, double l2) const {
        if (isNan(l1) || isNan(l2)) return NAN;
        return l2 > 0.0 ? static_cast<float>(std::sqrt(l1 * l2)) : 0.0f;
    }
};

// Jerman et al. (IEEE TMI 2016): in 3-D the eigenvalue of largest magnitude
// regularised, against the middle one; in 2-D the paper's 2-D form, the
// eigenvalue of larger magnitude regularised against itself.
struct Jerman {
    static constexpr const char* kName = "jerman";
    static constexpr std::array<MeasureParam, 1> kParams{
        {{"threshold", ParamCheck::AtLeastZero, &MeasureParams::threshold}}};
    static constexpr const char* kPlanarForm = "jerman the larger-magnitude eigenvalue against its regularised self";
    static ScreenRule screen(const MeasureParams& p) { return ScreenRule{2, false, 0.0, p.floor}; }
    double threshold;
    explicit Jerman(const MeasureParams& p) : threshold(p.threshold) {}
    float volume(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        double l1, l2, l3;
        byMagnitude(A, B, C, l1, l2, l3);
        return static_cast<float>(jermanResponse(l2, l3, threshold));
    }
    float planar(double l1, double l2) const {
        if (isNan(l1) || isNan(l2)) return NAN;
        double small, large;
        planarByMagnitude(l1, l2, small, large);
        return static_cast<float>(jermanResponse(large, large, threshold));
    }
};

// Both forms, for every measure of the list: without them a measure does not
// compile (the dispatch below would not either).
template <class M, class = void>
struct HasVolumeForm : std::false_type {};
template <class M>
struct HasVolumeForm<M, std::void_t<decltype(std::declval<const M&>().volume(0.0, 0.0, 0.0))>> : std::true_type {};
template <class M, class = void>
struct HasPlanarForm : std::false_type {};
template <class M>
struct HasPlanarForm<M, std::void_t<decltype(std::declval<const M&>().planar(0.0, 0.0))>> : std::true_type {};
#define VK_MEASURE_FORMS(Measure)                                                                     \
    static_assert(HasVolumeForm<Measure>::value, #Measure ": a measure needs its 3-D form, "          \
                                                          "float volume(double A, double B, double C) const"); \
    static_assert(HasPlanarForm<Measure>::value, #Measure ": a measure needs its 2-D form, "          \
                                                          "float planar(double l1, double l2) const");
VK_VESSEL_MEASURES(VK_MEASURE_FORMS)
#undef VK_MEASURE_FORMS

template <class Measure>
struct MeasureTag {
    using type = Measure;
};

// call(MeasureTag<M>{}) for the measure named: one case per measure of the
// list.
template <class Result, class Call>
Result withMeasure(VesselMeasure measure, const Call& call) {
    switch (measure) {
#define VK_MEASURE_CASE(Measure) \
    case VesselMeasure::Measure: \
        return call(MeasureTag<Measure>{});
        VK_VESSEL_MEASURES(VK_MEASURE_CASE)
#undef VK_MEASURE_CASE
    }
    return Result();
}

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
// solver), and values(index, A, B, C, count, vectors) receives each chunk:
// voxel index[m] has the eigenvalues A[m] >= B[m] >= C[m], and component axis
// (z, y, x) of the unit eigenvector of eigenvalue e (A, B, C) is
// vectors[3 * e + axis][m]. Voxels for which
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
    const float* vectors[9];
    for (int e = 0; e < 3; ++e)
        for (int axis = 0; axis < 3; ++axis) vectors[3 * e + axis] = scratch[eigenvectorOutput(e, axis)];
    const auto flush = [&] {
        eigenvalues(gatheredIn, 0, count, scratch, solver);
        values(index, scratch[eigenvalueOutput(0)], scratch[eigenvalueOutput(1)], scratch[eigenvalueOutput(2)],
               count, vectors);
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
    float* const* direction = arrays.direction[0] ? arrays.direction : nullptr;
    // A screened voxel's +0 never takes a direction (the maximum is >= 0).
    screenedEigenvalues(
        arrays.in, begin, end, rule, solver,
        [&](std::size_t v) { foldVoxel<3>(best, bestScale, direction, v, 0.0f, first, scale); },
        [&](const std::size_t* index, const float* A, const float* B, const float* C, std::size_t count,
            const float* const* vectors) {
            for (std::size_t m = 0; m < count; ++m) {
                const std::size_t v = index[m];
                if (!foldVoxel<3>(best, bestScale, direction, v, measure.volume(A[m], B[m], C[m]), first, scale) ||
                    !direction)
                    continue;
                const int e = smallestMagnitude(A[m], B[m], C[m]);
                const double d[3] = {vectors[3 * e][m], vectors[3 * e + 1][m], vectors[3 * e + 2][m]};
                storeDirection(d, direction, v);
            }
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

// Jerman's survey value: l3 of byMagnitude, NaN wherever an eigenvalue is.
inline double largestMagnitude(double A, double B, double C) {
    if (isNan(A) || isNan(B) || isNan(C)) return NAN;
    double l1, l2, l3;
    byMagnitude(A, B, C, l1, l2, l3);
    return l3;
}

}  // namespace

void vesselnessFold(const FoldArrays& arrays, std::size_t n, VesselMeasure measure, const MeasureParams& params,
                    bool first, float scale, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    withMeasure<void>(measure, [&](auto tag) {
        foldAll<typename decltype(tag)::type>(arrays, n, params, first, scale, options);
    });
}

namespace {

// The Frobenius norm of voxel v, in double (the order of operations of
// voxkit._kernels.tensor.frobenius).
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
    if (kind == SurveyKind::Jerman) {
        // The eigenvalue of largest magnitude is at most the norm of the
        // exact ones in magnitude, up to the same roundings as below; only
        // a voxel with a positive eigenvalue can raise the maximum from 0.
        screenedEigenvalues(
            in, begin, end, ScreenRule{1, false, 0.0, params.floor}, solver, [](std::size_t) {},
            [&](const std::size_t*, const float* A, const float* B, const float* C, std::size_t count,
                const float* const*) {
                for (std::size_t m = 0; m < count; ++m) mine = fmaxKeep(mine, largestMagnitude(A[m], B[m], C[m]));
            },
            [&](std::size_t v) { return frobenius(in, v) * (1.0 + 0x1p-20) + 0x1p-140 <= mine; });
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
        [&](const std::size_t*, const float* A, const float* B, const float* C, std::size_t count,
            const float* const*) {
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
               bool first, float scale, const EngineOptions& solver, float* const* direction)
        : SlotPlanes(ny, nx), zBegin_(zBegin), best_(best), bestScale_(bestScale), measure_(params),
          rule_(Measure::screen(params)), first_(first), scale_(scale), solver_(solver) {
        for (int c = 0; c < 3; ++c) direction_[c] = direction ? direction[c] : nullptr;
    }
    std::size_t workPerVoxel() const override { return kWorkPerVoxel; }
    void planeDone(std::size_t z, unsigned slot) override {
        const std::size_t offset = (z - zBegin_) * plane_;
        FoldArrays arrays;
        for (int c = 0; c < kHessianInputs; ++c) arrays.in[c] = planes(slot) + c * plane_;
        arrays.best = best_ + offset;
        arrays.bestScale = bestScale_ ? bestScale_ + offset : nullptr;
        for (int c = 0; c < 3; ++c) arrays.direction[c] = direction_[c] ? direction_[c] + offset : nullptr;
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
    float* direction_[3];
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
                    bool first, float scale, const EngineOptions& options, float* const* direction) {
    FoldPlanes<Measure> sink(ext.ny, ext.nx, zBegin, best, bestScale, params, first, scale, chunkOptions(options),
                             direction);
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
                      const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                      float* const* direction) {
    const DefaultFloatingPoint environment;
    return withMeasure<bool>(measure, [&](auto tag) {
        return foldPlanesWith<typename decltype(tag)::type>(in, ext, zBegin, zEnd, kernels, best, bestScale, params,
                                                            first, scale, options, direction);
    });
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
// (planarValues64: the closed form's eigenvalues l1 >= l2 of [[a, b], [b, c]]
// in double, vesselMeasures.h, the same operations on every instruction set).
constexpr std::size_t kPlanarChunk = 256;

inline bool planarBelowFloor(double a, double b, double c, double floor) {
    return floor > 0.0 && std::fabs(a) <= floor && std::fabs(b) <= floor && std::fabs(c) <= floor;
}

// Pixels [begin, end) of the three components folded into best / bestScale,
// as vesselnessFold folds.
template <class Measure>
void planarFoldRange(const float* const in[3], std::size_t begin, std::size_t end, float* best, float* bestScale,
                     const Measure& measure, PlanarValues64* values, double floor, bool first, float scale,
                     float* const* direction) {
    double l1[kPlanarChunk], l2[kPlanarChunk];
    for (std::size_t v = begin; v < end; ++v) {
        const std::size_t j = (v - begin) % kPlanarChunk;
        if (j == 0) {
            const float* const rows[3] = {in[0] + v, in[1] + v, in[2] + v};
            values(rows, l1, l2, end - v < kPlanarChunk ? end - v : kPlanarChunk);
        }
        const double a = in[0][v], b = in[1][v], c = in[2][v];
        const float r = planarBelowFloor(a, b, c, floor) ? 0.0f : measure.planar(l1[j], l2[j]);
        if (!foldVoxel<2>(best, bestScale, direction, v, r, first, scale) || !direction) continue;
        // l1 is the one of smaller magnitude where planarByMagnitude swaps them.
        double d[2];
        planarVector(a, b, c, magnitude(l2[j]) > magnitude(l1[j]), d);
        storeDirection(d, direction, v);
    }
}

double planarSurveyRange(const float* const in[3], std::size_t begin, std::size_t end, SurveyKind kind,
                         const MeasureParams& params, double from, PlanarValues64* values) {
    double mine = from;
    double l1[kPlanarChunk], l2[kPlanarChunk];
    for (std::size_t v = begin; v < end; ++v) {
        const std::size_t j = (v - begin) % kPlanarChunk;
        if (j == 0 && kind != SurveyKind::Structureness) {
            const float* const rows[3] = {in[0] + v, in[1] + v, in[2] + v};
            values(rows, l1, l2, end - v < kPlanarChunk ? end - v : kPlanarChunk);
        }
        const double a = in[0][v], b = in[1][v], c = in[2][v];
        if (planarBelowFloor(a, b, c, params.floor)) continue;
        if (kind == SurveyKind::Structureness) {
            // The Frobenius norm, sqrt(l1**2 + l2**2) without the eigenvalues
            // (as the 3-D survey's order of operations).
            mine = fmaxKeep(mine, std::sqrt(a * a + c * c + 2.0 * (b * b)));
            continue;
        }
        if (kind == SurveyKind::Jerman) {
            double small, large;
            planarByMagnitude(l1[j], l2[j], small, large);
            if (!isNan(small)) mine = fmaxKeep(mine, large);
            continue;
        }
        mine = fmaxKeep(mine, planarMeijeringRaw(l1[j], l2[j], params.a));
    }
    return mine;
}

constexpr std::size_t kPlanarWork = 40;

// Per-slot rows of the three components; each finished row in the kept range
// goes to keep() right away.
class PlanarRows : public GaussianSink {
  public:
    PlanarRows(std::size_t nx, std::size_t keepBegin, std::size_t keepEnd) : nx_(nx), keepBegin_(keepBegin), keepEnd_(keepEnd) {}
    std::size_t workPerVoxel() const override { return kPlanarWork; }
    // A plane alone: its rows go to the threads in bands.
    bool rowsAlone() const override { return true; }
    void prepare(unsigned slots) override { rows_.assign(std::size_t{slots} * 3 * nx_, 0.0f); }
    void rowTargets(std::size_t, std::size_t, unsigned slot, float* out[]) override {
        for (int c = 0; c < 3; ++c) out[c] = rows_.data() + (std::size_t{slot} * 3 + c) * nx_;
    }
    void rowDone(std::size_t, std::size_t y, unsigned slot, float* const out[]) override {
        if (y < keepBegin_ || y >= keepEnd_) return;
        const float* const in[3] = {out[0], out[1], out[2]};
        keep(in, (y - keepBegin_) * nx_, slot);
    }

  protected:
    // Row `in` (nx_ pixels) of the kept range, at offset `at` of the kept rows.
    virtual void keep(const float* const in[3], std::size_t at, unsigned slot) = 0;
    std::size_t nx_;

  private:
    std::size_t keepBegin_, keepEnd_;
    std::vector<float> rows_;
};

template <class Measure>
class PlanarFoldRows final : public PlanarRows {
  public:
    PlanarFoldRows(std::size_t nx, std::size_t keepBegin, std::size_t keepEnd, float* best, float* bestScale,
                   const MeasureParams& params, bool first, float scale, Isa isa, float* const* direction)
        : PlanarRows(nx, keepBegin, keepEnd), best_(best), bestScale_(bestScale), measure_(params),
          values_(VK_DISPATCH(planarValues64, isa)), floor_(params.floor), first_(first), scale_(scale) {
        for (int c = 0; c < 2; ++c) direction_[c] = direction ? direction[c] : nullptr;
    }

  private:
    void keep(const float* const in[3], std::size_t at, unsigned) override {
        float* direction[2] = {direction_[0] ? direction_[0] + at : nullptr, direction_[1] ? direction_[1] + at : nullptr};
        planarFoldRange(in, 0, nx_, best_ + at, bestScale_ ? bestScale_ + at : nullptr, measure_, values_, floor_,
                        first_, scale_, direction_[0] ? direction : nullptr);
    }
    float* best_;
    float* bestScale_;
    Measure measure_;
    PlanarValues64* values_;
    double floor_;
    bool first_;
    float scale_;
    float* direction_[2];
};

class PlanarSurveyRows final : public PlanarRows {
  public:
    PlanarSurveyRows(std::size_t nx, std::size_t keepBegin, std::size_t keepEnd, SurveyKind kind,
                     const MeasureParams& params, Isa isa)
        : PlanarRows(nx, keepBegin, keepEnd), kind_(kind), params_(params), values_(VK_DISPATCH(planarValues64, isa)) {}
    void prepare(unsigned slots) override {
        PlanarRows::prepare(slots);
        largest_.assign(slots, 0.0);
    }
    double largest() const {
        double all = 0.0;
        for (double v : largest_) all = fmaxKeep(all, v);
        return all;
    }

  private:
    void keep(const float* const in[3], std::size_t, unsigned slot) override {
        largest_[slot] = planarSurveyRange(in, 0, nx_, kind_, params_, largest_[slot], values_);
    }
    SurveyKind kind_;
    MeasureParams params_;
    PlanarValues64* values_;
    std::vector<double> largest_;
};

template <class Measure>
void planarFoldAll(const float* const in[3], std::size_t n, float* best, float* bestScale,
                   const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                   float* const* direction) {
    const Measure measure(params);
    PlanarValues64* values = VK_DISPATCH(planarValues64, options.isa);
    const unsigned threads = options.plain ? 1 : threadsFor(n * kPlanarWork, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            planarFoldRange(in, begin, end, best, bestScale, measure, values, params.floor, first, scale, direction);
        },
        options.control, Blocks{kPlanarWork, kChunk});
}

}  // namespace

#define VK_MEASURE_INFO(Measure) \
    {VesselMeasure::Measure, Measure::kName, Measure::kParams.data(), Measure::kParams.size(), Measure::kPlanarForm},
const MeasureInfo kMeasureTable[kMeasureCount] = {VK_VESSEL_MEASURES(VK_MEASURE_INFO)};
#undef VK_MEASURE_INFO

void planarFold(const float* const in[3], std::size_t n, float* best, float* bestScale, VesselMeasure measure,
                const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                float* const* direction) {
    const DefaultFloatingPoint environment;
    withMeasure<void>(measure, [&](auto tag) {
        planarFoldAll<typename decltype(tag)::type>(in, n, best, bestScale, params, first, scale, options, direction);
    });
}

double planarSurvey(const float* const in[3], std::size_t n, SurveyKind kind, const MeasureParams& params,
                    const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    std::mutex lock;
    double largest = 0.0;
    PlanarValues64* values = VK_DISPATCH(planarValues64, options.isa);
    const unsigned threads = options.plain ? 1 : threadsFor(n * kPlanarWork, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            const double mine = planarSurveyRange(in, begin, end, kind, params, 0.0, values);
            const std::lock_guard<std::mutex> hold(lock);
            largest = fmaxKeep(largest, mine);
        },
        options.control, Blocks{kPlanarWork, kChunk});
    return largest;
}

bool planarPlanes(const float* in, Extents3 ext, std::size_t keepBegin, std::size_t keepEnd,
                  const GaussianKernelSet& kernels, float* best, float* bestScale, VesselMeasure measure,
                  const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                  float* const* direction) {
    const DefaultFloatingPoint environment;
    return withMeasure<bool>(measure, [&](auto tag) {
        PlanarFoldRows<typename decltype(tag)::type> sink(ext.nx, keepBegin, keepEnd, best, bestScale, params, first,
                                                          scale, options.isa, direction);
        return gaussianPlanes(in, ext, 0, ext.nz, kPlanarHessianOrders, kernels, options, sink);
    });
}

double planarSurveyPlanes(const float* in, Extents3 ext, std::size_t keepBegin, std::size_t keepEnd,
                          const GaussianKernelSet& kernels, SurveyKind kind, const MeasureParams& params,
                          const EngineOptions& options, bool& done) {
    const DefaultFloatingPoint environment;
    PlanarSurveyRows sink(ext.nx, keepBegin, keepEnd, kind, params, options.isa);
    done = gaussianPlanes(in, ext, 0, ext.nz, kPlanarHessianOrders, kernels, options, sink);
    return sink.largest();
}

void portableMathArray(int which, const double* x, double* out, std::size_t n) {
    const DefaultFloatingPoint environment;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = which == 0 ? portableExp(x[i]) : which == 1 ? portableExpm1(x[i]) : portableCbrt(x[i]);
}

}  // namespace vk

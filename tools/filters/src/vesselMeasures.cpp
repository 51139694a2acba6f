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

#include "fpEnvironment.h"
#include "hessianLanes.h"
#include "kernels.h"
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

// The measures, from the eigenvalues A >= B >= C (hessianEigen's order) in
// double. Each reproduces its NumPy counterpart in _vesselness.py operation
// for operation; NaN wherever an eigenvalue is NaN.

struct Frangi {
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
    explicit Blobness(const MeasureParams&) {}
    float operator()(double A, double B, double C) const {
        if (isNan(A) || isNan(B) || isNan(C)) return NAN;
        return C > 0.0 ? static_cast<float>(portableCbrt(A * B * C)) : 0.0f;
    }
};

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

template <class Measure>
void foldRange(const FoldArrays& arrays, std::size_t begin, std::size_t end, const Measure& measure, bool first,
               float scale, const EngineOptions& solver) {
    alignas(64) float scratch[kHessianOutputs][kChunk];
    for (std::size_t n = begin; n < end; n += kChunk) {
        const std::size_t count = end - n < kChunk ? end - n : kChunk;
        eigenvalues(arrays.in, n, count, scratch, solver);
        float* best = arrays.best + n;
        float* bestScale = arrays.bestScale ? arrays.bestScale + n : nullptr;
        const float* A = scratch[eigenvalueOutput(0)];
        const float* B = scratch[eigenvalueOutput(1)];
        const float* C = scratch[eigenvalueOutput(2)];
        if (first) {
            for (std::size_t m = 0; m < count; ++m) best[m] = measure(A[m], B[m], C[m]);
            if (bestScale)
                for (std::size_t m = 0; m < count; ++m) bestScale[m] = scale;
            continue;
        }
        for (std::size_t m = 0; m < count; ++m) {
            const float r = measure(A[m], B[m], C[m]);
            const float b = best[m];
            if (bestScale && r > b) bestScale[m] = scale;
            // numpy.maximum(best, r): NaN from either side, r on a tie.
            best[m] = isNan(b) || isNan(r) ? NAN : (b > r ? b : r);
        }
    }
}

template <class Measure>
void foldAll(const FoldArrays& arrays, std::size_t n, const MeasureParams& params, bool first, float scale,
             const EngineOptions& options) {
    const Measure measure(params);
    const EngineOptions solver = chunkOptions(options);
    const unsigned threads = options.plain ? 1 : threadsFor(n * kWorkPerVoxel, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) { foldRange(arrays, begin, end, measure, first, scale, solver); },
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

double vesselnessSurvey(const float* const in[kHessianInputs], std::size_t n, SurveyKind kind,
                        const MeasureParams& params, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    const EngineOptions solver = chunkOptions(options);
    std::mutex lock;
    double largest = 0.0;
    const bool norm = kind == SurveyKind::Structureness;
    const std::size_t work = norm ? 4 : kWorkPerVoxel;
    const unsigned threads = options.plain ? 1 : threadsFor(n * work, options.threads);
    parallelFor(
        n, threads,
        [&](std::size_t begin, std::size_t end) {
            double mine = 0.0;
            if (norm) {
                for (std::size_t v = begin; v < end; ++v) {
                    const double zz = in[kHzz][v], yz = in[kHyz][v], yy = in[kHyy][v];
                    const double xz = in[kHxz][v], xy = in[kHxy][v], xx = in[kHxx][v];
                    // _tensor.frobenius's order of operations.
                    const double s = std::sqrt(zz * zz + yy * yy + xx * xx + 2.0 * (yz * yz + xz * xz + xy * xy));
                    mine = fmaxKeep(mine, s);
                }
            } else {
                alignas(64) float scratch[kHessianOutputs][kChunk];
                for (std::size_t v = begin; v < end; v += kChunk) {
                    const std::size_t count = end - v < kChunk ? end - v : kChunk;
                    eigenvalues(in, v, count, scratch, solver);
                    for (std::size_t m = 0; m < count; ++m)
                        mine = fmaxKeep(mine, meijeringRaw(scratch[0][m], scratch[1][m], scratch[2][m], params.a));
                }
            }
            const std::lock_guard<std::mutex> hold(lock);
            largest = fmaxKeep(largest, mine);
        },
        options.control, Blocks{work, kChunk});
    return largest;
}

void portableMathArray(int which, const double* x, double* out, std::size_t n) {
    const DefaultFloatingPoint environment;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = which == 0 ? portableExp(x[i]) : which == 1 ? portableExpm1(x[i]) : portableCbrt(x[i]);
}

}  // namespace vk

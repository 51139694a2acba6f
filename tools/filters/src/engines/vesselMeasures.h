// The vesselness and blob measures of voxkit on a block of normalised Hessian
// components, fused with the eigen-analysis and the running maximum over the
// scales: one pass over the block, nothing the block's size allocated.
// Plain C++, no Python.
//
// Per voxel the eigenvalues are those of hessianEigen (kernels.h), the same
// bits, in double; the measure is computed in double with the operations, in
// the order, of voxkit's NumPy measures (python/voxkit/_kernels/measures.py),
// the transcendental functions from portableMath.h, and rounded once to
// float32.
#pragma once

#include <cstddef>

#include "engine.h"
#include "gaussianEngine.h"
#include "hessianLayout.h"

namespace vk {

// ---- The measures ----------------------------------------------------------
// A measure is one struct in vesselMeasures.cpp with both of its forms:
//
//   static constexpr const char* kName;      the name voxkit passes (measure=)
//   static constexpr std::array<MeasureParam, N> kParams;   what params holds
//   static constexpr const char* kPlanarForm;  its 2-D form, for the docstrings
//   static ScreenRule screen(const MeasureParams&);  the voxels that skip the solver
//   explicit M(const MeasureParams&);
//   float volume(double A, double B, double C) const;  3-D: eigenvalues A >= B >= C
//   float planar(double l1, double l2) const;          2-D: eigenvalues l1 >= l2
//
// VK_VESSEL_MEASURES lists them once, in the order Python lists them; the
// list makes VesselMeasure, kMeasureTable (the binding's names and parameter
// checks) and the dispatch of every fold, 3-D and 2-D, so a measure without
// either form does not compile.
#define VK_VESSEL_MEASURES(X) X(Frangi) X(Sato) X(Meijering) X(Blobness) X(Jerman)

enum class VesselMeasure {
#define VK_MEASURE_ENUMERATOR(Measure) Measure,
    VK_VESSEL_MEASURES(VK_MEASURE_ENUMERATOR)
#undef VK_MEASURE_ENUMERATOR
};

#define VK_MEASURE_COUNT(Measure) +1
constexpr std::size_t kMeasureCount = 0 VK_VESSEL_MEASURES(VK_MEASURE_COUNT);
#undef VK_MEASURE_COUNT

// The parameters of a measure: Frangi (alpha, beta, gamma), Meijering (a) and
// the divisor of its raw response, Jerman the threshold of its regularised
// eigenvalue (tau times the scale's largest eigenvalue of largest magnitude;
// voxkit checks tau); Sato and Blobness have none. The binding checks them
// (each measure's kParams): alpha, beta, gamma finite and > 0, a finite,
// divisor > 0, threshold >= 0.
struct MeasureParams {
    double alpha = 0.5, beta = 0.5, gamma = 1.0;
    double a = 0.25;
    double divisor = 1.0;
    double threshold = 0.0;
    // The noise floor: a voxel whose six components are all within it in
    // magnitude responds +0 and is left out of the surveys (0: off; an
    // all-zero matrix responds +0 under every measure anyway). The caller
    // checks it: finite and >= 0.
    double floor = 0.0;
};

// How the binding checks a parameter before any call here: Positive, finite
// and > 0; Finite; AboveZero, > 0 (infinity allowed); AtLeastZero, >= 0
// (infinity allowed).
enum class ParamCheck { Positive, Finite, AboveZero, AtLeastZero };

// One number of a measure's params: its name, its check, where it goes.
struct MeasureParam {
    const char* name;
    ParamCheck check;
    double MeasureParams::*field;
};

// A measure as the binding sees it: its enumerator, its name, its params in
// order and its 2-D form in words.
struct MeasureInfo {
    VesselMeasure measure;
    const char* name;
    const MeasureParam* params;
    std::size_t paramCount;
    const char* planarForm;
};

// Every measure of VK_VESSEL_MEASURES, in the list's order.
extern const MeasureInfo kMeasureTable[kMeasureCount];

// What one fold reads and writes: the six components of the lower triangle
// (hessianLayout.h's order), the running maximum `best`, and optionally the
// scale at which it was reached and the direction there.
struct FoldArrays {
    const float* in[kHessianInputs];
    float* best;
    float* bestScale;  // may be null
    // The (z, y, x) components of the direction (all three null: none).
    float* direction[3] = {nullptr, nullptr, nullptr};
};

// For each of the n voxels, r = measure(eigenvalues):
//   first:     best = r, bestScale = scale;
//   otherwise: best = NaN if best or r is NaN, else r if r >= best (r wins a
//              tie, signed zeros included, as numpy.maximum(best, r) does), else
//              best unchanged; bestScale = scale where r > best strictly.
// The direction, when asked for, follows the scale map where the response is
// positive: the unit eigenvector of the eigenvalue of smallest magnitude (the
// first of C, B, A of that magnitude, as byMagnitude sorts them) where r >
// best (first: where r > 0), normalised in double, its component of largest
// magnitude made positive (the first axis of z, y, x on a tie), rounded to
// float32; NaN where r is NaN; (0, 0, 0) where the response has been 0 at every
// scale so far (screened voxels included, so the screen changes nothing).
// Meijering's r is its raw response rounded to float32, divided by the
// divisor rounded to float32 (a float32 division, as the per-scale
// normalisation of the NumPy path divides its float32 response).
//
// Preconditions (checked by the caller): every array holds n floats; best and
// bestScale overlap neither each other nor an input. Blocks of voxels go to
// the threads (parallelFor); the results do not depend on the split.
void vesselnessFold(const FoldArrays& arrays, std::size_t n, VesselMeasure measure, const MeasureParams& params,
                    bool first, float scale, const EngineOptions& options);

enum class SurveyKind { Structureness, Meijering, Jerman };

// The largest value over the n voxels, NaN ignored, 0 when there is none:
// Structureness, the Frobenius norm of each matrix in double; Meijering, its
// raw response in double (params.a; before any rounding or divisor); Jerman,
// the eigenvalue of largest magnitude (of equal magnitudes the larger value,
// as the measures sort them), in 2-D too.
double vesselnessSurvey(const float* const in[kHessianInputs], std::size_t n, SurveyKind kind,
                        const MeasureParams& params, const EngineOptions& options);

// The fold of one scale fused with the derivatives: planes zBegin .. zEnd - 1
// of the six components of `in` (gaussianPlanes of kHessianOrders with `kernels`) are folded
// as vesselnessFold folds them, plane by plane on the thread that computed
// them, into best and bestScale (planes zBegin .. zEnd - 1 of the volume,
// from their start). Nothing of the volume's size is allocated: a few planes
// per thread. Returns false, computing nothing, where gaussianPlanes does.
// direction: null, or the (z, y, x) components, planes as best's.
bool vesselnessPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                      const GaussianKernelSet& kernels, float* best, float* bestScale, VesselMeasure measure,
                      const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                      float* const* direction = nullptr);

// vesselnessSurvey of planes zBegin .. zEnd - 1 of the six components, plane
// by plane: the largest value, NaN ignored, 0 when there is none (a maximum:
// the same whatever the split). Sets `done` to false where gaussianPlanes
// computes nothing.
double surveyPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                    const GaussianKernelSet& kernels, SurveyKind kind, const MeasureParams& params,
                    const EngineOptions& options, bool& done);

// ---- 2-D images ------------------------------------------------------------
// A 2-D image is one plane: its three components (hyy, hxy, hxx) are
// gaussianPlanes of kPlanarHessianOrders on a (1, ny, nx) volume with the z
// kernel of order 0 set to {1.0}. Per pixel the eigenvalues l1 >= l2 of
// [[a, b], [b, c]] are computed in double in closed form, with the operations
// of voxkit._kernels.planar.eigen64 (its NumPy reference): m = (a + c) / 2, d = (a -
// c) / 2, r = sqrt(d*d + b*b), the one of larger magnitude m + r (m >= 0) or
// m - r, the other the determinant a*c - b*b divided by it (0 where it is 0),
// by the planarEigen family's planarValues64 (the same operations on every
// set); then the measure's 2-D form in double (its `planar`, vesselMeasures.cpp:
// Frangi without Ra, Sato the largest eigenvalue, Meijering's mixture of two,
// the blob measure sqrt(l1 l2) where both are positive, Jerman's eigenvalue of
// larger magnitude against its regularised self; the formulas of the
// filters' docstrings in voxkit, whose 2-D tests hold them to scikit-image's
// 2-D filters), rounded once to float32. NaN wherever a component is NaN; +0
// below the noise floor.
extern const GaussianOrders kPlanarHessianOrders;

// vesselnessFold of a 2-D block: in[0..2] the components hyy, hxy, hxx of n
// pixels. direction: null, or its (y, x) components, with vesselnessFold's
// rule: the eigenvector of the eigenvalue of smaller magnitude (of equal
// magnitudes the smaller value) of [[a, b], [b, c]] = [[hyy, hxy], [hxy, hxx]]
// in double, from that of l1 in eigen64's closed form (the one of l2 turned by
// a right angle), normalised, the sign rule applied, rounded to float32; (0, 1)
// where the matrix is a multiple of the identity.
void planarFold(const float* const in[3], std::size_t n, float* best, float* bestScale, VesselMeasure measure,
                const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                float* const* direction = nullptr);

// vesselnessSurvey of a 2-D block (Structureness: the Frobenius norm sqrt(a*a + c*c + 2 b*b)).
double planarSurvey(const float* const in[3], std::size_t n, SurveyKind kind, const MeasureParams& params,
                    const EngineOptions& options);

// The fold fused with the derivatives of the single plane of `in` (ext.nz ==
// 1): rows keepBegin .. keepEnd - 1 of the plane are folded into best (and
// bestScale), which hold those rows only. The other rows are computed and
// dropped: a band of a large image with its halo of rows. Returns false,
// computing nothing, where gaussianPlanes does.
bool planarPlanes(const float* in, Extents3 ext, std::size_t keepBegin, std::size_t keepEnd,
                  const GaussianKernelSet& kernels, float* best, float* bestScale, VesselMeasure measure,
                  const MeasureParams& params, bool first, float scale, const EngineOptions& options,
                  float* const* direction = nullptr);

// planarSurvey fused with the derivatives, over rows keepBegin .. keepEnd - 1.
double planarSurveyPlanes(const float* in, Extents3 ext, std::size_t keepBegin, std::size_t keepEnd,
                          const GaussianKernelSet& kernels, SurveyKind kind, const MeasureParams& params,
                          const EngineOptions& options, bool& done);

// The portable transcendental functions, element by element, for the tests of
// their accuracy: which 0 exp, 1 expm1, 2 cbrt.
void portableMathArray(int which, const double* x, double* out, std::size_t n);

}  // namespace vk

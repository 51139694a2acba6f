// One-dimensional correlation passes along one axis of a float32 volume, in
// the arithmetic of scipy.ndimage.correlate1d with float32 input and output:
// the Gaussian (derivative) passes of voxkit.hessian. Plain C++, no Python.
//
// The weights come from the caller as doubles and are used as they are; this
// code never derives weights of its own.
//
// What one output is, exactly. The line through the voxel along `axis` is
// copied into a buffer of doubles (each float converted exactly) and extended
// by r values beyond both ends according to the border mode. The kernel's form
// is taken from the weights w[-r..r] (w[0] the centre): symmetric when
// |w[+i] - w[-i]| <= DBL_EPSILON for every i, otherwise antisymmetric when
// |w[+i] + w[-i]| <= DBL_EPSILON for every i, otherwise general. Then, with x
// the buffer around the voxel and every operation a double rounded on its own:
//   symmetric:      o = x[0]*w[0];  o = o + (x[j] + x[-j])*w[j]  for j = -r .. -1
//   antisymmetric:  o = x[0]*w[0];  o = o + (x[j] - x[-j])*w[j]  for j = -r .. -1
//   general:        o = x[r]*w[r];  o = o + x[j]*w[j]            for j = -r .. r-1
// and the output is (float)o, rounded to nearest even. Every operation takes
// its operands in the order written (the accumulator first, the element with
// j < 0 first within a pair, the data before the weight), which decides the
// payload and sign of a NaN when two NaNs meet.
#pragma once

#include <cstddef>

#include "kernels.h"

namespace vk {

// How a line is extended beyond its ends (scipy.ndimage's meanings), for
// extensions of any length, longer than the line too:
//   Constant  the value cval (a double, not rounded to float32)
//   Nearest   the edge value repeated
//   Reflect   period 2n, the edge repeated: d c b a | a b c d | d c b a
//   Mirror    period 2n - 2, the edge not repeated: d c b | a b c d | c b a
//             (a line of one value is extended as Nearest)
//   Wrap      period n: b c d | a b c d | a b c
enum class BorderMode { Constant, Nearest, Reflect, Mirror, Wrap };

// out = the pass along `axis` (0: z, 1: y, 2: x) of `in`, with the 2r + 1
// weights w[0 .. 2r] at offsets -r .. r (w[r] the centre).
//
// Preconditions (checked by the caller):
//  - in and out hold ext.nz*ext.ny*ext.nx floats each, row-major without gaps,
//    aligned for float, and do not overlap;
//  - w holds 2r + 1 doubles; axis is 0, 1 or 2.
// The results do not depend on the instruction set or the thread count. A
// watched call (options.control) counts lines or groups of lines as items and
// stops at a block boundary when asked, leaving the outputs of the blocks not
// run as they were. options.plain has no meaning here (there is no separate
// sequential loop) and is ignored.
void correlate1d(const float* in, float* out, Extents3 ext, int axis, const double* w, std::size_t r,
                 BorderMode mode, double cval, const EngineOptions& options);

// The six second derivatives of voxkit.hessian, fused plane by plane.
//
// Component c (hessianLayout.h's order hzz, hyz, hyy, hxz, hxy, hxx) with
// derivative orders (dz, dy, dx), dz + dy + dx = 2, is the pass along z of
// order dz, then along y of order dy, then along x of order dx, each exactly
// correlate1d above and rounded to float32 in between: the bits of those
// fifteen passes (three along z, six along y, six along x), computed per
// output plane from the input planes within reach, with nothing larger than a
// few planes held per thread. Then, when asked, each output is divided by its
// float32 divisor (a float32 division) and negated.
struct HessianWeights {
    const double* w[3][3];  // [axis][order]: the 2 r[axis] + 1 weights, w[..][r] the centre
    std::size_t r[3];
    BorderMode mode;
    double cval;
    const float* divisors;  // six, or null
    bool negate;
};

// Output planes zBegin .. zEnd - 1 of the six components of the whole volume
// `in` (borders per mode at the volume's faces): out[c] holds (zEnd - zBegin)
// planes of ext.ny * ext.nx floats. Returns false, computing nothing, unless
// along every axis the order-0 and order-2 kernels are symmetric and the
// order-1 kernel antisymmetric (the Gaussian's; others need the separate
// passes).
//
// Preconditions (checked by the caller): in holds ext.nz*ext.ny*ext.nx
// floats; zBegin <= zEnd <= ext.nz; the outputs overlap neither the input nor
// each other; all are aligned for float. Blocks of output planes go to the
// threads; the results do not depend on the split, the thread count or the
// instruction set.
bool hessianPasses(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, float* const out[6],
                   const HessianWeights& weights, const EngineOptions& options);

// What receives the planes of hessianPlanes, on the threads that computed
// them. Each thread holds one slot (< the count given to prepare) for the
// whole call, and a slot is held by one thread at a time.
class HessianPlaneSink {
  public:
    // Work per voxel of what planeDone does, in engine.h's unit (for the
    // thread count).
    virtual std::size_t workPerVoxel() const { return 0; }
    // Called once, before any thread starts, with the number of slots:
    // allocate per-slot memory here (an exception propagates to the caller).
    virtual void prepare(unsigned slots) { (void)slots; }
    // Where plane z's six components go: six arrays of ny * nx floats.
    virtual void planeTargets(std::size_t z, unsigned slot, float* out[6]) = 0;
    // Plane z is complete in those arrays. Must not throw.
    virtual void planeDone(std::size_t z, unsigned slot, float* const out[6]) {
        (void)z, (void)slot, (void)out;
    }

  protected:
    ~HessianPlaneSink() = default;
};

// hessianPasses with the planes zBegin .. zEnd - 1 handed to `sink`.
bool hessianPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, const HessianWeights& weights,
                   const EngineOptions& options, HessianPlaneSink& sink);

// ---- interface to the per-instruction-set code (gaussianPasses.inc) ----------

// The form of a kernel, as decided above.
enum class KernelForm { Symmetric, Antisymmetric, General };

// One pass as the per-set code sees it. A "group" is the unit of work: one
// line along x for axis 2; for axes 0 and 1, up to `lanes` neighbouring lines,
// the same run of x positions in every plane (axis 0) or row (axis 1).
struct GaussianPass {
    const float* in;
    float* out;
    std::size_t n;           // the line length
    std::size_t r;           // the kernel's half-width
    const double* w;         // 2r + 1 weights
    KernelForm form;
    // source[k] for k in [0, n + 2r): the line position the buffer value at
    // k - r is copied from, or -1 for cval.
    const std::ptrdiff_t* source;
    double cval;
    // Axis 2: lineStride = nx (one group per row, the rows of the volume in
    // storage order). Axes 0 and 1: the lines of a group start at in + base +
    // l for l in [0, lanes), base = outer * outerStride + chunk * lanes, and
    // their positions are lineStride floats apart.
    int axis;
    std::size_t lineStride;
    std::size_t outerStride;
    std::size_t lanes;       // lines per group (axes 0 and 1): a multiple of the set's vector width
    std::size_t chunks;      // groups per outer index (axes 0 and 1)
    std::size_t rowLength;   // floats in a row of x positions: nx
};

// Runs groups [begin, end) of a pass. `scratch` holds at least
// gaussianScratch(pass) doubles, private to the calling thread.
using GaussianGroups = void (*)(const GaussianPass& pass, std::size_t begin, std::size_t end, double* scratch);

// One output plane of hessianPasses, as the per-set code sees it. source[a]
// maps position k - r[a] of the extended axis a (k in [0, n + 2 r[a])) to the
// position it copies, or -1 for cval.
struct HessianPlaneJob {
    const float* in;
    Extents3 ext;
    const double* centre[3][3];  // [axis][order]: the centre weight
    std::ptrdiff_t r[3];
    const std::ptrdiff_t* source[3];
    double cval;
    const float* divisors;       // six, or null
    bool negate;
    GaussianPass xPass[3];       // the x passes of orders 0, 1, 2 (in, out unused)
};

// Doubles between the rows of the z results: whole vectors of the widest set.
constexpr std::size_t hessianRowStride(std::size_t nx) { return (nx + 7) / 8 * 8; }

// Per-thread memory of one plane: `lines`, six line buffers of `lineStride`
// >= nx + 2 r[2] + the set's width doubles, one per component; `planes`,
// 3 ny hessianRowStride(nx) doubles (the z results), aligned to 64 bytes;
// `inputTaps` 2 r[0] + 1 pointers, `planeTaps` 2 r[1] + 1.
struct HessianScratch {
    double* lines;
    std::size_t lineStride;
    double* planes;
    const float** inputTaps;
    const double** planeTaps;
};

// Computes output plane z (of the whole volume) into out[0..5], each pointing
// at that plane's ny * nx floats.
using HessianPlane = void (*)(const HessianPlaneJob& job, std::size_t z, float* const out[6],
                              const HessianScratch& scratch);

struct GaussianKernels {
    std::size_t width;  // doubles per vector register
    GaussianGroups groups;
    HessianPlane hessianPlane;
};

// The passes compiled for `isa` (the family's own table, gaussianPasses.inc).
const GaussianKernels& gaussianPasses(Isa isa);

}  // namespace vk

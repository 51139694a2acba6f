// The Gaussian correlation passes as the per-instruction-set code sees them
// (gaussianPasses.inc): one pass at a time along one axis, or every component
// a filter needs fused per output plane. The engine entries that prepare
// them, and the exact arithmetic they promise, are in gaussianEngine.h.
// Plain C++, no Python.
#pragma once

#include <cstddef>

#include "engine.h"
#include "family.h"

namespace vk {

// The form of a kernel, by scipy's tolerance (gaussianEngine.h).
enum class KernelForm { Symmetric, Antisymmetric, General };

// One pass. A "group" is the unit of work: one line along x for axis 2; for
// axes 0 and 1, up to `lanes` neighbouring lines, the same run of x positions
// in every plane (axis 0) or row (axis 1).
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

// Runs groups [begin, end) of a pass. `scratch` holds at least the doubles
// the engine computed for the pass, private to the calling thread.
using GaussianGroups = void(const GaussianPass& pass, std::size_t begin, std::size_t end, double* scratch);
VK_DECLARE_EXPORT(GaussianGroups, gaussianGroups)

// Doubles per vector register of a set's build of the passes.
using GaussianWidth = std::size_t();
VK_DECLARE_EXPORT(GaussianWidth, gaussianWidth)

// ---- the fused passes ------------------------------------------------------

// At most this many components per fused call (a gradient and a Hessian:
// nine).
constexpr int kMaxGaussianComponents = 10;

// What receives the rows of the fused passes, on the threads that computed
// them: the combine step of a filter. Each thread holds one slot (< the count
// given to prepare) for the whole call, and a slot is held by one thread at a
// time. rowTargets, rowDone and planeDone must not throw.
class GaussianSink {
  public:
    // Work per voxel of what rowDone and planeDone do, in engine.h's unit
    // (for the thread count).
    virtual std::size_t workPerVoxel() const { return 0; }
    // Called once, before any thread starts, with the number of slots:
    // allocate per-slot memory here (an exception propagates to the caller).
    virtual void prepare(unsigned slots) { (void)slots; }
    // Where row y of plane z of each component goes: nx floats each.
    virtual void rowTargets(std::size_t z, std::size_t y, unsigned slot, float* out[]) = 0;
    // Row y of plane z is complete in those arrays.
    virtual void rowDone(std::size_t z, std::size_t y, unsigned slot, float* const out[]) {
        (void)z, (void)y, (void)slot, (void)out;
    }
    // Every row of plane z is done.
    virtual void planeDone(std::size_t z, unsigned slot) { (void)z, (void)slot; }
    // True for a sink that works row by row and needs no planeDone: where
    // there is no z stage (identityZ), the rows of one plane may then go to
    // several threads in bands, which a 2-D image needs to use them at all;
    // with a z stage, the rows of a sweep's planes come in turn (ringRows)
    // and planeDone is not called.
    virtual bool rowsAlone() const { return false; }
    // True for a sink whose rows go alone but that is faster with whole
    // planes of z results where they fit (rings then only where a plane's
    // would exceed a thread's share, or the planes are fewer than threads).
    virtual bool prefersWholePlanes() const { return false; }

  protected:
    ~GaussianSink() = default;
};

// One output plane of the fused passes. source[a] maps position k - r[a] of
// the extended axis a (k in [0, n + 2 r[a])) to the position it copies, or -1
// for cval. Along z, the orders of zOrders are computed (bit k: order k) into
// the planes of the scratch; along y, from the z results of order dz, the
// orders of yOrders[dz] into line buffer lineOf[dz][dy]; along x, component c
// from line buffer line[c] with the kernel of order dx[c].
struct GaussianPlaneJob {
    const float* in;
    // The input's planes by position along z (ny * nx floats each), or null:
    // those of `in`. Only the positions the planes computed read are set.
    const float* const* planes;
    Extents3 ext;
    const double* centre[3][3];  // [axis][order]: the centre weight, null where unused
    std::ptrdiff_t r[3];
    const std::ptrdiff_t* source[3];
    double cval;
    unsigned zOrders;
    unsigned yOrders[3];
    int lineOf[3][3];
    int lines;                   // line buffers
    int components;
    int line[kMaxGaussianComponents];
    int dx[kMaxGaussianComponents];
    const float* divisors;       // one per component, or null
    bool negate;
    GaussianPass xPass[4];       // the x passes of orders 0, 1, 2 and the smoothing's (in, out unused)
    // Without a z stage only: a second kernel of order 0 (the 2-D smoothing,
    // scipy's, beside the derivatives' own order 0), its centre weights
    // along y and x, computed along y from the input rows right after the
    // y orders of dz = 0 into line buffer smoothLine (-1: none), then along
    // x by xPass[3] (dx 3 of its component).
    const double* smoothCentre[3];
    int smoothLine;
    // Along z only order 0, of the single weight 1 (r[0] = 0): the z results
    // are the input plane itself, each float converted exactly, so the y
    // passes read it in place (no z results in the scratch).
    bool identityZ;
    // 0, or (with a z stage, for a sink whose rows go alone: rowsAlone) the
    // rows of z results kept per plane and z order, at least 2 r[1] +
    // kBlockOutputs: the planes of the call then go along y and x
    // kBlockOutputs rows at a time, every plane in turn, and each ring holds
    // the z results those rows read. 0: whole planes of z results.
    std::size_t ringRows;
};

// Floats between the rows of the z results: whole cache lines.
constexpr std::size_t gaussianRowStride(std::size_t nx) { return (nx + 15) / 16 * 16; }

// Outputs computed together, sharing their loads: at most kPlaneBlock planes
// along z (their z results in one sweep over the input planes) and
// kBlockOutputs rows along y; kBlockOutputs is also the most outputs of one
// register block.
constexpr std::size_t kBlockOutputs = 4;
constexpr std::size_t kPlaneBlock = 8;

// Per-thread memory of up to kPlaneBlock planes: `lines`, kBlockOutputs sets
// of the job's line buffers, each of `lineStride` >= nx + 2 r[2] + the set's
// width doubles; `planes[k]` for each z order k computed, the z results of
// each plane one after the other (floats: each is rounded to float32), ny
// (the job's ringRows, when not 0) gaussianRowStride(nx) floats per plane,
// aligned to 64 bytes; `taps` 2 max(r[0], r[1]) + kPlaneBlock pointers (2
// (2 r[0] + kPlaneBlock) + 2 r[1] + kBlockOutputs with ringRows).
struct GaussianScratch {
    double* lines;
    std::size_t lineStride;
    float* planes[3];
    const float** taps;
    // With ringRows: 2 r[0] + count rows of gaussianStagingStride(nx)
    // floats, the input rows the z stage reads for one row of outputs.
    float* staging;
};

// Floats between the rows of the staging copy: whole cache lines, and not a
// multiple of 4 KiB, so that its rows share no cache set.
constexpr std::size_t gaussianStagingStride(std::size_t nx) { return gaussianRowStride(nx) + 16; }

// Computes output planes z .. z + count - 1 (of the whole volume; count <=
// kPlaneBlock, and the scratch holds that many planes' z results): every
// row of every component into the sink's targets, then planeDone, plane by
// plane in order (with ringRows: the rows of the planes in turn, and no
// planeDone). Only rows yBegin .. yEnd - 1 of each plane when count is 1
// and the job has identityZ or ringRows (planeDone then only when they are
// all the rows; the rings are filled from the band's first row); otherwise
// yBegin is 0 and yEnd ny.
using GaussianPlane = void(const GaussianPlaneJob& job, std::size_t z, std::size_t count, GaussianSink& sink,
                           unsigned slot, const GaussianScratch& scratch, std::size_t yBegin, std::size_t yEnd);
VK_DECLARE_EXPORT(GaussianPlane, gaussianPlane)

// ---- combine steps, row by row ----------------------------------------------
//
// A RowCombine makes one output row of n floats from the rows c[0 .. k) of
// the components.

// out[x] = sqrt(c[0][x]^2 + c[1][x]^2 + ... + c[k-1][x]^2) for x < n, every
// operation a float32 one, rounded on its own, in that order (the square of
// the first, then each further square added): the arithmetic of a gradient
// magnitude summed axis by axis in a float32 output.
using RowCombine = void(const float* const* c, int k, float* out, std::size_t n);
VK_DECLARE_EXPORT(RowCombine, gradientMagnitudeRow)

// out[x] = c[0][x] + c[1][x] + ... + c[k-1][x], float32 additions in that
// order: a sum accumulated axis by axis in a float32 output (a Laplacian).
VK_DECLARE_EXPORT(RowCombine, sumRow)

// out[x] = c[0][x] * c[1][x], one float32 multiplication with c[0] as its
// first operand (k is 2): a product of two components, as NumPy's float32
// multiply forms it.
VK_DECLARE_EXPORT(RowCombine, productRow)

}  // namespace vk

// The moving-filter engine: the plain sequential loops, and the vector engine
// that computes the same bits several voxels and several rows at a time.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine.h"
#include "fpEnvironment.h"
#include "kernels.h"
#include "rowKernels.h"
#include "slots.h"
#include "threads.h"
#include "windowSums.h"

namespace vk {

// ---- plain loops -------------------------------------------------------------

namespace {

// Weights added one at a time in storage order.
float weightSum(const float* stEl, Extents3 st) {
    float stEl_sum = 0.0f;
    const std::size_t n = st.nz * st.ny * st.nx;
    for (std::size_t idSt = 0; idSt < n; ++idSt) stEl_sum = stEl_sum + stEl[idSt];
    return stEl_sum;
}

bool interiorEmpty(Extents3 im, Extents3 st) { return im.nz < st.nz || im.ny < st.ny || im.nx < st.nx; }

// The window, voxel by voxel in scan order, every result stored before the
// next window is read: the semantics that in-place calls rely on.
// A watched call checks for a stop before each row and counts finished rows.
// skipZero leaves out the taps of weight +-0; interiorOutput stores the
// interior into an output of the interior's extents.
template <template <class> class Sums>
void windowLoop(const float* imIn, float* imOu, const float* stEl, Extents3 im, Extents3 st, RunControl* control,
                bool skipZero, bool interiorOutput) {
    const std::size_t nz1 = im.nz, ny1 = im.ny, nx1 = im.nx;
    const int nz3 = static_cast<int>(st.nz), ny3 = static_cast<int>(st.ny), nx3 = static_cast<int>(st.nx);
    const float stEl_sum = weightSum(stEl, st);
    if (interiorEmpty(im, st)) return;
    const std::size_t zMin = st.nz / 2, yMin = st.ny / 2, xMin = st.nx / 2;
    const std::size_t zMax = nz1 - zMin, yMax = ny1 - yMin, xMax = nx1 - xMin;
    const std::size_t nyOu = interiorOutput ? yMax - yMin : ny1, nxOu = interiorOutput ? xMax - xMin : nx1;
    const std::size_t zOu0 = interiorOutput ? zMin : 0, yOu0 = interiorOutput ? yMin : 0, xOu0 = interiorOutput ? xMin : 0;
    expectItems(control, (zMax - zMin) * (yMax - yMin));
    for (std::size_t z = zMin; z < zMax; ++z) {
        for (std::size_t y = yMin; y < yMax; ++y) {
            if (stopRequested(control)) return;
            for (std::size_t x = xMin; x < xMax; ++x) {
                const std::size_t idImOu = ((z - zOu0) * nyOu + (y - yOu0)) * nxOu + (x - xOu0);
                Sums<float> sums;
                std::size_t idSt = 0;
                for (int k = -nz3 / 2; k <= nz3 / 2; ++k) {
                    for (int j = -ny3 / 2; j <= ny3 / 2; ++j) {
                        for (int i = -nx3 / 2; i <= nx3 / 2; ++i) {
                            if (skipZero && stEl[idSt] == 0.0f) {
                                ++idSt;
                                continue;
                            }
                            const std::size_t idImIn =
                                ((z + static_cast<std::int64_t>(k)) * ny1 + (y + static_cast<std::int64_t>(j))) * nx1 +
                                (x + static_cast<std::int64_t>(i));
                            const float prod = imIn[idImIn] * stEl[idSt];
                            sums.add(prod);
                            ++idSt;
                        }
                    }
                }
                imOu[idImOu] = sums.result(stEl_sum);
            }
            itemsDone(control, 1);
        }
    }
}

// How far ahead along y the input rows are prefetched.
constexpr std::size_t kPrefetchRows = 2;

}  // namespace

// ---- engine ------------------------------------------------------------------

namespace {

// Stores `value` into the voxels of a full-size output that the filters leave
// alone: all of them when the element fits nowhere.
void fillBorder(float* imOu, Extents3 im, Extents3 st, float value) {
    const std::size_t hz = st.nz / 2, hy = st.ny / 2, hx = st.nx / 2;
    const bool none = interiorEmpty(im, st);
    for (std::size_t z = 0; z < im.nz; ++z) {
        for (std::size_t y = 0; y < im.ny; ++y) {
            float* row = imOu + (z * im.ny + y) * im.nx;
            if (none || z < hz || z >= im.nz - hz || y < hy || y >= im.ny - hy) {
                std::fill(row, row + im.nx, value);
            } else {
                std::fill(row, row + hx, value);
                std::fill(row + im.nx - hx, row + im.nx, value);
            }
        }
    }
}

void filterInterior(Statistic stat, const float* imIn, float* imOu, const float* stEl, Extents3 im, Extents3 st,
                    const EngineOptions& options) {
    const std::size_t nIm = im.nz * im.ny * im.nx, nSt = st.nz * st.ny * st.nx;
    const std::size_t nOu = !options.interiorOutput ? nIm
                            : interiorEmpty(im, st)  ? 0
                                                     : (im.nz - st.nz + 1) * (im.ny - st.ny + 1) * (im.nx - st.nx + 1);
    const bool inPlace = overlaps(imOu, nOu * sizeof(float), imIn, nIm * sizeof(float)) ||
                         overlaps(imOu, nOu * sizeof(float), stEl, nSt * sizeof(float));
    if (options.plain || inPlace) {
        if (stat == Statistic::Mean)
            windowLoop<MeanSums>(imIn, imOu, stEl, im, st, options.control, options.skipZeroWeights,
                                 options.interiorOutput);
        else
            windowLoop<VarianceSums>(imIn, imOu, stEl, im, st, options.control, options.skipZeroWeights,
                                     options.interiorOutput);
        return;
    }

    const float stEl_sum = weightSum(stEl, st);
    if (interiorEmpty(im, st)) return;
    const std::size_t hz = st.nz / 2, hy = st.ny / 2, hx = st.nx / 2;
    const std::size_t ny1 = im.ny, nx1 = im.nx;
    const std::size_t rowsY = im.ny - 2 * hy, rows = (im.nz - 2 * hz) * rowsY;

    // Taps in window order. A tap of weight +-0 adds +-0 * v to the sums,
    // which leaves them unchanged as long as v is finite (a sum that starts at
    // +0.0 stays +0.0 when -0.0 or +0.0 is added). Such taps are skipped for
    // rows whose window holds only finite input, and for every row when zero
    // weights lie outside the footprint (options.skipZeroWeights).
    std::vector<std::ptrdiff_t> offsAll, offsKept;
    std::vector<float> wAll, wKept;
    offsAll.reserve(nSt);
    wAll.reserve(nSt);
    std::size_t idSt = 0;
    for (std::size_t a = 0; a < st.nz; ++a)
        for (std::size_t b = 0; b < st.ny; ++b)
            for (std::size_t c = 0; c < st.nx; ++c, ++idSt) {
                const std::ptrdiff_t off = (static_cast<std::ptrdiff_t>(a) - static_cast<std::ptrdiff_t>(hz)) *
                                               static_cast<std::ptrdiff_t>(ny1 * nx1) +
                                           (static_cast<std::ptrdiff_t>(b) - static_cast<std::ptrdiff_t>(hy)) *
                                               static_cast<std::ptrdiff_t>(nx1) +
                                           (static_cast<std::ptrdiff_t>(c) - static_cast<std::ptrdiff_t>(hx));
                offsAll.push_back(off);
                wAll.push_back(stEl[idSt]);
                if (stEl[idSt] != 0.0f) {
                    offsKept.push_back(off);
                    wKept.push_back(stEl[idSt]);
                }
            }
    const bool skipping = offsKept.size() < offsAll.size();
    // Rows need their finiteness checked only when it decides the tap list.
    const bool checking = skipping && !options.skipZeroWeights;
    auto allOnes = [](const std::vector<float>& w) {
        for (float v : w)
            if (v != 1.0f) return false;
        return true;
    };
    const bool keptUnit = allOnes(wKept), allUnit = allOnes(wAll);

    const RowKernels& kernels = rowKernels(options.isa);
    const RowKernel rowKernel = stat == Statistic::Mean ? kernels.mean : kernels.variance;
    const std::size_t rowWork = (im.nx - 2 * hx) * (skipping ? offsKept.size() : nSt);
    const unsigned threads = threadsFor(rows * rowWork, options.threads);

    // One flag per input row (z, y): 1 when the row holds only finite values,
    // 2 when it does not, 0 while unchecked. Each block of rows checks the
    // input rows in storage order, from the first plane its first window
    // reads, each just before an output row first needs it, so that the check
    // reads memory in step with the arithmetic. Blocks whose rows are
    // neighbours may check the same input rows; they store the same values,
    // through relaxed atomic stores.
    std::vector<unsigned char> rowFinite(checking ? im.nz * im.ny : 0);

    parallelFor(rows, threads, [&](std::size_t begin, std::size_t end) {
        std::size_t nextRow = (begin / rowsY) * ny1;  // first input row not yet checked
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t z = hz + r / rowsY, y = hy + r % rowsY;
            bool finite = skipping;
            if (checking) {
                // The window's last input row in storage order is (z + hz, y + hy).
                for (const std::size_t last = (z + hz) * ny1 + y + hy; nextRow <= last; ++nextRow)
                    if (__atomic_load_n(&rowFinite[nextRow], __ATOMIC_RELAXED) == 0)
                        __atomic_store_n(&rowFinite[nextRow], kernels.finite(imIn + nextRow * nx1, nx1) ? 1 : 2,
                                         __ATOMIC_RELAXED);
                for (std::size_t zz = z - hz; finite && zz <= z + hz; ++zz)
                    for (std::size_t yy = y - hy; finite && yy <= y + hy; ++yy)
                        finite = __atomic_load_n(&rowFinite[zz * ny1 + yy], __ATOMIC_RELAXED) == 1;
            }
            // The hardware prefetchers lose track of the many input rows a
            // tall window reads; fetch the rows that a window a little further
            // along y will need first.
            if (y + hy + kPrefetchRows < ny1) {
                for (std::size_t zz = z - hz; zz <= z + hz; ++zz) {
                    const char* p = reinterpret_cast<const char*>(imIn + (zz * ny1 + y + hy + kPrefetchRows) * nx1);
                    for (std::size_t b = 0; b < nx1 * sizeof(float); b += 64) __builtin_prefetch(p + b);
                }
            }
            // An interior-only output row holds x in [hx, nx1 - hx) from its
            // start: the input pointer moves by hx instead, so that the kernel
            // computes x - hx in [0, nx1 - 2hx) with the same windows.
            const std::size_t row = (z * ny1 + y) * nx1;
            const float* in = imIn + row;
            float* ou = imOu + row;
            std::size_t xBegin = hx, xEnd = nx1 - hx;
            if (options.interiorOutput) {
                in += hx;
                ou = imOu + ((z - hz) * rowsY + (y - hy)) * (nx1 - 2 * hx);
                xBegin = 0;
                xEnd = nx1 - 2 * hx;
            }
            if (finite)
                rowKernel(in, ou, xBegin, xEnd, offsKept.data(), wKept.data(), offsKept.size(), keptUnit, stEl_sum);
            else
                rowKernel(in, ou, xBegin, xEnd, offsAll.data(), wAll.data(), offsAll.size(), allUnit, stEl_sum);
        }
    }, options.control, Blocks{rowWork, 1, true});
}

}  // namespace

// ---- the volume extended beyond its faces ------------------------------------
//
// With EngineOptions::extendBorder every voxel is computed, on the volume as
// the mode extends it, and with EngineOptions::shiftInput every value read is
// first reduced by the shift: the bits of the interior of a padded (and
// shifted) copy, with no copy. The window of a voxel near a face reads its
// rows through the border tables of z and y (a row of cval beyond the faces
// in Constant), and its x positions beyond the ends of a row from a few
// extended rows: the strips below.

namespace {

// One axis: the output positions [lo, hi) and, for every position v that a
// window reads, v in [lo - h, hi + h), the voxel it takes its value from
// (source[v - lo + h]; -1 for cval). The interior alone reads no position
// beyond the faces.
struct Axis {
    std::ptrdiff_t n, h, lo, hi;
    std::vector<std::ptrdiff_t> source;
    std::ptrdiff_t at(std::ptrdiff_t v) const { return source[static_cast<std::size_t>(v - lo + h)]; }
};

Axis axisOf(std::size_t n, std::size_t extent, bool extend, BorderMode mode) {
    Axis a;
    a.n = static_cast<std::ptrdiff_t>(n);
    a.h = static_cast<std::ptrdiff_t>(extent / 2);
    a.lo = extend ? 0 : a.h;
    a.hi = extend ? a.n : n < extent ? a.h : a.n - a.h;
    for (std::ptrdiff_t v = a.lo - a.h; v < a.hi + a.h; ++v) a.source.push_back(extend ? sourceOf(v, a.n, mode) : v);
    return a;
}

// A tap of the window: its offsets from the centre and its weight.
struct Tap {
    std::ptrdiff_t k, j, i;
    float w;
};

// The value one window reads, as the padded and shifted copy holds it.
struct ExtendedRead {
    const float* imIn;
    const Axis* axes;
    float cval;
    bool shifted;
    float shift;

    float operator()(std::ptrdiff_t z, std::ptrdiff_t y, std::ptrdiff_t x) const {
        const std::ptrdiff_t zs = axes[0].at(z), ys = axes[1].at(y), xs = axes[2].at(x);
        float v = zs < 0 || ys < 0 || xs < 0 ? cval : imIn[(zs * axes[1].n + ys) * axes[2].n + xs];
        if (shifted) v = v - shift;
        return v;
    }
};

// The plain loop of the extended volume, voxel by voxel in scan order, every
// result stored before the next window is read (an output that overlaps the
// input is read as the loop has left it), as windowLoop.
template <template <class> class Sums>
void extendedLoop(const ExtendedRead& read, float* imOu, const float* stEl, Extents3 st, float stEl_sum,
                  RunControl* control, bool skipZero) {
    const Axis* axes = read.axes;
    const std::ptrdiff_t nz3 = static_cast<std::ptrdiff_t>(st.nz), ny3 = static_cast<std::ptrdiff_t>(st.ny),
                         nx3 = static_cast<std::ptrdiff_t>(st.nx);
    expectItems(control, static_cast<std::size_t>((axes[0].hi - axes[0].lo) * (axes[1].hi - axes[1].lo)));
    for (std::ptrdiff_t z = axes[0].lo; z < axes[0].hi; ++z) {
        for (std::ptrdiff_t y = axes[1].lo; y < axes[1].hi; ++y) {
            if (stopRequested(control)) return;
            for (std::ptrdiff_t x = axes[2].lo; x < axes[2].hi; ++x) {
                Sums<float> sums;
                std::size_t idSt = 0;
                for (std::ptrdiff_t k = -nz3 / 2; k <= nz3 / 2; ++k) {
                    for (std::ptrdiff_t j = -ny3 / 2; j <= ny3 / 2; ++j) {
                        for (std::ptrdiff_t i = -nx3 / 2; i <= nx3 / 2; ++i, ++idSt) {
                            if (skipZero && stEl[idSt] == 0.0f) continue;
                            const float prod = read(z + k, y + j, x + i) * stEl[idSt];
                            sums.add(prod);
                        }
                    }
                }
                imOu[(z * axes[1].n + y) * axes[2].n + x] = sums.result(stEl_sum);
            }
            itemsDone(control, 1);
        }
    }
}

// Output rows of one plane per segment (see filterExtended).
constexpr std::size_t kSegmentRows = 32;

// The x positions [begin, begin + length) of the extended row, for the
// outputs [out, out + outputs) whose windows read nothing else.
struct Strip {
    std::ptrdiff_t begin, length, out, outputs;
    std::ptrdiff_t at;                   // its first float in a row of strips
    std::ptrdiff_t copyBegin, copyEnd;   // the run of positions inside the row, copied as it is
};

void filterExtended(Statistic stat, const float* imIn, float* imOu, const float* stEl, Extents3 im, Extents3 st,
                    const EngineOptions& options) {
    const float stEl_sum = weightSum(stEl, st);
    if (im.nz == 0 || im.ny == 0 || im.nx == 0) return;
    const bool extend = options.extendBorder;
    const Axis axes[3] = {axisOf(im.nz, st.nz, extend, options.extendMode),
                          axisOf(im.ny, st.ny, extend, options.extendMode),
                          axisOf(im.nx, st.nx, extend, options.extendMode)};
    const Axis &az = axes[0], &ay = axes[1], &ax = axes[2];
    if (az.lo == az.hi || ay.lo == ay.hi || ax.lo == ax.hi) return;
    const float cval = options.extendMode == BorderMode::Constant ? options.extendCval : 0.0f;
    const ExtendedRead read{imIn, axes, cval, options.shiftInput, options.shift};

    const std::size_t nIm = im.nz * im.ny * im.nx, nSt = st.nz * st.ny * st.nx;
    const bool inPlace = overlaps(imOu, nIm * sizeof(float), imIn, nIm * sizeof(float)) ||
                         overlaps(imOu, nIm * sizeof(float), stEl, nSt * sizeof(float));
    if (options.plain || inPlace) {
        if (stat == Statistic::Mean)
            extendedLoop<MeanSums>(read, imOu, stEl, st, stEl_sum, options.control, options.skipZeroWeights);
        else
            extendedLoop<VarianceSums>(read, imOu, stEl, st, stEl_sum, options.control, options.skipZeroWeights);
        return;
    }

    const std::ptrdiff_t nz = az.n, ny = ay.n, nx = ax.n, hz = az.h, hy = ay.h, hx = ax.h;
    // The taps in window order; zero weights left out when they lie outside
    // the footprint (every tap read otherwise: the plain loop's bits, whatever
    // the input holds).
    std::vector<Tap> taps;
    std::size_t idSt = 0;
    for (std::ptrdiff_t k = -hz; k <= hz; ++k)
        for (std::ptrdiff_t j = -hy; j <= hy; ++j)
            for (std::ptrdiff_t i = -hx; i <= hx; ++i, ++idSt)
                if (!options.skipZeroWeights || stEl[idSt] != 0.0f) taps.push_back({k, j, i, stEl[idSt]});
    const std::size_t nTaps = taps.size();
    std::vector<float> w(nTaps);
    bool unit = true;
    for (std::size_t t = 0; t < nTaps; ++t) {
        w[t] = taps[t].w;
        unit = unit && w[t] == 1.0f;
    }
    const float* const shift = options.shiftInput ? &options.shift : nullptr;
    ShiftedRowFunction* const direct =
        stat == Statistic::Mean ? VK_DISPATCH(meanRowShifted, options.isa) : VK_DISPATCH(varianceRowShifted, options.isa);
    TapRowFunction* const pointed =
        stat == Statistic::Mean ? VK_DISPATCH(meanTaps, options.isa) : VK_DISPATCH(varianceTaps, options.isa);
    VectorsFunction* const vectors =
        stat == Statistic::Mean ? VK_DISPATCH(meanVectors, options.isa) : VK_DISPATCH(varianceVectors, options.isa);
    const std::ptrdiff_t W = static_cast<std::ptrdiff_t>(VK_DISPATCH(rowWidth, options.isa)());

    // Along x: the middle of a row, whose windows read inside the row, is
    // read from the volume; the ends, E >= hx outputs each (at least one
    // vector), from strips: the first and the last E + 2 hx positions of the
    // extended row, copied for the input rows that a segment of output rows
    // reads. A row of at most 2 E voxels is one strip.
    const std::ptrdiff_t E = W > hx ? W : hx;
    std::vector<Strip> strips;
    std::ptrdiff_t xMid0 = hx, xMid1 = nx - hx;
    if (extend && nx <= 2 * E) {
        strips.push_back({-hx, nx + 2 * hx, 0, nx, 0, 0, 0});
        xMid0 = xMid1 = 0;
    } else if (extend) {
        strips.push_back({-hx, E + 2 * hx, 0, E, 0, 0, 0});
        strips.push_back({nx - E - hx, E + 2 * hx, nx - E, E, E + 2 * hx, 0, 0});
        xMid0 = E;
        xMid1 = nx - E;
    }
    std::ptrdiff_t stride = 0;  // floats per row of strips
    for (Strip& s : strips) {
        s.copyBegin = std::max<std::ptrdiff_t>(0, -s.begin);
        s.copyEnd = std::min<std::ptrdiff_t>(s.length, nx - s.begin);
        stride += s.length;
    }
    // The vectors of the ends of kSegmentRows rows, where row r's strips
    // start at r * stride and its outputs at r * nx: whole vectors, the last
    // of a strip ending at its last output. Rows shorter than a vector take
    // the scalar loop instead.
    const bool wholeVectors = !strips.empty() && nx >= W;
    std::vector<std::ptrdiff_t> inAt, outAt;
    if (wholeVectors) {
        for (std::ptrdiff_t r = 0; r < static_cast<std::ptrdiff_t>(kSegmentRows); ++r)
            for (const Strip& s : strips)
                for (std::ptrdiff_t x = 0; x < s.outputs; x += W) {
                    const std::ptrdiff_t at = x + W <= s.outputs ? x : s.outputs - W;
                    inAt.push_back(r * stride + s.at + at);
                    outAt.push_back(r * nx + s.out + at);
                }
    }
    const std::size_t vectorsPerRow = inAt.size() / kSegmentRows;

    // The planes of strips a thread keeps: the 2 hz + 1 that a plane of
    // output rows reads, each the strips of the kSegmentRows + 2 hy rows a
    // segment reads, in a ring by plane.
    const std::ptrdiff_t ring = 2 * hz + 1, ringRows = static_cast<std::ptrdiff_t>(kSegmentRows) + 2 * hy;
    const std::size_t ringFloats = strips.empty() ? 0 : static_cast<std::size_t>(ring * ringRows * stride);

    std::vector<std::ptrdiff_t> directOffs(nTaps);
    for (std::size_t t = 0; t < nTaps; ++t) directOffs[t] = (taps[t].k * ny + taps[t].j) * nx + taps[t].i;
    // Rows beyond the faces in Constant read cval.
    const std::vector<float> cvalRow(extend && options.extendMode == BorderMode::Constant ? nx : 0, cval);
    auto rowAt = [&](std::ptrdiff_t zv, std::ptrdiff_t yv) -> const float* {
        const std::ptrdiff_t zs = az.at(zv), ys = ay.at(yv);
        return zs < 0 || ys < 0 ? cvalRow.data() : imIn + (zs * ny + ys) * nx;
    };

    // The items are the output rows, segment by segment: the rows of one
    // segment of kSegmentRows rows (fewer in the last) in every plane, plane
    // after plane, so that a thread moving to the next plane of its segment
    // copies the strips of one new plane and keeps the others.
    const std::size_t rowsY = static_cast<std::size_t>(ay.hi - ay.lo), planes = static_cast<std::size_t>(az.hi - az.lo);
    const std::size_t rows = planes * rowsY, perSegment = kSegmentRows * planes;
    const std::size_t rowWork = static_cast<std::size_t>(ax.hi - ax.lo) * nTaps;
    const unsigned threads = threadsFor(rows * rowWork, options.threads);

    // Every thread's memory, allocated before any thread starts.
    struct Scratch {
        std::vector<float> strips;
        std::vector<std::ptrdiff_t> tag;  // the plane each ring slot holds for the segment `segment`
        std::size_t segment;
        std::vector<const float*> pointers, rowPointers;
    };
    std::vector<Scratch> scratch(threads);
    for (Scratch& mine : scratch) {
        mine.strips.resize(ringFloats);
        mine.tag.resize(static_cast<std::size_t>(ring));
        mine.segment = ~std::size_t{0};
        mine.pointers.resize(nTaps);
        mine.rowPointers.resize(nTaps);
    }
    Slots pool(threads);

    // The strips of plane zv for the rows y0 - hy .. y0 + count + hy - 1.
    auto copyStrips = [&](float* into, std::ptrdiff_t zv, std::ptrdiff_t y0, std::ptrdiff_t count) {
        const std::ptrdiff_t zs = az.at(zv);
        for (std::ptrdiff_t yy = 0; yy < count + 2 * hy; ++yy) {
            const std::ptrdiff_t ys = ay.at(y0 - hy + yy);
            const float* src = zs < 0 || ys < 0 ? nullptr : imIn + (zs * ny + ys) * nx;
            for (const Strip& s : strips) {
                float* d = into + yy * stride + s.at;
                if (!src) {
                    std::fill(d, d + s.length, cval);
                    continue;
                }
                for (std::ptrdiff_t q = 0; q < s.copyBegin; ++q) {
                    const std::ptrdiff_t xs = ax.at(s.begin + q);
                    d[q] = xs < 0 ? cval : src[xs];
                }
                for (std::ptrdiff_t q = s.copyBegin; q < s.copyEnd; ++q) d[q] = src[s.begin + q];
                for (std::ptrdiff_t q = std::max(s.copyBegin, s.copyEnd); q < s.length; ++q) {
                    const std::ptrdiff_t xs = ax.at(s.begin + q);
                    d[q] = xs < 0 ? cval : src[xs];
                }
            }
        }
    };

    parallelFor(rows, threads, [&](std::size_t begin, std::size_t end) {
        const unsigned slot = pool.take();
        Scratch& mine = scratch[slot];
        for (std::size_t item = begin; item < end;) {
            // Segment g's rows y0 .. y0 + count - 1, and the run of them in
            // plane z that this block holds: yA .. yA + run - 1.
            const std::size_t g = item / perSegment, first = g * kSegmentRows;
            const std::size_t count = std::min(kSegmentRows, rowsY - first), within = item - g * perSegment;
            const std::ptrdiff_t z = az.lo + static_cast<std::ptrdiff_t>(within / count);
            const std::size_t at = within % count, run = std::min(count - at, end - item);
            const std::ptrdiff_t y0 = ay.lo + static_cast<std::ptrdiff_t>(first);
            const std::ptrdiff_t yA = y0 + static_cast<std::ptrdiff_t>(at);
            if (!strips.empty()) {
                if (mine.segment != g) {
                    mine.segment = g;
                    std::fill(mine.tag.begin(), mine.tag.end(), PTRDIFF_MIN);
                }
                for (std::ptrdiff_t zv = z - hz; zv <= z + hz; ++zv) {
                    const std::size_t r = static_cast<std::size_t>((zv + hz) % ring);
                    if (mine.tag[r] == zv) continue;
                    mine.tag[r] = zv;
                    copyStrips(mine.strips.data() + r * static_cast<std::size_t>(ringRows * stride), zv, y0,
                               static_cast<std::ptrdiff_t>(count));
                }
            }
            for (std::size_t c = 0; c < run; ++c) {
                const std::ptrdiff_t y = yA + static_cast<std::ptrdiff_t>(c);
                float* ou = imOu + (z * ny + y) * nx;
                if (xMid1 <= xMid0) continue;
                const std::size_t n = static_cast<std::size_t>(xMid1 - xMid0);
                if (z >= hz && z + hz < nz && y >= hy && y + hy < ny) {
                    direct(imIn + (z * ny + y) * nx + xMid0, ou + xMid0, 0, n, directOffs.data(), w.data(), nTaps,
                           unit, stEl_sum, shift);
                } else {
                    // Rows through the border tables of z and y.
                    for (std::size_t t = 0; t < nTaps; ++t)
                        mine.pointers[t] = rowAt(z + taps[t].k, y + taps[t].j) + xMid0 + taps[t].i;
                    pointed(mine.pointers.data(), ou + xMid0, n, w.data(), nTaps, unit, stEl_sum, shift);
                }
            }
            if (!strips.empty()) {
                // Tap t of the run's first row reads its strips from here.
                for (std::size_t t = 0; t < nTaps; ++t) {
                    const std::size_t r = static_cast<std::size_t>((z + taps[t].k + hz) % ring);
                    mine.pointers[t] = mine.strips.data() + r * static_cast<std::size_t>(ringRows * stride) +
                                       (static_cast<std::ptrdiff_t>(at) + hy + taps[t].j) * stride + hx + taps[t].i;
                }
                float* ou = imOu + (z * ny + yA) * nx;
                if (wholeVectors) {
                    vectors(mine.pointers.data(), inAt.data(), ou, outAt.data(), run * vectorsPerRow, w.data(), nTaps,
                            unit, stEl_sum, shift);
                } else {
                    for (std::size_t c = 0; c < run; ++c) {
                        for (std::size_t t = 0; t < nTaps; ++t)
                            mine.rowPointers[t] = mine.pointers[t] + static_cast<std::ptrdiff_t>(c) * stride;
                        pointed(mine.rowPointers.data(), ou + static_cast<std::ptrdiff_t>(c) * nx,
                                static_cast<std::size_t>(nx), w.data(), nTaps, unit, stEl_sum, shift);
                    }
                }
            }
            item += run;
        }
        pool.giveBack(slot);
    }, options.control, Blocks{rowWork, 1, true});
}

}  // namespace

void movingFilter(Statistic stat, const float* imIn, float* imOu, const float* stEl, Extents3 im, Extents3 st,
                  const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    if (options.extendBorder || options.shiftInput)
        filterExtended(stat, imIn, imOu, stEl, im, st, options);
    else
        filterInterior(stat, imIn, imOu, stEl, im, st, options);
    // After the interior: an output that overlaps the input is read by the
    // filter as it was.
    if (options.fillBorder && !options.interiorOutput && !options.extendBorder && !stopRequested(options.control))
        fillBorder(imOu, im, st, options.borderValue);
}

}  // namespace vk

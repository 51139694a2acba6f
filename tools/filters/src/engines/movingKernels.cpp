// The moving-filter engine: the plain sequential loops, and the vector engine
// that computes the same bits several voxels and several rows at a time.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine.h"
#include "fpEnvironment.h"
#include "kernels.h"
#include "rowKernels.h"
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

void movingFilter(Statistic stat, const float* imIn, float* imOu, const float* stEl, Extents3 im, Extents3 st,
                  const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    filterInterior(stat, imIn, imOu, stEl, im, st, options);
    // After the interior: an output that overlaps the input is read by the
    // filter as it was.
    if (options.fillBorder && !options.interiorOutput && !stopRequested(options.control))
        fillBorder(imOu, im, st, options.borderValue);
}

}  // namespace vk

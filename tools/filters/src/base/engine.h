// The engine's shared machinery, for every module built on the kernels: the
// instruction sets and which of them this CPU runs, the thread-count rule,
// the overlap test and the work-per-thread rule. Plain C++, no Python: a second
// extension module links the same object library and includes this header.
//
// The computations themselves (movingFilter, hessianEigen) are in kernels.h;
// the parallel loop is parallelFor in threads.h.
#pragma once

#include <cstddef>

#include "borders.h"

namespace vk {

class RunControl;  // control.h

// The extents of a row-major volume, in floats.
struct Extents3 {
    std::size_t nz, ny, nx;
};

// Instruction sets the engine can run on. Results are identical on all of
// them; only speed differs.
enum class Isa { Baseline = 0, Avx2 = 1, Avx512 = 2 };

constexpr int kIsaCount = 3;

// One row of the instruction-set table. What is compiled for a set is not
// listed here: each kernel family keeps its own table of entry points, one
// per set, and indexes it with the Isa of the call (family.h).
struct IsaEntry {
    Isa isa;
    const char* name;     // "baseline", "avx2", "avx512"
    bool (*supported)();  // this CPU and its OS can run the set
};

// The table, in order of increasing width: isaTable()[int(isa)].
const IsaEntry* isaTable();
inline const IsaEntry& isaEntry(Isa isa) { return isaTable()[static_cast<int>(isa)]; }
inline const char* isaName(Isa isa) { return isaEntry(isa).name; }
inline bool isaSupported(Isa isa) { return isaEntry(isa).supported(); }

// The widest instruction set this CPU (and its OS) supports, found once at
// first use.
Isa bestIsa();

// The set named `name` ("baseline", "avx2", "avx512"); false for any other name.
bool isaFromName(const char* name, Isa* isa);

// OMP_NUM_THREADS when it holds a positive number, otherwise the number of
// CPUs this process may run on.
unsigned defaultThreadCount();

struct EngineOptions {
    bool plain;        // run the plain sequential loops, nothing else
    Isa isa;           // for the vector engine
    unsigned threads;  // upper bound; small calls run on fewer
    // When set, the call can be stopped from another thread and counts its
    // progress there (control.h); nullptr runs it unwatched.
    RunControl* control;
    // Zero weights lie outside the footprint: a tap of weight +-0 is never
    // read, so a NaN or an infinity under it reaches no voxel (voxkit's
    // meaning, and scipy.ndimage's). Off, every weight is multiplied, zeros
    // included, as voxkern defines. Finite input gives the same bits either
    // way.
    bool skipZeroWeights = false;
    // The output holds the interior only: (im.nz - st.nz + 1) x (im.ny - st.ny
    // + 1) x (im.nx - st.nx + 1) floats, row-major, voxel (z, y, x) of the
    // interior at the input's (z + st.nz/2, y + st.ny/2, x + st.nx/2). Off, the
    // output has the input's extents and its border is left as it is.
    bool interiorOutput = false;
    // With a full-size output: once the interior is computed, the border
    // voxels, which the filters leave alone (every voxel when the element fits
    // nowhere), are set to borderValue. A stopped call leaves them as they were.
    bool fillBorder = false;
    float borderValue = 0.0f;
    // The moving filters read the volume extended beyond its faces as
    // extendMode says (extendCval, a float32, with Constant) and compute every
    // voxel of a full-size output, as the interior of the volume padded so
    // would be: no padded copy is made. Off, the interior alone, as above.
    bool extendBorder = false;
    BorderMode extendMode = BorderMode::Constant;
    float extendCval = 0.0f;
    // The moving filters read every value less `shift` (one float32
    // subtraction, the extension's cval included), as they would read a
    // shifted copy of the volume: no copy is made.
    bool shiftInput = false;
    float shift = 0.0f;
    // The computations that return eigenvalues alone (hessianEigenvalues,
    // hessianEigenPlanes without vectors, featurePlanes) use the closed form
    // (closedValues in hessianLanes.h) instead of the QR solver, whose bits
    // they give otherwise. hessianEigen and the vesselness measures always
    // use the QR solver.
    bool closedFormEigenvalues = false;
};

// The vector engine on the widest instruction set, defaultThreadCount()
// threads, unwatched.
EngineOptions defaultEngineOptions();

// Work is counted in multiply-add equivalents. Below this much work per
// thread, starting one more thread costs more than it saves.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 20;

// How many threads, at most `wanted`, a call doing `work` is split across.
unsigned threadsFor(std::size_t work, unsigned wanted);

// True when the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
bool overlaps(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes);

}  // namespace vk

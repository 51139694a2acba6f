// voxkit._core: the computations of voxkern for the voxkit package, run with
// the interpreter lock released.
//
// Arguments are checked and every buffer view is requested first, with the
// lock held, by the same binding code as voxkern's (binding.h). Then the
// calling thread lets go of the lock, starts the computation on a thread of
// its own, and watches it: every few tens of milliseconds it takes the lock
// back briefly to run the signal handlers (PyErr_CheckSignals; they run only
// in the main thread, so the calling thread has to be the one that checks)
// and, a few times a second, the progress callback. An exception from either
// stops the computation at its next block boundary; the threads are joined
// and the exception propagates.
//
// Two things differ from voxkern. Zero weights lie outside the footprint: a
// NaN or an infinity under a weight of 0 reaches no voxel, as in
// scipy.ndimage (voxkern multiplies every weight; the two agree bit for bit
// wherever the input under the footprint is finite). And the filters can
// write the interior of a padded input straight into an output of the
// interior's extents, or fill the border voxels of a full-size output
// themselves once the interior is computed, so that voxkit needs neither a
// padded output nor a fill that a refused call would leave behind. The
// kernels and the engine are voxkern's.
#include "registrations.h"

PYBIND11_MODULE(_core, m) {
    m.doc() =
        "The compiled computations of voxkit: voxkern's kernels, giving the same bits, run with the interpreter lock "
        "released, interruptible, with progress reports. Private: use the functions of voxkit.";
    vk::registration::registerFilters(m);
    vk::registration::registerEigen(m);
    vk::registration::registerGaussian(m);
    vk::registration::registerVesselness(m);
    vk::registration::registerEngine(m);
    vk::registration::registerEnvironment(m);
}

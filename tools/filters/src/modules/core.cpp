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
    namespace reg = vk::registration;
    m.doc() =
        "The compiled computations of voxkit: voxkern's kernels, giving the same bits, run with the interpreter lock "
        "released, interruptible, with progress reports, in one submodule per concept. Private: use the functions "
        "of voxkit.";
    reg::registerMoving(m.def_submodule("moving", "The moving filters: weighted average and variance."));
    reg::registerGaussian(m.def_submodule(
        "gaussian", "The Gaussian filters: one correlation pass, and the fused filters with their combine steps."));
    reg::registerEigen(m.def_submodule("eigen", "The eigen-analysis of fields of symmetric 3x3 matrices."));
    reg::registerVessel(m.def_submodule(
        "vessel", "The vesselness measures: folds into the running maximum over the scales, and surveys, 3-D and 2-D."));
    reg::registerEnvironment(m.def_submodule(
        "environment", "What the computations run under: the thread count, the instruction set forced for tests, "
                       "the default floating-point environment."));
}

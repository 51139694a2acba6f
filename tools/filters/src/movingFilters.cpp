// average and variance: argument checks, buffer views, then the engine.
#include "voxkern.h"

namespace vk {
namespace binding {

// Checks shapes first, then makes the inputs contiguous, requests the views and computes, so a
// refused call leaves the output untouched. The inputs are taken by value because they may be
// replaced by copies below. An empty name falls back to positionalName for the error messages.
void runMovingFilter(Statistic stat, FloatArray imInNumpy, const OutputArray& imOuNumpy, FloatArray stElNumpy,
                     const EngineOptions& options, const Runner& runner, ArgName name) {
    if (!name) name = positionalName;
    requireVolume(imInNumpy, name(0).c_str());
    requireOutput(imOuNumpy, name(1).c_str());
    requireVolume(imOuNumpy.get(), name(1).c_str());
    requireVolume(stElNumpy, name(2).c_str());
    for (int d = 0; d < 3; ++d) {
        // An odd extent gives the window a centre voxel. This test also refuses an extent of 0, as
        // 0 % 2 is 0.
        if (stElNumpy.shape(d) % 2 == 0)
            throw py::value_error(name(2) + ": structuring element extents must be odd, got " + shapeText(stElNumpy));
        if (stElNumpy.shape(d) >= (py::ssize_t{1} << 31))
            throw py::value_error(name(2) + ": structuring element extents must be below 2**31, got " +
                                  shapeText(stElNumpy));
    }
    if (options.interiorOutput) {
        // The interior's extents; 0 along an axis shorter than the footprint.
        for (int d = 0; d < 3; ++d) {
            // The arithmetic is signed so that a short axis goes negative instead of wrapping: 10
            // voxels under an extent of 3 leave 8, while 2 under 5 give -2, which is taken as 0.
            const py::ssize_t interior = imInNumpy.shape(d) - stElNumpy.shape(d) + 1;
            if (imOuNumpy.get().shape(d) != (interior > 0 ? interior : 0))
                throw py::value_error(name(1) + ": output shape must equal the interior of the input shape " +
                                      shapeText(imInNumpy) + " under the footprint " + shapeText(stElNumpy) +
                                      ", got " + shapeText(imOuNumpy.get()));
        }
    } else {
        for (int d = 0; d < 3; ++d) {
            if (imOuNumpy.get().shape(d) != imInNumpy.shape(d))
                throw py::value_error(name(1) + ": output shape must equal the input shape " + shapeText(imInNumpy) +
                                      ", got " + shapeText(imOuNumpy.get()));
        }
    }
    // Inputs are read as the logical arrays they are: a strided view is
    // copied once into C order.
    imInNumpy = contiguousInput(imInNumpy);
    // Assigning back to the parameter keeps a possible copy alive until the function returns, as
    // the raw pointers below point into it.
    stElNumpy = contiguousInput(stElNumpy);

    const py::buffer_info imInBuf = imInNumpy.request();
    const py::buffer_info imOuBuf = requestOutput(imOuNumpy);
    const py::buffer_info stElBuf = stElNumpy.request();
    const auto* imIn = static_cast<const float*>(imInBuf.ptr);
    auto* imOu = static_cast<float*>(imOuBuf.ptr);
    const auto* stEl = static_cast<const float*>(stElBuf.ptr);
    // Only the input's extents are passed on; whether the output has these or the interior's
    // follows from options.interiorOutput.
    const Extents3 im{static_cast<std::size_t>(imInBuf.shape[0]), static_cast<std::size_t>(imInBuf.shape[1]),
                      static_cast<std::size_t>(imInBuf.shape[2])};
    const Extents3 st{static_cast<std::size_t>(stElBuf.shape[0]), static_cast<std::size_t>(stElBuf.shape[1]),
                      static_cast<std::size_t>(stElBuf.shape[2])};
    // Captures locals by reference, so a runner must have finished with compute before it returns.
    const auto compute = [&] { movingFilter(stat, imIn, imOu, stEl, im, st, options); };
    if (runner)
        runner(compute);
    else
        compute();
}

}  // namespace binding
}  // namespace vk

// The per-voxel arithmetic of the two filters, written once for one float (the
// plain loops, short rows) and for a vector of floats (the row kernels): the
// sums start at +0.0, take one product per tap in window order, and every
// operation is rounded on its own.
//
// Everything here has internal linkage and is forced inline, so that each
// translation unit, whatever instruction set it is built for, has its own
// copy and none is shared with another through the linker. Keep it free of
// the standard library for the same reason.
#pragma once

namespace vk {
namespace {

template <class T>
struct MeanSums {
    T im_sum = T{};

    __attribute__((always_inline)) void add(T prod) { im_sum = im_sum + prod; }
    __attribute__((always_inline)) T result(T stEl_sum) const { return im_sum / stEl_sum; }
};

template <class T>
struct VarianceSums {
    T im_sum = T{};
    T im_sum2 = T{};

    __attribute__((always_inline)) void add(T prod) {
        im_sum = im_sum + prod;
        const T sq = prod * prod;
        im_sum2 = im_sum2 + sq;
    }
    __attribute__((always_inline)) T result(T stEl_sum) const {
        const T t1 = im_sum * im_sum;
        const T t2 = t1 / stEl_sum;
        const T t3 = im_sum2 - t2;
        return t3 / stEl_sum;
    }
};

}  // namespace
}  // namespace vk

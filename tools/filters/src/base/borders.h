// The border modes: how a line of voxels is extended beyond its ends, and
// which voxel each extended position copies. The Gaussian passes and the
// moving filters read their borders through it. Plain C++, no Python.
#pragma once

#include <cstddef>

namespace vk {

// How a line is extended beyond its ends (scipy.ndimage's meanings, and
// numpy.pad's for the same positions), for extensions of any length, longer
// than the line too:
//   Constant  the value cval (the caller says in which precision)
//   Nearest   the edge value repeated
//   Reflect   period 2n, the edge repeated: d c b a | a b c d | d c b a
//   Mirror    period 2n - 2, the edge not repeated: d c b | a b c d | c b a
//             (a line of one value is extended as Nearest)
//   Wrap      period n: b c d | a b c d | a b c
enum class BorderMode { Constant, Nearest, Reflect, Mirror, Wrap };

// The line position that position i (any integer) of the extended line of
// n >= 1 voxels takes its value from, or -1 for cval.
inline std::ptrdiff_t sourceOf(std::ptrdiff_t i, std::ptrdiff_t n, BorderMode mode) {
    if (i >= 0 && i < n) return i;
    auto wrapped = [](std::ptrdiff_t a, std::ptrdiff_t period) {
        const std::ptrdiff_t m = a % period;
        return m < 0 ? m + period : m;
    };
    switch (mode) {
        case BorderMode::Constant:
            return -1;
        case BorderMode::Nearest:
            return i < 0 ? 0 : n - 1;
        case BorderMode::Wrap:
            return wrapped(i, n);
        case BorderMode::Reflect: {
            const std::ptrdiff_t m = wrapped(i, 2 * n);
            return m < n ? m : 2 * n - 1 - m;
        }
        case BorderMode::Mirror: {
            if (n == 1) return 0;
            const std::ptrdiff_t m = wrapped(i, 2 * n - 2);
            return m < n ? m : 2 * n - 2 - m;
        }
    }
    return -1;
}

}  // namespace vk

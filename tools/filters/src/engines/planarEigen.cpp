// The 2x2 eigen-analysis of a field (kernels.h): blocks of pixels on the
// threads, each solved by the instruction set's build of planarEigenRange.
#include <cstddef>

#include "fpEnvironment.h"
#include "kernels.h"
#include "planarEigen.h"
#include "threads.h"

namespace vk {

namespace {

// Work per pixel in engine.h's unit: a few divisions and square roots.
constexpr std::size_t kValuesWork = 8;
constexpr std::size_t kVectorsWork = 16;

}  // namespace

void planarEigen(const PlanarArrays& arrays, std::size_t n, const EngineOptions& options) {
    const DefaultFloatingPoint environment;
    PlanarEigenFunction* const solve = VK_DISPATCH(planarEigenRange, options.isa);
    const std::size_t work = arrays.vectors ? kVectorsWork : kValuesWork;
    const unsigned threads = options.plain ? 1 : threadsFor(n * work, options.threads);
    parallelFor(
        n, threads, [&](std::size_t begin, std::size_t end) { solve(arrays, begin, end); }, options.control,
        Blocks{work, 16});
}

}  // namespace vk

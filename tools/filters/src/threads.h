// Fork-safe parallel loop: plain std::threads, created for one call and joined
// before it returns. Nothing persists between calls, so a process forked after
// a call starts with no pool to inherit and nothing to deadlock on.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "fpEnvironment.h"

namespace vk {

// Runs body(begin, end) over [0, n) split into `threads` contiguous chunks,
// one per thread; the calling thread takes the first. body must not throw.
// Worker threads run body in the default floating-point environment; the
// caller is expected to have installed it on the calling thread already.
template <class Body>
void parallelFor(std::size_t n, unsigned threads, const Body& body) {
    if (threads > n) threads = static_cast<unsigned>(n);
    if (threads <= 1) {
        if (n) body(std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    auto chunkBegin = [n, threads](unsigned t) { return n / threads * t + (t < n % threads ? t : n % threads); };
    unsigned t = 1;
    try {
        for (; t < threads; ++t) {
            workers.emplace_back([&body, &chunkBegin, t] {
                const DefaultFloatingPoint environment;
                body(chunkBegin(t), chunkBegin(t + 1));
            });
        }
    } catch (...) {
        // No thread to be had: the calling thread does the chunks left over.
        for (; t < threads; ++t) body(chunkBegin(t), chunkBegin(t + 1));
    }
    body(chunkBegin(0), chunkBegin(1));
    for (auto& w : workers) w.join();
}

}  // namespace vk

// Fork-safe parallel loop: plain std::threads, created for one call and joined
// before it returns. Nothing persists between calls, so a process forked after
// a call starts with no pool to inherit and nothing to deadlock on.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "control.h"
#include "fpEnvironment.h"

namespace vk {

// Work, in engine.h's unit, of one block handed out by a watched loop: a few
// milliseconds, so that a stop request is honoured quickly and progress moves
// smoothly, while taking the next block stays a negligible cost.
constexpr std::size_t kWorkPerBlock = std::size_t{1} << 20;

// Runs body(begin, end) over [0, n) on up to `threads` threads (the calling
// thread is one of them). body must not throw; its results must not depend on
// how [0, n) is split. Worker threads run body in the default floating-point
// environment; the caller is expected to have installed it on the calling
// thread already.
//
// With no control, [0, n) is split into `threads` contiguous chunks, one per
// thread. With one, the threads take blocks of about kWorkPerBlock work
// (`workPerItem` per item) in turn, in increasing order, until none is left or
// a stop is requested; the control counts the items of finished blocks. A
// stopped loop has run some blocks completely and the others not at all. On
// one thread the blocks run in order, so a watched loop with threads == 1
// keeps the order of a plain sequential loop.
template <class Body>
void parallelFor(std::size_t n, unsigned threads, const Body& body, RunControl* control = nullptr,
                 std::size_t workPerItem = 1) {
    std::size_t block = n;
    if (control) {
        control->expect(n);
        block = kWorkPerBlock / (workPerItem ? workPerItem : 1);
        if (block < 1) block = 1;
        // At least a few blocks per thread, so that they end together.
        if (threads > 1 && block > n / (std::size_t{4} * threads)) block = n / (std::size_t{4} * threads) + 1;
        const std::size_t blocks = n / block + (n % block != 0);
        if (threads > blocks) threads = static_cast<unsigned>(blocks);
    }
    if (threads > n) threads = static_cast<unsigned>(n);
    if (!control && threads <= 1) {
        if (n) body(std::size_t{0}, n);
        return;
    }

    std::atomic<std::size_t> next{0};
    auto chunkBegin = [n, threads](unsigned t) { return n / threads * t + (t < n % threads ? t : n % threads); };
    // Thread t's share: its chunk, or blocks until none is left.
    auto share = [&](unsigned t) {
        if (!control) {
            body(chunkBegin(t), chunkBegin(t + 1));
            return;
        }
        while (!control->stopRequested()) {
            const std::size_t begin = next.fetch_add(block, std::memory_order_relaxed);
            if (begin >= n) return;
            const std::size_t end = n - begin < block ? n : begin + block;
            body(begin, end);
            control->advance(end - begin);
        }
    };
    if (threads <= 1) {
        share(0);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    unsigned t = 1;
    try {
        for (; t < threads; ++t) {
            workers.emplace_back([&share, t] {
                const DefaultFloatingPoint environment;
                share(t);
            });
        }
    } catch (...) {
        // No thread to be had: the calling thread does the chunks left over
        // (blocks need no such care: the threads that exist take them all).
        if (!control)
            for (; t < threads; ++t) body(chunkBegin(t), chunkBegin(t + 1));
    }
    share(0);
    for (auto& w : workers) w.join();
}

}  // namespace vk

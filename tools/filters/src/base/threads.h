// Fork-safe parallel loop: plain std::threads, created for one call and joined
// before it returns, with the calling thread computing among them. Nothing
// persists between calls, so a process forked after a call starts with no
// pool to inherit and nothing to deadlock on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "control.h"
#include "fpEnvironment.h"

namespace vk {

// Work, in engine.h's unit, of one block of parallelFor: well under a
// millisecond to a few, so that a stop request is honoured quickly, progress
// moves smoothly and a thread that loses its core on a loaded machine holds
// the call up by one block, while taking the next block stays a negligible
// cost.
constexpr std::size_t kWorkPerBlock = std::size_t{1} << 20;

// The largest block of a watched loop whose items read shared input: a few
// milliseconds, which bounds how long the calling thread goes without looking
// at signals (control.h).
constexpr std::size_t kWorkPerSharedBlock = std::size_t{1} << 24;

// How a loop's items are cut into blocks: each item costs `workPerItem` (in
// engine.h's unit), and a block is a multiple of `multipleOf` items, except
// the last one. `sharedInput` says that neighbouring items read the same
// input (the filters' rows read the planes around them): such a loop, when
// unwatched, gets blocks as large as the rule of four per thread allows, so
// that each thread streams its input once rather than every thread reading
// the planes of every other block. A plain work count converts:
// parallelFor(n, threads, body, control, work).
struct Blocks {
    Blocks(std::size_t workPerItem = 1, std::size_t multipleOf = 1, bool sharedInput = false)
        : workPerItem(workPerItem ? workPerItem : 1), multipleOf(multipleOf ? multipleOf : 1),
          sharedInput(sharedInput) {}
    std::size_t workPerItem;
    std::size_t multipleOf;
    bool sharedInput;
};

// The calling thread's wait for the workers of one loop: each worker counts
// itself out, and the calling thread sleeps until the last has, looking at
// the watcher of a watched call every interval meanwhile.
class WorkersDone {
  public:
    explicit WorkersDone(unsigned workers) : running_(workers) {}
    void finished() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) changed_.notify_all();
    }
    void wait(RunControl* control) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_ != 0) {
            if (!control) {
                changed_.wait(lock, [this] { return running_ == 0; });
                return;
            }
            if (changed_.wait_for(lock, control->interval(), [this] { return running_ == 0; })) return;
            lock.unlock();
            control->lookIfDue();
            lock.lock();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned running_;
};

// Runs body(begin, end) over [0, n) on up to `threads` threads, the calling
// thread one of them. body must not throw; its results must not depend on
// how [0, n) is split. Worker threads run body in the default floating-point
// environment; the caller is expected to have installed it on the calling
// thread already.
//
// The items are cut into blocks of about kWorkPerBlock work (with
// `sharedInput`: larger, up to kWorkPerSharedBlock when watched), at least
// four per thread, and the threads take them in increasing order from one
// shared counter until none is left. Watched (`control` given), the loop
// announces its n items, every thread checks for a stop before it takes a
// block (the calling thread looks at its watcher there when a look is due,
// and while it waits for the workers at the end), and the items of finished
// blocks are counted: a stopped loop has run some blocks completely and the
// others not at all. On one thread the blocks run in order, so a loop with
// threads == 1 keeps the order of a plain sequential loop.
template <class Body>
void parallelFor(std::size_t n, unsigned threads, const Body& body, RunControl* control = nullptr,
                 Blocks blocking = Blocks{}) {
    expectItems(control, n);
    if (!n) return;
    std::size_t block = n;
    if (!blocking.sharedInput)
        block = kWorkPerBlock / blocking.workPerItem;
    else if (control)
        block = kWorkPerSharedBlock / blocking.workPerItem;
    if (block < 1) block = 1;
    // At least a few blocks per thread, so that they end together.
    if (threads > 1 && block > n / (std::size_t{4} * threads)) block = n / (std::size_t{4} * threads) + 1;
    block = (block + blocking.multipleOf - 1) / blocking.multipleOf * blocking.multipleOf;
    const std::size_t blocks = n / block + (n % block != 0);
    if (threads > blocks) threads = static_cast<unsigned>(blocks);

    std::atomic<std::size_t> next{0};
    auto share = [&] {
        while (!stopRequested(control)) {
            const std::size_t begin = next.fetch_add(block, std::memory_order_relaxed);
            if (begin >= n) return;
            const std::size_t end = n - begin < block ? n : begin + block;
            body(begin, end);
            itemsDone(control, end - begin);
        }
    };
    std::vector<std::thread> workers;
    if (threads > 1) {
        try {
            workers.reserve(threads - 1);
        } catch (...) {
            threads = 1;
        }
    }
    WorkersDone done(threads > 1 ? threads - 1 : 0);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back([&share, &done] {
                {
                    const DefaultFloatingPoint environment;
                    share();
                }
                done.finished();
            });
        } catch (...) {
            // No thread to be had: the threads that exist take every block.
            for (unsigned missing = t; missing < threads; ++missing) done.finished();
            break;
        }
    }
    share();
    done.wait(control);
    for (auto& w : workers) w.join();
}

}  // namespace vk

// Stopping and watching a computation. Plain C++, no Python: the extension
// module that lets go of the interpreter lock runs the kernels on the calling
// thread itself, among the workers, and gives the RunControl a Watcher, which
// that thread consults between its blocks to look at signals and report
// progress (the binding's side, which does know Python).
//
// A computation given no RunControl (EngineOptions::control == nullptr) runs
// the same blocks on the same threads, and nothing is checked or counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace vk {

// What the thread that made a call does from time to time while it computes:
// looks for signals, reports progress, and asks for a stop when either says
// so. Implemented by the binding; look() must not throw.
class Watcher {
  public:
    virtual void look() noexcept = 0;

  protected:
    ~Watcher() = default;
};

// Shared by the threads of one call. Work is counted in items of the
// computation's loop (rows of the filters, voxels of the Hessian), announced
// once before the loop and counted as blocks finish.
//
// The binding calls the public members. The computation sees the control
// only through the functions below it, which take a control that may be
// absent (nullptr: an unwatched call, where they do nothing).
class RunControl {
  public:
    using Clock = std::chrono::steady_clock;

    // The thread calling this is the calling thread: from now on it consults
    // `watcher` at most every `interval` whenever it checks for a stop
    // (between its blocks, between rows of the sequential loops) and while it
    // waits for the workers at the end of a loop. Before the computation
    // starts.
    void watchWith(Watcher* watcher, std::chrono::milliseconds interval) noexcept {
        watcher_ = watcher;
        interval_ = interval;
        caller_ = std::this_thread::get_id();
        nextLook_ = Clock::now() + interval;
    }

    // Asks every thread of the call to stop at the next block boundary.
    void requestStop() noexcept { stop_.store(true, std::memory_order_relaxed); }

    // Finished items over announced items, in [0, 1]; 0 before anything was
    // announced. Never decreases for a loop that announces once.
    double fraction() const noexcept {
        const std::size_t total = total_.load(std::memory_order_relaxed);
        if (!total) return 0.0;
        const std::size_t done = done_.load(std::memory_order_relaxed);
        return done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    }

    // How long the calling thread sleeps at most between two looks while it
    // waits for the workers.
    std::chrono::milliseconds interval() const noexcept { return interval_; }

    // On the calling thread, once `interval` has passed since the last look:
    // the watcher's look. Elsewhere, or too early, nothing.
    void lookIfDue() noexcept {
        if (!watcher_ || std::this_thread::get_id() != caller_) return;
        const Clock::time_point now = Clock::now();
        if (now < nextLook_) return;
        watcher_->look();
        nextLook_ = Clock::now() + interval_;
    }

  private:
    friend bool stopRequested(RunControl* control) noexcept;
    friend void expectItems(RunControl* control, std::size_t items) noexcept;
    friend void itemsDone(RunControl* control, std::size_t items) noexcept;

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> done_{0};
    Watcher* watcher_ = nullptr;
    std::chrono::milliseconds interval_{20};
    std::thread::id caller_;
    Clock::time_point nextLook_{};  // the calling thread's alone
};

// True once a stop was requested. On the calling thread of a watched call,
// first the watcher's look when one is due: every check for a stop is a point
// where signals are seen.
inline bool stopRequested(RunControl* control) noexcept {
    if (!control) return false;
    control->lookIfDue();
    return control->stop_.load(std::memory_order_relaxed);
}
// `items` more items will be worked through.
inline void expectItems(RunControl* control, std::size_t items) noexcept {
    if (control) control->total_.fetch_add(items, std::memory_order_relaxed);
}
// `items` items are finished.
inline void itemsDone(RunControl* control, std::size_t items) noexcept {
    if (control) control->done_.fetch_add(items, std::memory_order_relaxed);
}

}  // namespace vk

// Stopping and watching a computation from another thread. Plain C++, no
// Python: the extension module that lets go of the interpreter lock runs the
// kernels on a thread of its own (BackgroundTask) and keeps the calling thread
// free to look at signals and report progress through a RunControl.
//
// A computation given no RunControl (EngineOptions::control == nullptr) runs
// the same blocks on the same threads, and nothing is checked or counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vk {

// Shared by the threads of one call and the thread that watches it. Work is
// counted in items of the computation's loop (rows of the filters, voxels of
// the Hessian), announced once before the loop and counted as blocks finish.
//
// The watcher calls the two public members. The computation sees the control
// only through the three functions below it, which take a control that may be
// absent (nullptr: an unwatched call, where they do nothing).
class RunControl {
  public:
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

  private:
    friend bool stopRequested(const RunControl* control) noexcept;
    friend void expectItems(RunControl* control, std::size_t items) noexcept;
    friend void itemsDone(RunControl* control, std::size_t items) noexcept;

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> done_{0};
};

// True once a stop was requested.
inline bool stopRequested(const RunControl* control) noexcept {
    return control && control->stop_.load(std::memory_order_relaxed);
}
// `items` more items will be worked through.
inline void expectItems(RunControl* control, std::size_t items) noexcept {
    if (control) control->total_.fetch_add(items, std::memory_order_relaxed);
}
// `items` items are finished.
inline void itemsDone(RunControl* control, std::size_t items) noexcept {
    if (control) control->done_.fetch_add(items, std::memory_order_relaxed);
}

// One function run on a thread of its own, which another thread waits for
// with a time-out. An exception thrown by the function is kept and rethrown
// by join(). The destructor joins, so the thread never outlives its owner.
class BackgroundTask {
  public:
    // Starts the thread; throws std::system_error when none can be had.
    explicit BackgroundTask(std::function<void()> task) : task_(std::move(task)) {
        thread_ = std::thread([this] {
            try {
                task_();
            } catch (...) {
                error_ = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            finishedChanged_.notify_all();
        });
    }

    // True once the function has returned, waiting at most `timeout` for it.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return finishedChanged_.wait_for(lock, timeout, [this] { return finished_; });
    }

    // Waits for the function to return and rethrows what it threw.
    void join() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    ~BackgroundTask() {
        if (thread_.joinable()) thread_.join();
    }

    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

  private:
    std::function<void()> task_;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vk

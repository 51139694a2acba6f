// Per-thread memory slots of one parallel call (threads.h): plain C++, no
// Python.
#pragma once

#include <atomic>
#include <memory>

namespace vk {

// The threads' private memory of one call, allocated before any thread
// starts (so that running out of memory is reported, not thrown inside a
// worker): a block takes a free slot and gives it back when done; no more
// blocks run at once than there are threads.
class Slots {
  public:
    explicit Slots(unsigned count) : busy_(new std::atomic<bool>[count]), count_(count) {
        for (unsigned i = 0; i < count; ++i) busy_[i].store(false, std::memory_order_relaxed);
    }
    unsigned take() {
        for (;;)
            for (unsigned i = 0; i < count_; ++i)
                if (!busy_[i].exchange(true, std::memory_order_acquire)) return i;
    }
    void giveBack(unsigned slot) { busy_[slot].store(false, std::memory_order_release); }

  private:
    std::unique_ptr<std::atomic<bool>[]> busy_;
    unsigned count_;
};

}  // namespace vk

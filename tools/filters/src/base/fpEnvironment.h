// The IEEE 754 default floating-point environment for one scope.
//
// The results are defined in round-to-nearest arithmetic with subnormals kept
// and no traps. The process around us may have changed that: a library built
// with fast-math sets flush-to-zero and denormals-are-zero when it is loaded,
// and any caller may change the rounding mode or unmask an exception. Threads
// inherit the environment of the thread that creates them. So every
// computation, and every worker thread, runs inside one of these guards.
//
// On x86-64 all float and double arithmetic here is SSE/AVX, governed by
// MXCSR alone (the x87 unit is never used), so MXCSR is what is saved, set and
// restored. Reading and writing it costs a few cycles, where the whole-fenv_t
// calls cost hundreds.
#pragma once

#include <xmmintrin.h>

namespace vk {

class DefaultFloatingPoint {
  public:
    // All six exceptions masked, round to nearest, FTZ and DAZ off.
    static constexpr unsigned kDefaultControl = 0x1F80;
    // The six sticky exception flags.
    static constexpr unsigned kFlags = 0x3F;

    // Saves the caller's MXCSR and installs the default controls, keeping the
    // caller's flags.
    DefaultFloatingPoint() noexcept : saved_(_mm_getcsr()) {
        if ((saved_ & ~kFlags) != kDefaultControl) _mm_setcsr(kDefaultControl | (saved_ & kFlags));
    }
    // Puts the caller's MXCSR back as it was, flags included, also when an
    // exception leaves the scope.
    ~DefaultFloatingPoint() { _mm_setcsr(saved_); }

    DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
    DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

  private:
    unsigned saved_;
};

}  // namespace vk

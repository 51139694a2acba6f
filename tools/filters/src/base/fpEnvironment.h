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
// calls cost hundreds. On aarch64 the same holds for FPCR.
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#error "fpEnvironment.h: the floating-point guard knows x86-64 and aarch64 only"
#endif

namespace vk {

#if defined(__x86_64__)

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

#else

// On aarch64 the controls are FPCR and the sticky flags live apart, in FPSR,
// which the guard leaves alone. Writing FPCR can stall the pipeline, so it is
// written only when the caller's differs from the default in a bit that
// matters, and put back only then.
class DefaultFloatingPoint {
  public:
    // The bits that change results or raise traps: the trap enables (IOE,
    // DZE, OFE, UFE, IXE, IDE), FZ16, the rounding mode, FZ (flush-to-zero)
    // and DN (default NaN). All zero is the IEEE default.
    static constexpr unsigned long kControls = 0x9F00ul | (1ul << 19) | (3ul << 22) | (1ul << 24) | (1ul << 25);

    DefaultFloatingPoint() noexcept : saved_(read()) {
        if (saved_ & kControls) write(saved_ & ~kControls);
    }
    ~DefaultFloatingPoint() {
        if (saved_ & kControls) write(saved_);
    }

    DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
    DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

  private:
    static unsigned long read() noexcept {
        unsigned long value;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(value));
        return value;
    }
    static void write(unsigned long value) noexcept { __asm__ __volatile__("msr fpcr, %0" : : "r"(value) : "memory"); }

    unsigned long saved_;
};

#endif

}  // namespace vk

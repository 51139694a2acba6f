// The instruction sets and the CPU check, the thread-count rule and the small helpers that
// every computation of the engine shares (engine.h).
#include "engine.h"

#include <sched.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>


namespace vk {

namespace {

bool always() { return true; }
#if defined(__x86_64__)
// CPUID and XGETBV directly rather than __builtin_cpu_supports, whose CPU
// model is filled in by a constructor of the compiler's runtime library: the
// wheels' toolchain (zig's clang) links one whose model reports no AVX2 at all.
// A set counts only if the CPU has it and the OS saves its registers.
bool cpuHas(unsigned leaf7EbxBit, unsigned long long xcr0Mask) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const unsigned long long xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    if ((xcr0 & xcr0Mask) != xcr0Mask) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b >> leaf7EbxBit) & 1;
}
// XCR0: SSE and AVX state (bits 1, 2), and for AVX-512 the opmask and upper
// ZMM state (bits 5, 6, 7). CPUID.7.0:EBX bit 5 is AVX2, bit 16 AVX512F.
bool hasAvx2() { return cpuHas(5, 0x6); }
bool hasAvx512() { return cpuHas(16, 0xE6); }
#else
// Other processors have the portable build alone (isaTarget.h).
bool hasAvx2() { return false; }
bool hasAvx512() { return false; }
#endif

const IsaEntry kTable[kIsaCount] = {
    {Isa::Baseline, "baseline", always},
    {Isa::Avx2, "avx2", hasAvx2},
    {Isa::Avx512, "avx512", hasAvx512},
};

}  // namespace

const IsaEntry* isaTable() { return kTable; }

Isa bestIsa() {
    static const Isa best = [] {
        for (int i = kIsaCount - 1; i > 0; --i)
            if (kTable[i].supported()) return kTable[i].isa;
        return Isa::Baseline;
    }();
    return best;
}

bool isaFromName(const char* name, Isa* isa) {
    for (const IsaEntry& e : kTable) {
        if (std::strcmp(name, e.name) == 0) {
            *isa = e.isa;
            return true;
        }
    }
    return false;
}

unsigned defaultThreadCount() {
    // OpenMP's convention: the first entry of a comma-separated list.
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && (*end == '\0' || *end == ',') && n > 0) return n > 1024 ? 1024u : static_cast<unsigned>(n);
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 1;
}

EngineOptions defaultEngineOptions() { return EngineOptions{false, bestIsa(), defaultThreadCount(), nullptr}; }

unsigned threadsFor(std::size_t work, unsigned wanted) {
    const std::size_t useful = work / kWorkPerThread + 1;
    return useful < wanted ? static_cast<unsigned>(useful) : wanted;
}

bool overlaps(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
    const auto pa = reinterpret_cast<std::uintptr_t>(a), pb = reinterpret_cast<std::uintptr_t>(b);
    return aBytes && bBytes && pa < pb + bBytes && pb < pa + aBytes;
}

}  // namespace vk

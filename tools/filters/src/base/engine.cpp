// The instruction sets and the CPU check, the thread-count rule and the small helpers that
// every computation of the engine shares (engine.h).
#include "engine.h"

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>


namespace vk {

namespace {

bool always() { return true; }
#if defined(__x86_64__)
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
// __builtin_cpu_supports also checks that the OS saves the wider registers.
bool hasAvx512() { return __builtin_cpu_supports("avx512f"); }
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

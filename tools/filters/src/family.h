// Kernel families: code written once, compiled once per instruction set, and
// dispatched by the family itself.
//
// A family `name` is three pieces:
//   name.h    its interface, plain C++ with no Python: the entry type and an
//             accessor `const Entry& name(Isa)` (or a function taking the Isa);
//   name.inc  its body. vk_add_family(name) in CMakeLists.txt compiles it once
//             per instruction set, with that set's flags only (-mavx2,
//             -mavx512f, never -march=native) and isaTarget.h included first.
//             The body puts its code in namespace vk::VK_TARGET and defines
//             there one entry, `extern const Entry entryName = {...};`. Under
//             `#if VK_ONCE` (the baseline build) it also defines the accessor
//             with VK_FAMILY_TABLE below;
//   a line    vk_add_family(name) in CMakeLists.txt.
// The engine knows no family: a computation asks for the set it runs on
// (EngineOptions::isa: bestIsa(), found once, or the one a test forced) and
// the family indexes its own table with it.
//
// Keep a body free of the standard library: an inline function instantiated
// in a build for a wider set would be compiled for that set, and the linker
// could pick that copy for callers on older CPUs. Everything it uses has
// internal linkage or is forced inline (see windowSums.h). The VK_ONCE part
// is the exception: it is compiled in the baseline build only, so it may
// include standard headers (after the body, at file scope) and hold the
// family's engine entry too (threads.h's parallelFor, the floating-point
// environment, the stop and progress calls), when that needs no file of its
// own.
#pragma once

#include "engine.h"

// Declares `entry`, of type Entry, in the namespace of every instruction
// set's build and defines `table`, its addresses in Isa order. Use at
// namespace vk scope, in the VK_ONCE part of a family's body.
// Elsewhere than on x86-64 only the baseline build exists (isaTarget.h), and
// the wider sets, which engine.cpp never reports there, name it too.
#if defined(__x86_64__)
#define VK_FAMILY_TABLE(Entry, entry, table)                                                   \
    namespace isaBaseline {                                                                    \
    extern const Entry entry;                                                                  \
    }                                                                                          \
    namespace isaAvx2 {                                                                        \
    extern const Entry entry;                                                                  \
    }                                                                                          \
    namespace isaAvx512 {                                                                      \
    extern const Entry entry;                                                                  \
    }                                                                                          \
    static const Entry* const table[kIsaCount] = {&isaBaseline::entry, &isaAvx2::entry,       \
                                                  &isaAvx512::entry}
#else
#define VK_FAMILY_TABLE(Entry, entry, table)                                                   \
    namespace isaBaseline {                                                                    \
    extern const Entry entry;                                                                  \
    }                                                                                          \
    static const Entry* const table[kIsaCount] = {&isaBaseline::entry, &isaBaseline::entry,   \
                                                  &isaBaseline::entry}
#endif

// Kernel families: code written once, compiled once per instruction set, and
// dispatched by the family itself.
//
// A family `name` is three pieces:
//   name.h    its interface, plain C++ with no Python: for every function the
//             family exports, its function type and one line
//             VK_DECLARE_EXPORT(Type, function) (below);
//   name.inc  its body. vk_add_family(name) in CMakeLists.txt compiles it once
//             per instruction set, with that set's flags only (-mavx2,
//             -mavx512f, never -march=native) and isaTarget.h included first.
//             The body defines each exported function in namespace
//             vk::VK_TARGET, and under `#if VK_ONCE` (the baseline build) one
//             line VK_EXPORT(function) for each, which builds its table;
//   a line    vk_add_family(name) in CMakeLists.txt.
// A caller runs the build for a set with VK_DISPATCH(function, isa)(args...).
// The engine knows no family: a computation asks for the set it runs on
// (EngineOptions::isa: bestIsa(), found once, or the one a test forced) and
// the family's table gives that set's function.
//
// Keep a body free of the standard library: an inline function instantiated
// in a build for a wider set would be compiled for that set, and the linker
// could pick that copy for callers on older CPUs. Everything it uses has
// internal linkage or is forced inline (see windowSums.h). The VK_ONCE part
// is the exception: it is compiled in the baseline build only, so it may
// include standard headers (after the body, at file scope).
#pragma once

#include "engine.h"

// The namespaces of the instruction sets' builds, in Isa order (engine.h):
// X(namespace, args...) for each.
// Elsewhere than on x86-64 only the baseline build exists (isaTarget.h), and
// the tables' entries of the wider sets, which engine.cpp never reports
// there, name it too (VK_TABLE_ISA).
#if defined(__x86_64__)
#define VK_FOR_EACH_ISA(X, ...) X(isaBaseline, __VA_ARGS__) X(isaAvx2, __VA_ARGS__) X(isaAvx512, __VA_ARGS__)
#define VK_TABLE_ISA(X, ...) VK_FOR_EACH_ISA(X, __VA_ARGS__)
#else
#define VK_FOR_EACH_ISA(X, ...) X(isaBaseline, __VA_ARGS__)
#define VK_TABLE_ISA(X, ...) X(isaBaseline, __VA_ARGS__) X(isaBaseline, __VA_ARGS__) X(isaBaseline, __VA_ARGS__)
#endif

#define VK_DECLARE_IN_(ns, Type, function) \
    namespace ns {                         \
    Type function;                         \
    }
#define VK_ADDRESS_IN_(ns, function) &ns::function,

// In a family's header, at namespace vk scope: `function`, of the function
// type Type, in every set's build, and its dispatcher.
#define VK_DECLARE_EXPORT(Type, function)             \
    VK_FOR_EACH_ISA(VK_DECLARE_IN_, Type, function)   \
    namespace dispatch {                              \
    Type* function(Isa isa);                          \
    }

// In the VK_ONCE part of a family's body, at namespace vk scope: the table of
// `function`'s builds and its dispatcher.
#define VK_EXPORT(function)                                                                  \
    namespace dispatch {                                                                     \
    decltype(&isaBaseline::function) function(Isa isa) {                                     \
        static decltype(&isaBaseline::function) const table[kIsaCount] = {                   \
            VK_TABLE_ISA(VK_ADDRESS_IN_, function)};                                      \
        return table[static_cast<int>(isa)];                                                 \
    }                                                                                        \
    }

// The build of an exported function for `isa`: VK_DISPATCH(f, isa)(args...).
#define VK_DISPATCH(function, isa) (::vk::dispatch::function(isa))

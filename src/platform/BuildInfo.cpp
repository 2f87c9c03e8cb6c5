// The build-identification record every trace unit refers to: what was
// built, when, for which platform, and with which compiler settings. All of
// it is known when this file is compiled, so the record is a constant.
#include "platform/Trace.h"

// Preprocessor tests turn the compiler's predefined macros into string literals, which are pasted
// into one constant table of "label: value" texts. The choices follow the target and flags this
// source is compiled with, so they describe this translation unit. TRC_BuildInfo hands out the
// table, and readers walk it up to the null entry.
#define TRC_BUILD_STRINGIFY2(x) #x
// The extra level lets the argument expand before # quotes it: with __SIZEOF_POINTER__ defined as
// 8 the result is "8", while a direct # would give "__SIZEOF_POINTER__".
#define TRC_BUILD_STRINGIFY(x) TRC_BUILD_STRINGIFY2(x)

#if defined(__linux__)
#define TRC_BUILD_OS "linux"
#elif defined(__APPLE__)
#define TRC_BUILD_OS "darwin"
#elif defined(__FreeBSD__)
#define TRC_BUILD_OS "freebsd"
#else
#define TRC_BUILD_OS "posix"
#endif

#if defined(__x86_64__)
#define TRC_BUILD_CPU "x86_64"
#elif defined(__aarch64__)
#define TRC_BUILD_CPU "aarch64"
#elif defined(__i386__)
#define TRC_BUILD_CPU "i386"
#elif defined(__arm__)
#define TRC_BUILD_CPU "arm"
#else
#define TRC_BUILD_CPU "unknown"
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TRC_BUILD_ENDIAN "big-endian"
#else
#define TRC_BUILD_ENDIAN "little-endian"
#endif

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first or it would be reported as gcc.
#define TRC_BUILD_COMPILER "clang"
#elif defined(__GNUC__)
#define TRC_BUILD_COMPILER "gcc"
#else
#define TRC_BUILD_COMPILER "unknown"
#endif

#ifdef __OPTIMIZE__
#define TRC_BUILD_OPTIMIZED "yes"
#else
#define TRC_BUILD_OPTIMIZED "no"
#endif

#ifdef NDEBUG
#define TRC_BUILD_ASSERTS "off"
#else
#define TRC_BUILD_ASSERTS "on"
#endif

#ifdef __PIC__
#define TRC_BUILD_PIC "yes"
#else
#define TRC_BUILD_PIC "no"
#endif

#ifdef __CHAR_UNSIGNED__
#define TRC_BUILD_CHAR "unsigned"
#else
#define TRC_BUILD_CHAR "signed"
#endif

#ifdef __SANITIZE_ADDRESS__
#define TRC_BUILD_SANITIZER "address"
#elif defined(__SANITIZE_THREAD__)
#define TRC_BUILD_SANITIZER "thread"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with &&, since a preprocessor without __has_feature could not parse
// the call.
#define TRC_BUILD_SANITIZER "address"
#elif __has_feature(thread_sanitizer)
#define TRC_BUILD_SANITIZER "thread"
#endif
#endif
#ifndef TRC_BUILD_SANITIZER
// Also covers a compiler that has __has_feature but runs neither sanitizer, where the chain above
// defines nothing.
#define TRC_BUILD_SANITIZER "none"
#endif

namespace {

constexpr const char* kBuildInfo[] = {
    // Information texts.
    "Product: cpci",
    "Component: vxr",
    "Revision: 1.0",
    "Build date: " __DATE__,
    "Build time: " __TIME__,
    "Platform: " TRC_BUILD_OS "-" TRC_BUILD_CPU,
    "Operating system: " TRC_BUILD_OS,
    "Processor: " TRC_BUILD_CPU,
    "Byte order: " TRC_BUILD_ENDIAN,
    "Pointer size: " TRC_BUILD_STRINGIFY(__SIZEOF_POINTER__),
    "Long size: " TRC_BUILD_STRINGIFY(__SIZEOF_LONG__),
    "Char: " TRC_BUILD_CHAR,
    "Threads: POSIX",
    "Build host: not recorded",
    "Language: C++",
    "Language standard: " TRC_BUILD_STRINGIFY(__cplusplus),
    "Exceptions: not thrown",
    "Sanitizer: " TRC_BUILD_SANITIZER,
    // Comment texts: the compiler settings.
    "Compiler: " TRC_BUILD_COMPILER,
    "Compiler version: " __VERSION__,
    "Optimized: " TRC_BUILD_OPTIMIZED,
    "Assertions: " TRC_BUILD_ASSERTS,
    "Position independent: " TRC_BUILD_PIC,
    "Warnings: -Wall -Wextra",
    "Visibility: hidden except the cp_ functions",
    nullptr,
};

// Adding or removing a text means changing the matching number here and the counts documented in
// Trace.h. Only the sum, 26, is checked, so the split between the groups rests on their order.
static_assert(sizeof kBuildInfo / sizeof kBuildInfo[0] == 18 + 7 + 1,
              "18 information texts, 7 comment texts and the end mark");

}  // namespace

const char* const* TRC_BuildInfo() { return kBuildInfo; }

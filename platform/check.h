#pragma once

// PLATFORM_CHECK: invariants that only a programming error can break.
//
// Active in debug and sanitizer builds (when NDEBUG is not defined or
// QVT_ENABLE_CHECKS is set); a failed check writes one console line and traps.
// Input from outside is never checked this way: it gets an error.

#include "platform/console.h"

namespace platform::detail {
[[noreturn]] void checkFailed(const char* condition, const char* file, int line);
}  // namespace platform::detail

#if !defined(NDEBUG) || defined(QVT_ENABLE_CHECKS)
#define PLATFORM_CHECK(condition) \
  ((condition) ? (void)0 : ::platform::detail::checkFailed(#condition, __FILE__, __LINE__))
#else
#define PLATFORM_CHECK(condition) ((void)sizeof(condition))
#endif

#pragma once

// The process's default time zone: its offset from GMT now, and forgetting
// what was read of the system's zone when the system says it changed.
//
//   std::int64_t offset = platform::defaultTimeZoneSecondsFromGMT();   // 3600 in CET
//
// The offset is read from the C library (TZ, /etc/localtime) and kept for
// the current quarter hour, the finest step at which zones change their
// offset; resetSystemTimeZone() reads the system's zone again at once.
//
// Threading: both functions may be called from any thread.

#include <cstdint>

namespace platform {

// Seconds east of GMT at the current wall time.
std::int64_t defaultTimeZoneSecondsFromGMT();
void resetSystemTimeZone();

}  // namespace platform

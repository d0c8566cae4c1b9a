/*
 * Keeps the local offset from GMT for one quarter hour of wall time and asks the C library again
 * when the quarter changes or the cache is reset.
 */
#include "platform/time_zone.h"

#include <time.h>

#include <cmath>

#include "platform/thread_annotations.h"
#include "platform/time_source.h"

namespace platform {

namespace {

struct Cache {
  platform::Mutex mutex;
  bool valid PLATFORM_GUARDED_BY(mutex) = false;
  std::int64_t quarter PLATFORM_GUARDED_BY(mutex) = 0;  // wall time / 900 s of the reading
  std::int64_t offset PLATFORM_GUARDED_BY(mutex) = 0;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::int64_t defaultTimeZoneSecondsFromGMT() {
  double wall = timeNow(TimeBase::Wall);
  // Rounds down also below zero: 1000 s falls in quarter 1 and -1 s in quarter -1, not 0.
  auto quarter = static_cast<std::int64_t>(std::floor(wall / 900));
  Cache& c = cache();
  platform::MutexLock lock(c.mutex);
  if (!c.valid || c.quarter != quarter) {
    time_t now = static_cast<time_t>(std::floor(wall));
    struct tm local {};
    c.offset = localtime_r(&now, &local) ? static_cast<std::int64_t>(local.tm_gmtoff) : 0;
    c.quarter = quarter;
    c.valid = true;
  }
  return c.offset;
}

void resetSystemTimeZone() {
  Cache& c = cache();
  platform::MutexLock lock(c.mutex);
  // Needed because localtime_r is not required to read the zone setting again.
  tzset();
  c.valid = false;
}

}  // namespace platform

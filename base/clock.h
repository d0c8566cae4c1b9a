#pragma once

// The clock that every timed service of the library is given, the time
// constants and conversions, and the date source of the disk caches.
//
// Times are signed 64-bit milliseconds in three bases: wall time (since
// 1970-01-01 UTC), relative time (the monotonic media clock) and uptime. A
// negative time means "no time" (QVTx_IsValidTime). Services never read the
// system directly: they hold a QVTTimingClock, so a test can hand them one of
// its own, or drive QVTSystemClock through platform::TestTimeSource, whose
// readings it takes:
//
//   auto clock = QVTSystemClock::create();
//   auto token = clock->scheduleRepeatingTaskWithTimeInterval(10800, 300, [] { refresh(); });
//   ...
//   clock->cancelTask(token);
//
// Threading: the readings and conversions may be called from any thread. The
// scheduling operations and cancelTask may be called from any thread; task
// blocks always run on the main thread, from the main run loop, in every
// common mode. A pending task keeps its block (and the clock) alive until it
// has fired for the last time or is cancelled.

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"

inline constexpr std::int64_t kQVTTimingClock_InvalidTime = -1;
inline constexpr std::int64_t kQVTTimingClock_FarFuture = INT64_MAX;
// Only its bit pattern 0x8000000000000000 is fixed; nothing here reads it.
inline constexpr std::int64_t kQVTTimingClock_InvalidTimeInterval = INT64_MIN;

// A source of wall time.
class WBLQClock : public platform::Object {
 public:
  virtual std::int64_t currentTimeMillis() = 0;
};

class QVTTimingClock : public WBLQClock {
 public:
  using TaskBlock = std::function<void()>;

  virtual std::int64_t relativeTimeMillis() = 0;
  virtual std::int64_t uptimeMillis() = 0;
  virtual std::int64_t appStartTimeMillis() = 0;
  // Runs `block` once, `interval` seconds from now; answers the task token.
  virtual platform::Ref<platform::Object> scheduleTaskAfterTimeInterval(double interval, TaskBlock block) = 0;
  // Runs `block` every `interval` seconds until cancelled.
  virtual platform::Ref<platform::Object> scheduleRepeatingTaskWithTimeInterval(double interval, double tolerance,
                                                                               TaskBlock block) = 0;
  // The task never runs again; a token that fired or was cancelled already,
  // or none, is accepted.
  virtual void cancelTask(const platform::Ref<platform::Object>& token) = 0;
};

class QVTSystemClock : public QVTTimingClock {
  PLATFORM_OBJECT(QVTSystemClock, QVTTimingClock)
 public:
  static platform::Ref<QVTSystemClock> create();

  std::int64_t currentTimeMillis() override;
  std::int64_t relativeTimeMillis() override;
  std::int64_t uptimeMillis() override;
  std::int64_t appStartTimeMillis() override;
  // The host sets it once at start-up; 0 until then.
  void setAppStartTimeMillis(std::int64_t millis);

  platform::Ref<platform::Object> scheduleTaskAfterTimeInterval(double interval, TaskBlock block) override;
  platform::Ref<platform::Object> scheduleRepeatingTaskWithTimeInterval(double interval, double tolerance,
                                                                       TaskBlock block) override;
  void cancelTask(const platform::Ref<platform::Object>& token) override;

 private:
  QVTSystemClock() = default;
  platform::Ref<platform::Object> schedule(double interval, bool repeats, double tolerance, TaskBlock block);

  // Read and written from any thread; atomic so that doing so is defined.
  std::atomic<std::int64_t> appStartTimeMillis_{0};
};

bool QVTx_IsValidTime(std::int64_t time);
// Whole seconds: the quotient rounded toward zero (1,999 ms gives 1.0).
double QVTx_TimeMsToTimeInterval(std::int64_t time);
// Wraps on overflow.
std::int64_t QVTx_TimeMsToTimeMicros(std::int64_t time);
std::int64_t QVTx_TimeMicrosToTimeMs(std::int64_t time);
// -1 for a negative argument, without asking the clock.
std::int64_t QVTx_CurrentTimeFromRelativeTime(std::int64_t relativeTime, QVTTimingClock* clock);
std::int64_t QVTx_RelativeTimeFromCurrentTime(std::int64_t wallTime, QVTTimingClock* clock);
// Fractions kept (1,999 ms gives 1.999 s after 1970).
platform::Date QVTNSDateFromTimeMs(std::int64_t time);
platform::Date QVTDateWithTimeIntervalSinceNow(QVTTimingClock* clock, double interval);

// Seconds between 1970-01-01 and the reference date 2001-01-01 (UTC).
inline constexpr double kQVTReferenceDateSince1970 = 978307200.0;

class QVTDateProvider : public platform::Object {
 public:
  virtual platform::Date currentDate() = 0;
  virtual platform::Date dateWithTimeIntervalSinceNow(double interval) = 0;
  // Seconds since 2001-01-01 00:00:00 UTC.
  virtual double timeIntervalSinceReferenceDate() = 0;
  virtual platform::Date distantFuture() = 0;
  virtual platform::Date distantPast() = 0;
};

// Reads the wall time of platform/time_source.h.
class QVTSystemDateProvider : public QVTDateProvider {
  PLATFORM_OBJECT(QVTSystemDateProvider, QVTDateProvider)
 public:
  // A new instance on every call (there is no shared one).
  static platform::Ref<QVTSystemDateProvider> systemDateProvider();

  platform::Date currentDate() override;
  platform::Date dateWithTimeIntervalSinceNow(double interval) override;
  double timeIntervalSinceReferenceDate() override;
  // 4001-01-01 and 0001-01-01 (Julian) 00:00:00 UTC.
  platform::Date distantFuture() override;
  platform::Date distantPast() override;

 private:
  QVTSystemDateProvider() = default;
};

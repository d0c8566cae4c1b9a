#pragma once

// Analytics counters and timers that report to the host's analytics logger
// (QVTAnalyticsLogger, telemetry/host_protocols.h), the counter-name table
// that turns a counter number into its name, the bucketing helpers that
// round values onto coarse steps, and the start-up holdback switch.
//
//   auto analytics = QVTAnalytics::initWithAnalyticsLogger(logger);
//   analytics->frameTimer()->start();
//   ...
//   analytics->frameTimer()->stopAndLogTime();     // logs "FrameTime" in ms
//
//   auto misses = QVTAnalyticsCounter::initWithCounter(42, logger);
//   misses->incrementBucket(QVTx_BucketInMetersFromDistance(metres));
//
// Counters and timers hold the logger weakly: once the host lets it go, they
// report nothing. Timers read the media clock (the monotonic reading of
// platform/time_source.h), so tests drive them with a TestTimeSource. A timer
// that is not running measures 0 and logs nothing when stopped.
//
// Threading: no locks. A counter or timer is used by one thread at a time;
// the logger is called on that thread. The tables may be read from any
// thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"
#include "telemetry/host_protocols.h"

inline constexpr std::int32_t kQVTTrellowCounterCount = 560;
// Row 94 "FrameTime", 481 "TilePrepTime", 517 "TileUnpackTime"; every other
// row "Counter<index>".
extern const std::array<std::string, kQVTTrellowCounterCount>& kTrellowCounterTable;

// The table's name for 0 <= index < 560, else nothing.
std::optional<std::string> QVTTrellowCounterName(std::int32_t index);

// The holdback key "kBorvDefaultKeyStartupOptimizationsHoldback" of the
// standard user defaults (false when absent).
bool QVTx_IsStartupTimeHoldbackExperimentRunning();

// `value` rounded down to a multiple of the step below the first step not
// smaller than it (the first step itself when that is the first); the last
// step for values above every step; 0 without steps. Truncates toward zero,
// saturating at the 64-bit limits.
std::int64_t QVTx_Bucketize(double value, const std::vector<std::int64_t>& steps);
// Over 1 s, 10 s, 1 min, 10 min, 1 h, 1 day, 1 week, 4 weeks, of whole seconds.
std::int64_t QVTx_BucketInSecondsFromTimeMs(std::int64_t milliseconds);
// Over 1, 10, 100, 1000, 10000, 100000 metres.
std::int64_t QVTx_BucketInMetersFromDistance(double metres);

class QVTAnalyticsCounter : public platform::Object {
  PLATFORM_OBJECT(QVTAnalyticsCounter, platform::Object)

 public:
  // The name is looked up once; an index outside the table gives none.
  static platform::Ref<QVTAnalyticsCounter> initWithCounter(std::int32_t counter,
                                                            const platform::Ref<QVTAnalyticsLogger>& analyticsLogger);

  const std::optional<std::string>& counterName() const { return counterName_; }

  void increment() { incrementBucket(0, 1, nullptr); }
  void incrementBucket(std::int64_t bucket) { incrementBucket(bucket, 1, nullptr); }
  void incrementAmount(std::int64_t amount) { incrementBucket(0, amount, nullptr); }
  void incrementBucket(std::int64_t bucket, std::int64_t amount) { incrementBucket(bucket, amount, nullptr); }
  void incrementBucket(std::int64_t bucket, std::int64_t amount, const platform::Ref<platform::Object>& dimensions);

 private:
  QVTAnalyticsCounter() = default;
  std::optional<std::string> counterName_;
  platform::WeakRef<QVTAnalyticsLogger> analyticsLogger_;
};

class QVTAnalyticsTimer : public platform::Object {
  PLATFORM_OBJECT(QVTAnalyticsTimer, platform::Object)

 public:
  // Both start not running.
  static platform::Ref<QVTAnalyticsTimer> initWithCounter(std::int32_t counter,
                                                          const platform::Ref<QVTAnalyticsLogger>& analyticsLogger);
  static platform::Ref<QVTAnalyticsTimer> initWithCounterName(std::optional<std::string> counterName,
                                                              const platform::Ref<QVTAnalyticsLogger>& analyticsLogger);
  // A new timer with the same name and logger, not running.
  platform::Ref<QVTAnalyticsTimer> copy() const;

  const std::optional<std::string>& counterName() const { return counterName_; }

  // (Re)starts at the current media time.
  void start();
  // Logs the elapsed milliseconds and stops; does nothing when not running.
  void stopAndLogTime() { stopAndLogTimeWithDimensions(nullptr); }
  void stopAndLogTimeWithDimensions(const platform::Ref<platform::Object>& dimensions);
  // Stops without logging.
  void cancel() { startTime_ = kNotRunning; }
  // Milliseconds since start, truncated; 0 when not running.
  std::int64_t elapsedTime() const;
  bool isTimerRunning() const { return startTime_ != kNotRunning; }

 private:
  static constexpr double kNotRunning = -1.0;
  QVTAnalyticsTimer() = default;

  std::optional<std::string> counterName_;
  platform::WeakRef<QVTAnalyticsLogger> analyticsLogger_;
  double startTime_ = kNotRunning;  // seconds of the media clock
};

class QVTAnalytics : public platform::Object {
  PLATFORM_OBJECT(QVTAnalytics, platform::Object)

 public:
  // Timers of the counters 94, 481 and 517.
  static platform::Ref<QVTAnalytics> initWithAnalyticsLogger(const platform::Ref<QVTAnalyticsLogger>& analyticsLogger);

  const platform::Ref<QVTAnalyticsTimer>& frameTimer() const { return frameTimer_; }
  const platform::Ref<QVTAnalyticsTimer>& tilePrepTimer() const { return tilePrepTimer_; }
  const platform::Ref<QVTAnalyticsTimer>& tileUnpackTimer() const { return tileUnpackTimer_; }

 private:
  QVTAnalytics() = default;
  platform::Ref<QVTAnalyticsTimer> frameTimer_;
  platform::Ref<QVTAnalyticsTimer> tilePrepTimer_;
  platform::Ref<QVTAnalyticsTimer> tileUnpackTimer_;
};

/*
 * Names counters, rounds measurements to coarse buckets and times intervals for an analytics
 * logger. Counters and timers must lock their logger reference before each use, so once the logger
 * has gone their log calls do nothing. A timer runs from start until stopAndLogTimeWithDimensions,
 * which clears it and sends the elapsed time under its counter name. QVTAnalytics bundles three
 * such timers, chosen by their index in the counter table.
 */
#include "telemetry/analytics.h"

#include <cmath>

#include "base/device_facts.h"
#include "platform/class_info.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"

using platform::Ref;

namespace {

const std::array<std::string, kQVTTrellowCounterCount>& counterTable() {
  static const std::array<std::string, kQVTTrellowCounterCount> table = [] {
    std::array<std::string, kQVTTrellowCounterCount> rows;
    // Each row first gets a generated name, such as "Counter5" for index 5, and the named rows
    // then overwrite theirs. Array indexing is unchecked, so a named index must stay below
    // kQVTTrellowCounterCount.
    for (std::int32_t i = 0; i < kQVTTrellowCounterCount; ++i) rows[static_cast<std::size_t>(i)] = "Counter" + std::to_string(i);
    rows[94] = "FrameTime";
    rows[481] = "TilePrepTime";
    rows[517] = "TileUnpackTime";
    return rows;
  }();
  return table;
}

// Truncated toward zero, saturating; NaN as 0.
std::int64_t saturatingInt64(double value) {
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
  // which is undefined for it.
  if (std::isnan(value)) return 0;
  // The bound is 2^63, which a double holds exactly while INT64_MAX does not; it is the first
  // value that no longer fits.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // A product that overflows has no zero factor, so the signs alone tell which limit it passed.
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

}  // namespace

// Static initialisers in other files may run before this reference is bound. QVTTrellowCounterName
// calls the function instead and does not depend on that order.
const std::array<std::string, kQVTTrellowCounterCount>& kTrellowCounterTable = counterTable();

std::optional<std::string> QVTTrellowCounterName(std::int32_t index) {
  if (index < 0 || index >= kQVTTrellowCounterCount) return std::nullopt;
  return counterTable()[static_cast<std::size_t>(index)];
}

bool QVTx_IsStartupTimeHoldbackExperimentRunning() {
  return QVTUserDefaults::sharedUserDefaults()->boolForKey("kBorvDefaultKeyStartupOptimizationsHoldback");
}

// Rounds a value down to a multiple of the last step below it. With steps 1, 10, 100, 1000, the
// value 250 stops at 1000 with 100 as the previous step; 2.5 truncates to 2 and the result is 200.
// Steps must ascend and start above zero. A value past the last step gives that step.
std::int64_t QVTx_Bucketize(double value, const std::vector<std::int64_t>& steps) {
  if (steps.empty()) return 0;
  std::int64_t previous = steps.front();
  for (std::int64_t step : steps) {
    // A value equal to a step keeps it: 100 stops at 100, and 100 / 10 * 10 is 100 again. Below
    // the first step, that step is also the divisor, so 0.5 with a first step of 1 gives 0.
    if (static_cast<double>(step) >= value) {
      return saturatingProduct(saturatingInt64(value / static_cast<double>(previous)), previous);
    }
    previous = step;
  }
  return steps.back();
}

std::int64_t QVTx_BucketInSecondsFromTimeMs(std::int64_t milliseconds) {
  static const std::vector<std::int64_t> steps = {1, 10, 60, 600, 3600, 86400, 604800, 2419200};
  // The integer division drops part seconds before bucketing: 59999 ms is 59 s, which falls in the
  // 50 bucket. Anything over 2419200 s, 28 days, reports as that.
  return QVTx_Bucketize(static_cast<double>(milliseconds / 1000), steps);
}

std::int64_t QVTx_BucketInMetersFromDistance(double metres) {
  static const std::vector<std::int64_t> steps = {1, 10, 100, 1000, 10000, 100000};
  return QVTx_Bucketize(metres, steps);
}

PLATFORM_DEFINE_CLASS(QVTAnalyticsCounter, platform::Object)
PLATFORM_DEFINE_CLASS(QVTAnalyticsTimer, platform::Object)
PLATFORM_DEFINE_CLASS(QVTAnalytics, platform::Object)

Ref<QVTAnalyticsCounter> QVTAnalyticsCounter::initWithCounter(std::int32_t counter,
                                                              const Ref<QVTAnalyticsLogger>& analyticsLogger) {
  Ref<QVTAnalyticsCounter> result(new QVTAnalyticsCounter);
  result->counterName_ = QVTTrellowCounterName(counter);
  result->analyticsLogger_ = analyticsLogger;
  return result;
}

void QVTAnalyticsCounter::incrementBucket(std::int64_t bucket, std::int64_t amount,
                                          const Ref<platform::Object>& dimensions) {
  if (Ref<QVTAnalyticsLogger> logger = analyticsLogger_.lock()) {
    // A counter index outside the table is still logged, under an empty name.
    logger->logCounterIncrement(counterName_.value_or(""), bucket, amount, dimensions);
  }
}

Ref<QVTAnalyticsTimer> QVTAnalyticsTimer::initWithCounter(std::int32_t counter,
                                                          const Ref<QVTAnalyticsLogger>& analyticsLogger) {
  return initWithCounterName(QVTTrellowCounterName(counter), analyticsLogger);
}

Ref<QVTAnalyticsTimer> QVTAnalyticsTimer::initWithCounterName(std::optional<std::string> counterName,
                                                              const Ref<QVTAnalyticsLogger>& analyticsLogger) {
  Ref<QVTAnalyticsTimer> timer(new QVTAnalyticsTimer);
  timer->counterName_ = std::move(counterName);
  timer->analyticsLogger_ = analyticsLogger;
  return timer;
}

Ref<QVTAnalyticsTimer> QVTAnalyticsTimer::copy() const {
  // The start time is not carried over, so copying a running timer does not continue its
  // measurement.
  Ref<QVTAnalyticsTimer> timer(new QVTAnalyticsTimer);
  timer->counterName_ = counterName_;
  timer->analyticsLogger_ = analyticsLogger_;
  return timer;
}

// Starting again while running discards the earlier start. The monotonic clock keeps wall-clock
// changes out of the result.
void QVTAnalyticsTimer::start() { startTime_ = platform::timeNow(platform::TimeBase::Monotonic); }

std::int64_t QVTAnalyticsTimer::elapsedTime() const {
  if (!isTimerRunning()) return 0;
  return saturatingInt64((platform::timeNow(platform::TimeBase::Monotonic) - startTime_) * 1000);
}

void QVTAnalyticsTimer::stopAndLogTimeWithDimensions(const Ref<platform::Object>& dimensions) {
  // A stopped timer has no time to report; logging its distance from the
  // "not running" mark would send nonsense.
  if (!isTimerRunning()) return;
  // The time must be read before the mark is reset, since elapsedTime answers 0 for a stopped
  // timer. The reset happens even when the logger has gone, and a second stop logs nothing.
  const std::int64_t elapsed = elapsedTime();
  startTime_ = kNotRunning;
  if (Ref<QVTAnalyticsLogger> logger = analyticsLogger_.lock()) {
    logger->logElapsedTime(elapsed, counterName_.value_or(""), dimensions);
  }
}

Ref<QVTAnalytics> QVTAnalytics::initWithAnalyticsLogger(const Ref<QVTAnalyticsLogger>& analyticsLogger) {
  Ref<QVTAnalytics> analytics(new QVTAnalytics);
  // These indices must match the rows named in counterTable, or the times are logged under
  // generated names.
  analytics->frameTimer_ = QVTAnalyticsTimer::initWithCounter(94, analyticsLogger);
  analytics->tilePrepTimer_ = QVTAnalyticsTimer::initWithCounter(481, analyticsLogger);
  analytics->tileUnpackTimer_ = QVTAnalyticsTimer::initWithCounter(517, analyticsLogger);
  return analytics;
}

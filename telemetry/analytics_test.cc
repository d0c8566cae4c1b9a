/*
 * Exercises the counter-name table, the bucketing helpers, the counters and timers, and the
 * start-up holdback switch. A logger that turns each call into a line of text stands in for the
 * host's, so a test can compare a whole sequence of reports, order included, with one vector. Time
 * passes only when a test advances its TestTimeSource, which makes the expected milliseconds
 * exact. The holdback test works on the shared user defaults and clears its key before and after.
 */
#include "telemetry/analytics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/device_facts.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"

namespace {

using platform::Ref;

// Only the presence of a dimensions object is recorded, as a trailing " dims"; its content isn't
// compared.
class RecordingLogger : public QVTAnalyticsLogger {
 public:
  std::vector<std::string> lines;
  void logCounterIncrement(const std::string& counterName, std::int64_t bucket, std::int64_t amount,
                           const Ref<platform::Object>& dimensions) override {
    lines.push_back("counter " + counterName + " " + std::to_string(bucket) + " " + std::to_string(amount) +
                    (dimensions ? " dims" : ""));
  }
  void logElapsedTime(std::int64_t milliseconds, const std::string& forCounterName,
                      const Ref<platform::Object>& dimensions) override {
    lines.push_back("time " + forCounterName + " " + std::to_string(milliseconds) + (dimensions ? " dims" : ""));
  }
};

TEST(AnalyticsTest, CounterNameTable) {
  EXPECT_EQ(QVTTrellowCounterName(94), "FrameTime");
  EXPECT_EQ(QVTTrellowCounterName(481), "TilePrepTime");
  EXPECT_EQ(QVTTrellowCounterName(517), "TileUnpackTime");
  EXPECT_EQ(QVTTrellowCounterName(0), "Counter0");
  // 559 and 560 sit on either side of the upper bound; -1 and INT32_MIN check that negative
  // numbers are refused before they can index the array.
  EXPECT_EQ(QVTTrellowCounterName(559), "Counter559");
  EXPECT_EQ(QVTTrellowCounterName(560), std::nullopt);
  EXPECT_EQ(QVTTrellowCounterName(-1), std::nullopt);
  EXPECT_EQ(QVTTrellowCounterName(INT32_MIN), std::nullopt);
  EXPECT_EQ(kTrellowCounterTable.size(), 560u);
  EXPECT_EQ(kTrellowCounterTable[481], "TilePrepTime");
}

TEST(AnalyticsTest, Buckets) {
  // 45000 ms is 45 s: the first step not below it is 60, so the step before, 10, applies and 45
  // becomes 40. A value equal to a step also uses the step before: 600 s is ten times 60. Above
  // four weeks the last step itself is the answer, however large the value, as INT64_MAX shows.
  const std::pair<std::int64_t, std::int64_t> seconds[] = {
      {45000, 40},   {59999, 50},       {600000, 600},         {5000000, 3600}, {3000000000, 2419200},
      {500, 0},      {1000, 1},         {9999, 9},             {10000, 10},     {-45000, -45},
      {2419200000, 2419200}, {INT64_MAX, 2419200}};
  for (const auto& [ms, bucket] : seconds) EXPECT_EQ(QVTx_BucketInSecondsFromTimeMs(ms), bucket) << ms;

  // 99999 is rounded with step 10000 to 90000, while 250000 lies above every step and gives
  // 100000, not 200000. Negative values use the first step and truncate toward zero, so -7.9 gives
  // -7. NAN compares as not above and not below any step, and the expected result is the last
  // step.
  const std::pair<double, std::int64_t> metres[] = {
      {0.5, 0}, {12.7, 10}, {99999, 90000}, {250000, 100000}, {100, 100}, {100.5, 100}, {-7.9, -7}, {NAN, 100000}};
  for (const auto& [m, bucket] : metres) EXPECT_EQ(QVTx_BucketInMetersFromDistance(m), bucket) << m;

  // Out-of-range values saturate instead of converting undefined doubles.
  EXPECT_EQ(QVTx_Bucketize(-1e300, {10, 100}), INT64_MIN);
  EXPECT_EQ(QVTx_Bucketize(-1e300, {1}), INT64_MIN);
  EXPECT_EQ(QVTx_Bucketize(5, {}), 0);
  EXPECT_EQ(QVTx_Bucketize(5, {0, 10}), 0);  // 5 / 0 is infinite: saturated, then times 0
}

TEST(AnalyticsTest, CountersReportEveryForm) {
  Ref<RecordingLogger> logger(new RecordingLogger);
  Ref<QVTAnalyticsCounter> counter = QVTAnalyticsCounter::initWithCounter(481, logger);
  EXPECT_EQ(counter->counterName(), "TilePrepTime");
  counter->increment();
  counter->incrementBucket(7);
  counter->incrementAmount(3);
  counter->incrementBucket(-2, 9);
  counter->incrementBucket(4, 5, Ref<platform::Object>(new platform::Object));
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"counter TilePrepTime 0 1", "counter TilePrepTime 7 1",
                                                     "counter TilePrepTime 0 3", "counter TilePrepTime -2 9",
                                                     "counter TilePrepTime 4 5 dims"}));

  // Outside the table: no name, passed as "".
  Ref<QVTAnalyticsCounter> unnamed = QVTAnalyticsCounter::initWithCounter(560, logger);
  // The missing name stays visible on the counter; only the logger call replaces it with an empty
  // string, hence the two adjacent spaces in the line expected below.
  EXPECT_EQ(unnamed->counterName(), std::nullopt);
  unnamed->increment();
  EXPECT_EQ(logger->lines.back(), "counter  0 1");

  // The logger is held weakly.
  const std::size_t before = logger->lines.size();
  Ref<QVTAnalyticsCounter> orphan = QVTAnalyticsCounter::initWithCounter(94, logger);
  Ref<QVTAnalyticsTimer> orphanTimer = QVTAnalyticsTimer::initWithCounter(94, logger);
  platform::WeakRef<RecordingLogger> weak(logger);
  std::vector<std::string> lines = logger->lines;
  // This drops the only strong reference. Four counters and timers made with this logger are still
  // alive, so the failed lock() shows that none of them owns it.
  logger = nullptr;
  EXPECT_FALSE(weak.lock());
  orphan->increment();
  orphanTimer->start();
  orphanTimer->stopAndLogTime();
  EXPECT_EQ(lines.size(), before);
}

TEST(AnalyticsTest, TimersMeasureTheMediaClock) {
  platform::TestTimeSource time;
  Ref<RecordingLogger> logger(new RecordingLogger);
  Ref<QVTAnalytics> analytics = QVTAnalytics::initWithAnalyticsLogger(logger);
  EXPECT_EQ(analytics->frameTimer()->counterName(), "FrameTime");
  EXPECT_EQ(analytics->tilePrepTimer()->counterName(), "TilePrepTime");
  EXPECT_EQ(analytics->tileUnpackTimer()->counterName(), "TileUnpackTime");

  // The raw pointer stays valid because `analytics` keeps its reference to the timer for the whole
  // test.
  QVTAnalyticsTimer* timer = analytics->frameTimer().get();
  EXPECT_FALSE(timer->isTimerRunning());
  EXPECT_EQ(timer->elapsedTime(), 0);
  timer->start();
  EXPECT_TRUE(timer->isTimerRunning());
  time.advance(1.5);
  EXPECT_EQ(timer->elapsedTime(), 1500);
  // 1.5009 s is 1500.9 ms, which must still read 1500.
  time.advance(0.0009);  // truncated, not rounded
  EXPECT_EQ(timer->elapsedTime(), 1500);
  timer->stopAndLogTime();
  EXPECT_FALSE(timer->isTimerRunning());
  EXPECT_EQ(timer->elapsedTime(), 0);

  // Stopping again logs nothing; a cancelled timer logs nothing.
  timer->stopAndLogTime();
  Ref<QVTAnalyticsTimer> cancelled = analytics->tilePrepTimer();
  cancelled->start();
  time.advance(2);
  cancelled->cancel();
  EXPECT_FALSE(cancelled->isTimerRunning());
  cancelled->stopAndLogTime();

  // A copy shares name and logger but not the running state.
  Ref<QVTAnalyticsTimer> original = QVTAnalyticsTimer::initWithCounterName("Custom", logger);
  original->start();
  Ref<QVTAnalyticsTimer> copy = original->copy();
  EXPECT_NE(copy.get(), original.get());
  EXPECT_FALSE(copy->isTimerRunning());
  copy->start();
  time.advance(0.25);
  copy->stopAndLogTimeWithDimensions(Ref<platform::Object>(new platform::Object));
  // Restarting measures from the new start.
  original->start();
  // Without the restart the original would also count the 0.25 s that the copy measured, and log
  // 375 instead of 125.
  time.advance(0.125);
  original->stopAndLogTime();

  // Exactly three lines: the second stop and the cancelled timer added none.
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"time FrameTime 1500", "time Custom 250 dims", "time Custom 125"}));
}

TEST(AnalyticsTest, StartupHoldbackSwitch) {
  platform::UserDefaults::setStorageDirectory(std::nullopt, false);
  auto defaults = QVTUserDefaults::sharedUserDefaults();
  const std::string key = "kBorvDefaultKeyStartupOptimizationsHoldback";
  // The defaults are shared, so a value left by earlier code would spoil the check of the absent
  // key.
  defaults->removeObjectForKey(key);
  EXPECT_FALSE(QVTx_IsStartupTimeHoldbackExperimentRunning());
  defaults->setBool(true, key);
  EXPECT_TRUE(QVTx_IsStartupTimeHoldbackExperimentRunning());
  defaults->setBool(false, key);
  EXPECT_FALSE(QVTx_IsStartupTimeHoldbackExperimentRunning());
  defaults->removeObjectForKey(key);
}

}  // namespace

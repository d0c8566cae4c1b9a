/*
 * Tests the conversions, the system clock and the system date provider without waiting for real
 * time to pass. Conversions run against FixedClock, which also counts how often it is read. The
 * system clock runs against platform::TestTimeSource: a test advances the time by hand, then turns
 * the main run loop until the expected task has fired.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/time_source.h"

namespace {

// A clock with fixed readings that counts how often it is asked.
class FixedClock : public QVTTimingClock {
 public:
  std::int64_t wall = 0, relative = 0;
  int asked = 0;
  // The comma operator counts the reading and then answers the fixed value. Only the wall and
  // relative readings are counted, being the two that the conversions use.
  std::int64_t currentTimeMillis() override { return ++asked, wall; }
  std::int64_t relativeTimeMillis() override { return ++asked, relative; }
  std::int64_t uptimeMillis() override { return 0; }
  std::int64_t appStartTimeMillis() override { return 0; }
  // Scheduling is not needed for the conversions, so these answer no token and never run the
  // block.
  platform::Ref<platform::Object> scheduleTaskAfterTimeInterval(double, TaskBlock) override { return nullptr; }
  platform::Ref<platform::Object> scheduleRepeatingTaskWithTimeInterval(double, double, TaskBlock) override {
    return nullptr;
  }
  void cancelTask(const platform::Ref<platform::Object>&) override {}
};

TEST(ClockConversionTest, MillisecondsMicrosecondsSecondsAndDates) {
  struct IntCase {
    std::int64_t (*convert)(std::int64_t);
    std::int64_t in, out;
  };
  // The last case overflows: INT64_MAX times 1,000 wraps to -1,000. The first shows that division
  // rounds toward zero, since -1,500 gives -1 and not -2.
  for (IntCase c : {IntCase{QVTx_TimeMicrosToTimeMs, -1500, -1}, IntCase{QVTx_TimeMicrosToTimeMs, 1500, 1},
                    IntCase{QVTx_TimeMsToTimeMicros, 1999, 1999000},
                    IntCase{QVTx_TimeMsToTimeMicros, INT64_MAX, -1000}}) {
    EXPECT_EQ(c.convert(c.in), c.out) << c.in;
  }
  EXPECT_EQ(QVTx_TimeMsToTimeInterval(1999), 1.0);
  EXPECT_EQ(QVTx_TimeMsToTimeInterval(-1999), -1.0);
  EXPECT_DOUBLE_EQ(QVTNSDateFromTimeMs(1999).secondsSince1970, 1.999);
  EXPECT_TRUE(QVTx_IsValidTime(0));
  EXPECT_FALSE(QVTx_IsValidTime(kQVTTimingClock_InvalidTime));
  EXPECT_EQ(static_cast<std::uint64_t>(kQVTTimingClock_InvalidTimeInterval), 0x8000000000000000u);
  EXPECT_EQ(kQVTTimingClock_FarFuture, 0x7FFFFFFFFFFFFFFF);

  FixedClock clock;
  clock.wall = 1'700'000'000'000;
  clock.relative = 5'000;
  EXPECT_EQ(QVTx_CurrentTimeFromRelativeTime(-5, &clock), -1);
  EXPECT_EQ(QVTx_RelativeTimeFromCurrentTime(-5, &clock), -1);
  EXPECT_EQ(clock.asked, 0);  // a negative time never asks the clock
  // The input equals the clock's relative reading, so it means "now" and must give the wall
  // reading.
  EXPECT_EQ(QVTx_CurrentTimeFromRelativeTime(5'000, &clock), clock.wall);
  EXPECT_EQ(QVTx_CurrentTimeFromRelativeTime(6'500, &clock), clock.wall + 1'500);
  EXPECT_EQ(QVTx_RelativeTimeFromCurrentTime(clock.wall - 1'000, &clock), 4'000);
  EXPECT_DOUBLE_EQ(QVTDateWithTimeIntervalSinceNow(&clock, 2.5).secondsSince1970, 1'700'000'002.5);
}

TEST(SystemClockTest, ReadingsComeFromTheTimeSource) {
  // The extra 0.0015 s is one and a half milliseconds, which tells truncation (1) from rounding
  // (2).
  platform::TestTimeSource time(1'700'000'000.0015);
  auto clock = QVTSystemClock::create();
  EXPECT_EQ(clock->appStartTimeMillis(), 0);
  clock->setAppStartTimeMillis(1234);
  EXPECT_EQ(clock->appStartTimeMillis(), 1234);
  std::int64_t wall = clock->currentTimeMillis(), relative = clock->relativeTimeMillis(),
               uptime = clock->uptimeMillis();
  EXPECT_EQ(wall, 1'700'000'000'001);  // truncated, not rounded
  time.advance(3 * 3600);
  EXPECT_EQ(clock->currentTimeMillis() - wall, 10'800'000);
  EXPECT_EQ(clock->relativeTimeMillis() - relative, 10'800'000);
  EXPECT_EQ(clock->uptimeMillis() - uptime, 10'800'000);

  auto dates = QVTSystemDateProvider::systemDateProvider();
  // The first provider is still alive while the second is created, so equal pointers could only
  // mean a shared instance.
  EXPECT_NE(dates.get(), QVTSystemDateProvider::systemDateProvider().get());
  EXPECT_DOUBLE_EQ(dates->currentDate().secondsSince1970, 1'700'000'000.0015 + 10'800);
  EXPECT_DOUBLE_EQ(dates->dateWithTimeIntervalSinceNow(-0.5).secondsSince1970, 1'700'000'000.0015 + 10'799.5);
  EXPECT_DOUBLE_EQ(dates->timeIntervalSinceReferenceDate(), 1'700'000'000.0015 + 10'800 - 978'307'200);
  EXPECT_DOUBLE_EQ(dates->distantFuture().secondsSince1970 - kQVTReferenceDateSince1970, 63113904000.0);
  EXPECT_DOUBLE_EQ(dates->distantPast().secondsSince1970 - kQVTReferenceDateSince1970, -63114076800.0);
}

TEST(SystemClockTest, TasksRunOnTheMainLoopUntilCancelled) {
  platform::TestTimeSource time;
  auto clock = QVTSystemClock::create();
  auto loop = platform::RunLoop::main();
  int refreshes = 0, once = 0;
  std::atomic<bool> fromBackgroundRan{false};
  auto refresh = clock->scheduleRepeatingTaskWithTimeInterval(10800, 300, [&] { ++refreshes; });
  auto defaultTolerance = clock->scheduleRepeatingTaskWithTimeInterval(5, 0, [] {});
  auto single = clock->scheduleTaskAfterTimeInterval(5, [&] { ++once; });
  // The token is the timer itself, which lets the test read the tolerance back from it.
  EXPECT_EQ(dynamic_cast<platform::Timer*>(refresh.get())->tolerance(), 300);
  EXPECT_EQ(dynamic_cast<platform::Timer*>(defaultTolerance.get())->tolerance(), 0);
  EXPECT_EQ(dynamic_cast<platform::Timer*>(single.get())->tolerance(), 0);
  // Joined before time moves, so the task is already scheduled when the clock advances by its 5
  // seconds. The flag is set from the main thread's check inside the block, not from this thread.
  std::thread([&] {
    clock->scheduleTaskAfterTimeInterval(5, [&] { fromBackgroundRan = platform::isMainThread(); });
  }).join();

  time.advance(5);
  ASSERT_TRUE(loop->runUntil([&] { return once == 1 && fromBackgroundRan; }, 2.0));
  // Retries after 1 to 64 s, as a backing-off caller schedules them.
  int retries = 0;
  // The delays double from 1 to 64 and add up to 127 seconds, a sum that the next advance
  // subtracts.
  for (double delay = 1; delay <= 64; delay *= 2) {
    clock->scheduleTaskAfterTimeInterval(delay, [&] { ++retries; });
    time.advance(delay);
    // `expected` is fixed when the lambda is made, so each round waits for exactly one more retry.
    ASSERT_TRUE(loop->runUntil([&, expected = retries + 1] { return retries == expected; }, 2.0)) << delay;
  }
  // 5 + 127 seconds have passed, so advancing 10,668 more reaches 10,800, when the repeating task
  // first falls due.
  time.advance(10800 - 5 - 127);
  ASSERT_TRUE(loop->runUntil([&] { return refreshes == 1; }, 2.0));
  time.advance(10800);
  ASSERT_TRUE(loop->runUntil([&] { return refreshes == 2; }, 2.0));

  // `single` has already fired, the two repeating tasks are still pending and the last token is
  // empty.
  for (const auto& token : {refresh, defaultTolerance, single, platform::Ref<platform::Object>()}) {
    clock->cancelTask(token);  // fired, pending and missing tokens alike
  }
  time.advance(10800);
  int turns = 0;
  // Nothing is left to wait for, so the condition only counts: the loop gets a few turns in which
  // a cancelled task could wrongly fire.
  loop->runUntil([&] { return ++turns > 5; }, 1.0);
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(once, 1);
}

}  // namespace

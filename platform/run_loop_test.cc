#include "platform/run_loop.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/time_source.h"

namespace platform {
namespace {

RunLoop* loop() { return RunLoop::main(); }

// Runs the loop for a few turns so that anything due has had its chance.
void settle() {
  int turns = 0;
  loop()->runUntil([&] { return ++turns > 3; }, 1.0);
}

class Probe : public Object {};

TEST(RunLoopTest, TimersFireThroughTheTimeSourceInDateOrder) {
  TestTimeSource time;
  std::vector<std::string> fired;
  auto longTimer = Timer::timerWithInterval(10800, false, [&](Timer&) { fired.push_back("3h"); });
  auto shortTimer = Timer::timerWithInterval(5, false, [&](Timer&) {
    fired.push_back("5s");
    EXPECT_TRUE(isMainThread());
  });
  loop()->addTimer(longTimer, kRunLoopCommonModes);
  loop()->addTimer(shortTimer, kRunLoopCommonModes);

  time.advance(4.9);
  settle();
  EXPECT_TRUE(fired.empty());
  time.advance(0.1);
  ASSERT_TRUE(loop()->runUntil([&] { return fired.size() == 1; }, 1.0));
  EXPECT_FALSE(shortTimer->isValid());
  EXPECT_TRUE(longTimer->isValid());

  time.advance(10800 - 5 - 0.001);
  settle();
  EXPECT_EQ(fired.size(), 1u);
  time.advance(0.001);
  ASSERT_TRUE(loop()->runUntil([&] { return fired.size() == 2; }, 1.0));
  EXPECT_EQ(fired, (std::vector<std::string>{"5s", "3h"}));
  EXPECT_FALSE(longTimer->isValid());

  // Two timers due in the same turn fire in the order of their dates.
  fired.clear();
  auto later = Timer::timerWithInterval(2, false, [&](Timer&) { fired.push_back("2"); });
  auto sooner = Timer::timerWithInterval(1, false, [&](Timer&) { fired.push_back("1"); });
  loop()->addTimer(later);
  loop()->addTimer(sooner);
  time.advance(2);
  ASSERT_TRUE(loop()->runUntil([&] { return fired.size() == 2; }, 1.0));
  EXPECT_EQ(fired, (std::vector<std::string>{"1", "2"}));
}

TEST(RunLoopTest, RepeatingTimerKeepsItsGridToleranceAndLetsGoWhenInvalidated) {
  TestTimeSource time;
  int fires = 0;
  auto probe = make<Probe>();
  WeakRef<Probe> weakProbe(probe);
  auto timer = Timer::timerWithInterval(60, true, [&fires, probe](Timer&) { ++fires; });
  probe = nullptr;  // only the timer's action holds it now
  double start = timer->fireDate() - 60;

  struct ToleranceCase {
    double set;
    double read;
  };
  EXPECT_EQ(timer->tolerance(), 0);
  for (ToleranceCase c : {ToleranceCase{300, 300}, ToleranceCase{-1, 0}, ToleranceCase{1.5, 1.5}}) {
    timer->setTolerance(c.set);
    EXPECT_EQ(timer->tolerance(), c.read);
  }
  loop()->addTimer(timer, kRunLoopCommonModes);

  time.advance(60);
  ASSERT_TRUE(loop()->runUntil([&] { return fires == 1; }, 1.0));
  EXPECT_DOUBLE_EQ(timer->fireDate(), start + 120);

  // Missed intervals fire once, then the timer stays on its grid.
  time.advance(60 * 3.5);
  ASSERT_TRUE(loop()->runUntil([&] { return fires == 2; }, 1.0));
  settle();
  EXPECT_EQ(fires, 2);
  EXPECT_DOUBLE_EQ(timer->fireDate(), start + 300);

  std::thread([&] { timer->invalidate(); }).join();
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(weakProbe.expired());  // the action and its captures are gone
  time.advance(600);
  settle();
  EXPECT_EQ(fires, 2);
  timer->invalidate();  // again: nothing happens
}

TEST(RunLoopTest, AnAdvanceOfExactlyTheIntervalFiresAndMovesOnByOne) {
  // From 0.1, "0.1 + (0.1 + 5)" reads a hair less than "(0.1 + 0.1) + 5".
  TestTimeSource time(0, 0.1);
  time.advance(0.1);
  int fires = 0;
  auto timer = Timer::timerWithInterval(5, true, [&](Timer&) { ++fires; });
  double first = timer->fireDate();
  loop()->addTimer(timer);
  for (int expected = 1; expected <= 3; ++expected) {
    time.advance(5);
    ASSERT_TRUE(loop()->runUntil([&] { return fires == expected; }, 1.0)) << expected;
    settle();
    EXPECT_EQ(fires, expected);  // once per interval, not again at once
    EXPECT_NEAR(timer->fireDate(), first + 5 * expected, 1e-9);
  }
  timer->invalidate();
}

TEST(RunLoopTest, ModesSelectTimersAndMainQueueBlocks) {
  TestTimeSource time;
  const std::string tracking = "tracking";
  const std::string modal = "modal";
  std::vector<std::string> fired;
  auto inTracking = Timer::timerWithInterval(1, false, [&](Timer&) { fired.push_back("tracking"); });
  auto inCommon = Timer::timerWithInterval(1, false, [&](Timer&) {
    fired.push_back("common in " + loop()->currentMode());
  });
  loop()->addTimer(inTracking, tracking);
  loop()->addTimer(inCommon, kRunLoopCommonModes);
  loop()->addCommonMode(tracking);
  time.advance(1);

  bool blockRan = false;
  DispatchQueue::main()->async([&] { blockRan = true; });
  // Not a common mode: neither the common timer nor the main queue runs.
  int turns = 0;
  loop()->runUntil([&] { return ++turns > 3; }, 1.0, modal);
  EXPECT_TRUE(fired.empty());
  EXPECT_FALSE(blockRan);

  ASSERT_TRUE(loop()->runUntil([&] { return fired.size() == 2 && blockRan; }, 1.0, tracking));
  EXPECT_EQ(fired, (std::vector<std::string>{"tracking", "common in tracking"}));
  EXPECT_EQ(loop()->currentMode(), "");
}

TEST(RunLoopTest, TimersMadeOnOtherThreadsRunOnTheMainThread) {
  TestTimeSource time;
  std::atomic<int> onMain{0};
  std::atomic<int> fires{0};
  std::thread([&] {
    Timer::scheduledTimerWithInterval(3, false, [&](Timer&) {
      ++fires;
      if (isMainThread()) ++onMain;
    });
  }).join();
  auto timer = Timer::timerWithInterval(0, false, [&](Timer& t) {
    ++fires;
    EXPECT_FALSE(t.isValid());  // a one-shot is invalid by the time it runs
  });
  timer->fire();
  EXPECT_EQ(fires, 1);
  timer->fire();  // invalid now: does nothing
  EXPECT_EQ(fires, 1);
  time.advance(3);
  ASSERT_TRUE(loop()->runUntil([&] { return fires == 2; }, 1.0));
  EXPECT_EQ(onMain, 1);
}

TEST(RunLoopTest, RunUntilAnswersTheConditionOrTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop()->runUntil([] { return false; }, 0.03));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    flag = true;  // no wake-up: runUntil must still notice
  });
  EXPECT_TRUE(loop()->runUntil([&] { return flag.load(); }, 5.0));
  setter.join();

  // run() returns after stop(), which a main-queue block may call.
  DispatchQueue::main()->async([] { loop()->stop(); });
  loop()->run();
  SUCCEED();
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A turn watches for work a little before it sleeps; the watch must neither
// lose a hand-off (work queued just before, during or just after it) nor
// keep a loop whose waits end empty busy.
TEST(RunLoopTest, TurnsThatWatchBeforeSleepingLoseNoHandOffAndIdleLoopsSleep) {
  std::atomic<int> ran{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      // Now at once, now after the watch has likely given up.
      if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 600 : 40));
      DispatchQueue::main()->async([&] { ++ran; });
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ran.load() <= i && std::chrono::steady_clock::now() < until && !done) std::this_thread::yield();
    }
  });
  const bool all = loop()->runUntilWoken([&] { return ran.load() == 2000; }, 30.0);
  done = true;
  sender.join();
  EXPECT_TRUE(all) << ran.load() << " of 2000 ran";

  // 100 turns whose waits end with nothing to do: the watch soon shrinks.
  const double before = threadSeconds();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop()->runUntil([] { return false; }, 0.5));
  const double busy = threadSeconds() - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(busy, wall / 4) << busy << " s of processor time in " << wall << " s";
}

TEST(RunLoopTest, StartedMainThreadRunsTheMainQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: the started thread stays the main thread for good.
  EXPECT_EXIT(
      {
        RunLoop::startMainThread();
        RunLoop::startMainThread();  // once only
        std::atomic<bool> ran{false};
        DispatchQueue::main()->async([&] { ran = isMainThread(); });
        bool ok = loop()->runUntil([&] { return ran.load(); }, 5.0) && !isMainThread();
        bool synced = DispatchQueue::main()->sync([] {});
        std::exit(ok && synced ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform

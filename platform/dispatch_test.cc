#include "platform/dispatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/time_source.h"
#include "testing/console_capture.h"

namespace platform {
namespace {

// Waits (bounded) until `condition` holds, pumping the main queue when the
// calling thread is the main thread.
template <class Condition>
bool eventually(Condition condition, double seconds = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (isMainThread()) detail::drainMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
  auto queue = DispatchQueue::serial("test.serial");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<int> order[4];
  auto group = DispatchGroup::create();
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        queue->async(group, [&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard<std::mutex> lock(mutex);
            order[t].push_back(i);
          }
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(group->wait(10));
  EXPECT_FALSE(overlapped);
  for (auto& perThread : order) {
    ASSERT_EQ(perThread.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(perThread[i], i);
  }
}

// Blocks that wait for each other can only finish if they all run at once:
// the pool must grow past any fixed size instead of starving the rest.
TEST(DispatchQueueTest, BlockingWorkNeverStarvesThePool) {
  constexpr int kBlocked = 64;
  auto release = DispatchSemaphore::create(0);
  std::atomic<int> running{0};
  auto blocked = DispatchGroup::create();
  for (int i = 0; i < kBlocked; ++i) {
    auto priority = i % 2 ? QueuePriority::Default : QueuePriority::Background;
    DispatchQueue::global(priority)->async(blocked, [&] {
      ++running;
      release->wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return running == kBlocked; }));

  // Other queues still get threads while every earlier block is parked.
  std::atomic<bool> ran{false};
  DispatchQueue::serial("test.unstarved", QueuePriority::Background)->async([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));

  for (int i = 0; i < kBlocked; ++i) release->signal();
  EXPECT_TRUE(blocked->wait(10));
}

// A block that queues work on an idle queue and then waits for it gets it
// run, however it waits: in a semaphore, on a condition variable the
// platform cannot see, or by its queue going on to a block that waits. Each
// case runs many times, so that the hand-off is also the kind a worker keeps
// for itself.
TEST(DispatchQueueTest, WorkHandedToAnIdleQueueRunsWhileTheBlockThatQueuedItWaits) {
  // The last: a block that runs requests of its own, each a piece of work,
  // whose next piece waits where the platform cannot see it.
  enum class Wait { Semaphore, PlainConditionVariable, NextBlockOfTheQueue, NextPieceOfWork };
  for (Wait how : {Wait::Semaphore, Wait::PlainConditionVariable, Wait::NextBlockOfTheQueue, Wait::NextPieceOfWork}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto a = DispatchQueue::serial("test.handoff.a");
    auto b = DispatchQueue::serial("test.handoff.b");
    for (int round = 0; round < 30; ++round) {
      auto done = DispatchGroup::create();
      auto ran = DispatchSemaphore::create(0);
      std::mutex mutex;
      std::condition_variable changed;
      bool handedOverRan = false;
      std::atomic<bool> saw{false};
      auto waitPlainly = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        saw = changed.wait_for(lock, std::chrono::seconds(10), [&] { return handedOverRan; });
      };
      a->async(done, [&] {
        if (how == Wait::NextPieceOfWork) DispatchQueue::pieceOfWorkBegins();
        b->async(done, [&] {
          {
            std::lock_guard<std::mutex> lock(mutex);
            handedOverRan = true;
          }
          changed.notify_all();
          ran->signal();
        });
        if (how == Wait::Semaphore) saw = ran->wait(10);
        if (how == Wait::PlainConditionVariable) waitPlainly();
        if (how == Wait::NextPieceOfWork) {
          DispatchQueue::pieceOfWorkBegins();
          waitPlainly();
        }
      });
      if (how == Wait::NextBlockOfTheQueue) a->async(done, waitPlainly);
      ASSERT_TRUE(done->wait(20));
      ASSERT_TRUE(saw);
    }
  }
}

// Blocks that each queue the next step of their chain on another serial
// queue (across both pools): every step runs once, no queue runs two blocks
// at a time, and the group sees the end of every chain.
TEST(DispatchQueueTest, ChainsOfHandOffsAcrossQueuesRunEveryStepOneAtATimePerQueue) {
  constexpr int kQueues = 4, kChains = 8, kSteps = 200;
  const QueuePriority priorities[kQueues] = {QueuePriority::Default, QueuePriority::Background,
                                             QueuePriority::UserInitiated, QueuePriority::Background};
  std::vector<Ref<DispatchQueue>> queues;
  for (int q = 0; q < kQueues; ++q) queues.push_back(DispatchQueue::serial("test.chain", priorities[q]));
  std::atomic<int> inside[kQueues] = {};
  std::atomic<bool> overlapped{false};
  std::atomic<int> steps{0};
  auto group = DispatchGroup::create();
  std::function<void(int, int)> step = [&](int chain, int k) {
    const int q = (chain + k) % kQueues;
    queues[q]->async(group, [&, chain, k, q] {
      if (inside[q].fetch_add(1) != 0) overlapped = true;
      ++steps;
      inside[q].fetch_sub(1);
      if (k + 1 < kSteps) step(chain, k + 1);
    });
  };
  for (int c = 0; c < kChains; ++c) step(c, 0);
  ASSERT_TRUE(group->wait(60));
  EXPECT_EQ(steps, kChains * kSteps);
  EXPECT_FALSE(overlapped);
}

TEST(DispatchQueueTest, ConcurrentQueueRunsBlocksTogether) {
  auto queue = DispatchQueue::concurrent("test.concurrent");
  // Each of the two blocks waits for the other: only parallel runs finish.
  auto a = DispatchSemaphore::create(0);
  auto b = DispatchSemaphore::create(0);
  auto group = DispatchGroup::create();
  std::atomic<int> met{0};
  queue->async(group, [&] {
    a->signal();
    if (b->wait(5)) ++met;
  });
  queue->async(group, [&] {
    b->signal();
    if (a->wait(5)) ++met;
  });
  ASSERT_TRUE(group->wait(10));
  EXPECT_EQ(met, 2);
}

TEST(DispatchQueueTest, SyncRunsTheBlockAndRethrows) {
  auto queue = DispatchQueue::serial("test.sync");
  int value = 0;
  EXPECT_TRUE(queue->sync([&] { value = 42; }));
  EXPECT_EQ(value, 42);
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue still works after a block threw.
  EXPECT_TRUE(queue->sync([&] { value = 7; }));
  EXPECT_EQ(value, 7);

  // The block runs on the calling thread, in turn with the queue's blocks.
  detail::setMainThreadToCurrent();
  auto gate = DispatchSemaphore::create(0);
  std::atomic<bool> asyncDone{false};
  queue->async([&] {
    gate->wait(5);
    asyncDone = true;
  });
  std::thread opener([&] { gate->signal(); });
  bool onCaller = false, afterAsync = false;
  std::string label;
  EXPECT_TRUE(queue->sync([&] {
    onCaller = isMainThread();
    afterAsync = asyncDone;
    label = DispatchQueue::currentLabel();
  }));
  opener.join();
  EXPECT_TRUE(onCaller);
  EXPECT_TRUE(afterAsync);
  EXPECT_EQ(label, "test.sync");
}

TEST(DispatchQueueTest, SyncOntoARunningSerialQueueIsRefusedNotDeadlocked) {
  testing_support::ConsoleCapture console;
  auto a = DispatchQueue::serial("test.a");
  auto b = DispatchQueue::serial("test.b");
  auto c = DispatchQueue::concurrent("test.c");
  struct Case {
    const char* name;
    std::function<bool()> attempt;  // answers what the inner sync answered
    bool expected;
  };
  auto innerRan = std::make_shared<std::atomic<int>>(0);
  auto inner = [innerRan] { ++*innerRan; };
  std::vector<Case> cases = {
      {"serial onto itself",
       [&] {
         bool r = true;
         a->sync([&] { r = a->sync(inner); });
         return r;
       },
       false},
      {"through another queue",
       [&] {
         bool r = true;
         a->sync([&] { b->sync([&] { r = a->sync(inner); }); });
         return r;
       },
       false},
      {"from an async block",
       [&] {
         std::atomic<int> r{-1};
         a->async([&] { r = a->sync(inner) ? 1 : 0; });
         eventually([&] { return r != -1; });
         return r == 1;
       },
       false},
      {"concurrent onto itself runs inline",
       [&] {
         bool r = false;
         c->sync([&] { r = c->sync(inner); });
         return r;
       },
       true},
      {"serial onto another serial",
       [&] {
         bool r = false;
         a->sync([&] { r = b->sync(inner); });
         return r;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = *innerRan;
    EXPECT_EQ(c.attempt(), c.expected);
    EXPECT_EQ(*innerRan - before, c.expected ? 1 : 0);
  }
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "dispatch: refused a sync onto queue \"test.a\" from code that queue is running");
}

// A block run at once on the calling thread is a block of the queue like any
// other: it is refused unless the queue is idle, it is the queue's current
// block while it runs, what is queued meanwhile runs after it, and a throw
// leaves the queue usable.
TEST(DispatchQueueTest, RunNowIfIdleRunsOnTheCallerAsTheQueueOnlyWhenItIsIdle) {
  testing_support::ConsoleCapture console;
  auto queue = DispatchQueue::serial("test.now");
  const std::thread::id caller = std::this_thread::get_id();
  bool onCaller = false, isCurrent = false, syncRefused = false;
  std::string label;
  std::vector<int> order;  // written by the queue's blocks only, one at a time
  auto group = DispatchGroup::create();
  EXPECT_TRUE(queue->runNowIfIdle([&] {
    onCaller = std::this_thread::get_id() == caller;
    isCurrent = queue->isCurrent() && DispatchQueue::current().get() == queue.get();
    label = DispatchQueue::currentLabel();
    syncRefused = !queue->sync([] {});
    queue->async(group, [&] { order.push_back(2); });
    EXPECT_FALSE(queue->runNowIfIdle([&] { order.push_back(-1); }));
    order.push_back(1);
  }));
  ASSERT_TRUE(group->wait(5));
  EXPECT_TRUE(onCaller);
  EXPECT_TRUE(isCurrent);
  EXPECT_EQ(label, "test.now");
  EXPECT_TRUE(syncRefused);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue->isCurrent());
  // A group empties as its last block ends, a moment before the queue's turn.
  auto idleSoon = [&] { return eventually([&] { return queue->runNowIfIdle([] {}); }); };

  // Not idle: a block of it running, or one queued behind it.
  auto release = DispatchSemaphore::create(0);
  auto running = DispatchSemaphore::create(0);
  queue->async(group, [&] {
    running->signal();
    release->wait(5);
  });
  ASSERT_TRUE(running->wait(5));
  bool ran = false;
  EXPECT_FALSE(queue->runNowIfIdle([&] { ran = true; }));
  queue->async(group, [] {});
  EXPECT_FALSE(queue->runNowIfIdle([&] { ran = true; }));
  release->signal();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(group->wait(5));

  // Never for the main queue or a concurrent one.
  detail::setMainThreadToCurrent();
  EXPECT_FALSE(DispatchQueue::main()->runNowIfIdle([&] { ran = true; }));
  EXPECT_FALSE(DispatchQueue::concurrent("test.now.concurrent")->runNowIfIdle([&] { ran = true; }));
  EXPECT_FALSE(ran);

  // A throw reaches the caller; the queue is idle again and keeps its order.
  queue->async(group, [&] { order.push_back(3); });
  ASSERT_TRUE(group->wait(5));
  ASSERT_TRUE(idleSoon());
  EXPECT_THROW(queue->runNowIfIdle([&] {
    queue->async(group, [&] { order.push_back(5); });
    order.push_back(4);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  ASSERT_TRUE(group->wait(5));
  ASSERT_TRUE(idleSoon());
  EXPECT_TRUE(queue->runNowIfIdle([&] { order.push_back(6); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// One thread hands numbered blocks over either way (at once when the queue
// is idle, else queued) while others queue theirs: each thread's blocks run
// in the order it gave them, and never two at a time.
TEST(DispatchQueueTest, RunNowIfIdleNeverOvertakesNorOverlapsTheQueuesOtherBlocks) {
  auto queue = DispatchQueue::serial("test.now.order");
  constexpr int kThreads = 3, kBlocks = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> seen[kThreads];  // by the queue's blocks only
  auto group = DispatchGroup::create();
  auto blockOf = [&](int t, int i) {
    return [&, t, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen[t].push_back(i);
      inside.fetch_sub(1);
    };
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        if (t == 0 && queue->runNowIfIdle(blockOf(t, i))) continue;
        queue->async(group, blockOf(t, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(group->wait(20));
  EXPECT_FALSE(overlapped);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), std::size_t(kBlocks));
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(DispatchQueueTest, CurrentQueueAndLabel) {
  auto serial = DispatchQueue::serial("test.label.serial");
  auto concurrent = DispatchQueue::concurrent("test.label.concurrent");
  std::string inSerial, inConcurrent, inGlobal, throughSync, afterSync;
  bool serialIsCurrent = false;
  serial->sync([&] {
    inSerial = DispatchQueue::currentLabel();
    serialIsCurrent = serial->isCurrent() && !concurrent->isCurrent();
    concurrent->sync([&] { throughSync = DispatchQueue::currentLabel(); });
    afterSync = DispatchQueue::currentLabel();
  });
  auto group = DispatchGroup::create();
  concurrent->async(group, [&] { inConcurrent = DispatchQueue::currentLabel(); });
  DispatchQueue::global(QueuePriority::Utility)->async(group, [&] { inGlobal = DispatchQueue::currentLabel(); });
  ASSERT_TRUE(group->wait(5));
  EXPECT_EQ(inSerial, "test.label.serial");
  EXPECT_TRUE(serialIsCurrent);
  EXPECT_EQ(throughSync, "test.label.concurrent");
  EXPECT_EQ(afterSync, "test.label.serial");
  EXPECT_EQ(inConcurrent, "test.label.concurrent");
  EXPECT_EQ(inGlobal, "global.utility");

  std::string onPlainThread = "unset";
  std::thread([&] { onPlainThread = DispatchQueue::currentLabel(); }).join();
  EXPECT_EQ(onPlainThread, "");
  EXPECT_EQ(DispatchQueue::global(QueuePriority::Background)->priority(), QueuePriority::Background);
}

TEST(DispatchQueueTest, MainQueueRunsOnTheMainThreadOnly) {
  detail::setMainThreadToCurrent();
  testing_support::ConsoleCapture console;
  auto main = DispatchQueue::main();
  EXPECT_EQ(main->label(), "main");
  EXPECT_EQ(DispatchQueue::currentLabel(), "main");
  EXPECT_FALSE(main->sync([] {}));  // the main thread waiting for itself

  std::atomic<bool> onMain{false};
  std::atomic<bool> syncDone{false};
  std::thread worker([&] {
    main->async([&] { onMain = isMainThread() && main->isCurrent(); });
    EXPECT_TRUE(main->sync([] { EXPECT_TRUE(isMainThread()); }));
    syncDone = true;
  });
  EXPECT_TRUE(eventually([&] { return syncDone.load(); }));
  worker.join();
  EXPECT_TRUE(onMain);
}

TEST(DispatchQueueTest, AfterWaitsForTheTimeSource) {
  TestTimeSource time;
  auto queue = DispatchQueue::serial("test.after");
  std::mutex mutex;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mutex);
      fired.push_back(n);
    };
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return fired.size();
  };
  queue->after(10800, record(3));
  queue->after(5, record(2));
  queue->after(5, record(1));  // same deadline: queued after the first
  queue->after(0, record(0));
  ASSERT_TRUE(eventually([&] { return count() == 1; }));

  time.advance(4.999);
  queue->sync([] {});
  EXPECT_EQ(count(), 1u);
  time.advance(0.001);
  queue->sync([] {});  // released before advance returned, so already queued
  EXPECT_EQ(count(), 3u);
  time.advance(3 * 3600);
  queue->sync([] {});
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(fired, (std::vector<int>{0, 2, 1, 3}));
  }

}

TEST(DispatchQueueTest, AfterIsReleasedByAnAdvanceOfExactlyTheDelay) {
  // From 0.1, "0.1 + (0.1 + 5)" reads a hair less than "(0.1 + 0.1) + 5" in
  // doubles: the deadline must still count as reached.
  TestTimeSource time(0, 0.1);
  time.advance(0.1);
  auto queue = DispatchQueue::serial("test.after.exact");
  std::atomic<bool> ran{false};
  queue->after(5, [&] { ran = true; });
  time.advance(5);
  queue->sync([] {});
  EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, AfterWithTheSystemClock) {
  std::atomic<bool> ran{false};
  auto start = std::chrono::steady_clock::now();
  DispatchQueue::global()->after(0.02, [&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(DispatchGroupTest, WaitNotifyAndTimeOut) {
  auto group = DispatchGroup::create();
  EXPECT_TRUE(group->wait(0));  // empty: at once

  auto release = DispatchSemaphore::create(0);
  auto queue = DispatchQueue::serial("test.group");
  std::atomic<bool> finished{false};
  queue->async(group, [&] {
    release->wait();
    finished = true;
  });
  std::atomic<int> notified{0};
  group->notify(queue, [&] { notified = finished ? 1 : -1; });
  EXPECT_FALSE(group->wait(0.02));  // still running: time-out
  EXPECT_EQ(notified, 0);
  release->signal();
  EXPECT_TRUE(group->wait(5));
  EXPECT_TRUE(eventually([&] { return notified != 0; }));
  EXPECT_EQ(notified, 1);

  // Manual enter/leave; notify on an empty group runs (asynchronously) at once.
  group->enter();
  group->enter();
  group->leave();
  EXPECT_FALSE(group->wait(0));
  group->leave();
  EXPECT_TRUE(group->wait(0));
  std::atomic<bool> late{false};
  group->notify(queue, [&] { late = true; });
  EXPECT_TRUE(eventually([&] { return late.load(); }));

  // A block queued with a membership its caller took: the group waits for it
  // and is left once, when it has run.
  group->enter();
  std::atomic<bool> entered{false};
  queue->asyncEntered(group, [&] {
    release->wait();
    entered = true;
  });
  EXPECT_FALSE(group->wait(0.02));
  release->signal();
  EXPECT_TRUE(group->wait(5));
  EXPECT_TRUE(entered);
  group->enter();
  EXPECT_FALSE(group->wait(0));
  group->leave();
}

// A waiter whose waits are too long to spin through sleeps until shortly
// before the usual end and watches from there; a wait that runs longer than
// usual still ends with the group, and a time-out is still kept.
TEST(DispatchGroupTest, AWaitLongerThanTheUsualOnesStillEndsWithTheGroupOrItsTimeOut) {
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::serial("test.group.usual");
  for (int i = 0; i < 20; ++i) {
    queue->async(group, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    ASSERT_TRUE(group->wait(10));
  }
  auto release = DispatchSemaphore::create(0);
  std::atomic<bool> finished{false};
  queue->async(group, [&] {
    release->wait();
    finished = true;
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    release->signal();
  });
  EXPECT_TRUE(group->wait(10));
  EXPECT_TRUE(finished);
  releaser.join();

  queue->async(group, [&] { release->wait(); });
  for (double timeout : {0.0005, 0.002, 0.05}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(group->wait(timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(timeout));
  }
  release->signal();
  EXPECT_TRUE(group->wait(10));
}

TEST(DispatchGroupTest, TheEmptiedObserverRunsEachTimeTheCountReachesZero) {
  auto group = DispatchGroup::create();
  int emptied = 0;
  group->setEmptiedObserver([&] { ++emptied; });
  group->enter();
  group->enter();
  group->leave();
  EXPECT_EQ(emptied, 0);  // one still in
  group->leave();
  EXPECT_EQ(emptied, 1);
  group->enter();
  group->leave();
  EXPECT_EQ(emptied, 2);
  group->setEmptiedObserver(nullptr);
  group->enter();
  group->leave();
  EXPECT_EQ(emptied, 2);
}

// A waiter that slept is judged by when its event came, not by its own
// wake-up: on a loaded machine wake-ups are slow, and judged by them a budget
// at its least never climbs back although every event comes at once.
TEST(SpinBudgetTest, ClimbsBackFromItsLeastWhenEventsComeSoonThoughWakeUpsAreSlow) {
  using Clock = std::chrono::steady_clock;
  detail::SpinBudget budget(50'000);
  for (int i = 0; i < 20; ++i) budget.record(std::chrono::milliseconds(1));
  ASSERT_EQ(budget.nanos(), detail::SpinBudget::kLeastNanos);
  detail::EventStamp stamp;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    stamp.stamp();                                      // the event, at once
    const auto woke = start + std::chrono::seconds(1);  // a slow wake-up
    budget.record(stamp.since(start, woke));
  }
  EXPECT_EQ(budget.nanos(), 50'000);
  // A stamp from before the wait is not its event: the whole wait counts.
  const auto later = Clock::now() + std::chrono::seconds(5);
  EXPECT_EQ(stamp.since(later, later + std::chrono::milliseconds(3)), std::chrono::milliseconds(3));
}

// Where a waiter starts to watch for the end: soon after waits that got
// shorter, and not past the usual end after a few slow ones.
TEST(UsualWaitTest, FollowsShorterWaitsAtOnceAndLongerOnesSlowly) {
  using std::chrono::microseconds;
  detail::UsualWait usual;
  EXPECT_EQ(usual.nanos(), 0);
  for (int i = 0; i < 10; ++i) usual.record(microseconds(1'300));
  EXPECT_EQ(usual.nanos(), 1'300'000);
  for (int i = 0; i < 3; ++i) usual.record(microseconds(15'000));  // a stalled disk
  EXPECT_LT(usual.nanos(), 1'600'000);
  for (int i = 0; i < 6; ++i) usual.record(microseconds(500));
  EXPECT_LT(usual.nanos(), 520'000);
  // Waits that last long are not watched for.
  for (int i = 0; i < 200; ++i) usual.record(std::chrono::seconds(1));
  EXPECT_EQ(usual.nanos(), 0);
}

TEST(DispatchSemaphoreTest, CountsSignalsAndTimesOut) {
  auto semaphore = DispatchSemaphore::create(2);
  EXPECT_TRUE(semaphore->wait(0));
  EXPECT_TRUE(semaphore->wait(0));
  EXPECT_FALSE(semaphore->wait(0.01));
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    semaphore->signal();
  });
  EXPECT_TRUE(semaphore->wait(5));
  signaller.join();
  semaphore->signal();
  semaphore->signal();
  EXPECT_TRUE(semaphore->wait());
  EXPECT_TRUE(semaphore->wait());
  EXPECT_FALSE(semaphore->wait(0));
}

TEST(DispatchOnceTest, RunsOnceAcrossThreadsAndRetriesAfterAThrow) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::atomic<int> sawDone{0};
  int value = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      once(flag, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        value = 99;
        ++runs;
      });
      if (value == 99) ++sawDone;  // every caller sees the finished work
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawDone, 16);

  OnceFlag throwing;
  EXPECT_THROW(once(throwing, [] { throw std::runtime_error("first"); }), std::runtime_error);
  int second = 0;
  once(throwing, [&] { second = 1; });
  once(throwing, [&] { second = 2; });
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace platform

/*
 * Runs watchers on the main run loop, first against flags set by hand, then against the kernel's
 * routing table. Callbacks append to a vector, and each test pumps the loop until the vector has
 * grown enough, because deliveries come from the main queue.
 */
#include "platform/reachability.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace platform {
namespace {

bool pumpUntil(const std::function<bool()>& condition) { return RunLoop::main()->runUntil(condition, 5.0); }

TEST(ReachabilityTest, TestSourceFlipsFlagsAndCallsBackOnTheMainThread) {
  // Declared first, so it is destroyed after both watchers.
  TestReachabilitySource source;
  auto host = Reachability::withHostName("maps.example.test");
  auto any = Reachability::withAnyAddress(false);
  ASSERT_TRUE(host && any);
  EXPECT_FALSE(Reachability::withHostName(""));

  std::vector<std::uint32_t> heard;
  bool onMain = true;
  EXPECT_FALSE(host->scheduleWithMainRunLoop());  // no callback yet
  host->setCallback([&](Reachability& r, std::uint32_t flags) {
    onMain = onMain && isMainThread() && &r == host.get();
    heard.push_back(flags);
  });
  ASSERT_TRUE(host->scheduleWithMainRunLoop());
  ASSERT_TRUE(pumpUntil([&] { return heard.size() == 1; }));  // the first flags
  EXPECT_EQ(heard[0], kReachabilityFlagReachable);

  // Both changes come before the loop turns again, yet each must be heard: 0x0 from the default
  // flags, then 0x6 (reachable 0x2 | connection required 0x4).
  source.setNetwork(false);
  source.setFlags("maps.example.test", 0x6);
  source.setFlags("other.example.test", 0);  // another host: no call
  ASSERT_TRUE(pumpUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{0x2, 0x0, 0x6}));
  // 99 is no expected value, so reading 0 proves getFlags wrote it.
  std::uint32_t flags = 99;
  ASSERT_TRUE(any->getFlags(&flags));
  EXPECT_EQ(flags, 0u);

  source.setUnreadable(true);
  EXPECT_FALSE(host->getFlags(&flags));
  source.setUnreadable(false);

  // Unscheduled: a change queued before and the changes after are not heard.
  source.setFlags("maps.example.test", 0x2);
  host->unschedule();
  source.setFlags("maps.example.test", 0x0);
  // With no event to wait for, the condition counts its own calls and ends the wait on the sixth.
  int turns = 0;
  RunLoop::main()->runUntil([&] { return ++turns > 5; }, 1.0);
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_TRUE(onMain);
}

// The kernel's view: the loopback route exists on every Linux machine. Skips
// where the sandbox has no netlink.
TEST(ReachabilityTest, LinuxSourceSeesTheLoopbackRoute) {
  struct Case {
    const char* host;
  };
  for (Case c : {Case{"127.0.0.1"}, Case{"localhost"}, Case{"LocalHost"}}) {
    SCOPED_TRACE(c.host);
    auto flags = detail::systemReachabilityFlags({ReachabilityTarget::Kind::HostName, c.host});
    // The skip leaves the whole test, including the watcher below.
    if (!flags) GTEST_SKIP() << "netlink is not available here";
    EXPECT_EQ(*flags, kReachabilityFlagReachable);
  }
  auto r = Reachability::withHostName("127.0.0.1");
  std::vector<std::uint32_t> heard;
  r->setCallback([&](Reachability&, std::uint32_t f) { heard.push_back(f); });
  ASSERT_TRUE(r->scheduleWithMainRunLoop());
  // Not an exact count: real network changes may add more calls.
  ASSERT_TRUE(pumpUntil([&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0], kReachabilityFlagReachable);
}

}  // namespace
}  // namespace platform

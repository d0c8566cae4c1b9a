/*
 * Runs the monitor against simulated reachability and time while pumping the main run loop, and
 * compares the exact sequence of notifications it posts. SetUp leaves the monitor stopped, so each
 * test starts the check at the point it needs. From then on flags() changes the host and waits for
 * the update, settle() gives unwanted work a chance to show up, and take() returns the names heard
 * so far and clears them. A comparison therefore covers only what came after the previous take().
 */
#include "base/network_monitor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/time_source.h"
#include "testing/console_capture.h"

namespace {

// User, port, path and query are there to be stripped: flags set for kHost reach the monitor only
// if it extracts exactly that host.
constexpr const char* kURL = "https://user@maps.example.test:443/api?x=1";
constexpr const char* kHost = "maps.example.test";

// A started monitor over the test sources, recording its notifications.
class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor = QVTNetworkMonitor::initWithServerURL(kURL);
    token = platform::NotificationCenter::defaultCenter()->addObserver(
        "", monitor.get(), nullptr, [this](const platform::Notification& n) {
          static const std::string prefix = "kQVTNetworkMonitor";
          heard.push_back(n.name.substr(prefix.size()));
        });
  }

  // Sets the host's flags and pumps the main loop until the update arrived.
  void flags(std::uint32_t value) {
    // Counted before the flags change, so an earlier update cannot satisfy the wait.
    std::size_t updates = count("ReachabilityFlagsUpdated");
    reachability.setFlags(kHost, value);
    ASSERT_TRUE(loop()->runUntil([&] { return count("ReachabilityFlagsUpdated") > updates; }, 5.0));
  }
  void settle() {
    int turns = 0;
    // The condition holds on its sixth test, so the loop gets several turns before a test claims
    // that nothing happened.
    loop()->runUntil([&] { return ++turns > 5; }, 1.0);
  }
  std::size_t count(const std::string& name) const { return std::count(heard.begin(), heard.end(), name); }
  std::vector<std::string> take() { return std::exchange(heard, {}); }
  static platform::RunLoop* loop() { return platform::RunLoop::main(); }

  // Both sources are declared before the monitor and so are destroyed after it; they still exist
  // when its destructor stops the check.
  platform::TestTimeSource time;
  platform::TestReachabilitySource reachability;
  platform::Ref<QVTNetworkMonitor> monitor;
  platform::Ref<platform::ObserverToken> token;
  std::vector<std::string> heard;
};

using Names = std::vector<std::string>;

TEST_F(NetworkMonitorTest, LossIsAnnouncedAfterTheGracePeriodAndReturnOnce) {
  EXPECT_EQ(monitor->networkLossTimeoutInterval(), 5.0);
  EXPECT_FALSE(monitor->areReachabilityFlagsAvailable());
  reachability.setFlags(kHost, 0x2);
  monitor->startReachabilityCheck();
  monitor->startReachabilityCheck();  // running already: nothing more
  ASSERT_TRUE(loop()->runUntil([&] { return monitor->areReachabilityFlagsAvailable(); }, 5.0));
  settle();
  EXPECT_EQ(take(), Names{"ReachabilityFlagsUpdated"});  // no return without a loss

  // A short outage inside the grace period is only a flag update.
  flags(0x0);
  // Just short of the 5 second grace period. The return then cancels the timer, so the 10 seconds
  // that follow announce nothing.
  time.advance(4.9);
  settle();
  flags(0x2);
  time.advance(10);
  settle();
  EXPECT_EQ(take(), (Names{"ReachabilityFlagsUpdated", "ReachabilityFlagsUpdated"}));
  EXPECT_TRUE(monitor->hasNetwork());

  // An outage that lasts: lost once, however many updates follow; then found.
  flags(0x0);
  time.advance(5);
  // The timer runs on the main loop, so the loop must be pumped after the clock is moved.
  ASSERT_TRUE(loop()->runUntil([&] { return count("NetworkLost") == 1; }, 5.0));
  EXPECT_FALSE(monitor->hasNetwork());
  flags(0x6);  // reachable but a connection is required: still unreachable
  time.advance(60);
  settle();
  flags(0x2);
  settle();
  EXPECT_EQ(take(), (Names{"ReachabilityFlagsUpdated", "NetworkLost", "ReachabilityFlagsUpdated",
                           "ReachabilityFlagsUpdated", "NetworkFound"}));
  EXPECT_TRUE(monitor->hasNetwork());
}

TEST_F(NetworkMonitorTest, GracePeriodZeroAnnouncesAtOnceAndNegativeNever) {
  monitor->startReachabilityCheck();
  flags(0x2);
  take();
  monitor->setNetworkLossTimeoutInterval(-1);
  flags(0x0);
  // A negative period starts no timer, so even an hour brings no loss.
  time.advance(3600);
  settle();
  EXPECT_EQ(take(), Names{"ReachabilityFlagsUpdated"});
  flags(0x2);
  monitor->setNetworkLossTimeoutInterval(0);
  take();
  flags(0x0);
  // No time passes and no further pumping is needed, because with a period of 0 the loss is posted
  // in the same call as the update.
  EXPECT_EQ(take(), (Names{"ReachabilityFlagsUpdated", "NetworkLost"}));
}

TEST_F(NetworkMonitorTest, FlagsGiveStatusAndReachability) {
  monitor->startReachabilityCheck();
  struct Case {
    std::uint32_t flags;
    std::int32_t status;
    bool reachable;
  };
  // Status and reachability can differ. 0x2E requires a connection, so the server is not
  // reachable, but one that can come up on demand or on traffic still counts as WiFi. 0x3E adds
  // the need for intervention and gives none. 0x40000 has the cellular bit without the reachable
  // one, which is also none.
  for (Case c : {Case{0x40002, QVTNetworkStatusCellular, true}, Case{0x2, QVTNetworkStatusWiFi, true},
                 Case{0x6, QVTNetworkStatusNone, false}, Case{0x2E, QVTNetworkStatusWiFi, false},
                 Case{0x3E, QVTNetworkStatusNone, false}, Case{0x0, QVTNetworkStatusNone, false},
                 Case{0x40000, QVTNetworkStatusNone, false}}) {
    SCOPED_TRACE(c.flags);
    flags(c.flags);
    EXPECT_EQ(monitor->reachabilityFlags(), c.flags);
    EXPECT_EQ(monitor->networkStatus(), c.status);
    EXPECT_EQ(monitor->isServerReachable(), c.reachable);
  }
}

TEST_F(NetworkMonitorTest, TestModeOverridesFlagsAndRestoresTheHostsGracePeriod) {
  // Differs from the initial 5.0, so the check after test mode can tell a restored value from a
  // default one.
  monitor->setNetworkLossTimeoutInterval(12);
  monitor->startReachabilityCheck();
  flags(0x2);
  take();

  monitor->setMonitorTesting(true, false);  // synchronous, on this thread
  EXPECT_EQ(take(), (Names{"ReachabilityFlagsUpdated", "NetworkLost"}));
  EXPECT_EQ(monitor->networkLossTimeoutInterval(), 0);
  EXPECT_FALSE(monitor->hasReachability());
  // The update is still posted, but the override value 0 is stored, and the loss already announced
  // is not repeated.
  flags(0x6);  // the platform's flags do not show through
  EXPECT_EQ(monitor->reachabilityFlags(), 0u);
  take();
  // A second entry into test mode, with the period already 0; the 12 must still come back at the
  // end.
  monitor->setMonitorTesting(true, true);
  EXPECT_EQ(take(), (Names{"ReachabilityFlagsUpdated", "NetworkFound"}));
  EXPECT_TRUE(monitor->hasReachability());

  // Changed while the override says there is a network, so the 0 read later can only come from the
  // target.
  reachability.setFlags(kHost, 0x0);
  settle();
  take();
  monitor->setMonitorTesting(false, false);  // reads the target's flags again
  EXPECT_EQ(monitor->networkLossTimeoutInterval(), 12);
  EXPECT_EQ(monitor->reachabilityFlags(), 0u);
  // The grace period starts when test mode ends: 11.9 seconds are not enough, and the next 0.1
  // completes the 12.
  time.advance(11.9);
  settle();
  EXPECT_EQ(take(), Names{"ReachabilityFlagsUpdated"});
  time.advance(0.1);
  ASSERT_TRUE(loop()->runUntil([&] { return count("NetworkLost") == 1; }, 5.0));
}

TEST_F(NetworkMonitorTest, WaitingBlocksURLChangesAndTheAnyAddress) {
  int early = 0, late = 0;
  bool lateOnMain = false;
  // Registered before any flags are known, so it waits for the first update. The later block finds
  // them known and goes through the main queue.
  monitor->invokeWhenReachabilityFlagsAreAvailable([&] { ++early; });
  monitor->startReachabilityCheck();
  ASSERT_TRUE(loop()->runUntil([&] { return early == 1; }, 5.0));
  monitor->invokeWhenReachabilityFlagsAreAvailable([&] {
    ++late;
    lateOnMain = platform::isMainThread();
  });
  ASSERT_TRUE(loop()->runUntil([&] { return late == 1; }, 5.0));
  // Another update must not run either block a second time.
  flags(0x0);
  settle();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(lateOnMain);

  // A new host restarts the check; the same URL again changes nothing.
  reachability.setFlags("other.example.test", 0x40002);
  monitor->setServerURL("https://other.example.test/");
  ASSERT_TRUE(loop()->runUntil([&] { return monitor->reachabilityFlags() == 0x40002; }, 5.0));
  take();
  monitor->setServerURL("https://other.example.test/");
  settle();
  EXPECT_TRUE(take().empty());
  monitor->stopReachabilityCheck();
  EXPECT_FALSE(monitor->areReachabilityFlagsAvailable());
  EXPECT_EQ(monitor->reachabilityFlags(), 0x40002u);  // the last flags stay

  // No host: creation fails and the monitor stays stopped.
  testing_support::ConsoleCapture console;
  auto hostless = QVTNetworkMonitor::initWithServerURL("not a url");
  hostless->startReachabilityCheck();
  EXPECT_EQ(console.lines(), Names{"((null)) was false: QVTNetworkMonitor: Reachability creation failed"});
  settle();
  EXPECT_FALSE(hostless->areReachabilityFlagsAvailable());

  // Without a host name this sets what the any-address check reads. The monitor's own check is
  // stopped by now, yet hasReachability follows this value because test mode is off.
  reachability.setFlags(0x0);
  EXPECT_FALSE(QVTNetworkMonitor::classHasReachability());
  reachability.setFlags(0x2);
  EXPECT_TRUE(QVTNetworkMonitor::classHasReachability());
  EXPECT_TRUE(monitor->hasReachability());
}

TEST_F(NetworkMonitorTest, AReleasedMonitorStopsItsCheckAndTimer) {
  platform::WeakRef<QVTNetworkMonitor> weak(monitor);
  monitor->startReachabilityCheck();
  flags(0x0);  // the loss timer is pending
  token = nullptr;
  monitor = nullptr;
  // Expiry shows that neither the target's callback nor the pending timer holds a strong
  // reference.
  EXPECT_TRUE(weak.expired());
  // The new flags and the 10 seconds, past the 5 second period, would set off both callbacks if
  // they were still active.
  reachability.setFlags(kHost, 0x2);
  time.advance(10);
  settle();  // nothing runs for the monitor that is gone
}

}  // namespace

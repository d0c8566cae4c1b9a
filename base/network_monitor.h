#pragma once

// Watches whether the map service's host can be reached and turns the
// platform's reachability flags into three process-wide notifications:
// every flag update, a network loss that has lasted a grace period, and the
// return of the network after an announced loss.
//
//   auto monitor = QVTNetworkMonitor::initWithServerURL("https://maps.example.com/api");
//   monitor->startReachabilityCheck();
//   auto token = platform::NotificationCenter::defaultCenter()->addObserver(
//       kQVTNetworkMonitorNetworkFound, monitor.get(), nullptr, [](const platform::Notification&) { retry(); });
//
// The notifications are posted on the default centre with the monitor as
// sender and no user info, synchronously on the thread of the change: the
// main thread for the platform's flags, the caller's thread for the test
// hook setMonitorTesting. Tests drive the flags with
// platform::TestReachabilitySource and the grace period with
// platform::TestTimeSource.
//
// Threading: every operation may be called from any thread; the monitor's
// state is guarded by its own recursive lock, and notifications and waiting
// blocks run outside it. The loss timer runs on the main run loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/reachability.h"
#include "platform/ref.h"
#include "platform/run_loop.h"
#include "platform/thread_annotations.h"

inline constexpr const char* kQVTNetworkMonitorReachabilityFlagsUpdated = "kQVTNetworkMonitorReachabilityFlagsUpdated";
inline constexpr const char* kQVTNetworkMonitorNetworkLost = "kQVTNetworkMonitorNetworkLost";
inline constexpr const char* kQVTNetworkMonitorNetworkFound = "kQVTNetworkMonitorNetworkFound";

enum QVTNetworkStatus : std::int32_t {
  QVTNetworkStatusNone = 0,
  QVTNetworkStatusWiFi = 1,
  QVTNetworkStatusCellular = 2,
};

class QVTNetworkMonitor : public platform::Object {
  PLATFORM_OBJECT(QVTNetworkMonitor, platform::Object)
 public:
  // A stopped monitor for the URL's host.
  static platform::Ref<QVTNetworkMonitor> initWithServerURL(std::string serverURL);
  // Destroying the monitor stops the check.
  ~QVTNetworkMonitor() override;

  // Nothing happens when the check runs already. A URL without a host, or a
  // target that cannot be scheduled, is reported and leaves it stopped.
  void startReachabilityCheck();
  // Keeps the announced-loss state and the last flags.
  void stopReachabilityCheck();

  std::string serverURL() const;
  // A different URL restarts a running check for the new host.
  void setServerURL(std::string serverURL);

  // Runs `block` once flags are known: at the next flag update, or soon on
  // the main queue when they are known already.
  void invokeWhenReachabilityFlagsAreAvailable(std::function<void()> block);

  // True unless a loss is announced.
  bool hasNetwork() const;
  // Reachable and no connection required: (flags & 0x6) == 0x2.
  bool isServerReachable() const;
  std::uint32_t reachabilityFlags() const;
  std::int32_t networkStatus() const;
  bool areReachabilityFlagsAvailable() const;

  // 5.0 at creation; 0 announces a loss at once, a negative value never.
  double networkLossTimeoutInterval() const;
  void setNetworkLossTimeoutInterval(double seconds);
  // Kept for the host; the monitor does not act on it.
  bool networkDisabled() const { return networkDisabled_; }
  void setNetworkDisabled(bool disabled) { networkDisabled_ = disabled; }

  // Whether any network route exists: the any-address of IPv4, or failing
  // that of IPv6, reads reachable.
  static bool classHasReachability();
  // In test mode, the override flags' reachable bit; else the class answer.
  bool hasReachability() const;

  // Test mode: the flags become 0x2 (network) or 0 and the grace period 0;
  // leaving it reads the target's flags again and restores the grace period
  // the host had set. The resulting flag update runs on the calling thread.
  void setMonitorTesting(bool testing, bool withNetwork);

  // The network status of a set of flags.
  static std::int32_t networkStatusForFlags(std::uint32_t flags);

 private:
  explicit QVTNetworkMonitor(std::string serverURL);
  void changedFlags(std::uint32_t flags);
  void announceLoss();
  void runWaitingBlocks();
  void stopLocked(platform::Ref<platform::Reachability>* released) PLATFORM_REQUIRES(mutex_);

  mutable platform::RecursiveMutex mutex_;
  std::string serverURL_ PLATFORM_GUARDED_BY(mutex_);
  platform::Ref<platform::Reachability> target_ PLATFORM_GUARDED_BY(mutex_);
  double networkLossTimeoutInterval_ PLATFORM_GUARDED_BY(mutex_) = 5.0;
  double hostTimeoutInterval_ PLATFORM_GUARDED_BY(mutex_) = 5.0;  // restored when test mode ends
  platform::Ref<platform::Timer> networkLossTimer_ PLATFORM_GUARDED_BY(mutex_);
  bool hasNotifiedNetworkLoss_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> reachabilityBlocks_ PLATFORM_GUARDED_BY(mutex_);
  bool isOverridingFlags_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::uint32_t overrideFlags_ PLATFORM_GUARDED_BY(mutex_) = 0;
  bool areReachabilityFlagsAvailable_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::atomic<bool> networkDisabled_{false};
  std::uint32_t reachabilityFlags_ PLATFORM_GUARDED_BY(mutex_) = 0;
};

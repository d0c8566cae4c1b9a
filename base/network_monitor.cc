/*
 * Follows one host's reachability and posts updates, delayed losses and returns. Flags come from
 * the target's callback or from the test hook, and both pass through changedFlags, which stores
 * them, posts the update, runs waiting blocks and then settles the loss state. That state is a
 * pending timer while the grace period runs and hasNotifiedNetworkLoss_ once the loss is
 * announced; a return is posted only after an announced loss. Observers and blocks are foreign
 * code that may call back or take other locks, so the mutex is released before they run.
 */
#include "base/network_monitor.h"

#include "base/diagnostics.h"
#include "platform/class_info.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

PLATFORM_DEFINE_CLASS(QVTNetworkMonitor, platform::Object)

namespace {

constexpr std::uint32_t kReachable = platform::kReachabilityFlagReachable;
constexpr std::uint32_t kConnectionRequired = platform::kReachabilityFlagConnectionRequired;
// The single-precision value of one tenth, as the loss timer's tolerance factor.
constexpr double kToleranceFactor = 0.10000000149011612;

// The host of a URL ("maps.example.com" of "https://u@maps.example.com:443/x"),
// or "" when it has none.
std::string hostOfURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  // Without a path, find_first_of gives npos and the length is still huge after the subtraction;
  // substr cuts it to the end of the string.
  std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  // The last '@' counts, so user information that itself holds one is dropped whole: "a@b@host"
  // gives "host".
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 address contains colons, so it must be handled before the port is cut off:
  // "[::1]:443" gives "::1". An unclosed bracket gives no host.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string::npos ? "" : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

void post(const char* name, QVTNetworkMonitor* monitor) {
  platform::NotificationCenter::defaultCenter()->post(name, monitor);
}

}  // namespace

QVTNetworkMonitor::QVTNetworkMonitor(std::string serverURL) : serverURL_(std::move(serverURL)) {}

platform::Ref<QVTNetworkMonitor> QVTNetworkMonitor::initWithServerURL(std::string serverURL) {
  return platform::Ref<QVTNetworkMonitor>(new QVTNetworkMonitor(std::move(serverURL)));
}

QVTNetworkMonitor::~QVTNetworkMonitor() { stopReachabilityCheck(); }

void QVTNetworkMonitor::startReachabilityCheck() {
  platform::RecursiveMutexLock lock(mutex_);
  if (target_) return;
  platform::Ref<platform::Reachability> target = platform::Reachability::withHostName(hostOfURL(serverURL_));
  if (!target) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "QVTNetworkMonitor: Reachability creation failed");
    return;
  }
  // The callback's context is the monitor, not retained.
  platform::WeakRef<QVTNetworkMonitor> weakSelf(this);
  target->setCallback([weakSelf](platform::Reachability&, std::uint32_t flags) {
    // The strong reference lasts through changedFlags, so an observer that releases the monitor
    // cannot destroy it in the middle of the call.
    if (auto self = weakSelf.lock()) self->changedFlags(flags);
  });
  if (!target->scheduleWithMainRunLoop()) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "QVTNetworkMonitor: Reachability scheduling failed");
    target->setCallback(nullptr);
    return;
  }
  // Set only after scheduling succeeded: a non-null target_ means a running check, here and in
  // setServerURL, and after a failure a later start can try again.
  target_ = std::move(target);
}

// Hands the target to the caller instead of unscheduling it here, so that this can be done after
// the mutex is released and a callback waiting for the mutex is not held up.
void QVTNetworkMonitor::stopLocked(platform::Ref<platform::Reachability>* released) {
  if (networkLossTimer_) {
    networkLossTimer_->invalidate();
    networkLossTimer_ = nullptr;
  }
  *released = std::move(target_);
  target_ = nullptr;
  // Blocks added from now on wait for the next update, although reachabilityFlags_ keeps its old
  // value.
  areReachabilityFlagsAvailable_ = false;
}

void QVTNetworkMonitor::stopReachabilityCheck() {
  platform::Ref<platform::Reachability> target;
  {
    platform::RecursiveMutexLock lock(mutex_);
    stopLocked(&target);
  }
  if (target) {
    target->unschedule();
    target->setCallback(nullptr);
  }
}

std::string QVTNetworkMonitor::serverURL() const {
  platform::RecursiveMutexLock lock(mutex_);
  return serverURL_;
}

void QVTNetworkMonitor::setServerURL(std::string serverURL) {
  bool restart;
  {
    platform::RecursiveMutexLock lock(mutex_);
    if (serverURL == serverURL_) return;
    serverURL_ = std::move(serverURL);
    restart = target_ != nullptr;
  }
  // Runs without the lock on purpose: the mutex is recursive, so holding it here would keep it
  // locked while stopReachabilityCheck unschedules the target.
  if (restart) {
    stopReachabilityCheck();
    startReachabilityCheck();
  }
}

void QVTNetworkMonitor::invokeWhenReachabilityFlagsAreAvailable(std::function<void()> block) {
  if (!block) return;
  platform::RecursiveMutexLock lock(mutex_);
  reachabilityBlocks_.push_back(std::move(block));
  // Adding the block and testing the flag under one lock loses no block: changedFlags either finds
  // it in the list afterwards, or has already set the flag and the block gets a run of its own.
  if (areReachabilityFlagsAvailable_) {
    // A strong reference, unlike those of the callbacks, keeps the monitor alive until the queued
    // run is over.
    platform::Ref<QVTNetworkMonitor> self(this);
    platform::DispatchQueue::main()->async([self] { self->runWaitingBlocks(); });
  }
}

void QVTNetworkMonitor::runWaitingBlocks() {
  std::vector<std::function<void()>> blocks;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // Taking the whole list at once lets each block run once even with two callers, and a block
    // that registers another adds to the fresh list, not to the one being walked.
    blocks.swap(reachabilityBlocks_);
  }
  for (auto& block : blocks) block();
}

void QVTNetworkMonitor::changedFlags(std::uint32_t flags) {
  {
    platform::RecursiveMutexLock lock(mutex_);
    reachabilityFlags_ = isOverridingFlags_ ? overrideFlags_ : flags;
    // From here on the stored value decides, so in test mode the platform's flags have no effect
    // on loss or return either.
    flags = reachabilityFlags_;
    areReachabilityFlagsAvailable_ = true;
  }
  post(kQVTNetworkMonitorReachabilityFlagsUpdated, this);
  runWaitingBlocks();

  if ((flags & (kReachable | kConnectionRequired)) == kReachable) {
    bool found = false;
    {
      platform::RecursiveMutexLock lock(mutex_);
      // An outage that ends within the grace period is dropped here, and found stays false because
      // nothing was announced.
      if (networkLossTimer_) {
        networkLossTimer_->invalidate();
        networkLossTimer_ = nullptr;
      }
      if (hasNotifiedNetworkLoss_) {
        hasNotifiedNetworkLoss_ = false;
        found = true;
      }
    }
    if (found) post(kQVTNetworkMonitorNetworkFound, this);
    return;
  }

  bool announceNow = false;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // Further unreachable updates do not restart the grace period; it counts from the first one.
    if (hasNotifiedNetworkLoss_ || networkLossTimer_) return;
    double grace = networkLossTimeoutInterval_;
    if (grace == 0) {
      announceNow = true;
    } else if (grace > 0) {
      // Weak: a pending loss timer must not keep a released monitor alive.
      platform::WeakRef<QVTNetworkMonitor> weakSelf(this);
      auto timer = platform::Timer::timerWithInterval(grace, false, [weakSelf](platform::Timer&) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->announceLoss();
        // Declared after self, so the lock is released before the strong reference that keeps its
        // mutex alive.
        platform::RecursiveMutexLock lock(self->mutex_);
        self->networkLossTimer_ = nullptr;
      });
      timer->setTolerance(grace * kToleranceFactor);
      networkLossTimer_ = timer;
      platform::RunLoop::main()->addTimer(timer, platform::kRunLoopDefaultMode);
    }
  }
  if (announceNow) announceLoss();
}

void QVTNetworkMonitor::announceLoss() {
  {
    platform::RecursiveMutexLock lock(mutex_);
    // Testing and setting under one lock makes a loss post once, even when two threads get here.
    if (hasNotifiedNetworkLoss_) return;
    hasNotifiedNetworkLoss_ = true;
  }
  post(kQVTNetworkMonitorNetworkLost, this);
}

bool QVTNetworkMonitor::hasNetwork() const {
  platform::RecursiveMutexLock lock(mutex_);
  return !hasNotifiedNetworkLoss_;
}

bool QVTNetworkMonitor::isServerReachable() const {
  return (reachabilityFlags() & (kReachable | kConnectionRequired)) == kReachable;
}

std::uint32_t QVTNetworkMonitor::reachabilityFlags() const {
  platform::RecursiveMutexLock lock(mutex_);
  return reachabilityFlags_;
}

std::int32_t QVTNetworkMonitor::networkStatusForFlags(std::uint32_t flags) {
  if (!(flags & kReachable)) return QVTNetworkStatusNone;
  // Tested before the connection bits, so a reachable cellular route is cellular even when a
  // connection is still required.
  if (flags & platform::kReachabilityFlagIsWWAN) return QVTNetworkStatusCellular;
  bool onDemandOrTraffic =
      flags & (platform::kReachabilityFlagConnectionOnTraffic | platform::kReachabilityFlagConnectionOnDemand);
  if (!(flags & kConnectionRequired) ||
      (onDemandOrTraffic && !(flags & platform::kReachabilityFlagInterventionRequired))) {
    return QVTNetworkStatusWiFi;
  }
  return QVTNetworkStatusNone;
}

std::int32_t QVTNetworkMonitor::networkStatus() const { return networkStatusForFlags(reachabilityFlags()); }

bool QVTNetworkMonitor::areReachabilityFlagsAvailable() const {
  platform::RecursiveMutexLock lock(mutex_);
  return areReachabilityFlagsAvailable_;
}

double QVTNetworkMonitor::networkLossTimeoutInterval() const {
  platform::RecursiveMutexLock lock(mutex_);
  return networkLossTimeoutInterval_;
}

void QVTNetworkMonitor::setNetworkLossTimeoutInterval(double seconds) {
  platform::RecursiveMutexLock lock(mutex_);
  networkLossTimeoutInterval_ = seconds;
  // Written here as well, so a value set during test mode survives the end of it.
  hostTimeoutInterval_ = seconds;
}

bool QVTNetworkMonitor::classHasReachability() {
  for (bool ipv6 : {false, true}) {
    std::uint32_t flags = 0;
    if (platform::Reachability::withAnyAddress(ipv6)->getFlags(&flags) && (flags & kReachable)) return true;
  }
  return false;
}

bool QVTNetworkMonitor::hasReachability() const {
  {
    platform::RecursiveMutexLock lock(mutex_);
    if (isOverridingFlags_) return overrideFlags_ & kReachable;
  }
  return classHasReachability();
}

void QVTNetworkMonitor::setMonitorTesting(bool testing, bool withNetwork) {
  std::uint32_t flags = 0;
  {
    platform::RecursiveMutexLock lock(mutex_);
    bool wasTesting = isOverridingFlags_;
    isOverridingFlags_ = testing;
    overrideFlags_ = withNetwork ? kReachable : 0;
    if (testing) {
      flags = overrideFlags_;
      // Saved only on entry. A second call with testing true would otherwise save the 0 set below
      // and lose the host's value.
      if (!wasTesting) hostTimeoutInterval_ = networkLossTimeoutInterval_;
      networkLossTimeoutInterval_ = 0;
    } else {
      // Without a target, or when the read fails, the flags count as 0, and leaving test mode is
      // then treated as an unreachable update.
      if (!target_ || !target_->getFlags(&flags)) flags = 0;
      networkLossTimeoutInterval_ = hostTimeoutInterval_;
    }
  }
  changedFlags(flags);
}

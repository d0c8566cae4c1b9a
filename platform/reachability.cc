/*
 * Reports whether the kernel has a route to a target and tells scheduled watchers when that
 * changes, without sending network traffic. A netlink thread or a test source calls
 * reachabilityChanged, which evaluates each live watcher; a changed answer goes to the main queue,
 * where the callback runs. An answer is either flags, with 0 for no route, or nullopt for unknown,
 * which is not delivered. The process-wide registry holds its watchers weakly. Its mutex and a
 * watcher's own are taken one after the other, never nested, so they cannot deadlock each other.
 */
#include "platform/reachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace platform {

PLATFORM_DEFINE_CLASS(Reachability, Object)

struct Reachability::Shared {
  // target and owner are set before the object is handed out and not changed after, so they are
  // read without the mutex.
  ReachabilityTarget target;
  WeakRef<Reachability> owner;
  platform::Mutex mutex;
  Callback callback PLATFORM_GUARDED_BY(mutex);
  bool scheduled PLATFORM_GUARDED_BY(mutex) = false;
  std::optional<std::uint32_t> lastDelivered PLATFORM_GUARDED_BY(mutex);
};

struct TestReachabilitySource::State {
  platform::Mutex mutex;
  std::uint32_t defaultFlags PLATFORM_GUARDED_BY(mutex) = kReachabilityFlagReachable;
  std::map<std::string, std::uint32_t> hostFlags PLATFORM_GUARDED_BY(mutex);
  bool unreadable PLATFORM_GUARDED_BY(mutex) = false;

  std::optional<std::uint32_t> flags(const ReachabilityTarget& target) {
    platform::MutexLock lock(mutex);
    if (unreadable) return std::nullopt;
    if (target.kind == ReachabilityTarget::Kind::HostName) {
      auto it = hostFlags.find(target.hostName);
      if (it != hostFlags.end()) return it->second;
    }
    return defaultFlags;
  }
};

namespace {

struct Registry {
  platform::Mutex mutex;
  // Weak, so the list does not keep a watcher's state alive; dead entries are removed on a later
  // pass.
  std::vector<std::weak_ptr<Reachability::Shared>> watchers PLATFORM_GUARDED_BY(mutex);
  std::shared_ptr<TestReachabilitySource::State> test PLATFORM_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry;  // leaked: the netlink thread outlives statics
  return *r;
}

// ---- the kernel's routing table

// Asks the kernel for the route it would take to `address`; no packet is
// sent. Answers nullopt when netlink cannot be used.
std::optional<bool> routeExists(int family, const void* address, std::size_t length) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  // Caps the wait for the reply at one second; a timeout makes recv fail, which counts as unknown.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  // The message is laid out by hand: 16 bytes of header and 12 of route make 28, and the address
  // attribute starts there. For IPv4 it is 4 + 4 = 8 bytes, giving a total of 36; for IPv6 it is 4
  // + 16 = 20, giving 48.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), address, length);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t received = recv(fd, buffer, sizeof buffer, 0);
  if (received < 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(received));
       h = NLMSG_NEXT(h, received)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // No route (unreachable network) is an answer; anything else is not.
      if (error->error == -ENETUNREACH || error->error == -EHOSTUNREACH) return false;
      if (error->error == 0) continue;
      return std::nullopt;
    }
    if (h->nlmsg_type == RTM_NEWROUTE) {
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
      return route->rtm_type == RTN_UNICAST || route->rtm_type == RTN_LOCAL;
    }
  }
  return std::nullopt;
}

// Both literals come from ranges reserved for documentation, so normally just a default route
// matches them. Since nothing is sent, no such host need exist.
std::optional<bool> routeOut(bool ipv6) {
  if (ipv6) {
    in6_addr address{};
    inet_pton(AF_INET6, "2001:db8::1", &address);
    return routeExists(AF_INET6, &address, sizeof address);
  }
  in_addr address{};
  inet_pton(AF_INET, "192.0.2.1", &address);
  return routeExists(AF_INET, &address, sizeof address);
}

// Unknown stays nullopt and does not turn into 0, which would claim that there is no route.
std::optional<std::uint32_t> asFlags(std::optional<bool> route) {
  if (!route) return std::nullopt;
  return *route ? kReachabilityFlagReachable : 0u;
}

// Listens for the kernel's link, address and route changes.
void startNetlinkMonitor() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    close(fd);
    return;
  }
  std::thread([fd] {
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      ssize_t received = recv(fd, buffer, sizeof buffer, 0);
      // ENOBUFS means the kernel dropped notices because the buffer was full, so something did
      // change and the watchers are evaluated all the same. The messages are not parsed, as each
      // watcher asks for its own state again.
      if (received < 0 && errno != EINTR && errno != ENOBUFS) return;
      detail::reachabilityChanged();
    }
  }).detach();
}

std::optional<std::uint32_t> currentFlags(const ReachabilityTarget& target) {
  std::shared_ptr<TestReachabilitySource::State> test;
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    // The copy keeps the test state alive if its source is destroyed meanwhile, and lets the lock
    // go before the slower query.
    test = r.test;
  }
  return test ? test->flags(target) : detail::systemReachabilityFlags(target);
}

// The block runs later on the main queue, so it checks again there: the owner may be gone or
// unscheduled by then. The strong reference taken inside keeps the owner alive through the
// callback. The callback is copied out and called without the mutex, so it may itself call
// setCallback or unschedule.
void deliver(const std::shared_ptr<Reachability::Shared>& shared, std::uint32_t flags) {
  DispatchQueue::main()->async([shared, flags] {
    Ref<Reachability> owner = shared->owner.lock();
    if (!owner) return;
    Reachability::Callback callback;
    {
      platform::MutexLock lock(shared->mutex);
      if (!shared->scheduled) return;
      callback = shared->callback;
    }
    if (callback) callback(*owner, flags);
  });
}

void evaluate(const std::shared_ptr<Reachability::Shared>& shared) {
  std::optional<std::uint32_t> flags = currentFlags(shared->target);
  if (!flags) return;
  {
    platform::MutexLock lock(shared->mutex);
    // lastDelivered is empty after scheduling and so differs from any flags: the first known
    // answer is delivered. Later ones go out on change only, so the answers 2, 2, 0 cause two
    // deliveries.
    if (!shared->scheduled || shared->lastDelivered == flags) return;
    shared->lastDelivered = flags;
  }
  deliver(shared, *flags);
}

}  // namespace

namespace detail {

std::optional<std::uint32_t> systemReachabilityFlags(const ReachabilityTarget& target) {
  switch (target.kind) {
    case ReachabilityTarget::Kind::AnyIPv4:
      return asFlags(routeOut(false));
    case ReachabilityTarget::Kind::AnyIPv6:
      return asFlags(routeOut(true));
    case ReachabilityTarget::Kind::HostName:
      break;
  }
  in_addr v4{};
  in6_addr v6{};
  const std::string& host = target.hostName;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return asFlags(routeExists(AF_INET, &v4, sizeof v4));
  std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return asFlags(routeExists(AF_INET6, &v6, sizeof v6));
  if (strcasecmp(host.c_str(), "localhost") == 0) {
    inet_pton(AF_INET, "127.0.0.1", &v4);
    return asFlags(routeExists(AF_INET, &v4, sizeof v4));
  }
  // A name is not resolved (that would be traffic): a route out is what a
  // name of the wider network needs.
  std::optional<bool> v4Out = routeOut(false);
  if (v4Out && *v4Out) return kReachabilityFlagReachable;
  std::optional<bool> v6Out = routeOut(true);
  if (v6Out && *v6Out) return kReachabilityFlagReachable;
  // One family that answers is enough to know: no route for IPv4 with IPv6 unknown gives 0, not
  // nullopt.
  if (!v4Out && !v6Out) return std::nullopt;
  return 0u;
}

void reachabilityChanged() {
  std::vector<std::shared_ptr<Reachability::Shared>> live;
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    auto& watchers = r.watchers;
    for (auto it = watchers.begin(); it != watchers.end();) {
      if (auto shared = it->lock()) {
        live.push_back(std::move(shared));
        ++it;
      } else {
        it = watchers.erase(it);
      }
    }
  }
  // Evaluated after the registry lock is released, because currentFlags takes that lock itself.
  // The strong pointers in live keep each state valid meanwhile.
  for (auto& shared : live) evaluate(shared);
}

}  // namespace detail

// ---- Reachability

Reachability::Reachability(ReachabilityTarget target) : target_(std::move(target)), shared_(std::make_shared<Shared>()) {
  shared_->target = target_;
}

Reachability::~Reachability() { unschedule(); }

Ref<Reachability> Reachability::withHostName(const std::string& hostName) {
  if (hostName.empty()) return nullptr;
  Ref<Reachability> r(new Reachability(ReachabilityTarget{ReachabilityTarget::Kind::HostName, hostName}));
  // Needs the finished Ref, so it is not done in the constructor; without it deliver would find no
  // owner and drop each callback.
  r->shared_->owner = WeakRef<Reachability>(r);
  return r;
}

Ref<Reachability> Reachability::withAnyAddress(bool ipv6) {
  Ref<Reachability> r(new Reachability(
      ReachabilityTarget{ipv6 ? ReachabilityTarget::Kind::AnyIPv6 : ReachabilityTarget::Kind::AnyIPv4, ""}));
  r->shared_->owner = WeakRef<Reachability>(r);
  return r;
}

// flags may be null when the caller wants only to know whether there is an answer; on false it is
// left untouched.
bool Reachability::getFlags(std::uint32_t* flags) const {
  std::optional<std::uint32_t> now = currentFlags(target_);
  if (!now) return false;
  if (flags) *flags = *now;
  return true;
}

void Reachability::setCallback(Callback callback) {
  platform::MutexLock lock(shared_->mutex);
  shared_->callback = std::move(callback);
}

bool Reachability::scheduleWithMainRunLoop() {
  {
    platform::MutexLock lock(shared_->mutex);
    if (!shared_->callback) return false;
    if (shared_->scheduled) return true;
    shared_->scheduled = true;
    // Forgets what an earlier schedule delivered, so the current state is reported again.
    shared_->lastDelivered.reset();
  }
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    r.watchers.push_back(shared_);
  }
  // The watcher is registered and the monitor started before the first evaluation, so a change
  // that comes just after it can still be noticed.
  startNetlinkMonitor();
  evaluate(shared_);
  return true;
}

void Reachability::unschedule() {
  {
    platform::MutexLock lock(shared_->mutex);
    if (!shared_->scheduled) return;
    // Deliveries already queued check this and drop out, unless the object is scheduled again
    // first.
    shared_->scheduled = false;
  }
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  std::erase_if(r.watchers, [&](const auto& w) {
    auto s = w.lock();
    return !s || s == shared_;
  });
}

bool Reachability::isScheduled() const {
  platform::MutexLock lock(shared_->mutex);
  return shared_->scheduled;
}

// ---- the test source

TestReachabilitySource::TestReachabilitySource() : state_(std::make_shared<State>()) {
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    r.test = state_;
  }
  detail::reachabilityChanged();
}

TestReachabilitySource::~TestReachabilitySource() {
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    // A newer source may have taken over since; then it stays in place.
    if (r.test == state_) r.test = nullptr;
  }
  detail::reachabilityChanged();
}

void TestReachabilitySource::setFlags(std::uint32_t flags) {
  {
    platform::MutexLock lock(state_->mutex);
    state_->defaultFlags = flags;
  }
  // The lock is released before the watchers are told, since evaluating them calls flags(), which
  // takes the same mutex. Host entries set by the other overload are kept.
  detail::reachabilityChanged();
}

void TestReachabilitySource::setFlags(const std::string& hostName, std::uint32_t flags) {
  {
    platform::MutexLock lock(state_->mutex);
    state_->hostFlags[hostName] = flags;
  }
  detail::reachabilityChanged();
}

void TestReachabilitySource::setUnreadable(bool unreadable) {
  {
    platform::MutexLock lock(state_->mutex);
    // The stored flags are kept, so clearing this brings the old answers back.
    state_->unreadable = unreadable;
  }
  detail::reachabilityChanged();
}

}  // namespace platform

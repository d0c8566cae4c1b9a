#pragma once

// Reachability: whether a host, or any network at all, can be reached, as
// flags that change over time.
//
// A Reachability watches one target: a host name (or address literal), or
// the any-address of IPv4 or IPv6 (is there any network route?). Its flags
// use the bits below; "reachable" is the one that matters on Linux, where a
// connection is never "required" first and no link is cellular.
//
//   auto r = platform::Reachability::withHostName("maps.example.com");
//   r->setCallback([](platform::Reachability&, std::uint32_t flags) { ... });
//   r->scheduleWithMainRunLoop();   // first flags soon, then every change
//
// Where flags come from: the Linux source asks the kernel's routing table
// (netlink) whether a route leads to the target and listens for the kernel's
// link, address and route changes; it never sends traffic and never resolves
// names. A literal address is looked up as it is; "localhost" as 127.0.0.1;
// any other name, and the any-addresses, as an address outside every local
// network (a documentation address), i.e. "is there a route out". Tests
// install a TestReachabilitySource and flip the flags by hand.
//
// Threading: every operation may be called from any thread. Callbacks run on
// the main thread, from the main queue, only while scheduled; a callback
// never starts after unschedule() returns on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

inline constexpr std::uint32_t kReachabilityFlagTransientConnection = 0x1;
inline constexpr std::uint32_t kReachabilityFlagReachable = 0x2;
inline constexpr std::uint32_t kReachabilityFlagConnectionRequired = 0x4;
inline constexpr std::uint32_t kReachabilityFlagConnectionOnTraffic = 0x8;
inline constexpr std::uint32_t kReachabilityFlagInterventionRequired = 0x10;
inline constexpr std::uint32_t kReachabilityFlagConnectionOnDemand = 0x20;
inline constexpr std::uint32_t kReachabilityFlagIsWWAN = 0x40000;

struct ReachabilityTarget {
  enum class Kind { HostName, AnyIPv4, AnyIPv6 };
  Kind kind = Kind::HostName;
  std::string hostName;
};

class Reachability : public Object {
  PLATFORM_OBJECT(Reachability, Object)
 public:
  using Callback = std::function<void(Reachability& reachability, std::uint32_t flags)>;

  // Null for an empty host name.
  static Ref<Reachability> withHostName(const std::string& hostName);
  static Ref<Reachability> withAnyAddress(bool ipv6);

  const ReachabilityTarget& target() const { return target_; }
  // The flags now; false when they cannot be read.
  bool getFlags(std::uint32_t* flags) const;

  void setCallback(Callback callback);
  // Starts deliveries on the main thread: the current flags soon after, then
  // each change. False when there is no callback.
  bool scheduleWithMainRunLoop();
  void unschedule();
  bool isScheduled() const;

  ~Reachability() override;

  struct Shared;

 private:
  explicit Reachability(ReachabilityTarget target);

  const ReachabilityTarget target_;
  std::shared_ptr<Shared> shared_;  // what queued deliveries look at
};

// Stands in for the system's flags while it lives. Targets the test has not
// named read the default flags (reachable unless set otherwise).
class TestReachabilitySource {
 public:
  TestReachabilitySource();
  ~TestReachabilitySource();
  TestReachabilitySource(const TestReachabilitySource&) = delete;
  TestReachabilitySource& operator=(const TestReachabilitySource&) = delete;

  // Every target without flags of its own; scheduled watchers hear of it.
  void setFlags(std::uint32_t flags);
  // One host name (as given to withHostName).
  void setFlags(const std::string& hostName, std::uint32_t flags);
  // getFlags fails for every target while set.
  void setUnreadable(bool unreadable);
  // The network lost and back, in one call: all targets 0 or reachable.
  void setNetwork(bool available) { setFlags(available ? kReachabilityFlagReachable : 0); }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// Re-reads the flags of every scheduled watcher and delivers the changes.
void reachabilityChanged();
// The kernel's answer, whatever source is installed (for tests of the Linux
// source itself).
std::optional<std::uint32_t> systemReachabilityFlags(const ReachabilityTarget& target);
}  // namespace detail

}  // namespace platform

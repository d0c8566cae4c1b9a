#pragma once

// The notification centre: process-wide broadcasts by name.
//
// An observer registers for a name (or every name, with an empty one) and,
// optionally, one sender; a post reaches every matching observer. Without a
// queue the callback runs synchronously on the poster's thread, inside
// post(), in the order of registration; with a queue it is queued there.
//
//   auto token = platform::NotificationCenter::defaultCenter()->addObserver(
//       kSomethingChanged, sender, nullptr,
//       [](const platform::Notification& n) { ... });
//   ...
//   token = nullptr;     // or removeObserver(token): no callback after this
//
// An observer object may also be given (held weakly): the registration then
// ends when that object goes, and removeObserver(observer) ends all of its
// registrations at once, as an object does in its destructor.
//
// Guarantees: a post delivers to a snapshot of the registrations taken when
// it starts, so a callback may add or remove observers (itself included).
// Once removeObserver returns (or the last reference to the token is
// released), the callback does not start again anywhere; removal waits for a
// run of the callback on another thread to finish, so do not remove an
// observer while holding a lock that its callback takes. A sender registered
// for is compared by identity and held weakly.
//
// Threading: every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"

namespace platform {

struct Notification {
  std::string name;
  Ref<Object> object;  // the sender, or nullptr
  Dictionary userInfo;
};

using NotificationCallback = std::function<void(const Notification&)>;

namespace detail {
struct Registration;
}  // namespace detail

// What addObserver answers; the registration lasts while it is held and
// until removeObserver.
class ObserverToken : public Object {
  PLATFORM_OBJECT(ObserverToken, Object)
 public:
  ~ObserverToken() override;

 private:
  friend class NotificationCenter;
  ObserverToken() = default;
  std::shared_ptr<detail::Registration> registration_;
};

class NotificationCenter : public Object {
  PLATFORM_OBJECT(NotificationCenter, Object)
 public:
  static NotificationCenter* defaultCenter();
  static Ref<NotificationCenter> create();

  // `name` empty: every name. `sender` null: any sender. `queue` null:
  // synchronously on the poster's thread.
  [[nodiscard]] Ref<ObserverToken> addObserver(const std::string& name, Object* sender,
                                               Ref<DispatchQueue> queue, NotificationCallback callback);
  // The same, tied to `observer` (held weakly): the registration ends when the
  // observer goes or removeObserver(observer) is called. Callbacks run
  // synchronously, only while the observer lives.
  void addObserver(Object* observer, const std::string& name, Object* sender, NotificationCallback callback);

  void removeObserver(const Ref<ObserverToken>& token);
  // Every registration of `observer` (for `name` only, when one is given).
  void removeObserver(const Object* observer, const std::string& name = std::string());

  void post(const std::string& name, Object* sender = nullptr, Dictionary userInfo = {});
  void post(const Notification& notification);

 private:
  friend class ObserverToken;
  NotificationCenter() = default;
  void remove(const std::shared_ptr<detail::Registration>& registration);

  platform::Mutex mutex_;
  std::vector<std::shared_ptr<detail::Registration>> registrations_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace platform

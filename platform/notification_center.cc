/*
 * Keeps registrations in a list and hands each posted notification to those that match. A post
 * prunes registrations whose observer has gone, copies the matching ones, and then calls or queues
 * deliver for each. Removal takes a registration off the list and then deactivates it, which also
 * stops deliveries already copied or queued. The centre's mutex guards the list, and each
 * registration's own mutex guards its active flag, running threads and callback; neither is held
 * while a callback runs.
 */
#include "platform/notification_center.h"

#include <algorithm>
#include <thread>

#include "platform/check.h"

namespace platform {

PLATFORM_DEFINE_CLASS(ObserverToken, Object)
PLATFORM_DEFINE_CLASS(NotificationCenter, Object)

namespace detail {

// Shared by the list, the token, post snapshots and queued blocks, so it can outlive its removal.
// The fields above the mutex are filled in before it joins the list and stay unchanged, so they
// are read without locking.
struct Registration {
  std::string name;
  // Tells "any sender" from a sender that has gone: the weak reference alone could not, and a dead
  // sender's registration would start to match every post.
  bool hasSender = false;
  WeakRef<Object> sender;
  bool hasObserver = false;
  WeakRef<Object> observer;
  const Object* observerIdentity = nullptr;  // compared only, never used
  Ref<DispatchQueue> queue;
  WeakRef<NotificationCenter> center;

  platform::Mutex mutex;
  platform::CondVar finished;
  bool active PLATFORM_GUARDED_BY(mutex) = true;
  std::vector<std::thread::id> running PLATFORM_GUARDED_BY(mutex);  // threads inside the callback
  NotificationCallback callback PLATFORM_GUARDED_BY(mutex);

  explicit Registration(NotificationCallback call) : callback(std::move(call)) {}

  bool matches(const Notification& n) const {
    if (!name.empty() && name != n.name) return false;
    if (hasSender && !sender.refersTo(n.object.get())) return false;
    return true;
  }

  void deliver(const Notification& n) {
    // Keeps the observer alive for the whole callback. Declared before done, it is released after
    // this thread has left running, so an observer that dies here can remove its registrations in
    // its destructor.
    Ref<Object> keepObserver;
    if (hasObserver) {
      keepObserver = observer.lock();
      if (!keepObserver) return;
    }
    const NotificationCallback* call;
    {
      platform::MutexLock lock(mutex);
      // Checked in the same locked section that adds to running: deactivate either finds this
      // thread there and waits, or has already cleared active and nothing starts.
      if (!active) return;
      running.push_back(std::this_thread::get_id());
      call = &callback;
    }
    // A destructor does this so that a throwing callback also leaves running. It erases one entry,
    // so a nested run on the same thread leaves the outer run's entry in place.
    struct Done {
      Registration* r;
      ~Done() {
        platform::MutexLock lock(r->mutex);
        auto it = std::find(r->running.begin(), r->running.end(), std::this_thread::get_id());
        if (it != r->running.end()) r->running.erase(it);
        r->finished.notifyAll();
      }
    } done{this};
    (*call)(n);
  }

  // Ends the registration: no callback starts after this returns, and none
  // is still running on another thread.
  void deactivate() {
    // Outlives the lock below, so the callback's captures are destroyed with the mutex released.
    NotificationCallback released;
    {
      platform::MutexLock lock(mutex);
      active = false;
      auto self = std::this_thread::get_id();
      // Runs on this thread are left out of the wait; a callback that removes itself would
      // otherwise wait for its own return.
      finished.wait(mutex, [&]() PLATFORM_REQUIRES(mutex) {
        return std::all_of(running.begin(), running.end(), [&](std::thread::id id) { return id == self; });
      });
      // A callback that removes itself is still on this thread's stack; its
      // function goes with the last reference to the registration instead.
      if (running.empty()) released = std::move(callback);
    }
  }
};

}  // namespace detail

using detail::Registration;

ObserverToken::~ObserverToken() {
  if (!registration_) return;
  if (Ref<NotificationCenter> center = registration_->center.lock()) {
    // After an explicit removeObserver this finds nothing on the list and deactivates again, which
    // changes nothing.
    center->remove(registration_);
  } else {
    registration_->deactivate();
  }
}

NotificationCenter* NotificationCenter::defaultCenter() {
  // Never released: observers may be removed during static destruction.
  static NotificationCenter* center = Ref<NotificationCenter>(new NotificationCenter).leak();
  return center;
}

Ref<NotificationCenter> NotificationCenter::create() { return Ref<NotificationCenter>(new NotificationCenter); }

Ref<ObserverToken> NotificationCenter::addObserver(const std::string& name, Object* sender, Ref<DispatchQueue> queue,
                                                   NotificationCallback callback) {
  PLATFORM_CHECK(callback != nullptr);
  auto registration = std::make_shared<Registration>(std::move(callback));
  registration->name = name;
  registration->hasSender = sender != nullptr;
  registration->sender = WeakRef<Object>(sender);
  registration->queue = std::move(queue);
  registration->center = WeakRef<NotificationCenter>(this);
  {
    platform::MutexLock lock(mutex_);
    // Posts can see the registration from here on, so it must be complete; its callback may run
    // before the caller has the token.
    registrations_.push_back(registration);
  }
  Ref<ObserverToken> token(new ObserverToken);
  token->registration_ = std::move(registration);
  return token;
}

void NotificationCenter::addObserver(Object* observer, const std::string& name, Object* sender,
                                     NotificationCallback callback) {
  PLATFORM_CHECK(observer != nullptr && callback != nullptr);
  auto registration = std::make_shared<Registration>(std::move(callback));
  registration->name = name;
  registration->hasSender = sender != nullptr;
  registration->sender = WeakRef<Object>(sender);
  registration->hasObserver = true;
  registration->observer = WeakRef<Object>(observer);
  // A plain address lets removeObserver match without locking the weak reference, which also works
  // from the observer's own destructor.
  registration->observerIdentity = observer;
  registration->center = WeakRef<NotificationCenter>(this);
  platform::MutexLock lock(mutex_);
  registrations_.push_back(std::move(registration));
}

void NotificationCenter::remove(const std::shared_ptr<Registration>& registration) {
  {
    platform::MutexLock lock(mutex_);
    auto it = std::find(registrations_.begin(), registrations_.end(), registration);
    if (it != registrations_.end()) registrations_.erase(it);
  }
  registration->deactivate();
}

void NotificationCenter::removeObserver(const Ref<ObserverToken>& token) {
  if (token && token->registration_) remove(token->registration_);
}

void NotificationCenter::removeObserver(const Object* observer, const std::string& name) {
  if (!observer) return;
  std::vector<std::shared_ptr<Registration>> removed;
  {
    platform::MutexLock lock(mutex_);
    auto it = std::remove_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
      bool hit = r->hasObserver && r->observerIdentity == observer && (name.empty() || r->name == name);
      if (hit) removed.push_back(r);
      return hit;
    });
    registrations_.erase(it, registrations_.end());
  }
  // Done after unlocking: deactivate may wait for a callback that itself needs mutex_ to add or
  // remove an observer.
  for (auto& r : removed) r->deactivate();
}

void NotificationCenter::post(const std::string& name, Object* sender, Dictionary userInfo) {
  post(Notification{name, Ref<Object>(sender), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Registration>> snapshot;
  std::vector<std::shared_ptr<Registration>> gone;
  {
    platform::MutexLock lock(mutex_);
    auto it = std::remove_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
      if (r->hasObserver && r->observer.expired()) {
        // The copy keeps the registration alive past the erase, so its callback is not destroyed
        // under mutex_; a token captured by it would try to take that mutex again.
        gone.push_back(r);
        return true;
      }
      if (r->matches(notification)) snapshot.push_back(r);
      return false;
    });
    registrations_.erase(it, registrations_.end());
  }
  for (auto& r : gone) r->deactivate();
  for (auto& r : snapshot) {
    if (r->queue) {
      // The block holds its own copies, so the sender stays alive until it runs, and deliver
      // checks active again at that point.
      r->queue->async([r, notification] { r->deliver(notification); });
    } else {
      // An earlier callback in this loop may have removed this registration; deliver then returns
      // without calling it.
      r->deliver(notification);
    }
  }
}

}  // namespace platform

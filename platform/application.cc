/*
 * Holds the life-cycle state and a table of open background tasks behind one mutex, and reports
 * host events through the default notification centre. Observers and expiration handlers are
 * called with the mutex released, so they can call back into the same object.
 */
#include "platform/application.h"

#include "platform/notification_center.h"

namespace platform {

PLATFORM_DEFINE_CLASS(Application, Object)

Application* Application::shared() {
  // Leaked on purpose: the object is never destroyed, so code running during process exit can
  // still use the pointer.
  static Application* application = Ref<Application>(new Application).leak();
  return application;
}

Ref<Application> Application::create() { return Ref<Application>(new Application); }

ApplicationState Application::applicationState() const {
  platform::MutexLock lock(mutex_);
  return state_;
}

void Application::changeState(ApplicationState state, const char* notification) {
  {
    // The state is written before the post, so even a will-resign-active observer reads Inactive,
    // unless another thread has changed it since.
    platform::MutexLock lock(mutex_);
    state_ = state;
  }
  NotificationCenter::defaultCenter()->post(notification, this);
}

void Application::becomeActive() { changeState(ApplicationState::Active, kApplicationDidBecomeActiveNotification); }
void Application::resignActive() {
  changeState(ApplicationState::Inactive, kApplicationWillResignActiveNotification);
}
void Application::enterBackground() {
  changeState(ApplicationState::Background, kApplicationDidEnterBackgroundNotification);
}
void Application::receiveMemoryWarning() {
  NotificationCenter::defaultCenter()->post(kApplicationDidReceiveMemoryWarningNotification, this);
}
void Application::significantTimeChange() {
  NotificationCenter::defaultCenter()->post(kApplicationSignificantTimeChangeNotification, this);
}
void Application::timeZoneChange() {
  NotificationCenter::defaultCenter()->post(kSystemTimeZoneDidChangeNotification, this);
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name, std::function<void()> expiration) {
  platform::MutexLock lock(mutex_);
  // Counting starts at 1, so the first two tasks get 1 and 2, and an ended task's number is not
  // handed out again.
  BackgroundTaskIdentifier identifier = next_++;
  tasks_[identifier] = Task{name, std::move(expiration), false};
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  // Declared before the lock because locals are destroyed in reverse order.
  std::function<void()> released;  // the handler's captures go outside the lock
  platform::MutexLock lock(mutex_);
  auto it = tasks_.find(identifier);
  if (it == tasks_.end()) return;
  released = std::move(it->second.expiration);
  tasks_.erase(it);
}

std::vector<std::string> Application::openBackgroundTaskNames() const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [identifier, task] : tasks_) names.push_back(task.name);
  return names;
}

std::size_t Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    platform::MutexLock lock(mutex_);
    for (auto& [identifier, task] : tasks_) {
      if (task.expired) continue;
      // Marked before any handler runs, so an overlapping call skips this task. With three new
      // tasks, one lacking a handler, the first call returns 2 and the next 0.
      task.expired = true;
      // Copied, so a handler that ends its own task does not destroy the function being run.
      if (task.expiration) handlers.push_back(task.expiration);
    }
  }
  for (auto& handler : handlers) handler();
  return handlers.size();
}

}  // namespace platform

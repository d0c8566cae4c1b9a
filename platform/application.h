#pragma once

// The application object: life-cycle state, its notifications, and
// background-execution grants.
//
// The host (or a test) tells the application what happens to it; each change
// sets the state and posts the matching notification on the default
// notification centre, with the application as sender, synchronously on the
// calling thread:
//
//   platform::Application::shared()->resignActive();   // kApplicationWillResignActiveNotification
//   platform::Application::shared()->enterBackground(); // kApplicationDidEnterBackgroundNotification
//
// Background tasks: beginBackgroundTask answers an identifier (never
// kInvalidBackgroundTask here: on Linux a grant is given at once and never
// runs out by itself); endBackgroundTask ends it. A test runs the expiration
// handlers of the tasks still open with expireBackgroundTasks(), as the
// platform would when background time runs out.
//
// A component may take another Application (a subclass that overrides the
// virtual operations) in place of the shared one.
//
// Threading: every operation may be called from any thread. Expiration
// handlers run on the thread that calls expireBackgroundTasks, outside any
// lock, so a handler may end its own task.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

namespace platform {

inline constexpr const char* kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "ApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "ApplicationDidReceiveMemoryWarningNotification";
inline constexpr const char* kApplicationSignificantTimeChangeNotification =
    "ApplicationSignificantTimeChangeNotification";
inline constexpr const char* kSystemTimeZoneDidChangeNotification = "SystemTimeZoneDidChangeNotification";

enum class ApplicationState { Active, Inactive, Background };

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

class Application : public Object {
  PLATFORM_OBJECT(Application, Object)
 public:
  // The process's application, active from the start (a host that starts in
  // the background says so with enterBackground()).
  static Application* shared();
  static Ref<Application> create();

  virtual ApplicationState applicationState() const;

  // State changes, each followed by its notification.
  void becomeActive();     // Active, did-become-active
  void resignActive();     // Inactive, will-resign-active
  void enterBackground();  // Background, did-enter-background
  // Notifications without a state change.
  void receiveMemoryWarning();
  void significantTimeChange();
  void timeZoneChange();

  // `name` is for diagnostics; `expiration` may be empty.
  virtual BackgroundTaskIdentifier beginBackgroundTask(const std::string& name, std::function<void()> expiration);
  // Ends an open task; an unknown or invalid identifier is ignored.
  virtual void endBackgroundTask(BackgroundTaskIdentifier identifier);

  // Test hooks.
  std::vector<std::string> openBackgroundTaskNames() const;
  // Runs the expiration handler of every open task once (each task stays
  // open until it is ended); answers how many ran.
  std::size_t expireBackgroundTasks();

 protected:
  Application() = default;

 private:
  void changeState(ApplicationState state, const char* notification);

  struct Task {
    std::string name;
    std::function<void()> expiration;
    bool expired = false;
  };
  mutable platform::Mutex mutex_;
  ApplicationState state_ PLATFORM_GUARDED_BY(mutex_) = ApplicationState::Active;
  BackgroundTaskIdentifier next_ PLATFORM_GUARDED_BY(mutex_) = 1;
  std::map<BackgroundTaskIdentifier, Task> tasks_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace platform

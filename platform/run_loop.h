#pragma once

// The main run loop and its timers.
//
// The main thread runs the main run loop; each turn of the loop runs the
// blocks queued on the main queue and fires the timers that have come due in
// the current mode. There are three ways to get a main thread:
//   - the host calls RunLoop::main()->run() on its own main thread;
//   - the host calls RunLoop::startMainThread() and the platform layer starts
//     one that runs the loop until the process ends;
//   - a test pumps the loop from the test thread:
//
//       platform::TestTimeSource time;
//       bool fired = false;
//       auto timer = platform::Timer::timerWithInterval(5, false, [&](platform::Timer&) { fired = true; });
//       platform::RunLoop::main()->addTimer(timer, platform::kRunLoopCommonModes);
//       time.advance(5);
//       ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return fired; }, 1.0));
//
// Modes: a timer is added to a mode, or to kRunLoopCommonModes, which means
// every mode in the common set (kRunLoopDefaultMode and whatever
// addCommonMode adds). The loop runs in one mode at a time and fires only
// that mode's timers; main-queue blocks run in every common mode.
//
// Time: fire dates are readings of TimeBase::Timer (platform/time_source.h),
// so a TestTimeSource moves them. A repeating timer that missed several
// intervals fires once and is rescheduled on its interval grid after now.
// The tolerance is kept and read back; timers here fire at their date.
//
// Threading: timers may be made, added, re-dated and invalidated from any
// thread; blocks and timers always run on the main thread. After
// invalidate() returns, the timer's block does not start again (a call
// already running on the main thread finishes).

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

namespace platform {

inline constexpr const char* kRunLoopDefaultMode = "default";
inline constexpr const char* kRunLoopCommonModes = "common";

class RunLoop;

class Timer : public Object {
  PLATFORM_OBJECT(Timer, Object)
 public:
  using Action = std::function<void(Timer& timer)>;

  // A timer not yet scheduled, first due `seconds` after now. An interval of
  // 0 or less is taken as 0.1 ms, so a repeating timer cannot spin the loop.
  static Ref<Timer> timerWithInterval(double seconds, bool repeats, Action action);
  // The same, added to the main run loop in its default mode.
  static Ref<Timer> scheduledTimerWithInterval(double seconds, bool repeats, Action action);

  double timeInterval() const { return interval_; }
  bool repeats() const { return repeats_; }
  // In the timer reading of platform/time_source.h.
  double fireDate() const;
  void setFireDate(double date);
  // 0 unless set; negative values read as 0.
  double tolerance() const;
  void setTolerance(double seconds);

  bool isValid() const;
  // Removes the timer from every mode and lets go of its action (and what the
  // action holds). Idempotent.
  void invalidate();
  // Runs the action now, on the calling thread; a one-shot timer is then
  // invalidated, a repeating one keeps its schedule.
  void fire();

 private:
  friend class RunLoop;
  Timer(double interval, bool repeats, Action action);

  const double interval_;
  const bool repeats_;
  mutable platform::Mutex mutex_;
  double fireDate_ PLATFORM_GUARDED_BY(mutex_);
  double tolerance_ PLATFORM_GUARDED_BY(mutex_) = 0;
  bool valid_ PLATFORM_GUARDED_BY(mutex_) = true;
  std::shared_ptr<Action> action_ PLATFORM_GUARDED_BY(mutex_);
};

class RunLoop : public Object {
  PLATFORM_OBJECT(RunLoop, Object)
 public:
  // The one main run loop.
  static RunLoop* main();

  // Starts a thread that becomes the main thread and runs the loop (default
  // mode) until the process ends. Returns once it runs; later calls do nothing.
  static void startMainThread();

  void addTimer(const Ref<Timer>& timer, const std::string& mode = kRunLoopDefaultMode);
  void addCommonMode(const std::string& mode);
  // The mode of the innermost running turn, or "" when the loop is not running.
  std::string currentMode() const;

  // Runs the loop on the calling thread, which becomes the main thread, until
  // stop() is called.
  void run(const std::string& mode = kRunLoopDefaultMode);
  // Runs the loop until `condition` holds (checked before the first turn and
  // after every turn) or `timeoutSeconds` of real time pass; true when the
  // condition held. When a thread started by startMainThread runs the loop,
  // another caller only waits for the condition.
  bool runUntil(const std::function<bool()>& condition, double timeoutSeconds,
                const std::string& mode = kRunLoopDefaultMode);
  // As runUntil, for a condition whose every change is followed by
  // wakeUp(): between turns the loop sleeps until it is woken, a timer is
  // due or the time runs out, and never checks the condition on a clock.
  // Only the main thread, or a caller that may become it, pumps; any other
  // caller waits in slices, like runUntil's.
  bool runUntilWoken(const std::function<bool()>& condition, double timeoutSeconds,
                     const std::string& mode = kRunLoopDefaultMode);
  // Makes run() return after its current turn.
  void stop();

  // True when the calling thread may run the main loop: it is the main
  // thread, or it is the process's first thread and no thread has run the
  // loop yet (it then becomes the main thread, as the host's main thread
  // would). Other threads never take the loop over this way: main-queue work
  // waits for the thread that runs it.
  static bool claimMainThread();

  // Wakes a waiting loop (from any thread).
  void wakeUp();

 private:
  friend class Timer;
  RunLoop();
  struct Entry {
    Ref<Timer> timer;
    std::string mode;
  };

  // One turn: main-queue blocks, then due timers; then waits up to
  // `maxWaitSeconds` of real time for something to do.
  void turn(const std::string& mode, double maxWaitSeconds);
  bool pumpUntil(const std::function<bool()>& condition, double timeoutSeconds, const std::string& mode,
                 double sliceSeconds);
  bool modeMatches(const std::string& entryMode, const std::string& mode) const PLATFORM_REQUIRES(mutex_);
  void removeTimer(const Timer* timer);

  mutable platform::Mutex mutex_;
  platform::CondVar wake_;
  // Changed under mutex_; atomic so that the wait's predicate may read it.
  std::atomic<bool> woken_{false};
  detail::EventStamp wokenAt_;  // when woken_ was last set
  // How long a turn watches woken_ before it sleeps: a block queued from
  // another thread a few microseconds later then costs neither side a
  // system call, and the loop no wake-up.
  detail::SpinBudget spin_;
  int sleepers_ PLATFORM_GUARDED_BY(mutex_) = 0;  // turns waiting on wake_
  bool stopRequested_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::vector<Entry> timers_ PLATFORM_GUARDED_BY(mutex_);
  std::set<std::string> commonModes_ PLATFORM_GUARDED_BY(mutex_);
  std::vector<std::string> modeStack_ PLATFORM_GUARDED_BY(mutex_);
  bool ownThreadRunning_ PLATFORM_GUARDED_BY(mutex_) = false;
};

}  // namespace platform

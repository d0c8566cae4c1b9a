#include "platform/run_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/check.h"
#include "platform/dispatch.h"
#include "platform/time_source.h"

namespace platform {

PLATFORM_DEFINE_CLASS(Timer, Object)
PLATFORM_DEFINE_CLASS(RunLoop, Object)

namespace {
constexpr double kMinimumInterval = 0.0001;
}  // namespace

// ---- Timer

Timer::Timer(double interval, bool repeats, Action action)
    : interval_(interval > 0 ? interval : kMinimumInterval),
      repeats_(repeats),
      fireDate_(timeNow(TimeBase::Timer) + interval_),
      action_(std::make_shared<Action>(std::move(action))) {}

Ref<Timer> Timer::timerWithInterval(double seconds, bool repeats, Action action) {
  PLATFORM_CHECK(action != nullptr);
  return Ref<Timer>(new Timer(seconds, repeats, std::move(action)));
}

Ref<Timer> Timer::scheduledTimerWithInterval(double seconds, bool repeats, Action action) {
  Ref<Timer> timer = timerWithInterval(seconds, repeats, std::move(action));
  RunLoop::main()->addTimer(timer, kRunLoopDefaultMode);
  return timer;
}

double Timer::fireDate() const {
  platform::MutexLock lock(mutex_);
  return fireDate_;
}

void Timer::setFireDate(double date) {
  {
    platform::MutexLock lock(mutex_);
    fireDate_ = date;
  }
  RunLoop::main()->wakeUp();
}

double Timer::tolerance() const {
  platform::MutexLock lock(mutex_);
  return tolerance_;
}

void Timer::setTolerance(double seconds) {
  platform::MutexLock lock(mutex_);
  tolerance_ = seconds > 0 ? seconds : 0;
}

bool Timer::isValid() const {
  platform::MutexLock lock(mutex_);
  return valid_;
}

void Timer::invalidate() {
  std::shared_ptr<Action> released;
  {
    platform::MutexLock lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    released = std::move(action_);
  }
  RunLoop::main()->removeTimer(this);
  // `released` goes here, outside every lock: the action's captures may be
  // the last references to objects whose destructors touch timers.
}

void Timer::fire() {
  Ref<Timer> keep(this);
  std::shared_ptr<Action> action;
  {
    platform::MutexLock lock(mutex_);
    if (!valid_) return;
    action = action_;
  }
  if (!repeats_) invalidate();
  (*action)(*this);
}

// ---- RunLoop

RunLoop::RunLoop() {
  commonModes_.insert(kRunLoopDefaultMode);
  detail::setMainQueueWakeup([this] { wakeUp(); });
  detail::addTimeObserver([this] { wakeUp(); });
}

RunLoop* RunLoop::main() {
  // Never released: the main queue and timers refer to it until the end.
  static RunLoop* loop = Ref<RunLoop>(new RunLoop).leak();
  return loop;
}

void RunLoop::startMainThread() {
  RunLoop* loop = main();
  {
    platform::MutexLock lock(loop->mutex_);
    if (loop->ownThreadRunning_) return;
    loop->ownThreadRunning_ = true;
  }
  auto started = DispatchSemaphore::create(0);
  std::thread([loop, started] {
    detail::setMainThreadToCurrent();
    started->signal();
    for (;;) loop->run(kRunLoopDefaultMode);
  }).detach();
  started->wait();
}

void RunLoop::addTimer(const Ref<Timer>& timer, const std::string& mode) {
  PLATFORM_CHECK(timer != nullptr);
  if (!timer->isValid()) return;
  {
    platform::MutexLock lock(mutex_);
    for (const Entry& e : timers_) {
      if (e.timer == timer && e.mode == mode) return;
    }
    timers_.push_back(Entry{timer, mode});
  }
  // A timer invalidated while it was being added must not stay behind.
  if (!timer->isValid()) removeTimer(timer.get());
  wakeUp();
}

void RunLoop::removeTimer(const Timer* timer) {
  std::vector<Entry> removed;  // released outside the lock
  platform::MutexLock lock(mutex_);
  auto it = std::remove_if(timers_.begin(), timers_.end(), [&](Entry& e) {
    if (e.timer.get() != timer) return false;
    removed.push_back(std::move(e));
    return true;
  });
  timers_.erase(it, timers_.end());
}

void RunLoop::addCommonMode(const std::string& mode) {
  platform::MutexLock lock(mutex_);
  commonModes_.insert(mode);
}

std::string RunLoop::currentMode() const {
  platform::MutexLock lock(mutex_);
  return modeStack_.empty() ? std::string() : modeStack_.back();
}

bool RunLoop::modeMatches(const std::string& entryMode, const std::string& mode) const {
  if (entryMode == mode) return true;
  return entryMode == kRunLoopCommonModes && commonModes_.count(mode) > 0;
}

// The notification goes out after the lock is let go, so that the woken
// loop does not at once block on the lock its waker still holds; and only
// when a turn sleeps, so that wake-ups while it runs cost no system call.
void RunLoop::wakeUp() {
  bool sleeping;
  {
    platform::MutexLock lock(mutex_);
    // Already woken: whoever set it notified a sleeping turn.
    if (woken_) return;
    wokenAt_.stamp();
    woken_ = true;
    sleeping = sleepers_ > 0;
  }
  if (sleeping) wake_.notifyAll();
}

void RunLoop::stop() {
  {
    platform::MutexLock lock(mutex_);
    stopRequested_ = true;
    woken_ = true;
  }
  wake_.notifyAll();
}

void RunLoop::turn(const std::string& mode, double maxWaitSeconds) {
  bool common;
  {
    platform::MutexLock lock(mutex_);
    modeStack_.push_back(mode);
    common = commonModes_.count(mode) > 0;
  }
  struct PopMode {
    RunLoop* loop;
    ~PopMode() {
      platform::MutexLock lock(loop->mutex_);
      loop->modeStack_.pop_back();
    }
  } popMode{this};

  const bool ranBlocks = common && detail::drainMainQueue() > 0;

  double now = timeNow(TimeBase::Timer);
  std::vector<Ref<Timer>> due;
  {
    platform::MutexLock lock(mutex_);
    for (const Entry& e : timers_) {
      if (modeMatches(e.mode, mode) && e.timer->fireDate() <= now + detail::kTimerSlackSeconds &&
          std::find(due.begin(), due.end(), e.timer) == due.end()) {
        due.push_back(e.timer);
      }
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Ref<Timer>& a, const Ref<Timer>& b) { return a->fireDate() < b->fireDate(); });
  for (const Ref<Timer>& timer : due) {
    std::shared_ptr<Timer::Action> action;
    {
      platform::MutexLock lock(timer->mutex_);
      // Invalidated or re-dated by an earlier timer of this turn.
      if (!timer->valid_ || timer->fireDate_ > now + detail::kTimerSlackSeconds) continue;
      action = timer->action_;
      if (timer->repeats_) {
        double missed = std::max(0.0, std::floor((now - timer->fireDate_) / timer->interval_));
        timer->fireDate_ += (missed + 1) * timer->interval_;
      }
    }
    if (!timer->repeats_) timer->invalidate();
    (*action)(*timer);
  }

  platform::UniqueMutexLock lock(mutex_);
  // A turn that ran something returns at once: what ran may be what the
  // caller of runUntil waits for, and waiting out the slice first would add
  // the whole slice to every wait.
  if (woken_ || stopRequested_ || maxWaitSeconds <= 0 || ranBlocks || !due.empty()) {
    woken_ = false;
    return;
  }
  if (common && detail::mainQueueHasWork()) return;
  double wait = maxWaitSeconds;
  now = timeNow(TimeBase::Timer);
  for (const Entry& e : timers_) {
    if (modeMatches(e.mode, mode)) wait = std::min(wait, e.timer->fireDate() - now - detail::kTimerSlackSeconds);
  }
  if (wait > 0) {
    const auto start = std::chrono::steady_clock::now();
    lock.unlock();
    const bool spun = detail::spinUntilSet(spin_, wait, woken_);
    lock.lock();
    if (!spun) {
      ++sleepers_;
      wake_.waitFor(mutex_, std::chrono::duration<double>(wait), [this] { return woken_.load(); });
      --sleepers_;
    }
    const auto end = std::chrono::steady_clock::now();
    spin_.record(woken_ ? wokenAt_.since(start, end) : end - start);
  }
  woken_ = false;
}

void RunLoop::run(const std::string& mode) {
  detail::setMainThreadToCurrent();
  {
    platform::MutexLock lock(mutex_);
    stopRequested_ = false;
  }
  for (;;) {
    turn(mode, 60.0);
    platform::MutexLock lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
  }
}

bool RunLoop::runUntil(const std::function<bool()>& condition, double timeoutSeconds, const std::string& mode) {
  // Short waits: the condition may be made true by another thread that
  // has no reason to wake the loop.
  return pumpUntil(condition, timeoutSeconds, mode, 0.005);
}

bool RunLoop::runUntilWoken(const std::function<bool()>& condition, double timeoutSeconds, const std::string& mode) {
  return pumpUntil(condition, timeoutSeconds, mode, 0);
}

bool RunLoop::pumpUntil(const std::function<bool()>& condition, double timeoutSeconds, const std::string& mode,
                        double sliceSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
  bool pump;
  {
    platform::MutexLock lock(mutex_);
    pump = !ownThreadRunning_ || isMainThread();
  }
  if (pump) detail::setMainThreadToCurrent();
  for (;;) {
    if (condition()) return true;
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    if (pump) {
      turn(mode, sliceSeconds > 0 ? std::min(left, sliceSeconds) : left);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, sliceSeconds > 0 ? sliceSeconds : 0.005)));
    }
  }
}

bool RunLoop::claimMainThread() {
  if (isMainThread()) return true;
  // The first thread's id is the process id; only it may claim an unset main thread.
  if (static_cast<pid_t>(syscall(SYS_gettid)) != getpid()) return false;
  RunLoop* loop = main();
  {
    platform::MutexLock lock(loop->mutex_);
    if (loop->ownThreadRunning_) return false;
  }
  return detail::claimMainThreadIfUnset();
}

}  // namespace platform

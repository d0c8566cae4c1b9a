#pragma once

// The process's readings of time, and the one source that drives timers.
//
// Four readings, each in seconds as a double:
//   TimeBase::Timer      drives every run-loop timer and every delayed block
//                        (DispatchQueue::after); monotonic.
//   TimeBase::Wall       seconds since 1970-01-01 00:00:00 UTC.
//   TimeBase::Monotonic  the media clock: an arbitrary origin, never steps back.
//   TimeBase::Uptime     seconds the system has been up (awake).
// Each reading may be replaced on its own (setTimeReading); TestTimeSource
// replaces all four at once so that a test moves time forward by hours in
// microseconds of real time:
//
//   platform::TestTimeSource time;            // frozen at the current readings
//   clock->scheduleTaskAfterTimeInterval(10800, block);
//   time.advance(10800);                      // the timer is now due
//   platform::RunLoop::main()->runUntil([&] { return fired; }, 1.0);
//
// Blocking waits (group and semaphore time-outs, runUntil's time-out) are real
// time: they bound how long a thread is parked, and a frozen test clock must
// not park a test forever.
//
// Threading: every function may be called from any thread. A replaced reading
// is called from any thread that reads the time and must be thread-safe.

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

enum class TimeBase { Timer, Wall, Monotonic, Uptime };

// The current reading of `base`.
double timeNow(TimeBase base);

// Replaces one reading; an empty function restores the system's. Replacing the
// timer reading wakes everything that waits for timer time.
void setTimeReading(TimeBase base, std::function<double()> reading);

// The system's own reading of `base`, whatever is installed.
double systemTimeNow(TimeBase base);

// A test's clock. While it lives it stands in for all four readings, starting
// from their values at construction (or the wall time given), and moves only
// when told. The destructor restores the system's readings.
class TestTimeSource {
 public:
  TestTimeSource();
  explicit TestTimeSource(double wallStart);
  // Also fixes where the timer, monotonic and uptime readings start, for
  // tests that need exact values.
  TestTimeSource(double wallStart, double monotonicStart);
  ~TestTimeSource();
  TestTimeSource(const TestTimeSource&) = delete;
  TestTimeSource& operator=(const TestTimeSource&) = delete;

  // Moves every reading forward by `seconds` (0 or more) and releases what has
  // come due: delayed blocks are queued before this returns, and the main run
  // loop is woken for its timers (they fire when the loop runs). A repeating
  // timer that missed several intervals fires once, as after a sleep.
  void advance(double seconds);
  // Sets the wall reading alone, as when the user changes the date.
  void setWallTime(double secondsSince1970);

  double elapsed() const;

 private:
  struct State;
  // Shared with the installed readings, so a reading taken on another thread
  // while this source goes away still reads valid memory.
  std::shared_ptr<State> state_;
};

namespace detail {
// Timer readings are doubles near a large origin: a deadline computed as
// "then + interval" and a reading "origin + elapsed" may differ by a few
// units in the last place. Anything due within this much counts as due, so
// advancing a test clock by exactly the interval always releases it.
inline constexpr double kTimerSlackSeconds = 1e-6;

// Called (synchronously, on the thread that moved time) whenever the timer
// reading jumps or is replaced. Answers a handle for removeTimeObserver.
std::uint64_t addTimeObserver(std::function<void()> observer);
void removeTimeObserver(std::uint64_t handle);
void notifyTimeChanged();
}  // namespace detail

}  // namespace platform

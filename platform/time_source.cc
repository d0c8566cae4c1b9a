/*
 * Answers the time for each base from a replaceable reading, or from the system clock when none is
 * installed. The registry holds the readings and the observers under one lock, and both are copied
 * out and called after it is released. TestTimeSource installs four readings over one shared
 * State, so a single elapsed value moves them all, and advancing it runs the observers.
 */
#include "platform/time_source.h"

#include <time.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/check.h"
#include "platform/thread_annotations.h"

namespace platform {
namespace {

using Reading = std::function<double()>;

struct Registry {
  platform::Mutex mutex;
  // Indexed by the value of TimeBase, so a new enumerator needs a larger array here and in State.
  // Null means the system's clock.
  std::shared_ptr<const Reading> readings[4];
  std::uint64_t nextObserver PLATFORM_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> observers;
};

Registry& registry() {
  // Leaked: readings are taken by threads that outlive static destruction.
  static Registry* r = new Registry;
  return *r;
}

double clockSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int index(TimeBase base) { return static_cast<int>(base); }

}  // namespace

double systemTimeNow(TimeBase base) {
  switch (base) {
    case TimeBase::Wall:
      return clockSeconds(CLOCK_REALTIME);
    case TimeBase::Timer:
    case TimeBase::Monotonic:
    case TimeBase::Uptime:
      // Linux's monotonic clock counts from boot and stops while suspended,
      // which is what the media clock and the awake uptime both mean.
      return clockSeconds(CLOCK_MONOTONIC);
  }
  return 0;
}

double timeNow(TimeBase base) {
  std::shared_ptr<const Reading> reading;
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    reading = r.readings[index(base)];
  }
  // Called without the lock, so a reading may itself use the registry; the shared pointer keeps it
  // alive if another thread replaces it meanwhile.
  return reading ? (*reading)() : systemTimeNow(base);
}

void setTimeReading(TimeBase base, std::function<double()> reading) {
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    r.readings[index(base)] = reading ? std::make_shared<const Reading>(std::move(reading)) : nullptr;
  }
  // Outside the block above, because notifyTimeChanged takes the same non-recursive mutex.
  if (base == TimeBase::Timer) detail::notifyTimeChanged();
}

namespace detail {

std::uint64_t addTimeObserver(std::function<void()> observer) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  std::uint64_t handle = r.nextObserver++;
  r.observers[handle] = std::make_shared<const std::function<void()>>(std::move(observer));
  return handle;
}

// A notification that has already copied the observers may still call this one after the removal.
// An unknown handle is ignored.
void removeTimeObserver(std::uint64_t handle) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  r.observers.erase(handle);
}

void notifyTimeChanged() {
  // Observers run from this copy without the lock, so they may add or remove observers.
  std::vector<std::shared_ptr<const std::function<void()>>> snapshot;
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    for (auto& [handle, observer] : r.observers) snapshot.push_back(observer);
  }
  for (auto& observer : snapshot) (*observer)();
}

}  // namespace detail

struct TestTimeSource::State {
  mutable platform::Mutex mutex;
  // Written by the constructor before any reading is installed, and constant from then on.
  double start[4] = {};
  double elapsed PLATFORM_GUARDED_BY(mutex) = 0;
  double wallShift PLATFORM_GUARDED_BY(mutex) = 0;

  double read(TimeBase base) const {
    platform::MutexLock lock(mutex);
    double value = start[index(base)] + elapsed;
    if (base == TimeBase::Wall) value += wallShift;
    return value;
  }
};

TestTimeSource::TestTimeSource() : TestTimeSource(systemTimeNow(TimeBase::Wall)) {}

TestTimeSource::TestTimeSource(double wallStart) : TestTimeSource(wallStart, systemTimeNow(TimeBase::Timer)) {}

TestTimeSource::TestTimeSource(double wallStart, double monotonicStart) : state_(std::make_shared<State>()) {
  for (int i = 0; i < 4; ++i) state_->start[i] = monotonicStart;
  state_->start[index(TimeBase::Wall)] = wallStart;
  for (int i = 0; i < 4; ++i) {
    auto base = static_cast<TimeBase>(i);
    // Captures the state and not the source itself, so a call still running when the source is
    // destroyed keeps its data.
    setTimeReading(base, [state = state_, base] { return state->read(base); });
  }
}

TestTimeSource::~TestTimeSource() {
  for (int i = 0; i < 4; ++i) setTimeReading(static_cast<TimeBase>(i), nullptr);
}

void TestTimeSource::advance(double seconds) {
  PLATFORM_CHECK(seconds >= 0);
  {
    platform::MutexLock lock(state_->mutex);
    state_->elapsed += seconds;
  }
  // The state's lock is free by now: an observer that reads the time takes it again in
  // State::read.
  detail::notifyTimeChanged();
}

void TestTimeSource::setWallTime(double secondsSince1970) {
  platform::MutexLock lock(state_->mutex);
  // Replaces any earlier shift. With start 1000 and elapsed 50, setting 5000 stores 3950, and
  // advancing by 10 then reads 5010.
  state_->wallShift = secondsSince1970 - (state_->start[index(TimeBase::Wall)] + state_->elapsed);
}

double TestTimeSource::elapsed() const {
  platform::MutexLock lock(state_->mutex);
  return state_->elapsed;
}

}  // namespace platform

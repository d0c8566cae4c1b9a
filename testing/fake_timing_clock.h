#pragma once

// A timing clock whose readings the test sets (relative time and uptime
// read as the wall time); scheduled tasks never run.
//
//   auto clock = testing_support::FakeTimingClock::create(1000);
//   clock->setCurrentTimeMillis(2000);
//
// Threading: readings are atomic; any thread.

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "platform/ref.h"

namespace testing_support {

class FakeTimingClock : public QVTTimingClock {
 public:
  static platform::Ref<FakeTimingClock> create(std::int64_t nowMillis = 0, std::int64_t appStartMillis = 0) {
    platform::Ref<FakeTimingClock> clock(new FakeTimingClock());
    clock->now_ = nowMillis;
    clock->appStart_ = appStartMillis;
    return clock;
  }

  void setCurrentTimeMillis(std::int64_t millis) { now_ = millis; }
  void advanceMillis(std::int64_t millis) { now_ += millis; }
  void setAppStartTimeMillis(std::int64_t millis) { appStart_ = millis; }

  std::int64_t currentTimeMillis() override { return now_; }
  std::int64_t relativeTimeMillis() override { return now_; }
  std::int64_t uptimeMillis() override { return now_; }
  std::int64_t appStartTimeMillis() override { return appStart_; }
  platform::Ref<platform::Object> scheduleTaskAfterTimeInterval(double, TaskBlock) override {
    return platform::Ref<platform::Object>(new platform::Object);
  }
  platform::Ref<platform::Object> scheduleRepeatingTaskWithTimeInterval(double, double, TaskBlock) override {
    return platform::Ref<platform::Object>(new platform::Object);
  }
  void cancelTask(const platform::Ref<platform::Object>&) override {}

 private:
  FakeTimingClock() = default;
  std::atomic<std::int64_t> now_{0};
  std::atomic<std::int64_t> appStart_{0};
};

}  // namespace testing_support

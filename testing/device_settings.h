#pragma once

// Changes the platform's device settings for the life of the object, then
// puts the former settings back.
//
//   testing_support::ScopedDeviceSettings device([](platform::DeviceSettings& s) { s.screenScale = 3.0; });
//
// Facts the library caches once per process are not refreshed by this; test
// those in a fresh process (testing/fresh_process.h).

#include <functional>

#include "platform/device.h"

namespace testing_support {

class ScopedDeviceSettings {
 public:
  explicit ScopedDeviceSettings(const std::function<void(platform::DeviceSettings&)>& change)
      : saved_(platform::deviceSettings()) {
    platform::DeviceSettings changed = saved_;
    change(changed);
    platform::setDeviceSettings(changed);
  }
  ~ScopedDeviceSettings() { platform::setDeviceSettings(saved_); }
  ScopedDeviceSettings(const ScopedDeviceSettings&) = delete;
  ScopedDeviceSettings& operator=(const ScopedDeviceSettings&) = delete;

 private:
  platform::DeviceSettings saved_;
};

}  // namespace testing_support

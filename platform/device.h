#pragma once

// The device, screen, operating-system and process facts the library reads.
//
// On the phone these come from the operating system; here they are settings
// with Linux defaults (model and machine from uname, one main screen of scale
// 2.0, the phone idiom, an emulated operating-system version, location
// services off). A host that knows better, or a test that needs another
// device, replaces them:
//
//   platform::DeviceSettings settings = platform::deviceSettings();
//   settings.screenScale = 3.0;
//   platform::setDeviceSettings(settings);
//
// Several readers in the library cache a fact for the life of the process on
// first use, so set the facts before the library starts reading them. Tests
// that need a fact cached differently run in a fresh process
// (testing/fresh_process.h).
//
// Threading: every function here may be called from any thread; the settings
// are guarded by one mutex.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/graphics.h"

namespace platform {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// The user-interface idiom: what kind of device the interface is laid out for.
using UserInterfaceIdiom = long;
inline constexpr UserInterfaceIdiom kUserInterfaceIdiomPhone = 0;
inline constexpr UserInterfaceIdiom kUserInterfaceIdiomPad = 1;

// Interface orientations and the masks of supported ones (bit 1 << orientation).
using InterfaceOrientation = long;
inline constexpr InterfaceOrientation kInterfaceOrientationUnknown = 0;
inline constexpr InterfaceOrientation kInterfaceOrientationPortrait = 1;
inline constexpr InterfaceOrientation kInterfaceOrientationPortraitUpsideDown = 2;
inline constexpr InterfaceOrientation kInterfaceOrientationLandscapeRight = 3;
inline constexpr InterfaceOrientation kInterfaceOrientationLandscapeLeft = 4;
using InterfaceOrientationMask = unsigned long;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskPortrait = 2;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskAllButUpsideDown = 26;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskAll = 30;

// The location services' authorization of this process.
using LocationAuthorizationStatus = int;
inline constexpr LocationAuthorizationStatus kLocationAuthorizationNotDetermined = 0;
inline constexpr LocationAuthorizationStatus kLocationAuthorizationRestricted = 1;
inline constexpr LocationAuthorizationStatus kLocationAuthorizationDenied = 2;
inline constexpr LocationAuthorizationStatus kLocationAuthorizationAlways = 3;
inline constexpr LocationAuthorizationStatus kLocationAuthorizationWhenInUse = 4;

struct DeviceSettings {
  // The device's model ("iPhone" on the phone); the kernel's name here.
  std::string model;
  // The hardware's machine identifier; the kernel's machine name here.
  std::string machine;
  double screenScale = 2.0;
  // The main screen's bounds in points; nullopt when there is no main screen.
  std::optional<Size> screenBoundsSize = Size{375, 667};
  UserInterfaceIdiom userInterfaceIdiom = kUserInterfaceIdiomPhone;
  // nullopt stands for an operating system that cannot say its version.
  std::optional<OperatingSystemVersion> operatingSystemVersion = OperatingSystemVersion{12, 0, 0};
  bool locationServicesEnabled = false;
  LocationAuthorizationStatus locationAuthorizationStatus = kLocationAuthorizationNotDetermined;
};

// The defaults of this machine: the values above, model and machine from uname.
DeviceSettings defaultDeviceSettings();

// A copy of the current settings, and their replacement.
DeviceSettings deviceSettings();
void setDeviceSettings(DeviceSettings settings);

// Readers of single facts, as the library's callers use them.
std::string deviceModel();
std::string deviceMachine();
double mainScreenScale();
// Size{0, 0} when there is no main screen.
Size mainScreenBoundsSize();
UserInterfaceIdiom userInterfaceIdiom();
bool locationServicesEnabled();
LocationAuthorizationStatus locationAuthorizationStatus();

// Whether the operating system is at least `version` (compared major, then
// minor, then patch); false when it cannot say its version.
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

// The process's resident memory and the peak of it, in bytes; nullopt when
// the kernel does not tell.
struct MemoryUsage {
  std::uint64_t residentBytes = 0;
  std::uint64_t peakResidentBytes = 0;
};
std::optional<MemoryUsage> processMemoryUsage();

}  // namespace platform

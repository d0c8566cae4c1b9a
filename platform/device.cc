/*
 * Keeps a single DeviceSettings for the whole process behind a mutex and answers device questions
 * from it. The first access fills it with the defaults, partly taken from uname; after that a
 * caller can replace the struct as a whole. Readers copy out one member or everything, so no
 * reference into the guarded struct outlives the lock. Memory usage stands apart: it is parsed
 * afresh from /proc on each call and cannot be overridden.
 */
#include "platform/device.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/thread_annotations.h"

namespace platform {
namespace {

struct SettingsSlot {
  platform::Mutex mutex;
  DeviceSettings settings PLATFORM_GUARDED_BY(mutex) = defaultDeviceSettings();
};

SettingsSlot& settingsSlot() {
  // Never deleted, so code that runs during static destruction can still read the settings.
  static SettingsSlot* slot = new SettingsSlot;
  return *slot;
}

// The member pointer picks the field, and returning by value makes the copy while the lock is
// still held.
template <class T>
T readSetting(T DeviceSettings::*member) {
  SettingsSlot& slot = settingsSlot();
  platform::MutexLock lock(slot.mutex);
  return slot.settings.*member;
}

}  // namespace

DeviceSettings defaultDeviceSettings() {
  DeviceSettings settings;
  struct utsname names;
  if (uname(&names) == 0) {
    settings.model = names.sysname;
    settings.machine = names.machine;
  } else {
    settings.model = "Linux";
    settings.machine = "unknown";
  }
  return settings;
}

DeviceSettings deviceSettings() {
  SettingsSlot& slot = settingsSlot();
  platform::MutexLock lock(slot.mutex);
  return slot.settings;
}

void setDeviceSettings(DeviceSettings settings) {
  SettingsSlot& slot = settingsSlot();
  platform::MutexLock lock(slot.mutex);
  slot.settings = std::move(settings);
}

std::string deviceModel() { return readSetting(&DeviceSettings::model); }
std::string deviceMachine() { return readSetting(&DeviceSettings::machine); }
double mainScreenScale() { return readSetting(&DeviceSettings::screenScale); }
Size mainScreenBoundsSize() { return readSetting(&DeviceSettings::screenBoundsSize).value_or(Size{}); }
UserInterfaceIdiom userInterfaceIdiom() { return readSetting(&DeviceSettings::userInterfaceIdiom); }
bool locationServicesEnabled() { return readSetting(&DeviceSettings::locationServicesEnabled); }
LocationAuthorizationStatus locationAuthorizationStatus() {
  return readSetting(&DeviceSettings::locationAuthorizationStatus);
}

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) {
  std::optional<OperatingSystemVersion> current = readSetting(&DeviceSettings::operatingSystemVersion);
  if (!current) return false;
  // Tuples compare lexicographically: with 12.0.0 current, 11.4.1 passes on the major number
  // alone, while 12.0.1 fails on the patch.
  return std::tie(current->majorVersion, current->minorVersion, current->patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

std::optional<MemoryUsage> processMemoryUsage() {
  std::FILE* file = std::fopen("/proc/self/status", "re");
  if (!file) return std::nullopt;
  MemoryUsage usage;
  bool haveResident = false, havePeak = false;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    unsigned long long kib = 0;
    // The literal prefix makes other lines convert nothing, and the space matches any run of
    // blanks or tabs. A value of 2048 kB becomes 2097152 bytes.
    if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) {
      usage.residentBytes = kib * 1024;
      haveResident = true;
    } else if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) {
      usage.peakResidentBytes = kib * 1024;
      havePeak = true;
    }
  }
  std::fclose(file);
  // Both lines must have been found, so a caller never takes a default zero for a measurement.
  if (!haveResident || !havePeak) return std::nullopt;
  return usage;
}

}  // namespace platform

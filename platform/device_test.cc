/*
 * Checks the settings store, the version comparison and the memory reading. Tests change settings
 * through ScopedDeviceSettings, whose lambda edits the settings and whose scope end is expected to
 * bring the earlier ones back. Expected defaults for model and machine come from a separate uname
 * call, so the test holds on whatever machine runs it.
 */
#include "platform/device.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "testing/device_settings.h"

namespace {

TEST(DeviceSettings, LinuxDefaults) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  const platform::DeviceSettings defaults = platform::defaultDeviceSettings();
  EXPECT_EQ(defaults.model, names.sysname);
  EXPECT_EQ(defaults.machine, names.machine);
  EXPECT_EQ(defaults.screenScale, 2.0);
  EXPECT_EQ(defaults.userInterfaceIdiom, platform::kUserInterfaceIdiomPhone);
  EXPECT_TRUE(defaults.screenBoundsSize.has_value());
  EXPECT_TRUE(defaults.operatingSystemVersion.has_value());
  EXPECT_FALSE(defaults.locationServicesEnabled);
}

TEST(DeviceSettings, ReplacedAndRestored) {
  const platform::DeviceSettings before = platform::deviceSettings();
  {
    testing_support::ScopedDeviceSettings device([](platform::DeviceSettings& s) {
      s.model = "iPhone";
      s.screenScale = 3.0;
      // No main screen: the reader has to turn the missing value into a zero Size.
      s.screenBoundsSize.reset();
      s.userInterfaceIdiom = platform::kUserInterfaceIdiomPad;
      s.locationServicesEnabled = true;
      s.locationAuthorizationStatus = platform::kLocationAuthorizationWhenInUse;
    });
    EXPECT_EQ(platform::deviceModel(), "iPhone");
    EXPECT_EQ(platform::mainScreenScale(), 3.0);
    EXPECT_EQ(platform::mainScreenBoundsSize(), platform::Size{});
    EXPECT_EQ(platform::userInterfaceIdiom(), platform::kUserInterfaceIdiomPad);
    EXPECT_TRUE(platform::locationServicesEnabled());
    EXPECT_EQ(platform::locationAuthorizationStatus(), platform::kLocationAuthorizationWhenInUse);
  }
  // The override's scope has ended, so the readers must give the values saved before it.
  EXPECT_EQ(platform::deviceModel(), before.model);
  EXPECT_EQ(platform::mainScreenScale(), before.screenScale);
}

TEST(DeviceSettings, AtLeastVersionComparesMajorMinorPatch) {
  using V = platform::OperatingSystemVersion;
  testing_support::ScopedDeviceSettings device([](platform::DeviceSettings& s) {
    s.operatingSystemVersion = V{9, 3, 1};
  });
  // Each case is asked against 9.3.1. 8.9.9 passes because the major number decides before the
  // larger minor and patch count, and 9.0.5 passes because minor 3 beats 0 before the patches are
  // compared.
  const std::pair<V, bool> cases[] = {{{9, 3, 1}, true}, {{9, 3, 0}, true},   {{9, 3, 2}, false}, {{9, 4, 0}, false},
                                      {{8, 9, 9}, true}, {{10, 0, 0}, false}, {{9, 0, 5}, true},  {{0, 0, 0}, true}};
  for (const auto& [version, atLeast] : cases) {
    EXPECT_EQ(platform::isOperatingSystemAtLeastVersion(version), atLeast)
        << version.majorVersion << "." << version.minorVersion << "." << version.patchVersion;
  }
  // Stacked on the 9.3.1 override. Even 0.0.0, which any known version in the table's sense
  // reaches, must be refused once the version is unknown.
  testing_support::ScopedDeviceSettings unknown([](platform::DeviceSettings& s) { s.operatingSystemVersion.reset(); });
  EXPECT_FALSE(platform::isOperatingSystemAtLeastVersion({0, 0, 0}));
}

TEST(ProcessFacts, MemoryUsageGrowsWithTouchedMemory) {
  std::optional<platform::MemoryUsage> before = platform::processMemoryUsage();
  ASSERT_TRUE(before);
  EXPECT_GT(before->residentBytes, 0u);
  EXPECT_GE(before->peakResidentBytes, before->residentBytes);
  // Filling 64 MiB with ones writes to the pages, which makes them resident; merely reserving the
  // space would not.
  std::vector<char> block(64 << 20, 1);
  std::optional<platform::MemoryUsage> after = platform::processMemoryUsage();
  ASSERT_TRUE(after);
  // Asks for 32 MiB of growth, half of the block, which leaves slack for other changes in resident
  // memory. The peak is compared because it does not drop when pages are given back. Reading the
  // last byte in the message gives the block a use after the measurement.
  EXPECT_GE(after->peakResidentBytes, before->residentBytes + (32u << 20)) << int(block[block.size() - 1]);
}

}  // namespace

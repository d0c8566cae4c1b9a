/*
 * Checks the device facts against platform settings that the tests replace. Most answers are kept
 * for the life of a process, so a case that needs another device runs in a fresh process, where it
 * changes the settings, calls the functions and prints the results to stderr for comparison with a
 * pattern. Tests that stay in the current process rely on its default device, or use
 * ScopedDeviceSettings where the value is read anew on each call. The last tests cover the scope
 * object's lifetime and the order in which class names are tried.
 */
#include "base/device_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/diagnostics.h"
#include "platform/device.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "testing/device_settings.h"
#include "testing/fresh_process.h"

namespace {

using qvtcore::system::DisplayInfo;
using testing_support::ScopedDeviceSettings;

// For fresh processes, where nothing needs restoring.
void changeDevice(const std::function<void(platform::DeviceSettings&)>& change) {
  // Edits a copy of the current settings and writes the whole back, so fields that `change` leaves
  // alone keep their values.
  platform::DeviceSettings settings = platform::deviceSettings();
  change(settings);
  platform::setDeviceSettings(settings);
}

// The order is pixel density, iOS screen scale, map text size, so scale 2.0 prints "4 2 3".
void printDisplayBuckets() {
  std::fprintf(stderr, "%d %d %d", DisplayInfo::ClientPropertiesScreenPixelDensity(),
               DisplayInfo::ClientInformationIosScreenScale(), DisplayInfo::MapTileRequestTextSize());
}

// The display facts are read once per process: each scale gets a fresh one.
TEST(DisplayInfo, ScaleBucketsOfTheServerProtocol) {
  // 2.99 and 1.99 lie just under the thresholds and would expose any rounding up: 2.99 must still
  // give 2 in the middle, and 1.99 must give 1 throughout.
  const std::pair<double, const char*> cases[] = {
      {3.0, "^4 3 3$"}, {1.0, "^1 1 1$"}, {2.0, "^4 2 3$"}, {2.99, "^4 2 3$"}, {1.99, "^1 1 1$"}};
  for (const auto& [scale, buckets] : cases) {
    QVT_EXPECT_IN_FRESH_PROCESS(buckets, {
      changeDevice([&](platform::DeviceSettings& s) { s.screenScale = scale; });
      printDisplayBuckets();
    });
  }
}

TEST(DisplayInfo, SizesComeFromTheMainScreenAndStayOnceRead) {
  QVT_EXPECT_IN_FRESH_PROCESS("^414 896 1242 2688 3 1$", {
    changeDevice([](platform::DeviceSettings& s) {
      s.screenScale = 3.0;
      s.screenBoundsSize = platform::Size{414, 896};
    });
    platform::Size logical = DisplayInfo::DisplayLogicalSize();
    changeDevice([](platform::DeviceSettings& s) {
      // This comes too late for DisplayInfo, whose snapshot was taken by DisplayLogicalSize above,
      // so the pixel size is still 414 * 3 = 1242 by 896 * 3 = 2688. QVTScreenScale has its own
      // cache and is first called afterwards, hence the final 1 in the pattern.
      s.screenScale = 1.0;
      s.screenBoundsSize.reset();
    });
    platform::Size pixels = DisplayInfo::DisplayPixelSize();
    std::fprintf(stderr, "%g %g %g %g %g %g", logical.width, logical.height, pixels.width, pixels.height,
                 DisplayInfo::DisplayScale(), QVTScreenScale());
  });
  // A missing main screen gives a zero size, which stays zero after multiplying by the scale.
  QVT_EXPECT_IN_FRESH_PROCESS("^0 0$", {
    changeDevice([&](platform::DeviceSettings& s) { s.screenBoundsSize.reset(); });
    std::fprintf(stderr, "%g %g", DisplayInfo::DisplayPixelSize().width, DisplayInfo::DisplayPixelSize().height);
  });
}

TEST(DeviceFacts, PhoneIdiomOrientations) {
  // The expectations below hold for a phone only, so the test stops here on any other default
  // device.
  ASSERT_EQ(platform::userInterfaceIdiom(), platform::kUserInterfaceIdiomPhone);
  EXPECT_TRUE(QVTIsiPhoneIdiom());
  EXPECT_FALSE(QVTIsiPadIdiom());
  EXPECT_FALSE(QVTx_WBLQIsiPadIdiom());
  EXPECT_FALSE(QVTNeedFullCopyrights());
  // 26 is the mask for all but upside down. A pad gets 30 in the next test, so the upside-down bit
  // is 4.
  EXPECT_EQ(QVTSupportedInterfaceOrientations(), 26u);
  EXPECT_EQ(QVTSupportedInterfaceOrientationsPhonePortrait(), 2u);
  // Walks the raw orientation values; 3 and 4 are the landscape ones. On a phone the phone variant
  // must agree with the plain test for each value, and the pad variant must stay false.
  for (platform::InterfaceOrientation o = 0; o <= 5; ++o) {
    const bool landscape = o == 3 || o == 4;
    EXPECT_EQ(QVTIsLandscapeOrientation(o), landscape) << o;
    EXPECT_EQ(QVTIsLandscapePhoneOrientation(o), landscape) << o;
    EXPECT_FALSE(QVTIsLandscapeiPadOrientation(o)) << o;
  }
  EXPECT_TRUE(QVTHasSetNeedsStatusBarAppearanceUpdate());
  EXPECT_FALSE(QVTEternalTelephonyInfo());
  EXPECT_EQ(QVTSystemInfo::deviceModel(), platform::deviceModel());
}

TEST(DeviceFacts, PadIdiomOrientations) {
  // Both masks are 30 because the portrait-only limit does not apply to pads. The last two digits
  // show orientation 4 counted as pad landscape and not as phone landscape.
  QVT_EXPECT_IN_FRESH_PROCESS("^1 0 1 1 30 30 1 0$", {
    changeDevice([&](platform::DeviceSettings& s) { s.userInterfaceIdiom = platform::kUserInterfaceIdiomPad; });
    std::fprintf(stderr, "%d %d %d %d %lu %lu %d %d", QVTIsiPadIdiom(), QVTIsiPhoneIdiom(), QVTx_WBLQIsiPadIdiom(),
                 QVTNeedFullCopyrights(), QVTSupportedInterfaceOrientations(),
                 QVTSupportedInterfaceOrientationsPhonePortrait(), QVTIsLandscapeiPadOrientation(4),
                 QVTIsLandscapePhoneOrientation(4));
  });
}

TEST(DeviceFacts, AppExtensionIsKnownByTheMainBundlePath) {
  // The extension's path lies inside the host application's, so the two halves differ only in the
  // ".appex" part. Each needs its own process because the flag is kept after the first call.
  QVT_EXPECT_IN_FRESH_PROCESS("^1$", {
    platform::Bundle::setMainBundle(
        platform::Bundle::bundleWithInfoDictionary("/apps/Host.app/PlugIns/Widget.appex", {}));
    std::fprintf(stderr, "%d", QVTIsAppExtension());
  });
  QVT_EXPECT_IN_FRESH_PROCESS("^0$", {
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary("/apps/Host.app", {}));
    std::fprintf(stderr, "%d", QVTIsAppExtension());
  });
}

TEST(DeviceFacts, SharedUserDefaultsAreTheStandardOnes) {
  EXPECT_EQ(QVTUserDefaults::sharedUserDefaults(), platform::UserDefaults::standardUserDefaults());
}

TEST(DeviceFacts, RectCenterAlsoForNegativeSizes) {
  EXPECT_EQ(QVTRectCenter({{10, 20}, {30, 40}}), (platform::Point{25, 40}));
  // With a negative size the centre lies on the other side of the origin: 10 - 30 / 2 = -5 and 20
  // - 40 / 2 = 0.
  EXPECT_EQ(QVTRectCenter({{10, 20}, {-30, -40}}), (platform::Point{-5, 0}));
}

TEST(DeviceFacts, LocationStatusAvailability) {
  // Status 4 is accepted only from version 8 on, so the table below depends on this.
  ASSERT_TRUE(QVTIsIOS8OrLater());
  const std::pair<platform::LocationAuthorizationStatus, bool> cases[] = {{0, false}, {1, false}, {2, false},
                                                                          {3, true},  {4, true},  {5, false}};
  for (const auto& [status, available] : cases) EXPECT_EQ(QVTx_IsLocationServiceStatusAvailable(status), available);
}

TEST(DeviceFacts, WhenInUseNeedsVersion8) {
  // On 7.1.0 the always status, 3, still passes while when-in-use, 4, is refused.
  QVT_EXPECT_IN_FRESH_PROCESS("^1 0$", {
    changeDevice([&](platform::DeviceSettings& s) {
      s.operatingSystemVersion = platform::OperatingSystemVersion{7, 1, 0};
    });
    std::fprintf(stderr, "%d %d", QVTx_IsLocationServiceStatusAvailable(3), QVTx_IsLocationServiceStatusAvailable(4));
  });
}

TEST(DeviceFacts, LocationStatusArrivesOnTheMainQueue) {
  struct Case {
    bool enabled;
    platform::LocationAuthorizationStatus status, expected;
  };
  // In the last case services are off, so the stored status 3 must be replaced by denied, 2.
  const Case cases[] = {{true, 4, 4}, {true, 0, 0}, {false, 3, 2}};
  for (const Case& c : cases) {
    // The status is read later, on a global queue, so these settings have to stay in place until
    // the handler has run. The wait below sees to that before the object goes at the end of the
    // pass.
    ScopedDeviceSettings device([&](platform::DeviceSettings& s) {
      s.locationServicesEnabled = c.enabled;
      s.locationAuthorizationStatus = c.status;
    });
    std::optional<platform::LocationAuthorizationStatus> received;
    bool onMain = false;
    QVTx_GetCLAuthorizationStatusWithHandler([&](platform::LocationAuthorizationStatus status) {
      received = status;
      onMain = platform::isMainThread();
    });
    // The handler is still due on the main queue, which runs only once the loop below is started.
    EXPECT_FALSE(received);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return received.has_value(); }, 5.0));
    EXPECT_EQ(*received, c.expected);
    EXPECT_TRUE(onMain);
  }
  // Without a handler the status is read and dropped.
  QVTx_GetCLAuthorizationStatusWithHandler(nullptr);
}

// Prints the five "or later" answers, then the two bounded ranges: 8.0.1 gives "10000 10".
void printVersionTests() {
  std::fprintf(stderr, "%d%d%d%d%d %d%d", QVTIsIOS8OrLater(), QVTIsIOS82OrLater(), QVTIsIOS9OrLater(),
               QVTIsIOS10OrLater(), QVTIsIOS102OrLater(), QVTIsIOS8Before802(), QVTIsIOS93OrLaterBefore932());
}

// The version tests are answered once per process: each version gets a fresh one.
TEST(VersionTests, AnsweredFromThePlatformVersion) {
  // The versions come in pairs around the limits, such as 8.0.1 and 8.0.2 or 9.3.1 and 9.3.2.
  // 10.1.9 shows that a high patch number does not make up for a lower minor one. With no version
  // set, each test answers no.
  const std::pair<std::optional<platform::OperatingSystemVersion>, const char*> cases[] = {
      {platform::OperatingSystemVersion{8, 0, 1}, "^10000 10$"},
      {platform::OperatingSystemVersion{8, 0, 2}, "^10000 00$"},
      {platform::OperatingSystemVersion{8, 2, 0}, "^11000 00$"},
      {platform::OperatingSystemVersion{9, 3, 1}, "^11100 01$"},
      {platform::OperatingSystemVersion{9, 3, 2}, "^11100 00$"},
      {platform::OperatingSystemVersion{10, 1, 9}, "^11110 00$"},
      {platform::OperatingSystemVersion{10, 2, 0}, "^11111 00$"},
      {platform::OperatingSystemVersion{7, 9, 9}, "^00000 00$"},
      {std::nullopt, "^00000 00$"},
  };
  for (const auto& [version, expected] : cases) {
    QVT_EXPECT_IN_FRESH_PROCESS(expected, {
      changeDevice([&](platform::DeviceSettings& s) { s.operatingSystemVersion = version; });
      printVersionTests();
    });
  }
}

TEST(VersionTests, FakeVersionIsIgnoredOutsideTests) {
  if (QVTx_WBLQIsTesting()) GTEST_SKIP() << "the process runs as a test bed";
  ScopedDeviceSettings device([](platform::DeviceSettings& s) {
    s.operatingSystemVersion = platform::OperatingSystemVersion{9, 0, 0};
  });
  // If this fake 11.0.0 were used the answer would be true; the real 9.0.0 gives false.
  QVTSetFakeIOSVersionForTesting(11, 0, 0);
  EXPECT_FALSE(QVTIsIOS10OrLaterTestable());
  // The fake version is shared by the whole process, so it is cleared for the tests that follow.
  QVTResetFakeIOSVersionForTesting();
}

// Under test: in a fresh process, with the test-bed variable set for it.
TEST(VersionTests, FakeVersionUnderTest) {
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "YES", 1);
  // 9.3.0 false; 10.0.0 true; 11 true; 10.1 true; minor -1 false; patch -1
  // false; a major of 0 or -1 is no fake (the real 9.0.0: false). Then the
  // real answer, not cached.
  QVT_EXPECT_IN_FRESH_PROCESS("^01110000 01$", {
    struct Case {
      std::int64_t major, minor, patch;
    };
    const Case cases[] = {{9, 3, 0},   {10, 0, 0},  {11, -1, -1}, {10, 1, -1},
                          {10, -1, 5}, {10, 0, -1}, {0, 0, 0},    {-1, -1, -1}};
    changeDevice([&](platform::DeviceSettings& s) {
      // The real version is below 10, so a 1 among the first eight digits can come only from the
      // fake one.
      s.operatingSystemVersion = platform::OperatingSystemVersion{9, 0, 0};
    });
    for (const Case& c : cases) {
      QVTSetFakeIOSVersionForTesting(c.major, c.minor, c.patch);
      std::fprintf(stderr, "%d", QVTIsIOS10OrLaterTestable());
    }
    // After the reset, and not cached: the real answer, as it changes.
    QVTResetFakeIOSVersionForTesting();
    std::fprintf(stderr, " %d", QVTIsIOS10OrLaterTestable());
    changeDevice([](platform::DeviceSettings& s) {
      s.operatingSystemVersion = platform::OperatingSystemVersion{10, 0, 0};
    });
    std::fprintf(stderr, "%d", QVTIsIOS10OrLaterTestable());
  });
  // Keeps the variable from reaching later tests in this process.
  unsetenv("WBLQ_IS_TEST_ENVIRONMENT");
}

TEST(Scope, RunsItsBlockOnceWhenTheLastReferenceGoesOnThatThread) {
  int runs = 0;
  std::thread::id ranOn;
  platform::Ref<QVTScope> scope = QVTScope::scopeWithCompletionHandler([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  // The second reference keeps the scope alive when the first is cleared, so the block must not
  // have run yet.
  platform::Ref<QVTScope> second = scope;
  scope = nullptr;
  EXPECT_EQ(runs, 0);
  // Moving the reference into the closure leaves the test holding none, so the assignment on the
  // new thread drops the last one. The lambda is mutable because it clears its own capture.
  std::thread releaser([s = std::move(second)]() mutable { s = nullptr; });
  // The id is taken before join, since a joined thread object no longer reports it.
  const std::thread::id releaserId = releaser.get_id();
  // join also makes the block's writes to `runs` and `ranOn` visible to the checks below.
  releaser.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, releaserId);
  // Made without a block, a scope ends quietly.
  platform::Ref<QVTScope>(new QVTScope(nullptr));
}

// Classes and protocols registered for the lookup rule only.
struct LookupFixture {
  // Each name is registered both as a class and as a protocol, so one table of cases serves the
  // four lookups.
  LookupFixture() {
    platform::ClassRegistry& registry = platform::ClassRegistry::shared();
    const platform::ClassInfo* root = platform::Object::staticClassInfo();
    // "QVTLookupTrap" exists in both forms, so trying the prefix on it would return the wrong
    // entry. "QVTLookupOnlyPrefixed" exists only with the prefix and must therefore not be found
    // under its bare name.
    for (const char* name : {"QVTx_LookupBoth", "LookupBoth", "LookupBareOnly", "QVTx_QVTLookupTrap", "QVTLookupTrap",
                             "QVTx_QVTLookupOnlyPrefixed", "QVTx_LookupPrefixedOnly"}) {
      registry.defineClass(name, root);
      registry.defineProtocol(name);
    }
  }
};

TEST(ClassLookup, PrivatePrefixFirstUnlessTheNameHasTheLibraryPrefix) {
  // The registry is shared by the process; being static, the fixture registers its names once even
  // if the test is repeated.
  static LookupFixture fixture;
  const std::pair<const char*, const char*> cases[] = {
      {"LookupBoth", "QVTx_LookupBoth"},
      {"LookupBareOnly", "LookupBareOnly"},
      {"LookupPrefixedOnly", "QVTx_LookupPrefixedOnly"},
      {"QVTLookupTrap", "QVTLookupTrap"},
      {"QVTLookupOnlyPrefixed", nullptr},
      {"QVTx_LookupBoth", "QVTx_LookupBoth"},
      {"LookupNowhere", nullptr},
      {"", nullptr},
  };
  for (const auto& [name, expected] : cases) {
    // A null result is turned into "(none)", so found and missing names are compared as text
    // alike.
    const std::string want = expected ? expected : "(none)";
    const platform::ClassInfo* classes[] = {QVT_objc_lookUpClass(name), QVT_objc_getClass(name),
                                            QVT_NSClassFromString(name)};
    for (const platform::ClassInfo* found : classes) EXPECT_EQ(found ? found->name() : "(none)", want) << name;
    const platform::ProtocolInfo* protocol = QVT_objc_getProtocol(name);
    EXPECT_EQ(protocol ? protocol->name : "(none)", want) << name;
  }
  // Only the three functions that take a C string can be given null; QVT_NSClassFromString takes a
  // std::string.
  EXPECT_EQ(QVT_objc_lookUpClass(nullptr), nullptr);
  EXPECT_EQ(QVT_objc_getClass(nullptr), nullptr);
  EXPECT_EQ(QVT_objc_getProtocol(nullptr), nullptr);
}

}  // namespace

/*
 * Exercises the name joining, the marker-class detection, the bundle search and the license cache.
 * Detection freezes its answers for the life of a process, so those cases run in child processes
 * that report through their exit code. The resource tests share a fixture that builds real bundle
 * directories on disk, installs one as the main bundle and collects developer warnings in a vector
 * instead of relying on log output. Both the main bundle and the warning handler are process-wide,
 * so the fixture resets them after each test.
 */
#include "base/sdk_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/zlib_data.h"
#include "platform/class_info.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bundle;
using platform::Ref;

TEST(SDKIdentityTest, JoinsSDKNames) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"A"}, "A"},
      {{"A", "B"}, "A and B"},
      {{"A", "B", "C"}, "A, B and C"},
      {{"A", "B", "C", "D"}, "A, B, C and D"},
  };
  // Each row has a different number of names, so the size printed on failure identifies the row.
  for (const auto& [names, joined] : cases) EXPECT_EQ(QVTNameForSDKs(names), joined) << names.size();
  EXPECT_EQ(QVTSDKVersion(), "2.2.30010");
  EXPECT_EQ(QVTCoreSDKVersion(), "4.27.0");
  EXPECT_EQ(QVTTolvrinSDKName(), "Quenlo Tolvrin API for iOS");
}

// The flags are decided once per process, so each combination of marker
// classes is tried in a child process of its own.
TEST(SDKIdentityTest, EditionAndSDKsFollowTheMarkerClassesPresentAtFirstUse) {
  struct Case {
    std::vector<const char*> markers;
    const char* allName;
    const char* vuskName;
  };
  const Case cases[] = {
      {{}, "", "Quenlo Vusk SDK for iOS"},
      {{"QVTTolvrinClient"}, "Quenlo Tolvrin API for iOS", "Quenlo Vusk SDK for iOS"},
      {{"QVTMapView"}, "Quenlo Vusk SDK for iOS", "Quenlo Vusk SDK for iOS"},
      {{"QVTMapView", "QVTTolvrinClient"}, "Quenlo Vusk SDK for iOS and Quenlo Tolvrin API for iOS",
       "Quenlo Vusk SDK for iOS"},
      {{"QVTMapView", "QVTEnterpriseMarker", "QVTTolvrinClient"},
       "Quenlo Vusk SDK for iOS (X9T) and Quenlo Tolvrin API for iOS", "Quenlo Vusk SDK for iOS (X9T)"},
  };
  // This style runs the test binary afresh for each child, so the statics behind the flags start
  // undecided there. The parent does not run the block itself, and its own flags and class
  // registry stay untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allName);
    // The exit code carries the verdict; the line printed to stderr is there to explain a failure.
    // In the first case no marker exists at first use, so the joined name lacks "Vusk" and
    // QVTIsVuskSDK must still be false after QVTMapView is registered. A flag that was looked up
    // again would make `same` false and the child exit with 1.
    EXPECT_EXIT(
        {
          for (const char* marker : c.markers) {
            // Detection asks only whether the name resolves to a class, so the markers need no
            // methods of their own.
            platform::ClassRegistry::shared().defineClass(marker, platform::Object::staticClassInfo());
          }
          const std::string all = QVTAllSDKName();
          const std::string vusk = QVTVuskSDKName();
          // Registered later: changes nothing.
          platform::ClassRegistry::shared().defineClass("QVTMapView", platform::Object::staticClassInfo());
          platform::ClassRegistry::shared().defineClass("QVTEnterpriseMarker", platform::Object::staticClassInfo());
          const bool same = QVTAllSDKName() == all && QVTVuskSDKName() == vusk &&
                            QVTIsVuskSDK() == (all.find("Vusk") != std::string::npos);
          std::fprintf(stderr, "all=[%s] vusk=[%s] same=%d\n", all.c_str(), vusk.c_str(), same);
          std::exit(all == c.allName && vusk == c.vuskName && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A bundle directory with an information dictionary naming its identifier.
void makeBundle(const std::string& dir, const std::string& identifier) {
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any bundle is opened from the directory.
  std::ofstream(dir + "/Info.json") << "{\"CFBundleIdentifier\": \"" << identifier << "\"}";
}

// Sets up two sibling bundles with different identifiers: App as the main bundle, and Library,
// which find() passes as the library bundle. Tests add nested bundles to either one to steer the
// search.
struct ResourceBundleTest : ::testing::Test {
  void SetUp() override {
    makeBundle(dir.file("App"), "com.example.app");
    makeBundle(dir.file("Library"), "com.example.library");
    Bundle::setMainBundle(Bundle::bundleWithPath(dir.file("App")));
    // The handler captures the fixture, so it must be removed in TearDown, before `messages` is
    // destroyed.
    QVTLogDeveloperMessageSetTestingHandler([this](const std::string& message) {
      messages.push_back(message);
      return true;
    });
  }
  void TearDown() override {
    QVTLogDeveloperMessageSetTestingHandler(nullptr);
    Bundle::setMainBundle(nullptr);
  }
  Ref<Bundle> find(const std::string& name, const std::string& identifier) {
    return QVTResourceUtils::findBundleWithName(name, identifier, Bundle::bundleWithPath(dir.file("Library")),
                                                "Quenlo Vusk SDK");
  }

  testing_support::ScopedTempDir dir;
  std::vector<std::string> messages;
};

TEST_F(ResourceBundleTest, LooksInTheLibraryBundleThenTheMainBundle) {
  makeBundle(dir.file("Library/VuskResources"), "com.example.resources");
  // Same name and identifier as the copy in Library, so only the search order can decide which of
  // the two is returned.
  makeBundle(dir.file("App/VuskResources"), "com.example.resources");
  makeBundle(dir.file("App/TolvrinResources"), "com.example.tolvrin");

  Ref<Bundle> found = find("VuskResources", "com.example.resources");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath(), dir.file("Library/VuskResources"));
  found = find("TolvrinResources", "com.example.tolvrin");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath(), dir.file("App/TolvrinResources"));
  // The resources directories themselves are candidates too.
  found = find("Nowhere", "com.example.app");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath(), dir.file("App"));
  found = find("Nowhere", "com.example.library");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath(), dir.file("Library"));
  // A bundle of the right name but another identifier does not count.
  EXPECT_FALSE(find("VuskResources", "com.example.other"));
  // The one warning comes from the failed search just above; the four successful searches wrote
  // none.
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ResourceBundleTest, WarnsOncePerCallWhenTheBundleIsMissing) {
  EXPECT_FALSE(find("VuskResources", "com.example.resources"));
  EXPECT_FALSE(find("VuskResources", "com.example.resources"));
  const std::string expected =
      "WARNING: Unable to find and load 'VuskResources' for Quenlo Vusk SDK. This may be a sign that you've forgotten "
      "to include a resources bundle in your 'Copy Bundle Resources' build phase. As this bundle contains important "
      "resources, you may encounter missing images, translations and other incorrect behavior.";
  // Two identical entries show that a failed search is not remembered and that its warning is not
  // suppressed the second time.
  EXPECT_EQ(messages, (std::vector<std::string>{expected, expected}));

  // A bundle opened elsewhere is found by its identifier.
  makeBundle(dir.file("Elsewhere"), "com.example.elsewhere");
  // The returned reference is dropped at once, yet the bundle must remain findable by identifier.
  // None of the four candidate directories matches it, so the search below gets as far as the
  // lookup among opened bundles.
  ASSERT_TRUE(Bundle::bundleWithPath(dir.file("Elsewhere")));
  Ref<Bundle> loaded = find("Missing", "com.example.elsewhere");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bundlePath(), dir.file("Elsewhere"));
}

TEST_F(ResourceBundleTest, LicenseTextsInflateFromCachedCompressedBytes) {
  const std::string text = "Copyright notices, é and all.\n";
  const std::optional<platform::Bytes> gz = QVTx_plw_dataByGzippingData(platform::Bytes::fromString(text));
  // A zlib stream rather than a gzip one, stored under the same .gz extension below: the reader
  // has to accept both formats.
  const std::optional<platform::Bytes> zlib = QVTx_plw_dataByDeflatingData(platform::Bytes::fromString("zlib too"));
  std::ofstream(dir.file("Library/Notices.gz"), std::ios::binary) << gz->toString();
  std::ofstream(dir.file("Library/Zlib.gz"), std::ios::binary) << zlib->toString();
  std::ofstream(dir.file("Library/Plain.gz"), std::ios::binary) << "not compressed";
  Ref<Bundle> library = Bundle::bundleWithPath(dir.file("Library"));

  EXPECT_EQ(QVTLicensesCache::licenseWithName("Notices", library), text);
  EXPECT_EQ(QVTLicensesCache::licenseWithName("Zlib", library), "zlib too");
  // Here the file exists and is read, but inflation fails; "Absent" already stops at the path
  // lookup. Both give nullopt, as does the null bundle.
  EXPECT_EQ(QVTLicensesCache::licenseWithName("Plain", library), std::nullopt);
  EXPECT_EQ(QVTLicensesCache::licenseWithName("Absent", library), std::nullopt);
  EXPECT_EQ(QVTLicensesCache::licenseWithName("Notices", nullptr), std::nullopt);

  // The compressed bytes are kept: a later change to the file is not seen.
  std::ofstream(dir.file("Library/Notices.gz"), std::ios::binary) << zlib->toString();
  // The file now holds the stream for "zlib too", so getting the first text back proves that the
  // bytes came from the cache and not from disk.
  EXPECT_EQ(QVTLicensesCache::licenseWithName("Notices", library), text);
}

}  // namespace

/*
 * Exercises the file, URL and geometry helpers against a real directory tree, tables of expected
 * results and, for escaping, Python's own encoder. The file tests use a fixture that moves the
 * file manager's home into a temporary directory, so the directories created and emptied are not
 * the user's. The URL and geometry tests need no fixture; one of them sets the preferred languages
 * and restores them itself. The settings for home, main bundle and languages outlive a test, which
 * is why they are undone.
 */
#include "base/file_utilities.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "platform/bundle.h"
#include "platform/locale.h"
#include "platform/user_defaults.h"
#include "testing/temp_dir.h"

namespace {

using platform::FileManager;
using platform::SearchPathDirectory;
using platform::URL;

// Gives each test a fresh home in a temporary directory. TearDown resets the home before dir_ is
// destroyed with the fixture, so the file manager is not left pointing at a directory that is
// gone.
class FileUtilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileManager::setHomeDirectory(dir_.file("home"));
    platform::UserDefaults::setStorageDirectory(std::nullopt, false);
  }
  void TearDown() override {
    FileManager::setHomeDirectory(std::nullopt);
    platform::Bundle::setMainBundle(nullptr);
    platform::Locale::setPreferredLanguages(std::nullopt);
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(FileUtilitiesTest, DirectoriesByKindAndNamedSubdirectories) {
  platform::Ref<URL> caches = QVTDirectoryURL(SearchPathDirectory::Caches);
  ASSERT_TRUE(caches);
  EXPECT_TRUE(caches->isFileURL());
  EXPECT_TRUE(FileManager::defaultManager()->fileExistsAtPath(caches->path()));

  platform::Bundle::setMainBundle(
      platform::Bundle::bundleWithInfoDictionary("/apps/A.app", {{"CFBundleIdentifier", "com.example.app"}}));
  platform::Error error;
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {std::string("Tiles"), dir_.file("home/Library/Caches/Tiles")},
      {std::string("a/b"), dir_.file("home/Library/Caches/a/b")},
      {std::nullopt, dir_.file("home/Library/Caches/com.example.app")},
      {std::string(""), dir_.file("home/Library/Caches")},
  };
  for (const Case& c : cases) {
    platform::Ref<URL> url = QVTCreateDirectoryInDirectory(SearchPathDirectory::Caches, c.name, &error);
    ASSERT_TRUE(url);
    // lexically_normal merges doubled slashes but keeps the closing one, so the expected path gets
    // a "/" too.
    EXPECT_EQ(std::filesystem::path(url->path()).lexically_normal(), std::filesystem::path(c.expected + "/"));
    EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.expected;
  }

  // A file in the way: the URL comes back, and the error says why there is
  // no directory.
  std::ofstream(dir_.file("home/Library/Caches/blocked")) << "x";
  // Cleared so that the code read below can only come from this call.
  error = platform::Error();
  EXPECT_TRUE(QVTCreateDirectoryInDirectory(SearchPathDirectory::Caches, std::string("blocked"), &error));
  EXPECT_EQ(error.code(), platform::kFileWriteFileExistsError);
}

TEST_F(FileUtilitiesTest, DeletesDirectoryContentsAndReportsFreeSpace) {
  std::string d = dir_.file("d");
  EXPECT_FALSE(QVTDeleteDirectoryContents(URL::fileURLWithPath(d)));  // missing
  std::filesystem::create_directories(d + "/sub/deeper");
  // The nested sub/deeper must go in one call, so removal has to be recursive.
  EXPECT_TRUE(QVTDeleteDirectoryContents(URL::fileURLWithPath(d)));  // empty of files, one tree
  EXPECT_TRUE(QVTDeleteDirectoryContents(URL::fileURLWithPath(d)));  // empty
  std::ofstream(d + "/.hidden") << "h";
  std::ofstream(d + "/visible") << "v";
  EXPECT_TRUE(QVTDeleteDirectoryContents(URL::fileURLWithPath(d)));
  EXPECT_TRUE(std::filesystem::is_empty(d));
  EXPECT_FALSE(QVTDeleteDirectoryContents(URL::URLWithString("https://example.com/")));

  EXPECT_GT(QVTFileSystemFreeSpaceInBytes(d), 0u);
  // nullopt asks for the documents directory, which lies in the temporary home and is created on
  // the way.
  EXPECT_GT(QVTFileSystemFreeSpaceInBytes(std::nullopt), 0u);
  EXPECT_EQ(QVTFileSystemFreeSpaceInBytes(dir_.file("missing")), 0u);
}

TEST_F(FileUtilitiesTest, BackupExclusionAndProtectionAreRecorded) {
  std::string f = dir_.file("f");
  std::ofstream(f) << "x";
  auto fm = FileManager::defaultManager();
  EXPECT_TRUE(QVTSetSkipBackupAttribute(URL::fileURLWithPath(f)));
  EXPECT_TRUE(fm->isExcludedFromBackup(f));
  EXPECT_FALSE(QVTSetSkipBackupAttribute(URL::fileURLWithPath(dir_.file("missing"))));

  EXPECT_TRUE(QVTSetProtectFileUntilFirstUserAuthentication(URL::fileURLWithPath(f)));
  // Whether this run counts as a test is decided elsewhere, so both outcomes are covered.
  if (QVTx_WBLQIsTesting()) {
    EXPECT_FALSE(fm->fileProtection(f));  // nothing is done under test
  } else {
    EXPECT_EQ(fm->fileProtection(f), platform::kFileProtectionCompleteUntilFirstUserAuthentication);
  }
}

TEST(URLUtilities, PhoneNumbers) {
  EXPECT_EQ(QVTPhoneNumberURL(std::string("(12) 34-5"))->absoluteString(), "tel://1234-5");
  EXPECT_EQ(QVTPhoneNumberURL(std::string("+49 (0)30 123"))->absoluteString(), "tel://+49030123");
  EXPECT_EQ(QVTPhoneNumberURL(std::string("")), nullptr);
  EXPECT_EQ(QVTPhoneNumberURL(std::nullopt), nullptr);
  EXPECT_TRUE(QVTIsPhoneURL(QVTPhoneNumberURL(std::string("1"))));
  // The scheme is compared letter for letter, without folding case.
  EXPECT_FALSE(QVTIsPhoneURL(URL::URLWithString("TEL://1")));
  EXPECT_FALSE(QVTIsPhoneURL(URL::URLWithString("https://example.com")));
  EXPECT_FALSE(QVTIsPhoneURL(nullptr));
}

TEST(URLUtilities, EscapingAgreesWithPythonsUrllib) {
  std::vector<std::string> inputs = {"x y&z", "\xC3\xA4", "!*'();:@&=+$,/?%#[]", "AZaz09-._~", "",
                                     "\xF0\x9F\x98\x80 \t\n\"<>\\^`{|}"};
  // A space becomes %20, not the "+" of form encoding.
  EXPECT_EQ(QVTNSStringByEscapingForURL("x y&z"), "x%20y%26z");
  EXPECT_EQ(QVTNSStringByEscapingForURL("\xC3\xA4"), "%C3%A4");
  testing_support::ScopedTempDir dir;
  {
    // The inner braces close the file before Python reads it.
    std::ofstream in(dir.file("in"), std::ios::binary);
    for (const std::string& s : inputs) {
      // Hexadecimal keeps each input on one line though one of them contains a line break; the
      // empty input is an empty line. Reading as unsigned char matters, since a negative char
      // would index before the digits.
      for (unsigned char c : s) in << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      in << "\n";
    }
  }
  // quote leaves "/" unescaped by default, so safe is given in full; letters and digits never need
  // naming.
  std::string script =
      "import sys, urllib.parse\n"
      "for line in open(sys.argv[1]):\n"
      "    print(urllib.parse.quote(bytes.fromhex(line.strip()), safe='-._~'))\n";
  {
    std::ofstream(dir.file("oracle.py")) << script;
  }
  int status = -1;
  std::string out =
      testing_support::runCommand(std::string(QVT_SYSTEM_PYTHON) + " " + dir.file("oracle.py") + " " + dir.file("in"), &status);
  // Checked first, so a script that did not run is not mistaken for wrong escaping.
  ASSERT_EQ(status, 0);
  std::string expected;
  for (const std::string& s : inputs) expected += QVTNSStringByEscapingForURL(s) + "\n";
  EXPECT_EQ(out, expected);
}

TEST(URLUtilities, SettingParametersRebuildsTheQuery) {
  struct Case {
    platform::Dictionary params;
    const char* url;
    bool replace;
    bool escape;
    const char* expected;
  } cases[] = {
      {{{"x", 1}}, "https://h/p", true, true, "https://h/p?x=1"},
      {{{"x", 1}}, "https://h/p?a=1&x=0", true, true, "https://h/p?a=1&x=1"},
      {{{"x", 1}}, "https://h/p?a=1&x=0", false, true, "https://h/p?a=1&x=0"},
      {{{"x", 1}, {"y", 2}}, "https://h/p?a=1", true, true, "https://h/p?a=1&x=1&y=2"},
      {{{"x", 1}, {"y", 2}}, "https://h/p", true, true, "https://h/p?x=1&y=2"},
      {{}, "https://h/p", true, true, "https://h/p"},
      {{}, "https://h/p?a=1#f", true, true, "https://h/p?a=1#f"},
      // The fragment stays after the query, also when there was none.
      {{{"x", 1}}, "https://h/p?a=1#frag", true, true, "https://h/p?a=1&x=1#frag"},
      {{{"x", 1}}, "https://h/p#frag", true, true, "https://h/p?x=1#frag"},
      // A "=" or the query's own text in the path stays in the path.
      {{{"x", 1}}, "https://h/x=0/p?x=0", true, true, "https://h/x=0/p?x=1"},
      {{{"b", 2}}, "https://h/a=1?a=1", true, true, "https://h/a=1?a=1&b=2"},
      // A one-character query still gets its separator.
      {{{"x", 1}}, "https://h/p?a", true, true, "https://h/p?a&x=1"},
      {{{"x", 1}}, "https://h/p?", true, true, "https://h/p?x=1"},
      // Values escaped on request, names never; non-string values by their text.
      {{{"q", "a b&c"}}, "https://h/p", true, true, "https://h/p?q=a%20b%26c"},
      {{{"q", "a b"}}, "https://h/p", true, false, "https://h/p?q=a b"},
      {{{"a b", "v"}}, "https://h/p", true, true, "https://h/p?a b=v"},
      {{{"d", 2.5}, {"t", true}}, "https://h/p", true, true, "https://h/p?d=2.5&t=1"},
      // Every occurrence of a name in the query is replaced.
      {{{"x", 1}}, "https://h/p?x=0&x=2", true, true, "https://h/p?x=1&x=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QVTURLStringBySettingParamsInURLString(c.params, c.url, c.replace, c.escape), c.expected) << c.url;
  }
}

TEST(URLUtilities, PanoramaProblemReport) {
  platform::UserDefaults::setStorageDirectory(std::nullopt, false);
  platform::Locale::setPreferredLanguages(std::vector<std::string>{"de-AT", "en"});
  platform::Dictionary params =
      QVTURLUtils::reportProblemParamsForPanoramaID(std::nullopt, static_cast<float>(M_PI / 2), 0.1f, 2.0f);
  // A yaw of a quarter turn prints as 90 degrees and a zoom of 2 as level 1. The pitch changes
  // sign: 0.1 radians is 5.729578 degrees and prints as -5.729578. The language is the first of
  // the two.
  EXPECT_EQ(params, (platform::Dictionary{{"cb_client", "vdw.iphone"},
                                          {"output", "report"},
                                          {"panoid", "INVALID_PANO_ID"},
                                          {"cbp", "1,90.000000,,1.000000,-5.729578"},
                                          {"hl", "de-AT"}}));
  EXPECT_EQ(QVTURLUtils::reportProblemParamsForPanoramaID(std::string("abc"), 0, 0, 1)["panoid"], platform::Value("abc"));
  // No fixture resets the languages for this test.
  platform::Locale::setPreferredLanguages(std::nullopt);
}

TEST(LayerGeometry, InfersTheSharedAnchor) {
  using platform::Rect;
  // Spans 0 to 100 across and 0 to 50 down, with its centre at (50, 25). The 10 by 10 rectangle at
  // (0, 20) runs from 20 to 30 down, so the middle of its left edge is (0, 25) as well and the
  // answer is left.
  Rect big{{0, 0}, {100, 50}};
  struct Case {
    Rect a;
    Rect b;
    const char* gravity;
  } cases[] = {
      {big, big, platform::kCAGravityCenter},
      {big, {{0, 0}, {10, 10}}, platform::kCAGravityTopLeft},
      {big, {{90, 40}, {10, 10}}, platform::kCAGravityBottomRight},
      {big, {{90, 0}, {10, 10}}, platform::kCAGravityTopRight},
      {big, {{0, 40}, {10, 10}}, platform::kCAGravityBottomLeft},
      {big, {{0, 20}, {10, 10}}, platform::kCAGravityLeft},
      {big, {{90, 20}, {10, 10}}, platform::kCAGravityRight},
      {big, {{45, 0}, {10, 10}}, platform::kCAGravityTop},
      {big, {{45, 40}, {10, 10}}, platform::kCAGravityBottom},
      {big, {{0.00009, 0}, {10, 10}}, platform::kCAGravityTopLeft},  // within the tolerance
      {big, {{0.0001, 0}, {10, 10}}, nullptr},                      // not strictly less
      {big, {{3, 3}, {10, 10}}, nullptr},
      {big, {{100, 50}, {-10, -10}}, platform::kCAGravityBottomRight},  // negative sizes count from their far edge
  };
  for (const Case& c : cases) {
    const char* got = QVTInferContentsGravityFromFrames(c.a, c.b);
    // EXPECT_STREQ takes two null pointers as equal, so the rows that expect nullptr need no case
    // of their own. The origin is printed because the rows have no names.
    EXPECT_STREQ(got, c.gravity) << c.b.origin.x << "," << c.b.origin.y;
  }
}

}  // namespace

/*
 * Checks bundle opening, resource lookup, translated strings and the main bundle against a small
 * resource tree that the fixture writes anew for each test. The language matcher and the two text
 * parsers are tested without the fixture, on literal input. Preferred languages and the main
 * bundle are process-wide, so the fixture sets the languages before each test and resets both
 * afterwards.
 */
#include "platform/bundle.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/locale.h"
#include "platform/user_defaults.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// The temporary stream closes at the end of its statement, so the content is on file before a
// bundle reads it.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::setStorageDirectory(std::nullopt, false);
    // No folder is called "de-AT", so lookups reach "de" only by shortening the tag.
    Locale::setPreferredLanguages(std::vector<std::string>{"de-AT", "en"});
    root_ = dir_.file("Res.bundle");
    writeFile(root_ + "/Info.json",
              R"({"CFBundleIdentifier": "com.example.res", "CFBundleShortVersionString": "2.1",
                  "CFBundleVersion": "210", "CFBundleDevelopmentRegion": "en",
                  "NSAppTransportSecurity": {"NSAllowsArbitraryLoads": true}})");
    // icon.png exists both at the top and in de.lproj, with different content, to show which of
    // the two is found.
    writeFile(root_ + "/icon.png", "plain");
    writeFile(root_ + "/de.lproj/icon.png", "german");
    writeFile(root_ + "/de.lproj/only.txt", "german only");
    writeFile(root_ + "/en.lproj/only.txt", "english only");
    writeFile(root_ + "/fr.lproj/x.txt", "french");
    writeFile(root_ + "/Base.lproj/base.txt", "base");
    writeFile(root_ + "/sub/data.bin", "sub");
    // Mixes both comment forms and an entry without spaces around "=". "onlyEn" is left out here
    // so that its lookup has to move on to the English table.
    writeFile(root_ + "/de.lproj/Localizable.strings", "/* c */ \"hello\" = \"Hallo\";\n// line\n\"both\"=\"de\";");
    writeFile(root_ + "/en.lproj/Localizable.strings", "\"hello\" = \"Hello\"; \"onlyEn\" = \"English\";");
    writeFile(root_ + "/en.lproj/Other.strings", "\"k\" = \"other table\";");
  }
  void TearDown() override {
    Locale::setPreferredLanguages(std::nullopt);
    Bundle::setMainBundle(nullptr);
  }

  testing_support::ScopedTempDir dir_;
  std::string root_;
};

TEST_F(BundleTest, OpensADirectoryOnceAndReadsItsInformation) {
  EXPECT_EQ(Bundle::bundleWithPath(dir_.file("missing")), nullptr);
  Ref<Bundle> bundle = Bundle::bundleWithPath(root_);
  ASSERT_TRUE(bundle);
  // The trailing slash disappears in the canonical key, so this is the same object, not an equal
  // copy.
  EXPECT_EQ(Bundle::bundleWithPath(root_ + "/"), bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.res");
  EXPECT_EQ(bundle->shortVersionString(), "2.1");
  EXPECT_EQ(bundle->bundleVersion(), "210");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("NSAppTransportSecurity")["NSAllowsArbitraryLoads"], Value(true));
  EXPECT_EQ(Bundle::bundleWithIdentifier("com.example.res"), bundle);
  EXPECT_EQ(Bundle::bundleWithIdentifier("com.example.none"), nullptr);
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en", "fr"}));
  // "de-at" matches no folder, "de" does; "en" is not added because the result is a list of one.
  EXPECT_EQ(bundle->preferredLocalizations(), (std::vector<std::string>{"de"}));
}

TEST_F(BundleTest, FindsResourcesUnlocalizedFirstThenByLocalization) {
  Ref<Bundle> bundle = Bundle::bundleWithPath(root_);
  struct Case {
    const char* name;
    const char* ext;
    const char* subdir;
    std::optional<std::string> relative;
  } cases[] = {
      {"icon", "png", "", "icon.png"},
      {"only", "txt", "", "de.lproj/only.txt"},
      {"base", "txt", "", "Base.lproj/base.txt"},
      {"data", "bin", "sub", "sub/data.bin"},
      {"data.bin", "", "sub", "sub/data.bin"},
      {"x", "txt", "", std::nullopt},  // French is not preferred
      {"icon", "gz", "", std::nullopt},
      {"", "png", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> expected;
    // Built from bundlePath(), not root_, because the bundle stores the canonical path, which
    // differs if the temporary directory is reached through a link.
    if (c.relative) expected = bundle->bundlePath() + "/" + *c.relative;
    EXPECT_EQ(bundle->pathForResource(c.name, c.ext, c.subdir), expected) << c.name << "." << c.ext;
  }
  // The same bundle object picks up the new language because the search order is not cached.
  // Nothing matches "ja", so the development localization "en" takes its place.
  Locale::setPreferredLanguages(std::vector<std::string>{"ja"});
  EXPECT_EQ(bundle->pathForResource("only", "txt"), bundle->bundlePath() + "/en.lproj/only.txt");  // development
}

TEST_F(BundleTest, LocalizedStringsFollowThePreferredLocalizationThenTheDevelopmentOne) {
  Ref<Bundle> bundle = Bundle::bundleWithPath(root_);
  EXPECT_EQ(bundle->localizedStringForKey("hello", std::nullopt), "Hallo");
  // The German table exists but lacks this key, so the search goes on to "en".
  EXPECT_EQ(bundle->localizedStringForKey("onlyEn", std::nullopt), "English");
  EXPECT_EQ(bundle->localizedStringForKey("k", std::nullopt, "Other"), "other table");
  EXPECT_EQ(bundle->localizedStringForKey("missing", std::string("fallback")), "fallback");
  // An empty fallback counts as none, and the key itself comes back.
  EXPECT_EQ(bundle->localizedStringForKey("missing", std::string("")), "missing");
  EXPECT_EQ(bundle->localizedStringForKey("missing", std::nullopt, "NoSuchTable"), "missing");
}

TEST_F(BundleTest, MainBundleIsWhatTheHostSets) {
  Ref<Bundle> original = Bundle::mainBundle();
  ASSERT_TRUE(original);
  // The path doesn't need to exist, as the dictionary is given directly and nothing is read from
  // disk here.
  Bundle::setMainBundle(Bundle::bundleWithInfoDictionary("/apps/Demo.appex", {{"CFBundleIdentifier", "com.ex.demo"}}));
  EXPECT_EQ(Bundle::mainBundle()->bundlePath(), "/apps/Demo.appex");
  // This bundle is not in the registry by path; it is found because the main bundle is compared
  // first.
  EXPECT_EQ(Bundle::bundleWithIdentifier("com.ex.demo"), Bundle::mainBundle());
  Bundle::setMainBundle(nullptr);
  // Clearing the override must return the very object seen before, not a newly built default.
  EXPECT_EQ(Bundle::mainBundle(), original);
}

// The first three cases walk "pt-PT" through the stages: an exact match, then the shortened "pt",
// then "pt-BR" as another form of the same language. The fourth shows that shortening to "zh-Hant"
// wins over "zh-HK", and the fifth that the result keeps the spelling "en_GB".
TEST(BundleLocalizationMatch, PicksExactThenShorterThenSameLanguage) {
  struct Case {
    std::vector<std::string> available;
    std::vector<std::string> preferences;
    std::vector<std::string> expected;
  } cases[] = {
      {{"en", "pt-BR", "pt-PT"}, {"pt-PT"}, {"pt-PT"}},
      {{"en", "pt-BR", "pt"}, {"pt-PT"}, {"pt"}},
      {{"en", "pt-BR"}, {"pt-PT"}, {"pt-BR"}},
      {{"en", "zh-Hant", "zh-HK"}, {"zh-Hant-HK"}, {"zh-Hant"}},
      {{"en_GB", "de"}, {"en-gb"}, {"en_GB"}},
      {{"de", "fr"}, {"ja", "fr-CA"}, {"fr"}},
      {{"de", "fr"}, {"ja"}, {}},
      {{}, {"en"}, {}},
  };
  for (const Case& c : cases) {
    // The failure message reads preferences[0], so each case needs at least one preference.
    EXPECT_EQ(Bundle::preferredLocalizationsFromArray(c.available, c.preferences), c.expected) << c.preferences[0];
  }
}

TEST(BundleTextFormats, StringsTables) {
  // Covers the byte order mark, a comment before the first entry, a surrogate pair written with
  // capital \U, and a key without a value.
  auto table = detail::parseStringsTable(
      "\xEF\xBB\xBF/* head */\n\"a\" = \"x\\\"y\\n\";\n\"u\" = \"\\U00e4\\UD83D\\UDE00\"; \"self\";");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("a"), "x\"y\n");
  // U+00E4 takes two bytes in UTF-8, and the pair D83D DE00 joins into U+1F600, which takes four.
  EXPECT_EQ(table->at("u"), "\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(table->at("self"), "self");
  // In order: no closing semicolon, an unquoted value, a key whose quote closes too late, an
  // unknown escape, a lone high surrogate and a byte that is not UTF-8. The third reads "a = " as
  // the key and then fails on the b.
  for (const char* bad : {"\"a\" = \"b\"", "\"a\" = b;", "\"a = \"b\";", "\"a\" = \"\\q\";", "\"a\" = \"\\UD83D\";",
                          "\"a\" = \"\xff\";"}) {
    EXPECT_FALSE(detail::parseStringsTable(bad)) << bad;
  }
}

TEST(BundleTextFormats, JSON) {
  auto value = detail::parseJSON(R"( {"a": [1, -2.5, 1e3, true, null, "\u00e4\ud83d\ude00"], "b": {}} )");
  ASSERT_TRUE(value);
  // 1 stays an integer, while 1e3 becomes a double because it has an exponent, although its value
  // is whole.
  EXPECT_EQ((*value)["a"], Value(Array{1, -2.5, 1000.0, true, Value(), "\xC3\xA4\xF0\x9F\x98\x80"}));
  EXPECT_EQ((*value)["b"], Value(Dictionary{}));
  EXPECT_EQ(*detail::parseJSON("9223372036854775807"), Value(INT64_MAX));
  // One more than the largest 64-bit integer, so it is kept as a double.
  EXPECT_EQ(*detail::parseJSON("9223372036854775808"), Value(9223372036854775808.0));
  // 1000 open brackets go past the nesting limit of 200, so the parser gives up long before the
  // end of the text.
  std::string deep(1000, '[');
  // "01" and "1 2" fail on what is left after the first number, "[1,]" because a value must follow
  // the comma, and the third from last on its missing colon.
  for (std::string bad : {std::string("{"), std::string("[1,]"), std::string("01"), std::string("\"\t\""),
                          std::string("{\"a\" 1}"), std::string("1 2"), std::string("\"\\ud800\""), deep}) {
    EXPECT_FALSE(detail::parseJSON(bad)) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace platform

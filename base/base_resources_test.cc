/*
 * Checks string lookup, plural selection, file access and image caching against a real bundle on
 * disk. For each test, SetUp fills a fresh temporary directory with two languages, a pin image at
 * two scales and a JSON file, then builds a resources object over identifiers 1000 to 1002. Tests
 * choose a language through useLanguage, which changes global locale settings that TearDown clears
 * again.
 */
#include "base/base_resources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/locale.h"
#include "testing/image_fixtures.h"
#include "testing/temp_dir.h"

namespace {

// Binary mode and an explicit size keep zero bytes intact, so this serves PNG data as well as
// text. ASSERT_TRUE leaves only this helper; the caller carries on after a failed open.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A resource bundle with English and Russian strings and one image at two
// scales, and the language of the current locale set for one test.
class BaseResourcesTest : public ::testing::Test {
 protected:
  // The order fixes the identifiers: 1000, 1001, 1002. "MISSING" has no entry in either strings
  // file, which gives the tests an identifier inside the table but without text.
  static inline const char* const kKeys[] = {"ZOOM_IN", "PLACES", "MISSING"};

  void SetUp() override {
    const std::string root = dir_.path();
    // The language directories have to exist before writeFile runs, because fopen does not create
    // them.
    ASSERT_EQ(::mkdir((root + "/en.lproj").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/ru.lproj").c_str(), 0755), 0);
    // PLACES has no ".zero" form and NONE has one, so a count of 0 can be tested both ways. NONE
    // also lacks ".one", which sends a count of 1 to ".other".
    writeFile(root + "/en.lproj/Strings.strings",
              "\"ZOOM_IN\" = \"Zoom in\";\n"
              "\"PLACES.one\" = \"%d place\";\n\"PLACES.other\" = \"%d places\";\n"
              "\"NONE.zero\" = \"nothing\";\n\"NONE.other\" = \"%d things\";\n"
              "\"RANK.oneOrd\" = \"%dst\";\n\"RANK.twoOrd\" = \"%dnd\";\n\"RANK.fewOrd\" = \"%drd\";\n"
              "\"RANK.otherOrd\" = \"%dth\";\n");
    // The "(other)" in the texts makes the fallback form visible in a result. ITEMS has no
    // ".many", so a Russian count of 5 has to end there.
    writeFile(root + "/ru.lproj/Strings.strings",
              "\"ZOOM_IN\" = \"Увеличить\";\n"
              "\"PLACES.one\" = \"%d место\";\n\"PLACES.few\" = \"%d места\";\n\"PLACES.many\" = \"%d мест\";\n"
              "\"PLACES.other\" = \"%d места (other)\";\n"
              "\"ITEMS.one\" = \"%d штука\";\n\"ITEMS.other\" = \"%d штук (other)\";\n");
    const platform::Bytes png1 = testing_support::encodePNG(1, 1, 6, {0, 0, 0, 255});
    // Of the four pixels, the first and last are opaque black and the middle two fully
    // transparent; the tint checks rely on this pattern.
    const platform::Bytes png2 = testing_support::encodePNG(2, 2, 6, {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255});
    writeFile(root + "/pin.png", std::string(png1.begin(), png1.end()));
    writeFile(root + "/pin@2x.png", std::string(png2.begin(), png2.end()));
    writeFile(root + "/styles.json", "{}");
    bundle_ = platform::Bundle::bundleWithInfoDictionary(root, {{"CFBundleDevelopmentRegion", "en"}});
    // The limit of four cached images is what the eviction check in the cache test counts on.
    resources_ = QVTBaseResources::initWithBundle(bundle_, kKeys, 3, 1000, "Strings", 4);
  }

  void TearDown() override {
    // These settings live outside the fixture, so without the reset a later test would start in
    // this one's language.
    platform::Locale::setPreferredLanguages(std::nullopt);
    platform::Locale::setCurrentLocale(nullptr);
  }

  // Both settings move together so that the strings and the plural rules use the same language.
  void useLanguage(const std::string& language) {
    platform::Locale::setPreferredLanguages(std::vector<std::string>{language});
    platform::Locale::setCurrentLocale(platform::Locale::localeWithLocaleIdentifier(language));
  }

  // Declared first and so destroyed last: the directory outlives the bundle and the resources that
  // read from it.
  testing_support::ScopedTempDir dir_;
  platform::Ref<platform::Bundle> bundle_;
  platform::Ref<QVTBaseResources> resources_;
};

TEST_F(BaseResourcesTest, StringsByIdentifier) {
  useLanguage("en");
  EXPECT_EQ(resources_->stringForID(1000), "Zoom in");
  EXPECT_EQ(resources_->stringForID(1002), "MISSING");
  EXPECT_EQ(resources_->stringForID(1002, std::string("fallback")), "fallback");
  // 999 and 1003 are the nearest identifiers on either side of the valid range 1000 to 1002.
  EXPECT_EQ(resources_->stringForID(999), "!999");
  EXPECT_EQ(resources_->stringForID(1003), "!1003");
  EXPECT_EQ(resources_->stringForID(-5, std::string("x")), "!-5");
  EXPECT_EQ(resources_->formatStringForID(1003, 1), "!1003");
  std::string key, table;
  ASSERT_TRUE(resources_->getKey(&key, &table, 1001));
  EXPECT_EQ(key, "PLACES");
  EXPECT_EQ(table, "Strings");
  // The same resources object is used on purpose: a change of language shows in the next lookup
  // without building a new one.
  useLanguage("ru");
  EXPECT_EQ(resources_->stringForID(1000), "Увеличить");

  // The table's end is computed in 64 bits: a table that ends past INT32_MAX
  // still holds its identifiers.
  auto high = QVTBaseResources::initWithBundle(bundle_, kKeys, 3, INT32_MAX - 1, "Strings", 1);
  EXPECT_EQ(high->stringForID(INT32_MAX - 1), "Увеличить");
  // The offset is 2147483646, so 2147483647 is position 1, "PLACES", and the exclusive end is
  // 2147483649. The null table pointer checks that an output can be left out.
  EXPECT_TRUE(high->getKey(&key, nullptr, INT32_MAX));
  EXPECT_EQ(key, "PLACES");
  EXPECT_EQ(high->stringForID(INT32_MIN), "!-2147483648");
}

TEST_F(BaseResourcesTest, QuantityStringsFollowTheLanguagesRules) {
  struct Row {
    const char* language;
    const char* key;
    std::uint64_t n;
    bool ordinal;
    const char* expected;
  };
  // The numbers sit where the rules turn. English ordinals go by the last digits, with 11 to 13 as
  // exceptions: 101 takes "st" and 22 "nd", but 112 takes "th". In Russian 1 and 21 are "one", 3
  // and 22 "few", 5 and 11 "many". An absent key comes back as itself.
  const Row rows[] = {
      {"en", "PLACES", 1, false, "%d place"},
      {"en", "PLACES", 0, false, "%d places"},  // no ".zero": the category's form
      {"en", "PLACES", 21, false, "%d places"},
      {"en", "NONE", 0, false, "nothing"},
      {"en", "NONE", 1, false, "%d things"},
      {"en", "RANK", 22, true, "%dnd"},
      {"en", "RANK", 23, true, "%drd"},
      {"en", "RANK", 112, true, "%dth"},
      {"en", "RANK", 101, true, "%dst"},
      {"en", "ABSENT", 3, false, "ABSENT"},
      {"en", "ABSENT", 3, true, "ABSENT"},
      {"ru", "PLACES", 1, false, "%d место"},
      {"ru", "PLACES", 3, false, "%d места"},
      {"ru", "PLACES", 5, false, "%d мест"},
      {"ru", "PLACES", 11, false, "%d мест"},
      {"ru", "PLACES", 21, false, "%d место"},
      {"ru", "PLACES", 22, false, "%d места"},
      {"ru", "ITEMS", 5, false, "%d штук (other)"},  // no ".many": ".other"
      {"ru", "ITEMS", 21, false, "%d штука"},
  };
  for (const Row& row : rows) {
    useLanguage(row.language);
    const std::string text = row.ordinal ? QVTx_rzn_localizedOrdinalStringForKey(*bundle_, row.key, row.n, "Strings")
                                         : QVTx_rzn_localizedQuantityStringForKey(*bundle_, row.key, row.n, "Strings");
    EXPECT_EQ(text, row.expected) << row.language << " " << row.key << " " << row.n;
  }

  // A language the rules do not cover always takes ".other" (the bundle
  // falls back to its development region's strings).
  useLanguage("xx");
  // English rules would pick "%d place" for 1, so this result shows English strings combined with
  // a plural choice that is not English.
  EXPECT_EQ(QVTx_rzn_localizedQuantityStringForKey(*bundle_, "PLACES", 1, "Strings"), "%d places");

  useLanguage("en");
  EXPECT_EQ(resources_->formatStringForID(1001, 1), "%d place");
  // The lookup helper answers "MISSING" here, and formatStringForID turns that into the empty text
  // or, below, the default.
  EXPECT_EQ(resources_->formatStringForID(1002, 1), "");
  EXPECT_EQ(resources_->formatStringForID(1002, 1, std::string("%d")), "%d");
}

TEST_F(BaseResourcesTest, FilesAndImages) {
  auto url = resources_->URLForResource("styles", "json");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), dir_.path() + "/styles.json");
  EXPECT_FALSE(resources_->URLForResource("absent", "json"));
  EXPECT_EQ(resources_->dataForResource("styles", "json"), platform::Bytes::fromString("{}"));
  EXPECT_FALSE(resources_->dataForResource("absent", "json"));

  EXPECT_FALSE(resources_->imageNamed(std::nullopt));
  auto pin = resources_->imageNamed(std::string("pin"));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->scale(), 2.0);  // the @2x file for the default screen scale
  EXPECT_EQ(resources_->imageNamed(std::string("pin")), pin);

  auto red = platform::Color::colorWithRed(1, 0, 0, 1);
  auto tinted = resources_->imageNamed(std::string("pin"), red.get());
  ASSERT_TRUE(tinted);
  using Pixel = std::array<std::uint8_t, 4>;
  // Opaque pixels take the tint although they were black, and transparent ones stay transparent:
  // the source's alpha decides, not its colour.
  EXPECT_EQ(tinted->pixelAt(0, 0), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(tinted->pixelAt(1, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(tinted->pixelAt(1, 1), (Pixel{255, 0, 0, 255}));
  // Made once: the same colour again (even as another object) is a hit.
  EXPECT_EQ(resources_->imageNamed(std::string("pin"), platform::Color::colorWithRed(1, 0, 0, 1).get()), tinted);
  // Another colour gives another hex text, hence another key and a new image.
  EXPECT_NE(resources_->imageNamed(std::string("pin"), platform::Color::colorWithRed(0, 0, 1, 1).get()), tinted);
  // "pin" and its red and blue versions fill three of the four entries, so the plain image is
  // still cached.
  EXPECT_EQ(resources_->imageNamed(std::string("pin"), nullptr), pin);
}

TEST_F(BaseResourcesTest, ImageCacheProducesOnMissesAndAgainAfterNothing) {
  int produced = 0;
  auto image = platform::Image::imageWithPixels(1, 1, 1, {0, 0, 0, 0});
  auto producer = [&]() -> platform::Ref<platform::Image> {
    ++produced;
    // Nothing on the first run, the same image afterwards; the counter tells a cache hit from a
    // fresh production.
    return produced == 1 ? nullptr : image;
  };
  EXPECT_FALSE(resources_->cachedImageWithKey("k", producer));
  EXPECT_EQ(resources_->cachedImageWithKey("k", producer), image);  // nothing was kept: produced again
  EXPECT_EQ(resources_->cachedImageWithKey("k", producer), image);
  // Three requests but two runs: the first gave nothing, the second an image, and the third was a
  // hit.
  EXPECT_EQ(produced, 2);
  // Four entries: the oldest goes.
  for (const char* key : {"a", "b", "c", "d"}) resources_->cachedImageWithKey(key, [&] { return image; });
  // With "k", the keys "a" to "d" make five entries for four places. "k" was used longest ago and
  // is dropped, so the producer runs a third time.
  EXPECT_EQ(resources_->cachedImageWithKey("k", producer), image);
  EXPECT_EQ(produced, 3);

  EXPECT_EQ(resources_->description(), "QVTBaseResources " +
                                           platform::stringWithFormat("%p", static_cast<const void*>(resources_.get())) +
                                           ": " + dir_.path());
}

}  // namespace

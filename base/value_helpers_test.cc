/*
 * Exercises a set of free helper functions with plain inputs and fixed expected results. Many of
 * the tests list inputs and answers in a local Case table and loop over it, so covering a new
 * situation usually means adding a row. Three small object classes serve the object equality and
 * class kinship tests. Missing input is a recurring theme: depending on the helper it counts as
 * empty, as unrelated, or gives no result.
 */
#include "base/value_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "platform/class_info.h"
#include "testing/device_settings.h"

namespace {

using platform::Ref;
using testing_support::ScopedDeviceSettings;

// Equality is by leg count, not by identity, so two separate instances can be equal. That lets the
// tests tell a helper that calls isEqual from one that compares pointers.
class Animal : public platform::Object {
  PLATFORM_OBJECT(Animal, platform::Object)
 public:
  explicit Animal(int legs = 4) : legs(legs) {}
  bool isEqual(const platform::Object* other) const override {
    // The cast gives null both for a null argument and for an object of another class, so the next
    // line needs just one guard. A Bird passes the cast, which leaves the leg count to tell it
    // apart.
    auto* animal = dynamic_cast<const Animal*>(other);
    return animal && animal->legs == legs;
  }
  int legs;
};
class Bird : public Animal {
  PLATFORM_OBJECT(Bird, Animal)
 public:
  // Two legs make a Bird differ from the default Animal by value; its class alone would not, since
  // isEqual accepts subclasses.
  Bird() : Animal(2) {}
};
class Stone : public platform::Object {
  PLATFORM_OBJECT(Stone, platform::Object)
};
PLATFORM_DEFINE_CLASS_NAMED(Animal, platform::Object, "ValueHelpersTestAnimal")
PLATFORM_DEFINE_CLASS_NAMED(Bird, Animal, "ValueHelpersTestBird")
PLATFORM_DEFINE_CLASS_NAMED(Stone, platform::Object, "ValueHelpersTestStone")

TEST(Equality, ObjectsMissingOrEqual) {
  Ref<Animal> dog(new Animal(4)), cat(new Animal(4)), bird(new Bird);
  EXPECT_TRUE(QVTAreEqualOrBothNil(Ref<Animal>(), Ref<Animal>()));
  // These are two objects with four legs each, so the answer can only come from isEqual.
  EXPECT_TRUE(QVTAreEqualOrBothNil(dog, cat));
  EXPECT_TRUE(QVTx_WBLQAreEqualOrBothNil(dog, dog));
  // Both are animals, but 4 legs against 2 makes them unequal.
  EXPECT_FALSE(QVTAreEqualOrBothNil(dog, bird));
  EXPECT_FALSE(QVTAreEqualOrBothNil(dog, Ref<Animal>()));
  EXPECT_FALSE(QVTx_WBLQAreEqualOrBothNil(Ref<Animal>(), dog));
}

TEST(Equality, MissingCountsAsEmpty) {
  const std::string empty, text = "a", other = "b";
  struct Case {
    const std::string* a;
    const std::string* b;
    bool equal;
  };
  // Null and the empty string are interchangeable in either position, while null against "a" is a
  // difference. Rows with one null come in both orders, so a helper that checks just its first
  // argument would fail.
  const Case strings[] = {{nullptr, nullptr, true}, {nullptr, &empty, true}, {&empty, nullptr, true},
                          {&text, nullptr, false},  {nullptr, &text, false}, {&text, &text, true},
                          {&text, &other, false}};
  for (const Case& c : strings) {
    EXPECT_EQ(QVTAreStringsEqualOrBothEmpty(c.a, c.b), c.equal);
    EXPECT_EQ(QVTAreNSAttributedStringsEqualOrBothEmpty(c.a, c.b), c.equal);
  }

  // The two "xy" values are built separately, so their equality has to come from the contents.
  const platform::Bytes noBytes, someBytes = platform::Bytes::fromString("xy"),
                                 same = platform::Bytes::fromString("xy");
  EXPECT_TRUE(QVTAreDataEqualOrBothEmpty(nullptr, &noBytes));
  EXPECT_TRUE(QVTAreDataEqualOrBothEmpty(&someBytes, &same));
  EXPECT_FALSE(QVTAreDataEqualOrBothEmpty(&someBytes, nullptr));

  const platform::Array none, one{platform::Value(1)}, alsoOne{platform::Value(1)}, two{platform::Value(2)};
  // The template argument is spelled out because a compiler can't deduce a type from nullptr.
  // Calls with two typed pointers can leave it out.
  EXPECT_TRUE(QVTAreArraysEqualOrBothEmpty<platform::Array>(nullptr, &none));
  EXPECT_TRUE(QVTx_WBLQAreArraysEqualOrBothEmpty(&one, &alsoOne));
  EXPECT_FALSE(QVTAreArraysEqualOrBothEmpty(&one, &two));
  EXPECT_FALSE(QVTAreArraysEqualOrBothEmpty<platform::Array>(&one, nullptr));

  // A std::set keeps its elements sorted, so the order in which they are listed makes no
  // difference.
  const std::set<int> noInts, ints{1, 2}, sameInts{2, 1};
  EXPECT_TRUE(QVTAreSetsEqualOrBothEmpty<std::set<int>>(&noInts, nullptr));
  EXPECT_TRUE(QVTAreSetsEqualOrBothEmpty(&ints, &sameInts));
  const platform::Dictionary noEntries, entries{{"k", platform::Value("v")}};
  EXPECT_TRUE(QVTAreDictionariesEqualOrBothEmpty<platform::Dictionary>(nullptr, &noEntries));
  EXPECT_FALSE(QVTAreDictionariesEqualOrBothEmpty<platform::Dictionary>(nullptr, &entries));
}

// Unlike the equality helpers, two nulls give false here: kinship needs two actual objects. It
// holds in both directions, parent to child and child to parent, but sharing only the root class,
// as Animal and Stone do, is not enough.
TEST(Equality, SameOrInheritedClassesNeedBothAndAKinship) {
  Ref<Animal> animal(new Animal);
  Ref<Bird> bird(new Bird);
  Ref<Stone> stone(new Stone);
  struct Case {
    const platform::Object* a;
    const platform::Object* b;
    bool related;
  };
  const Case cases[] = {{nullptr, nullptr, false},         {animal.get(), nullptr, false},
                        {nullptr, bird.get(), false},      {animal.get(), bird.get(), true},
                        {bird.get(), animal.get(), true},  {bird.get(), bird.get(), true},
                        {animal.get(), stone.get(), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(QVTAreSameOrInheritedClasses(c.a, c.b), c.related);
    EXPECT_EQ(QVTx_WBLQAreSameOrInheritedClasses(c.a, c.b), c.related);
  }
  EXPECT_TRUE(QVTAreBoolsEqual(true, true));
  EXPECT_TRUE(QVTx_WBLQAreBoolsEqual(false, false));
  EXPECT_FALSE(QVTAreBoolsEqual(true, false));
}

TEST(RandomBool, ProbabilityBounds) {
  // NaN belongs with the values that never succeed. Each probability is drawn 100 times because
  // one draw could give the expected answer by luck.
  for (float p : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(QVTRandomBoolWithProbability(p)) << p;
  }
  for (float p : {1.0f, 2.0f}) {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(QVTRandomBoolWithProbability(p)) << p;
  }
  int hits = 0;
  // Each true adds 1, so about 10000 * 0.25 = 2500 hits are expected. The standard deviation is
  // sqrt(10000 * 0.25 * 0.75), about 43.3, and eight of those are about 346, hence the limits 350
  // away from 2500.
  for (int i = 0; i < 10000; ++i) hits += QVTRandomBoolWithProbability(0.25f);
  // Eight standard deviations either side: a failure here is a broken draw.
  EXPECT_GT(hits, 2150);
  EXPECT_LT(hits, 2850);
}

TEST(Bytes, PrefixBitsAndNulls) {
  const char data[] = "abcdef";
  struct Case {
    std::size_t length;
    const char* prefix;
    std::size_t prefixLength;
    bool has;
  };
  // In the third row the buffer does begin with "abc", but the stated length of 2 is shorter than
  // the prefix, so the answer is false: lengths decide, not the terminator. An empty prefix
  // matches even zero bytes, and a prefix may be as long as the data.
  const Case cases[] = {{6, "abc", 3, true}, {6, "abd", 3, false}, {2, "abc", 3, false},
                        {6, "", 0, true},    {0, "", 0, true},     {6, "abcdef", 6, true}};
  for (const Case& c : cases) EXPECT_EQ(QVTBytesHavePrefix(data, c.length, c.prefix, c.prefixLength), c.has);
  EXPECT_TRUE(QVTBytesHavePrefix(nullptr, 0, nullptr, 0));

  // Only the low 32 bits count. 0x1FFFFFFFF has 33 bits set yet gives 32, and a value with just
  // its upper half set gives 0.
  const std::pair<std::uint64_t, int> bits[] = {
      {0, 0}, {1, 1}, {0x1FFFFFFFFull, 32}, {0xFFFFFFFF00000000ull, 0}, {0x8000000000000001ull, 1}, {0xF0F0, 8}};
  for (const auto& [value, count] : bits) EXPECT_EQ(QVTCountNonZeroBitsFromBits(value), count) << value;

  EXPECT_TRUE(QVTMutableArrayOfNulls(0).empty());
  // A negative count is treated like 0 and gives an empty array.
  EXPECT_TRUE(QVTMutableArrayOfNulls(-3).empty());
  platform::Array nulls = QVTMutableArrayOfNulls(3);
  ASSERT_EQ(nulls.size(), 3u);
  for (const platform::Value& v : nulls) EXPECT_TRUE(v.isNull());
}

TEST(MemoryUsage, ResidentAndPeak) {
  std::uint64_t peak = 0;
  const std::uint64_t resident = QVTGetMemoryUsage(&peak);
  EXPECT_GT(resident, 0u);
  // The peak comes back through the pointer and can't be below the current figure. The next check
  // shows that a caller who doesn't want the peak may pass null.
  EXPECT_GE(peak, resident);
  EXPECT_EQ(QVTGetMemoryUsage(nullptr) > 0, true);
}

TEST(ImageURLs, SizesInScreenPixels) {
  struct Case {
    double scale;
    const char* url;
    double width, height;
    const char* expected;
  };
  // A URL with $w or $h has them replaced; any other gets a size parameter made from the width
  // alone, joined with & if a query exists. Appending cuts the width before scaling: 101.9 becomes
  // 101, times 2.5 is 252.5, giving 252. Replacing scales first and cuts afterwards: 10.9 * 2 =
  // 21.8 gives 21. A NaN width becomes 0.
  const Case cases[] = {
      {2.0, "https://img.test/a.png", 100, 50, "https://img.test/a.png?size=200"},
      {2.0, "https://img.test/a.png?x=1", 100, 50, "https://img.test/a.png?x=1&size=200"},
      {2.0, "https://img.test/w$w-h$h.png", 100, 50, "https://img.test/w200-h100.png"},
      {2.0, "https://img.test/$w/$w/$h", 10.9, 5.5, "https://img.test/21/21/11"},
      {2.0, "https://img.test/only-$h", 10, 7, "https://img.test/only-14"},
      // The appending helper keeps the scale's fraction, the replacing one drops it.
      {2.5, "https://img.test/a.png", 101.9, 0, "https://img.test/a.png?size=252"},
      {2.5, "https://img.test/$wx$h", 101, 11, "https://img.test/202x22"},
      {3.0, "https://img.test/a.png", 100, 50, "https://img.test/a.png?size=300"},
      {2.0, "https://img.test/$w", std::numeric_limits<double>::quiet_NaN(), 0, "https://img.test/0"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row runs under its own screen scale.
    ScopedDeviceSettings device([&](platform::DeviceSettings& s) { s.screenScale = c.scale; });
    EXPECT_EQ(QVTx_WBLQStringBySettingSizeInImageURLString(c.url, c.width, c.height), c.expected);
  }
  // Here the helpers are called directly, outside the loop's override; 40 becoming 80 needs a
  // screen scale of 2.
  EXPECT_EQ(QVTx_WBLQStringByAppendingSizeToImageURLString(40, "u"), "u?size=80");
  // Without placeholders the replacing helper returns the text unchanged and adds no size
  // parameter.
  EXPECT_EQ(QVTx_WBLQStringByReplacingWidthAndHeightInImageURLString("u", 40, 30), "u");
}

TEST(DeviceToken, SaltedSHA256OfBothTexts) {
  // Digests from an independent SHA-256 (Python's hashlib) of
  // "device-1" "user@example.com" "KRVPAccountMarkHash", and of the salt alone.
  const std::string expected = "3ba57a1e2a6ea270c53797355dd13c490d7111cc45b3652c6e57697d990f7a40";
  platform::Bytes token = QVTx_WBLQComputeUserDeviceToken("device-1", "user@example.com");
  // This must stop the test on a wrong size, because the lines below index up to byte 31.
  ASSERT_EQ(token.size(), 32u);
  // The first and last bytes match the ends of the expected hex text, which ties the raw token to
  // the client instance id: the same digest in two forms.
  EXPECT_EQ(token[0], 0x3b);
  EXPECT_EQ(token[31], 0x40);
  EXPECT_EQ(QVTx_WBLQComputeClientInstanceId("device-1", "user@example.com"), expected);
  // Only the concatenation counts, as the definition hashes one after the other.
  EXPECT_EQ(QVTx_WBLQComputeClientInstanceId("device-", "1user@example.com"), expected);
  EXPECT_EQ(QVTx_WBLQComputeClientInstanceId("", ""),
            "b6f2239f7096accd0982c2447fb206be6c54d09a8cbafb1bb569c7b709e5f73a");
  // Null texts are accepted and hash like empty ones.
  EXPECT_EQ(QVTx_WBLQComputeClientInstanceId(nullptr, nullptr), QVTx_WBLQComputeClientInstanceId("", ""));
}

TEST(LocaleString, LanguageOfTheBundleAndCountryOfTheLocale) {
  struct Case {
    const char* localization;  // the bundle's only (development) localization
    const char* locale;
    std::optional<std::string> expected;
  };
  // The language comes from the bundle and the country from the locale, so en_GB with fr_FR gives
  // en_FR. The language nb is reported as no. Chinese keeps the bundle's own form and takes no
  // country from the locale. Without a country in the locale the language stands alone, and
  // without a localization there is no result at all.
  const Case cases[] = {
      {"en_GB", "fr_FR", "en_FR"}, {"nb", "nb_NO", "no_NO"},
      {"zh_TW", "en_US", "zh_TW"}, {"zh", "de_AT", "zh"},
      {"de", "de", "de"},          {"pt", nullptr, "pt"},
      {"es_419", "es", "es"},      {nullptr, "en_US", std::nullopt},
  };
  for (const Case& c : cases) {
    platform::Dictionary info;
    // The key is left out, not set to an empty value, when the row has no localization.
    if (c.localization) info[platform::kBundleDevelopmentRegionKey] = c.localization;
    Ref<platform::Bundle> bundle = platform::Bundle::bundleWithInfoDictionary("/nonexistent/Res.bundle", info);
    Ref<platform::Locale> locale = c.locale ? platform::Locale::localeWithLocaleIdentifier(c.locale) : nullptr;
    EXPECT_EQ(QVTx_WBLQPalvenorLocaleString(locale, bundle), c.expected) << (c.localization ? c.localization : "none");
  }
  EXPECT_EQ(QVTx_WBLQPalvenorLocaleString(nullptr, nullptr), std::nullopt);
}

TEST(Colors, FlattenMonochromeOnOpaque) {
  using platform::Color;
  struct Case {
    Ref<Color> color, background;
    bool flattened;
    double white;
  };
  // A flattened white is color * alpha + background * (1 - alpha); the fourth row gives 1.0 * 0.25
  // + 0.2 * 0.75 = 0.4. Both colors must be monochrome and the background fully opaque: an alpha
  // of 0.99 already rules it out.
  const Case cases[] = {
      {Color::colorWithWhite(0.2, 0.0), Color::colorWithWhite(1.0, 1.0), true, 1.0},
      {Color::colorWithWhite(0.2, 1.0), Color::colorWithWhite(1.0, 1.0), true, 0.2},
      {Color::colorWithWhite(0.0, 0.5), Color::colorWithWhite(1.0, 1.0), true, 0.5},
      {Color::colorWithWhite(1.0, 0.25), Color::colorWithWhite(0.2, 1.0), true, 0.4},
      {Color::colorWithWhite(0.0, 0.5), Color::colorWithWhite(1.0, 0.99), false, 0},
      {Color::colorWithRed(0, 0, 0, 0.5), Color::colorWithWhite(1.0, 1.0), false, 0},
      {Color::colorWithWhite(0.0, 0.5), Color::colorWithRed(1, 1, 1, 1.0), false, 0},
      {Color::colorWithWhite(0.0, 0.5), nullptr, false, 0},
      {nullptr, Color::colorWithWhite(1.0, 1.0), false, 0},
  };
  for (const Case& c : cases) {
    Ref<Color> result = QVTx_WBLQFlattenMonochromeColorOnOpaqueBackground(c.color, c.background);
    if (!c.flattened) {
      // When flattening isn't possible the input color itself comes back, null included.
      EXPECT_EQ(result, c.color);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->colorSpaceModel(), platform::ColorSpaceModel::Monochrome);
    // The blend is floating-point arithmetic, so white is compared with a small tolerance, while
    // alpha must be exactly 1.
    EXPECT_DOUBLE_EQ(result->white(), c.white);
    EXPECT_EQ(result->alpha(), 1.0);
  }
}

TEST(Views, OrderSubviewsPutsTheFirstBehindTheOther) {
  using platform::View;
  Ref<View> parent = platform::make<View>();
  Ref<View> a = platform::make<View>(), b = platform::make<View>(), c = platform::make<View>();
  for (const Ref<View>& v : {a, b, c}) parent->addSubview(v);
  // Spells the parent's subviews in list order, with "?" for a view that isn't one of the three,
  // so an unwanted insertion would show up too.
  auto order = [&] {
    std::string text;
    for (const Ref<View>& v : parent->subviews()) text += v == a ? "a" : v == b ? "b" : v == c ? "c" : "?";
    return text;
  };
  QVTx_WBLQOrderSubviews(a, c);  // already behind
  EXPECT_EQ(order(), "abc");
  QVTx_WBLQOrderSubviews(c, a);  // exchanged, b stays
  EXPECT_EQ(order(), "cba");
  Ref<View> stranger = platform::make<View>();
  // A view without the same parent, or a null one, must neither change the order nor get added.
  QVTx_WBLQOrderSubviews(a, stranger);
  QVTx_WBLQOrderSubviews(stranger, a);
  QVTx_WBLQOrderSubviews(a, nullptr);
  EXPECT_EQ(order(), "cba");
}

}  // namespace

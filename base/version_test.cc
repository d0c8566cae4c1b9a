/*
 * Checks QVTVersion through its public methods: parsing, ordering, boundary crossing, and packing
 * with equality and hashing. Versions are built from text by a short helper, so each expectation
 * also relies on the parser, which the first test covers.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/class_info.h"

namespace {

using platform::Ref;

// The text must not be null, since its length is measured on conversion; an absent text has to be
// passed to versionWithString directly. The returned reference lives until the end of the full
// expression, so v(...).get() can be used as an argument within it.
Ref<QVTVersion> v(const char* text) { return QVTVersion::versionWithString(text); }

TEST(VersionTest, ParsesWhatItCanAndZeroesTheRest) {
  // Each row shows where reading stops. "1.2." ends after a dot with no number behind it,
  // "4.5beta6" at the first letter, and "1.2.3.4.5" after four components. Leading space and signs
  // are accepted.
  const std::pair<std::optional<std::string_view>, const char*> cases[] = {
      {"2.2.30010", "2.2.30010.0"}, {"1.2.x", "1.2.0.0"},   {"x1.2", "0.0.0.0"},     {" 3", "3.0.0.0"},
      {"1.2.3.4.5", "1.2.3.4"},     {"1.2.", "1.2.0.0"},    {"-1.+2", "-1.2.0.0"},   {"", "0.0.0.0"},
      {"7..8", "7.0.0.0"},          {"4.5beta6", "4.5.0.0"}, {std::nullopt, "0.0.0.0"},
  };
  for (const auto& [text, printed] : cases) {
    SCOPED_TRACE(text.value_or("<absent>"));
    Ref<QVTVersion> version = QVTVersion::versionWithString(text);
    // Stops here on a null result, because the next lines dereference it.
    ASSERT_TRUE(version);
    EXPECT_EQ(version->stringValue(), printed);
    EXPECT_EQ(version->description(), printed);
  }
  Ref<QVTVersion> parsed = v("5.6.7.8");
  EXPECT_EQ(parsed->majorComponent(), 5);
  EXPECT_EQ(parsed->minorComponent(), 6);
  EXPECT_EQ(parsed->componentAtIndex(2), 7);
  EXPECT_EQ(parsed->componentAtIndex(3), 8);
  // Beyond 64 bits the component saturates rather than wrapping.
  EXPECT_EQ(v("99999999999999999999999")->majorComponent(), INT64_MAX);
  EXPECT_EQ(v("-99999999999999999999999")->majorComponent(), INT64_MIN);
}

TEST(VersionTest, ComparesNumericallyComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    // The expected answers of a against b over all four components, the first two and the first.
    // For 1.10 against 1.9 they are 1, 1 and 0: 10 is above 9 as a number, though not as text, and
    // the majors are equal.
    int all, majorMinor, major;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1, 1, 0},
      {"2.2.30010", "2.2.30011", -1, 0, 0},
      {"2.2.30010", "2.2.30010.0", 0, 0, 0},
      {"1.0.0.1", "1.0.0.0", 1, 0, 0},
      {"3", "10", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(v(c.a)->compare(v(c.b).get()), c.all);
    // Swapping the sides must flip the sign, which negation expresses because the answers are -1,
    // 0 and 1.
    EXPECT_EQ(v(c.b)->compare(v(c.a).get()), -c.all);
    EXPECT_EQ(v(c.a)->compareMajorMinor(v(c.b).get()), c.majorMinor);
    EXPECT_EQ(v(c.a)->compareMajor(v(c.b).get()), c.major);
    // With a count of 0 nothing is compared, so any two versions come out the same; 9 is cut to 4
    // and matches the full comparison.
    EXPECT_EQ(v(c.a)->compareVersion(v(c.b).get(), 0), 0);
    EXPECT_EQ(v(c.a)->compareVersion(v(c.b).get(), 9), c.all);
  }
}

TEST(VersionTest, CrossingABoundary) {
  EXPECT_TRUE(v("2.0")->didCrossBoundaryVersion(v("2.0").get(), v("1.9").get()));
  EXPECT_TRUE(v("3.1")->didCrossBoundaryVersion(v("2.0").get(), v("1.9").get()));
  // 1.9.5 is an update from 1.9 but still below 2.0.
  EXPECT_FALSE(v("1.9.5")->didCrossBoundaryVersion(v("2.0").get(), v("1.9").get()));
  EXPECT_FALSE(v("2.1")->didCrossBoundaryVersion(v("2.0").get(), v("2.0").get()));  // already past it before
  EXPECT_FALSE(v("9.0")->didCrossBoundaryVersion(v("0.5").get(), v("0.1").get()));  // major 0 never counts
  EXPECT_FALSE(v("9.0")->didCrossBoundaryVersion(nullptr, v("0.1").get()));
  EXPECT_FALSE(v("9.0")->didCrossBoundaryVersion(v("2.0").get(), nullptr));
}

TEST(VersionTest, PacksEqualsAndHashes) {
  EXPECT_EQ(v("1.2.3.4")->int32Value(), 0x01020304);
  EXPECT_EQ(v("1.256.0.0")->int32Value(), 0x01000000);
  EXPECT_EQ(v("300.1")->int32Value(), 0x2c010000);  // only the major's low 8 bits fit
  EXPECT_EQ(v("255.255.255.255")->int32Value(), -1);
  // The hash goes through an unsigned 32-bit value, so the packed -1 isn't sign-extended where
  // size_t is 64 bits wide.
  EXPECT_EQ(v("255.255.255.255")->hash(), 0xffffffffu);

  EXPECT_TRUE(v("1.2")->isEqual(v("1.2.0.0").get()));
  // Equal versions must hash equally, however many components their text spelled out.
  EXPECT_EQ(v("1.2")->hash(), v("1.2.0.0")->hash());
  EXPECT_FALSE(v("1.2")->isEqual(v("1.2.0.1").get()));
  EXPECT_FALSE(v("1.2")->isEqual(nullptr));
  Ref<platform::Object> plain(new platform::Object());
  // Even the all-zero version differs from an object of the base class, because the class is
  // checked before any component.
  EXPECT_FALSE(v("0")->isEqual(plain.get()));
  EXPECT_EQ(v("1")->className(), "QVTVersion");
  EXPECT_EQ(platform::ClassRegistry::shared().lookUpClass("QVTVersion"), QVTVersion::staticClassInfo());
}

}  // namespace

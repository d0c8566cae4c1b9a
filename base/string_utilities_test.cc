#include "base/string_utilities.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

using qvtcore::utils::qvtutils::QVTx_StringPrintf;

TEST(StringPrintfTest, FormatsLikePrintfAtAnyLength) {
  EXPECT_EQ(QVTx_StringPrintf("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(QVTx_StringPrintf("%s", ""), "");
  EXPECT_EQ(QVTx_StringPrintf("%05.1f|%x|%%", 3.14159, 255u), "003.1|ff|%");
  // Well past any fixed buffer a formatter might start with.
  const std::string longText(100000, 'q');
  EXPECT_EQ(QVTx_StringPrintf("<%s>", longText.c_str()), "<" + longText + ">");
  // An embedded NUL written by %c is kept: the length comes from the formatter.
  EXPECT_EQ(QVTx_StringPrintf("a%cb", 0), std::string("a\0b", 3));
}

TEST(StringPrintfTest, FailedFormattingGivesEmptyText) {
  // A wide character that the C locale cannot encode makes the formatter fail.
  const wchar_t unencodable[] = {0x20AC, 0};
  EXPECT_EQ(QVTx_StringPrintf("x%ls", unencodable), "");
}

}  // namespace

namespace {

using qvtcore::utils::qvtutils::BoundingBoxForPoints;
using qvtcore::utils::qvtutils::CommaDelimitedStringValues;

TEST(StringUtilitiesTest, ListsBoxesAndColourTexts) {
  EXPECT_EQ(CommaDelimitedStringValues(std::vector<short>{}), "[]");
  EXPECT_EQ(CommaDelimitedStringValues(std::vector<short>{1, -2, 3}), "[1, -2, 3]");
  EXPECT_EQ(CommaDelimitedStringValues(std::vector<short>{-32768}), "[-32768]");
  EXPECT_EQ(CommaDelimitedStringValues(std::vector<std::string>{"a", "b c"}), "[a, b c]");
  EXPECT_EQ(CommaDelimitedStringValues(std::vector<std::string>{"", "b"}), "[b]");
  EXPECT_EQ(CommaDelimitedStringValues(std::vector<std::string>{"a", "", "c"}), "[a, , c]");

  using platform::Rect;
  EXPECT_TRUE(BoundingBoxForPoints({}).isNull());
  EXPECT_EQ(BoundingBoxForPoints({{4, -1}}), (Rect{{4, -1}, {0, 0}}));
  EXPECT_EQ(BoundingBoxForPoints({{1, 5}, {3, 2}}), (Rect{{1, 2}, {2, 3}}));
  EXPECT_EQ(BoundingBoxForPoints({{0, 0}, {-2, 7}, {5, -3}}), (Rect{{-2, -3}, {7, 10}}));

  EXPECT_EQ(QVTHexStringForColorRef(platform::Color::colorWithRed(1, 0, 0, 1).get()), "0xff0000ff");
  EXPECT_EQ(QVTHexStringForColorRef(platform::Color::colorWithRed(0.5, 0.25, 1, 0.999).get()), "0x7f3ffffe");
  // A monochrome colour has two components: white and alpha.
  EXPECT_EQ(QVTHexStringForColorRef(platform::Color::colorWithWhite(0.5, 1).get()), "0x7fff");

  EXPECT_EQ(QVTAccessibilityLabelToUse("Zoom in"), "Zoom in");
}

}  // namespace

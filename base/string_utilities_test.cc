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

namespace {

TEST(TintedImageTest, ColoursTheImagesCoverage) {
  // Premultiplied: opaque, half-covered (white at alpha 128), empty, and an
  // opaque black pixel (colour does not matter, coverage does).
  auto image = platform::Image::imageWithPixels(2, 2, 2.0, {255, 0, 0, 255, 128, 128, 128, 128, 0, 0, 0, 0, 0, 0, 0, 255});
  ASSERT_TRUE(image);
  EXPECT_EQ(QVTTintedImage(image, nullptr), image);

  auto tinted = QVTTintedImage(image, platform::Color::colorWithRed(0, 0.5, 1, 1).get());
  ASSERT_TRUE(tinted);
  ASSERT_EQ(tinted->width(), 2u);  // the device's screen scale is 2, as the image's
  EXPECT_EQ(tinted->scale(), 2.0);
  using Pixel = std::array<std::uint8_t, 4>;
  EXPECT_EQ(tinted->pixelAt(0, 0), (Pixel{0, 128, 255, 255}));
  EXPECT_EQ(tinted->pixelAt(1, 0), (Pixel{0, 64, 128, 128}));
  EXPECT_EQ(tinted->pixelAt(0, 1), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(tinted->pixelAt(1, 1), (Pixel{0, 128, 255, 255}));

  // A translucent colour is premultiplied too.
  auto faint = QVTTintedImage(image, platform::Color::colorWithWhite(1, 0.5).get());
  EXPECT_EQ(faint->pixelAt(0, 0), (Pixel{128, 128, 128, 128}));
}

}  // namespace

#include "base/text_sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every character is half the point size wide and a line is 1.25 times the
// point size high; lines may start after each run of spaces.
class FixedMeasurer : public platform::TextMeasurer {
 public:
  double advance(const std::string& text, const platform::Font& font) override {
    double chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars * font.pointSize() / 2;
  }
  double lineHeight(const platform::Font& font) override { return font.pointSize() * 1.25; }
  std::vector<std::size_t> lineBreakOpportunities(const std::string& text) override {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == ' ' && text[i] != ' ') out.push_back(i);
    }
    return out;
  }
};

class TextSizingTest : public ::testing::Test {
 protected:
  platform::ScopedTextMeasurer measurer_{std::make_shared<FixedMeasurer>()};
  platform::Ref<platform::Font> font(double size) { return platform::Font::fontWithName("Fixed", size); }
};

TEST_F(TextSizingTest, SizesWithLineBreakModes) {
  // At 10 points: 5 per character, 12.5 per line. "aaaa bbbb cccc" is 70 wide.
  const std::string text = "aaaa bbbb cccc";
  struct Row {
    platform::Size limit;
    platform::LineBreakMode mode;
    bool ceil;
    platform::Size expected;
  };
  const Row rows[] = {
      {{100, 100}, platform::kLineBreakByWordWrapping, false, {70, 12.5}},
      {{50, 100}, platform::kLineBreakByWordWrapping, false, {45, 25}},  // "aaaa bbbb " / "cccc"
      {{50, 100}, platform::kLineBreakByWordWrapping, true, {45, 25}},
      {{22, 100}, platform::kLineBreakByWordWrapping, true, {20, 38}},  // 37.5 rounded up
      {{12, 100}, platform::kLineBreakByWordWrapping, false, {10, 75}},  // words broken in two
      {{33, 100}, platform::kLineBreakByCharWrapping, false, {30, 37.5}},
      {{50, 100}, platform::kLineBreakByTruncatingTail, false, {50, 12.5}},
      {{50, 20}, platform::kLineBreakByWordWrapping, false, {45, 12.5}},  // the second line is past the limit
  };
  for (const Row& row : rows) {
    EXPECT_EQ(QVTx_wblq_sizeWithFont(text, *font(10), row.limit, row.mode, row.ceil), row.expected)
        << row.limit.width << " x " << row.limit.height << " mode " << row.mode;
  }
  EXPECT_EQ(QVTx_wblq_sizeWithFont(text, *font(10)), (platform::Size{70, 12.5}));
  EXPECT_EQ(QVTx_wblq_sizeWithFont(text, *font(10), {50, 100}, false), (platform::Size{45, 25}));
  EXPECT_EQ(QVTx_wblq_sizeWithFont("two\nlines", *font(10)), (platform::Size{25, 25}));

  double actual = 0;
  // 70 wide at 10 points, 49 at 7: the first size that fits.
  EXPECT_EQ(QVTx_wblq_sizeWithFont(text, *font(10), 6, &actual, 50, platform::kLineBreakByTruncatingTail),
            (platform::Size{49, 8.75}));
  EXPECT_EQ(actual, 7);
  EXPECT_EQ(QVTx_wblq_sizeWithFont(text, *font(10), 9, &actual, 50, platform::kLineBreakByTruncatingTail),
            (platform::Size{50, 11.25}));
  EXPECT_EQ(actual, 9);
}

TEST_F(TextSizingTest, FontFitting) {
  struct Row {
    const char* name;
    std::string text;
    double fontSize;
    platform::Size box;
    double minimum;
    double expected;
  };
  const Row rows[] = {
      {"a box of height 0", "abc", 10, {100, 0}, 5, 0},
      {"fits as it is", "ab cd", 10, {100, 100}, 5, 10},
      // Wrapped in 40: at 10 "abcd efgh" is 2 lines (25 high); at 8, 9 chars
      // are 36: one line of 10 high.
      {"shrinks for the height", "abcd efgh", 10, {40, 12}, 5, 8},
      {"a word wider than the box at the minimum", "abcdefghij", 20, {10, 100}, 8, 8},
      // The height forces 8 points (2 lines of 10 in 20); "abcdef" is 24
      // wide at 8 and fits in 24, though at 10 it would not.
      {"each word at the size reached so far", "abcdef ab", 10, {24, 20}, 2, 8},
      {"stops at 1 point whatever the minimum", "abcdef", 10, {0.5, 100}, 0, 1},
      {"never below the minimum", "ab", 4, {100, 100}, 6, 6},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(QVTx_wblq_fontSizeWithFont(row.text, *font(row.fontSize), row.box, row.minimum), row.expected)
        << row.name;
  }
}

TEST_F(TextSizingTest, AttributedStringsKeepEachParagraphsStyle) {
  EXPECT_EQ(QVTx_wblq_sizeConstrainedToSize(platform::AttributedString(), {100, 100}, true, font(10)),
            (platform::Size{0, 0}));

  platform::ParagraphStyleValues first;
  first.lineBreakMode = platform::kLineBreakByTruncatingTail;
  first.paragraphSpacing = 3;
  platform::ParagraphStyleValues second;
  second.lineBreakMode = platform::kLineBreakByTruncatingTail;
  second.firstLineHeadIndent = 6;
  second.headIndent = 6;
  second.lineSpacing = 2;
  platform::AttributedString text("aaaa bbbb\n", {nullptr, platform::ParagraphStyle::paragraphStyleWithValues(first)});
  text.append("cc dd ee", {font(8), platform::ParagraphStyle::paragraphStyleWithValues(second)});

  // At 30 wide: the first paragraph (default font 10, wrapped, not
  // truncated) is "aaaa " / "bbbb": 2 x 12.5, then 3 of spacing; the second
  // (8 points: 4 per character, indented 6) is "cc dd " / "ee": 10 + 2 + 10.
  // Width: the widest line, 6 + 20 = 26 for "cc dd".
  const platform::Size size = QVTx_wblq_sizeConstrainedToSize(text, {30, 1000}, false, font(10));
  EXPECT_EQ(size, (platform::Size{26, 25 + 3 + 22}));
  // Integral: the far edges round up.
  platform::AttributedString odd("abc", {font(9), nullptr});
  EXPECT_EQ(QVTx_wblq_sizeConstrainedToSize(odd, {1000, 1000}, true, nullptr), (platform::Size{14, 12}));
  EXPECT_EQ(QVTx_wblq_sizeConstrainedToSize(odd, {1000, 1000}, false, nullptr), (platform::Size{13.5, 11.25}));
}

}  // namespace

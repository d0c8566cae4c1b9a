/*
 * Checks text measuring against numbers read from the font through FreeType directly, then checks
 * the layout built on it. DejaVuMetrics sums unscaled advances and scales them once, which gives
 * the expected widths and heights. The two tests of real layout declare a ScopedTextMeasurer
 * first, because boundingRectWithSize takes no measurer argument. The last test needs no font
 * file: it follows attribute runs as they split and merge.
 */
#include "platform/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Debian's fonts-dejavu-core.
constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// FreeType's own unhinted metrics of DejaVu Sans, read straight from the file.
class DejaVuMetrics {
 public:
  DejaVuMetrics() {
    // The face is opened only once the library has started; after a failure in either call, the
    // null handles tell the destructor what to skip.
    ok_ = FT_Init_FreeType(&library_) == 0 && FT_New_Face(library_, kDejaVuSans, 0, &face_) == 0;
  }
  ~DejaVuMetrics() {
    // The face goes first: FT_Done_FreeType also destroys the faces of its library, so the other
    // order would release this one twice.
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  bool ok() const { return ok_; }
  // FT_LOAD_NO_SCALE leaves advances in font units, so 1024 units at size 12 with 2048 units per
  // em give 6. Kerning is not added. Each char is looked up as one code point, so the text must be
  // ASCII.
  double advance(const std::string& ascii, double size) const {
    double units = 0;
    for (char c : ascii) {
      FT_Load_Char(face_, static_cast<FT_ULong>(c), FT_LOAD_NO_SCALE);
      units += face_->glyph->advance.x;
    }
    return units * size / face_->units_per_EM;
  }
  double lineHeight(double size) const { return static_cast<double>(face_->height) * size / face_->units_per_EM; }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  bool ok_ = false;
};

TEST(TextMeasurerTest, DejaVuSansMatchesFreeTypesMetrics) {
  DejaVuMetrics dejavu;
  ASSERT_TRUE(dejavu.ok()) << kDejaVuSans;
  auto measurer = platform::detail::makeFreeTypeMeasurer();
  auto font = platform::Font::systemFontOfSize(13);
  for (const char* text : {"Hello, world", "WAVE", "iii", "0123456789"}) {
    // The tolerance covers floating-point rounding only; an advance rounded to whole pixels, or a
    // kerned "WAVE", would fail.
    EXPECT_NEAR(measurer->advance(text, *font), dejavu.advance(text, 13), 1e-9) << text;
  }
  EXPECT_NEAR(measurer->lineHeight(*font), dejavu.lineHeight(13), 1e-9);
  EXPECT_GT(measurer->advance("WWW", *font), measurer->advance("iii", *font));  // proportional, not fixed

  // ICU's line breaks: after spaces and hyphens, never inside a word.
  EXPECT_EQ(measurer->lineBreakOpportunities("hello world"), (std::vector<std::size_t>{6}));
  // "well-" ends at byte 5 and "known " at byte 11; the end of the text is not reported.
  EXPECT_EQ(measurer->lineBreakOpportunities("well-known fact"), (std::vector<std::size_t>{5, 11}));
  EXPECT_EQ(measurer->lineBreakOpportunities("naïve café"), (std::vector<std::size_t>{7}));  // byte offsets
}

TEST(TextMeasurerTest, RealLayoutWrapsAtWords) {
  platform::ScopedTextMeasurer real(platform::detail::makeFreeTypeMeasurer());
  DejaVuMetrics dejavu;
  ASSERT_TRUE(dejavu.ok());
  auto font = platform::Font::systemFontOfSize(12);
  const platform::AttributedString text("hello world", {font, nullptr});
  const double whole = dejavu.advance("hello world", 12);
  const double line = dejavu.lineHeight(12);

  platform::Rect one = platform::boundingRectWithSize(text, {whole + 1, 1000});
  EXPECT_NEAR(one.size.width, whole, 1e-9);
  EXPECT_NEAR(one.size.height, line, 1e-9);
  // One unit too narrow for the whole text, so it breaks after "hello " and the trailing space
  // does not count in the width.
  platform::Rect two = platform::boundingRectWithSize(text, {whole - 1, 1000});
  EXPECT_NEAR(two.size.width, std::max(dejavu.advance("hello", 12), dejavu.advance("world", 12)), 1e-9);
  EXPECT_NEAR(two.size.height, 2 * line, 1e-9);
}

// The default measurer is shared: threads measure through it at once.
TEST(TextMeasurerConcurrencyTest, ThreadsMeasureAtOnce) {
  platform::ScopedTextMeasurer real(platform::detail::makeFreeTypeMeasurer());
  auto font = platform::Font::systemFontOfSize(11);
  const platform::AttributedString text("the quick brown fox jumps over the lazy dog", {font, nullptr});
  const platform::Rect expected = platform::boundingRectWithSize(text, {60, 1000});
  // Sized before any thread starts, so each thread writes its own element and none of them moves.
  std::vector<platform::Rect> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) out = platform::boundingRectWithSize(text, {60, 1000});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& rect : seen) EXPECT_EQ(rect, expected);
  EXPECT_GT(expected.size.height, platform::textMeasurer()->lineHeight(*font));  // it did wrap
}

TEST(AttributedStringTest, RangesCountUTF16Units) {
  auto big = platform::Font::fontWithName("A", 20);
  // "é" is one UTF-16 unit (two bytes), "😀" two units (four bytes).
  platform::AttributedString text("é😀x", {platform::Font::fontWithName("B", 10), nullptr});
  ASSERT_EQ(text.length(), 4u);
  // Start 1 and length 2 cover both units of the emoji, so index 2, its second half, still answers
  // the whole run.
  text.setFont(big, {1, 2});
  platform::TextRange range;
  EXPECT_EQ(text.attributesAtIndex(2, &range).font, big);
  EXPECT_EQ(range, (platform::TextRange{1, 2}));
  const auto runs = text.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].byteStart, 2u);
  EXPECT_EQ(runs[1].byteEnd, 6u);
  // Back to one run when the attributes agree again.
  text.setFont(platform::Ref<platform::Font>(), {0, 4});
  EXPECT_EQ(text.runs().size(), 1u);
}

}  // namespace

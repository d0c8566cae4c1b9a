/*
 * Measures text through the platform's measurer and searches for a font size that fits a box. The
 * plain-string overloads wrap the text in attributes and hand it over, and the font search calls
 * them repeatedly at smaller sizes, first for the height of the wrapped text and then for the
 * width of each word. Attributed strings take a separate path, which adjusts a copy of the styles
 * before measuring. Nothing is cached, so each step of the search is a fresh measurement.
 */
#include "base/text_sizing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// The platform's "unbounded" height: the largest single-precision value.
constexpr double kUnboundedHeight = 3.4028234663852886e38;

// Splits at ASCII white space. UTF-8 bytes of other characters never match these, so a multi-byte
// character stays whole, and runs of spaces give no empty words.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

double QVTx_wblq_fontSizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                  double minimumFontSize) {
  if (size.height == 0) return 0;
  // Whatever minimum is given, sizes stop at 1 point.
  const double floorSize = std::max(minimumFontSize, 1.0);
  double current = font.pointSize();
  // The height limit is left unbounded because the sizing call caps its result at the limit. With
  // the box's own height the result could never exceed it and the loop below would never shrink
  // the font.
  auto wrappedHeight = [&](const platform::Font& f) {
    return QVTx_wblq_sizeWithFont(text, f, platform::Size{size.width, kUnboundedHeight},
                                  platform::kLineBreakByWordWrapping, false)
        .height;
  };
  double height = wrappedHeight(font);
  while (height > size.height && height != 0) {
    current -= 1;
    // The floor is returned without being measured, so text may still overflow at that size. From
    // 10 with a floor of 9.5, the first step reaches 9 and the answer is 9.5.
    if (current <= floorSize) return floorSize;
    height = wrappedHeight(*font.fontWithSize(current));
  }
  // The size carries over from word to word and can just go down, so words already checked need no
  // second look.
  for (const std::string& word : wordsOf(text)) {
    // Each word at the size reached so far: a size the height already
    // forced down is never measured as if it were still the font's own.
    double width = QVTx_wblq_sizeWithFont(word, *font.fontWithSize(current)).width;
    while (width > size.width && width != 0) {
      current -= 1;
      if (current <= floorSize) return floorSize;
      width = QVTx_wblq_sizeWithFont(word, *font.fontWithSize(current)).width;
    }
  }
  // Matters when no loop ran: a font of 4 points with a minimum of 6 gives 6.
  return std::max(current, floorSize);
}

platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font) {
  // The attributes take a counted reference while the caller passes a plain one. Asking the font
  // for its own size yields such a reference.
  return platform::sizeWithAttributes(text, platform::TextAttributes{font.fontWithSize(font.pointSize()), nullptr});
}

platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                      platform::LineBreakMode lineBreakMode, bool ceilResult) {
  platform::ParagraphStyleValues style;
  style.lineBreakMode = lineBreakMode;
  const platform::AttributedString attributed(
      text, platform::TextAttributes{font.fontWithSize(font.pointSize()),
                                     platform::ParagraphStyle::paragraphStyleWithValues(style)});
  const platform::Rect rect =
      platform::boundingRectWithSize(attributed, size, platform::kStringDrawingUsesLineFragmentOrigin);
  // Capping comes before rounding, so a fractional limit can be passed by the rounding: a width
  // held to 20.5 comes back as 21 when rounding is asked for.
  platform::Size result{std::min(rect.size.width, size.width), std::min(rect.size.height, size.height)};
  if (ceilResult) result = platform::Size{std::ceil(result.width), std::ceil(result.height)};
  return result;
}

platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                      bool ceilResult) {
  return QVTx_wblq_sizeWithFont(text, font, size, platform::kLineBreakByWordWrapping, ceilResult);
}

platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font, double minFontSize,
                                      double* actualFontSize, double width, platform::LineBreakMode lineBreakMode) {
  // The shrinking happens inside the platform call here, not through the whole-point search of
  // QVTx_wblq_fontSizeWithFont.
  return platform::sizeWithFont(text, font, minFontSize, actualFontSize, width, lineBreakMode);
}

platform::Size QVTx_wblq_sizeConstrainedToSize(const platform::AttributedString& text, platform::Size size,
                                               bool ceilResult, const platform::Ref<platform::Font>& defaultFont) {
  if (text.length() == 0) return platform::Size{};
  // The caller's string stays untouched. The loop walks the runs of the original, so changing
  // attributes on the copy cannot disturb the iteration.
  platform::AttributedString copy = text;
  for (const platform::AttributedString::Run& run : text.runs()) {
    // Truncating modes would measure one line per paragraph. Each styled
    // range keeps its own style apart from the mode, so later paragraphs
    // keep their spacing and indents.
    const platform::Ref<platform::ParagraphStyle>& style = run.attributes.paragraphStyle;
    if (style && style->lineBreakMode() != platform::kLineBreakByWordWrapping &&
        style->lineBreakMode() != platform::kLineBreakByCharWrapping) {
      copy.setParagraphStyle(style->copyWithLineBreakMode(platform::kLineBreakByWordWrapping), run.range);
    }
    // Checked apart from the style, so one run can receive both changes. A run with its own font
    // keeps it, and without a default font the run is left as it is.
    if (!run.attributes.font && defaultFont) copy.setFont(defaultFont, run.range);
  }
  platform::Rect rect = platform::boundingRectWithSize(copy, size, platform::kStringDrawingUsesLineFragmentOrigin);
  // The rectangle is made integral as a whole, whereas the plain-string overload rounds width and
  // height separately.
  if (ceilResult) rect = platform::integralRect(rect);
  return rect.size;
}

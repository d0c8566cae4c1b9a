/*
 * Stores attributed text as UTF-8 with a list of attribute spans counted in UTF-16 units, and
 * computes the size the text takes when laid out in lines. Attribute changes split spans and then
 * merge equal neighbours, so the span lengths add up to the text's length. For measuring, runs()
 * turns the spans into byte ranges, and Layout cuts the text into paragraphs and lines over those
 * bytes, asking the shared measurer for widths, heights and break points. The one-line sizing
 * functions end in the same layout, with wrapping switched off.
 */
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/check.h"
#include "platform/class_info.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Font, Object, "UIFont")
PLATFORM_DEFINE_CLASS_NAMED(ParagraphStyle, Object, "NSParagraphStyle")

namespace {

constexpr double kDefaultFontSize = 12;

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-16 units of the code point that starts with byte `lead`.
std::size_t utf16UnitsOfLead(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

// Counts lead bytes only, and a four-byte character counts twice because UTF-16 needs a surrogate
// pair for it. Text with characters of one, two and four bytes has 7 bytes but 1 + 1 + 2 = 4
// units.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if (!isContinuationByte(c)) units += utf16UnitsOfLead(c);
  }
  return units;
}

}  // namespace

Ref<Font> Font::fontWithName(std::string name, double pointSize) { return Ref<Font>(new Font(std::move(name), pointSize)); }

Ref<Font> Font::systemFontOfSize(double pointSize) { return fontWithName("DejaVu Sans", pointSize); }

std::string Font::description() const {
  return stringWithFormat("<UIFont: %p> font-family: \"%s\"; font-size: %.2fpt", static_cast<const void*>(this),
                          name_.c_str(), pointSize_);
}

// The cast gives nullptr for a null or non-font argument, so both compare unequal. Sizes compare
// exactly; hash() mixes the same two fields, so equal fonts hash alike.
bool Font::isEqual(const Object* other) const {
  auto* font = dynamic_cast<const Font*>(other);
  return font && font->name_ == name_ && font->pointSize_ == pointSize_;
}

std::size_t Font::hash() const { return std::hash<std::string>()(name_) ^ std::hash<double>()(pointSize_); }

Ref<ParagraphStyle> ParagraphStyle::paragraphStyleWithValues(const ParagraphStyleValues& values) {
  return Ref<ParagraphStyle>(new ParagraphStyle(values));
}

Ref<ParagraphStyle> ParagraphStyle::copyWithLineBreakMode(LineBreakMode mode) const {
  ParagraphStyleValues values = values_;
  values.lineBreakMode = mode;
  return paragraphStyleWithValues(values);
}

// The length is counted from the member, since the parameter has been moved from by then; this
// relies on text_ being declared before utf16Length_. Empty text gets no span.
AttributedString::AttributedString(std::string text, TextAttributes attributes)
    : text_(std::move(text)), utf16Length_(utf16Length(text_)) {
  if (utf16Length_ > 0) spans_.push_back(Span{utf16Length_, std::move(attributes)});
}

// Walks the spans, adding up lengths. With spans of 3 and 4 units, index 3 falls in the second and
// the range is {3, 4}. The reference points into spans_, so a later attribute change or append can
// invalidate it.
const TextAttributes& AttributedString::attributesAtIndex(std::size_t index, TextRange* effectiveRange) const {
  PLATFORM_CHECK(index < utf16Length_);
  std::size_t start = 0;
  for (const Span& span : spans_) {
    if (index < start + span.length) {
      if (effectiveRange) *effectiveRange = TextRange{start, span.length};
      return span.attributes;
    }
    start += span.length;
  }
  PLATFORM_CHECK(false);
  return spans_.back().attributes;
}

// Rebuilds the span list, cutting each span that overlaps the range into up to three pieces:
// before, changed and after. Range {1, 2} on one span of 5 units gives lengths 1, 2 and 2. The
// total length stays the same, which attributesAtIndex and runs() depend on.
template <class Change>
void AttributedString::changeAttributes(TextRange range, Change change) {
  PLATFORM_CHECK(range.end() <= utf16Length_);
  if (range.length == 0) return;
  std::vector<Span> out;
  std::size_t start = 0;
  for (Span& span : spans_) {
    const std::size_t end = start + span.length;
    const std::size_t from = std::max(start, range.location), to = std::min(end, range.end());
    if (from >= to) {
      out.push_back(std::move(span));
    } else {
      if (from > start) out.push_back(Span{from - start, span.attributes});
      // Works on a copy because the piece after the range still needs the old attributes.
      TextAttributes changed = span.attributes;
      change(changed);
      out.push_back(Span{to - from, std::move(changed)});
      if (end > to) out.push_back(Span{end - to, span.attributes});
    }
    start = end;
  }
  spans_ = std::move(out);
  merge();
}

// Joins neighbours with equal attributes, so that a span is also the longest range
// attributesAtIndex can report. Comparing with the last output span lets several equal spans in a
// row collapse into one.
void AttributedString::merge() {
  std::vector<Span> out;
  for (Span& span : spans_) {
    if (!out.empty() && out.back().attributes == span.attributes) {
      out.back().length += span.length;
    } else {
      out.push_back(std::move(span));
    }
  }
  spans_ = std::move(out);
}

void AttributedString::setFont(const Ref<Font>& font, TextRange range) {
  changeAttributes(range, [&](TextAttributes& a) { a.font = font; });
}

void AttributedString::setParagraphStyle(const Ref<ParagraphStyle>& style, TextRange range) {
  changeAttributes(range, [&](TextAttributes& a) { a.paragraphStyle = style; });
}

// The new span goes at the end even if its attributes match the last one's; merge() then joins the
// two. Empty text adds no span, which keeps zero-length spans out of the list.
void AttributedString::append(const std::string& text, const TextAttributes& attributes) {
  const std::size_t units = utf16Length(text);
  text_ += text;
  utf16Length_ += units;
  if (units > 0) spans_.push_back(Span{units, attributes});
  merge();
}

// Advances a byte and a unit position together, one whole character at a time. For a two-byte
// character in a span of 1 unit followed by a four-byte one in a span of 2, the byte ranges are 0
// to 2 and 2 to 6.
std::vector<AttributedString::Run> AttributedString::runs() const {
  std::vector<Run> runs;
  std::size_t byte = 0, unit = 0;
  for (const Span& span : spans_) {
    const std::size_t byteStart = byte, unitStart = unit;
    while (unit < unitStart + span.length && byte < text_.size()) {
      unit += utf16UnitsOfLead(static_cast<unsigned char>(text_[byte]));
      ++byte;
      while (byte < text_.size() && isContinuationByte(static_cast<unsigned char>(text_[byte]))) ++byte;
    }
    // A span boundary inside a surrogate pair would split a character.
    PLATFORM_CHECK(unit == unitStart + span.length);
    runs.push_back(Run{byteStart, byte, TextRange{unitStart, span.length}, span.attributes});
  }
  return runs;
}

namespace {

// Guards the pointer only, not the measuring done through it.
platform::Mutex measurerMutex;
std::shared_ptr<TextMeasurer> currentMeasurer PLATFORM_GUARDED_BY(measurerMutex);

// Lays the runs out in lines; see the header for the rules.
class Layout {
 public:
  // Keeps references to the text and the measurer, so both must outlive the layout; the runs are
  // its own.
  Layout(const std::string& text, std::vector<AttributedString::Run> runs, TextMeasurer& measurer)
      : text_(text), runs_(std::move(runs)), measurer_(measurer) {}

  Size measure(Size limit) {
    double width = 0, height = 0;
    bool anyLine = false;
    double spacingAfterPrevious = 0;  // the previous paragraph's spacing
    std::size_t start = 0;
    // The bound is inclusive because start equals the text size after a final line break. The
    // break below then ends the loop, so "a\n" measures as one line.
    while (start <= text_.size()) {
      std::size_t end = text_.find('\n', start);
      const bool last = end == std::string::npos;
      if (last) end = text_.size();
      if (last && start == end && anyLine) break;  // nothing after a final line break
      // The style at a paragraph's first byte governs all of it; for an empty paragraph that byte
      // is its line break.
      const ParagraphStyleValues style = styleAt(start);
      const std::vector<std::pair<std::size_t, std::size_t>> lines = paragraphLines(start, end, style, limit.width);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [ls, le] = lines[i];
        const double lineHeight = heightOf(ls, le);
        const double gap = !anyLine ? 0 : (i == 0 ? spacingAfterPrevious : style.lineSpacing);
        // A line that would only partly fit is dropped whole, and its width isn't counted. The
        // first line skips this test.
        if (anyLine && height + gap + lineHeight > limit.height) return Size{width, height};
        height += gap + lineHeight;
        anyLine = true;
        const double indent = i == 0 ? style.firstLineHeadIndent : style.headIndent;
        double lineWidth = indent + widthOf(ls, trimEnd(ls, le));
        // Relies on the numbering of the modes: clipping and the truncating modes come after the
        // two wrapping ones. A wrapped line isn't capped, so a single character wider than the
        // limit still reports its full width.
        if (style.lineBreakMode >= kLineBreakByClipping) lineWidth = std::min(lineWidth, limit.width);
        width = std::max(width, lineWidth);
      }
      spacingAfterPrevious = style.paragraphSpacing;
      if (last) break;
      start = end + 1;
    }
    return Size{width, height};
  }

 private:
  // A byte beyond the last run gets the last run, and nullptr comes back only when there are no
  // runs.
  const AttributedString::Run* runAt(std::size_t byte) const {
    for (const auto& run : runs_) {
      if (byte >= run.byteStart && byte < run.byteEnd) return &run;
    }
    return runs_.empty() ? nullptr : &runs_.back();
  }

  static Ref<Font> fontOf(const TextAttributes& attributes) {
    return attributes.font ? attributes.font : Font::systemFontOfSize(kDefaultFontSize);
  }

  ParagraphStyleValues styleAt(std::size_t byte) const {
    const auto* run = runAt(byte);
    return run && run->attributes.paragraphStyle ? run->attributes.paragraphStyle->values() : ParagraphStyleValues{};
  }

  // Measures the part of each run inside the byte range with that run's font and adds the results,
  // so a line may mix fonts.
  double widthOf(std::size_t from, std::size_t to) const {
    double width = 0;
    for (const auto& run : runs_) {
      const std::size_t a = std::max(from, run.byteStart), b = std::min(to, run.byteEnd);
      if (a < b) width += measurer_.advance(text_.substr(a, b - a), *fontOf(run.attributes));
    }
    return width;
  }

  double heightOf(std::size_t from, std::size_t to) const {
    double height = 0;
    for (const auto& run : runs_) {
      const std::size_t a = std::max(from, run.byteStart), b = std::min(to, run.byteEnd);
      if (a < b) height = std::max(height, measurer_.lineHeight(*fontOf(run.attributes)));
    }
    // An empty line overlaps no run, so it takes the height of the font at its position and blank
    // paragraphs still take up space.
    if (height == 0) {
      const auto* run = runAt(from);
      height = measurer_.lineHeight(*fontOf(run ? run->attributes : TextAttributes{}));
    }
    return height;
  }

  // Includes "\r", so text with "\r\n" line ends gets no extra width from it.
  std::size_t trimEnd(std::size_t from, std::size_t to) const {
    while (to > from && (text_[to - 1] == ' ' || text_[to - 1] == '\t' || text_[to - 1] == '\r')) --to;
    return to;
  }

  std::size_t nextCodePoint(std::size_t byte) const {
    ++byte;
    while (byte < text_.size() && isContinuationByte(static_cast<unsigned char>(text_[byte]))) ++byte;
    return byte;
  }

  // Lists the end of each character after `from`, finishing with `to`. Needs from < to, as `to` is
  // added unconditionally.
  std::vector<std::size_t> codePointBoundaries(std::size_t from, std::size_t to) const {
    std::vector<std::size_t> out;
    for (std::size_t b = nextCodePoint(from); b < to; b = nextCodePoint(b)) out.push_back(b);
    out.push_back(to);
    return out;
  }

  std::vector<std::pair<std::size_t, std::size_t>> paragraphLines(std::size_t start, std::size_t end,
                                                                 const ParagraphStyleValues& style,
                                                                 double limitWidth) const {
    if (start == end || style.lineBreakMode >= kLineBreakByClipping) return {{start, end}};
    std::vector<std::size_t> breaks;
    if (style.lineBreakMode == kLineBreakByWordWrapping) {
      for (std::size_t b : measurer_.lineBreakOpportunities(text_.substr(start, end - start))) {
        // The measurer sees the paragraph alone, so its offsets are shifted by start. Both ends
        // are filtered out, and the end is added once below.
        if (b > 0 && b < end - start) breaks.push_back(start + b);
      }
      breaks.push_back(end);
    } else {
      breaks = codePointBoundaries(start, end);
    }
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    std::size_t lineStart = start, fit = start;
    std::size_t i = 0;
    while (i < breaks.size()) {
      const double available = limitWidth - (lines.empty() ? style.firstLineHeadIndent : style.headIndent);
      const std::size_t b = breaks[i];
      if (widthOf(lineStart, trimEnd(lineStart, b)) <= available) {
        fit = b;
        ++i;
        continue;
      }
      if (fit == lineStart) {
        // Nothing fits up to the next break: a word wider than the line
        // breaks between characters (at least one stays on the line).
        std::size_t cut = nextCodePoint(lineStart);
        for (std::size_t c : codePointBoundaries(lineStart, b)) {
          if (widthOf(lineStart, c) > available) break;
          cut = c;
        }
        fit = std::min(cut, b);
        // The break is used up only when the cut reaches it; otherwise the next line would start
        // by testing a break at its own start.
        if (fit == b) ++i;
      }
      lines.emplace_back(lineStart, fit);
      lineStart = fit;
    }
    if (lineStart < end || lines.empty()) lines.emplace_back(lineStart, end);
    return lines;
  }

  const std::string& text_;
  const std::vector<AttributedString::Run> runs_;
  TextMeasurer& measurer_;
};

}  // namespace

// Creates the default on first use, under the lock so that concurrent callers share one. The
// returned pointer keeps the measurer alive if it is replaced meanwhile.
std::shared_ptr<TextMeasurer> textMeasurer() {
  platform::MutexLock lock(measurerMutex);
  if (!currentMeasurer) currentMeasurer = detail::makeFreeTypeMeasurer();
  return currentMeasurer;
}

void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer) {
  platform::MutexLock lock(measurerMutex);
  // Storing nullptr makes the next textMeasurer() call build a new default.
  currentMeasurer = std::move(measurer);
}

Rect boundingRectWithSize(const AttributedString& text, Size size, std::int64_t) {
  if (text.length() == 0) return Rect{};
  // Held in a local for the whole measurement, since Layout keeps only a reference.
  std::shared_ptr<TextMeasurer> measurer = textMeasurer();
  return Rect{{0, 0}, Layout(text.string(), text.runs(), *measurer).measure(size)};
}

Size sizeWithAttributes(const std::string& text, const TextAttributes& attributes) {
  if (text.empty()) return Size{};
  ParagraphStyleValues oneLine = attributes.paragraphStyle ? attributes.paragraphStyle->values() : ParagraphStyleValues{};
  // Clipping stops wrapping, while the style's indents and paragraph spacing still count. The huge
  // limits below keep the cap on clipped lines and the height cut-off from taking effect.
  oneLine.lineBreakMode = kLineBreakByClipping;
  const double unbounded = std::numeric_limits<double>::max();
  TextAttributes single{attributes.font, ParagraphStyle::paragraphStyleWithValues(oneLine)};
  return boundingRectWithSize(AttributedString(text, single), Size{unbounded, unbounded}).size;
}

Size sizeWithFont(const std::string& text, const Font& font, double minFontSize, double* actualFontSize, double width,
                  LineBreakMode) {
  double size = font.pointSize();
  Size measured = sizeWithAttributes(text, TextAttributes{font.fontWithSize(size), nullptr});
  // Stops at the first size that fits, or before going below minFontSize or 1 point. From 12 with
  // a minimum of 9.5 it tries 12, 11 and 10; the text may still be too wide then, so the returned
  // width is capped.
  while (measured.width > width && size - 1 >= minFontSize && size - 1 >= 1) {
    size -= 1;
    measured = sizeWithAttributes(text, TextAttributes{font.fontWithSize(size), nullptr});
  }
  if (actualFontSize) *actualFontSize = size;
  return Size{std::min(measured.width, width), measured.height};
}

// Rounds the edges, not the size: x from 1.5 to 3.5 becomes 1 to 4, width 3, where rounding the
// width of 2 alone would miss the right edge. A null rectangle is returned unchanged.
Rect integralRect(const Rect& rect) {
  if (rect.isNull()) return rect;
  const double x = std::floor(rect.origin.x), y = std::floor(rect.origin.y);
  return Rect{{x, y}, {std::ceil(rect.maxX()) - x, std::ceil(rect.maxY()) - y}};
}

}  // namespace platform

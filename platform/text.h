#pragma once

// Fonts, paragraph styles, attributed strings and text measuring: what the
// library asks of the platform's text system when it sizes text.
//
// A Font is a family name and a point size. Measuring goes through one
// replaceable TextMeasurer, which answers a piece of text's advance on one
// line, a font's line height, and where a text may be broken into lines. The
// default measurer uses FreeType on the font fontconfig picks for the name
// (DejaVu Sans for the system font) and ICU's line-break rules; tests of
// layout arithmetic install a fake measurer for a scope:
//
//   platform::ScopedTextMeasurer fake(std::make_shared<MyFixedWidthMeasurer>());
//   platform::Rect r = platform::boundingRectWithSize("a b", {{font, nullptr}}, {100, 1e9});
//
// Lines are laid out paragraph by paragraph ("\n" ends a paragraph). Word
// wrapping breaks at the measurer's break opportunities, and inside a word
// that is wider than the line; character wrapping breaks between any two
// characters; the clipping and truncating modes keep each paragraph on one
// line. White space at the end of a line takes no width. Paragraph styles
// give the first line's and the other lines' head indents, the spacing
// between lines and the spacing between paragraphs.
//
// Threading: fonts, styles and attributed strings are immutable or owned by
// one thread. Measuring may run on any thread; the measurer is swapped only
// while nothing measures (a host at start, a test in its set-up).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

class Font : public Object {
  PLATFORM_OBJECT(Font, Object)

 public:
  static Ref<Font> fontWithName(std::string name, double pointSize);
  // "DejaVu Sans".
  static Ref<Font> systemFontOfSize(double pointSize);

  const std::string& fontName() const { return name_; }
  double pointSize() const { return pointSize_; }
  Ref<Font> fontWithSize(double pointSize) const { return fontWithName(name_, pointSize); }

  std::string description() const override;
  bool isEqual(const Object* other) const override;
  std::size_t hash() const override;

 private:
  Font(std::string name, double pointSize) : name_(std::move(name)), pointSize_(pointSize) {}
  const std::string name_;
  const double pointSize_;
};

// The platform's line-break modes.
using LineBreakMode = std::int64_t;
inline constexpr LineBreakMode kLineBreakByWordWrapping = 0;
inline constexpr LineBreakMode kLineBreakByCharWrapping = 1;
inline constexpr LineBreakMode kLineBreakByClipping = 2;
inline constexpr LineBreakMode kLineBreakByTruncatingHead = 3;
inline constexpr LineBreakMode kLineBreakByTruncatingTail = 4;
inline constexpr LineBreakMode kLineBreakByTruncatingMiddle = 5;

struct ParagraphStyleValues {
  LineBreakMode lineBreakMode = kLineBreakByWordWrapping;
  double firstLineHeadIndent = 0;
  double headIndent = 0;
  double lineSpacing = 0;       // between the lines of a paragraph
  double paragraphSpacing = 0;  // after a paragraph that another follows
};

class ParagraphStyle : public Object {
  PLATFORM_OBJECT(ParagraphStyle, Object)

 public:
  static Ref<ParagraphStyle> paragraphStyleWithValues(const ParagraphStyleValues& values);
  const ParagraphStyleValues& values() const { return values_; }
  LineBreakMode lineBreakMode() const { return values_.lineBreakMode; }
  // A copy with another line-break mode and everything else kept.
  Ref<ParagraphStyle> copyWithLineBreakMode(LineBreakMode mode) const;

 private:
  explicit ParagraphStyle(const ParagraphStyleValues& values) : values_(values) {}
  const ParagraphStyleValues values_;
};

// The attributes text is measured with; a missing font is the system font
// of 12 points, a missing style the default style.
struct TextAttributes {
  Ref<Font> font;
  Ref<ParagraphStyle> paragraphStyle;
  friend bool operator==(const TextAttributes&, const TextAttributes&) = default;
};

// A range in UTF-16 code units, as the platform's strings count.
struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  std::size_t end() const { return location + length; }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// Text with attributes over ranges. Ranges count UTF-16 code units; a
// range that runs past the end, or cuts a surrogate pair, is a programming
// error (checked).
class AttributedString {
 public:
  AttributedString() = default;
  AttributedString(std::string text, TextAttributes attributes = {});

  const std::string& string() const { return text_; }
  // In UTF-16 code units.
  std::size_t length() const { return utf16Length_; }

  // The attributes at `index` (< length) and, when asked, the longest range
  // around it with the same attributes.
  const TextAttributes& attributesAtIndex(std::size_t index, TextRange* effectiveRange = nullptr) const;
  void setFont(const Ref<Font>& font, TextRange range);
  void setParagraphStyle(const Ref<ParagraphStyle>& style, TextRange range);
  // Appends text with its own attributes.
  void append(const std::string& text, const TextAttributes& attributes);

  // The runs of equal attributes, in order, each with its UTF-8 byte range.
  struct Run {
    std::size_t byteStart;
    std::size_t byteEnd;
    TextRange range;
    TextAttributes attributes;
  };
  std::vector<Run> runs() const;

 private:
  struct Span {
    std::size_t length;  // UTF-16 units
    TextAttributes attributes;
  };
  template <class Change>
  void changeAttributes(TextRange range, Change change);
  void merge();

  std::string text_;
  std::size_t utf16Length_ = 0;
  std::vector<Span> spans_;
};

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // The width of `text` set on one line in `font`, in points.
  virtual double advance(const std::string& text, const Font& font) = 0;
  // The height of one line of `font`, in points.
  virtual double lineHeight(const Font& font) = 0;
  // The byte offsets (ascending, inside the text) at which a line may start.
  virtual std::vector<std::size_t> lineBreakOpportunities(const std::string& text) = 0;
};

// The measurer in use (FreeType, fontconfig and ICU until replaced).
std::shared_ptr<TextMeasurer> textMeasurer();
// nullptr puts the default back.
void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer);

class ScopedTextMeasurer {
 public:
  explicit ScopedTextMeasurer(std::shared_ptr<TextMeasurer> measurer) : previous_(textMeasurer()) {
    setTextMeasurer(std::move(measurer));
  }
  ~ScopedTextMeasurer() { setTextMeasurer(previous_); }
  ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
  ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

 private:
  std::shared_ptr<TextMeasurer> previous_;
};

// The option of the bounding-rectangle calls: lay the text out in lines
// from the top (the only layout measured here).
inline constexpr std::int64_t kStringDrawingUsesLineFragmentOrigin = 1;

// The rectangle the laid-out text covers within `size` (origin zero);
// lines below the height limit are left out, but the first always counts.
Rect boundingRectWithSize(const AttributedString& text, Size size, std::int64_t options = kStringDrawingUsesLineFragmentOrigin);
// The size of the text on one line per paragraph with these attributes.
Size sizeWithAttributes(const std::string& text, const TextAttributes& attributes);
// The older one-line sizing: the font shrinks by whole points from its size
// to `minFontSize` until the text fits `width`; `actualFontSize` receives
// the size used. The width never exceeds `width`.
Size sizeWithFont(const std::string& text, const Font& font, double minFontSize, double* actualFontSize, double width,
                  LineBreakMode lineBreakMode);

// The smallest rectangle with whole-point edges that holds `rect`.
Rect integralRect(const Rect& rect);

namespace detail {
// The default measurer, also for tests that compare it with FreeType.
std::shared_ptr<TextMeasurer> makeFreeTypeMeasurer();
}  // namespace detail

}  // namespace platform

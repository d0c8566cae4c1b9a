// The default text measurer: fontconfig picks the font file for a family
// name, FreeType gives unhinted advances and the face's line height, ICU's
// line-break rules say where lines may start.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace platform {

namespace {

class FreeTypeMeasurer : public TextMeasurer {
 public:
  FreeTypeMeasurer() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    breaker_.reset(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) breaker_.reset();
  }

  ~FreeTypeMeasurer() override {
    for (auto& [name, face] : faces_) {
      if (face) FT_Done_Face(face);
    }
    if (library_) FT_Done_FreeType(library_);
  }

  double advance(const std::string& text, const Font& font) override {
    platform::MutexLock lock(mutex_);
    FT_Face face = faceFor(font.fontName());
    if (!face) return fallbackAdvance(text, font);
    double width = 0;
    const double scale = font.pointSize() / face->units_per_EM;
    forEachCodePoint(text, [&](char32_t c) {
      FT_Fixed units = 0;
      // Design units, scaled here: sizes need not be whole points.
      if (FT_Get_Advance(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_SCALE, &units) == 0) width += units * scale;
    });
    return width;
  }

  double lineHeight(const Font& font) override {
    platform::MutexLock lock(mutex_);
    FT_Face face = faceFor(font.fontName());
    if (!face) return font.pointSize() * 1.2;
    return static_cast<double>(face->height) * font.pointSize() / face->units_per_EM;
  }

  std::vector<std::size_t> lineBreakOpportunities(const std::string& text) override {
    platform::MutexLock lock(mutex_);
    std::vector<std::size_t> out;
    if (!breaker_) return out;
    // UTF-16 index to UTF-8 byte offset.
    std::vector<std::size_t> byteOfUnit;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c & 0xC0) == 0x80) continue;
      byteOfUnit.push_back(i);
      if (c >= 0xF0) byteOfUnit.push_back(i);
    }
    byteOfUnit.push_back(text.size());
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    breaker_->setText(unicode);
    for (int32_t b = breaker_->next(); b != icu::BreakIterator::DONE; b = breaker_->next()) {
      const auto unit = static_cast<std::size_t>(b);
      if (unit > 0 && unit < byteOfUnit.size() - 1) out.push_back(byteOfUnit[unit]);
    }
    return out;
  }

 private:
  template <class Visit>
  static void forEachCodePoint(const std::string& text, Visit visit) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) visit(static_cast<char32_t>(unicode.char32At(i)));
  }

  // Without any font file: half the size per character.
  static double fallbackAdvance(const std::string& text, const Font& font) {
    double width = 0;
    forEachCodePoint(text, [&](char32_t) { width += font.pointSize() / 2; });
    return width;
  }

  // The face fontconfig matches for the family; nullptr when there is none.
  FT_Face faceFor(const std::string& family) PLATFORM_REQUIRES(mutex_) {
    auto it = faces_.find(family);
    if (it != faces_.end()) return it->second;
    FT_Face face = nullptr;
    if (library_ && FcInit()) {
      // The family as a plain name (FcNameParse would read "-" and ":" in it).
      FcPattern* pattern = FcPatternCreate();
      if (pattern) {
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
          FcChar8* file = nullptr;
          int index = 0;
          FcPatternGetInteger(match, FC_INDEX, 0, &index);
          if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
            if (FT_New_Face(library_, reinterpret_cast<const char*>(file), index, &face) != 0 ||
                !FT_IS_SCALABLE(face)) {
              if (face) FT_Done_Face(face);
              face = nullptr;
            }
          }
          FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
      }
    }
    faces_[family] = face;
    return face;
  }

  // FreeType faces and the break iterator are single-threaded.
  platform::Mutex mutex_;
  FT_Library library_ PLATFORM_GUARDED_BY(mutex_) = nullptr;
  std::map<std::string, FT_Face> faces_ PLATFORM_GUARDED_BY(mutex_);
  std::unique_ptr<icu::BreakIterator> breaker_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace

namespace detail {

std::shared_ptr<TextMeasurer> makeFreeTypeMeasurer() { return std::make_shared<FreeTypeMeasurer>(); }

}  // namespace detail

}  // namespace platform

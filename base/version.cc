/*
 * Turns dotted text into four 64-bit components and compares, packs and prints them.
 * versionWithString drives the local Scanner and is the only code that writes the components; the
 * other methods just read them. The ordering methods go through compareVersion, where the first
 * differing component decides. Comparison and equality use the full 64 bits, while packing and
 * printing narrow each component.
 */
#include "base/version.h"

#include <cctype>
#include <limits>

#include "platform/check.h"
#include "platform/class_info.h"
#include "platform/format.h"

PLATFORM_DEFINE_CLASS(QVTVersion, platform::Object)

namespace {

// A scanner over the text that, like the platform's text scanner, skips white
// space before each item it reads.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // White space is consumed even when the character doesn't match. Together with scanInteger this
  // lets "1 . 2" read as 1.2.0.0.
  bool scanCharacter(char c) {
    skipWhiteSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // An optionally signed decimal integer; out-of-range values saturate.
  bool scanInteger(std::int64_t* value) {
    skipWhiteSpace();
    // Works on a copy of the position, so a sign without digits fails without being consumed and
    // leaves *value untouched.
    std::size_t p = pos_;
    bool negative = false;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
    // The cast matters because isdigit is undefined for negative char values.
    if (p >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[p]))) return false;
    // Accumulate as a negative number so that the minimum is reachable.
    std::int64_t v = 0;
    bool overflow = false;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p])); ++p) {
      const int digit = text_[p] - '0';
      // Tests whether v * 10 - digit would drop below the minimum, without computing it. With v =
      // -922337203685477580, digit 8 passes and lands exactly on the minimum, while 9 overflows.
      // The loop goes on after an overflow so that the remaining digits are still consumed.
      if (v < (kMin + digit) / 10) {
        overflow = true;
      } else {
        v = v * 10 - digit;
      }
    }
    // The text 9223372036854775808 reaches kMin without setting the flag; it has no positive
    // counterpart, so it becomes the maximum as well.
    if (overflow) {
      *value = negative ? kMin : std::numeric_limits<std::int64_t>::max();
    } else if (negative) {
      *value = v;
    } else {
      *value = v == kMin ? std::numeric_limits<std::int64_t>::max() : -v;
    }
    pos_ = p;
    return true;
  }

 private:
  void skipWhiteSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Compares instead of subtracting, since the difference of two 64-bit values can overflow.
int compareValues(std::int64_t a, std::int64_t b) {
  return a < b ? QVTVersion::kOrderedAscending : a > b ? QVTVersion::kOrderedDescending : QVTVersion::kOrderedSame;
}

}  // namespace

platform::Ref<QVTVersion> QVTVersion::versionWithString(std::optional<std::string_view> text) {
  // The components start at 0, so each early return below leaves the unread ones at 0.
  platform::Ref<QVTVersion> version(new QVTVersion());
  if (!text) return version;
  Scanner scanner(*text);
  if (!scanner.scanInteger(&version->components_[0])) return version;
  for (int i = 1; i < 4; ++i) {
    // The dot must be read before the integer. In "7..8" the first dot matches, the integer then
    // fails on the second, and the result stays 7.0.0.0.
    if (!scanner.scanCharacter('.') || !scanner.scanInteger(&version->components_[i])) break;
  }
  return version;
}

int QVTVersion::compareVersion(const QVTVersion* other, std::size_t componentCount) const {
  PLATFORM_CHECK(other != nullptr);
  // There are four components; reading past them would compare garbage.
  if (componentCount > 4) componentCount = 4;
  for (std::size_t i = 0; i < componentCount; ++i) {
    const int result = compareValues(components_[i], other->components_[i]);
    if (result != kOrderedSame) return result;
  }
  return kOrderedSame;
}

bool QVTVersion::didCrossBoundaryVersion(const QVTVersion* boundary, const QVTVersion* prior) const {
  if (!boundary || !prior) return false;
  // The condition is prior < boundary <= this, so arriving exactly at the boundary counts and
  // starting from it doesn't.
  return boundary->majorComponent() != 0 && prior->compare(boundary) == kOrderedAscending &&
         boundary->compare(this) != kOrderedDescending;
}

std::int64_t QVTVersion::componentAtIndex(std::size_t index) const {
  // The index is unsigned, so a negative argument turns into a huge one and fails this check too.
  PLATFORM_CHECK(index < 4);
  return components_[index];
}

std::int32_t QVTVersion::int32Value() const {
  // Shifting unsigned values avoids signed overflow. The result isn't unique: 1.256 packs like
  // 1.0, because 256 & 0xFF is 0. As a hash that is fine, since equal versions still pack equally.
  const std::uint32_t packed = static_cast<std::uint32_t>(components_[0]) << 24 |
                               (static_cast<std::uint32_t>(components_[1]) & 0xFF) << 16 |
                               (static_cast<std::uint32_t>(components_[2]) & 0xFF) << 8 |
                               (static_cast<std::uint32_t>(components_[3]) & 0xFF);
  return static_cast<std::int32_t>(packed);
}

std::string QVTVersion::stringValue() const {
  // The casts match the arguments to %d, which expects an int and not a 64-bit value.
  return platform::stringWithFormat("%d.%d.%d.%d", static_cast<std::int32_t>(components_[0]),
                                    static_cast<std::int32_t>(components_[1]), static_cast<std::int32_t>(components_[2]),
                                    static_cast<std::int32_t>(components_[3]));
}

bool QVTVersion::isEqual(const platform::Object* other) const {
  const auto* version = dynamic_cast<const QVTVersion*>(other);
  if (!version) return false;
  for (int i = 0; i < 4; ++i) {
    if (components_[i] != version->components_[i]) return false;
  }
  return true;
}

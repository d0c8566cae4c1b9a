/*
 * Checks UTF-8 and converts between UTF-8 and UTF-16, one code point at a time. Validation,
 * conversion to UTF-16 and unit counting share one strict decoder, which moves their index forward
 * and makes them give up at the first bad sequence, so all three agree on what is valid. The way
 * back joins surrogate pairs itself and hands each code point to the byte writer. No state
 * outlives a call.
 */
#include "platform/utf.h"

#include <cstdint>

namespace platform {
namespace {

// Decodes one code point at text[i]; advances i. Answers false on any
// malformed sequence (overlong, surrogate, above U+10FFFF, truncated).
bool decodeOne(std::string_view text, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  // The caller must ensure i < text.size(); there is no check for an empty rest.
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    i += 1;
    return true;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // The high bits of the lead byte give the count of continuation bytes, and min is the smallest
  // code point that needs that length. C0 AF decodes to 0x2F, below 0x80, so the final test
  // refuses it as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // i + extra is the index of the last byte needed, so equality already means truncation: E2 82
  // has extra = 2 and size 2.
  if (i + extra >= text.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // out and i change only after every test has passed, so a failure leaves both as they were.
  out = cp;
  i += extra + 1;
  return true;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!decodeOne(text, i, cp)) return false;
  }
  return true;
}

std::optional<std::u16string> utf8ToUTF16(std::string_view text) {
  std::u16string out;
  // Enough without regrowth: a sequence of one to three bytes gives one unit, and four bytes give
  // two.
  out.reserve(text.size());
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!decodeOne(text, i, cp)) return std::nullopt;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
      // give 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::optional<std::string> utf16ToUTF8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The length test comes first so that text[i + 1] is not read past the end.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Consumes the low surrogate; otherwise the next round would meet it alone and refuse valid
      // text.
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    appendUTF8(out, cp);
  }
  return out;
}

std::optional<std::size_t> utf16Length(std::string_view text) {
  std::size_t n = 0, i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!decodeOne(text, i, cp)) return std::nullopt;
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

// The last branch takes everything from 0x10000 up, so callers must stay within U+10FFFF. U+00E9
// takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace platform

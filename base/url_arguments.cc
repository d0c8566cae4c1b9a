/*
 * Escapes and unescapes single URL arguments byte by byte, and builds the dictionary conversions
 * on those two functions. Parsing splits at "&" and "=" before it unescapes, and writing escapes
 * before it joins, so a separator inside a name or value travels as "%26" or "%3D" and is not
 * taken for structure. Nothing is kept between calls.
 */
#include "base/url_arguments.h"

#include <charconv>
#include <vector>

#include "platform/utf.h"

namespace {

// Spelled-out ranges keep the answer independent of the C locale. Bytes from 0x80 up match none of
// them, so multi-byte characters are escaped byte by byte.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text a value stands for in an argument: strings as they are, numbers
// as the platform's numbers print themselves.
std::string argumentText(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::String: return *value.string();
    case platform::Value::Type::Bool: return *value.boolValue() ? "1" : "0";
    case platform::Value::Type::Integer: return std::to_string(*value.integerValue());
    case platform::Value::Type::Double: {
      char buf[32];
      // Gives the shortest text that reads back as the same double, with "." in any locale: 0.25
      // becomes "0.25". Such text is at most 24 characters, so the buffer suffices.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value.doubleValue());
      return ec == std::errc() ? std::string(buf, end) : value.description();
    }
    default: return value.description();
  }
}

}  // namespace

std::string QVTx_plw_stringByEscapingForURLArgument(std::string_view string) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(string.size());
  // The byte must be unsigned: 0xC3 as a negative char would shift to a negative index into kHex.
  // As it is, 0xC3 picks "C" and then "3".
  for (unsigned char c : string) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QVTx_plw_stringByUnescapingFromURLArgument(std::string_view string) {
  std::string out;
  out.reserve(string.size());
  for (std::size_t i = 0; i < string.size(); ++i) {
    const char c = string[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the string. For "abc%4", i is 3 and the size 5, so 5 >= 5
      // rejects it.
      if (i + 2 >= string.size()) return std::nullopt;
      const int high = hexValue(string[i + 1]), low = hexValue(string[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high << 4 | low);
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the finished text, because one character can span several escapes: "%C3" alone is
  // invalid, "%C3%A9" is "é".
  if (!platform::isValidUTF8(out)) return std::nullopt;
  return out;
}

platform::Dictionary QVTx_plw_dictionaryWithHttpArgumentsString(std::string_view argumentsString) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = argumentsString.find('&', start);
    // An npos length takes the rest of the string. Empty input yields a single empty piece, which
    // the loop below skips.
    pieces.push_back(argumentsString.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  platform::Dictionary result;
  // Walking backwards lets the first occurrence of a name overwrite later ones.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->empty()) continue;
    // Only the first "=" separates, so "k=v=w" gives the name "k" and the value "v=w".
    const std::size_t eq = it->find('=');
    const std::string_view name = it->substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : it->substr(eq + 1);
    result[QVTx_plw_stringByUnescapingFromURLArgument(name).value_or("")] =
        QVTx_plw_stringByUnescapingFromURLArgument(value).value_or("");
  }
  return result;
}

std::string QVTx_plw_httpArgumentsString(const platform::Dictionary& dictionary) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!first) out += '&';
    first = false;
    out += QVTx_plw_stringByEscapingForURLArgument(key);
    out += '=';
    out += QVTx_plw_stringByEscapingForURLArgument(argumentText(value));
  }
  return out;
}

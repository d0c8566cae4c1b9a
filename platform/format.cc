/*
 * Formats printf-style text into strings of any length and reads text as a boolean. The variadic
 * functions only wrap the va_list ones, and the object variants first turn "%@" into "%s".
 */
#include "platform/format.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace platform {

std::string stringWithFormatV(const char* format, va_list args) {
  if (!format) return {};
  // Measuring uses up a va_list, so the first pass reads a copy and leaves `args` for a possible
  // second pass.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // `n` leaves out the terminator: 255 characters fit the buffer, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(n);
  return out;
}

std::string stringWithFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = stringWithFormatV(format, args);
  va_end(args);
  return out;
}

std::string stringWithObjectFormatV(const char* format, va_list args) {
  if (!format) return {};
  std::string rewritten;
  for (const char* p = format; *p; ++p) {
    // "%%" is taken as a pair, so "%%@" stays a literal percent sign followed by "@".
    if (p[0] == '%' && p[1] == '%') {
      rewritten += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == '@') {
      rewritten += "%s";
      ++p;
    } else {
      rewritten += *p;
    }
  }
  return stringWithFormatV(rewritten.c_str(), args);
}

std::string stringWithObjectFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = stringWithObjectFormatV(format, args);
  va_end(args);
  return out;
}

bool stringBoolValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return false;
  switch (text[i]) {
    case 'Y': case 'y': case 'T': case 't': return true;
    // One sign at most is skipped: "-007" is true, while "+-1" and "0x1" are false.
    case '+': case '-': ++i; break;
    default: break;
  }
  while (i < text.size() && text[i] == '0') ++i;
  return i < text.size() && text[i] >= '1' && text[i] <= '9';
}

}  // namespace platform

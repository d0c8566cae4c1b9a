#pragma once

// printf-style formatting into std::string.
//
// The design's formats use "%@" for an object; here "%@" takes a `const char*`
// (the object's description, already as text) and otherwise behaves as "%s".
// A null `const char*` given for "%@" or "%s" prints as "(null)", as the
// platform's formatter does.

#include <cstdarg>
#include <string>
#include <string_view>

namespace platform {

std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringWithFormatV(const char* format, va_list args);

// The same, reading "%@" as "%s"; not checked by the compiler.
std::string stringWithObjectFormat(const char* format, ...);
std::string stringWithObjectFormatV(const char* format, va_list args);

// The platform's reading of text as a boolean: leading white space is
// skipped; true for a leading Y, y, T or t, or for a digit 1-9 after an
// optional sign and any zeros; false for everything else.
bool stringBoolValue(std::string_view text);

}  // namespace platform

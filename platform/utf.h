#pragma once

// UTF-8 validation and the UTF-16 conversions the library needs where the
// design counts UTF-16 code units (modified UTF-8, string lengths and ranges).
//
// Strings are UTF-8 std::string everywhere else. Conversions refuse malformed
// input (std::nullopt) rather than guessing: overlong forms, surrogates
// encoded in UTF-8, code points above U+10FFFF and unpaired UTF-16 surrogates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool isValidUTF8(std::string_view text);

std::optional<std::u16string> utf8ToUTF16(std::string_view text);
std::optional<std::string> utf16ToUTF8(std::u16string_view text);

// The number of UTF-16 code units of valid UTF-8 text (nullopt when invalid).
std::optional<std::size_t> utf16Length(std::string_view text);

// Appends the UTF-8 form of one code point (no validation of surrogates).
void appendUTF8(std::string& out, char32_t codePoint);

}  // namespace platform

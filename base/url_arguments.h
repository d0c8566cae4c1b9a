#pragma once

// Conversions between a dictionary and the argument text of a URL query or a
// form body ("name=value" pairs joined by "&"), with percent escaping of each
// name and value.
//
//   platform::Dictionary args = QVTx_plw_dictionaryWithHttpArgumentsString("q=caf%C3%A9&page=2");
//   std::string text = QVTx_plw_httpArgumentsString(args);
//
// Escaping keeps only A-Z, a-z, 0-9 and "-._~" and writes every other UTF-8
// byte as "%XX" (so a space is "%20"). Unescaping also reads "+" as a space,
// as form bodies write it.
//
// Threading: stateless; call from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

std::string QVTx_plw_stringByEscapingForURLArgument(std::string_view string);
// nullopt for a malformed escape or bytes that are not UTF-8.
std::optional<std::string> QVTx_plw_stringByUnescapingFromURLArgument(std::string_view string);

// Names and values as strings. For a name given twice the first occurrence
// wins; a piece without "=" is a name with the empty value; a name or value
// that does not unescape becomes the empty string.
platform::Dictionary QVTx_plw_dictionaryWithHttpArgumentsString(std::string_view argumentsString);
// In the dictionary's order; a value that is not a string is written as its
// text (a number as its digits).
std::string QVTx_plw_httpArgumentsString(const platform::Dictionary& dictionary);

#pragma once

// The human-readable text of a message, for diagnostics: one line per value
// ("name: value"), sub-messages in braces two spaces deeper, extensions by
// number with their name in a comment, and the unknown fields after a
// comment line. Nothing reads this text back; it is what a message's
// description() shows.
//
//   QVTx_PBTextFormatForMessage(m, "  ");   // "  count: 5\n  inner {\n    x: 1\n  }\n"
//
// Threading: reads the message only; the caller keeps it unchanged meanwhile.

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

class QVTx_PBGeneratedMessage;
class QVTx_PBUnknownFieldSet;

// nullopt for a null message; otherwise the message's text, every line
// starting with `indent`.
std::optional<std::string> QVTx_PBTextFormatForMessage(const QVTx_PBGeneratedMessage* message,
                                                       std::string_view indent = "");

// nullopt for a null set; otherwise one line per value in ascending field
// number, every line starting with `indent`.
std::optional<std::string> QVTx_PBTextFormatForUnknownFieldSet(const QVTx_PBUnknownFieldSet* set,
                                                               std::string_view indent = "");

// The two quoting rules: bytes escape everything outside printable ASCII in
// octal; strings keep non-ASCII text as it is and escape only control
// characters. Both add the surrounding double quotes.
void QVTx_PBAppendQuotedBytes(std::string& out, const platform::Bytes& bytes);
void QVTx_PBAppendQuotedString(std::string& out, std::string_view utf8);

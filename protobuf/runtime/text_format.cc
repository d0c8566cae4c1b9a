/*
 * Turns a message into indented, human-readable text, one piece at a time at the end of a single
 * output string. The entry points near the end start a walk that covers set fields, extensions in
 * use and unknown fields, and comes back to itself for nested messages and groups with two more
 * spaces of indent. A scalar's C++ type picks its format, while strings and bytes pass through the
 * two quoting functions. A field's name or an extension's goes into a trailing # comment, or a #
 * line of its own, when only the number can be printed in front of the value.
 */
#include "protobuf/runtime/text_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/pb_objects.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

// Any byte without a short form becomes a backslash and exactly three octal digits. The fixed
// width keeps a digit that follows from being read as part of the escape: byte 1 and then the
// character 2 give \0012.
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\'': out += "\\'"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Room for the backslash, three digits (an unsigned char reaches at most 377 octal) and the
  // terminating null.
  char octal[5];
  std::snprintf(octal, sizeof octal, "\\%03o", c);
  out += octal;
}

// Has to name the same characters as the short forms in appendEscaped. A printable one missing
// here, such as the double quote, would be copied raw and end the quoted text early.
bool needsEscape(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\';
}

// Formats in place at the end of `out`; an indent can make a line of any
// length.
template <class... A>
void appendFormat(std::string& out, const char* format, A... args) {
  // Short results are built on the stack. snprintf returns the full length without the null, so 63
  // characters still fit and 64 take the second path, as does an indent of 60 spaces followed by
  // "12: 7" and a newline.
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::size_t at = out.size();
  // snprintf also writes a null, so the string grows by n + 1 and is then cut back to drop it. No
  // argument may point into `out`, because this resize can move its storage.
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, args...);
  out.resize(at + static_cast<std::size_t>(n));
}

// Declared ahead because the walk is mutually recursive: appendMessageText calls appendField,
// which reaches appendSubMessage, which calls appendMessageText again. Stack use therefore grows
// with the nesting depth of the message.
void appendMessageText(std::string& out, const QVTx_PBGeneratedMessage* message, const std::string& indent);

// One number can hold values of several wire types, so each list is tried in turn, and values
// print grouped by wire type rather than in arrival order. With no descriptor to consult, varints
// print as unsigned (an int64 of -1 shows as 18446744073709551615), fixed-width values as unpadded
// hex, and length-delimited data as quoted bytes even if it was a string or a message.
void appendUnknownFieldSetText(std::string& out, const QVTx_PBUnknownFieldSet* set, const std::string& indent) {
  for (const auto& entry : set->fields()) {  // ascending field number
    const QVTx_PBField* field = entry.second.get();
    const int number = field->number();
    if (const QVTx_PBArray* list = field->varintList()) {
      for (std::uint64_t i = 0; i < list->count(); ++i)
        appendFormat(out, "%s%d: %llu\n", indent.c_str(), number, static_cast<unsigned long long>(list->uint64AtIndex(i)));
    }
    if (const QVTx_PBArray* list = field->fixed32List()) {
      for (std::uint64_t i = 0; i < list->count(); ++i)
        appendFormat(out, "%s%d: 0x%X\n", indent.c_str(), number, list->uint32AtIndex(i));
    }
    if (const QVTx_PBArray* list = field->fixed64List()) {
      for (std::uint64_t i = 0; i < list->count(); ++i)
        appendFormat(out, "%s%d: 0x%llX\n", indent.c_str(), number, static_cast<unsigned long long>(list->uint64AtIndex(i)));
    }
    if (const QVTx_PBArray* list = field->lengthDelimitedList()) {
      for (std::uint64_t i = 0; i < list->count(); ++i) {
        appendFormat(out, "%s%d: ", indent.c_str(), number);
        QVTx_PBAppendQuotedBytes(out, static_cast<PBDataObject*>(list->objectAtIndex(i))->value());
        out += "\n";
      }
    }
    if (const QVTx_PBArray* list = field->groupList()) {
      for (std::uint64_t i = 0; i < list->count(); ++i) {
        appendFormat(out, "%s%d: {\n", indent.c_str(), number);
        appendUnknownFieldSetText(out, static_cast<QVTx_PBUnknownFieldSet*>(list->objectAtIndex(i)), indent + "  ");
        out += indent;
        out += "}\n";
      }
    }
  }
}

// A scalar in the form both fields and extensions use, chosen by its C++
// type; enums are not handled here (fields show names, extensions numbers).
void appendScalar(std::string& out, bool v) { out += v ? "true" : "false"; }
void appendScalar(std::string& out, std::uint32_t v) { appendFormat(out, "%u", v); }
void appendScalar(std::string& out, std::int32_t v) { appendFormat(out, "%d", v); }
// Six significant digits here and fifteen for double hide binary rounding noise, so 0.1f prints as
// 0.1. The text is not an exact copy of the value: 1234567.0f prints as 1.23457e+06.
void appendScalar(std::string& out, float v) { appendFormat(out, "%.*g", 6, static_cast<double>(v)); }
void appendScalar(std::string& out, std::uint64_t v) { appendFormat(out, "%llu", static_cast<unsigned long long>(v)); }
void appendScalar(std::string& out, std::int64_t v) { appendFormat(out, "%lld", static_cast<long long>(v)); }
void appendScalar(std::string& out, double v) { appendFormat(out, "%.*lg", 15, v); }

// One scalar, string or bytes value of a field.
void appendPlainValue(std::string& out, std::int32_t type, const QVTx_PBArray* array, std::uint64_t index,
                      const QVTx_PBGeneratedMessage* message, const QVTx_PBFieldDescriptor* field) {
  // A singular field is read through its typed getter, a repeated one from
  // its array; `array` tells which.
  QVTx_PBWithFieldType(type, [&](auto t) {
    constexpr std::int32_t kType = decltype(t)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      // The static type of this expression selects the appendScalar overload, so the traits of the
      // field type decide between signed, unsigned, boolean and floating output.
      appendScalar(out, array ? K::atIndex(array, index)
                              : QVTx_PBGetScalarIvar<typename K::Value>(message, field->hasIndex(), field->offset(),
                                                                        field->defaultValue().bits));
    } else if constexpr (kType == PBFieldTypeData) {
      auto* v = array ? static_cast<PBDataObject*>(array->objectAtIndex(index))
                      : QVTx_PBGetDataIvarWithField(message, field);
      QVTx_PBAppendQuotedBytes(out, v->value());
    } else if constexpr (kType == PBFieldTypeString) {
      auto* v = array ? static_cast<PBStringObject*>(array->objectAtIndex(index))
                      : QVTx_PBGetStringIvarWithField(message, field);
      QVTx_PBAppendQuotedString(out, v->value());
    }
  });
}

// "{", the comment (shown once), the sub-message two spaces deeper, the
// closing brace at this indent.
void appendSubMessage(std::string& out, const QVTx_PBGeneratedMessage* sub, std::string& lineComment,
                      const std::string& indent) {
  out += "{";
  out += lineComment;
  // Clearing the caller's string is what shows the comment once: the callers append lineComment
  // again after the value, and by then it must be empty or it would be repeated behind the closing
  // brace.
  lineComment.clear();
  out += "\n";
  appendMessageText(out, sub, indent + "  ");
  out += indent;
  out += "}";
}

// Prints one line, or one braced block, per value, and nothing for an unset singular field or an
// empty repeated one. A repeated field without an array counts as empty.
void appendField(std::string& out, const QVTx_PBGeneratedMessage* message, const QVTx_PBFieldDescriptor* field,
                 const std::string& indent) {
  const QVTx_PBArray* array = nullptr;
  std::uint64_t count;
  if (field->isRepeated()) {
    array = static_cast<QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(message, field));
    count = array ? array->count() : 0;
  } else {
    count = QVTx_PBGetHasIvar(message, field->hasIndex()) ? 1 : 0;
  }
  if (count == 0) return;

  std::string shown;
  std::string lineComment;
  std::optional<std::string> textName = field->textFormatName();
  if (textName && !textName->empty()) {
    shown = *textName;
  } else {
    // Without a usable text name the number stands in, and the name becomes a comment. One value
    // carries it on its own line, as in "5: 3  # mode"; several values get a single "# mode" line
    // above them.
    appendFormat(shown, "%u", field->number());
    if (count == 1) {
      lineComment = "  # " + field->name();
    } else {
      out += indent;
      out += "# ";
      out += field->name();
      out += "\n";
    }
  }

  const std::int32_t type = field->type();
  for (std::uint64_t i = 0; i < count; ++i) {
    out += indent;
    out += shown;
    // Messages are written as "child {" and everything else as "id: 7", so the colon depends on
    // the type.
    if (!QVTx_PBTypeIsMessage(type)) out += ":";
    out += " ";
    const char* enumNote = nullptr;
    if (QVTx_PBTypeIsMessage(type)) {
      auto* sub = array ? static_cast<QVTx_PBGeneratedMessage*>(array->objectAtIndex(i))
                        : QVTx_PBGetMessageIvarWithField(message, field);
      appendSubMessage(out, sub, lineComment, indent);
    } else if (type == PBFieldTypeEnum) {
      std::int32_t v = array ? array->int32AtIndex(i) : QVTx_PBGetEnumIvarWithField(message, field);
      std::optional<std::string> valueName;
      if (QVTx_PBEnumDescriptor* e = field->enumDescriptor()) {
        valueName = e->textFormatNameForEnumValue(v);
        if (!valueName) enumNote = " EnumValueDescriptor names not generated";
      } else {
        enumNote = " EnumDescriptors not generated";
      }
      if (valueName) {
        out += *valueName;
      } else {
        appendFormat(out, "%d", v);
        // The note added below needs a # in front of it. If the field name already opened a
        // comment the note joins it, as in "5: 3  # mode EnumDescriptors not generated"; otherwise
        // the # is supplied here.
        if (lineComment.empty()) lineComment = "  #";
      }
    } else {
      appendPlainValue(out, type, array, i, message, field);
    }
    out += lineComment;
    if (enumNote) out += enumNote;
    out += "\n";
  }
}

// One extension value; enums by number, as the extension has no name table
// to consult here.
void appendExtensionValue(std::string& out, const QVTx_PBExtensionField* extension, const platform::Value& value,
                          std::string& lineComment, const std::string& indent) {
  QVTx_PBWithFieldType(extension->type(), [&](auto t) {
    constexpr std::int32_t kType = decltype(t)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      appendScalar(out, K::fromValue(value));
    } else if constexpr (kType == PBFieldTypeData) {
      // A value that holds no data prints as an empty pair of quotes, and so does a missing string
      // below. A missing sub-message adds no text at all.
      QVTx_PBAppendQuotedBytes(out, value.data() ? *value.data() : platform::Bytes());
    } else if constexpr (kType == PBFieldTypeString) {
      QVTx_PBAppendQuotedString(out, value.string() ? *value.string() : std::string());
    } else {
      platform::Ref<QVTx_PBGeneratedMessage> sub = value.objectAs<QVTx_PBGeneratedMessage>();
      if (sub) appendSubMessage(out, sub.get(), lineComment, indent);
    }
  });
}

// The extensions in use numbered inside [start, end), ascending.
void appendExtensionRange(std::string& out, const QVTx_PBGeneratedMessage* message,
                          const std::vector<const QVTx_PBExtensionField*>& inUse, const QVTx_PBExtensionRange* range,
                          const std::string& indent) {
  // The early break relies on `inUse` being in ascending order. For a range from 100 to 200,
  // extension 99 is skipped, 100 and 199 are printed, and 200 ends the loop.
  for (const QVTx_PBExtensionField* extension : inUse) {
    const auto number = static_cast<std::uint32_t>(extension->fieldNumber());
    if (number < range->start()) continue;
    if (number >= range->end()) break;
    platform::Value value = message->getExtension(extension);
    std::vector<platform::Value> single;
    const platform::Value::Array* values = value.array();
    // A singular extension is wrapped in a one-element list so that both kinds share the loop
    // below. `values` may point at `single` or at what `value` returned, so both locals have to
    // outlive that loop.
    if (!extension->isRepeated() || !values) {
      single.push_back(value);
      values = &single;
    }
    std::string lineComment;
    if (values->size() == 1) {
      lineComment = "  # [" + extension->singletonName() + "]";
    } else {
      out += indent + "# [" + extension->singletonName() + "]\n";
    }
    const bool isMessage = QVTx_PBTypeIsMessage(extension->type());
    for (const platform::Value& v : *values) {
      out += indent;
      appendFormat(out, "%u", number);
      if (!isMessage) out += ":";
      out += " ";
      appendExtensionValue(out, extension, v, lineComment, indent);
    }
    out += lineComment;
    out += "\n";
  }
}

// Merges fields and extension ranges into one sequence by number, which requires both lists to be
// ascending. Unknown fields come last, for nested messages as well as the outermost one.
void appendMessageText(std::string& out, const QVTx_PBGeneratedMessage* message, const std::string& indent) {
  const QVTx_PBDescriptor* descriptor = message->messageDescriptor();
  const auto& fields = descriptor->fields();
  const auto& ranges = descriptor->extensionRanges();
  const std::vector<const QVTx_PBExtensionField*> inUse =
      ranges.empty() ? std::vector<const QVTx_PBExtensionField*>() : message->sortedExtensionsInUse();
  std::size_t nextRange = 0;
  for (const auto& field : fields) {
    // A range is printed before the first field numbered at or past its start. With fields 1, 2
    // and 10 and a range starting at 5, the range goes between 2 and 10; ranges beyond the last
    // field are left to the loop after this one.
    while (nextRange < ranges.size() && field->number() >= ranges[nextRange]->start()) {
      appendExtensionRange(out, message, inUse, ranges[nextRange].get(), indent);
      ++nextRange;
    }
    appendField(out, message, field.get(), indent);
  }
  for (; nextRange < ranges.size(); ++nextRange) appendExtensionRange(out, message, inUse, ranges[nextRange].get(), indent);
  if (const QVTx_PBUnknownFieldSet* unknown = message->unknownFields()) {
    // Built separately so that the heading appears only when there is something under it; a set
    // can exist and still produce no text.
    std::string unknownText;
    appendUnknownFieldSetText(unknownText, unknown, indent);
    if (!unknownText.empty()) {
      out += indent;
      out += "# --- Unknown fields ---\n";
      out += unknownText;
    }
  }
}

}  // namespace

// Bytes have no assumed encoding, so everything outside printable ASCII is escaped. The two UTF-8
// bytes of é come out as \303\251 here, whereas QVTx_PBAppendQuotedString leaves them as they are.
void QVTx_PBAppendQuotedBytes(std::string& out, const platform::Bytes& bytes) {
  out += '"';
  for (std::uint8_t c : bytes) {
    if (needsEscape(c) || c < 0x20 || c > 0x7E) appendEscaped(out, c);
    else out += static_cast<char>(c);
  }
  out += '"';
}

void QVTx_PBAppendQuotedString(std::string& out, std::string_view utf8) {
  // Every byte of a multi-byte UTF-8 sequence is above 0x7F, so testing
  // bytes gives the same result as testing UTF-16 code units: only the
  // control characters below 0x20 and the six escapes change.
  out += '"';
  for (char ch : utf8) {
    // Where char is signed, bytes above 0x7F are negative and would pass the test for being below
    // 0x20, so each is converted before it is compared.
    auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c) || c < 0x20) appendEscaped(out, c);
    else out += ch;
  }
  out += '"';
}

// Null gives no value, which callers can tell apart from the empty string of a message with
// nothing to print.
std::optional<std::string> QVTx_PBTextFormatForMessage(const QVTx_PBGeneratedMessage* message,
                                                       std::string_view indent) {
  if (!message) return std::nullopt;
  std::string out;
  appendMessageText(out, message, std::string(indent));
  return out;
}

std::optional<std::string> QVTx_PBTextFormatForUnknownFieldSet(const QVTx_PBUnknownFieldSet* set,
                                                               std::string_view indent) {
  if (!set) return std::nullopt;
  std::string out;
  appendUnknownFieldSetText(out, set, std::string(indent));
  return out;
}

// Dereferencing the optional relies on `this` not being null, the one case in which the formatter
// returns nothing. The body is indented four spaces and each of its lines ends in a newline, which
// puts the closing brace at the left margin.
std::string QVTx_PBGeneratedMessage::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + " " + address + ">: {\n" + *QVTx_PBTextFormatForMessage(this, "    ") + "}";
}

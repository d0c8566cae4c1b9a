/*
 * Turns click-tracking messages and event ids into short web-safe texts and back. The VED builders
 * fill a message and end in one of two encoders, one keeping the base64 padding and one dropping
 * it, while QVTDecodeVED picks its reader by the first character. The client event id decoder
 * splits at ":" and hands the left part to the server event id decoder. The two classifiers at the
 * end run these decoders and look only at what comes back.
 */
#include "telemetry/visual_element_codecs.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/diagnostics.h"
#include "base/string_encoding.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/message_file.h"
#include "telemetry/host_protocols.h"

using platform::Bytes;
using platform::Ref;

const char* const QVTx_kLocalVedPrefix = "0";

namespace {

// Encoders are not changed after they are made, so one of each may serve
// every thread.
const QVTx_PLWStringEncoding* paddedWebsafeEncoding() {
  // The static is initialised once even when threads race for it, and the leaked reference means
  // no destructor releases the encoder at exit.
  static const QVTx_PLWStringEncoding* const encoding =
      QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding().leak();
  return encoding;
}

std::string paddedVed(const QVTx_LOGClickTrackingCGI* message) {
  // The message is dereferenced, so it must not be null. If encoding yields nothing, the result is
  // the bare prefix.
  return std::string(QVTx_kLocalVedPrefix) + paddedWebsafeEncoding()->encode(message->data()).value_or("");
}

// Gives one part more than there are separators, so an empty text gives one empty part and "a,"
// gives "a" and "". The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A key-value item's number: leading white space, an optional sign, the
// digits up to the first other character (none reads as 0), held to the
// 32-bit range.
std::int32_t leadingInt32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // The largest magnitude allowed: 2147483648 after a minus, 2147483647 otherwise. It is widened
  // before negation because the 32-bit minimum has no positive 32-bit counterpart.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at each digit keeps the next multiplication far inside 64 bits however long the
    // number is; "99999999999" stays at 2147483647.
    if (value > limit) value = limit;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

Ref<QVTx_LOGClickTrackingCGI> decodeKeyValueVed(std::string_view items) {
  Ref<QVTx_LOGClickTrackingCGI> message = QVTx_LOGClickTrackingCGI::message();
  for (std::string_view item : split(items, ',')) {
    // The size test must come first, since it makes item[1] valid. One bad item rejects the whole
    // text, including the empty item that split returns for a bare "1".
    if (item.size() < 3 || item[1] != ':') return nullptr;
    const std::int32_t value = leadingInt32(item.substr(2));
    switch (item[0]) {
      case 'r': message->setResultIndex(value); break;
      case 's': message->setPageStart(value); break;
      case 't': message->setVeType(value); break;
      case 'y': message->setStyle(value); break;
      case 'e': message->setElementIndex(value); break;
      case 'i': message->setVeIndex(value); break;
      // Unknown letters are skipped without failing the text. A repeated letter overwrites, so
      // "t:+8,t:9" gives 9.
      default: break;
    }
  }
  return message;
}

// The whole text as a signed 64-bit decimal, white space around it allowed.
std::optional<std::int64_t> wholeInt64(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // from_chars accepts a minus sign but not a plus, so the plus is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// With 5 the message is the two bytes 10 05, which is "EAU=" in base64 and "0EAU" once prefixed
// and stripped of padding.
std::string QVTMakeVED(std::int32_t veType) {
  Ref<QVTx_LOGClickTrackingCGI> message = QVTx_LOGClickTrackingCGI::message();
  message->setVeType(veType);
  return QVTEncodeVED(message.get());
}

std::string QVTEncodeVED(const QVTx_LOGClickTrackingCGI* message) { return QVTWebsafeEncodeAndPrefixProto(message); }

std::string QVTOffroadVed(std::int32_t veIndex, std::int32_t veType) {
  Ref<QVTx_LOGClickTrackingCGI> message = QVTx_LOGClickTrackingCGI::message();
  message->setVeIndex(veIndex);
  message->setVeType(veType);
  return paddedVed(message.get());
}

std::string QVTLocalVed(std::int32_t veType, std::int32_t veIndex, std::int32_t elementIndex, std::uint32_t style) {
  Ref<QVTx_LOGClickTrackingCGI> message = QVTx_LOGClickTrackingCGI::message();
  // Set although it is 0, because the message tracks presence and hasPageStart() must hold after
  // decoding.
  message->setPageStart(0);
  message->setElementIndex(elementIndex);
  message->setVeIndex(veIndex);
  message->setVeType(veType);
  // Style 0 is a real value and is written; only the sentinel leaves the field unset.
  if (style != kQVTLocalVedStyleValueNone) message->setStyle(static_cast<std::int32_t>(style));
  return paddedVed(message.get());
}

Ref<QVTx_LOGClickTrackingCGI> QVTDecodeVED(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  const std::string_view rest = std::string_view(*text).substr(1);
  switch ((*text)[0]) {
    case '0':
      try {
        return pb_detail::downcast<QVTx_LOGClickTrackingCGI>(
            QVTDeprecatedWebsafeDecodeProto(QVTx_LOGClickTrackingCGI::messageClass(), rest));
      } catch (const platform::Exception&) {
        return nullptr;
      }
    case '1':
      return decodeKeyValueVed(rest);
    default:
      QVTReportErrorInternal(false, nullptr, nullptr, 0, nullptr, "Unknown leading character attempting to parse VED %@",
                             text->c_str());
      return nullptr;
  }
}

bool QVTGetVisualElementParameters(platform::Object* object, std::optional<std::string>* ei,
                                   std::optional<std::string>* ved, std::int32_t* veType) {
  bool applied = false;
  // Two separate tests rather than an else branch, so an object of both kinds fills all three
  // values. A null object fails both casts and gives false.
  if (auto* server = dynamic_cast<QVTServerVisualElement*>(object)) {
    if (ei) *ei = server->ei();
    if (ved) *ved = server->ved();
    applied = true;
  }
  if (auto* client = dynamic_cast<WBLQClientVisualElement*>(object)) {
    if (veType) *veType = client->veType();
    applied = true;
  }
  return applied;
}

Ref<QVTx_EIDEventIdMessage> QVTx_DecodeEventIdMessage(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find(':') != std::string::npos) return nullptr;
  std::optional<Bytes> bytes = paddedWebsafeEncoding()->decode(*text);
  if (!bytes || bytes->empty()) return nullptr;
  try {
    QVTx_PBCodedInputStream input(*bytes);
    // The fields carry no tags, so the reads must stay in byte order. Running out of bytes raises,
    // which the catch below turns into null.
    const std::uint32_t seconds = input.readFixed32();
    const std::int32_t microseconds = input.readInt32();
    const std::int32_t addressOffset = input.readInt32();
    const std::int32_t processID = input.readInt32();
    if (!input.isAtEnd()) return nullptr;
    Ref<QVTx_EIDEventIdMessage> message = QVTx_EIDEventIdMessage::message();
    // Sign-extending and adding as unsigned lets negative microseconds subtract by wrapping,
    // without signed overflow: 4294967295 seconds and -1 give 4294967294999999.
    message->setTimeUsec(static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1000000u +
                                                   static_cast<std::uint64_t>(static_cast<std::int64_t>(microseconds))));
    message->setServerIp(static_cast<std::uint32_t>(addressOffset) + 0x0A000000u);
    message->setProcessId(static_cast<std::uint32_t>(processID));
    return message;
  } catch (const platform::Exception&) {
    return nullptr;
  }
}

Ref<QVTx_EIDClientEventIdMessage> QVTx_DecodeClientEventIdMessage(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  const std::vector<std::string_view> parts = split(*text, ':');
  if (parts.size() >= 3) return nullptr;
  Ref<QVTx_EIDClientEventIdMessage> message = QVTx_EIDClientEventIdMessage::message();
  // An empty side just leaves its field unset, so ":" alone decodes to a message with neither base
  // nor counter.
  if (!parts[0].empty()) {
    Ref<QVTx_EIDEventIdMessage> base = QVTx_DecodeEventIdMessage(std::string(parts[0]));
    if (!base) return nullptr;
    message->setBase(base.get());
  }
  if (parts.size() == 2 && !parts[1].empty()) {
    std::optional<std::int64_t> counter = wholeInt64(parts[1]);
    // Blanks alone after the ":" also end here, unlike an empty counter, which is skipped above.
    if (!counter) return nullptr;
    message->setClientCounter(*counter);
  }
  return message;
}

namespace qvt_detail {

bool isClientGeneratedEI(const std::optional<std::string>& text) {
  Ref<QVTx_EIDClientEventIdMessage> message = QVTx_DecodeClientEventIdMessage(text);
  // Decoding is not enough, because a plain server event id also decodes here, with a base and no
  // counter.
  return message && message->hasClientCounter();
}

bool isServerGeneratedEI(const std::optional<std::string>& text) {
  // A server event id followed by a bare ":" is neither kind: it has no counter, and the server
  // decoder refuses the colon.
  return !isClientGeneratedEI(text) && QVTx_DecodeEventIdMessage(text) != nullptr;
}

}  // namespace qvt_detail

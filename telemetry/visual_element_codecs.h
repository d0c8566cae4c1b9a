#pragma once

// Texts that name visual elements and events to the map service.
//
// A VED names a visual element: "0" and the web-safe base64 of a
// QVTx_LOGClickTrackingCGI message, or "1" and comma-separated key-value
// items ("1t:12,i:3": veType 12, veIndex 3). An event id (EI) names an
// event: a server event id is the web-safe base64 of a little-endian 32-bit
// second count and three varints (microseconds, server address minus
// 10.0.0.0, process id); a client event id is an optional server event id,
// ":" and a decimal counter, made by the user-event logger.
//
//   std::string ved = QVTMakeVED(5);                    // "0EAU"
//   auto message = QVTDecodeVED(ved);                   // veType 5
//   bool mine = QVTx_DecodeClientEventIdMessage(":7") != nullptr;
//
// QVTMakeVED and QVTEncodeVED drop the base64 padding, QVTOffroadVed and
// QVTLocalVed keep it; the decoder takes both. Decoders never raise: what
// does not decode answers null.
//
// Threading: no state; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/object.h"
#include "platform/ref.h"
#include "protobuf/schemas/eideventid.pb.h"
#include "protobuf/schemas/logclicktrackingcgi.pb.h"

// The style value of QVTLocalVed meaning "no style".
inline constexpr std::uint32_t kQVTLocalVedStyleValueNone = 0xFFFFFFFF;
// The first character of an encoded VED.
extern const char* const QVTx_kLocalVedPrefix;
// The fingerprint of a visual element meaning "none".
inline constexpr std::uint64_t kQVTVisualElementFingerprintNone = 0;

// The encoded VED of a click-tracking message holding only `veType`.
std::string QVTMakeVED(std::int32_t veType);
// "0" and the unpadded web-safe base64 of the message ("0" for none).
std::string QVTEncodeVED(const QVTx_LOGClickTrackingCGI* message);
// The padded encoded VED of {veIndex, veType}.
std::string QVTOffroadVed(std::int32_t veIndex, std::int32_t veType);
// The padded encoded VED of {pageStart 0, elementIndex, veIndex, veType} and
// `style` unless it is kQVTLocalVedStyleValueNone.
std::string QVTLocalVed(std::int32_t veType, std::int32_t veIndex, std::int32_t elementIndex, std::uint32_t style);

// The message of an encoded or key-value VED; null for a missing or empty
// text, base64 that does not decode or bytes that do not parse, and a
// key-value item shorter than 3 characters or without ":" second. Any other
// first character is also reported on the console.
platform::Ref<QVTx_LOGClickTrackingCGI> QVTDecodeVED(const std::optional<std::string>& text);

// Reads a host visual element: its ei and ved when it is a
// QVTServerVisualElement, its type when it is a WBLQClientVisualElement.
// Out-parameters that do not apply (or are null) are left alone; answers
// whether either applied.
bool QVTGetVisualElementParameters(platform::Object* object, std::optional<std::string>* ei,
                                   std::optional<std::string>* ved, std::int32_t* veType);

// The message of a server event id; null for a missing or empty text, one
// holding ":", base64 that does not decode to at least one byte, and bytes
// that run short or go on after the process id.
platform::Ref<QVTx_EIDEventIdMessage> QVTx_DecodeEventIdMessage(const std::optional<std::string>& text);
// The message of a client event id: `base` from a server event id before the
// ":", `clientCounter` from a decimal after it (spaces around it allowed).
// Null for a missing or empty text, more than one ":", a base that does not
// decode and a counter that is not a whole signed 64-bit decimal.
platform::Ref<QVTx_EIDClientEventIdMessage> QVTx_DecodeClientEventIdMessage(const std::optional<std::string>& text);

namespace qvt_detail {
// The user-event logger's classification (its isClientGeneratedEI and
// isServerGeneratedEI). Client-generated: a client event id with a counter.
// Server-generated: not client-generated, and a server event id.
bool isClientGeneratedEI(const std::optional<std::string>& text);
bool isServerGeneratedEI(const std::optional<std::string>& text);
}  // namespace qvt_detail

#pragma once

// Whole-message services beside the runtime: a message in a file of its own
// (exactly its wire bytes, nothing else), a merge that replaces repeated
// fields instead of appending to them, and a short URL-safe text of a message
// (base64 of the wire bytes with "-" and "_" for "+" and "/", no padding).
//
//   QVTSaveProto(response.get(), path);            // atomic, owner-only file
//   std::optional<platform::Date> written;
//   auto again = QVTLoadProtoModTime(QVTx_Foo::messageClass(), path, &written);
//
//   std::string text = QVTWebsafeEncodeProto(m.get());   // "CAU" for field 1 = 5
//   auto back = QVTWebsafeDecodeProto(QVTx_Foo::messageClass(), text, &error);
//
// Threading: no state; any thread. The caller keeps the messages involved
// unchanged by other threads during a call.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"

class QVTx_PBGeneratedMessage;
class QVTx_PBMessageClass;

// A new message of `cls` read from the file at `path`, or null: for no path,
// a missing path, a directory, a file that cannot be read, or bytes that do
// not parse (then `error`, when given, says why). A file of zero bytes is an
// empty message. With `modificationDate`, the file's modification date is
// stored there when its attributes can be read; otherwise it is left alone.
platform::Ref<QVTx_PBGeneratedMessage> QVTLoadProtoModTime(const QVTx_PBMessageClass* cls,
                                                           const std::optional<std::string>& path,
                                                           std::optional<platform::Date>* modificationDate,
                                                           platform::Error* error = nullptr);
platform::Ref<QVTx_PBGeneratedMessage> QVTLoadProto(const QVTx_PBMessageClass* cls,
                                                    const std::optional<std::string>& path,
                                                    platform::Error* error = nullptr);

// Replaces the file at `path` with the message's wire bytes, readable and
// writable by the owner only. The new contents go to a temporary file in the
// same directory that is renamed over the old one, so a failed save (false)
// leaves the old file as it was.
bool QVTSaveProto(const QVTx_PBGeneratedMessage* message, const std::string& path);

// Merges `source` into `destination` field by field when both are of one
// class (otherwise nothing changes): a non-empty repeated field of the source
// replaces the destination's elements, set singular fields overwrite, set
// sub-messages merge the same way into a copy of the destination's (its old
// sub-message object is never changed). Extensions and unknown fields are
// not merged.
void QVTMergeProtoIntoProto(const QVTx_PBGeneratedMessage* source, QVTx_PBGeneratedMessage* destination);

// The web-safe text of the message; nullopt for a null message, "" for an
// empty one.
std::optional<std::string> QVTWebsafeEncodeProto(const QVTx_PBGeneratedMessage* message);
// "0" followed by the web-safe text.
std::string QVTWebsafeEncodeAndPrefixProto(const QVTx_PBGeneratedMessage* message);

// A new message of `cls` from web-safe text (padding optional, the standard
// alphabet's "+" and "/" accepted too), or null with an error of
// "QVTx_PBGeneratedMessageErrorDomain": for text that is not base64 as for
// bytes that do not parse.
platform::Ref<QVTx_PBGeneratedMessage> QVTWebsafeDecodeProto(const QVTx_PBMessageClass* cls, std::string_view text,
                                                             platform::Error* error = nullptr);
// The same, raising NSInternalInconsistencyException where the other answers
// an error.
platform::Ref<QVTx_PBGeneratedMessage> QVTDeprecatedWebsafeDecodeProto(const QVTx_PBMessageClass* cls,
                                                                       std::string_view text);

// `object` as it is; for a null object with an error, raises
// NSInternalInconsistencyException with the error's description as reason.
platform::Ref<platform::Object> QVTRaiseExceptionOnParseError(platform::Ref<platform::Object> object,
                                                              const platform::Error* error);

/*
 * Loads and saves messages as files, turns them into web-safe text and back, and merges one
 * message into another of the same type. Loading and decoding both end in parseFromData, and a bad
 * path, failed read, undecodable text or failed parse gives null with the error filled in; a null
 * class gives null with no error set. Saving and encoding both start from the message's data().
 * Merging goes field by field through the descriptor the two messages share and recurses into
 * sub-messages.
 */
#include "protobuf/runtime/message_file.h"

#include <cerrno>
#include <vector>

#include "platform/base64.h"
#include "platform/exception.h"
#include "platform/file_manager.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/pb_array.h"

using platform::Bytes;
using platform::Error;
using platform::Ref;

platform::Ref<QVTx_PBGeneratedMessage> QVTLoadProtoModTime(const QVTx_PBMessageClass* cls,
                                                           const std::optional<std::string>& path,
                                                           std::optional<platform::Date>* modificationDate,
                                                           Error* error) {
  if (!cls) return nullptr;
  if (!path) {
    // A missing path is reported like a missing file, with ENOENT, so callers need no separate
    // case for it.
    platform::setError(error, platform::fileErrorFromErrno(ENOENT, "", false));
    return nullptr;
  }
  Ref<platform::FileManager> files = platform::FileManager::defaultManager();
  bool isDirectory = false;
  if (!files->fileExistsAtPath(*path, &isDirectory)) {
    platform::setError(error, platform::fileErrorFromErrno(ENOENT, *path, false));
    return nullptr;
  }
  if (isDirectory) {
    platform::setError(error, platform::fileErrorFromErrno(EISDIR, *path, false));
    return nullptr;
  }
  // The date is taken before the contents. If the file is replaced in between, the date is older
  // than the data, so a caller comparing dates may reload once too often but does not miss the
  // change. It is left as it was when no date can be had, and may be set even if the read or parse
  // then fails.
  if (modificationDate) {
    if (auto attributes = files->attributesOfItemAtPath(*path)) {
      auto found = attributes->find(platform::kFileModificationDate);
      if (found != attributes->end() && found->second.date()) *modificationDate = *found->second.date();
    }
  }
  // A file that cannot be read is not an empty message: a caller that falls
  // back to defaults on null must not mistake a read failure for stored data.
  std::optional<Bytes> contents = files->contentsAtPath(*path, error);
  if (!contents) return nullptr;
  return QVTx_PBGeneratedMessage::parseFromData(cls, *contents, nullptr, error);
}

platform::Ref<QVTx_PBGeneratedMessage> QVTLoadProto(const QVTx_PBMessageClass* cls,
                                                    const std::optional<std::string>& path, Error* error) {
  std::optional<platform::Date> ignored;
  return QVTLoadProtoModTime(cls, path, &ignored, error);
}

bool QVTSaveProto(const QVTx_PBGeneratedMessage* message, const std::string& path) {
  if (!message) return false;
  // Written whole to a temporary file and renamed over the target, so a
  // reader (or a crash) never meets half a message, and a failure keeps the
  // last good file. The message may hold what a server told this user only.
  return platform::writeFileAtomically(path, message->data(), 0600);
}

namespace {

// Carries over one field if the source has it; otherwise the destination keeps what it had.
void mergeField(const QVTx_PBGeneratedMessage* source, QVTx_PBGeneratedMessage* destination,
                const QVTx_PBFieldDescriptor* field) {
  if (field->isRepeated()) {
    // Read without autocreation, so that looking at an unset field does not add an array to the
    // source.
    auto* array = static_cast<QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(source, field));
    if (!array || array->count() == 0) return;
    // The array is replaced, not appended to: source {3} over destination {1, 2} gives {3}. The
    // setter takes over a reference, which is why leak() gives up the copy's.
    QVTx_PBSetRetainedObjectIvarWithField(destination, field, array->mutableCopy().leak());
    return;
  }
  // A field that is not set is skipped, so its default cannot overwrite a value in the
  // destination.
  if (!QVTx_PBGetHasIvar(source, field->hasIndex())) return;
  const std::int32_t type = field->type();
  if (QVTx_PBTypeIsMessage(type)) {
    QVTx_PBGeneratedMessage* from = QVTx_PBGetMessageIvarWithField(source, field);
    Ref<QVTx_PBGeneratedMessage> merged;
    if (QVTx_PBGetHasIvar(destination, field->hasIndex())) {
      // Merging happens in a copy that then takes the old message's place, so code still holding
      // the destination's former sub-message does not see it change. The recursion applies the
      // same rules below, including replacement of repeated fields.
      merged = QVTx_PBGetMessageIvarWithField(destination, field)->copyMessage();
      QVTMergeProtoIntoProto(from, merged.get());
    } else {
      // Copied, so that later changes to the source's sub-message do not reach the destination.
      merged = from->copyMessage();
    }
    QVTx_PBSetRetainedObjectIvarWithField(destination, field, merged.leak());
    return;
  }
  // Chooses by storage type, not by field type, so that the getter and setter used match how the
  // value is held.
  switch (QVTx_PBArrayValueTypeForPBType(type)) {
    case PBArrayValueTypeObject:
      QVTx_PBSetObjectIvarWithField(destination, field, QVTx_PBGetObjectIvarWithField(source, field));
      return;
    case PBArrayValueTypeBool:
      QVTx_PBSetBoolIvarWithField(destination, field, QVTx_PBGetBoolIvarWithField(source, field));
      return;
    case PBArrayValueTypeInt32:
      QVTx_PBSetInt32IvarWithField(destination, field, QVTx_PBGetInt32IvarWithField(source, field));
      return;
    case PBArrayValueTypeUInt32:
      QVTx_PBSetUInt32IvarWithField(destination, field, QVTx_PBGetUInt32IvarWithField(source, field));
      return;
    case PBArrayValueTypeInt64:
      QVTx_PBSetInt64IvarWithField(destination, field, QVTx_PBGetInt64IvarWithField(source, field));
      return;
    case PBArrayValueTypeUInt64:
      QVTx_PBSetUInt64IvarWithField(destination, field, QVTx_PBGetUInt64IvarWithField(source, field));
      return;
    case PBArrayValueTypeFloat:
      QVTx_PBSetFloatIvarWithField(destination, field, QVTx_PBGetFloatIvarWithField(source, field));
      return;
    case PBArrayValueTypeDouble:
      QVTx_PBSetDoubleIvarWithField(destination, field, QVTx_PBGetDoubleIvarWithField(source, field));
      return;
  }
}

// Web-safe text without padding, as the links that carry it are written;
// text in the standard alphabet, or padded, decodes too.
const platform::Base64& websafeCodec() {
  // Built on first use and then shared; C++ makes the initialization of a local static happen once
  // even when threads race.
  static const platform::Base64 codec = [] {
    platform::Base64::Options options = platform::Base64::Options::strict(platform::Base64::Alphabet::webSafe);
    options.pad = false;
    options.eitherAlphabet = true;
    return platform::Base64(options);
  }();
  return codec;
}

}  // namespace

void QVTMergeProtoIntoProto(const QVTx_PBGeneratedMessage* source, QVTx_PBGeneratedMessage* destination) {
  // The descriptors must be the same object, or nothing is merged. That is what allows a field of
  // the destination's descriptor, with its has-index, to be used on the source as well.
  if (!source || !destination || source->messageDescriptor() != destination->messageDescriptor()) return;
  for (const auto& field : destination->messageDescriptor()->fields()) mergeField(source, destination, field.get());
}

std::optional<std::string> QVTWebsafeEncodeProto(const QVTx_PBGeneratedMessage* message) {
  if (!message) return std::nullopt;
  return websafeCodec().encode(message->data());
}

std::string QVTWebsafeEncodeAndPrefixProto(const QVTx_PBGeneratedMessage* message) {
  // A null message gives the prefix alone.
  return "0" + QVTWebsafeEncodeProto(message).value_or("");
}

platform::Ref<QVTx_PBGeneratedMessage> QVTWebsafeDecodeProto(const QVTx_PBMessageClass* cls, std::string_view text,
                                                             Error* error) {
  if (!cls) return nullptr;
  std::optional<Bytes> bytes = websafeCodec().decode(text);
  if (!bytes) {
    // Undecodable text is not an empty message: that would hide a damaged
    // link behind default values.
    platform::setError(error, Error(kPBGeneratedMessageErrorDomain, -100,
                                    {{kPBErrorReasonKey, platform::Value("Text is not web-safe base64")}}));
    return nullptr;
  }
  return QVTx_PBGeneratedMessage::parseFromData(cls, *bytes, nullptr, error);
}

platform::Ref<QVTx_PBGeneratedMessage> QVTDeprecatedWebsafeDecodeProto(const QVTx_PBMessageClass* cls,
                                                                       std::string_view text) {
  Error error;
  Error* errorOut = &error;
  Ref<QVTx_PBGeneratedMessage> message = QVTWebsafeDecodeProto(cls, text, errorOut);
  // A null class also gives a null message, but with no error filled in. It does not count as a
  // failure here, so the caller gets null and no exception.
  bool failed = !message && cls;
  QVTRaiseExceptionOnParseError(message, failed ? &error : nullptr);
  return message;
}

// Throws when there is no object and an error was given. Otherwise the object is passed through,
// so a null without an error comes back as null.
platform::Ref<platform::Object> QVTRaiseExceptionOnParseError(platform::Ref<platform::Object> object,
                                                              const Error* error) {
  if (!object && error) throw platform::Exception(platform::kInternalInconsistencyException, error->description());
  return object;
}

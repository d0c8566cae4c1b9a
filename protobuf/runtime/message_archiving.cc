/*
 * Stores a generated message in a keyed archive as its serialized bytes and rebuilds it by parsing
 * them. Registration joins the two directions for one message class: the decoder captures the
 * class, because bytes alone do not say which message they hold, while the encoder works from the
 * object it is given. A failed decode leaves its error on the coder and returns null, with the
 * parser's own error underneath when parsing was what failed.
 */
#include "protobuf/runtime/message_archiving.h"

#include "platform/archiver.h"
#include "platform/property_list.h"
#include "protobuf/runtime/generated_message.h"

namespace {

platform::Ref<platform::Object> decodeMessage(const QVTx_PBMessageClass* cls, platform::KeyedUnarchiver& coder) {
  std::optional<platform::Bytes> data = coder.decodeDataForKey(kPBMessageArchiveDataKey);
  // The coder already holds an error here, so the failure is not reported again as missing bytes.
  if (coder.error()) return nullptr;
  auto corrupt = [&](const std::string& reason, const platform::Error* underlying) {
    platform::Dictionary info{
        {platform::kLocalizedDescriptionKey, "The data couldn't be read because it isn't in the correct format."},
        {platform::kLocalizedFailureReasonKey, reason}};
    coder.failWithError(underlying ? platform::Error(platform::kCocoaErrorDomain, platform::kCoderReadCorruptError,
                                                     std::move(info), *underlying)
                                   : platform::Error(platform::kCocoaErrorDomain, platform::kCoderReadCorruptError,
                                                     std::move(info)));
  };
  // Every archive we write carries the bytes (empty for an empty message); a
  // record without them was not made by us.
  if (!data) {
    corrupt("The archived " + cls->name() + " holds no message bytes.", nullptr);
    return nullptr;
  }
  platform::Error error;
  platform::Ref<QVTx_PBGeneratedMessage> message = QVTx_PBGeneratedMessage::parseFromData(cls, *data, nullptr, &error);
  if (!message) {
    corrupt("The archived bytes of " + cls->name() + " do not parse.", &error);
    return nullptr;
  }
  return message;
}

}  // namespace

void QVTx_PBGeneratedMessage::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeData(data(), kPBMessageArchiveDataKey);
}

// The decoder keeps cls as a plain pointer, so the class object has to outlive the registration.
void QVTx_PBRegisterMessageArchiving(const QVTx_PBMessageClass* cls) {
  // Registered per exact class, so the object the archiver hands the encoder
  // is of this class.
  platform::registerCodingClass(
      cls->classInfo(), /*supportsSecureCoding=*/true,
      [cls](platform::KeyedUnarchiver& coder) { return decodeMessage(cls, coder); },
      [](const platform::Object& object, platform::KeyedArchiver& coder) {
        static_cast<const QVTx_PBGeneratedMessage&>(object).encodeWithCoder(coder);
      });
}

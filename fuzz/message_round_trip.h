#pragma once

// The round trip every message target checks: what parses writes bytes of
// exactly the size it reports, those bytes parse again, and the message read
// back writes the very same bytes and has a text form. Parse failures are
// errors of the parse domain, never crashes.

#include "fuzz/fuzz_support.h"
#include "platform/error.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/text_format.h"

namespace fuzz_support {

inline void checkMessageRoundTrip(const QVTx_PBMessageClass* cls, const platform::Bytes& input,
                                  QVTx_PBExtensionRegistry* registry) {
  platform::Error error;
  platform::Ref<QVTx_PBGeneratedMessage> message = QVTx_PBGeneratedMessage::parseFromData(cls, input, registry, &error);
  if (!message) {
    QVT_FUZZ_CHECK(error.code() == kPBGeneratedMessageParseErrorCode);
    return;
  }
  const platform::Bytes written = message->data();
  QVT_FUZZ_CHECK(written.size() == message->serializedSize());
  platform::Ref<QVTx_PBGeneratedMessage> back = QVTx_PBGeneratedMessage::parseFromData(cls, written, registry, &error);
  QVT_FUZZ_CHECK(back);
  QVT_FUZZ_CHECK(back->data() == written);
  QVT_FUZZ_CHECK(QVTx_PBTextFormatForMessage(back.get()).has_value());
}

}  // namespace fuzz_support

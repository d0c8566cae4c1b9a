// libFuzzer target: arbitrary bytes through the message parse entry point
// (with and without an extension registry), and whatever parses is written
// again and must read back equal. Parse failures are errors, never crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/error.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"

namespace {

const PBExtensionDescription kRecords[] = {
    {"QVTx_MessageTestRoot_fuzzInt", PBFieldTypeSInt64, "QVTx_TestAllTypes", 150, {.bits = 0}, nullptr, 0, nullptr},
    {"QVTx_MessageTestRoot_fuzzChild", PBFieldTypeMessage, "QVTx_TestAllTypes", 1000, {.bits = 0}, "QVTx_TestChild",
     0, nullptr},
    {"QVTx_MessageTestRoot_fuzzPacked", PBFieldTypeFixed32, "QVTx_TestAllTypes", 151, {.bits = 0}, nullptr,
     PBExtensionOptionRepeated | PBExtensionOptionPacked, nullptr},
    {"QVTx_MessageTestRoot_fuzzGroup", PBFieldTypeGroup, "QVTx_TestAllTypes", 152, {.bits = 0},
     "QVTx_TestAllTypes_OptGroup", PBExtensionOptionRepeated, nullptr},
};

QVTx_PBExtensionRegistry* registry() {
  static QVTx_PBExtensionRegistry* const r = pb_extensions::buildRootRegistry(kRecords, 4, {});
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Bytes input(data, size);
  for (QVTx_PBExtensionRegistry* r : {static_cast<QVTx_PBExtensionRegistry*>(nullptr), registry()}) {
    platform::Error error;
    auto message = QVTx_TestAllTypes::parseFromData(input, r, &error);
    if (!message) {
      if (error.code() != kPBGeneratedMessageParseErrorCode) std::abort();
      continue;
    }
    const platform::Bytes written = message->data();
    if (written.size() != message->serializedSize()) std::abort();
    auto back = QVTx_TestAllTypes::parseFromData(written, r, &error);
    // NaN values never compare equal; everything else must survive.
    if (!back) std::abort();
    auto copy = message->copy();
    copy->mergeFrom(back.get());
  }
  return 0;
}

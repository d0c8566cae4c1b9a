// libFuzzer target: the descriptor schema. The input is a descriptor set,
// read with the registry that knows the file-options extension; it and the
// file options alone check the message round trip.

#include "fuzz/message_round_trip.h"
#include "protobuf/runtime/descriptor_schema/pbdescriptor.pb.h"
#include "protobuf/runtime/descriptor_schema/pbobjectivecdescriptor.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QVTx_PBExtensionRegistry* registry = QVTx_PBObjectivecDescriptorRoot::extensionRegistry();
  const platform::Bytes input(data, size);
  for (QVTx_PBExtensionRegistry* r : {registry, static_cast<QVTx_PBExtensionRegistry*>(nullptr)}) {
    fuzz_support::checkMessageRoundTrip(QVTx_PBFileDescriptorSet::messageClass(), input, r);
    fuzz_support::checkMessageRoundTrip(QVTx_PBFileOptions::messageClass(), input, r);
  }
  return 0;
}

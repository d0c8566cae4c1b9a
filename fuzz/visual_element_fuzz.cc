// libFuzzer target: visual-element texts and event ids. A VED decodes to a
// click-tracking message or nothing, and what decodes encodes to a VED that
// decodes equal; a server event id reads the same alone and as the base of
// a client event id; a client event id with a counter is client-generated
// and never server-generated.

#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "telemetry/visual_element_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  const std::optional<std::string> text(std::string(reinterpret_cast<const char*>(data), size));

  if (platform::Ref<QVTx_LOGClickTrackingCGI> ved = QVTDecodeVED(text)) {
    platform::Ref<QVTx_LOGClickTrackingCGI> again = QVTDecodeVED(QVTEncodeVED(ved.get()));
    QVT_FUZZ_CHECK(again && again->isEqual(ved.get()));
  }

  platform::Ref<QVTx_EIDEventIdMessage> server = QVTx_DecodeEventIdMessage(text);
  platform::Ref<QVTx_EIDClientEventIdMessage> client = QVTx_DecodeClientEventIdMessage(text);
  if (server) {
    QVT_FUZZ_CHECK(client && client->hasBase() && client->base()->isEqual(server.get()) && !client->hasClientCounter());
    QVT_FUZZ_CHECK(qvt_detail::isServerGeneratedEI(text));
  }
  if (client && client->hasClientCounter()) {
    QVT_FUZZ_CHECK(qvt_detail::isClientGeneratedEI(text) && !qvt_detail::isServerGeneratedEI(text));
  }
  return 0;
}

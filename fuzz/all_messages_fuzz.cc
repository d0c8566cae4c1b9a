// libFuzzer target: message parsing over every generated class. The first
// two bytes pick the class (from the list the build makes of the generated
// headers), the rest is the message; each checks the round trip.

#include <string_view>
#include <vector>

#include "fuzz/message_round_trip.h"

namespace {

const std::vector<const QVTx_PBMessageClass*>& classes() {
  static const std::vector<const QVTx_PBMessageClass*> all = [] {
    static constexpr std::string_view kNames[] = {
#include "fuzz/message_classes.inc"
    };
    std::vector<const QVTx_PBMessageClass*> found;
    for (std::string_view name : kNames) {
      const QVTx_PBMessageClass* cls = QVTx_PBMessageClass::forName(name);
      QVT_FUZZ_CHECK(cls);  // every generated class is registered by its name
      found.push_back(cls);
    }
    return found;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& all = classes();
  const QVTx_PBMessageClass* cls = all[(data[0] << 8 | data[1]) % all.size()];
  fuzz_support::checkMessageRoundTrip(cls, platform::Bytes(data + 2, size - 2), nullptr);
  return 0;
}

// libFuzzer target: unknown fields and the text form. Any bytes read into an
// unknown-field set either fail with the parse exception or give a set that
// writes bytes of its reported size, reads back equal, and has a text form.

#include "fuzz/fuzz_support.h"
#include "platform/exception.h"
#include "protobuf/runtime/text_format.h"
#include "protobuf/runtime/unknown_field_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto set = QVTx_PBUnknownFieldSet::make();
  try {
    set->mergeFromData(platform::Bytes(data, size));
  } catch (const platform::Exception&) {
    return 0;
  }
  const platform::Bytes written = set->data();
  QVT_FUZZ_CHECK(written.size() == set->serializedSize());
  auto back = QVTx_PBUnknownFieldSet::make();
  back->mergeFromData(written);
  QVT_FUZZ_CHECK(back->isEqual(set.get()));
  QVT_FUZZ_CHECK(back->data() == written);
  QVT_FUZZ_CHECK(QVTx_PBTextFormatForUnknownFieldSet(set.get()).has_value());
  QVT_FUZZ_CHECK(set->copy()->isEqual(set.get()));
  return 0;
}

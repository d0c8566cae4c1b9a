// libFuzzer target: the zlib helpers. Any bytes inflate (gzip or zlib header
// detected, or raw) to a result or an error; what inflates compresses again
// and inflates back to itself, and the input itself survives every
// compression.

#include "base/zlib_data.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Bytes input(data, size);
  using Inflate = std::optional<platform::Bytes> (*)(const platform::Bytes&, platform::Error*);
  for (Inflate inflate : {static_cast<Inflate>(QVTx_plw_dataByInflatingData),
                          static_cast<Inflate>(QVTx_plw_dataByRawInflatingData)}) {
    platform::Error error;
    auto inflated = inflate(input, &error);
    if (!inflated || inflated->empty()) continue;
    auto again = QVTx_plw_dataByGzippingData(*inflated, 1);
    QVT_FUZZ_CHECK(again);
    auto back = QVTx_plw_dataByInflatingData(*again);
    QVT_FUZZ_CHECK(back && *back == *inflated);
  }
  if (size == 0) return 0;
  const int level = data[0] % 10;
  auto gz = QVTx_plw_dataByGzippingData(input, level);
  auto z = QVTx_plw_dataByDeflatingData(input, level);
  auto raw = QVTx_plw_dataByRawDeflatingData(input, level);
  QVT_FUZZ_CHECK(gz && z && raw);
  QVT_FUZZ_CHECK(*QVTx_plw_dataByInflatingData(*gz) == input);
  QVT_FUZZ_CHECK(*QVTx_plw_dataByInflatingData(*z) == input);
  QVT_FUZZ_CHECK(*QVTx_plw_dataByRawInflatingData(*raw) == input);
  return 0;
}

// libFuzzer target: the string encodings (binary, hex, base32 in three
// alphabets, base64 and its web-safe form, padded or not). Text decodes to
// bytes or an error; decoded bytes encode to text that decodes to the same
// bytes, and the input taken as bytes survives encoding and decoding.

#include <vector>

#include "base/string_encoding.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<platform::Ref<QVTx_PLWStringEncoding>> encodings() {
  std::vector<platform::Ref<QVTx_PLWStringEncoding>> all = {
      QVTx_PLWStringEncoding::binaryStringEncoding(),          QVTx_PLWStringEncoding::hexStringEncoding(),
      QVTx_PLWStringEncoding::rfc4648Base32StringEncoding(),    QVTx_PLWStringEncoding::rfc4648Base32HexStringEncoding(),
      QVTx_PLWStringEncoding::crockfordBase32StringEncoding(),  QVTx_PLWStringEncoding::rfc4648Base64StringEncoding(),
      QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding(),
  };
  auto unpadded = QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding();
  unpadded->setDoPad(false);
  all.push_back(unpadded);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto all = encodings();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Bytes bytes(data, size);
  for (const auto& encoding : all) {
    platform::Error error;
    if (auto decoded = encoding->decode(text, &error)) {
      auto encoded = encoding->encode(*decoded);
      QVT_FUZZ_CHECK(encoded);
      auto back = encoding->decode(std::string_view(*encoded));
      QVT_FUZZ_CHECK(back && *back == *decoded);
    }
    auto encoded = encoding->encode(bytes);
    QVT_FUZZ_CHECK(encoded);
    auto back = encoding->decode(std::string_view(*encoded));
    QVT_FUZZ_CHECK(back && *back == bytes);
  }
  return 0;
}

// libFuzzer target: the platform's base-64 codec under every combination of
// its options, chosen by the first byte. Text decodes to bytes or a fault
// that points inside it; decoded bytes encode to text that decodes to the
// same bytes; the input taken as bytes survives encoding and decoding; and
// where line breaks are skipped, a line break after every character (which
// takes the decoder off its whole-group path) changes nothing.

#include "fuzz/fuzz_support.h"
#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  platform::Base64::Options options;
  options.alphabet = choice & 1 ? platform::Base64::Alphabet::webSafe : platform::Base64::Alphabet::standard;
  options.pad = choice & 2;
  options.eitherAlphabet = choice & 4;
  options.strictPadding = choice & 8;
  options.finalBits = choice & 16 ? platform::Base64::FinalBits::zero : platform::Base64::FinalBits::dropped;
  if (choice & 32) options.ignored = " \t\r\n";
  const platform::Base64 codec(options);

  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::Base64::DecodeError error;
  const std::optional<platform::Bytes> decoded = codec.decode(text, &error);
  if (decoded) {
    const std::optional<platform::Bytes> back = codec.decode(codec.encode(*decoded));
    QVT_FUZZ_CHECK(back && *back == *decoded);
  } else {
    QVT_FUZZ_CHECK(error.fault != platform::Base64::Fault::none && error.index <= text.size());
  }

  const platform::Bytes bytes(data + 1, size - 1);
  const std::optional<platform::Bytes> back = codec.decode(codec.encode(bytes));
  QVT_FUZZ_CHECK(back && *back == bytes);

  if (!options.ignored.empty()) {
    std::string spaced;
    for (char c : text) {
      spaced += c;
      spaced += '\n';
    }
    platform::Base64::DecodeError spacedError;
    const std::optional<platform::Bytes> same = codec.decode(spaced, &spacedError);
    QVT_FUZZ_CHECK(same.has_value() == decoded.has_value());
    QVT_FUZZ_CHECK(decoded ? *same == *decoded : spacedError.fault == error.fault);
  }
  return 0;
}

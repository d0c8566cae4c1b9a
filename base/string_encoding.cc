#include "base/string_encoding.h"

#include <numeric>
#include <vector>

#include "platform/class_info.h"
#include "platform/format.h"
#include "platform/utf.h"

const char* const QVTx_PLWStringEncodingErrorDomain = "com.quenlo.PLWStringEncodingErrorDomain";
const char* const QVTx_PLWStringEncodingBadCharacterIndexKey = "PLWStringEncodingBadCharacterIndexKey";

PLATFORM_DEFINE_CLASS(QVTx_PLWStringEncoding, platform::Object)

namespace {

using platform::Bytes;
using platform::Error;

constexpr std::int32_t kUnknown = -1;
constexpr std::int32_t kPadding = -2;
constexpr std::int32_t kIgnored = -3;

bool isASCII(unsigned char c) { return c < 128; }

Error encodingError(std::int64_t code) { return Error(QVTx_PLWStringEncodingErrorDomain, code); }

Error badCharacterError(std::int64_t code, std::size_t index) {
  return Error(QVTx_PLWStringEncodingErrorDomain, code,
               platform::Dictionary{{QVTx_PLWStringEncodingBadCharacterIndexKey, static_cast<std::uint64_t>(index)}});
}

}  // namespace

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::stringEncodingWithString(std::string_view alphabet) {
  for (unsigned char c : alphabet) {
    if (!isASCII(c)) return nullptr;
  }
  const std::size_t length = alphabet.size();
  if (length < 2 || length > 128 || (length & (length - 1)) != 0) return nullptr;

  platform::Ref<QVTx_PLWStringEncoding> encoding(new QVTx_PLWStringEncoding());
  encoding->charMapData_ = Bytes(alphabet.data(), alphabet.size());
  encoding->charMap_ = reinterpret_cast<const char*>(encoding->charMapData_.data());
  std::fill(std::begin(encoding->reverseCharMap_), std::end(encoding->reverseCharMap_), kUnknown);
  for (std::size_t i = 0; i < length; ++i) {
    std::int32_t& entry = encoding->reverseCharMap_[static_cast<unsigned char>(alphabet[i])];
    if (entry != kUnknown) return nullptr;
    entry = static_cast<std::int32_t>(i);
  }
  while ((std::size_t{1} << encoding->shift_) < length) ++encoding->shift_;
  encoding->mask_ = (1 << encoding->shift_) - 1;
  encoding->padLen_ = std::lcm(8, encoding->shift_) / encoding->shift_;
  return encoding;
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::padded(std::string_view alphabet) {
  platform::Ref<QVTx_PLWStringEncoding> encoding = stringEncodingWithString(alphabet);
  encoding->setPaddingChar('=');
  encoding->setDoPad(true);
  return encoding;
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::binaryStringEncoding() {
  return stringEncodingWithString("01");
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::hexStringEncoding() {
  platform::Ref<QVTx_PLWStringEncoding> encoding = stringEncodingWithString("0123456789ABCDEF");
  encoding->addDecodeSynonyms("AaBbCcDdEeFf");
  return encoding;
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::rfc4648Base32StringEncoding() {
  return padded("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::rfc4648Base32HexStringEncoding() {
  return padded("0123456789ABCDEFGHIJKLMNOPQRSTUV");
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::crockfordBase32StringEncoding() {
  platform::Ref<QVTx_PLWStringEncoding> encoding = stringEncodingWithString("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  encoding->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
  return encoding;
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::rfc4648Base64StringEncoding() {
  return padded("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

platform::Ref<QVTx_PLWStringEncoding> QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  return padded("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

void QVTx_PLWStringEncoding::addDecodeSynonyms(std::string_view synonyms) {
  std::int32_t current = kUnknown;
  for (unsigned char c : synonyms) {
    // The table covers ASCII only; anything else cannot appear in decodable text.
    if (!isASCII(c)) continue;
    std::int32_t& entry = reverseCharMap_[c];
    if (entry != kUnknown) {
      current = entry;
    } else {
      entry = current;
    }
  }
}

void QVTx_PLWStringEncoding::ignoreCharacters(std::string_view characters) {
  for (unsigned char c : characters) {
    if (isASCII(c)) reverseCharMap_[c] = kIgnored;
  }
}

void QVTx_PLWStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  if (isASCII(static_cast<unsigned char>(c))) reverseCharMap_[static_cast<unsigned char>(c)] = kPadding;
}

std::optional<std::string> QVTx_PLWStringEncoding::encode(const Bytes& data, Error* error) const {
  const std::size_t length = data.size();
  if (length == 0) return std::string();

  std::size_t outLength = (length * 8 + shift_ - 1) / shift_;
  if (doPad_) outLength = (outLength + padLen_ - 1) / padLen_ * padLen_;
  std::string out;
  out.reserve(outLength);

  const std::uint8_t* in = data.data();
  unsigned buffer = in[0];
  int bitsLeft = 8;
  std::size_t next = 1;
  while (bitsLeft > 0 || next < length) {
    if (bitsLeft < shift_) {
      if (next < length) {
        buffer = (buffer << 8) | in[next++];
        bitsLeft += 8;
      } else {
        const int fill = shift_ - bitsLeft;
        buffer <<= fill;
        bitsLeft += fill;
      }
    }
    bitsLeft -= shift_;
    out += charMap_[(buffer >> bitsLeft) & mask_];
    buffer &= (1u << bitsLeft) - 1;
  }
  if (doPad_) out.append(outLength - out.size(), paddingChar_);

  for (unsigned char c : out) {
    if (!isASCII(c)) {
      platform::setError(error, encodingError(1024));
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> QVTx_PLWStringEncoding::encodeString(std::string_view string, Error* error) const {
  if (!platform::isValidUTF8(string)) {
    platform::setError(error, encodingError(1025));
    return std::nullopt;
  }
  return encode(Bytes(string.data(), string.size()), error);
}

std::optional<Bytes> QVTx_PLWStringEncoding::decode(std::optional<std::string_view> text, Error* error) const {
  if (!text) {
    platform::setError(error, encodingError(1024));
    return std::nullopt;
  }
  for (unsigned char c : *text) {
    if (!isASCII(c)) {
      platform::setError(error, encodingError(1024));
      return std::nullopt;
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(text->size() * shift_ / 8);
  unsigned buffer = 0;
  int bitsLeft = 0;
  bool sawPadding = false;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const std::int32_t value = reverseCharMap_[static_cast<unsigned char>((*text)[i])];
    if (value == kIgnored) continue;
    if (value == kPadding) {
      sawPadding = true;
      continue;
    }
    if (value == kUnknown) {
      platform::setError(error, badCharacterError(1026, i));
      return std::nullopt;
    }
    if (sawPadding) {
      platform::setError(error, badCharacterError(1027, i));
      return std::nullopt;
    }
    buffer = (buffer << shift_) | static_cast<unsigned>(value);
    bitsLeft += shift_;
    if (bitsLeft >= 8) {
      bitsLeft -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bitsLeft));
      buffer &= (1u << bitsLeft) - 1;
    }
  }
  if (bitsLeft > 0 && buffer != 0) {
    platform::setError(error, encodingError(1028));
    return std::nullopt;
  }
  return Bytes(std::move(out));
}

std::optional<std::string> QVTx_PLWStringEncoding::stringByDecoding(std::optional<std::string_view> text,
                                                                    Error* error) const {
  std::optional<Bytes> bytes = decode(text, error);
  if (!bytes || !platform::isValidUTF8(bytes->view())) return std::nullopt;
  return bytes->toString();
}

std::string QVTx_PLWStringEncoding::description() const {
  return platform::stringWithFormat("<Base%d StringEncoder: %s>", 1 << shift_, charMapData_.description().c_str());
}

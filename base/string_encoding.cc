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

constexpr std::int8_t kUnknown = -1;
constexpr std::int8_t kPadding = -2;
constexpr std::int8_t kIgnored = -3;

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
    std::int8_t& entry = encoding->reverseCharMap_[static_cast<unsigned char>(alphabet[i])];
    if (entry != kUnknown) return nullptr;
    entry = static_cast<std::int8_t>(i);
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
  std::int8_t current = kUnknown;
  for (unsigned char c : synonyms) {
    // The table covers ASCII only; anything else cannot appear in decodable text.
    if (!isASCII(c)) continue;
    std::int8_t& entry = reverseCharMap_[c];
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

  const std::size_t unpadded = (length * 8 + shift_ - 1) / shift_;
  const std::size_t outLength = doPad_ ? (unpadded + padLen_ - 1) / padLen_ * padLen_ : unpadded;
  // The alphabet is ASCII by construction, so only padding can make the
  // output other than ASCII.
  if (outLength > unpadded && !isASCII(static_cast<unsigned char>(paddingChar_))) {
    platform::setError(error, encodingError(1024));
    return std::nullopt;
  }
  std::string out(outLength, paddingChar_);
  char* o = out.data();
  const std::uint8_t* in = data.data();
  const char* map = charMap_;
  std::size_t next = 0;
  // The two alphabets that matter for speed take whole groups at a time;
  // what is left, and every other alphabet, goes bit by bit below.
  if (shift_ == 6) {
    for (; next + 3 <= length; next += 3) {
      const unsigned v = unsigned{in[next]} << 16 | unsigned{in[next + 1]} << 8 | in[next + 2];
      o[0] = map[v >> 18];
      o[1] = map[(v >> 12) & 63];
      o[2] = map[(v >> 6) & 63];
      o[3] = map[v & 63];
      o += 4;
    }
  } else if (shift_ == 4) {
    for (; next < length; ++next) {
      o[0] = map[in[next] >> 4];
      o[1] = map[in[next] & 15];
      o += 2;
    }
  }
  if (next < length) {
    unsigned buffer = in[next++];
    int bitsLeft = 8;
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
      *o++ = map[(buffer >> bitsLeft) & mask_];
      buffer &= (1u << bitsLeft) - 1;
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
  const std::size_t size = text->size();
  const auto* chars = reinterpret_cast<const unsigned char*>(text->data());
  // Non-ASCII text is refused as such, whatever else is wrong with it. Such
  // bytes are unknown to the table, so only a decode that fails looks.
  auto failWith = [&](Error fault) {
    for (std::size_t k = 0; k < size; ++k) {
      if (!isASCII(chars[k])) {
        fault = encodingError(1024);
        break;
      }
    }
    platform::setError(error, std::move(fault));
    return std::nullopt;
  };

  std::vector<std::uint8_t> out(size * shift_ / 8);
  std::uint8_t* o = out.data();
  const std::int8_t* map = reverseCharMap_;
  unsigned buffer = 0;
  int bitsLeft = 0;
  bool sawPadding = false;
  std::size_t i = 0;
  while (i < size) {
    // Whole groups of plain alphabet characters while no bits are pending,
    // as the loop below would decode them.
    if (bitsLeft == 0 && !sawPadding) {
      if (shift_ == 6) {
        while (i + 4 <= size) {
          const int a = map[chars[i]], b = map[chars[i + 1]], c = map[chars[i + 2]], d = map[chars[i + 3]];
          if ((a | b | c | d) < 0) break;
          const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
          o[0] = static_cast<std::uint8_t>(v >> 16);
          o[1] = static_cast<std::uint8_t>(v >> 8);
          o[2] = static_cast<std::uint8_t>(v);
          o += 3;
          i += 4;
        }
      } else if (shift_ == 4) {
        while (i + 4 <= size) {
          const int a = map[chars[i]], b = map[chars[i + 1]], c = map[chars[i + 2]], d = map[chars[i + 3]];
          if ((a | b | c | d) < 0) break;
          o[0] = static_cast<std::uint8_t>(unsigned(a) << 4 | unsigned(b));
          o[1] = static_cast<std::uint8_t>(unsigned(c) << 4 | unsigned(d));
          o += 2;
          i += 4;
        }
        while (i + 2 <= size) {
          const int a = map[chars[i]], b = map[chars[i + 1]];
          if ((a | b) < 0) break;
          *o++ = static_cast<std::uint8_t>(unsigned(a) << 4 | unsigned(b));
          i += 2;
        }
      }
      if (i >= size) break;
    }
    const int value = map[chars[i]];
    if (value == kIgnored) {
      ++i;
      continue;
    }
    if (value == kPadding) {
      sawPadding = true;
      ++i;
      continue;
    }
    if (value == kUnknown) return failWith(badCharacterError(1026, i));
    if (sawPadding) return failWith(badCharacterError(1027, i));
    buffer = (buffer << shift_) | static_cast<unsigned>(value);
    bitsLeft += shift_;
    if (bitsLeft >= 8) {
      bitsLeft -= 8;
      *o++ = static_cast<std::uint8_t>(buffer >> bitsLeft);
      buffer &= (1u << bitsLeft) - 1;
    }
    ++i;
  }
  if (bitsLeft > 0 && buffer != 0) return failWith(encodingError(1028));
  out.resize(static_cast<std::size_t>(o - out.data()));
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

#include "base/string_encoding.h"

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/class_info.h"
#include "platform/cpu_features.h"
#include "platform/format.h"
#include "platform/utf.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QVT_STRING_ENCODING_AVX2 1
#endif

const char* const QVTx_PLWStringEncodingErrorDomain = "com.quenlo.PLWStringEncodingErrorDomain";
const char* const QVTx_PLWStringEncodingBadCharacterIndexKey = "PLWStringEncodingBadCharacterIndexKey";

PLATFORM_DEFINE_CLASS(QVTx_PLWStringEncoding, platform::Object)

namespace {

using platform::Bytes;
using platform::Error;

// The platform codec's markers, so that its engine reads these tables as they are.
constexpr std::int8_t kUnknown = platform::Base64::kUnknown;
constexpr std::int8_t kPadding = platform::Base64::kPadding;
constexpr std::int8_t kIgnored = platform::Base64::kIgnored;

bool isASCII(unsigned char c) { return c < 128; }

// The table's value of each hexadecimal digit, in either case.
bool hasPlainHexDigits(const std::int8_t* map) {
  for (int i = 0; i < 10; ++i) {
    if (map['0' + i] != i) return false;
  }
  for (int i = 0; i < 6; ++i) {
    if (map['A' + i] != 10 + i || map['a' + i] != 10 + i) return false;
  }
  return true;
}

#if defined(QVT_STRING_ENCODING_AVX2)
// Thirty-two bytes at a time: the alphabet is a sixteen-entry table that
// each nibble indexes with one byte shuffle. Answers how many bytes it took.
__attribute__((target("avx2"))) std::size_t encodeHexWide(const char* map, const std::uint8_t* in, std::size_t length,
                                                          char* o) {
  const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map)));
  const __m256i lowBits = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32, o += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), lowBits));
    const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(x, lowBits));
    // Unpacking stays within each 128-bit half: bytes 0-7 and 16-23 come
    // out of the first, 8-15 and 24-31 out of the second.
    const __m256i first = _mm256_unpacklo_epi8(high, low), second = _mm256_unpackhi_epi8(high, low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(first, second, 0x31));
  }
  return i;
}

// The nibble of each of 32 characters, and in `ok` which of them are
// hexadecimal digits of either case: c - '0' below 10, or (c | 0x20) - 'a'
// below 6, as unsigned bytes (so nothing else, bytes above 127 included,
// passes either test).
__attribute__((target("avx2"))) inline __m256i hexNibbles(__m256i x, __m256i& ok) {
  const __m256i fromDigit = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
  const __m256i fromLetter = _mm256_sub_epi8(_mm256_or_si256(x, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  ok = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(fromDigit, _mm256_set1_epi8(9)), fromDigit),
                       _mm256_cmpeq_epi8(_mm256_min_epu8(fromLetter, _mm256_set1_epi8(5)), fromLetter));
  // A digit's letter form is far above 15, and a letter's digit form above 16.
  return _mm256_min_epu8(fromDigit, _mm256_add_epi8(fromLetter, _mm256_set1_epi8(10)));
}

// decodeHexDigits 64 digits at a time, then 32.
__attribute__((target("avx2"))) std::size_t decodeHexDigitsWide(const unsigned char* chars, std::size_t i,
                                                                std::size_t size, std::uint8_t*& o) {
  // Per pair of nibbles, first * 16 + second.
  const __m256i weights = _mm256_set1_epi16(0x0110);
  // A local copy: stores through the output could alias `o` itself, which
  // would keep it in memory.
  std::uint8_t* out = o;
  for (; i + 64 <= size; i += 64, out += 32) {
    __m256i ok0, ok1;
    const __m256i first = hexNibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + i)), ok0);
    const __m256i second = hexNibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + i + 32)), ok1);
    if (_mm256_movemask_epi8(_mm256_and_si256(ok0, ok1)) != -1) break;
    // Packing works within each 128-bit half: the quarters come out as the
    // first's, the second's, the first's, the second's.
    const __m256i packed =
        _mm256_packus_epi16(_mm256_maddubs_epi16(first, weights), _mm256_maddubs_epi16(second, weights));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  for (; i + 32 <= size; i += 32, out += 16) {
    __m256i ok;
    const __m256i nibbles = hexNibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + i)), ok);
    if (_mm256_movemask_epi8(ok) != -1) break;
    const __m256i bytes = _mm256_maddubs_epi16(nibbles, weights);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(bytes, bytes), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
  o = out;
  return i;
}
#endif

// Sixteen hexadecimal digits (either case) at a time while all sixteen are
// digits, for tables that give them their plain values (hasPlainHexDigits);
// answers where it stopped, and anything else is left to the table.
std::size_t decodeHexDigits(bool wide, const unsigned char* chars, std::size_t i, std::size_t size, std::uint8_t*& o) {
#if defined(QVT_STRING_ENCODING_AVX2)
  if (wide) i = decodeHexDigitsWide(chars, i, size, o);
#else
  (void)wide;
#endif
#if defined(__SSE2__)
  // Signed compares: bytes above 127 are below '0' and fail both tests.
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  const __m128i belowA = _mm_set1_epi8('a' - 1), aboveF = _mm_set1_epi8('f' + 1);
  const __m128i lowerCase = _mm_set1_epi8(0x20), lowBits = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
  const __m128i highNibble = _mm_set1_epi16(0x00f0);
  std::uint8_t* out = o;
  for (; i + 16 <= size; i += 16, out += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + i));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, below0), _mm_cmplt_epi8(x, above9));
    const __m128i folded = _mm_or_si128(x, lowerCase);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, belowA), _mm_cmplt_epi8(folded, aboveF));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) break;
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(x, lowBits), _mm_and_si128(letter, nine));
    // Each 16-bit lane holds one pair, its first digit in the low byte.
    const __m128i bytes =
        _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nibbles, 4), highNibble), _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
  }
  o = out;
#else
  (void)chars;
  (void)size;
  (void)o;
#endif
  return i;
}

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
  encoding->configurationChanged();
  return encoding;
}

void QVTx_PLWStringEncoding::configurationChanged() {
  plainHexDigits_ = shift_ == 4 && hasPlainHexDigits(reverseCharMap_);
  wideHex_ = shift_ == 4 && platform::hasAvx2();
  if (shift_ != 6) return;
  // Lenient padding and zero final bits: what every alphabet of this class
  // asks of its text.
  base64_ = std::make_unique<const platform::Base64>(platform::Base64::Custom{
      .alphabet = charMapData_.view(),
      .values = reverseCharMap_,
      .padding = paddingChar_,
      .pad = doPad_,
      .strictPadding = false,
      .finalBits = platform::Base64::FinalBits::zero,
  });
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
  configurationChanged();
}

void QVTx_PLWStringEncoding::ignoreCharacters(std::string_view characters) {
  for (unsigned char c : characters) {
    if (isASCII(c)) reverseCharMap_[c] = kIgnored;
  }
  configurationChanged();
}

void QVTx_PLWStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  if (isASCII(static_cast<unsigned char>(c))) reverseCharMap_[static_cast<unsigned char>(c)] = kPadding;
  configurationChanged();
}

void QVTx_PLWStringEncoding::setDoPad(bool doPad) {
  doPad_ = doPad;
  configurationChanged();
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
  if (base64_) return base64_->encode(data);
  std::string out(outLength, paddingChar_);
  char* o = out.data();
  const std::uint8_t* in = data.data();
  const char* map = charMap_;
  std::size_t next = 0;
  // Hexadecimal takes whole bytes at a time; every other alphabet goes bit
  // by bit below.
  if (shift_ == 4 && wideHex_) {
#if defined(QVT_STRING_ENCODING_AVX2)
    next = encodeHexWide(map, in, length, o);
    o += 2 * next;
#endif
    for (; next < length; ++next, o += 2) {
      o[0] = map[in[next] >> 4];
      o[1] = map[in[next] & 15];
    }
  } else if (shift_ == 4) {
    // Both digits of a byte from one table of pairs, made per call: it costs
    // what encoding a hundred bytes does.
    char pairs[256][2];
    for (int b = 0; b < 256; ++b) {
      pairs[b][0] = map[b >> 4];
      pairs[b][1] = map[b & 15];
    }
    for (; next < length; ++next, o += 2) std::memcpy(o, pairs[in[next]], 2);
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

  if (base64_) {
    platform::Base64::DecodeError fault;
    std::optional<Bytes> bytes = base64_->decode(*text, &fault);
    if (bytes) return bytes;
    switch (fault.fault) {
      case platform::Base64::Fault::badCharacter:
        return failWith(badCharacterError(1026, fault.index));
      case platform::Base64::Fault::dataAfterPadding:
        return failWith(badCharacterError(1027, fault.index));
      default:
        // Lenient padding and zero final bits leave only this.
        return failWith(encodingError(1028));
    }
  }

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
      if (shift_ == 4) {
        if (plainHexDigits_) i = decodeHexDigits(wideHex_, chars, i, size, o);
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

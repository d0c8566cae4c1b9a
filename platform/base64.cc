#include "platform/base64.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/check.h"
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QVT_BASE64_AVX2 1
#endif

namespace platform {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kWebSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Eight bytes in memory order, most significant first, whatever the host's
// byte order.
inline void storeBigEndian64(std::uint8_t* out, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  std::memcpy(out, &word, sizeof word);
}

#if defined(QVT_BASE64_AVX2)
// Twenty-four bytes from `i` into thirty-two characters at a time while 28
// can be read; answers where it stopped.
__attribute__((target("avx2"))) std::size_t encodeWide(const char* alphabet, const std::uint8_t* in, std::size_t i,
                                                       std::size_t size, char*& o) {
  // The alphabet in quarters of sixteen.
  __m256i tables[4];
  for (int k = 0; k < 4; ++k) {
    tables[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alphabet + 16 * k)));
  }
  const __m256i above15 = _mm256_set1_epi8(15), above31 = _mm256_set1_epi8(31), above47 = _mm256_set1_epi8(47);
  // Each 32-bit lane gets its group's bytes as b1 b0 b2 b1, so that the four
  // six-bit fields sit at fixed places in its two 16-bit halves.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  // A local copy: stores through the output could alias `o` itself, which
  // would keep it in memory.
  char* out = o;
  for (; i + 28 <= size; i += 24, out += 32) {
    // Twelve bytes in each 128-bit half.
    const __m256i x =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)), 1);
    const __m256i w = _mm256_shuffle_epi8(x, spread);
    // Fields one and three by a high multiply, two and four by a low one,
    // each into its own byte.
    const __m256i odd =
        _mm256_mulhi_epu16(_mm256_and_si256(w, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i even =
        _mm256_mullo_epi16(_mm256_and_si256(w, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(odd, even);
    // The character of each index from the alphabet's quarter it falls in
    // (a shuffle reads the low four bits).
    const __m256i low = _mm256_blendv_epi8(_mm256_shuffle_epi8(tables[0], index), _mm256_shuffle_epi8(tables[1], index),
                                           _mm256_cmpgt_epi8(index, above15));
    const __m256i high = _mm256_blendv_epi8(_mm256_shuffle_epi8(tables[2], index),
                                            _mm256_shuffle_epi8(tables[3], index), _mm256_cmpgt_epi8(index, above47));
    const __m256i chars = _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi8(index, above31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  o = out;
  return i;
}

// Thirty-two characters from `i` into twenty-four bytes at a time while all
// of them are ASCII with a value in `map` and 48 can be read (the store
// writes 32 bytes; that much room is left). Answers where it stopped.
__attribute__((target("avx2"))) std::size_t decodeWide(const std::int8_t* map, const unsigned char* p, std::size_t i,
                                                       std::size_t n, std::uint8_t*& o) {
  // The table's first 128 entries, sixteen per high nibble of the character.
  __m256i tables[8];
  for (int h = 0; h < 8; ++h) {
    tables[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 16 * h)));
  }
  const __m256i lowBits = _mm256_set1_epi8(0x0f);
  // Per group of four fields a << 18 | b << 12 | c << 6 | d, then its three
  // bytes most significant first, twelve to each 128-bit half.
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140), groupWeights = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::uint8_t* out = o;  // in a register, as in encodeWide
  for (; i + 48 <= n; i += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), lowBits);
    // Non-ASCII characters match no nibble and stay negative, like every
    // marker of the table.
    __m256i values = _mm256_set1_epi8(-1);
    for (int h = 0; h < 8; ++h) {
      values = _mm256_blendv_epi8(values, _mm256_shuffle_epi8(tables[h], c),
                                  _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(h))));
    }
    if (_mm256_movemask_epi8(values) != 0) break;
    const __m256i groups = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairWeights), groupWeights);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), compact);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  o = out;
  return i;
}
#endif

// Whole groups of alphabet characters from `i`, decoded as the character loop
// would decode them, until the text ends or a group holds anything else;
// answers where it stopped. Two groups at a time take one test and one store
// (eight bytes written for six: the output keeps two bytes of slack).
inline std::size_t decodeGroups(bool wide, const std::int8_t* map, const unsigned char* p, std::size_t i, std::size_t n,
                                std::uint8_t*& o) {
#if defined(QVT_BASE64_AVX2)
  if (wide) i = decodeWide(map, p, i, n, o);
#else
  (void)wide;
#endif
  for (; i + 8 <= n; i += 8, o += 6) {
    const int a = map[p[i]], b = map[p[i + 1]], c = map[p[i + 2]], d = map[p[i + 3]];
    const int e = map[p[i + 4]], f = map[p[i + 5]], g = map[p[i + 6]], h = map[p[i + 7]];
    if ((a | b | c | d | e | f | g | h) < 0) break;
    const std::uint64_t first = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    const std::uint64_t second = unsigned(e) << 18 | unsigned(f) << 12 | unsigned(g) << 6 | unsigned(h);
    storeBigEndian64(o, first << 40 | second << 16);
  }
  if (i + 4 <= n) {
    const int a = map[p[i]], b = map[p[i + 1]], c = map[p[i + 2]], d = map[p[i + 3]];
    if ((a | b | c | d) >= 0) {
      const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
      o += 3;
      i += 4;
    }
  }
  return i;
}

// How much strict padding may follow the data, by the bits left pending
// after it: none after whole groups, two after two characters, one after
// three (three after a lone character, which only FinalBits::zero accepts).
std::size_t paddingThatCompletes(int pendingBits) {
  switch (pendingBits) {
    case 4:
      return 2;
    case 2:
      return 1;
    case 6:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// Encoding writes two characters per lookup.
struct Base64::PairTable {
  char pairs[4096][2];
};

std::shared_ptr<const Base64::PairTable> Base64::pairsFor(std::string_view alphabet) {
  auto make = [](std::string_view alphabet) {
    auto table = std::make_shared<PairTable>();
    for (int v = 0; v < 4096; ++v) {
      table->pairs[v][0] = alphabet[v >> 6];
      table->pairs[v][1] = alphabet[v & 63];
    }
    return std::shared_ptr<const PairTable>(std::move(table));
  };
  static const std::shared_ptr<const PairTable> standard = make(kStandard), webSafe = make(kWebSafe);
  alphabet = alphabet.substr(0, 64);
  return alphabet == kStandard ? standard : alphabet == kWebSafe ? webSafe : make(alphabet);
}

Base64::Options Base64::Options::strict(Alphabet alphabet) {
  Options options;
  options.alphabet = alphabet;
  return options;
}

Base64::Options Base64::Options::lenient(Alphabet alphabet) {
  Options options;
  options.alphabet = alphabet;
  options.eitherAlphabet = true;
  options.strictPadding = false;
  options.ignored = " \t\r\n";
  return options;
}

Base64::Base64(const Options& options)
    : pad_(options.pad), strictPadding_(options.strictPadding), finalBits_(options.finalBits) {
  const std::string_view alphabet = options.alphabet == Alphabet::webSafe ? kWebSafe : kStandard;
  std::int8_t values[256];
  std::fill(std::begin(values), std::end(values), kUnknown);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  if (options.eitherAlphabet) {
    const std::string_view other = options.alphabet == Alphabet::webSafe ? kStandard : kWebSafe;
    values[static_cast<unsigned char>(other[62])] = 62;
    values[static_cast<unsigned char>(other[63])] = 63;
  }
  values[static_cast<unsigned char>('=')] = kPadding;
  for (unsigned char c : options.ignored) {
    if (c < 128) values[c] = kIgnored;
  }
  initialize(alphabet, values);
}

Base64::Base64(const Custom& custom)
    : padding_(custom.padding), pad_(custom.pad), strictPadding_(custom.strictPadding), finalBits_(custom.finalBits) {
  PLATFORM_CHECK(custom.alphabet.size() == 64 && custom.values);
  initialize(custom.alphabet, custom.values);
}

void Base64::initialize(std::string_view alphabet, const std::int8_t* values) {
  std::memcpy(alphabet_, alphabet.data(), sizeof alphabet_);
  std::memcpy(values_, values, sizeof values_);
  pairs_ = pairsFor(alphabet);
  wide_ = hasAvx2();
}

std::string Base64::encode(const std::uint8_t* in, std::size_t size) const {
  if (size == 0) return std::string();
  const std::size_t rest = size % 3;
  const std::size_t length = size / 3 * 4 + (rest == 0 ? 0 : pad_ ? 4 : rest + 1);
  std::string out(length, padding_);
  char* o = out.data();
  const char* map = alphabet_;
  const auto& pairs = pairs_->pairs;
  std::size_t i = 0;
#if defined(QVT_BASE64_AVX2)
  if (wide_) i = encodeWide(map, in, i, size, o);
#endif
  // Six bytes from one load while eight can be read.
  for (; i + 8 <= size; i += 6, o += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(o, pairs[(w >> 52) & 4095], 2);
    std::memcpy(o + 2, pairs[(w >> 40) & 4095], 2);
    std::memcpy(o + 4, pairs[(w >> 28) & 4095], 2);
    std::memcpy(o + 6, pairs[(w >> 16) & 4095], 2);
  }
  for (; i + 3 <= size; i += 3, o += 4) {
    const unsigned v = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, pairs[v >> 12], 2);
    std::memcpy(o + 2, pairs[v & 4095], 2);
  }
  if (rest != 0) {
    const unsigned v = unsigned{in[i]} << 16 | (rest == 2 ? unsigned{in[i + 1]} << 8 : 0u);
    o[0] = map[v >> 18];
    o[1] = map[(v >> 12) & 63];
    if (rest == 2) o[2] = map[(v >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> Base64::decode(std::string_view text, DecodeError* error) const {
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto fail = [error](Fault fault, std::size_t index) -> std::optional<Bytes> {
    if (error) *error = DecodeError{fault, index};
    return std::nullopt;
  };

  std::vector<std::uint8_t> out(n / 4 * 3 + n % 4 * 3 / 4 + 2);
  std::uint8_t* o = out.data();
  const std::int8_t* map = values_;
  unsigned buffer = 0;
  int bits = 0;
  bool sawPadding = false;
  std::size_t padding = 0;
  std::size_t i = 0;
  while (i < n) {
    if (bits == 0 && !sawPadding) {
      i = decodeGroups(wide_, map, p, i, n, o);
      if (i >= n) break;
    }
    const int value = map[p[i]];
    if (value >= 0) {
      if (sawPadding) return fail(Fault::dataAfterPadding, i);
      buffer = buffer << 6 | static_cast<unsigned>(value);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        *o++ = static_cast<std::uint8_t>(buffer >> bits);
        buffer &= (1u << bits) - 1;
      }
    } else if (value == kPadding) {
      sawPadding = true;
      ++padding;
    } else if (value != kIgnored) {
      return fail(Fault::badCharacter, i);
    }
    ++i;
  }
  if (finalBits_ == FinalBits::dropped) {
    if (bits == 6) return fail(Fault::loneCharacter, n);
  } else if (bits > 0 && buffer != 0) {
    return fail(Fault::nonZeroFinalBits, n);
  }
  if (strictPadding_ && padding > paddingThatCompletes(bits)) return fail(Fault::excessPadding, n);
  out.resize(static_cast<std::size_t>(o - out.data()));
  return Bytes(std::move(out));
}

}  // namespace platform

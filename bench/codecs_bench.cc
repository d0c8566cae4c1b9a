// The zlib helpers against calling zlib directly with the same parameters on
// the same bytes (their overhead should stay within a few percent), and the
// table-driven string encodings: base 64 and hexadecimal against straight
// hand-written codecs, every factory's alphabet for its throughput. Each has
// a second reference row, the hand codec written the wider way one writes it
// within the build's baseline instructions (encoding two characters per
// lookup; decoding two base-64 groups, or sixteen hexadecimal digits with
// SSE2, per test), so that what the wider path buys is not mistaken for a
// weak reference. Ours also takes 256-bit vectors where the processor has
// them (asked at run time), with the same validation and errors.

#include <benchmark/benchmark.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/string_encoding.h"
#include "base/zlib_data.h"

namespace {

using platform::Bytes;

// Text-like input that compresses about as well as the library's payloads.
const Bytes& sampleText() {
  static const Bytes bytes = [] {
    static const char* const kWords[] = {"tile ", "road ", "label ", "zoom ", "vector ", "\n", "42 ", "style "};
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < (256u << 10)) s += kWords[rng() % 8];
    return Bytes::fromString(s);
  }();
  return bytes;
}

const Bytes& sampleBinary() {
  static const Bytes bytes = [] {
    std::mt19937 rng(2);
    std::vector<std::uint8_t> v(64u << 10);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return Bytes(std::move(v));
  }();
  return bytes;
}

// zlib as a caller would use it without the helpers: one output buffer sized
// by deflateBound, one deflate call.
std::vector<std::uint8_t> rawCompress(const Bytes& in, int windowBits) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&s, in.size()));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::vector<std::uint8_t> rawInflate(const Bytes& in, std::size_t expected, int windowBits) {
  z_stream s{};
  inflateInit2(&s, windowBits);
  std::vector<std::uint8_t> out(expected);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  inflateEnd(&s);
  return out;
}

void gzipOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QVTx_plw_dataByGzippingData(sampleText()));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void gzipReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rawCompress(sampleText(), 31));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void deflateOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QVTx_plw_dataByDeflatingData(sampleText()));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void deflateReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rawCompress(sampleText(), 15));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void rawDeflateOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QVTx_plw_dataByRawDeflatingData(sampleBinary()));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void rawDeflateReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rawCompress(sampleBinary(), -15));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void inflateOurs(benchmark::State& state) {
  const Bytes gz = *QVTx_plw_dataByGzippingData(sampleText());
  for (auto _ : state) benchmark::DoNotOptimize(QVTx_plw_dataByInflatingData(gz));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void inflateReference(benchmark::State& state) {
  const Bytes gz = *QVTx_plw_dataByGzippingData(sampleText());
  for (auto _ : state) benchmark::DoNotOptimize(rawInflate(gz, sampleText().size(), 47));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void rawInflateOurs(benchmark::State& state) {
  const Bytes raw = *QVTx_plw_dataByRawDeflatingData(sampleText());
  for (auto _ : state) benchmark::DoNotOptimize(QVTx_plw_dataByRawInflatingData(raw));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}
void rawInflateReference(benchmark::State& state) {
  const Bytes raw = *QVTx_plw_dataByRawDeflatingData(sampleText());
  for (auto _ : state) benchmark::DoNotOptimize(rawInflate(raw, sampleText().size(), -15));
  state.SetBytesProcessed(state.iterations() * sampleText().size());
}

// Straight codecs for one alphabet each, the way one writes them by hand
// for speed (whole groups at a time, written through a pointer into a
// buffer sized once), validating as ours does: decoding refuses non-ASCII
// text, characters outside the alphabet, alphabet characters after padding
// and non-zero leftover bits, and accepts missing or repeated padding.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const Bytes& in) {
  std::string out((in.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = kBase64[(v >> 6) & 63];
    o[3] = kBase64[v & 63];
  }
  if (i < in.size()) {
    const unsigned v = p[i] << 16 | (i + 1 < in.size() ? p[i + 1] << 8 : 0);
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    if (i + 1 < in.size()) o[2] = kBase64[(v >> 6) & 63];
  }
  return out;
}

// The same encoder writing two characters per lookup from a table of every
// twelve bits, six bytes read at a time, as ours does.
std::string base64EncodePairs(const Bytes& in) {
  static const auto pairs = [] {
    std::array<std::array<char, 2>, 4096> t;
    for (int v = 0; v < 4096; ++v) t[v] = {kBase64[v >> 6], kBase64[v & 63]};
    return t;
  }();
  std::string out((in.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 6, o += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(o, pairs[(w >> 52) & 4095].data(), 2);
    std::memcpy(o + 2, pairs[(w >> 40) & 4095].data(), 2);
    std::memcpy(o + 4, pairs[(w >> 28) & 4095].data(), 2);
    std::memcpy(o + 6, pairs[(w >> 16) & 4095].data(), 2);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 4095].data(), 2);
  }
  if (i < n) {
    const unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0);
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    if (i + 1 < n) o[2] = kBase64[(v >> 6) & 63];
  }
  return out;
}

// Non-ASCII bytes are simply not in the table: one pass refuses them.
constexpr std::int8_t kBad = -1;
constexpr std::int8_t kPad = -2;

// The base-64 references' decoding table.
const std::array<std::int8_t, 256>& base64DecodeTable() {
  static const auto table = [] {
    std::array<std::int8_t, 256> t;
    t.fill(kBad);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
    t['='] = kPad;
    return t;
  }();
  return table;
}

// The references' last group from `i` on, bit by bit: partial, padded, or at
// fault; then the bytes written up to `o`.
inline std::optional<std::vector<std::uint8_t>> finishBase64Decode(const std::array<std::int8_t, 256>& table,
                                                                   const unsigned char* p, std::size_t i, std::size_t n,
                                                                   std::vector<std::uint8_t>& out, std::uint8_t* o) {
  unsigned buffer = 0;
  int bits = 0;
  bool padded = false;
  for (; i < n; ++i) {
    const int v = table[p[i]];
    if (v == kPad) {
      padded = true;
      continue;
    }
    if (v < 0 || padded) return std::nullopt;
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>(buffer >> bits);
      buffer &= (1u << bits) - 1;
    }
  }
  if (bits > 0 && buffer != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(o - out.data()));
  return std::move(out);
}

std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& in) {
  const auto& table = base64DecodeTable();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::vector<std::uint8_t> out(n / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    if ((a | b | c | d) < 0) break;
    const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  return finishBase64Decode(table, p, i, n, out, o);
}

// The same codec, taking two groups per test and writing their six bytes
// with one eight-byte store, as ours does: a stronger way of the same work.
std::optional<std::vector<std::uint8_t>> base64DecodeTwoGroups(const std::string& in) {
  const auto& table = base64DecodeTable();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::vector<std::uint8_t> out(n / 4 * 3 + 5);
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8, o += 6) {
    const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    const int e = table[p[i + 4]], f = table[p[i + 5]], g = table[p[i + 6]], h = table[p[i + 7]];
    if ((a | b | c | d | e | f | g | h) < 0) break;
    const std::uint64_t first = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    const std::uint64_t second = unsigned(e) << 18 | unsigned(f) << 12 | unsigned(g) << 6 | unsigned(h);
    std::uint64_t word = first << 40 | second << 16;
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(o, &word, sizeof word);
  }
  return finishBase64Decode(table, p, i, n, out, o);
}

std::string hexEncode(const Bytes& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(in.size() * 2, '\0');
  char* o = out.data();
  for (std::uint8_t b : in) {
    *o++ = kHex[b >> 4];
    *o++ = kHex[b & 15];
  }
  return out;
}

// Both digits of a byte from one table of pairs, as ours does. The table is
// made per call on the stack, as ours makes it: the compiler then knows the
// output cannot overwrite it, which a table in static storage would not
// tell it.
std::string hexEncodePairs(const Bytes& in) {
  static const char kHex[] = "0123456789ABCDEF";
  char pairs[256][2];
  for (int b = 0; b < 256; ++b) {
    pairs[b][0] = kHex[b >> 4];
    pairs[b][1] = kHex[b & 15];
  }
  std::string out(in.size() * 2, '\0');
  char* o = out.data();
  for (std::uint8_t b : in) {
    std::memcpy(o, pairs[b], 2);
    o += 2;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(const std::string& in) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t;
    t.fill(kBad);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) t['A' + i] = t['a' + i] = static_cast<std::int8_t>(10 + i);
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::vector<std::uint8_t> out(in.size() / 2);
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    const int high = table[p[i]], low = table[p[i + 1]];
    if ((high | low) < 0) return std::nullopt;
    *o++ = static_cast<std::uint8_t>(high << 4 | low);
  }
  // An odd last digit carries four bits that make no byte: they must be zero.
  if (i < in.size() && table[p[i]] != 0) return std::nullopt;
  return out;
}

#if defined(__SSE2__)
// The same codec, testing sixteen digits at a time with SSE2 compares, as
// ours does: a stronger way of the same work.
std::optional<std::vector<std::uint8_t>> hexDecodeSse2(const std::string& in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::vector<std::uint8_t> out(n / 2);
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  const __m128i belowA = _mm_set1_epi8('a' - 1), aboveF = _mm_set1_epi8('f' + 1);
  for (; i + 16 <= n; i += 16, o += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, below0), _mm_cmplt_epi8(x, above9));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, belowA), _mm_cmplt_epi8(folded, aboveF));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return std::nullopt;
    const __m128i nibbles =
        _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    const __m128i bytes =
        _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nibbles, 4), _mm_set1_epi16(0x00f0)), _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(bytes, bytes));
  }
  static const auto table = [] {
    std::array<std::int8_t, 256> t;
    t.fill(kBad);
    for (int k = 0; k < 10; ++k) t['0' + k] = static_cast<std::int8_t>(k);
    for (int k = 0; k < 6; ++k) t['A' + k] = t['a' + k] = static_cast<std::int8_t>(10 + k);
    return t;
  }();
  for (; i + 1 < n; i += 2) {
    const int high = table[p[i]], low = table[p[i + 1]];
    if ((high | low) < 0) return std::nullopt;
    *o++ = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (i < n && table[p[i]] != 0) return std::nullopt;
  return out;
}
#endif

void encodeOurs(benchmark::State& state, platform::Ref<QVTx_PLWStringEncoding> (*factory)()) {
  auto encoding = factory();
  for (auto _ : state) benchmark::DoNotOptimize(encoding->encode(sampleBinary()));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void decodeOurs(benchmark::State& state, platform::Ref<QVTx_PLWStringEncoding> (*factory)()) {
  auto encoding = factory();
  const std::string text = *encoding->encode(sampleBinary());
  for (auto _ : state) benchmark::DoNotOptimize(encoding->decode(text));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void base64EncodeReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(sampleBinary()));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void base64DecodeReference(benchmark::State& state) {
  const std::string text = base64Encode(sampleBinary());
  for (auto _ : state) benchmark::DoNotOptimize(base64Decode(text));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void base64EncodePairsReference(benchmark::State& state) {
  if (base64EncodePairs(sampleBinary()) != base64Encode(sampleBinary())) state.SkipWithError("the references disagree");
  for (auto _ : state) benchmark::DoNotOptimize(base64EncodePairs(sampleBinary()));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void hexEncodePairsReference(benchmark::State& state) {
  if (hexEncodePairs(sampleBinary()) != hexEncode(sampleBinary())) state.SkipWithError("the references disagree");
  for (auto _ : state) benchmark::DoNotOptimize(hexEncodePairs(sampleBinary()));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void base64DecodeTwoGroupsReference(benchmark::State& state) {
  const std::string text = base64Encode(sampleBinary());
  if (base64DecodeTwoGroups(text) != base64Decode(text)) state.SkipWithError("the two references disagree");
  for (auto _ : state) benchmark::DoNotOptimize(base64DecodeTwoGroups(text));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void hexEncodeReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hexEncode(sampleBinary()));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
void hexDecodeReference(benchmark::State& state) {
  const std::string text = hexEncode(sampleBinary());
  for (auto _ : state) benchmark::DoNotOptimize(hexDecode(text));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}

#if defined(__SSE2__)
void hexDecodeSse2Reference(benchmark::State& state) {
  const std::string text = hexEncode(sampleBinary());
  if (hexDecodeSse2(text) != hexDecode(text)) state.SkipWithError("the two references disagree");
  for (auto _ : state) benchmark::DoNotOptimize(hexDecodeSse2(text));
  state.SetBytesProcessed(state.iterations() * sampleBinary().size());
}
#endif

using E = QVTx_PLWStringEncoding;

}  // namespace

BENCHMARK(gzipOurs)->Name("zlib_data.gzip/ours");
BENCHMARK(gzipReference)->Name("zlib_data.gzip/reference");
BENCHMARK(deflateOurs)->Name("zlib_data.deflate/ours");
BENCHMARK(deflateReference)->Name("zlib_data.deflate/reference");
BENCHMARK(rawDeflateOurs)->Name("zlib_data.raw_deflate_random/ours");
BENCHMARK(rawDeflateReference)->Name("zlib_data.raw_deflate_random/reference");
BENCHMARK(inflateOurs)->Name("zlib_data.inflate/ours");
BENCHMARK(inflateReference)->Name("zlib_data.inflate/reference");
BENCHMARK(rawInflateOurs)->Name("zlib_data.raw_inflate/ours");
BENCHMARK(rawInflateReference)->Name("zlib_data.raw_inflate/reference");

BENCHMARK_CAPTURE(encodeOurs, base64, &E::rfc4648Base64StringEncoding)->Name("string_encoding.base64_encode/ours");
BENCHMARK(base64EncodeReference)->Name("string_encoding.base64_encode/reference");
BENCHMARK(base64EncodePairsReference)->Name("string_encoding.base64_encode/reference_pairs");
BENCHMARK_CAPTURE(decodeOurs, base64, &E::rfc4648Base64StringEncoding)->Name("string_encoding.base64_decode/ours");
BENCHMARK(base64DecodeReference)->Name("string_encoding.base64_decode/reference");
BENCHMARK(base64DecodeTwoGroupsReference)->Name("string_encoding.base64_decode/reference_two_groups");
BENCHMARK_CAPTURE(encodeOurs, hex, &E::hexStringEncoding)->Name("string_encoding.hex_encode/ours");
BENCHMARK(hexEncodeReference)->Name("string_encoding.hex_encode/reference");
BENCHMARK(hexEncodePairsReference)->Name("string_encoding.hex_encode/reference_pairs");
BENCHMARK_CAPTURE(decodeOurs, hex, &E::hexStringEncoding)->Name("string_encoding.hex_decode/ours");
BENCHMARK(hexDecodeReference)->Name("string_encoding.hex_decode/reference");
#if defined(__SSE2__)
BENCHMARK(hexDecodeSse2Reference)->Name("string_encoding.hex_decode/reference_sse2");
#endif

BENCHMARK_CAPTURE(encodeOurs, binary, &E::binaryStringEncoding)->Name("string_encoding.binary_encode");
BENCHMARK_CAPTURE(decodeOurs, binary, &E::binaryStringEncoding)->Name("string_encoding.binary_decode");
BENCHMARK_CAPTURE(encodeOurs, base32, &E::rfc4648Base32StringEncoding)->Name("string_encoding.base32_encode");
BENCHMARK_CAPTURE(decodeOurs, base32, &E::rfc4648Base32StringEncoding)->Name("string_encoding.base32_decode");
BENCHMARK_CAPTURE(encodeOurs, base32hex, &E::rfc4648Base32HexStringEncoding)->Name("string_encoding.base32hex_encode");
BENCHMARK_CAPTURE(decodeOurs, base32hex, &E::rfc4648Base32HexStringEncoding)->Name("string_encoding.base32hex_decode");
BENCHMARK_CAPTURE(encodeOurs, crockford, &E::crockfordBase32StringEncoding)->Name("string_encoding.crockford_encode");
BENCHMARK_CAPTURE(decodeOurs, crockford, &E::crockfordBase32StringEncoding)->Name("string_encoding.crockford_decode");
BENCHMARK_CAPTURE(encodeOurs, websafe, &E::rfc4648Base64WebsafeStringEncoding)->Name("string_encoding.base64_websafe_encode");
BENCHMARK_CAPTURE(decodeOurs, websafe, &E::rfc4648Base64WebsafeStringEncoding)->Name("string_encoding.base64_websafe_decode");

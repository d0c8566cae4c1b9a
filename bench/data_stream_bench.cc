// The data streams against hand-written code on the same bytes: memcpy and
// byte swaps over a raw pointer, as a reader or writer of this one record
// shape would be written without the streams. The hand-written side does the
// streams' string work too: it writes valid UTF-8 as modified UTF-8 (a string
// that is not valid is written empty) and converts modified UTF-8 back.
//
// The buffer is shaped like a batch reply: a thousand entries, each an id, a
// frame length, a cookie, a coordinate pair, three ints, a short string and a
// counted array of int16. Most strings are ASCII; one in eight holds an
// accented letter, and one in 64 a character outside the BMP.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <cstring>
#include <string>
#include <vector>

#include "server/data_stream.h"

namespace {

using qvtcore::utils::JavaDataInput;
using qvtcore::utils::JavaDataOutput;
using qvtcore::utils::PtrDataInputProvider;

// Both readers loop exactly this many times with no end marker to stop them, so the buffer they
// read must hold this many entries.
constexpr int kEntries = 1000;
// The hand-written side stores this count in one byte where the streams write a varint. The two
// agree only while the value stays below 128, where a varint is a single byte equal to the value.
constexpr int kShorts = 8;

struct Entry {
  std::uint16_t id;
  std::int32_t length;
  std::int64_t cookie;
  double lat, lng;
  std::int32_t a, b, c;
  std::string name;
  std::int16_t shorts[kShorts];
};

// Every call builds the same entries, which lets separately written buffers be compared byte for
// byte. Entry 0 gets both suffixes: its name has 20 ASCII bytes, then 6, then 5, so 31 bytes of
// UTF-8 and 33 of modified UTF-8.
std::vector<Entry> entries() {
  std::vector<Entry> out(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    Entry& e = out[i];
    e.id = static_cast<std::uint16_t>(39 + i % 7);
    e.length = i * 13;
    e.cookie = 0x0102030405060708LL + i;
    e.lat = 47.3 + i * 1e-4;
    e.lng = 8.5 - i * 1e-4;
    e.a = i, e.b = -i, e.c = i * 7919;
    e.name = "resource/icon-" + std::to_string(100000 + i);
    if (i % 8 == 0) e.name += "-\xC3\xA9t\xC3\xA9";
    if (i % 64 == 0) e.name += "-\xF0\x9F\x97\xBA";
    // The largest value is 999 * 7 - 300 = 6693, so the cast to int16 loses nothing.
    for (int k = 0; k < kShorts; ++k) e.shorts[k] = static_cast<std::int16_t>(i * k - 300);
  }
  return out;
}

// The order and width of the fields here are the record format. writeReference, readStreams and
// readHandWritten each repeat it by hand, so a change to one has to be made in all four.
void writeOurs(JavaDataOutput& out, const std::vector<Entry>& es) {
  for (const Entry& e : es) {
    out.WriteShort(static_cast<short>(e.id));
    out.WriteInt(e.length);
    out.WriteLong(e.cookie);
    out.WriteDouble(e.lat);
    out.WriteDouble(e.lng);
    out.WriteInt(e.a);
    out.WriteInt(e.b);
    out.WriteInt(e.c);
    out.WriteUTF(e.name);
    out.WriteVarInt32(kShorts);
    for (std::int16_t s : e.shorts) out.WriteShort(s);
  }
}

// Stores `value` high byte first on a little-endian host and moves `p` past it. T must be 2, 4 or
// 8 bytes wide, as any other size falls into the 8-byte branch while `p` moves by sizeof(T). There
// is no bounds check: the caller sizes the buffer beforehand.
template <class T>
void put(std::uint8_t*& p, T value) {
  if constexpr (sizeof(T) == 2) {
    auto v = __builtin_bswap16(static_cast<std::uint16_t>(value));
    std::memcpy(p, &v, 2);
  } else if constexpr (sizeof(T) == 4) {
    auto v = __builtin_bswap32(static_cast<std::uint32_t>(value));
    std::memcpy(p, &v, 4);
  } else {
    auto v = __builtin_bswap64(static_cast<std::uint64_t>(value));
    std::memcpy(p, &v, 8);
  }
  p += sizeof(T);
}

// A hand-written modified UTF-8 writer: ASCII without NUL is copied; other
// text is checked to be valid UTF-8 (else written empty) and re-encoded, NUL
// as C0 80 and a character outside the BMP as two 3-byte surrogates.
bool plainASCII(const std::string& s) {
  std::uint8_t seen = 0;
  // Subtracting 1 turns NUL into FF, so its top bit is set just like that of a non-ASCII byte. 'A'
  // gives 41 | 40 = 41 and stays plain; 00 gives 00 | FF = FF and does not. An empty string counts
  // as plain.
  for (char c : s) seen |= static_cast<std::uint8_t>(c) | static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - 1);
  return !(seen & 0x80);
}

// The modified UTF-8 length of `s`, or 0 when it is not valid UTF-8.
std::size_t modifiedLength(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = p[i];
    std::size_t extra;
    char32_t cp, min;
    if (b < 0x80) {
      total += b == 0 ? 2 : 1;
      ++i;
      continue;
    }
    // The lead byte gives the number of continuation bytes, the first payload bits and the
    // smallest code point that needs this length. C3 A9 starts with cp = 3 and ends as (3 << 6) |
    // 29 hex = E9.
    if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07, min = 0x10000;
    else return 0;
    // `i + extra` is the index of the sequence's last byte, so a string cut off inside a character
    // is refused before the loop reads past its end.
    if (i + extra >= n) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // `min` refuses overlong forms: C1 BF decodes to 7F, which is below 80 hex. Surrogates are not
    // valid in UTF-8 input, although the output uses them.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // A 4-byte character becomes two 3-byte surrogates; 2-byte and 3-byte sequences keep their
    // length.
    total += extra == 3 ? 6 : extra + 1;
    i += extra + 1;
  }
  return total;
}

// Writes one 16-bit unit in the 3-byte form, surrogates included: D83D becomes ED A0 BD.
void putUnit(std::uint8_t*& p, char32_t u) {
  *p++ = static_cast<std::uint8_t>(0xE0 | (u >> 12));
  *p++ = static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F));
  *p++ = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
}

// Needs a string that modifiedLength has accepted and that many free bytes at `p`. It trusts each
// lead byte and reads the bytes after it unchecked, so a truncated sequence would be read past the
// end.
void putModified(std::uint8_t*& p, const std::string& s) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t b = in[i];
    if (b == 0) {
      *p++ = 0xC0, *p++ = 0x80, ++i;
    } else if (b < 0xF0) {
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
      std::memcpy(p, in + i, n);
      p += n, i += n;
    } else {
      // F0 9F 97 BA gives 1F5FA. Less 10000 hex that is F5FA, whose upper bits 3D and lower ten
      // bits 1FA make the surrogates D83D and DDFA.
      const char32_t cp = ((b & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) |
                          (in[i + 3] & 0x3Fu);
      putUnit(p, 0xD800 + ((cp - 0x10000) >> 10));
      putUnit(p, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      i += 4;
    }
  }
}

// Works in two passes: the first measures each name and adds up the exact buffer size, and the
// second writes through a raw pointer without checks. The size sum and the writes must therefore
// change together.
void writeReference(std::vector<std::uint8_t>& buffer, const std::vector<Entry>& es) {
  std::vector<std::size_t> lengths(es.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < es.size(); ++i) {
    const std::string& name = es[i].name;
    lengths[i] = plainASCII(name) ? name.size() : modifiedLength(name);
    // The length goes into a 16-bit field, and a longer name would be cut to a wrong length by the
    // cast below.
    if (lengths[i] > 65535) std::abort();
    // The fixed part is 61 bytes: 44 up to and including the string length, one count byte and 16
    // for the shorts. An entry with a 20-byte ASCII name takes 81.
    size += 2 + 4 + 8 + 16 + 12 + 2 + lengths[i] + 1 + 2 * kShorts;
  }
  buffer.resize(size);
  std::uint8_t* p = buffer.data();
  for (std::size_t i = 0; i < es.size(); ++i) {
    const Entry& e = es[i];
    put(p, e.id);
    put(p, e.length);
    put(p, e.cookie);
    // The double's bit pattern is copied out first because put() converts by value: given 47.3
    // itself, it would store the integer 47.
    std::uint64_t bits;
    std::memcpy(&bits, &e.lat, 8);
    put(p, bits);
    std::memcpy(&bits, &e.lng, 8);
    put(p, bits);
    put(p, e.a);
    put(p, e.b);
    put(p, e.c);
    put(p, static_cast<std::uint16_t>(lengths[i]));
    // Re-encoding only ever lengthens a valid string, by one byte per NUL and two per 4-byte
    // character, so equal lengths mean that the bytes are unchanged. An invalid name has length 0
    // but is not empty, so it matches neither branch and only its zero length is written.
    if (lengths[i] == e.name.size()) {
      std::memcpy(p, e.name.data(), e.name.size());
      p += e.name.size();
    } else if (lengths[i]) {
      putModified(p, e.name);
    }
    *p++ = kShorts;
    for (std::int16_t s : e.shorts) put(p, s);
  }
}

void writeStreams(benchmark::State& state) {
  // The entries are built once, outside the timed loop, while the output object is made anew in
  // each pass, so its setup counts.
  const auto es = entries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    JavaDataOutput out(128 * 1024);
    writeOurs(out, es);
    bytes = out.buffer().size();
    benchmark::DoNotOptimize(out.buffer().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void writeHandWritten(benchmark::State& state) {
  const auto es = entries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> buffer;
    // The thousand entries come to 81,862 bytes, so the resize in writeReference fits this
    // reservation and does not allocate again.
    buffer.reserve(128 * 1024);
    writeReference(buffer, es);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Collects everything read, so that the compiler cannot drop a read as unused once the sink is
// passed to DoNotOptimize.
struct Sink {
  std::int64_t sum = 0;
  double real = 0;
  std::size_t chars = 0;
};

void readStreams(benchmark::State& state) {
  JavaDataOutput out;
  writeOurs(out, entries());
  // The span does not own its bytes, so `out` has to stay alive and unwritten for as long as the
  // loop reads.
  const std::span<const std::uint8_t> buffer = out.buffer();
  for (auto _ : state) {
    PtrDataInputProvider provider(buffer.data(), buffer.size());
    JavaDataInput in(&provider);
    Sink sink;
    for (int i = 0; i < kEntries; ++i) {
      sink.sum += in.ReadUnsignedShort();
      sink.sum += in.ReadInt();
      sink.sum += in.ReadLong();
      sink.real += in.ReadDouble();
      sink.real += in.ReadDouble();
      sink.sum += in.ReadInt();
      sink.sum += in.ReadInt();
      sink.sum += in.ReadInt();
      sink.chars += in.ReadUTF8().size();
      for (std::int16_t s : in.ReadShorts()) sink.sum += s;
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The reverse of put(), with the same limit to types of 2, 4 or 8 bytes. It knows no end of
// buffer, so callers check the remaining length first.
template <class T>
T get(const std::uint8_t*& p) {
  T value;
  if constexpr (sizeof(T) == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    value = static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    value = static_cast<T>(__builtin_bswap32(v));
  } else {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    value = static_cast<T>(__builtin_bswap64(v));
  }
  p += sizeof(T);
  return value;
}

// A hand-written modified UTF-8 reader: C0 80 becomes NUL and a surrogate
// pair one 4-byte sequence; other bytes are copied. Invalid input reads as
// the empty string, as ReadUTF8 answers.
std::string modifiedToUTF8(const std::uint8_t* in, std::size_t n) {
  std::uint8_t top = 0;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, in[i]);
  // Without a byte of C0 or above there is no multi-byte sequence to convert, and the input is
  // returned as it is. This also covers n = 0.
  if (top < 0xC0) return std::string(reinterpret_cast<const char*>(in), n);
  // The result never outgrows the input: C0 80 shrinks from two bytes to one, a surrogate pair
  // from six to four, and the rest keeps its size. The final resize cuts off the unused tail.
  std::string out(n, '\0');
  std::size_t w = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = in[i];
    if (b < 0xC0) {
      out[w++] = static_cast<char>(b), ++i;
    } else if (b < 0xE0) {
      if (i + 2 > n || (in[i + 1] & 0xC0) != 0x80) return {};
      if (b == 0xC0 && in[i + 1] == 0x80) {
        out[w++] = '\0';
      } else {
        out[w++] = static_cast<char>(b), out[w++] = static_cast<char>(in[i + 1]);
      }
      i += 2;
    } else if (b < 0xF0) {
      if (i + 3 > n || (in[i + 1] & 0xC0) != 0x80 || (in[i + 2] & 0xC0) != 0x80) return {};
      const char32_t u = ((b & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
      // A low surrogate is valid only as the second half of a pair, which the branch below
      // consumes whole, so one met here stands alone.
      if ((u & 0xFC00) == 0xDC00) return {};
      if ((u & 0xFC00) == 0xD800) {
        if (i + 6 > n || (in[i + 3] & 0xF0) != 0xE0 || (in[i + 4] & 0xC0) != 0x80 || (in[i + 5] & 0xC0) != 0x80) return {};
        const char32_t v = ((in[i + 3] & 0x0Fu) << 12) | ((in[i + 4] & 0x3Fu) << 6) | (in[i + 5] & 0x3Fu);
        if ((v & 0xFC00) != 0xDC00) return {};
        // D83D and DDFA give (3D << 10) + 1FA + 10000 hex = 1F5FA, written as F0 9F 97 BA.
        const char32_t cp = ((u - 0xD800) << 10) + (v - 0xDC00) + 0x10000;
        out[w++] = static_cast<char>(0xF0 | (cp >> 18));
        out[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[w++] = static_cast<char>(0x80 | (cp & 0x3F));
        i += 6;
      } else {
        std::memcpy(&out[w], in + i, 3);
        w += 3, i += 3;
      }
    } else {
      return {};
    }
  }
  out.resize(w);
  return out;
}

void readHandWritten(benchmark::State& state) {
  std::vector<std::uint8_t> buffer;
  writeReference(buffer, entries());
  JavaDataOutput ours;
  writeOurs(ours, entries());
  // Both writers must produce the same bytes before anything is timed, or the two read benchmarks
  // would be decoding different input. Passing both end iterators makes a difference in length
  // count as a mismatch too.
  if (!std::equal(buffer.begin(), buffer.end(), ours.buffer().begin(), ours.buffer().end())) return state.SkipWithError("the two writers disagree");
  for (auto _ : state) {
    const std::uint8_t* p = buffer.data();
    const std::uint8_t* end = p + buffer.size();
    Sink sink;
    for (int i = 0; i < kEntries; ++i) {
      // The same bounds discipline as the streams: check before each read.
      if (end - p < 2 + 4 + 8 + 16 + 12 + 2) return state.SkipWithError("short");
      sink.sum += get<std::uint16_t>(p);
      sink.sum += get<std::int32_t>(p);
      sink.sum += get<std::int64_t>(p);
      for (int k = 0; k < 2; ++k) {
        const std::uint64_t bits = get<std::uint64_t>(p);
        double d;
        std::memcpy(&d, &bits, 8);
        sink.real += d;
      }
      sink.sum += get<std::int32_t>(p);
      sink.sum += get<std::int32_t>(p);
      sink.sum += get<std::int32_t>(p);
      const std::uint16_t n = get<std::uint16_t>(p);
      // The extra byte is the array count that follows the string, which is read below without a
      // check of its own.
      if (end - p < n + 1) return state.SkipWithError("short");
      std::string name = modifiedToUTF8(p, n);
      p += n;
      sink.chars += name.size();
      const std::uint8_t count = *p++;
      if (end - p < 2 * count) return state.SkipWithError("short");
      std::vector<std::int16_t> shorts(count);
      for (std::int16_t& s : shorts) s = get<std::int16_t>(p);
      for (std::int16_t s : shorts) sink.sum += s;
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

}  // namespace

BENCHMARK(writeStreams)->Name("data_stream.write_reply/ours");
BENCHMARK(writeHandWritten)->Name("data_stream.write_reply/reference");
BENCHMARK(readStreams)->Name("data_stream.read_reply/ours");
BENCHMARK(readHandWritten)->Name("data_stream.read_reply/reference");

// The data streams against hand-written code on the same bytes: memcpy and
// byte swaps over a raw pointer, as a reader or writer of this one record
// shape would be written without the streams.
//
// The buffer is shaped like a batch reply: a thousand entries, each an id, a
// frame length, a cookie, a coordinate pair, three ints, a short string and a
// counted array of int16.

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

constexpr int kEntries = 1000;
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
    for (int k = 0; k < kShorts; ++k) e.shorts[k] = static_cast<std::int16_t>(i * k - 300);
  }
  return out;
}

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

// Plain ASCII names only: the hand-written side copies them as they are.
void writeReference(std::vector<std::uint8_t>& buffer, const std::vector<Entry>& es) {
  std::size_t size = 0;
  for (const Entry& e : es) size += 2 + 4 + 8 + 16 + 12 + 2 + e.name.size() + 1 + 2 * kShorts;
  buffer.resize(size);
  std::uint8_t* p = buffer.data();
  for (const Entry& e : es) {
    put(p, e.id);
    put(p, e.length);
    put(p, e.cookie);
    std::uint64_t bits;
    std::memcpy(&bits, &e.lat, 8);
    put(p, bits);
    std::memcpy(&bits, &e.lng, 8);
    put(p, bits);
    put(p, e.a);
    put(p, e.b);
    put(p, e.c);
    put(p, static_cast<std::uint16_t>(e.name.size()));
    std::memcpy(p, e.name.data(), e.name.size());
    p += e.name.size();
    *p++ = kShorts;
    for (std::int16_t s : e.shorts) put(p, s);
  }
}

void writeStreams(benchmark::State& state) {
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
    buffer.reserve(128 * 1024);
    writeReference(buffer, es);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

struct Sink {
  std::int64_t sum = 0;
  double real = 0;
  std::size_t chars = 0;
};

void readStreams(benchmark::State& state) {
  JavaDataOutput out;
  writeOurs(out, entries());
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

void readHandWritten(benchmark::State& state) {
  std::vector<std::uint8_t> buffer;
  writeReference(buffer, entries());
  JavaDataOutput ours;
  writeOurs(ours, entries());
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
      if (end - p < n + 1) return state.SkipWithError("short");
      std::string name(reinterpret_cast<const char*>(p), n);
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

// The wire reader and writer against libprotobuf's CodedInputStream and
// CodedOutputStream on the same bytes: varints, fixed values, strings and a
// packed int32 run, each read and written. Every case handles a buffer of a
// few kilobytes per iteration and reports bytes per second.

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/pb_array.h"

namespace {

using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

// Length of the value lists; the string list has a quarter as many entries, 256. The lists are
// encoded once with the reference writer. Both readers decode those same bytes, and the write
// cases take their buffer sizes from them, so a change to a value list must keep its encoded form
// in step.
constexpr int kCount = 1024;

// Values of every varint length, as replies carry them: mostly small.
std::vector<std::uint64_t> varintValues() {
  std::vector<std::uint64_t> out;
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < kCount; ++i) {
    // A xorshift generator with a fixed seed: each call of this function returns the same list.
    // The write cases rely on that, since they size the buffer from bytes encoded from a separate
    // call.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    int bits = (i % 4 == 0) ? static_cast<int>(x % 64) : static_cast<int>(x % 14);
    // Keeps the top `bits` bits, so 3 bits give 0 to 7 in one byte, 13 bits at most two bytes and
    // 63 bits at most nine. Zero bits is handled apart because shifting a 64-bit value by 64 is
    // undefined.
    out.push_back(bits == 0 ? 0 : x >> (64 - bits));
  }
  return out;
}

// Lengths run from 11 ("road name 0") to 40 characters, all below 128, so each length prefix takes
// one byte.
std::vector<std::string> stringValues() {
  std::vector<std::string> out;
  for (int i = 0; i < kCount / 4; ++i) out.push_back("road name " + std::to_string(i * 7919) + std::string(i % 24, 'x'));
  return out;
}

// Hands `write` a reference output stream and returns the bytes it produced.
template <class Write>
std::string encodeWithReference(Write write) {
  std::string bytes;
  {
    // The inner scope ends the coded stream before bytes is returned. Its destructor gives back
    // the unused part of the buffer it took from the sink; without that the string could end in
    // bytes nobody wrote.
    google::protobuf::io::StringOutputStream sink(&bytes);
    CodedOutputStream out(&sink);
    write(out);
  }
  return bytes;
}

const std::string& varintBytes() {
  static const std::string bytes = encodeWithReference([](CodedOutputStream& out) {
    for (std::uint64_t v : varintValues()) out.WriteVarint64(v);
  });
  return bytes;
}
// Each value gives its low 32 bits and then all 64, 12 bytes together, so the buffer is 1024 * 12
// = 12288 bytes. The readers must take the two widths in this order.
const std::string& fixedBytes() {
  static const std::string bytes = encodeWithReference([](CodedOutputStream& out) {
    for (std::uint64_t v : varintValues()) {
      out.WriteLittleEndian32(static_cast<std::uint32_t>(v));
      out.WriteLittleEndian64(v);
    }
  });
  return bytes;
}
const std::string& stringBytes() {
  static const std::string bytes = encodeWithReference([](CodedOutputStream& out) {
    for (const std::string& s : stringValues()) {
      out.WriteVarint32(static_cast<std::uint32_t>(s.size()));
      out.WriteString(s);
    }
  });
  return bytes;
}
// The run is encoded into its own string first because its byte length has to precede it. Values
// are cut to 32 bits and sign-extended, so a negative one such as -1 takes ten bytes. There is no
// field tag in front.
const std::string& packedBytes() {
  static const std::string bytes = encodeWithReference([](CodedOutputStream& out) {
    std::string run = encodeWithReference([](CodedOutputStream& inner) {
      for (std::uint64_t v : varintValues()) inner.WriteVarint32SignExtended(static_cast<std::int32_t>(v));
    });
    out.WriteVarint32(static_cast<std::uint32_t>(run.size()));
    out.WriteString(run);
  });
  return bytes;
}

const std::uint8_t* data(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Turns the bytes handled per iteration into a total for the throughput figure: 100 iterations
// over 12288 bytes count as 1228800.
void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ---- reading ----

void varintReadOurs(benchmark::State& state) {
  // Converted once, outside the loop, so the conversion is not timed. The stream is made anew in
  // each iteration and so starts at the first byte again.
  platform::Bytes input = platform::Bytes::fromString(varintBytes());
  for (auto _ : state) {
    QVTx_PBCodedInputStream in(input);
    std::uint64_t sum = 0;
    while (!in.isAtEnd()) sum += in.readUInt64();
    benchmark::DoNotOptimize(sum);
  }
  finish(state, input.size());
}
void varintReadReference(benchmark::State& state) {
  const std::string& input = varintBytes();
  for (auto _ : state) {
    CodedInputStream in(data(input), static_cast<int>(input.size()));
    // The read call returns false at the end of the buffer, and that ends the loop; no separate
    // end test is needed.
    std::uint64_t sum = 0, v;
    while (in.ReadVarint64(&v)) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  finish(state, input.size());
}

void fixedReadOurs(benchmark::State& state) {
  platform::Bytes input = platform::Bytes::fromString(fixedBytes());
  for (auto _ : state) {
    QVTx_PBCodedInputStream in(input);
    std::uint64_t sum = 0;
    while (!in.isAtEnd()) sum += in.readFixed32() + in.readFixed64();
    benchmark::DoNotOptimize(sum);
  }
  finish(state, input.size());
}
void fixedReadReference(benchmark::State& state) {
  const std::string& input = fixedBytes();
  for (auto _ : state) {
    CodedInputStream in(data(input), static_cast<int>(input.size()));
    // In the loop condition, && keeps the order of each pair: the 64-bit read happens only after
    // the 32-bit one succeeded.
    std::uint64_t sum = 0, v64;
    std::uint32_t v32;
    while (in.ReadLittleEndian32(&v32) && in.ReadLittleEndian64(&v64)) sum += v32 + v64;
    benchmark::DoNotOptimize(sum);
  }
  finish(state, input.size());
}

// Ours also checks that each string is UTF-8; the reference does not.
void stringReadOurs(benchmark::State& state) {
  platform::Bytes input = platform::Bytes::fromString(stringBytes());
  for (auto _ : state) {
    QVTx_PBCodedInputStream in(input);
    std::size_t sum = 0;
    while (!in.isAtEnd()) sum += in.readString().size();
    benchmark::DoNotOptimize(sum);
  }
  finish(state, input.size());
}
void stringReadReference(benchmark::State& state) {
  const std::string& input = stringBytes();
  for (auto _ : state) {
    CodedInputStream in(data(input), static_cast<int>(input.size()));
    std::size_t sum = 0;
    std::uint32_t length;
    while (in.ReadVarint32(&length)) {
      // Declared inside the loop, so each value gets a fresh string instead of reusing the
      // capacity of the one before.
      std::string value;
      in.ReadString(&value, static_cast<int>(length));
      sum += value.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  finish(state, input.size());
}

void packedReadOurs(benchmark::State& state) {
  platform::Bytes input = platform::Bytes::fromString(packedBytes());
  for (auto _ : state) {
    QVTx_PBCodedInputStream in(input);
    // A new array per iteration, so the cost of growing it is part of the measurement.
    auto array = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
    // The length is read while the arguments are evaluated, so the prefix is already consumed when
    // the limit is set. The limit then covers just the run, and the loop below stops when no bytes
    // are left before it.
    std::uint64_t old = QVTx_PBPushLimit(&in, in.readLength());
    while (in.bytesUntilLimit() != 0) array->addInt32(in.readInt32());
    // Puts back the limit that was in force before the run.
    QVTx_PBPopLimit(&in, old);
    benchmark::DoNotOptimize(array->count());
  }
  finish(state, input.size());
}
void packedReadReference(benchmark::State& state) {
  const std::string& input = packedBytes();
  for (auto _ : state) {
    CodedInputStream in(data(input), static_cast<int>(input.size()));
    google::protobuf::RepeatedField<std::int32_t> array;
    std::uint32_t length;
    in.ReadVarint32(&length);
    // The prefix has been consumed by now, so the limit counts from the first element.
    // ReadVarint32 drops the upper bits of a ten-byte negative value, and the cast in the loop
    // restores the sign.
    auto old = in.PushLimit(static_cast<int>(length));
    std::uint32_t v;
    while (in.BytesUntilLimit() > 0 && in.ReadVarint32(&v)) array.Add(static_cast<std::int32_t>(v));
    in.PopLimit(old);
    benchmark::DoNotOptimize(array.size());
  }
  finish(state, input.size());
}

// ---- writing (into a buffer of the exact size, as serialization does) ----

template <class WriteOurs>
void writeOurs(benchmark::State& state, std::size_t size, WriteOurs write) {
  // One buffer serves all iterations; each new stream starts at its beginning and overwrites the
  // same bytes, so allocation is not timed.
  std::vector<std::uint8_t> buffer(size);
  for (auto _ : state) {
    QVTx_PBCodedOutputStream out{std::span(buffer)};
    write(out);
    benchmark::DoNotOptimize(buffer.data());
  }
  finish(state, size);
}
// Counterpart of writeOurs over a plain array. `size` must be the encoded length of what `write`
// emits, since the sink cannot grow.
template <class WriteReference>
void writeReference(benchmark::State& state, std::size_t size, WriteReference write) {
  std::vector<std::uint8_t> buffer(size);
  for (auto _ : state) {
    ArrayOutputStream sink(buffer.data(), static_cast<int>(size));
    CodedOutputStream out(&sink);
    write(out);
    benchmark::DoNotOptimize(buffer.data());
  }
  finish(state, size);
}

void varintWriteOurs(benchmark::State& state) {
  auto values = varintValues();
  // varintBytes holds the same values in the same order, so its size is exactly what this loop
  // needs.
  writeOurs(state, varintBytes().size(), [&](QVTx_PBCodedOutputStream& out) {
    for (std::uint64_t v : values) out.writeUInt64NoTag(v);
  });
}
void varintWriteReference(benchmark::State& state) {
  auto values = varintValues();
  writeReference(state, varintBytes().size(), [&](CodedOutputStream& out) {
    for (std::uint64_t v : values) out.WriteVarint64(v);
  });
}

void fixedWriteOurs(benchmark::State& state) {
  auto values = varintValues();
  writeOurs(state, fixedBytes().size(), [&](QVTx_PBCodedOutputStream& out) {
    for (std::uint64_t v : values) {
      out.writeFixed32NoTag(static_cast<std::uint32_t>(v));
      out.writeFixed64NoTag(v);
    }
  });
}
void fixedWriteReference(benchmark::State& state) {
  auto values = varintValues();
  writeReference(state, fixedBytes().size(), [&](CodedOutputStream& out) {
    for (std::uint64_t v : values) {
      out.WriteLittleEndian32(static_cast<std::uint32_t>(v));
      out.WriteLittleEndian64(v);
    }
  });
}

void stringWriteOurs(benchmark::State& state) {
  auto values = stringValues();
  writeOurs(state, stringBytes().size(), [&](QVTx_PBCodedOutputStream& out) {
    for (const std::string& s : values) out.writeStringNoTag(s);
  });
}
void stringWriteReference(benchmark::State& state) {
  auto values = stringValues();
  // The size comes from stringBytes, which has a length before each string, so the prefix has to
  // be written here too.
  writeReference(state, stringBytes().size(), [&](CodedOutputStream& out) {
    for (const std::string& s : values) {
      out.WriteVarint32(static_cast<std::uint32_t>(s.size()));
      out.WriteString(s);
    }
  });
}

// Cuts the values to 32 bits the same way packedBytes does, which is what makes that buffer's size
// fit the packed write cases.
std::vector<std::int32_t> int32Values() {
  std::vector<std::int32_t> out;
  for (std::uint64_t v : varintValues()) out.push_back(static_cast<std::int32_t>(v));
  return out;
}

void packedWriteOurs(benchmark::State& state) {
  auto values = int32Values();
  // Built before timing, so the loop measures encoding alone and not filling the array.
  auto array = QVTx_PBArray::arrayWithValues(values.data(), values.size(), PBArrayValueTypeInt32);
  // packedBytes has the length and the run but no tag. The extra byte is for the tag of field 1,
  // length-delimited: (1 << 3) | 2 = 10, which fits in one byte.
  writeOurs(state, packedBytes().size() + 1, [&](QVTx_PBCodedOutputStream& out) {
    out.writeInt32s(1, array.get(), QVTx_PBWireFormatMakeTag(1, PBWireFormatLengthDelimited));
  });
}
void packedWriteReference(benchmark::State& state) {
  auto values = int32Values();
  google::protobuf::RepeatedField<std::int32_t> array(values.begin(), values.end());
  writeReference(state, packedBytes().size() + 1, [&](CodedOutputStream& out) {
    // 10 is the tag that the other side gets from QVTx_PBWireFormatMakeTag for field 1, so both
    // write the same field header.
    out.WriteTag(10);
    std::size_t length = 0;
    // The length stands before the elements, so a first pass adds up their sizes and a second one
    // writes them. The size function must match the sign-extended write below, or the prefix would
    // disagree with the run.
    for (std::int32_t v : array) length += CodedOutputStream::VarintSize32SignExtended(v);
    out.WriteVarint32(static_cast<std::uint32_t>(length));
    for (std::int32_t v : array) out.WriteVarint32SignExtended(v);
  });
}

}  // namespace

// Cases come in pairs that share the name before the slash, so results can be matched by that
// prefix.
BENCHMARK(varintReadOurs)->Name("wire_varint_read/ours");
BENCHMARK(varintReadReference)->Name("wire_varint_read/reference");
BENCHMARK(fixedReadOurs)->Name("wire_fixed_read/ours");
BENCHMARK(fixedReadReference)->Name("wire_fixed_read/reference");
BENCHMARK(stringReadOurs)->Name("wire_string_read/ours");
BENCHMARK(stringReadReference)->Name("wire_string_read/reference");
BENCHMARK(packedReadOurs)->Name("wire_packed_int32_read/ours");
BENCHMARK(packedReadReference)->Name("wire_packed_int32_read/reference");
BENCHMARK(varintWriteOurs)->Name("wire_varint_write/ours");
BENCHMARK(varintWriteReference)->Name("wire_varint_write/reference");
BENCHMARK(fixedWriteOurs)->Name("wire_fixed_write/ours");
BENCHMARK(fixedWriteReference)->Name("wire_fixed_write/reference");
BENCHMARK(stringWriteOurs)->Name("wire_string_write/ours");
BENCHMARK(stringWriteReference)->Name("wire_string_write/reference");
BENCHMARK(packedWriteOurs)->Name("wire_packed_int32_write/ours");
BENCHMARK(packedWriteReference)->Name("wire_packed_int32_write/reference");

// Parsing and serializing a realistic message mix (nested messages,
// strings, packed and unpacked arrays; a few hundred KB) with our generated
// classes and with libprotobuf's generated C++ of the same schema, on the
// same bytes. The memory a parsed mix holds is reported as a counter
// ("held_bytes", measured with the allocator's statistics) on each side,
// and the ratio table compares them. The second reference parses into an
// arena, libprotobuf's fastest way (one arena per parse, dropped with it).

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <memory>
#include <string>

#include "bench/held_memory.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "reference/message_test.pb.h"

namespace {

using Reference = qvt::test::message::TestAllTypes;

const std::string& mixBytes() {
  static const std::string bytes = [] {
    Reference m;
    for (int i = 0; i < 2000; ++i) {
      auto* child = m.add_rep_message();
      child->set_value(i * 7919);
      child->set_text("label text for feature number " + std::to_string(i));
      for (int k = 0; k < 12; ++k) child->add_numbers(i * 31 + k * 1000);
      child->mutable_child()->set_value(-i);
      m.add_rep_string("street name " + std::to_string(i * 13));
      m.add_rep_double(i * 0.25);
    }
    for (int i = 0; i < 30000; ++i) m.add_packed_int32(i * 97 - 150000);
    for (int i = 0; i < 8000; ++i) m.add_packed_double(i * 1.5);
    m.set_opt_string("header");
    m.mutable_opt_message()->set_text("nested");
    return m.SerializeAsString();
  }();
  return bytes;
}

void parseOurs(benchmark::State& state) {
  const platform::Bytes data(mixBytes().data(), mixBytes().size());
  for (auto _ : state) {
    auto m = QVTx_TestAllTypes::parseFromData(data);
    benchmark::DoNotOptimize(m.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["held_bytes"] = bench::heldBy([&] { return QVTx_TestAllTypes::parseFromData(data); });
}

void parseReference(benchmark::State& state) {
  const std::string& data = mixBytes();
  for (auto _ : state) {
    Reference m;
    m.ParseFromString(data);
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["held_bytes"] = bench::heldBy([&] {
    auto held = std::make_unique<Reference>();
    held->ParseFromString(data);
    return held;
  });
}

void parseReferenceArena(benchmark::State& state) {
  const std::string& data = mixBytes();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<Reference>(&arena);
    m->ParseFromString(data);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["held_bytes"] = bench::heldBy([&] {
    auto arena = std::make_unique<google::protobuf::Arena>();
    google::protobuf::Arena::CreateMessage<Reference>(arena.get())->ParseFromString(data);
    return arena;
  });
}

void serializeOurs(benchmark::State& state) {
  auto m = QVTx_TestAllTypes::parseFromData(platform::Bytes(mixBytes().data(), mixBytes().size()));
  for (auto _ : state) {
    platform::Bytes out = m->data();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixBytes().size()));
}

void serializeReference(benchmark::State& state) {
  Reference m;
  m.ParseFromString(mixBytes());
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixBytes().size()));
}

}  // namespace

BENCHMARK(parseOurs)->Name("pb_message.parse_mix/ours");
BENCHMARK(parseReference)->Name("pb_message.parse_mix/reference");
BENCHMARK(parseReferenceArena)->Name("pb_message.parse_mix/reference_arena");
BENCHMARK(serializeOurs)->Name("pb_message.serialize_mix/ours");
BENCHMARK(serializeReference)->Name("pb_message.serialize_mix/reference");

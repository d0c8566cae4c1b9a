// The customary parse benchmark of protocol-buffer runtimes: protoc's
// descriptor set (with source info) of the common descriptor schema, and of
// all product schemas, parsed and written by our descriptor schema classes
// and by libprotobuf's generated descriptor classes, on the same bytes.
// protoc makes the sets when the benchmark starts. Parsing has a second
// reference that parses into an arena (one per parse, dropped with it).

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/held_memory.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "protobuf/runtime/descriptor_schema/pbdescriptor.pb.h"
#include "testing/temp_dir.h"

namespace {

// Runs protoc from inside `include`, so that `files` and their imports are resolved relative to
// that directory, and returns the written set as a string. An empty string means failure, which
// the benchmark bodies test for before they use the bytes.
std::string protocSet(const std::string& include, const std::vector<std::string>& files) {
  testing_support::ScopedTempDir dir;
  std::string out = dir.file("set.pb");
  // Because of the &&, a failed cd also gives a non-zero status, so protoc does not run in the
  // wrong directory.
  std::string command = "cd '" + include + "' && protoc --include_source_info --include_imports --descriptor_set_out='" +
                        out + "'";
  for (const std::string& f : files) command += " '" + f + "'";
  if (std::system(command.c_str()) != 0) return "";
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const std::string& descriptorSet() {
  // The static runs protoc on the first call only. The library may call a benchmark function
  // several times to settle its iteration count, and later calls reuse the bytes. A failed run is
  // kept as well, so all benchmarks on this set are then skipped.
  static const std::string bytes = protocSet("/usr/include", {"google/protobuf/descriptor.proto"});
  return bytes;
}

const std::string& productSchemaSet() {
  static const std::string bytes = [] {
    const std::string dir = std::string(QVT_SOURCE_DIR) + "/protobuf/schemas";
    std::vector<std::string> files;
    // If the directory cannot be opened, `files` stays empty; protoc then fails for lack of input
    // and the result is the empty string. readdir promises no order, so the set's order may differ
    // between machines, but the cached string gives both sides the same bytes within a run.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // The size test keeps the subtraction from wrapping and asks for a name before the suffix:
        // "a.proto" has 7 characters and is compared from position 1, while a bare ".proto" is
        // passed over.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0) files.push_back(name);
      }
      ::closedir(d);
    }
    return protocSet(dir, files);
  }();
  return bytes;
}

void parseOurs(benchmark::State& state, const std::string& bytes) {
  if (bytes.empty()) return state.SkipWithError("protoc failed");
  // The input is converted once, before the loop, so that the copy is not timed as part of
  // parsing.
  platform::Bytes data = platform::Bytes::fromString(bytes);
  platform::Error error;
  for (auto _ : state) {
    // The result goes out of scope at the end of each pass, so releasing it is part of the
    // measured time, as it is in the reference.
    auto set = QVTx_PBFileDescriptorSet::parseFromData(data, &error);
    benchmark::DoNotOptimize(set.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // One more parse after the timed loop; heldBy compares the heap before it with the heap while
  // its result is still alive.
  state.counters["held_bytes"] = bench::heldBy([&] { return QVTx_PBFileDescriptorSet::parseFromData(data, &error); });
}

void parseReference(benchmark::State& state, const std::string& bytes) {
  if (bytes.empty()) return state.SkipWithError("protoc failed");
  for (auto _ : state) {
    // A new message per pass keeps libprotobuf from reusing the memory of the previous parse, as
    // it would if one message were parsed into repeatedly.
    google::protobuf::FileDescriptorSet set;
    benchmark::DoNotOptimize(set.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["held_bytes"] = bench::heldBy([&] {
    // Made on the heap, unlike in the loop, so that the message object itself is counted and can
    // be handed to heldBy alive.
    auto set = std::make_unique<google::protobuf::FileDescriptorSet>();
    set->ParseFromString(bytes);
    return set;
  });
}

void parseReferenceArena(benchmark::State& state, const std::string& bytes) {
  if (bytes.empty()) return state.SkipWithError("protoc failed");
  for (auto _ : state) {
    google::protobuf::Arena arena;
    // The arena owns the message, so it must not be deleted; its memory goes when `arena` leaves
    // scope at the end of the pass.
    auto* set = google::protobuf::Arena::CreateMessage<google::protobuf::FileDescriptorSet>(&arena);
    benchmark::DoNotOptimize(set->ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["held_bytes"] = bench::heldBy([&] {
    // Returning the arena is enough to keep the message alive. Its blocks are counted whole,
    // including space that the parse left unused.
    auto arena = std::make_unique<google::protobuf::Arena>();
    google::protobuf::Arena::CreateMessage<google::protobuf::FileDescriptorSet>(arena.get())->ParseFromString(bytes);
    return arena;
  });
}

void serializeOurs(benchmark::State& state, const std::string& bytes) {
  if (bytes.empty()) return state.SkipWithError("protoc failed");
  // Parsing happens once, ahead of the loop, so only data() and the release of its result are
  // timed.
  auto set = QVTx_PBFileDescriptorSet::parseFromData(platform::Bytes::fromString(bytes));
  for (auto _ : state) {
    platform::Bytes out = set->data();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void serializeReference(benchmark::State& state, const std::string& bytes) {
  if (bytes.empty()) return state.SkipWithError("protoc failed");
  google::protobuf::FileDescriptorSet set;
  set.ParseFromString(bytes);
  for (auto _ : state) {
    std::string out = set.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
  // The rate is based on the size of the input set, as in serializeOurs, so both are measured
  // against the same number even if their outputs differ in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// These wrappers tie each body to one of the sets, since BENCHMARK takes a function of the state
// alone. Whichever asks for a set first also runs protoc, but before its timed loop begins.
void descriptorParseOurs(benchmark::State& s) { parseOurs(s, descriptorSet()); }
void descriptorParseReference(benchmark::State& s) { parseReference(s, descriptorSet()); }
void descriptorParseReferenceArena(benchmark::State& s) { parseReferenceArena(s, descriptorSet()); }
void descriptorSerializeOurs(benchmark::State& s) { serializeOurs(s, descriptorSet()); }
void descriptorSerializeReference(benchmark::State& s) { serializeReference(s, descriptorSet()); }
void productParseOurs(benchmark::State& s) { parseOurs(s, productSchemaSet()); }
void productParseReference(benchmark::State& s) { parseReference(s, productSchemaSet()); }
void productParseReferenceArena(benchmark::State& s) { parseReferenceArena(s, productSchemaSet()); }
void productSerializeOurs(benchmark::State& s) { serializeOurs(s, productSchemaSet()); }
void productSerializeReference(benchmark::State& s) { serializeReference(s, productSchemaSet()); }

}  // namespace

BENCHMARK(descriptorParseOurs)->Name("pb_descriptor_set.parse/ours");
BENCHMARK(descriptorParseReference)->Name("pb_descriptor_set.parse/reference");
BENCHMARK(descriptorParseReferenceArena)->Name("pb_descriptor_set.parse/reference_arena");
BENCHMARK(descriptorSerializeOurs)->Name("pb_descriptor_set.serialize/ours");
BENCHMARK(descriptorSerializeReference)->Name("pb_descriptor_set.serialize/reference");
BENCHMARK(productParseOurs)->Name("pb_product_schema_sets.parse/ours");
BENCHMARK(productParseReference)->Name("pb_product_schema_sets.parse/reference");
BENCHMARK(productParseReferenceArena)->Name("pb_product_schema_sets.parse/reference_arena");
BENCHMARK(productSerializeOurs)->Name("pb_product_schema_sets.serialize/ours");
BENCHMARK(productSerializeReference)->Name("pb_product_schema_sets.serialize/reference");

// A batch of 50 protocol-buffer requests: building its body and reading a
// reply of 50 frames, against a hand-written loop over the same bytes
// (memcpy and byte swaps into a raw buffer, the message bytes already
// serialized and not parsed back: the physical limit of the format).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/dispatch.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "server/batch_format.h"
#include "server/connection_fake.h"
#include "server/protobuffer_request.h"

namespace {

constexpr int kRequests = 50;

// Each benchmark builds its own fixture before its timed loop, so creating the requests and
// serializing the reply are not measured.
struct Fixture {
  platform::Ref<qvt_testing::FakeZOMAConnection> connection = qvt_testing::FakeZOMAConnection::create();
  platform::Ref<platform::DispatchQueue> queue = platform::DispatchQueue::serial("bench.batch");
  qvtcore::zoma::Requests requests;
  platform::Bytes reply;  // version, then 50 entries of (id, frame)

  Fixture() {
    // buildReference writes the same 77 as its 64-bit cookie field; the two must change together.
    connection->clientState()->updateUserCookie(77);
    JavaDataOutputFor(reply);
  }

  // Fills the request list as well as the reply, in one loop, so that entry i of the reply answers
  // request i with the same id and the same message bytes.
  void JavaDataOutputFor(platform::Bytes& out) {
    qvtcore::utils::JavaDataOutput writer;
    writer.WriteShort(24);
    for (int i = 0; i < kRequests; ++i) {
      auto message = QVTx_VDWResourceRequestProto::message();
      // The numbers 1000 to 1049 all have four digits, which keeps the URLs equally long.
      message->setUrl("https://tiles.example/icon/" + std::to_string(1000 + i) + ".png");
      message->setReferer("bench");
      requests.push_back(QVTZOMAProtobufferRequest::requestWithID(
          39, message, QVTx_VDWResourceRequestProto::messageClass(), queue,
          [](platform::Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error>) {}));
      writer.WriteShort(39);
      const platform::Bytes bytes = message->data();
      writer.WriteInt(static_cast<int>(bytes.size()));
      writer.WriteData(bytes);
    }
    out = writer.data();
  }
};

void buildOurs(benchmark::State& state) {
  Fixture f;
  qvtcore::zoma::BatchContext context;
  context.connection = f.connection.get();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration builds from its own copy of the list, so changes made to the list during a
    // build cannot carry over to the next. The copy is part of the measured time.
    qvtcore::zoma::Requests requests = f.requests;
    const platform::Bytes body = qvtcore::zoma::BuildServerPayload(requests, context);
    bytes = body.size();
    // Makes the result count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Appends an integer in big-endian order, assuming a little-endian host: the 16-bit value 24
// becomes the bytes 00 18. The size of T picks the width, and a type of neither 2 nor 4 bytes is
// written as 8, so callers name T explicitly to fix the field's width.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  if constexpr (sizeof(T) == 2) {
    const std::uint16_t v = __builtin_bswap16(static_cast<std::uint16_t>(value));
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + 2);
  } else if constexpr (sizeof(T) == 4) {
    const std::uint32_t v = __builtin_bswap32(static_cast<std::uint32_t>(value));
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + 4);
  } else {
    const std::uint64_t v = __builtin_bswap64(static_cast<std::uint64_t>(value));
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + 8);
  }
}

// The prefix is a 16-bit byte count, so the string must not exceed 65,535 bytes.
void putString(std::vector<std::uint8_t>& out, const std::string& s) {
  put<std::uint16_t>(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Frames carry a 32-bit length, unlike the strings above.
void putFrame(std::vector<std::uint8_t>& out, const platform::Bytes& bytes) {
  put<std::int32_t>(out, static_cast<std::int32_t>(bytes.size()));
  out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

void buildReference(benchmark::State& state) {
  Fixture f;
  // What the body carries, serialized once: the connection's own request
  // and the 50 messages.
  qvtcore::zoma::Requests sample = f.requests;
  qvtcore::zoma::BatchContext context;
  context.connection = f.connection.get();
  // Serves as the yardstick for the hand-written bytes and is built once, outside the timed loop.
  const platform::Bytes expected = qvtcore::zoma::BuildServerPayload(sample, context);
  std::vector<platform::Bytes> messages;
  // The messages are taken after the payload was built, so the list is read as that call left it.
  // The cast is unchecked and needs each entry to be a QVTZOMAProtobufferRequest.
  for (const auto& r : sample) messages.push_back(static_cast<QVTZOMAProtobufferRequest*>(r.get())->protobuffer()->data());
  auto description = f.connection->clientDescription();
  std::size_t bytes = 0;
  bool checked = false;
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    // Avoids reallocation while the body fits in 8 KiB, so the loop measures mainly the copying.
    out.reserve(8192);
    // The field order is the format itself: version, cookie, four strings, then id and frame for
    // each message. A change in BuildServerPayload has to be mirrored here or the comparison below
    // stops the benchmark.
    put<std::uint16_t>(out, 24);
    put<std::int64_t>(out, 77);
    putString(out, description->firstLanguage());
    putString(out, description->platformID());
    putString(out, description->softwareVersion());
    putString(out, description->distributionChannel());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      put<std::uint16_t>(out, static_cast<std::uint16_t>(sample[i]->requestID()));
      putFrame(out, messages[i]);
    }
    bytes = out.size();
    // One comparison is enough since later iterations write the same bytes, and it keeps the cost
    // out of the other rounds. Sizes are compared first so that memcmp stays within both buffers.
    if (!checked) {
      checked = true;
      if (out.size() != expected.size() || std::memcmp(out.data(), expected.data(), out.size()) != 0) {
        return state.SkipWithError("the reference writes other bytes");
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void readOurs(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // Reading advances the input, so each iteration needs a new provider and reader over the same
    // reply.
    qvtcore::utils::PtrDataInputProvider provider(f.reply);
    qvtcore::utils::JavaDataInput input(&provider);
    auto outcome = qvtcore::zoma::ReadBatchReply(&input, "application/binary", std::nullopt, f.requests,
                                                 f.connection.get());
    if (outcome.error) return state.SkipWithError("the reply did not read");
    benchmark::DoNotOptimize(outcome);
  }
  // Waits for blocks already on the serial queue before the fixture is destroyed; the requests
  // were created with this queue for their handlers. It runs after the loop and is not timed.
  f.queue->sync([] {});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.reply.size()));
}

void readReference(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    const std::uint8_t* p = f.reply.data();
    const std::uint8_t* end = p + f.reply.size();
    std::uint16_t version;
    // memcpy reads the field without requiring p to be aligned, which positions after
    // variable-length messages do not guarantee.
    std::memcpy(&version, p, 2);
    p += 2;
    if (__builtin_bswap16(version) != 24) return state.SkipWithError("version");
    std::size_t total = 0;
    for (int i = 0; i < kRequests; ++i) {
      // 6 bytes are the 2-byte id plus the 4-byte length, and both must be present before either
      // is read.
      if (end - p < 6) return state.SkipWithError("short");
      std::uint16_t id;
      std::uint32_t length;
      std::memcpy(&id, p, 2);
      std::memcpy(&length, p + 2, 4);
      p += 6;
      if (__builtin_bswap16(id) != 39) return state.SkipWithError("id");
      const std::size_t n = __builtin_bswap32(length);
      // Comparing with the bytes left, instead of computing p + n first, keeps an oversized length
      // from forming a pointer beyond the buffer.
      if (static_cast<std::size_t>(end - p) < n) return state.SkipWithError("short");
      // Copies the message into a buffer of its own, so the baseline includes one allocation per
      // entry.
      std::vector<std::uint8_t> message(p, p + n);
      total += message.size();
      p += n;
      benchmark::DoNotOptimize(message.data());
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.reply.size()));
}

}  // namespace

// Both sides of a pair share the name up to the slash, which lets their throughput be compared
// directly.
BENCHMARK(buildOurs)->Name("batch.build_body_50/ours");
BENCHMARK(buildReference)->Name("batch.build_body_50/reference");
BENCHMARK(readOurs)->Name("batch.read_reply_50/ours");
BENCHMARK(readReference)->Name("batch.read_reply_50/reference");

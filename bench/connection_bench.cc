// The server connection end to end over loopback.
//
// batch.round_trip_50: one batch of 50 protocol-buffer requests through the
// connection (body built on the transfer thread, reply read while it
// arrives, 50 handlers run on the main queue) against plain libcurl posting
// the same body on a kept-alive connection and reading the same reply into
// a buffer. Both talk to the same in-process server.
//
// batch.stream_100mb_reply: a reply of 100 MB (50 frames of 2 MB, skipped by
// requests without a reply class) streamed from the Python map service; the
// counter peak_heap_growth_bytes is how far the heap grew above where it
// started while it was read (sampled every millisecond). It stays near the
// provider's window, not the reply's size. No reference: the figure is the
// point.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/held_memory.h"
#include "base/clock.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/connection.h"
#include "server/connection_test_support.h"
#include "server/protobuffer_request.h"
#include "server/python_map_service_test_support.h"

namespace {

constexpr int kRequests = 50;

std::string fixedReply() {
  qvtcore::utils::JavaDataOutput out;
  out.WriteShort(24);
  out.WriteShort(62);
  out.WriteInt(0);
  for (int i = 0; i < kRequests; ++i) {
    out.WriteShort(145);
    out.WriteInt(0);
  }
  return std::string(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
}

platform::Ref<QVTZOMAConnection> makeConnection(const platform::Ref<platform::URL>& url) {
  qvt_testing::useLoopbackBundle();
  auto state = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults());
  state->updateUserCookie(5);
  auto service = QVTZOMAConnection::fetcherServiceWithUserAgent("bench");
  service->setAllowLocalhostRequest(true);
  return QVTZOMAConnection::initWithServerURL(url, QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "bench"),
                                              state, service, QVTSystemClock::create());
}

struct RoundTrip {
  std::unique_ptr<testing_support::LoopbackHTTPServer> server = testing_support::LoopbackHTTPServer::start();
  std::string reply = fixedReply();
  platform::Ref<QVTZOMAConnection> connection;

  RoundTrip() {
    testing_support::HTTPResponseScript script;
    script.headers = {{"Content-Type", "application/binary"}};
    script.body = reply;
    server->setResponse("/batch", script);
    connection = makeConnection(platform::URL::URLWithString(server->urlString("/batch")));
  }

  // One batch through the connection; false when it did not complete.
  bool runOurs() {
    int handled = 0;
    for (int i = 0; i < kRequests; ++i) {
      connection->sendRequest(QVTZOMAProtobufferRequest::requestWithID(
          145, QVTx_VDWUserEvent3RequestProto::message(), QVTx_VDWUserEvent3ResponseProto::messageClass(),
          platform::DispatchQueue::main(),
          [&handled](platform::Ref<QVTx_PBGeneratedMessage> response, std::optional<platform::Error>) {
            if (response) ++handled;
          }));
    }
    // Until the last handler ran (the handlers wake the main loop; the
    // reader's own end, which follows at once, does not).
    return platform::RunLoop::main()->runUntil([&] { return handled == kRequests; }, 30);
  }
};

void roundTripOurs(benchmark::State& state) {
  RoundTrip f;
  if (!f.runOurs()) return state.SkipWithError("the batch did not complete");
  for (auto _ : state) {
    if (!f.runOurs()) return state.SkipWithError("the batch did not complete");
  }
  platform::RunLoop::main()->runUntil([&] { return f.connection->waitOnCurrentStreamingConnectionsWithTimeout(0); }, 30);
}

std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void roundTripCurl(benchmark::State& state) {
  RoundTrip f;
  // The body the connection sends, taken from its first batch.
  if (!f.runOurs()) return state.SkipWithError("the batch did not complete");
  const std::string body = f.server->requests().at(0).body;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/binary");
  const std::string url = f.server->urlString("/batch");
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  for (auto _ : state) {
    received.clear();
    if (curl_easy_perform(curl) != CURLE_OK || received != f.reply) {
      state.SkipWithError("curl did not get the reply");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void stream100MB(benchmark::State& state) {
  auto map = qvt_testing::PythonMapService::start();
  if (!map) return state.SkipWithError("no Python map service");
  map->setPlan(R"([{"filler": 2097152}])");
  auto connection = makeConnection(map->url());
  double peak = 0;
  for (auto _ : state) {
    const std::size_t base = bench::heapInUse();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> highest{base};
    std::thread sampler([&] {
      while (!done.load()) {
        const std::size_t now = bench::heapInUse();
        if (now > highest.load()) highest.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    int finished = 0;
    for (int i = 0; i < kRequests; ++i) {
      // No reply class: the frame is skipped, so what the heap holds is the
      // connection's own buffering.
      connection->sendRequest(QVTZOMAProtobufferRequest::requestWithID(
          2000, QVTx_VDWUserEvent3RequestProto::message(), nullptr, platform::DispatchQueue::main(),
          [&finished](platform::Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error> error) {
            if (!error) ++finished;
          }));
    }
    const bool ok = platform::RunLoop::main()->runUntil(
        [&] { return finished == kRequests && connection->waitOnCurrentStreamingConnectionsWithTimeout(0); }, 120);
    done = true;
    sampler.join();
    if (!ok) return state.SkipWithError("the 100 MB reply did not complete");
    peak = std::max(peak, static_cast<double>(highest.load() - base));
  }
  state.counters["peak_heap_growth_bytes"] = peak;
  state.counters["reply_bytes"] = 50.0 * 2097152;
}

}  // namespace

BENCHMARK(roundTripOurs)->Name("batch.round_trip_50/ours")->UseRealTime();
BENCHMARK(roundTripCurl)->Name("batch.round_trip_50/reference")->UseRealTime();
BENCHMARK(stream100MB)->Name("batch.stream_100mb_reply")->Iterations(1)->UseRealTime();

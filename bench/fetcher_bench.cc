// The fetcher service against libcurl's easy interface with one reused
// handle, both making 1,000 small GETs one after another to the same
// keep-alive loopback server in the same run. Both sides keep each body in
// memory and treat anything but a 200 as a failure.
//
// Ours is driven three ways, each against the same reference:
//   - by completions: each completion begins the next fetch, while the
//     benchmark thread runs the main run loop until the last one is in;
//   - by the caller pumping the main run loop per fetch until its completion
//     has run;
//   - by the caller waiting per fetch in waitForCompletionWithTimeout.
// The benchmark thread is the main thread and completions run on the main
// queue (the fetcher's default), as in an application.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/run_loop.h"
#include "testing/loopback_http_server.h"
#include "transport/fetcher_service.h"

namespace {

constexpr int kFetches = 1000;

struct Fixture {
  Fixture() {
    platform::Dictionary security{{platform::kAllowsArbitraryLoadsKey, true}};
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
        "/tmp/fetcher-bench.app", {{platform::kAppTransportSecurityKey, platform::Value(security)}}));
    server = testing_support::LoopbackHTTPServer::start();
    testing_support::HTTPResponseScript small;
    small.body = std::string(100, 's');
    server->setResponse("/small", small);
    url = server->urlString("/small");
    service = QVTx_PLWSessionFetcherService::service();
    service->setAllowedInsecureSchemes(std::vector<std::string>{"http"});
  }
  std::unique_ptr<testing_support::LoopbackHTTPServer> server;
  std::string url;
  platform::Ref<QVTx_PLWSessionFetcherService> service;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Tally {
  int done = 0;
  bool failed = false;
  std::size_t bytes = 0;
};

// Begins one fetch whose completion counts into `tally` and then runs `next`.
void beginFetch(Tally* tally, std::function<void()> next) {
  auto fetcher = fixture().service->fetcherWithURLString(fixture().url);
  fetcher->beginFetchWithCompletionHandler(
      [tally, next = std::move(next)](std::optional<platform::Bytes> data, std::optional<platform::Error> error) {
        tally->failed = tally->failed || error.has_value() || !data;
        if (data) tally->bytes += data->size();
        ++tally->done;
        if (next) next();
      });
}

void chain(Tally* tally, int left) {
  if (left == 0) return;
  beginFetch(tally, [tally, left] { chain(tally, left - 1); });
}

void oursByCompletions(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    Tally tally;
    chain(&tally, kFetches);
    if (!platform::RunLoop::main()->runUntil([&] { return tally.done == kFetches; }, 120) || tally.failed) {
      state.SkipWithError("a fetch failed or timed out");
      break;
    }
  }
}

void oursPumpingPerFetch(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    Tally tally;
    for (int i = 0; i < kFetches; ++i) {
      beginFetch(&tally, nullptr);
      if (!platform::RunLoop::main()->runUntil([&] { return tally.done == i + 1; }, 10)) break;
    }
    if (tally.done != kFetches || tally.failed) {
      state.SkipWithError("a fetch failed or timed out");
      break;
    }
  }
}

void oursWaitingPerFetch(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    Tally tally;
    for (int i = 0; i < kFetches; ++i) {
      auto fetcher = fixture().service->fetcherWithURLString(fixture().url);
      Tally* t = &tally;
      fetcher->beginFetchWithCompletionHandler(
          [t](std::optional<platform::Bytes> data, std::optional<platform::Error> error) {
            t->failed = t->failed || error.has_value() || !data;
            if (data) t->bytes += data->size();
            ++t->done;
          });
      if (!fetcher->waitForCompletionWithTimeout(10)) break;
    }
    if (tally.done != kFetches || tally.failed) {
      state.SkipWithError("a fetch failed or timed out");
      break;
    }
  }
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

void reference(benchmark::State& state) {
  fixture();
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, fixture().url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 0; i < kFetches; ++i) {
      body.clear();
      long status = 0;
      if (curl_easy_perform(handle) != CURLE_OK ||
          curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        state.SkipWithError("a transfer failed");
        break;
      }
      bytes += body.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  curl_easy_cleanup(handle);
}

}  // namespace

// Fixed iteration counts: both sides mostly wait on the other end of the
// loopback connection, so CPU time cannot pace them; the ratio reads
// wall-clock time.
#define FETCH_CASE(name, ours)                                                                         \
  BENCHMARK(ours)->Name("fetcher." name "/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(reference)->Name("fetcher." name "/reference")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)
FETCH_CASE("1000_small_gets_by_completions", oursByCompletions);
FETCH_CASE("1000_small_gets_pumping_main_loop", oursPumpingPerFetch);
FETCH_CASE("1000_small_gets_waiting_per_fetch", oursWaitingPerFetch);
#undef FETCH_CASE

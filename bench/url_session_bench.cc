// The URL session against the curl command doing the same transfers over
// loopback in the same run: many small GETs on one connection (per-request
// overhead) and one large download (throughput). The curl side includes
// starting the curl process once per iteration, which the many requests of
// an iteration amortise.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/bundle.h"
#include "platform/url_session.h"
#include "testing/loopback_http_server.h"

namespace {

constexpr int kSmallRequests = 200;
constexpr std::size_t kLargeBytes = 64u << 20;

struct Fixture {
  Fixture() {
    platform::Dictionary security{{platform::kAllowsArbitraryLoadsKey, true}};
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
        "/tmp/url-session-bench.app", {{platform::kAppTransportSecurityKey, platform::Value(security)}}));
    server = testing_support::LoopbackHTTPServer::start();
    testing_support::HTTPResponseScript small;
    small.body = std::string(100, 's');
    server->setResponse("/small", small);
    testing_support::HTTPResponseScript large;
    large.body = std::string(kLargeBytes, 'L');
    server->setResponse("/large", large);
    std::string urls;
    for (int i = 0; i < kSmallRequests; ++i) urls += " -o /dev/null " + server->urlString("/small");
    curlSmall = "curl -s" + urls;
    curlLarge = "curl -s -o /dev/null " + server->urlString("/large");
  }
  std::unique_ptr<testing_support::LoopbackHTTPServer> server;
  std::string curlSmall, curlLarge;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Counts the body and signals the end; nothing is kept.
class Sink : public platform::Object,
             public platform::URLSessionDataDelegateDidReceiveData,
             public platform::URLSessionTaskDelegateDidComplete {
 public:
  void didReceiveData(const platform::Ref<platform::URLSession>&, const platform::Ref<platform::URLSessionDataTask>&,
                      const platform::Bytes& data) override {
    bytes += data.size();
  }
  void didCompleteWithError(const platform::Ref<platform::URLSession>&, const platform::Ref<platform::URLSessionTask>&,
                            const std::optional<platform::Error>& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    failed = failed || error.has_value();
    ++done;
    changed.notify_all();
  }
  void waitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  int done = 0;
  bool failed = false;
};

void fetchSequentially(benchmark::State& state, const std::string& path, int count) {
  platform::Ref<Sink> sink(new Sink());
  auto session = platform::URLSession::sessionWithConfiguration(
      platform::URLSessionConfiguration::ephemeralSessionConfiguration(), sink, nullptr);
  auto url = platform::URL::URLWithString(fixture().server->urlString(path));
  int issued = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      session->dataTaskWithURL(url)->resume();
      sink->waitFor(++issued);
    }
  }
  if (sink->failed) state.SkipWithError("a transfer failed");
  session->finishTasksAndInvalidate();
}

void runCommand(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}

void smallOurs(benchmark::State& state) { fetchSequentially(state, "/small", kSmallRequests); }
void smallReference(benchmark::State& state) { runCommand(state, fixture().curlSmall); }
void largeOurs(benchmark::State& state) { fetchSequentially(state, "/large", 1); }
void largeReference(benchmark::State& state) { runCommand(state, fixture().curlLarge); }

}  // namespace

// Fixed iteration counts: both sides mostly wait (on the network or on
// curl), so CPU time cannot pace them; the ratio reads wall-clock time.
BENCHMARK(smallOurs)->Name("url_session.200_small_gets/ours")->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(smallReference)->Name("url_session.200_small_gets/reference")->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(largeOurs)->Name("url_session.64MiB_download/ours")->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(largeReference)->Name("url_session.64MiB_download/reference")->Iterations(4)->Unit(benchmark::kMillisecond);

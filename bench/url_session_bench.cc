// The URL session against libcurl's easy interface (one reused handle) doing
// the same transfers over the same loopback servers in the same run:
// - a 100 MiB GET whose body the caller gets in one buffer (the reference
//   keeps it in a buffer reserved from Content-Length, the least copying a
//   caller of libcurl can do, advised into huge pages as ours is);
// - a 100 MiB download to a new file, closed, checked for size and removed
//   (the reference writes the same file the same way);
// - a 16 MiB GET over TLS on loopback, peer verified on both sides, kept in
//   memory;
// - a 16 MiB POST body answered by a short reply, kept.
// Plus 200 small GETs on one connection against the curl command (process
// start included, amortised over the requests).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/server_trust.h"
#include "platform/url_session.h"
#include "testing/certificates.h"
#include "testing/loopback_http_server.h"

namespace {

// The session benchmark and the curl command line both take their request count from here, so one
// iteration means the same 200 GETs on either side.
constexpr int kSmallRequests = 200;
constexpr std::size_t kLargeBytes = 100u << 20;
constexpr std::size_t kSecureBytes = 16u << 20;
constexpr std::size_t kPostBytes = 16u << 20;
const std::string kReply = "stored";

// Shared state of the benchmarks, built once. Both sides of a comparison talk to the same servers
// and read the same bodies, so only the client differs between them.
struct Fixture {
  Fixture() {
    // The main bundle must allow arbitrary loads because most cases use the server started without
    // TLS options.
    platform::Dictionary security{{platform::kAllowsArbitraryLoadsKey, true}};
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
        "/tmp/url-session-bench.app", {{platform::kAppTransportSecurityKey, platform::Value(security)}}));
    server = testing_support::LoopbackHTTPServer::start();
    testing_support::HTTPResponseScript small;
    small.body = std::string(100, 's');
    server->setResponse("/small", small);
    testing_support::HTTPResponseScript large;
    // The body cycles through the alphabet: byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a'
    // again.
    for (std::size_t i = 0; i < kLargeBytes; ++i) large.body.push_back(static_cast<char>('a' + i % 26));
    server->setResponse("/large", large);
    testing_support::HTTPResponseScript reply;
    reply.body = kReply;
    server->setResponse("/post", reply);
    std::string urls;
    // Each URL gets its own "-o /dev/null", since curl pairs one output option with one URL. A
    // single curl process then runs all 200 transfers and can keep its connection open between
    // them.
    for (int i = 0; i < kSmallRequests; ++i) urls += " -o /dev/null " + server->urlString("/small");
    curlSmall = "curl -s" + urls;
    postBody.resize(kPostBytes);
    // The cast keeps the low eight bits, so i = 37 gives 259 and stores 3. The very first byte is
    // 0, which matters to keptReference: the body cannot be measured as a C string.
    for (std::size_t i = 0; i < kPostBytes; ++i) postBody[i] = static_cast<std::uint8_t>(i * 7);

    certificates = testing_support::TestCertificates::shared();
    // Without certificates, or if the TLS server does not start, secureServer stays null and the
    // two TLS benchmarks skip themselves with an error. The other cases still run.
    if (certificates) {
      // The session verifies the server against the platform's trusted certificates, so the test
      // CA has to be added there. keptReference hands the same CA to libcurl as a file.
      platform::ServerTrust::addSystemTrustedCertificate(
          platform::Bytes::fromString(certificates->caCertificatePEM()));
      testing_support::LoopbackHTTPServer::Options options;
      options.tls = testing_support::LoopbackHTTPServer::TLSOptions{certificates->trustedCertificateFile,
                                                                     certificates->trustedKeyFile, 0};
      secureServer = testing_support::LoopbackHTTPServer::start(options);
      if (secureServer) {
        testing_support::HTTPResponseScript secure;
        secure.body = std::string(kSecureBytes, 'S');
        secureServer->setResponse("/secure", secure);
      }
    }
    downloadDirectory = std::filesystem::temp_directory_path().string();
  }
  std::unique_ptr<testing_support::LoopbackHTTPServer> server, secureServer;
  const testing_support::TestCertificates* certificates = nullptr;
  std::string curlSmall, downloadDirectory;
  std::vector<std::uint8_t> postBody;
};

// Built on the first call. Every benchmark function gets here before its timed loop starts, so
// filling the 100 MiB body and starting the servers is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Signals each completion; counts the body of delegate-fed transfers and
// checks downloaded files.
class Sink : public platform::Object,
             public platform::URLSessionDataDelegateDidReceiveData,
             public platform::URLSessionDownloadDelegateDidFinishDownloading,
             public platform::URLSessionTaskDelegateDidComplete {
 public:
  void didReceiveData(const platform::Ref<platform::URLSession>&, const platform::Ref<platform::URLSessionDataTask>&,
                      const platform::Bytes& data) override {
    bytes += data.size();
  }
  void didFinishDownloadingToURL(const platform::Ref<platform::URLSession>&,
                                 const platform::Ref<platform::URLSessionDownloadTask>&,
                                 const platform::Ref<platform::URL>& location) override {
    struct stat info {};
    // A failed stat adds nothing to the total, which then falls short of the sum downloadOurs
    // expects and makes that benchmark report an error.
    if (::stat(location->path().c_str(), &info) == 0) bytes += std::size_t(info.st_size);
  }
  void didCompleteWithError(const platform::Ref<platform::URLSession>&, const platform::Ref<platform::URLSessionTask>&,
                            const std::optional<platform::Error>& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    // An error sticks: later successes do not clear it, so callers can check once after their
    // loop.
    failed = failed || error.has_value();
    ++done;
    changed.notify_all();
  }
  // The count is a running total over the life of the sink, because done is not reset between
  // transfers. The predicate also covers a completion that arrives before the wait begins: done is
  // already high enough and the call returns at once.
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

platform::Ref<platform::URLSession> newSession(const platform::Ref<Sink>& sink) {
  return platform::URLSession::sessionWithConfiguration(
      platform::URLSessionConfiguration::ephemeralSessionConfiguration(), sink, nullptr);
}

// Issues the next GET only after the previous one has completed, so transfers never overlap.
// issued keeps growing across iterations to match the sink's total: with 200 requests, the second
// iteration starts by waiting for 201.
void fetchSequentially(benchmark::State& state, const std::string& path, int count) {
  platform::Ref<Sink> sink(new Sink());
  auto session = newSession(sink);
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
    // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}

// The whole body in one buffer, handed to a completion handler.
void keptOurs(benchmark::State& state, const std::string& url, const std::optional<platform::Bytes>& body,
              std::size_t expected) {
  platform::Ref<Sink> sink(new Sink());
  auto session = newSession(sink);
  auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString(url));
  // No body leaves the request a GET. The request is built once and reused by each iteration, so
  // its setup stays outside the timing.
  if (body) {
    request->setHTTPMethod("POST");
    request->setHTTPBody(*body);
  }
  // The completion handler refers to these locals. That holds because each iteration waits for its
  // handler before it starts another transfer or leaves the function.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false, ok = true;
  for (auto _ : state) {
    session
        ->dataTaskWithRequest(request,
                              [&](std::optional<platform::Bytes> data, platform::Ref<platform::URLResponse>,
                                  std::optional<platform::Error> error) {
                                std::lock_guard<std::mutex> lock(mutex);
                                // The result accumulates, so one error, missing body or wrong size
                                // in any iteration still shows after the loop.
                                ok = ok && !error && data && data->size() == expected;
                                done = true;
                                changed.notify_all();
                              })
        ->resume();
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done; });
    // The lock taken for the wait is still held here, and the next transfer has not started, so
    // the reset cannot wipe out a newer completion.
    done = false;
    // keptReference makes the same call inside its timed loop, so the cost falls on both sides.
    if (fixture().server) fixture().server->clearRequests();
  }
  if (!ok) state.SkipWithError("a transfer failed");
  session->finishTasksAndInvalidate();
}

// libcurl treats a return value other than the number of bytes offered as a write error and ends
// the transfer. When reserveFromLength has reserved the whole length, these appends never
// reallocate.
std::size_t keepReserved(char* data, std::size_t size, std::size_t count, void* user) {
  auto* kept = static_cast<std::vector<char>*>(user);
  kept->insert(kept->end(), data, data + size * count);
  return size * count;
}

// As the session does for a large body of known length: the buffer is
// filled front to back, so huge pages save all but one fault per 2 MiB.
void adviseHugePages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  // Buffers under 8 MiB are left alone, so the 16 MiB and 100 MiB bodies are advised and the
  // six-byte POST reply is not.
  if (size < 4 * kHugePage) return;
  // The start is rounded up and the end down, so that only whole 2 MiB pages inside the buffer are
  // advised. A 10 MiB buffer at address 5 MiB gives 6 MiB to 14 MiB. The advice is a hint, so its
  // result is not checked.
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// What the header callback needs: the handle to ask for the length and the vector to reserve. Both
// are borrowed from keptReference, which outlives the transfers.
struct Reserver {
  CURL* curl;
  std::vector<char>* kept;
};

std::size_t reserveFromLength(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reserver = static_cast<Reserver*>(user);
  std::string_view line(data, size * count);
  // libcurl calls this once per header line, and the blank line ends the headers. By then
  // Content-Length is known and no body byte has arrived, so the buffer can be reserved and
  // advised before its pages are first touched. An unknown length is -1 and leaves the vector to
  // grow as data comes.
  if (line == "\r\n") {
    curl_off_t length = -1;
    curl_easy_getinfo(reserver->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) {
      reserver->kept->reserve(std::size_t(length));
      adviseHugePages(reserver->kept->data(), reserver->kept->capacity());
    }
  }
  return size * count;
}

// One handle serves all iterations, which lets libcurl reuse its connection as the session does. A
// null body means a GET.
void keptReference(benchmark::State& state, const std::string& url, const std::vector<std::uint8_t>* body,
                   std::size_t expected) {
  CURL* curl = curl_easy_init();
  std::vector<char> kept;
  Reserver reserver{curl, &kept};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, reserveFromLength);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reserver);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepReserved);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
  // A header name with nothing after the colon removes that header. Otherwise libcurl may send
  // "Expect: 100-continue" with a large POST and wait for the server's go-ahead. The list is not
  // copied, so it is freed only after the last transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (fixture().certificates) curl_easy_setopt(curl, CURLOPT_CAINFO, fixture().certificates->caCertificateFile.c_str());
  if (body) {
    // libcurl keeps this pointer without copying, so the vector must outlive the loop. The size
    // has to be given explicitly: otherwise libcurl would use strlen, which is 0 for a body that
    // starts with a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  }
  for (auto _ : state) {
    // Clearing would keep the old capacity. A new vector makes each iteration pay for its own
    // allocation and page faults, as a caller receiving a fresh buffer would.
    kept = std::vector<char>();
    if (curl_easy_perform(curl) != CURLE_OK || kept.size() != expected) {
      state.SkipWithError("curl failed");
      break;
    }
    if (fixture().server) fixture().server->clearRequests();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void largeKeptOurs(benchmark::State& state) {
  keptOurs(state, fixture().server->urlString("/large"), std::nullopt, kLargeBytes);
}
void largeKeptReference(benchmark::State& state) {
  keptReference(state, fixture().server->urlString("/large"), nullptr, kLargeBytes);
}

void secureOurs(benchmark::State& state) {
  if (!fixture().secureServer) return state.SkipWithError("no TLS server");
  keptOurs(state, fixture().secureServer->urlString("/secure"), std::nullopt, kSecureBytes);
}
void secureReference(benchmark::State& state) {
  if (!fixture().secureServer) return state.SkipWithError("no TLS server");
  keptReference(state, fixture().secureServer->urlString("/secure"), nullptr, kSecureBytes);
}

void postOurs(benchmark::State& state) {
  // The expected size is that of the reply, six bytes, not that of the 16 MiB sent.
  keptOurs(state, fixture().server->urlString("/post"), platform::Bytes(fixture().postBody), kReply.size());
}
void postReference(benchmark::State& state) {
  keptReference(state, fixture().server->urlString("/post"), &fixture().postBody, kReply.size());
}

void downloadOurs(benchmark::State& state) {
  platform::Ref<Sink> sink(new Sink());
  auto session = newSession(sink);
  auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString(fixture().server->urlString("/large")));
  int issued = 0;
  for (auto _ : state) {
    session->downloadTaskWithRequest(request)->resume();
    sink->waitFor(++issued);
  }
  // The sink adds up file sizes over all iterations, so five downloads must come to 524288000
  // bytes.
  if (sink->failed || sink->bytes != std::size_t(issued) * kLargeBytes) state.SkipWithError("a download failed");
  session->finishTasksAndInvalidate();
}

// write may take only part of the data, so the loop carries on from where it stopped. On failure
// the 0 returned differs from the amount offered, and libcurl fails the transfer.
std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  std::size_t done = 0, total = size * count;
  while (done < total) {
    ssize_t n = ::write(fd, data + done, total - done);
    if (n <= 0) return 0;
    done += std::size_t(n);
  }
  return total;
}

void downloadReference(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  int fd = -1;
  const std::string url = fixture().server->urlString("/large");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
  // The callback gets the address of fd, not its value, so this one setting keeps working when
  // each iteration opens another file.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
  for (auto _ : state) {
    std::string pattern = fixture().downloadDirectory + "/download-XXXXXX.tmp";
    // The 4 is the length of ".tmp", which stays in place while the six X's before it are
    // overwritten. The pattern then holds the real file name for stat and unlink, and must be made
    // anew for each file.
    fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    bool ok = fd >= 0 && curl_easy_perform(curl) == CURLE_OK;
    if (fd >= 0) ::close(fd);
    struct stat info {};
    ok = ok && ::stat(pattern.c_str(), &info) == 0 && std::size_t(info.st_size) == kLargeBytes;
    ::unlink(pattern.c_str());
    if (!ok) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
}

void smallOurs(benchmark::State& state) { fetchSequentially(state, "/small", kSmallRequests); }
void smallReference(benchmark::State& state) { runCommand(state, fixture().curlSmall); }

}  // namespace

// Fixed iteration counts: both sides mostly wait (on the network or on
// curl), so CPU time cannot pace them; the ratio reads wall-clock time. Each
// run starts a new session (ours) or handle (libcurl's), one connection and,
// for TLS, one handshake: the 16 MiB cases run enough transfers to amortise
// that.
BENCHMARK(smallOurs)->Name("url_session.200_small_gets/ours")->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(smallReference)->Name("url_session.200_small_gets/reference")->Iterations(20)->Unit(benchmark::kMillisecond);
// Five iterations already move 500 MiB per side.
BENCHMARK(largeKeptOurs)->Name("url_session.100MiB_get_kept/ours")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(largeKeptReference)
    ->Name("url_session.100MiB_get_kept/reference")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(downloadOurs)->Name("url_session.100MiB_download_to_file/ours")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(downloadReference)
    ->Name("url_session.100MiB_download_to_file/reference")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
// Twenty iterations spread the single TLS handshake over 320 MiB.
BENCHMARK(secureOurs)->Name("url_session.16MiB_https_get_kept/ours")->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(secureReference)
    ->Name("url_session.16MiB_https_get_kept/reference")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(postOurs)->Name("url_session.16MiB_post_body/ours")->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(postReference)->Name("url_session.16MiB_post_body/reference")->Iterations(20)->Unit(benchmark::kMillisecond);

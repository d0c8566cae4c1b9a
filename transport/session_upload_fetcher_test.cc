/*
 * Drives the chunked upload fetcher end to end against a local Python HTTP server and compares the
 * PUT requests the server logged with the expected commands, offsets and lengths. The fixture
 * gives a test its own home directory and cleared session defaults, makeUpload builds the fetcher,
 * and puts turns the server's log into comparable rows. Outcomes are delivered on the main thread,
 * so a test has to pump the main queue with run or pumpUntil before it reads one. Three tests need
 * no server: they ask a chunk source directly, simulate the answer, or rebuild an upload from
 * metadata.
 */
#include "transport/session_upload_fetcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/digest.h"
#include "platform/file_manager.h"
#include "platform/notification_center.h"
#include "testing/temp_dir.h"
#include "testing/upload_server.h"
#include "transport/background_sessions.h"
#include "transport/session_fetcher_test_support.h"

namespace transport_testing {
namespace {

using platform::Dictionary;
using testing_support::UploadServer;
using Upload = QVTx_PLWSessionUploadFetcher;

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256Hex(const Bytes& bytes) {
  platform::Digest digest(platform::DigestAlgorithm::SHA256);
  digest.update(bytes);
  return hex(digest.finish());
}

// Bytes that differ from chunk to chunk, so a misplaced chunk shows.
Bytes pattern(std::size_t size) {
  // Byte i takes bits 13 to 20 of i times the constant, so it depends on the index alone: byte 0
  // is 0, byte 1 is 187, and a shorter pattern is a prefix of a longer one.
  return Bytes::filledBy(size, [size](std::uint8_t* out) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  });
}

std::string text(const platform::Value& value) { return value.string() ? *value.string() : std::string(); }

// Offset and length stay text as they came in the headers, so that an offset that was not sent
// ("") differs from an offset of "0".
struct Put {
  std::string command;
  std::string offset;
  std::string length;
  bool operator==(const Put&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Put& put) {
  return out << "{" << put.command << " @" << put.offset << " +" << put.length << "}";
}

std::vector<Put> puts(const UploadServer& server) {
  std::vector<Put> out;
  for (const auto& request : server.requests()) {
    if (text(request["method"]) != "PUT") continue;
    out.push_back({text(request["X-Zunq-Upload-Command"]), text(request["X-Zunq-Upload-Offset"]),
                   text(request["Content-Length"])});
  }
  return out;
}

class UploadFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chunk files go to the private temporary directory under the home: one
    // of this test's own, so that tests running beside it in other
    // processes add none to what it counts.
    platform::FileManager::setHomeDirectory(temp_.file("home"));
    allowArbitraryLoads(true);
    // Session records left under this key by an earlier run could otherwise be taken up by the
    // restore test, which expects to get back exactly one.
    QVTx_PLWSessionFetcher::fetcherUserDefaults()->removeObjectForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey);
  }
  void TearDown() override {
    // The predicate is never true, so this runs the main queue for the whole period and lets late
    // callbacks finish while the test's home directory is still set.
    pumpUntil([] { return false; }, 0.02);
    platform::FileManager::setHomeDirectory(std::nullopt);
    platform::Bundle::setMainBundle(nullptr);
    transport::detail::resetArbitraryLoadsFlagForTesting();
    QVTx_PLWSessionFetcher::fetcherUserDefaults()->removeObjectForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey);
  }

  std::unique_ptr<UploadServer> startServer(const std::vector<std::string>& options = {}) {
    auto server = UploadServer::start(options);
    // ASSERT macros return without a value and cannot be used here, so a failed start only records
    // a failure; callers have to check the pointer with ASSERT_TRUE before using it.
    EXPECT_TRUE(server) << "the Python upload server did not start";
    return server;
  }

  // The body "meta" travels with the start request, which is why the progress totals are four
  // bytes larger than the upload data. The caller still has to set a data source before it begins
  // the fetch.
  static Ref<Upload> makeUpload(const UploadServer& server, std::int64_t chunkSize) {
    auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString(server.url("/upload")));
    request->setHTTPBody(Bytes::fromString("meta"));
    auto upload = Upload::uploadFetcherWithRequest(request, "application/x-test", chunkSize, nullptr);
    upload->setAllowLocalhostRequest(true);
    return upload;
  }

  testing_support::ScopedTempDir temp_;
};

TEST_F(UploadFetcherTest, ChunksFollowTheSizeTheTailRuleTheCapAndTheGranularity) {
  // With chunks of 1000000, a length of 2001000 leaves 1001000 after the first chunk, and the odd
  // 1000 bytes join the last one; with 2500000 the spare 500000 is a chunk of its own. A
  // granularity of 262144 fits three times into 1000000, so chunks shrink to 786432, while the
  // final one (2000000 - 1572864 = 427136) need not be a multiple. Data in memory is cut at
  // 10485760, and an empty upload sends one finalize at offset 0.
  struct Case {
    const char* name;
    std::int64_t chunkSize;
    std::size_t length;
    std::vector<std::string> options;
    std::vector<Put> expected;
  } cases[] = {
      {"tail joins the last chunk", 1000000, 2001000, {},
       {{"upload", "0", "1000000"}, {"upload, finalize", "1000000", "1001000"}}},
      {"three chunks", 1000000, 2500000, {},
       {{"upload", "0", "1000000"}, {"upload", "1000000", "1000000"}, {"upload, finalize", "2000000", "500000"}}},
      {"granularity rounds down", 1000000, 2000000, {"--granularity", "262144"},
       {{"upload", "0", "786432"}, {"upload", "786432", "786432"}, {"upload, finalize", "1572864", "427136"}}},
      {"10 MiB cap", QVTx_kPLWSessionUploadFetcherStandardChunkSize, 11 << 20, {},
       {{"upload", "0", "10485760"}, {"upload, finalize", "10485760", "1048576"}}},
      {"zero bytes", 1000, 0, {}, {{"finalize", "0", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer(c.options);
    ASSERT_TRUE(server);
    auto upload = makeUpload(*server, c.chunkSize);
    Bytes data = pattern(c.length);
    upload->setUploadData(data);
    int locations = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        QVTx_kPLWSessionFetcherUploadLocationObtainedNotification, upload.get(), nullptr,
        [&](const platform::Notification&) { ++locations; });
    std::int64_t lastTotal = 0, lastExpected = 0;
    upload->setSendProgressBlock([&](std::int64_t, std::int64_t total, std::int64_t expected) {
      lastTotal = total;
      lastExpected = expected;
    });
    auto outcome = run(upload, 30);
    EXPECT_FALSE(outcome->error) << outcome->error->description();
    ASSERT_TRUE(outcome->data);
    // The final answer names the length and digest of what arrived, so a misplaced chunk or a lost
    // byte fails here even if the request headers look right.
    EXPECT_EQ(outcome->data->toString(), "done " + std::to_string(c.length) + " " + sha256Hex(data));
    EXPECT_EQ(puts(*server), c.expected);
    EXPECT_EQ(locations, 1);
    EXPECT_EQ(upload->statusCode(), 200);
    EXPECT_FALSE(upload->uploadLocationURL()) << "a finished upload forgets its URL";
    if (c.length > 0) {
      EXPECT_EQ(lastTotal, 4 + static_cast<std::int64_t>(c.length));
      EXPECT_EQ(lastExpected, 4 + static_cast<std::int64_t>(c.length));
    }

    auto start = server->requests().at(0);
    EXPECT_EQ(text(start["method"]), "POST");
    EXPECT_EQ(text(start["X-Zunq-Upload-Protocol"]), "resumable");
    EXPECT_EQ(text(start["X-Zunq-Upload-Command"]), "start");
    EXPECT_EQ(text(start["X-Zunq-Upload-Content-Type"]), "application/x-test");
    EXPECT_EQ(text(start["X-Zunq-Upload-Content-Length"]), std::to_string(c.length));
    EXPECT_EQ(text(start["start_body"]), "6d657461");  // "meta"
    const std::string agent = text(start["User-Agent"]);
    EXPECT_EQ(agent.substr(agent.size() - 11), " (PLWSUF/1)") << agent;
  }
}

// Checks which answers end the upload with an error and which make it ask the server for its
// offset. A 404, or a 503 with retry off, is passed on at once; a 416, or a 503 with retry on,
// leads to a query, and the upload goes on from the size the server reports.
TEST_F(UploadFetcherTest, ServerAnswersEndTheUploadOrLeadToAnOffsetQuery) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::int64_t expectedCode;  // 0: success
    // Whether uploadLocationURL survives the run: it does after a failure past the start, and is
    // null after success or when no URL was given.
    bool urlKept;
    // Bounds on the number of query PUTs. The two cases in which the server makes no progress
    // allow 2 to 4, which proves that the upload gives up instead of asking forever.
    int minQueries, maxQueries;
    bool retry = false;
  } cases[] = {
      {"start without upload URL", {"--no-url"}, 501, false, 0, 0},
      {"404 on a chunk is reported", {"--fail", "1:404"}, 404, true, 0, 0},
      {"416 on a chunk asks the offset and goes on", {"--fail", "2:416"}, 0, false, 1, 1},
      {"a server that takes nothing", {"--stall"}, 416, true, 2, 4},
      {"a finalize that stays active", {"--finalize-active"}, 501, true, 2, 4},
      {"a received size that is no number", {"--fail", "1:416", "--bad-size", "12x"}, 501, true, 1, 1},
      {"a received size past the end", {"--fail", "1:416", "--bad-size", "999999"}, 501, true, 1, 1},
      {"503 without retry is reported", {"--fail", "1:503"}, 503, true, 0, 0},
      {"503 the retry logic would retry becomes a query", {"--fail", "1:503"}, 0, false, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer(c.options);
    ASSERT_TRUE(server);
    auto upload = makeUpload(*server, 40000);
    upload->setUploadData(pattern(100000));
    upload->setRetryEnabled(c.retry);
    auto outcome = run(upload, 30);
    ASSERT_TRUE(outcome->done);
    if (c.expectedCode == 0) {
      EXPECT_FALSE(outcome->error);
      EXPECT_TRUE(server->upload()["finalized"].boolValue().value_or(false));
    } else {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->domain(), QVTx_kPLWSessionFetcherStatusDomain);
      EXPECT_EQ(outcome->error->code(), c.expectedCode);
    }
    EXPECT_EQ(upload->uploadLocationURL() != nullptr, c.urlKept);
    int queries = 0;
    for (const auto& put : puts(*server)) queries += put.command == "query";
    EXPECT_GE(queries, c.minQueries);
    EXPECT_LE(queries, c.maxQueries);
  }
  // The body of a refused start comes with the error.
  auto server = startServer({"--no-url"});
  auto upload = makeUpload(*server, 1000);
  upload->setUploadData(pattern(10));
  auto outcome = run(upload);
  ASSERT_TRUE(outcome->error);
  auto body = outcome->error->userInfo().at(QVTx_kPLWSessionFetcherStatusDataKey).data();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toString(), "no upload url here");
}

// Asks each kind of source for a range directly, without starting a fetch, so no request is sent.
// Each refusal has to arrive through the callback as an error with no data, in the fetcher's error
// domain with code -2.
TEST_F(UploadFetcherTest, EverySourceRefusesARangeItCannotGive) {
  const std::string path = temp_.file("source.bin");
  std::ofstream(path, std::ios::binary) << std::string(100, 'f');
  struct Case {
    const char* name;
    std::function<void(Upload&)> setUp;
    std::int64_t offset, length;
    std::string textPart;
  } cases[] = {
      {"data past its end", [](Upload& u) { u.setUploadData(pattern(100)); }, 90, 20, "Range invalid for upload data."},
      {"file past its end", [&](Upload& u) { u.setUploadFileURL(platform::URL::fileURLWithPath(path)); }, 50, 60,
       "Range invalid"},
      {"handle on a file shorter than it claims",
       [&](Upload& u) {
         u.setUploadFileHandle(transport::UploadFileHandle::fileHandleForReadingAtPath(path));
         // The claimed 200 lets the range 90 to 110 pass a check against the length, so the
         // failure shows only when the read gets 10 of the 20 bytes.
         u.setUploadFileLength(200);
       },
       90, 20, "File ended before the chunk"},
      {"provider answering the wrong length",
       [](Upload& u) {
         u.setUploadDataLength(100, [](std::int64_t, std::int64_t, Upload::DataProviderResponse response) {
           response(pattern(3), std::nullopt);
         });
       },
       0, 10, "wrong length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = Upload::uploadFetcherWithLocation(platform::URL::URLWithString("http://127.0.0.1:9/x"), "a/b", 1000,
                                                    nullptr);
    c.setUp(*upload);
    auto outcome = std::make_shared<Outcome>();
    // Sources answer on a background queue; the outcome is read on the main one.
    upload->generateChunkSubdataWithOffset(c.offset, c.length, [outcome](std::optional<Bytes> data, std::optional<Error> error) {
      platform::DispatchQueue::main()->async([outcome, data, error] {
        outcome->data = data;
        outcome->error = error;
        outcome->done = true;
      });
    });
    ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->data);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), QVTx_kPLWSessionFetcherErrorDomain);
    EXPECT_EQ(outcome->error->code(), -2);
    EXPECT_NE(text(outcome->error->userInfo().at("description")).find(c.textPart), std::string::npos)
        << text(outcome->error->userInfo().at("description"));
  }
}

// Pausing from the location notification places the pause exactly between the start request and
// the first chunk. On resuming, the client has to learn from the server how much it holds, so a
// query comes before the chunk at offset 0.
TEST_F(UploadFetcherTest, PauseHoldsTheChunksAndResumeAsksTheOffsetFirst) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto upload = makeUpload(*server, 30000);
  Bytes data = pattern(70000);
  upload->setUploadData(data);
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kPLWSessionFetcherUploadLocationObtainedNotification, upload.get(), nullptr,
      [&](const platform::Notification&) { upload->pauseFetching(); });
  auto outcome = begin(upload);
  ASSERT_TRUE(pumpUntil([&] { return upload->isPaused(); }));
  pumpUntil([] { return false; }, 0.2);
  EXPECT_TRUE(puts(*server).empty());
  EXPECT_FALSE(outcome->done);
  upload->resumeFetching();
  ASSERT_TRUE(pumpUntil([&] { return outcome->done; }, 30));
  EXPECT_FALSE(outcome->error);
  // A query has no offset header and an empty body; then 70000 bytes in chunks of 30000 leave a
  // last chunk of 10000.
  EXPECT_EQ(puts(*server), (std::vector<Put>{{"query", "", "0"},
                                             {"upload", "0", "30000"},
                                             {"upload", "30000", "30000"},
                                             {"upload, finalize", "60000", "10000"}}));
}

// The wait sleeps while chunk data is made and between chunk fetchers; each
// of those ends wakes it, on the main thread (which runs the callbacks while
// it waits) and off it. A lost wake-up leaves the wait asleep until its
// time-out, and it answers false.
TEST_F(UploadFetcherTest, TheWaitIsWokenWhenChunkDataArrivesAndWhenEachChunkEnds) {
  for (const bool waitOnMainThread : {true, false}) {
    SCOPED_TRACE(waitOnMainThread ? "waiting on the main thread" : "waiting on another thread");
    auto server = startServer();
    ASSERT_TRUE(server);
    auto upload = makeUpload(*server, 30000);
    const Bytes data = pattern(70000);
    std::mutex answersMutex;
    std::vector<std::thread> answers;
    std::atomic<int> asked{0};
    upload->setUploadDataLength(
        70000, [&](std::int64_t offset, std::int64_t length, Upload::DataProviderResponse response) {
          // Answered later, from a thread of its own: the wait is asleep by then.
          std::lock_guard<std::mutex> lock(answersMutex);
          ++asked;
          answers.emplace_back([data, offset, length, response] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            response(data.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)), std::nullopt);
          });
        });
    auto outcome = begin(upload);
    // The wait begins while the first chunk's data is being made: no fetcher
    // is in flight then, only production.
    ASSERT_TRUE(pumpUntil([&] { return asked.load() > 0; }, 30));
    if (waitOnMainThread) {
      EXPECT_TRUE(upload->waitForCompletionWithTimeout(60));
    } else {
      std::atomic<int> waited{-1};
      std::thread waiter([&] { waited = upload->waitForCompletionWithTimeout(60) ? 1 : 0; });
      // The main thread must go on running callbacks, or the upload could not finish. Its limit of
      // 90 is longer than the wait's 60, so a lost wake-up shows as a 0 from the waiter and the
      // thread can still be joined.
      EXPECT_TRUE(pumpUntil([&] { return waited.load() >= 0; }, 90));
      waiter.join();
      EXPECT_EQ(waited.load(), 1);
    }
    // Whatever woke it, it returned only once the final callback had run.
    EXPECT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    ASSERT_TRUE(outcome->data);
    EXPECT_EQ(outcome->data->toString(), "done 70000 " + sha256Hex(data));
    std::lock_guard<std::mutex> lock(answersMutex);
    EXPECT_EQ(answers.size(), 3u);
    // Destroying a std::thread that is still joinable ends the process, so each one is joined
    // before the vector goes.
    for (auto& answer : answers) answer.join();
  }
}

// Stops the upload as soon as its URL is known. The server then gets one cancel and no chunk, and
// the caller's completion stays uncalled.
TEST_F(UploadFetcherTest, AStopSendsCancelAndCallsNoCompletion) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto upload = makeUpload(*server, 30000);
  upload->setUploadData(pattern(70000));
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kPLWSessionFetcherUploadLocationObtainedNotification, upload.get(), nullptr,
      [&](const platform::Notification&) { upload->stopFetching(); });
  auto outcome = begin(upload);
  ASSERT_TRUE(pumpUntil([&] { return server->upload()["cancelled"].boolValue().value_or(false); }));
  // The wait has to report success for a stopped upload too, although no completion marks its end.
  EXPECT_TRUE(upload->waitForCompletionWithTimeout(10));
  pumpUntil([] { return false; }, 0.1);
  EXPECT_FALSE(outcome->done);
  EXPECT_FALSE(upload->uploadLocationURL());
  EXPECT_EQ(puts(*server), (std::vector<Put>{{"cancel", "", "0"}}));
}

// The test block answers in place of the network. Although the chunk size is 10, the provider is
// asked once for all 25 bytes from offset 0, and no chunk fetcher is left at the end.
TEST_F(UploadFetcherTest, ASimulatedUploadAsksForItsBytesOnceAndFinishesWithTheSimulatedAnswer) {
  auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString("https://upload.invalid/start"));
  auto upload = Upload::uploadFetcherWithRequest(request, "a/b", 10, nullptr);
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  upload->setUploadDataLength(25, [&](std::int64_t offset, std::int64_t length, Upload::DataProviderResponse response) {
    asked.emplace_back(offset, length);
    response(pattern(static_cast<std::size_t>(length)), std::nullopt);
  });
  upload->setTestBlock([](QVTx_PLWSessionFetcher* fetcher, QVTx_PLWSessionFetcher::TestResponse response) {
    EXPECT_EQ(fetcher->request()->valueForHTTPHeaderField("X-Zunq-Upload-Content-Length"), "25");
    response(platform::HTTPURLResponse::responseWithURL(fetcher->request()->URL(), 200, "HTTP/1.1", {}),
             Bytes::fromString("simulated"), std::nullopt);
  });
  auto outcome = run(upload);
  EXPECT_FALSE(outcome->error);
  ASSERT_TRUE(outcome->data);
  EXPECT_EQ(outcome->data->toString(), "simulated");
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 25}}));
  EXPECT_FALSE(upload->chunkFetcher());
}

// Three dictionaries are refused: one without a length, one without a file URL, and one whose
// offset 11 lies past the length 10. The accepted one resumes at offset 4, and its chunk size of 0
// is replaced by the standard size.
TEST_F(UploadFetcherTest, MetadataRebuildsAnUploadOnlyWhenItIsComplete) {
  const std::string file = platform::URL::fileURLWithPath(temp_.file("f"))->absoluteString();
  EXPECT_FALSE(Upload::uploadFetcherForSessionIdentifierMetadata({{"_upFileURL", file}}));
  EXPECT_FALSE(Upload::uploadFetcherForSessionIdentifierMetadata({{"_upFileLen", 10}}));
  EXPECT_FALSE(Upload::uploadFetcherForSessionIdentifierMetadata({{"_upFileURL", file}, {"_upFileLen", 10}, {"_upOffset", 11}}));
  auto upload = Upload::uploadFetcherForSessionIdentifierMetadata({{"_upChunk", true},
                                                                   {"_upFileURL", file},
                                                                   {"_upFileLen", 10},
                                                                   {"_upOffset", 4},
                                                                   {"_upChSize", 0},
                                                                   {"_upLocURL", "http://127.0.0.1:9/session/1"},
                                                                   {"_uploadMIME", "a/b"}});
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->currentOffset(), 4);
  EXPECT_EQ(upload->fullUploadLength(), 10);
  EXPECT_EQ(upload->chunkSize(), QVTx_kPLWSessionUploadFetcherStandardChunkSize);
  EXPECT_EQ(upload->uploadMIMEType(), "a/b");
  EXPECT_TRUE(upload->isRestartedUpload());
  EXPECT_TRUE(upload->useBackgroundSession());
  EXPECT_EQ(upload->uploadFileURL()->absoluteString(), file);
}

// A missing or unreadable directory gives an empty list. Tests compare a list taken before with
// one taken after, so files that were already there do not count as leftovers.
std::vector<std::string> temporaryChunkFiles() {
  std::vector<std::string> names;
  auto manager = platform::FileManager::defaultManager();
  auto tmp = manager->temporaryDirectory();
  if (!tmp) return names;
  for (const auto& name : manager->contentsOfDirectoryAtPath(*tmp).value_or(std::vector<std::string>())) {
    if (name.rfind("PLWUpload_temp_", 0) == 0) names.push_back(name);
  }
  return names;
}

// Peak resident memory, after the peak is reset to the current size.
std::int64_t peakResidentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   12345 kB": six characters are cut off, and stoll skips the
    // blanks and stops before the unit. Without such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Writing 5 to clear_refs tells Linux to lower the peak to the present resident size. False means
// the write failed, and the memory limit is then not checked.
bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The write sits in the stream's buffer until here; without the flush a refusal by the kernel
  // would not show in the stream's state.
  clear.flush();
  return static_cast<bool>(clear);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // the sanitizers keep freed memory
#else
constexpr bool kMeasuresMemory = true;
#endif

// Uploads 100 blocks of 1 MiB, 104857600 bytes, first as one PUT and then as ten chunks of 10 MiB.
// The standard size that cuts data in memory at 10 MiB lets a file go out whole.
TEST_F(UploadFetcherTest, AHundredMegabyteFileGoesUpWithoutGrowingMemory) {
  const std::string path = temp_.file("big.bin");
  {
    std::ofstream out(path, std::ios::binary);
    Bytes block = pattern(1 << 20);
    for (int i = 0; i < 100; ++i) out.write(reinterpret_cast<const char*>(block.data()), block.size());
  }
  // Hashing in a child process keeps the file out of this process's memory. The command's output
  // keeps its line break, which is why the comparison below adds one.
  const std::string expectedSha = testing_support::runCommand("sha256sum '" + path + "' | cut -d' ' -f1");
  const std::vector<std::string> chunkFilesBefore = temporaryChunkFiles();
  struct Case {
    const char* name;
    std::int64_t chunkSize;
    std::size_t puts;
  } cases[] = {{"the file whole", QVTx_kPLWSessionUploadFetcherStandardChunkSize, 1},
               {"10 MiB chunks from temporary files", 10 << 20, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer({"--keep-bytes", "0"});
    ASSERT_TRUE(server);
    auto upload = makeUpload(*server, c.chunkSize);
    upload->setUploadFileURL(platform::URL::fileURLWithPath(path));
    upload->setUseBackgroundSession(false);
    const bool reset = resetPeakResident();
    const std::int64_t before = peakResidentKB();
    auto outcome = run(upload, 120);
    const std::int64_t growthMB = (peakResidentKB() - before) / 1024;
    EXPECT_FALSE(outcome->error);
    ASSERT_TRUE(outcome->data);
    EXPECT_EQ(outcome->data->toString() + "\n", "done 104857600 " + expectedSha);
    EXPECT_EQ(puts(*server).size(), c.puts);
    RecordProperty(c.chunkSize == QVTx_kPLWSessionUploadFetcherStandardChunkSize ? "peak_growth_mb_whole"
                                                                                   : "peak_growth_mb_chunked",
                   std::to_string(growthMB));
    std::printf("[ measured ] %s: peak resident growth %lld MB for a 100 MB file\n", c.name,
                static_cast<long long>(growthMB));
    // Holding the file (or all its chunks) would add 100 MB; one chunk
    // buffer is 10 MB.
    if (kMeasuresMemory && reset) {
      EXPECT_LT(growthMB, 48);
    }
  }
  // No temporary chunk file stays behind.
  EXPECT_EQ(temporaryChunkFiles(), chunkFilesBefore);
}

// Simulates a process that ends while its second chunk is in flight in a background session, then
// rebuilds the upload from the session identifier and lets it finish.
TEST_F(UploadFetcherTest, AnUploadDroppedWhileAChunkRunsIsReattachedByTheStartUpCall) {
  const std::string path = temp_.file("restore.bin");
  Bytes data = pattern(90000);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  const std::vector<std::string> chunkFilesBefore = temporaryChunkFiles();
  auto server = startServer({"--hold", "2"});
  ASSERT_TRUE(server);
  auto upload = makeUpload(*server, 30000);
  upload->setUploadFileURL(platform::URL::fileURLWithPath(path));
  begin(upload);
  // Two PUTs in the log mean the first chunk is done and the second, which the server holds back,
  // has been sent.
  ASSERT_TRUE(pumpUntil([&] { return puts(*server).size() == 2; }, 20));
  Ref<QVTx_PLWSessionFetcher> chunk = upload->chunkFetcher();
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(chunk->sessionIdentifier());
  const std::string identifier = *chunk->sessionIdentifier();
  EXPECT_EQ(chunk->parentUploadFetcher().get(), upload.get());
  EXPECT_EQ(Upload::uploadFetcherForSessionIdentifier(identifier).get(), upload.get());
  EXPECT_EQ(Upload::uploadFetchersForBackgroundSessions().size(), 1u) << "a live upload is only reported";

  // The process "ends". Its objects would go with it; here the two
  // completions that hold the upload (its start request's and its chunk's)
  // are cut by hand.
  platform::URLSession::detachBackgroundSessions();
  upload->releaseCallbacks();
  chunk->setCompletionHandler(nullptr);
  // Weak references show when the objects are really gone. If one stayed alive, the lookup after
  // the restart could return the old upload and the test would prove nothing about rebuilding.
  platform::WeakRef<Upload> weakUpload(upload);
  platform::WeakRef<QVTx_PLWSessionFetcher> weakChunk(chunk);
  upload = nullptr;
  chunk = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return weakUpload.expired() && weakChunk.expired(); }, 5));

  auto restored = transport::restoreBackgroundSessions();
  ASSERT_EQ(restored.size(), 1u);
  Ref<Upload> again = Upload::uploadFetcherForSessionIdentifier(identifier);
  ASSERT_TRUE(again);
  // The second chunk was never acknowledged, so the rebuilt upload stands at that chunk's start,
  // 30000 and not 60000.
  EXPECT_EQ(again->currentOffset(), 30000);
  // Rebuilt uploads trust no plain scheme of their own; this server is one.
  again->setAllowLocalhostRequest(true);
  // Comes after the localhost permission, as the released answer leads on to a request for the
  // third chunk.
  server->release();
  ASSERT_TRUE(pumpUntil([&] { return server->upload()["finalized"].boolValue().value_or(false); }, 30));
  EXPECT_EQ(text(server->upload()["sha256"]), sha256Hex(data));
  // The held chunk appears once and there is no query, so the running chunk was taken over and not
  // sent again.
  EXPECT_EQ(puts(*server), (std::vector<Put>{{"upload", "0", "30000"},
                                             {"upload", "30000", "30000"},
                                             {"upload, finalize", "60000", "30000"}}));
  // The server is finished before the client has handled the answer, so the files are counted only
  // when the upload is idle.
  ASSERT_TRUE(pumpUntil([&] { return !again->isFetching(); }));
  EXPECT_EQ(temporaryChunkFiles(), chunkFilesBefore);
}

}  // namespace
}  // namespace transport_testing

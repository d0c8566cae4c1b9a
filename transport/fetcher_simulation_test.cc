/*
 * Runs the simulated fetch end to end and checks what a client sees of it. Most tests build a
 * fetcher whose test block gives a fixed answer, run it through the FetcherTest helpers, then
 * compare the outcome and the recorded callbacks. Callbacks arrive through queues, so a test has
 * to pump or wait before it looks at results. One test lets the request go through to the local
 * server, and the last one reads input streams directly, without a fetcher.
 */
#include "transport/fetcher_simulation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "platform/file_manager.h"
#include "testing/temp_dir.h"
#include "transport/session_fetcher_test_support.h"

namespace {

using namespace transport_testing;
using Fetcher = QVTx_PLWSessionFetcher;

// The URL is the same for every response and differs from the fetcher's own "/path", which lets a
// test tell whether a logged URL came from the request or from the response.
Ref<platform::HTTPURLResponse> responseWithStatus(int status) {
  return platform::HTTPURLResponse::responseWithURL(platform::URL::URLWithString("http://sim.test/"), status, "HTTP/1.1",
                                                    {});
}

// A test block that answers every fetch with the same triple.
Fetcher::TestBlock answering(Ref<platform::HTTPURLResponse> response, std::optional<Bytes> data,
                             std::optional<Error> error) {
  // Captures by value, because the block runs after this function's parameters are gone.
  return [=](Fetcher*, Fetcher::TestResponse respond) { respond(response, data, error); };
}

class FetcherSimulationTest : public FetcherTest {
 protected:
  // The test URLs are plain http, so that scheme is allowed explicitly. The request is still
  // answered by the block and needs no server.
  Ref<Fetcher> simulated(Fetcher::TestBlock block) {
    auto fetcher = fetcherFor("http://sim.test/path");
    fetcher->setAllowedInsecureSchemes(std::vector<std::string>{"http"});
    fetcher->setTestBlock(std::move(block));
    return fetcher;
  }
};

TEST_F(FetcherSimulationTest, ByteTransferReportsComeInThirds) {
  // The step is length / 3 + 1. Length 10 gives 4, hence 4, 4 and 2; lengths 2 and 1 give a step
  // of 1 and so one report per byte; length 0 reports nothing.
  struct Case {
    std::int64_t length;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> reports;
  } cases[] = {
      {10, {{4, 4, 10}, {4, 8, 10}, {2, 10, 10}}},
      {2, {{1, 1, 2}, {1, 2, 2}}},
      {1, {{1, 1, 1}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    auto fetcher = fetcherFor("http://sim.test/");
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> reports;
    fetcher->simulateByteTransferReportWithDataLength(
        c.length, [&](std::int64_t now, std::int64_t soFar, std::int64_t total) { reports.emplace_back(now, soFar, total); });
    pumpUntil([&] { return reports.size() >= c.reports.size(); }, 5);
    // The condition is never true, so this pumps for its full time and lets a surplus report show
    // up. For length 0 the wait above ends at once, which leaves this as the real check.
    pumpUntil([] { return false; }, 0.02);  // and nothing more
    EXPECT_EQ(reports, c.reports) << c.length;
  }
}

TEST_F(FetcherSimulationTest, ATestBlockAnsweringNothingLetsTheRealRequestRun) {
  server_->setResponse("/real", {.body = "from the server"});
  auto fetcher = fetcherFor(server_->urlString("/real"));
  bool asked = false;
  fetcher->setTestBlock([&](Fetcher*, Fetcher::TestResponse respond) {
    asked = true;
    // Three empty values are the signal to decline; the fetcher then resumes its session task.
    respond(nullptr, std::nullopt, std::nullopt);
  });
  auto outcome = run(fetcher);
  EXPECT_TRUE(asked);
  EXPECT_EQ(outcome->data, Bytes::fromString("from the server"));
  // Passing the request on also ends test-block mode, and the single request on the server shows
  // that the task was resumed once.
  EXPECT_FALSE(fetcher->isUsingTestBlock());
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(FetcherSimulationTest, SimulatedErrorsAndStatuses) {
  // Has the same code as the status error that counts as success, so the two rows differ in domain
  // alone and show that the code by itself does not decide.
  const Error fileError(platform::kPOSIXErrorDomain, 250);
  struct Case {
    const char* name;
    int status;
    std::optional<Error> error;
    bool success;
  } cases[] = {
      {"plain success", 200, std::nullopt, true},
      {"404 error", 404, Error(QVTx_kPLWSessionFetcherStatusDomain, 404), false},
      {"status 250 counts as success", 200, Error(QVTx_kPLWSessionFetcherStatusDomain, 250), true},
      {"another domain's 250 is a failure", 200, fileError, false},
      {"URL error", 200, Error(platform::kURLErrorDomain, platform::kURLErrorNotConnectedToInternet), false},
  };
  for (const Case& c : cases) {
    auto fetcher = simulated(answering(responseWithStatus(c.status), Bytes::fromString("body"), c.error));
    auto outcome = run(fetcher);
    // The completion runs once per fetch, for failures too.
    EXPECT_EQ(outcome->calls, 1) << c.name;
    if (c.success) {
      EXPECT_FALSE(outcome->error) << c.name;
      EXPECT_EQ(outcome->data, Bytes::fromString("body")) << c.name;
    } else {
      ASSERT_TRUE(outcome->error) << c.name;
      EXPECT_EQ(outcome->error->domain(), c.error->domain()) << c.name;
      EXPECT_EQ(outcome->error->code(), c.error->code()) << c.name;
    }
    // The status comes from the response and not from the error: the row with error 250 still
    // reports 200.
    EXPECT_EQ(fetcher->statusCode(), c.status) << c.name;
  }
}

TEST_F(FetcherSimulationTest, CallbacksReplayAsARealFetchWould) {
  auto fetcher = simulated(answering(responseWithStatus(200), Bytes::fromString("0123456789"), std::nullopt));
  fetcher->setBodyData(Bytes::fromString("abcde"));
  // The callbacks run on the fetcher's callback queue, so the list is guarded instead of relying
  // on them sharing the test's thread.
  std::mutex mutex;
  std::vector<std::string> calls;
  auto note = [&](std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(text));
  };
  fetcher->setWillRedirectBlock([&](const Ref<platform::HTTPURLResponse>& response, const Ref<platform::URLRequest>& request,
                                    std::function<void(Ref<platform::URLRequest>)> done) {
    note("redirect " + std::to_string(response->statusCode()) + " " + request->URL()->absoluteString());
    // Refusing the redirect changes nothing, because the simulation ignores the answer; the full
    // body is still expected below.
    done(nullptr);
  });
  fetcher->setChallengeBlock([&](Fetcher*, const Ref<platform::URLAuthenticationChallenge>& challenge, auto done) {
    note("challenge " + challenge->protectionSpace()->host() + " " + challenge->protectionSpace()->authenticationMethod());
    done(platform::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
  });
  fetcher->setDidReceiveResponseBlock([&](const Ref<platform::URLResponse>&, auto done) {
    note("response");
    done(platform::URLSessionResponseDisposition::Allow);
  });
  fetcher->setSendProgressBlock([&](std::int64_t now, std::int64_t soFar, std::int64_t total) {
    note("sent " + std::to_string(now) + "/" + std::to_string(soFar) + "/" + std::to_string(total));
  });
  fetcher->setReceivedProgressBlock(
      [&](std::int64_t now, std::int64_t soFar) { note("received " + std::to_string(now) + "/" + std::to_string(soFar)); });
  fetcher->setWillCacheURLResponseBlock([&](const Ref<platform::CachedURLResponse>& cached, auto done) {
    note("cache " + cached->data().toString());
    done(cached);
  });
  auto outcome = run(fetcher);
  EXPECT_EQ(outcome->data, Bytes::fromString("0123456789"));
  // Expected in the order of a transfer: redirect, challenge, response, upload, download, cache.
  // Five body bytes give a step of 5 / 3 + 1 = 2, so 2, 2 and 1; ten response bytes give 4, 4 and
  // 2. The redirect entry shows the request's URL, since the simulation passes the fetcher's own
  // request along.
  EXPECT_EQ(calls, (std::vector<std::string>{"redirect 200 http://sim.test/path", "challenge sim.test NSURLAuthenticationMethodHTTPBasic",
                                             "response", "sent 2/2/5", "sent 2/4/5", "sent 1/5/5", "received 4/4",
                                             "received 4/8", "received 2/10", "cache 0123456789"}));
}

TEST_F(FetcherSimulationTest, AccumulatedAndDownloadedResponses) {
  // An accumulate block gets the bytes; the completion then has none.
  auto accumulating = simulated(answering(responseWithStatus(200), Bytes::fromString("chunk"), std::nullopt));
  std::vector<std::string> chunks;
  // The "-" stands for a call without data, so such a call would appear in the list instead of
  // passing unnoticed.
  accumulating->setAccumulateDataBlock([&](const std::optional<Bytes>& chunk) { chunks.push_back(chunk ? chunk->toString() : "-"); });
  auto accumulated = run(accumulating);
  EXPECT_EQ(chunks, std::vector<std::string>{"chunk"});
  EXPECT_FALSE(accumulated->error);
  EXPECT_FALSE(accumulated->data);

  // With a destination the bytes land in the file and the completion has no data.
  testing_support::ScopedTempDir dir;
  auto downloading = simulated(answering(responseWithStatus(200), Bytes::fromString("file body"), std::nullopt));
  downloading->setDestinationFileURL(platform::URL::fileURLWithPath(dir.file("out.bin")));
  auto downloaded = run(downloading);
  EXPECT_FALSE(downloaded->error);
  EXPECT_FALSE(downloaded->data);
  EXPECT_EQ(platform::FileManager::defaultManager()->contentsAtPath(dir.file("out.bin")), Bytes::fromString("file body"));

  // A destination that cannot be written fails the fetch.
  auto unwritable = simulated(answering(responseWithStatus(200), Bytes::fromString("x"), std::nullopt));
  // The parent directories do not exist, so the write fails. The test block gave no error, which
  // means the one expected here comes from the write.
  unwritable->setDestinationFileURL(platform::URL::fileURLWithPath(dir.file("missing/dir/out.bin")));
  EXPECT_TRUE(run(unwritable)->error);
}

// Covers where an upload body can come from and what happens when it cannot be read: the read
// error ends the fetch even though the test block answered 200 without an error.
TEST_F(FetcherSimulationTest, BodiesFromFilesAndStreams) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(platform::writeFileAtomically(dir.file("body.txt"), Bytes::fromString("file upload"), 0600));
  struct Case {
    const char* name;
    std::string bodyFile;  // empty: a stream provider instead
    std::optional<std::string> stream;
    std::optional<std::int64_t> sent;  // total reported, or nullopt for a failure
  } cases[] = {
      {"readable body file", dir.file("body.txt"), std::nullopt, 11},
      {"missing body file", dir.file("absent.txt"), std::nullopt, std::nullopt},
      {"body stream", "", "streamed", 8},
      {"unreadable body stream", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto fetcher = simulated(answering(responseWithStatus(200), Bytes::fromString("ok"), std::nullopt));
    if (!c.bodyFile.empty()) {
      fetcher->setBodyFileURL(platform::URL::fileURLWithPath(c.bodyFile));
    } else {
      std::optional<std::string> text = c.stream;
      std::string missing = dir.file("no-such-stream");
      // Makes a new stream on each call and hands it over unopened, since the reading function
      // opens and closes it.
      fetcher->setBodyStreamProvider([text, missing](std::function<void(Ref<platform::InputStream>)> done) {
        done(text ? platform::InputStream::inputStreamWithData(Bytes::fromString(*text))
                  : platform::InputStream::inputStreamWithFileAtPath(missing));
      });
    }
    std::int64_t sent = 0;
    // Keeps the last running total, which equals the body length once all reports are in: 11 bytes
    // arrive as 4, 8, 11 and 8 bytes as 3, 6, 8.
    fetcher->setSendProgressBlock([&](std::int64_t, std::int64_t soFar, std::int64_t) { sent = soFar; });
    auto outcome = run(fetcher);
    if (c.sent) {
      EXPECT_FALSE(outcome->error) << c.name;
      EXPECT_EQ(sent, *c.sent) << c.name;
    } else {
      EXPECT_TRUE(outcome->error) << c.name;
    }
  }
}

TEST_F(FetcherSimulationTest, AFetchStoppedBeforeItsFinishDeliversNothing) {
  auto fetcher = simulated(answering(responseWithStatus(200), Bytes::fromString("late"), std::nullopt));
  auto outcome = begin(fetcher);
  // Stops the fetch right after it began, while the replay still has queued steps ahead of it.
  fetcher->stopFetching();
  // The wait succeeds although the completion is not called: a stopped fetch counts as finished.
  EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(5));
  // Gives steps that are still queued time to run, so that a late delivery would be counted.
  pumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(outcome->calls, 0);
}

TEST(DataFromInputStreamTest, ReadsWholeStreamsAndReportsErrors) {
  // Longer than two 512-byte pieces, so the result has to be put together from several reads.
  std::string big(1500, 'x');
  // Starts out set to show that a successful read clears an old error.
  std::optional<Error> error = Error("stale", 1);
  EXPECT_EQ(QVTx_PLWDataFromInputStream(platform::InputStream::inputStreamWithData(Bytes::fromString(big)), &error),
            Bytes::fromString(big));
  EXPECT_FALSE(error);
  EXPECT_EQ(QVTx_PLWDataFromInputStream(platform::InputStream::inputStreamWithFileAtPath("/nonexistent/x"), &error),
            std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
}

}  // namespace

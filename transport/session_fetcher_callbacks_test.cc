/*
 * Runs session fetchers against a loopback HTTP server, and in places calls their delegate methods
 * by hand, to check what reaches the caller's blocks, the service hooks, the notifications and the
 * final outcome. A test scripts a path on server_, makes a fetcher for it and sets its blocks
 * before the start. It then calls run, which gives back a finished outcome, or begin, after which
 * it must pump or wait itself. The blocks capture test locals by reference, so those locals have
 * to outlive the fetch. The TLS fixture starts its own servers and changes the static set of
 * trusted certificates around its tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/application.h"
#include "platform/server_trust.h"
#include "platform/time_source.h"
#include "testing/certificates.h"
#include "testing/temp_dir.h"
#include "transport/session_fetcher.h"
#include "transport/session_fetcher_test_support.h"

namespace transport_testing {
namespace {

using Disposition = platform::URLSessionAuthChallengeDisposition;

// A service that lets the test decide whether fetchers may begin and when
// everything was stopped, and records what the fetcher tells it.
class RecordingService : public PLWSessionFetcherServiceProtocol {
 public:
  // Atomic because fetcherShouldBeginFetching reads it after record has released the mutex.
  std::atomic<bool> mayBegin{true};
  // Guards stoppedAll and calls. One test moves the delegate queue off the main thread, so a hook
  // may run while the test body touches these; code that sets stoppedAll directly must hold the
  // lock too.
  std::mutex mutex;
  std::optional<platform::Date> stoppedAll;
  std::vector<std::string> calls;

  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  // Returns a copy made under the lock, so a test can compare it while further hooks append.
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Records the question before answering, so a refused begin leaves its mark in the list as well.
  bool fetcherShouldBeginFetching(QVTx_PLWSessionFetcher*) override {
    record("shouldBegin");
    return mayBegin;
  }
  void fetcherDidCreateSession(QVTx_PLWSessionFetcher*) override { record("didCreateSession"); }
  void fetcherDidBeginFetching(QVTx_PLWSessionFetcher*) override { record("didBegin"); }
  void fetcherDidStop(QVTx_PLWSessionFetcher*) override { record("didStop"); }
  // The new fetcher is not tied to this service; the tests attach it themselves with setService.
  Ref<QVTx_PLWSessionFetcher> fetcherWithRequest(const Ref<platform::URLRequest>& request) override {
    return QVTx_PLWSessionFetcher::fetcherWithRequest(request);
  }
  bool isDelayingFetcher(QVTx_PLWSessionFetcher*) override { return false; }
  // With no session to lend and reuse turned off, the fetcher has to create its own, which is why
  // didCreateSession shows up in the recorded calls.
  Ref<platform::URLSession> session() override { return nullptr; }
  Ref<platform::URLSession> sessionForFetcherCreation() override { return nullptr; }
  Ref<platform::Object> sessionDelegate() override { return nullptr; }
  std::optional<platform::Date> stoppedAllFetchersDate() override {
    std::lock_guard<std::mutex> lock(mutex);
    return stoppedAll;
  }
  Ref<platform::DispatchQueue> callbackQueue() override { return platform::DispatchQueue::main(); }
  void setCallbackQueue(Ref<platform::DispatchQueue>) override {}
  bool reuseSession() override { return false; }
  void setReuseSession(bool) override {}
  Ref<platform::DispatchQueue> delegateQueue() override { return platform::DispatchQueue::main(); }
};

TEST_F(FetcherTest, AccumulatedChunksReplaceTheBufferAndANewResponseDiscardsThem) {
  // 3000 bytes at 1000 a chunk, with a pause between, make the body arrive over time. The number
  // of block calls is not checked, just the joined text, because the chunks seen need not match
  // the chunks sent.
  server_->setResponse("/big", {.status = 200, .body = std::string(3000, 'x'), .slowChunkBytes = 1000,
                                .slowChunkDelay = 0.02});
  auto f = fetcher("/big");
  std::string accumulated;
  int discards = 0;
  // A chunk with a value is appended; one without a value means that everything gathered so far is
  // to be dropped.
  f->setAccumulateDataBlock([&](const std::optional<Bytes>& chunk) {
    if (chunk) {
      accumulated += chunk->toString();
    } else {
      discards++;
    }
  });
  auto outcome = run(f);
  EXPECT_FALSE(outcome->error);
  // With an accumulate block set, the bytes go to the block and the outcome carries no data, yet
  // downloadedLength still counts all 3000.
  EXPECT_FALSE(outcome->data);
  EXPECT_EQ(accumulated, std::string(3000, 'x'));
  EXPECT_EQ(f->downloadedLength(), 3000);
  EXPECT_EQ(discards, 0);

  // A second response on the same task restarts the body: the receiver is
  // told to drop what it has before the new chunks come.
  auto g = fetcher("/big");
  std::vector<std::string> events;
  g->setAccumulateDataBlock([&](const std::optional<Bytes>& chunk) { events.push_back(chunk ? chunk->toString() : "(discard)"); });
  auto response = platform::HTTPURLResponse::responseWithURL(platform::URL::URLWithString(server_->urlString("/big")), 200,
                                                             "HTTP/1.1", {});
  // Counts the answers to the response callback. Two responses must give two answers, or a task
  // would be left waiting.
  int answered = 0;
  auto allow = [&](platform::URLSessionResponseDisposition d) {
    EXPECT_EQ(d, platform::URLSessionResponseDisposition::Allow);
    answered++;
  };
  // This fetcher is never begun: the delegate methods are called directly with a null session and
  // task, so the order of events is exact and no request is sent.
  g->didReceiveResponse(nullptr, nullptr, response, allow);
  g->didReceiveData(nullptr, nullptr, Bytes::fromString("first"));
  // An empty piece must produce no event. If it did, the list would hold an empty string between
  // "first" and "(discard)" and have four entries.
  g->didReceiveData(nullptr, nullptr, Bytes());
  g->didReceiveResponse(nullptr, nullptr, response, allow);
  g->didReceiveData(nullptr, nullptr, Bytes::fromString("second"));
  // The block's calls may come later than the delegate calls, so the test pumps for them.
  ASSERT_TRUE(pumpUntil([&] { return events.size() == 3; }, 5));
  EXPECT_EQ(events, (std::vector<std::string>{"first", "(discard)", "second"}));
  EXPECT_EQ(answered, 2);
}

TEST_F(FetcherTest, ABodyInPiecesComesOutWholeAndInOrderWhereverItIsHandedOut) {
  // Driven piece by piece: the body joins its pieces in order, stays whole
  // however often it is asked for, grows after that, and a new response
  // starts it again.
  auto g = fetcher("/unused");
  auto response = platform::HTTPURLResponse::responseWithURL(
      platform::URL::URLWithString(server_->urlString("/unused")), 200, "HTTP/1.1", {});
  auto allow = [](platform::URLSessionResponseDisposition) {};
  // Tells a missing body, "(none)", from one that is present but empty, which the check after the
  // second response depends on.
  auto body = [&] { return g->downloadedData() ? g->downloadedData()->toString() : std::string("(none)"); };
  g->didReceiveResponse(nullptr, nullptr, response, allow);
  g->didReceiveData(nullptr, nullptr, Bytes::fromString("ab"));
  EXPECT_EQ(body(), "ab");
  g->didReceiveData(nullptr, nullptr, Bytes::fromString("cd"));
  EXPECT_EQ(body(), "abcd");
  // Asking twice with nothing new in between shows that reading neither uses up the pieces nor
  // joins them a second time. The "ef" that follows shows that a joined body can still grow.
  EXPECT_EQ(body(), "abcd");
  g->didReceiveData(nullptr, nullptr, Bytes::fromString("ef"));
  EXPECT_EQ(body(), "abcdef");
  EXPECT_EQ(g->downloadedLength(), 6);
  g->didReceiveResponse(nullptr, nullptr, response, allow);
  // After a new response the body exists and is empty, rather than being absent.
  EXPECT_EQ(body(), "");
  g->didReceiveData(nullptr, nullptr, Bytes::fromString("gh"));
  EXPECT_EQ(body(), "gh");

  // Over the wire, in pieces, for a success and for a status failure.
  std::string text;
  // The pieces are 700 bytes long and 700 % 26 is 24, so the second piece starts at 'y' where the
  // first starts at 'a'. Swapped or repeated pieces therefore change the text, which a body of one
  // repeated letter would hide.
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  for (int status : {200, 500}) {
    server_->setResponse("/pieces", {.status = status, .body = text, .slowChunkBytes = 700, .slowChunkDelay = 0.01});
    auto f = fetcher("/pieces");
    auto outcome = run(f);
    ASSERT_TRUE(outcome->data) << status;
    EXPECT_EQ(outcome->data->toString(), text) << status;
    ASSERT_TRUE(f->downloadedData()) << status;
    EXPECT_EQ(f->downloadedData()->toString(), text) << status;
    // A failing status keeps its body in three places: the outcome's data, downloadedData and the
    // error's user info under the status data key.
    if (status == 500) {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->userInfo().at(QVTx_kPLWSessionFetcherStatusDataKey),
                platform::Value(Bytes::fromString(text)));
    } else {
      EXPECT_FALSE(outcome->error);
    }
  }
}

TEST_F(FetcherTest, ProgressCallbacksReportChunksAndTotals) {
  server_->setResponse("/body", {.status = 200, .body = std::string(300, 'y'), .slowChunkBytes = 100,
                                 .slowChunkDelay = 0.02});
  server_->setResponse("/upload", {.status = 200, .body = "got it"});
  auto f = fetcher("/body");
  std::vector<std::pair<std::int64_t, std::int64_t>> received;
  // The first number is the size of this report, the second the running total.
  f->setReceivedProgressBlock([&](std::int64_t now, std::int64_t total) { received.emplace_back(now, total); });
  auto outcome = run(f);
  EXPECT_EQ(outcome->data->size(), 300u);
  // Reports still queued when the fetch completes are dropped with the
  // released callbacks; those that ran add up.
  ASSERT_FALSE(received.empty());
  std::int64_t sum = 0, lastTotal = 0;
  for (auto [now, total] : received) {
    // With reports (100, 100), (100, 200), (100, 300) the sum equals the total at each step. A
    // missing report leaves the sum behind the total, and a missing last one leaves lastTotal at
    // 200, so the checks are bounds rather than equalities.
    sum += now;
    EXPECT_LE(sum, total);
    EXPECT_GE(total, lastTotal);
    lastTotal = total;
  }
  EXPECT_LE(lastTotal, 300);

  auto up = fetcher("/upload");
  up->setBodyData(Bytes::fromString(std::string(500, 'u')));
  up->setUseUploadTask(true);
  std::int64_t sent = 0, expected = 0;
  // Keeps just the latest totals, so the checks below need the report that reaches 500 to run
  // before the fetch completes.
  up->setSendProgressBlock([&](std::int64_t, std::int64_t total, std::int64_t totalExpected) {
    sent = total;
    expected = totalExpected;
  });
  outcome = run(up);
  EXPECT_EQ(outcome->data->toString(), "got it");
  EXPECT_EQ(server_->requests().back().body, std::string(500, 'u'));
  // The test sets no method; POST is the fetcher's choice for a request that carries a body.
  EXPECT_EQ(server_->requests().back().method, "POST");
  EXPECT_EQ(sent, 500);
  EXPECT_EQ(expected, 500);
  EXPECT_EQ(up->bodyLength(), 500);
}

TEST_F(FetcherTest, CredentialsAnswerChallengesOnlyForTheHostTheFetchBeganWith) {
  // Both servers get the same handler, so the second would also answer 200 if the credential
  // reached it. A 401 after the redirect thus shows that it was held back.
  auto protectedAt = [](testing_support::LoopbackHTTPServer& server) {
    server.setHandler("/private", [](const testing_support::HTTPRequestRecord& r) {
      if (r.header("Authorization") == "Basic dXNlcjpwdw==") return HTTPResponseScript{.status = 200, .body = "welcome"};
      return HTTPResponseScript{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"r\""}}, .body = "who?"};
    });
  };
  protectedAt(*server_);
  auto other = LoopbackHTTPServer::start();
  ASSERT_TRUE(other);
  protectedAt(*other);
  // Sends the fetch on to the second server under the host name localhost, so the challenge there
  // comes from a host the fetch did not begin with.
  server_->setResponse("/elsewhere", LoopbackHTTPServer::redirect(302, other->urlStringWithHost("localhost", "/private")));
  auto credential = platform::URLCredential::credentialWithUser("user", "pw", platform::URLCredentialPersistence::None);

  auto f = fetcher("/private");
  f->setCredential(credential);
  auto outcome = run(f);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->data->toString(), "welcome");

  auto g = fetcher("/elsewhere");
  g->setCredential(credential);
  outcome = run(g);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code(), 401);
  // The first server only redirects this path, so the 401 came from the second one and this loop
  // has at least one request to look at.
  for (const auto& r : other->requests()) EXPECT_FALSE(r.header("Authorization"));

  // A challenge that failed three times is cancelled without asking anyone.
  auto space = platform::URLProtectionSpace::protectionSpaceWithHost("127.0.0.1", server_->port(), "http", "r",
                                                                     platform::kURLAuthenticationMethodHTTPBasic);
  // The 3 is the count of earlier failures. The fetcher still holds the credential that worked
  // above, so it is this count that makes it give up.
  auto challenge = platform::URLAuthenticationChallenge::challengeWithProtectionSpace(space, nullptr, 3, nullptr, std::nullopt);
  std::optional<Disposition> answer;
  f->didReceiveChallenge(nullptr, nullptr, challenge, [&](Disposition d, Ref<platform::URLCredential>) { answer = d; });
  // Nothing is pumped before this check, so the answer has to be given during the call itself.
  EXPECT_EQ(answer, Disposition::CancelAuthenticationChallenge);
}

TEST_F(FetcherTest, TheServicesHooksAndItsStopAllDateSilenceEarlierFetches) {
  server_->setResponse("/s", {.status = 200, .body = "served"});
  auto service = Ref<RecordingService>(new RecordingService());
  service->mayBegin = false;
  auto f = fetcher("/s");
  f->setService(service);
  auto outcome = begin(f);
  // The condition is never true, so this pumps for the full 0.05 seconds and gives a request that
  // should not exist time to reach the server.
  pumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_FALSE(f->session()) << "a held-back fetcher gives its session back";
  service->mayBegin = true;
  // Begins the same fetcher again; its result lands in the outcome that the refused begin
  // returned.
  f->beginFetchMayDelay(false, true);
  ASSERT_TRUE(pumpUntil([&] { return outcome->done; }, 10));
  EXPECT_EQ(outcome->data->toString(), "served");
  // The refused begin leaves didCreateSession and shouldBegin. The direct begin does not ask
  // again, and creates a second session because the first was given back.
  EXPECT_EQ(service->recorded(),
            (std::vector<std::string>{"didCreateSession", "shouldBegin", "didCreateSession", "didBegin", "didStop"}));

  // A fetch begun at or before the stop-all date hears nothing more.
  server_->setResponse("/slow", {.status = 200, .body = "late", .delayBeforeHeaders = 0.2});
  // Its observers still hear that it stopped, as they heard it start, also
  // when it finishes off the main thread.
  auto silenced = fetcher("/slow");
  silenced->setService(service);
  // A serial queue of its own moves the delegate callbacks, and so the finish, off the main
  // thread.
  silenced->setSessionDelegateQueue(platform::DispatchQueue::serial("com.example.fetcher.delegate"));
  // Has to exist before the fetch begins, or it would miss "Started".
  NotificationLog log(silenced.get());
  auto quiet = begin(silenced);
  {
    std::lock_guard<std::mutex> lock(service->mutex);
    // One second ahead of now, so the begin time falls before it. It is set while the server still
    // holds back its headers for 0.2 seconds, which puts the stop in the middle of the fetch.
    service->stoppedAll = platform::Date{platform::timeNow(platform::TimeBase::Wall) + 1};
  }
  // The wait reports completion even though the completion handler is silenced, so a caller that
  // waits is not left hanging.
  EXPECT_TRUE(silenced->waitForCompletionWithTimeout(10));
  EXPECT_FALSE(quiet->done);
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() >= 2; }, 5));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"Started", "Stopped"}));

  {
    std::lock_guard<std::mutex> lock(service->mutex);
    // Ten seconds back, so the next fetch begins after the date and is heard again. If now were
    // 100, the two dates would be about 101 and 90.
    service->stoppedAll = platform::Date{platform::timeNow(platform::TimeBase::Wall) - 10};
  }
  auto later = fetcher("/s");
  later->setService(service);
  EXPECT_EQ(run(later)->data->toString(), "served");
}

TEST_F(FetcherTest, AnErrorCompletionPostsOnlyTheErrorAndTheBackgroundTaskLastsTheFetch) {
  server_->setResponse("/gone", {.status = 410});
  auto f = fetcher("/gone");
  NotificationLog log(f.get());
  std::vector<std::string> openDuring;
  // Must be hooked up before the run, since it notes the open background tasks when the response
  // arrives. Comparing that with the list after the run shows the task lasting as long as the
  // fetch.
  recordBackgroundTasksAtResponse(f, &openDuring);
  auto outcome = run(f);
  EXPECT_NE(std::find(openDuring.begin(), openDuring.end(), "PLWSessionFetcher"), openDuring.end());
  auto after = platform::Application::shared()->openBackgroundTaskNames();
  EXPECT_EQ(std::find(after.begin(), after.end(), "PLWSessionFetcher"), after.end());
  ASSERT_TRUE(pumpUntil([&] { return log.completionUserInfo().size() == 1; }, 5));
  auto info = log.completionUserInfo();
  // The error travels in the user info wrapped in an ErrorObject. The data key is absent
  // altogether, not mapped to an empty value.
  auto error = info[QVTx_kPLWSessionFetcherCompletionErrorKey].objectAs<transport::ErrorObject>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error().code(), 410);
  EXPECT_EQ(info.count(QVTx_kPLWSessionFetcherCompletionDataKey), 0u);

  // A caller that keeps no background task gets none.
  auto quiet = fetcher("/gone");
  quiet->setSkipBackgroundTask(true);
  // Uses the same vector, which still holds the task name from the first run. The check below
  // passes only if the new list replaces the old one.
  recordBackgroundTasksAtResponse(quiet, &openDuring);
  run(quiet);
  EXPECT_EQ(std::find(openDuring.begin(), openDuring.end(), "PLWSessionFetcher"), openDuring.end());
}

TEST_F(FetcherTest, StoppingADownloadStillDeliversItsResumeData) {
  testing_support::ScopedTempDir dir;
  // Ten pieces of 200 bytes with 0.05 seconds between them take about half a second, long enough
  // to stop halfway. The ETag and range support let the server serve the rest later.
  server_->setResponse("/file", {.status = 200, .headers = {{"ETag", "\"v1\""}}, .body = std::string(2000, 'd'),
                                 .slowChunkBytes = 200, .slowChunkDelay = 0.05, .honourRanges = true});
  auto f = fetcher("/file");
  f->setDestinationFileURL(platform::URL::fileURLWithPath(dir.file("file")));
  // Atomic so that the progress block may write it from another thread while the pump polls it.
  std::atomic<std::int64_t> written{0};
  f->setDownloadProgressBlock([&](std::int64_t, std::int64_t total, std::int64_t) { written = total; });
  std::optional<Bytes> resumeData;
  f->setResumeDataBlock([&](const Bytes& data) { resumeData = data; });
  auto outcome = begin(f);
  // Waits for the first bytes, so that there is something to resume from.
  ASSERT_TRUE(pumpUntil([&] { return written > 0; }, 10));
  f->stopFetching();
  // The resume data is checked straight after this wait, so it must be delivered by the time the
  // wait returns. The completion handler stays silent after a stop; the resume block is the
  // exception.
  EXPECT_TRUE(f->waitForCompletionWithTimeout(10));
  ASSERT_TRUE(resumeData);
  EXPECT_FALSE(outcome->done);

  // The resumed download picks up where it stopped.
  auto resumed = QVTx_PLWSessionFetcher::fetcherWithDownloadResumeData(*resumeData);
  resumed->setDestinationFileURL(platform::URL::fileURLWithPath(dir.file("file")));
  outcome = run(resumed);
  EXPECT_FALSE(outcome->error);
  // A prefix test: rfind from position 0 gives 0 only if the value starts with "bytes=". A missing
  // header becomes an empty string, gives npos and fails.
  EXPECT_EQ(server_->requests().back().header("Range").value_or("").rfind("bytes=", 0), 0u);
}

TEST_F(FetcherTest, BeginningWithATargetCallsItsOperation) {
  // The finish callback receives the selector as plain text, so one method can serve any selector
  // and the test can check that it comes back unchanged.
  struct Target : platform::Object, PLWSessionFetcherFinishTarget {
    std::string selector;
    std::optional<Bytes> data;
    bool called = false;
    void fetcherDidFinish(const std::string& s, QVTx_PLWSessionFetcher*, const std::optional<Bytes>& d,
                          const std::optional<Error>&) override {
      selector = s;
      data = d;
      // Set last, so the other two fields are filled once the pump sees it.
      called = true;
    }
  };
  server_->setResponse("/t", {.status = 200, .body = "target"});
  auto target = Ref<Target>(new Target());
  auto f = fetcher("/t");
  f->beginFetchWithDelegate(target, "fetcher:finishedWithData:error:");
  ASSERT_TRUE(pumpUntil([&] { return target->called; }, 10));
  EXPECT_EQ(target->selector, "fetcher:finishedWithData:error:");
  EXPECT_EQ(target->data->toString(), "target");
}

// Makes the test authority the one added trusted root for the length of a test. The trust set is
// static, so it is emptied before and after; otherwise certificates would leak between tests.
class FetcherTLSTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    certs_ = testing_support::TestCertificates::shared();
    // A fatal failure here makes the framework skip the test body, so the tests can use certs_
    // without a null check.
    ASSERT_TRUE(certs_) << "the openssl command could not make test certificates";
    platform::ServerTrust::removeAllSystemTrustedCertificates();
    ASSERT_TRUE(platform::ServerTrust::addSystemTrustedCertificate(Bytes::fromString(certs_->caCertificatePEM())));
  }
  void TearDown() override {
    platform::ServerTrust::removeAllSystemTrustedCertificates();
    FetcherTest::TearDown();
  }
  // Returns null if the server cannot start, which callers must assert on. The caller owns the
  // server and has to keep it alive through the fetch.
  std::unique_ptr<LoopbackHTTPServer> serve(const std::string& cert, const std::string& key) {
    LoopbackHTTPServer::Options options;
    options.tls = LoopbackHTTPServer::TLSOptions{cert, key, 0};
    auto server = LoopbackHTTPServer::start(options);
    if (server) server->setResponse("/", {.status = 200, .body = "secret page"});
    return server;
  }
  // Borrowed from shared() and not freed here; null until SetUp has run.
  const testing_support::TestCertificates* certs_ = nullptr;
};

TEST_F(FetcherTLSTest, TheFetcherTrustsOnlyAVerifiedChainAndHost) {
  struct Case {
    std::string cert, key;
    bool trusted;
  };
  // The host asked for is localhost in all three cases and only the certificate changes, so a
  // failure is down to the certificate.
  for (const Case& c : std::vector<Case>{{certs_->trustedCertificateFile, certs_->trustedKeyFile, true},
                                         {certs_->mismatchedCertificateFile, certs_->mismatchedKeyFile, false},
                                         {certs_->untrustedCertificateFile, certs_->untrustedKeyFile, false}}) {
    auto server = serve(c.cert, c.key);
    ASSERT_TRUE(server);
    auto f = QVTx_PLWSessionFetcher::fetcherWithURLString(server->urlStringWithHost("localhost", "/"));
    // There is no configuration until the fetch begins. The fetcher then makes one itself, with
    // TLS 1.2 as the minimum.
    EXPECT_EQ(f->configuration(), nullptr);
    auto outcome = run(f);
    EXPECT_EQ(f->configuration()->TLSMinimumSupportedProtocol(), platform::TLSProtocolVersion::TLS12);
    if (c.trusted) {
      EXPECT_FALSE(outcome->error) << outcome->error->description();
      EXPECT_EQ(outcome->data->toString(), "secret page");
    } else {
      ASSERT_TRUE(outcome->error) << c.cert;
      EXPECT_EQ(outcome->error->domain(), platform::kURLErrorDomain);
      // No request was counted, so the connection was refused before any HTTP was sent, not after
      // the page had been served.
      EXPECT_EQ(server->requestCount(), 0u);
    }
  }
}

TEST_F(FetcherTLSTest, AChallengeBlockJudgesInsteadAndAGivenConfigurationKeepsItsMinimum) {
  auto server = serve(certs_->untrustedCertificateFile, certs_->untrustedKeyFile);
  ASSERT_TRUE(server);
  auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  // Deliberately unlike the TLS 1.2 the fetcher picks for itself, so finding it unchanged at the
  // end shows that a given configuration is left alone.
  configuration->setTLSMinimumSupportedProtocol(platform::TLSProtocolVersion::TLS10);
  auto f = QVTx_PLWSessionFetcher::fetcherWithRequest(
      platform::URLRequest::requestWithURL(platform::URL::URLWithString(server->urlStringWithHost("localhost", "/"))),
      configuration);
  std::vector<std::string> methods;
  // The block's answer replaces the fetcher's own check: this certificate fails in the test above
  // and is accepted here. Capturing f by reference adds no owning count, so the block does not
  // keep its own fetcher alive.
  f->setChallengeBlock([&](QVTx_PLWSessionFetcher* fetcher, const Ref<platform::URLAuthenticationChallenge>& challenge,
                           std::function<void(Disposition, Ref<platform::URLCredential>)> done) {
    EXPECT_EQ(fetcher, f.get());
    methods.push_back(challenge->protectionSpace()->authenticationMethod());
    done(Disposition::UseCredential,
         platform::URLCredential::credentialForTrust(challenge->protectionSpace()->serverTrust()));
  });
  auto outcome = run(f);
  EXPECT_FALSE(outcome->error);
  // Exactly one challenge, for server trust, reaches the block in the whole fetch.
  EXPECT_EQ(methods, std::vector<std::string>{platform::kURLAuthenticationMethodServerTrust});
  EXPECT_EQ(f->configuration()->TLSMinimumSupportedProtocol(), platform::TLSProtocolVersion::TLS10);
}

}  // namespace
}  // namespace transport_testing

/*
 * Drives a session fetcher against an HTTP server on the loopback interface and checks both what
 * the caller is told and what the server received. Most tests script a response on the fixture's
 * server, build a fetcher for that path, and then either run it to its end or begin it and stop or
 * wait by hand. Observers, authorizers and destinations are set before the begin, so that they
 * cover the whole fetch. Completions go to the main queue unless a test picks another, so the
 * tests pump the main run loop where a plain sleep would hold the callbacks back.
 */
#include "transport/session_fetcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "testing/console_capture.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"
#include "transport/session_fetcher_test_support.h"

namespace transport_testing {
namespace {

// Reads in binary, so bytes compare exactly. A file that cannot be opened gives an empty string,
// which a comparison with expected contents then reports.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the contents of an existing file but creates no directories. The stream is a temporary,
// so the file is flushed and closed before the function returns and can be read at once.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Signs with a bearer token and answers at once; a refresh switches tokens.
class SigningAuthorizer : public PLWFetcherAuthorizationProtocol, public PLWFetcherAuthorizationPrimeForRefresh {
 public:
  std::string token = "first";
  std::string refreshedToken = "second";
  // The answer is independent of the token: primeForRefresh switches to refreshedToken even when
  // this is false.
  bool refreshAnswer = true;
  // While this is set, authorizeRequest leaves the request unsigned and hands the error to the
  // delegate instead.
  std::optional<Error> failWith;
  // Atomic, so a test can read the counts whichever thread the fetcher calls the authorizer on.
  std::atomic<int> authorizations{0}, refreshes{0}, stops{0};

  void authorizeRequest(const Ref<platform::URLRequest>& request, const Ref<platform::Object>& delegate,
                        const std::string& selector) override {
    EXPECT_EQ(selector, kFetcherAuthorizerDidFinishSelector);
    authorizations++;
    // The joined string is a temporary that lives to the end of this statement, so the view stays
    // valid for the whole call.
    if (!failWith) request->setValue(std::string_view("Bearer " + token), "Authorization");
    // Reports back before authorizeRequest returns, so the fetcher must cope with its delegate
    // being called from inside its own call. An unset failWith means success.
    dynamic_cast<PLWFetcherAuthorizationDelegate*>(delegate.get())->authorizer(this, request, failWith);
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const Ref<platform::URLRequest>&) override { stops++; }
  bool isAuthorizingRequest(const Ref<platform::URLRequest>&) override { return false; }
  // Goes by the presence of the header alone: an outdated token counts as authorized too, and a
  // null request does not.
  bool isAuthorizedRequest(const Ref<platform::URLRequest>& request) override {
    return request && request->valueForHTTPHeaderField("Authorization").has_value();
  }
  std::string userEmail() override { return "someone@example.com"; }
  bool primeForRefresh() override {
    refreshes++;
    token = refreshedToken;
    return refreshAnswer;
  }
};

TEST_F(FetcherTest, AGetDeliversTheBodyOnTheMainQueueBetweenStartedAndStoppedNotifications) {
  server_->setResponse("/hello", {.status = 200, .body = "hi there"});
  auto f = fetcher("/hello");
  // Has to exist before the fetch begins, or the Started notification would be missed.
  NotificationLog log(f.get());
  auto outcome = run(f);
  ASSERT_TRUE(outcome->data);
  EXPECT_EQ(outcome->data->toString(), "hi there");
  EXPECT_FALSE(outcome->error);
  EXPECT_TRUE(outcome->onMainThread);
  EXPECT_EQ(f->statusCode(), 200);
  EXPECT_FALSE(f->isFetching());
  // The completion handler may run before its notification is posted, so run() returning does not
  // mean that all three names are in. Waiting for the third keeps the comparison below from racing
  // with it.
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() >= 3; }, 5));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"Started", "Stopped", "CompletionInvoked"}));
  EXPECT_TRUE(log.allOnMainThread());
  // Data, no error: the notification carries just the data.
  auto info = log.completionUserInfo();
  EXPECT_EQ(info.count(QVTx_kPLWSessionFetcherCompletionErrorKey), 0u);
  ASSERT_TRUE(info.count(QVTx_kPLWSessionFetcherCompletionDataKey));
  EXPECT_EQ(info[QVTx_kPLWSessionFetcherCompletionDataKey].data()->toString(), "hi there");
  // The held background task ended with the fetch.
  EXPECT_EQ(f->backgroundTaskIdentifier(), platform::kInvalidBackgroundTask);
}

// Each row sends one request and compares it with what the server saw. Only a GET is rewritten:
// with the body \"payload\" it arrives as POST, while a PUT with the same body stays PUT and a GET
// without a body stays GET.
TEST_F(FetcherTest, ABodyTurnsAGetIntoAPostAndTheOverrideHeaderStays) {
  struct Case {
    std::string method;
    std::optional<std::string> override;
    std::optional<std::string> body;
    std::string sentMethod;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, "payload", "POST"},
      {"GET", "GET", "payload", "POST"},
      {"GET", std::nullopt, std::nullopt, "GET"},
      {"PUT", std::nullopt, "payload", "PUT"},
  };
  server_->setResponse("/m", {.status = 200, .body = "ok"});
  for (const auto& c : cases) {
    // The log of requests is emptied for each row, so the count of 1 and the index 0 below refer
    // to this row alone.
    server_->clearRequests();
    auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString(server_->urlString("/m")));
    request->setHTTPMethod(c.method);
    if (c.override) request->setValue(std::string_view(*c.override), "X-HTTP-Method-Override");
    auto f = QVTx_PLWSessionFetcher::fetcherWithRequest(request);
    // These fetchers are not built by the fixture's helper, so the permission for loopback hosts
    // has to be given here.
    f->setAllowLocalhostRequest(true);
    if (c.body) f->setBodyData(Bytes::fromString(*c.body));
    auto outcome = run(f);
    EXPECT_FALSE(outcome->error) << c.method;
    ASSERT_EQ(server_->requestCount(), 1u);
    auto sent = server_->requests().at(0);
    EXPECT_EQ(sent.method, c.sentMethod);
    EXPECT_EQ(sent.body, c.body.value_or(""));
    // Both sides are optional, so a row without an override also proves that the fetcher added no
    // such header.
    EXPECT_EQ(sent.header("X-HTTP-Method-Override"), c.override);
  }
}

// The rows sit on both sides of the limit: 299 is still a success and 300 is already a failure.
// Each side also has an empty body, because the two treat it differently.
TEST_F(FetcherTest, StatusesOf300AndAboveFailWithTheBodyInDataAndError) {
  struct Case {
    int status;
    std::string body;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{200, "fine", false}, {299, "", false}, {300, "", true}, {404, "0123456789", true}}) {
    server_->setResponse("/s", {.status = c.status, .body = c.body});
    auto outcome = run(fetcher("/s"));
    if (!c.fails) {
      EXPECT_FALSE(outcome->error) << c.status;
      // Holds for the 299 row as well: a success with an empty body delivers empty data, not
      // missing data.
      ASSERT_TRUE(outcome->data);
      EXPECT_EQ(outcome->data->toString(), c.body);
      continue;
    }
    ASSERT_TRUE(outcome->error) << c.status;
    EXPECT_EQ(outcome->error->domain(), QVTx_kPLWSessionFetcherStatusDomain);
    EXPECT_EQ(outcome->error->code(), c.status);
    if (c.body.empty()) {
      // A failure with an empty body gives no data at all, and the error carries no entry for it
      // either.
      EXPECT_FALSE(outcome->data);
      EXPECT_TRUE(outcome->error->userInfo().empty());
    } else {
      ASSERT_TRUE(outcome->data);
      EXPECT_EQ(outcome->data->toString(), c.body);
      // The caller gets the body twice, as data and inside the error, so code that only passes the
      // error on still has the server's text.
      EXPECT_EQ(outcome->error->userInfo().at(QVTx_kPLWSessionFetcherStatusDataKey), platform::Value(Bytes::fromString(c.body)));
    }
  }
}

// Covers the two ways to permit a plain http request: the localhost flag and the list of allowed
// schemes. SetUp has turned arbitrary loads on, which leaves the decision to the fetcher.
TEST_F(FetcherTest, PlainRequestsGoOutOnlyToWhatTheCallerAllowedWhenArbitraryLoadsAreOn) {
  server_->setResponse("/p", {.status = 200, .body = "ok"});
  struct Case {
    std::string host;
    bool allowLocalhost;
    std::optional<std::vector<std::string>> schemes;
    bool refused;
  };
  // The first two rows show that loopback hosts get no exemption by themselves. \"LocalHost\" and
  // \"HTTP\" show that host and scheme are matched without regard to case, and the last row that a
  // listed scheme is enough without the localhost flag.
  const std::vector<Case> cases = {
      {"127.0.0.1", false, std::nullopt, true},
      {"localhost", false, std::nullopt, true},
      {"127.0.0.1", true, std::nullopt, false},
      {"LocalHost", true, std::nullopt, false},
      {"127.0.0.1", false, std::vector<std::string>{"HTTP"}, false},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the single expected console line cannot come from an earlier
    // refusal.
    testing_support::ConsoleCapture console;
    auto f = QVTx_PLWSessionFetcher::fetcherWithURLString(server_->urlStringWithHost(c.host, "/p"));
    f->setAllowLocalhostRequest(c.allowLocalhost);
    f->setAllowedInsecureSchemes(c.schemes);
    auto outcome = run(f);
    if (c.refused) {
      ASSERT_TRUE(outcome->error) << c.host;
      EXPECT_EQ(outcome->error->domain(), QVTx_kPLWSessionFetcherErrorDomain);
      EXPECT_EQ(outcome->error->code(), kPLWSessionFetcherErrorInsecureRequest);
      // The failing URL is reported exactly as it was given, with its host and port.
      EXPECT_EQ(outcome->error->userInfo().at(platform::kURLErrorFailingURLStringErrorKey),
                platform::Value(server_->urlStringWithHost(c.host, "/p")));
      EXPECT_EQ(console.lines(), (std::vector<std::string>{"Insecure fetch disallowed for " +
                                                           server_->urlStringWithHost(c.host, "/p")}));
    } else {
      // The streamed part is evaluated only if the expectation fails, that is when there is an
      // error, so reading the error there is valid.
      EXPECT_FALSE(outcome->error) << c.host << " " << outcome->error->description();
    }
  }
  // An https URL written in capitals is not refused by the scheme rule
  // (nothing listens there, so the connection itself fails).
  auto tls = QVTx_PLWSessionFetcher::fetcherWithURLString("HTTPS://127.0.0.1:1/x");
  auto outcome = run(tls);
  ASSERT_TRUE(outcome->error);
  // The domain tells the two failures apart: a refusal by the fetcher would carry its own error
  // domain, not the URL loading one.
  EXPECT_EQ(outcome->error->domain(), platform::kURLErrorDomain);
}

TEST_F(FetcherTest, WithoutArbitraryLoadsTheFetcherLeavesTransportSecurityToThePlatform) {
  // Replaces the bundle that SetUp installed. It has to happen before the fetch begins, since the
  // rule is applied then.
  allowArbitraryLoads(false);
  server_->setResponse("/p", {.status = 200, .body = "ok"});
  // The fixture's helper allows localhost, so the fetcher's own rule has nothing to object to and
  // the error must come from the platform.
  auto outcome = run(fetcherFor(server_->urlString("/p")));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(outcome->error->code(), platform::kURLErrorAppTransportSecurityRequiresSecureConnection);
}

TEST_F(FetcherTest, TheAuthorizerSignsBeforeTheRequestLeavesAndItsErrorStopsTheFetch) {
  server_->setResponse("/a", {.status = 200, .body = "ok"});
  // The test keeps its own reference, because the fetcher lets go of the authorizer when it ends.
  // That keeps the counters readable and lets the second fetch use the same object.
  auto authorizer = Ref<SigningAuthorizer>(new SigningAuthorizer());
  auto f = fetcher("/a");
  f->setAuthorizer(authorizer);
  auto outcome = run(f);
  EXPECT_FALSE(outcome->error);
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(server_->requests().at(0).header("Authorization"), "Bearer first");
  EXPECT_EQ(authorizer->authorizations.load(), 1);
  // The fetcher tells the authorizer to stop even after a fetch that succeeded.
  EXPECT_EQ(authorizer->stops.load(), 1);
  EXPECT_FALSE(f->authorizer());

  // From here on the authorizer reports this error instead of signing. The server's count stays at
  // the 1 of the first fetch, which proves that the second request was never sent.
  authorizer->failWith = Error("com.example.auth", 7);
  auto refused = fetcher("/a");
  refused->setAuthorizer(authorizer);
  outcome = run(refused);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain(), "com.example.auth");
  EXPECT_FALSE(outcome->data);
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(FetcherTest, TheStubAuthorizerHoldsTheFetchUntilItIsStopped) {
  server_->setResponse("/a", {.status = 200, .body = "ok"});
  auto f = fetcher("/a");
  f->setAuthorizer(QVTStubAuthProvider::provider());
  NotificationLog log(f.get());
  auto outcome = begin(f);
  // The condition is never true, so this pumps for the full 0.1 seconds. The tests use this form
  // to give something unwanted the time to happen before they check that it did not.
  pumpUntil([] { return false; }, 0.1);
  EXPECT_TRUE(f->isFetching());
  // The fetch counts as running although no task exists yet: the task is made only after the
  // authorizer has answered.
  EXPECT_FALSE(f->sessionTask());
  f->stopFetching();
  pumpUntil([] { return false; }, 0.1);
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(server_->requestCount(), 0u);
  // A fetch stopped while it waits for authorization posts neither Started nor Stopped, as it
  // never got as far as starting.
  EXPECT_TRUE(log.names().empty());
  EXPECT_TRUE(f->waitForCompletionWithTimeout(1));
}

// Uses the same authorizer that holds back an http fetch in the test above. If it were asked here,
// the fetch would hang and run() would report the timeout.
TEST_F(FetcherTest, ADataURLSkipsTheSchemeRulesAndTheAuthorizer) {
  auto f = QVTx_PLWSessionFetcher::fetcherWithURLString("data:,hello");
  f->setAuthorizer(QVTStubAuthProvider::provider());
  std::vector<std::string> openDuring;
  recordBackgroundTasksAtResponse(f, &openDuring);
  auto outcome = run(f);
  EXPECT_FALSE(outcome->error);
  ASSERT_TRUE(outcome->data);
  EXPECT_EQ(outcome->data->toString(), "hello");
  // The task is looked up among all open ones, so other background tasks of the process do not
  // disturb the check.
  EXPECT_NE(std::find(openDuring.begin(), openDuring.end(), "PLWSessionFetcher"), openDuring.end());
}

TEST_F(FetcherTest, RedirectsKeepTheFetchersHeadersOnTheSameOriginAndDropCredentialsElsewhere) {
  // A second server listens on another port, which makes it another origin even though both run on
  // this machine.
  auto other = LoopbackHTTPServer::start();
  ASSERT_TRUE(other);
  other->setResponse("/dest", {.status = 200, .body = "there"});
  server_->setResponse("/dest", {.status = 200, .body = "here"});
  server_->setResponse("/away", LoopbackHTTPServer::redirect(302, other->urlStringWithHost("localhost", "/dest")));
  server_->setResponse("/near", LoopbackHTTPServer::redirect(307, server_->urlString("/dest")));
  // Sets two credential headers and one ordinary one, so each redirect shows which of them
  // survive.
  auto make = [&](const std::string& path) {
    auto f = fetcher(path);
    f->setRequestValue("Bearer secret", "Authorization");
    f->setRequestValue("a=1", "Cookie");
    f->setRequestValue("kept", "X-Custom");
    return f;
  };

  auto near = make("/near");
  auto outcome = run(near);
  EXPECT_EQ(outcome->data->toString(), "here");
  // The server has by now seen /near and then /dest. The last entry is the request made after the
  // redirect.
  auto hop = server_->requests().back();
  EXPECT_EQ(hop.path, "/dest");
  EXPECT_EQ(hop.header("Authorization"), "Bearer secret");
  EXPECT_EQ(hop.header("X-Custom"), "kept");

  auto away = make("/away");
  outcome = run(away);
  EXPECT_EQ(outcome->data->toString(), "there");
  ASSERT_EQ(other->requestCount(), 1u);
  auto moved = other->requests().at(0);
  EXPECT_FALSE(moved.header("Authorization"));
  EXPECT_FALSE(moved.header("Cookie"));
  EXPECT_EQ(moved.header("X-Custom"), "kept");
  // The fetcher's own request follows the redirect too, so a caller who reads it sees where the
  // body came from.
  EXPECT_EQ(away->mutableRequest()->URL()->host(), "localhost");
}

TEST_F(FetcherTest, ARedirectKeepsHttpsAndRefusesAfterAStop) {
  // The fetcher answers the session itself: drive its redirect rule directly.
  auto f = QVTx_PLWSessionFetcher::fetcherWithURLString("https://a.example/one");
  auto response = platform::HTTPURLResponse::responseWithURL(platform::URL::URLWithString("https://a.example/one"), 302,
                                                             "HTTP/1.1", {});
  struct Case {
    std::string from, proposed, expected;
  };
  // The scheme may rise from http to https but not fall: the first row turns a proposed http back
  // into https. Any other change keeps the scheme of the current request, so ftp becomes http in
  // the last row. Host and path are taken from the proposal.
  for (const Case& c : std::vector<Case>{{"https://a.example/one", "http://a.example/two", "https://a.example/two"},
                                         {"http://a.example/one", "https://a.example/two", "https://a.example/two"},
                                         {"http://a.example/one", "ftp://a.example/two", "http://a.example/two"}}) {
    // The rule compares with the fetcher's current request, so each row has to put its own
    // starting URL in place first.
    f->setRequest(platform::URLRequest::requestWithURL(platform::URL::URLWithString(c.from)));
    Ref<platform::URLRequest> answer;
    f->willPerformHTTPRedirection(nullptr, nullptr, response,
                                  platform::URLRequest::requestWithURL(platform::URL::URLWithString(c.proposed)),
                                  [&](Ref<platform::URLRequest> r) { answer = r; });
    // Checked straight after the call, so the handler must have been answered before the method
    // returned.
    ASSERT_TRUE(answer) << c.proposed;
    EXPECT_EQ(answer->URL()->absoluteString(), c.expected);
  }
  f->stopFetching();
  bool called = false;
  // Starts out non-null, so that finding it null afterwards proves the handler was given null.
  // After a stop the handler must still be called, because the session waits for its answer.
  Ref<platform::URLRequest> answer = platform::URLRequest::requestWithURL(platform::URL::URLWithString("https://x.example/"));
  f->willPerformHTTPRedirection(nullptr, nullptr, response, answer, [&](Ref<platform::URLRequest> r) {
    called = true;
    answer = r;
  });
  EXPECT_TRUE(called);
  EXPECT_FALSE(answer);
}

TEST_F(FetcherTest, ASecondBeginWhileTheTaskRunsFailsAndTheFirstStillEnds) {
  // The delay of 0.3 seconds keeps the first task running while the second begin is made.
  server_->setResponse("/slow", {.status = 200, .body = "late", .delayBeforeHeaders = 0.3});
  auto f = fetcher("/slow");
  auto first = begin(f);
  auto second = begin(f);
  ASSERT_TRUE(pumpUntil([&] { return second->done; }, 5));
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->error->domain(), QVTx_kPLWSessionFetcherErrorDomain);
  EXPECT_EQ(second->error->code(), kPLWSessionFetcherErrorDownloadFailed);
  // The callbacks were released with the failure: the first never hears.
  pumpUntil([] { return false; }, 0.6);
  // The 0.6 seconds pumped above are twice the server's delay, so the first response has had the
  // time to arrive.
  EXPECT_FALSE(first->done);
  f->stopFetching();
}

TEST_F(FetcherTest, CallbacksRunOnTheCallbackQueue) {
  server_->setResponse("/q", {.status = 200, .body = "queued"});
  auto f = fetcher("/q");
  f->setCallbackQueue(platform::DispatchQueue::serial("com.example.fetcher.callbacks"));
  // Off the main queue altogether, so the wait below may simply sleep.
  f->setSessionDelegateQueue(platform::DispatchQueue::serial("com.example.fetcher.delegate"));
  // Uses begin() and not run(), since pumping the main loop here would hide a callback that
  // depends on it.
  auto outcome = begin(f);
  ASSERT_TRUE(f->waitForCompletionWithTimeout(10));
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->queueLabel, "com.example.fetcher.callbacks");
  EXPECT_EQ(outcome->data->toString(), "queued");
}

TEST_F(FetcherTest, ADownloadReplacesTheDestinationOnlyWhenTheStatusIsGood) {
  testing_support::ScopedTempDir dir;
  // Lies two levels below the temporary directory, so the target is more than a plain file name in
  // an existing folder.
  const std::string destination = dir.file("nested/dir/file.bin");
  server_->setResponse("/good", {.status = 200, .body = "new contents"});
  server_->setResponse("/bad", {.status = 500, .body = "server trouble"});

  auto good = fetcher("/good");
  good->setDestinationFileURL(platform::URL::fileURLWithPath(destination));
  auto outcome = run(good);
  EXPECT_FALSE(outcome->error);
  // The body went to the file, so a download that succeeds hands over neither data nor an error.
  EXPECT_FALSE(outcome->data);
  EXPECT_EQ(readFile(destination), "new contents");

  // Puts known contents in place, so that finding them again after the 500 shows that the error
  // body did not reach the destination.
  writeFile(destination, "old contents");
  auto bad = fetcher("/bad");
  bad->setDestinationFileURL(platform::URL::fileURLWithPath(destination));
  outcome = run(bad);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain(), QVTx_kPLWSessionFetcherStatusDomain);
  EXPECT_EQ(outcome->error->code(), 500);
  EXPECT_EQ(readFile(destination), "old contents");
}

TEST_F(FetcherTest, AStopBeforeTheResponseNeverCompletesAndPostsStoppedOnce) {
  server_->setResponse("/never", {.status = 200, .body = "late", .delayBeforeHeaders = 5});
  auto f = fetcher("/never");
  NotificationLog log(f.get());
  auto outcome = begin(f);
  // Makes sure the request is really on its way. An earlier stop would test a fetch that had not
  // reached the server.
  ASSERT_TRUE(server_->waitForRequestCount(1, 5));
  f->stopFetching();
  // The wait succeeds because nothing is pending after a stop, not because the completion ran. The
  // check of done below keeps the two apart.
  EXPECT_TRUE(f->waitForCompletionWithTimeout(5));
  // Leaves time for a late completion or a second Stopped to show up before the log is compared.
  pumpUntil([] { return false; }, 0.2);
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"Started", "Stopped"}));
  EXPECT_FALSE(f->isFetching());
  EXPECT_TRUE(f->userStoppedFetching());
}

TEST_F(FetcherTest, AnOwnedSessionIsInvalidatedOnceItsCancelledTaskHasCompleted) {
  server_->setResponse("/never", {.status = 200, .delayBeforeHeaders = 5});
  auto f = fetcher("/never");
  begin(f);
  ASSERT_TRUE(server_->waitForRequestCount(1, 5));
  // This reference keeps the session alive after the fetcher has dropped it, so its invalidation
  // can still be observed.
  Ref<platform::URLSession> session = f->session();
  ASSERT_TRUE(session);
  f->stopFetching();
  EXPECT_FALSE(f->session());
  // Invalidation is not immediate: the cancelled task has to complete first, which takes some
  // turns of the main loop.
  EXPECT_TRUE(pumpUntil([&] { return session->isInvalidated(); }, 5));

  // A finished fetch lets its session go at once.
  server_->setResponse("/now", {.status = 200, .body = "ok"});
  auto g = fetcher("/now");
  auto outcome = begin(g);
  Ref<platform::URLSession> own;
  // The condition also samples the session on each pass and keeps the first one it sees, because
  // the fetcher no longer has it once the fetch is done.
  ASSERT_TRUE(pumpUntil([&] {
    if (!own) own = g->session();
    return outcome->done;
  }, 10));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->isInvalidated());
  EXPECT_FALSE(g->session());
}

// Before anything has run the main loop there is no main thread to deliver
// callbacks of the main queue. The process's first thread, waiting, becomes
// it; another thread does not take the loop over and only waits.
TEST_F(FetcherTest, AWaitOnTheFirstThreadBeforeAnyLoopRanDeliversOnIt) {
  server_->setResponse("/first", {.status = 200, .body = "hello"});
  // Whether a main loop has run is a fact about the whole process, which earlier tests have
  // already changed, so this needs a new one. The child reports through stderr, and the anchored
  // pattern compares the complete line.
  QVT_EXPECT_IN_FRESH_PROCESS("^other thread: done 0 main 0; first thread: done 1 main 1 hello$", {
    auto f = fetcher("/first");
    auto outcome = begin(f);
    bool otherDone = true, otherMain = true;
    std::thread([&] {
      // Expected to run out after 0.3 seconds with nothing delivered. Both flags start as true, so
      // the zeros in the pattern can only come from this thread.
      otherDone = f->waitForCompletionWithTimeout(0.3);
      otherMain = platform::isMainThread();
    }).join();
    const bool done = f->waitForCompletionWithTimeout(10);
    std::fprintf(stderr, "other thread: done %d main %d; first thread: done %d main %d %s", otherDone, otherMain, done,
                 outcome->onMainThread, outcome->data ? outcome->data->toString().c_str() : "-");
  });
}

TEST_F(FetcherTest, WaitingAnswersAtOnceWhenNeverBegunAndNoWhenTheTimeIsUp) {
  // The time limit is 0 here and in the second wait below, so the answer depends only on whether a
  // fetch is pending.
  EXPECT_TRUE(fetcher("/x")->waitForCompletionWithTimeout(0));
  server_->setResponse("/never", {.status = 200, .delayBeforeHeaders = 5});
  auto f = fetcher("/never");
  begin(f);
  EXPECT_FALSE(f->waitForCompletionWithTimeout(0));
  // Ends the fetch now, as the server would otherwise keep it open for 5 seconds.
  f->stopFetching();
}

TEST_F(FetcherTest, TheBodyLengthComesFromTheBodyDataOrFile) {
  testing_support::ScopedTempDir dir;
  writeFile(dir.file("body"), "12345");
  auto f = fetcher("/x");
  // -1 stands for no body, which keeps it distinct from a body of length 0.
  EXPECT_EQ(f->bodyLength(), -1);
  f->setBodyData(Bytes::fromString("abc"));
  EXPECT_EQ(f->bodyLength(), 3);
  auto g = fetcher("/x");
  g->setBodyFileURL(platform::URL::fileURLWithPath(dir.file("body")));
  EXPECT_EQ(g->bodyLength(), 5);

  // A missing body file fails the begin with the file system's error.
  testing_support::ConsoleCapture console;
  auto h = fetcher("/x");
  h->setBodyFileURL(platform::URL::fileURLWithPath(dir.file("missing")));
  auto outcome = run(h);
  ASSERT_TRUE(outcome->error);
  // The message contains a line break but still counts as one entry of the capture.
  ASSERT_EQ(console.lines().size(), 1u);
  // Searching backwards from position 0 makes this a test for a prefix. The text after it comes
  // from the file system and is left open.
  EXPECT_EQ(console.lines()[0].rfind("Body file is unreachable: " + dir.file("missing") + "\n  ", 0), 0u);
}

TEST_F(FetcherTest, PropertiesAndCookieMethods) {
  auto f = fetcher("/x");
  f->setProperty("v", "k");
  // Setting null on an absent key must store nothing: the size below is 2, for \"k\" and
  // \"other\", and would be 3 if the null were kept.
  f->setProperty(platform::Value(), "missing");
  f->addPropertiesFromDictionary({{"other", 2}});
  EXPECT_EQ(f->propertyForKey("k"), platform::Value("v"));
  EXPECT_EQ(f->properties()->size(), 2u);
  // On a key that exists, null removes the value.
  f->setProperty(platform::Value(), "k");
  EXPECT_TRUE(f->propertyForKey("k").isNull());

  f->setCookieStorageMethod(3);
  auto privateStore = f->cookieStorage();
  EXPECT_TRUE(platform::dynamicCast<QVTx_PLWSessionCookieStorage>(privateStore));
  // The store belongs to this fetcher and is not the static one that fetchers share, so its
  // cookies stay apart.
  EXPECT_NE(privateStore, Ref<platform::HTTPCookieStorage>(QVTx_PLWSessionFetcher::staticCookieStorage()));
  // Has to follow the step above: this value leaves the current store as it is, so the same object
  // is expected back.
  f->setCookieStorageMethod(1);
  EXPECT_EQ(f->cookieStorage(), privateStore);
  f->setCookieStorageMethod(2);
  EXPECT_EQ(f->cookieStorage(), platform::HTTPCookieStorage::sharedHTTPCookieStorage());
  f->setCookieStorageMethod(7);
  EXPECT_FALSE(f->cookieStorage());
}

TEST_F(FetcherTest, DescriptionNamesTheURLOrWhatStandsInForIt) {
  auto f = fetcher("/d");
  EXPECT_NE(f->description().find("(" + server_->urlString("/d") + ")"), std::string::npos);
  // With no URL to show, a fetcher made from resume data puts a fixed text in the parentheses.
  EXPECT_NE(QVTx_PLWSessionFetcher::fetcherWithDownloadResumeData(Bytes::fromString("r"))->description().find(
                "(<download resume data>)"),
            std::string::npos);
  // Only the start is compared, since the address after 0x differs from run to run. A null request
  // must still give a description.
  EXPECT_EQ(QVTx_PLWSessionFetcher::fetcherWithRequest(nullptr)->description().rfind("QVTx_PLWSessionFetcher 0x", 0), 0u);
}

}  // namespace
}  // namespace transport_testing

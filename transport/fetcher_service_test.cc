/*
 * Exercises the fetcher service from the outside: how many fetchers per host may run, which
 * settings new fetchers receive, how long a shared session lives, and what the delegate dispatcher
 * and the mock service answer. The throttling tests replace the network with held fetches that end
 * only when answered, whereas the session tests talk to the local test server of the base fixture.
 * Callbacks arrive asynchronously, so a test starts a fetch, pumps until a condition holds, and
 * only then checks the service's lists. Tests of idle time also move a test clock, and must see
 * the idle period begin before they advance it.
 */
#include "transport/fetcher_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "platform/notification_center.h"
#include "platform/time_source.h"
#include "platform/url_error.h"
#include "transport/session_fetcher_test_support.h"
#include "transport/user_agent.h"

namespace {

using namespace transport_testing;
using Service = QVTx_PLWSessionFetcherService;
using Dispatcher = QVTx_PLWSessionFetcherSessionDelegateDispatcher;

// A test block that holds every simulated fetch open until the test answers
// it, so that fetchers stay "running" for as long as a test needs.
struct HeldFetches {
  // Guards the list below, since the block may be called on a different thread from the one on
  // which the test counts and answers.
  std::mutex mutex;
  // Entries are appended as fetches start and are never removed, so an index stays valid after its
  // fetch was answered and the size is the total ever started, not the number still open. The
  // fetcher pointers own nothing and serve only for identity checks.
  std::vector<std::pair<QVTx_PLWSessionFetcher*, QVTx_PLWSessionFetcher::TestResponse>> held;

  // The returned block captures this object by pointer, so the object must outlive any fetch the
  // service can still start through it.
  QVTx_PLWSessionFetcher::TestBlock block() {
    return [this](QVTx_PLWSessionFetcher* fetcher, QVTx_PLWSessionFetcher::TestResponse respond) {
      std::lock_guard<std::mutex> lock(mutex);
      held.emplace_back(fetcher, std::move(respond));
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
  QVTx_PLWSessionFetcher* fetcherAt(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return held.at(i).first;
  }
  // Ends the i-th started fetch with status 200 and the body "ok". An index beyond the list makes
  // at() throw.
  void answer(std::size_t i) {
    QVTx_PLWSessionFetcher::TestResponse respond;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The response is copied out under the lock but called after it is released. Ending one
      // fetch can let the service start a waiting one, which enters the block above and takes the
      // same mutex; std::mutex is not recursive, so calling with the lock held could deadlock.
      respond = held.at(i).second;
    }
    respond(platform::HTTPURLResponse::responseWithURL(platform::URL::URLWithString("http://a.test/"), 200, "HTTP/1.1", {}),
            Bytes::fromString("ok"), std::nullopt);
  }
};

// GoogleTest builds a new fixture for each test, so each starts with its own service and no limit,
// time-out or reuse setting carries over from another.
class FetcherServiceTest : public FetcherTest {
 protected:
  Ref<Service> service_ = Service::service();
};

// ---- Throttling ----

TEST_F(FetcherServiceTest, TheEleventhFetcherToAHostWaitsAndPrioritiesPickTheNext) {
  HeldFetches fetches;
  service_->setTestBlock(fetches.block());
  service_->setAllowedInsecureSchemes(std::vector<std::string>{"http"});
  std::vector<Ref<QVTx_PLWSessionFetcher>> fetchers;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // Creates and begins a fetcher at once, keeping both vectors in the same order. The priority is
  // set before the fetch begins because that is when the service decides whether to delay it.
  // Indices 0 to 9 are the first ten, 10 is "late", 11 and 12 the urgent pair, 13 the other host.
  auto add = [&](const std::string& url, std::int64_t priority) {
    auto fetcher = service_->fetcherWithURLString(url);
    fetcher->setServicePriority(priority);
    fetchers.push_back(fetcher);
    outcomes.push_back(begin(fetcher));
  };
  for (int i = 0; i < 10; ++i) add("http://a.test/" + std::to_string(i), 0);
  add("http://a.test/late", 5);
  add("http://a.test/urgent-first", 1);
  add("http://a.test/urgent-second", 1);
  add("http://b.test/other-host", 0);

  // Ten fetchers run on a.test and one on b.test, which makes 11; "late" and the two urgent ones
  // wait, which makes 3; together 14.
  EXPECT_EQ(service_->numberOfRunningFetchers(), 11u);
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 3u);
  EXPECT_EQ(service_->numberOfFetchers(), 14u);
  EXPECT_EQ(fetches.count(), 11u);  // ten on a.test and the one on b.test
  EXPECT_TRUE(service_->isDelayingFetcher(fetchers[10].get()));
  EXPECT_FALSE(service_->isDelayingFetcher(fetchers[0].get()));
  EXPECT_FALSE(service_->isDelayingFetcher(fetchers[13].get()));
  EXPECT_EQ(service_->delayedFetchersByHost().at("a.test").size(), 3u);
  EXPECT_EQ(service_->runningFetchersByHost().at("b.test").size(), 1u);

  // A fetcher of a background session neither waits nor counts.
  auto background = QVTx_PLWSessionFetcher::fetcherWithURLString("http://a.test/background");
  background->setUsingBackgroundSession(true);
  // The service is asked directly and no fetch is begun, so the number of held fetches stays at
  // 11. A positive answer still records the fetcher under its host.
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(background.get()));
  EXPECT_EQ(background->serviceHost(), std::optional<std::string>("a.test"));
  // Asking again changes nothing.
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(background.get()));
  // The background fetcher is listed once beside the ten ordinary ones, despite being asked about
  // twice. It is listed but does not use up a place under the limit, which the next start below
  // depends on.
  EXPECT_EQ(service_->runningFetchersByHost().at("a.test").size(), 11u);

  // Stopping a delayed fetcher starts nothing.
  fetchers[10]->stopFetching();
  // Only the urgent pair is left waiting. No running slot was freed, so neither of them may start.
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 2u);
  EXPECT_EQ(fetches.count(), 11u);

  // One running fetcher finishes: the lowest priority value, delayed first, starts.
  fetches.answer(0);
  ASSERT_TRUE(pumpUntil([&] { return outcomes[0]->done && fetches.count() == 12; }));
  // Held index 11 is the twelfth fetch to start. Both urgent fetchers have priority value 1, so
  // the one delayed earlier wins the tie.
  EXPECT_EQ(fetches.fetcherAt(11), fetchers[11].get());
  EXPECT_FALSE(service_->isDelayingFetcher(fetchers[11].get()));
  EXPECT_TRUE(service_->isDelayingFetcher(fetchers[12].get()));
  EXPECT_EQ(outcomes[0]->data, Bytes::fromString("ok"));

  // A limit of 0 lets every waiting fetcher go at the next stop.
  service_->setMaxRunningFetchersPerHost(0);
  fetches.answer(1);
  ASSERT_TRUE(pumpUntil([&] { return fetches.count() == 13; }));
  EXPECT_EQ(service_->numberOfDelayedFetchers(), 0u);
  // The host's entry is removed once its last waiting fetcher leaves, rather than staying behind
  // with an empty list.
  EXPECT_FALSE(service_->delayedFetchersByHost().count("a.test"));

  // This fetcher was registered by hand and never fetched, so no completion will report its end;
  // the service has to be told.
  service_->fetcherDidStop(background.get());
  service_->stopAllFetchers();
}

TEST_F(FetcherServiceTest, StopAllEmptiesTheListsAndSilencesEarlierFetches) {
  HeldFetches fetches;
  service_->setTestBlock(fetches.block());
  service_->setAllowedInsecureSchemes(std::vector<std::string>{"http"});
  std::vector<Ref<QVTx_PLWSessionFetcher>> fetchers;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // With twelve fetchers on one host, ten run and two wait, so stopping has to clear both lists.
  for (int i = 0; i < 12; ++i) {
    fetchers.push_back(service_->fetcherWithURLString("http://a.test/" + std::to_string(i)));
    outcomes.push_back(begin(fetchers.back()));
  }
  // Issued fetchers include the waiting ones, hence 12 and not 10.
  EXPECT_EQ(service_->issuedFetchers()->size(), 12u);
  // The match is on the whole URL: all twelve share the host, yet only one is returned.
  EXPECT_EQ(service_->issuedFetchersWithRequestURL(platform::URL::URLWithString("http://a.test/3"))->size(), 1u);

  EXPECT_FALSE(service_->stoppedAllFetchersDate());
  service_->stopAllFetchers();
  EXPECT_TRUE(service_->stoppedAllFetchersDate());
  EXPECT_TRUE(service_->runningFetchersByHost().empty());
  EXPECT_TRUE(service_->delayedFetchersByHost().empty());
  // Having no fetchers is reported as an absent value, not as an empty vector.
  EXPECT_EQ(service_->issuedFetchers(), std::nullopt);

  // These answers come after the stop, as late replies would. None may reach a completion handler,
  // which the zero call counts below verify.
  for (std::size_t i = 0; i < fetches.count(); ++i) fetches.answer(i);
  EXPECT_TRUE(service_->waitForCompletionOfAllFetchersWithTimeout(5));
  for (const auto& fetcher : fetchers) EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(5));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->calls, 0);
  EXPECT_EQ(fetches.count(), 10u);  // the delayed ones never began
}

TEST_F(FetcherServiceTest, IdleAndHostlessQueries) {
  EXPECT_EQ(service_->issuedFetchers(), std::nullopt);
  // A lookup that finds nothing also gives an absent value, whether or not the URL has a host.
  EXPECT_EQ(service_->issuedFetchersWithRequestURL(platform::URL::URLWithString("http://a.test/")), std::nullopt);
  EXPECT_EQ(service_->issuedFetchersWithRequestURL(platform::URL::URLWithString("data:,x")), std::nullopt);
  // A host-less URL is never throttled or recorded.
  auto fetcher = QVTx_PLWSessionFetcher::fetcherWithURLString("data:,x");
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(fetcher.get()));
  // The fetcher may begin, but it gets no service host, so there is nothing to undo when it ends.
  EXPECT_EQ(fetcher->serviceHost(), std::nullopt);
  EXPECT_EQ(service_->numberOfFetchers(), 0u);
  // A file URL counts as "localhost".
  auto file = QVTx_PLWSessionFetcher::fetcherWithURLString("file:///tmp/x");
  EXPECT_TRUE(service_->fetcherShouldBeginFetching(file.get()));
  EXPECT_EQ(file->serviceHost(), std::optional<std::string>("localhost"));
  // Reporting the stop removes the fetcher from the running list and also clears the host stored
  // on the fetcher itself.
  service_->fetcherDidStop(file.get());
  EXPECT_EQ(service_->numberOfFetchers(), 0u);
  EXPECT_EQ(file->serviceHost(), std::nullopt);
}

// ---- Settings handed to fetchers ----

TEST_F(FetcherServiceTest, FetchersTakeTheServiceSettings) {
  auto queue = platform::DispatchQueue::serial("service-test.callbacks");
  // The settings are all made before the fetcher is created, so the checks below show what
  // creation hands over.
  service_->setCallbackQueue(queue);
  service_->setAllowLocalhostRequest(true);
  service_->setRetryEnabled(true);
  service_->setMaxRetryInterval(30);
  service_->setProperties(platform::Dictionary{{"k", "v"}});
  service_->setUserAgent("ServiceAgent/1");
  service_->setAllowedInsecureSchemes(std::vector<std::string>{"http"});

  auto fetcher = service_->fetcherWithURLString("http://a.test/");
  EXPECT_EQ(fetcher->callbackQueue(), queue);
  EXPECT_EQ(fetcher->sessionDelegateQueue(), service_->sessionDelegateQueue());
  EXPECT_EQ(service_->sessionDelegateQueue()->label(), "com.quenlo.PLWSessionFetcher.NSURLSessionDelegateQueue");
  EXPECT_TRUE(fetcher->allowLocalhostRequest());
  EXPECT_TRUE(fetcher->isRetryEnabled());
  EXPECT_EQ(fetcher->maxRetryInterval(), 30);
  EXPECT_EQ(fetcher->propertyForKey("k"), platform::Value("v"));
  EXPECT_EQ(fetcher->service().get(), service_.get());
  EXPECT_EQ(fetcher->mutableRequest()->valueForHTTPHeaderField("User-Agent"), "ServiceAgent/1");
  EXPECT_EQ(fetcher->allowedInsecureSchemes(), (std::vector<std::string>{"http"}));

  // A request's own agent stays.
  auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString("http://a.test/"));
  // The service's agent only fills a gap: a header already on the request takes precedence.
  request->setValue("Own/2", "User-Agent");
  EXPECT_EQ(service_->fetcherWithRequest(request)->mutableRequest()->valueForHTTPHeaderField("User-Agent"), "Own/2");

  // Setting null does not leave the service without a callback queue; it goes back to the main
  // queue.
  service_->setCallbackQueue(nullptr);
  EXPECT_EQ(service_->callbackQueue(), platform::DispatchQueue::main());
  // The default agent is the standard one.
  EXPECT_EQ(Service::service()->userAgent(), QVTx_PLWFetcherStandardUserAgentString(nullptr));
}

// ---- The shared session ----

TEST_F(FetcherServiceTest, FetchersShareOneSessionAndItsConnections) {
  server_->setResponse("/a", {.body = "alpha"});
  server_->setResponse("/b", {.body = "beta"});
  service_->setAllowLocalhostRequest(true);
  // Two at once on a fresh service: exactly one session is made.
  auto first = service_->fetcherWithURLString(server_->urlString("/a"));
  auto second = service_->fetcherWithURLString(server_->urlString("/b"));
  // Both fetches begin before anything is pumped, so the second asks for a session while the first
  // may still be making it.
  auto a = begin(first);
  auto b = begin(second);
  ASSERT_TRUE(pumpUntil([&] { return a->done && b->done; }));
  EXPECT_EQ(a->data, Bytes::fromString("alpha"));
  EXPECT_EQ(b->data, Bytes::fromString("beta"));
  // Checked first because two null sessions would also compare equal on the next line.
  ASSERT_TRUE(first->session());
  EXPECT_EQ(first->session(), second->session());
  EXPECT_EQ(service_->session(), first->session());
  EXPECT_TRUE(service_->reuseSession());

  // One after the other on the shared session: the connection is reused.
  server_->clearRequests();
  // The count is taken as a baseline rather than assumed, since the two simultaneous fetches may
  // have opened more than one connection.
  const int connections = server_->connectionCount();
  auto third = run(service_->fetcherWithURLString(server_->urlString("/a")));
  EXPECT_EQ(third->data, Bytes::fromString("alpha"));
  EXPECT_EQ(server_->connectionCount(), connections);

  // Without reuse every fetcher has a session, and a connection, of its own.
  service_->setReuseSession(false);
  // Switching reuse off drops the service's session and delegate immediately, not at the next
  // fetch.
  EXPECT_EQ(service_->session(), nullptr);
  EXPECT_EQ(service_->sessionDelegate(), nullptr);
  auto own = service_->fetcherWithURLString(server_->urlString("/a"));
  run(own);
  EXPECT_NE(own->session(), first->session());
  EXPECT_EQ(server_->connectionCount(), connections + 1);
}

TEST_F(FetcherServiceTest, SwitchingReuseOffWhileASessionIsMadeBlocksNoLaterFetch) {
  server_->setResponse("/a", {.body = "alpha"});
  service_->setAllowLocalhostRequest(true);
  Ref<Service> service = service_;
  // The configuration block runs after the fetcher was told to make the
  // shared session and before it asks for the session's delegate.
  service_->setConfigurationBlock(
      [service](QVTx_PLWSessionFetcher*, const Ref<platform::URLSessionConfiguration>&) { service->setReuseSession(false); });
  run(service_->fetcherWithURLString(server_->urlString("/a")));
  // The block holds a reference to the service that stores it, so clearing it breaks that cycle.
  // It also keeps the later fetch from switching reuse off again.
  service_->setConfigurationBlock(nullptr);
  service_->setReuseSession(true);

  auto later = service_->fetcherWithURLString(server_->urlString("/a"));
  auto begun = std::make_shared<std::atomic<bool>>(false);
  // Beginning the fetch could block for good if the semaphore were still taken, so it runs on its
  // own thread while the test waits with a limit. The thread is detached, as joining it would hang
  // too, and it captures shared values because it may outlive the test body.
  std::thread([later, begun] {
    later->beginFetchWithCompletionHandler([](std::optional<Bytes>, std::optional<Error>) {});
    begun->store(true);
  }).detach();
  ASSERT_TRUE(pumpUntil([&] { return begun->load(); }, 10)) << "the creation semaphore was never handed back";
  EXPECT_TRUE(later->waitForCompletionWithTimeout(10));
}

TEST_F(FetcherServiceTest, AnIdleSessionIsDiscardedAfterTheTimeout) {
  // The clock exists before the first fetch so that the idle timer is already measured by it.
  platform::TestTimeSource clock;
  server_->setResponse("/a", {.body = "alpha"});
  service_->setAllowLocalhostRequest(true);
  auto fetcher = service_->fetcherWithURLString(server_->urlString("/a"));
  run(fetcher);
  ASSERT_TRUE(fetcher->waitForCompletionWithTimeout(5));
  Ref<platform::URLSession> session = service_->session();
  ASSERT_TRUE(session);
  auto dispatcher = platform::dynamicCast<Dispatcher>(service_->sessionDelegate());
  ASSERT_TRUE(dispatcher);
  // The idle timer is set only after the fetch has ended. Advancing the clock earlier would move
  // time before the idle period began, and the 59 seconds below would prove nothing.
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(dispatcher->discardTimer()); }, 5));
  EXPECT_EQ(dispatcher->discardTimer()->tolerance(), 6.0);

  clock.advance(59);
  // The condition is never true, so this simply pumps for 0.05 seconds, giving a timer that fired
  // too early the chance to show itself.
  pumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(service_->session(), session);

  // Total idle time is now 61 seconds; the session survived 59, so the time-out lies between the
  // two.
  clock.advance(2);
  ASSERT_TRUE(pumpUntil([&] { return service_->session() == nullptr; }, 5));
  EXPECT_NE(service_->sessionDelegate(), dispatcher);
  // Discarding an idle session does not turn sharing off: a later fetch gets a new shared session.
  EXPECT_TRUE(service_->reuseSession());
  EXPECT_EQ(dispatcher->session(), nullptr);

  // With the time-out at 0 a session stays however long it idles.
  service_->setUnusedSessionTimeout(0);
  run(service_->fetcherWithURLString(server_->urlString("/a")));
  session = service_->session();
  ASSERT_TRUE(session);
  clock.advance(3600);
  pumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(service_->session(), session);
  // With no time-out in force, an explicit reset is what ends the session.
  service_->resetSession();
  EXPECT_EQ(service_->session(), nullptr);
}

// The idle time counts from the end of the last fetch, not the first: a
// session used again meanwhile outlives the first idle spell's timer.
TEST_F(FetcherServiceTest, AnIdleSessionIsDiscardedOnlyAFullTimeOutAfterItsLastFetch) {
  platform::TestTimeSource clock;
  server_->setResponse("/a", {.body = "alpha"});
  service_->setAllowLocalhostRequest(true);
  run(service_->fetcherWithURLString(server_->urlString("/a")));
  Ref<platform::URLSession> session = service_->session();
  ASSERT_TRUE(session);
  auto dispatcher = platform::dynamicCast<Dispatcher>(service_->sessionDelegate());
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(dispatcher->discardTimer()); }, 5));

  // Timeline in seconds: the first idle period starts at 0, the second fetch runs at 30, the check
  // at 61 is 31 after that fetch, and the last step to 91 is 61 after it.
  clock.advance(30);
  run(service_->fetcherWithURLString(server_->urlString("/a")));
  EXPECT_EQ(service_->session(), session);
  // The service hears that a fetch stopped after its completion has run; the
  // idle spell starts then, so the clock moves on only once it has.
  ASSERT_TRUE(pumpUntil([&] { return service_->numberOfFetchers() == 0; }, 5));
  clock.advance(31);  // the first spell's time-out has passed, the second's has not
  pumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(service_->session(), session);
  clock.advance(30);
  ASSERT_TRUE(pumpUntil([&] { return service_->session() == nullptr; }, 5));
  EXPECT_NE(service_->sessionDelegate(), dispatcher);
}

// ---- The dispatcher ----

TEST_F(FetcherServiceTest, DispatcherAnswersSafelyForTasksWithoutAFetcher) {
  auto dispatcher = Dispatcher::initWithParentService(service_.get(), 60);
  EXPECT_TRUE(std::regex_match(
      dispatcher->description(),
      std::regex("QVTx_PLWSessionFetcherSessionDelegateDispatcher 0x[0-9a-f]+ <no session> <no tasks>")));
  // The handlers write to this list and it is read without pumping, so each must be called before
  // its dispatcher method returns. The exact comparison also catches a handler called twice or not
  // at all; a session waits for such an answer before its task goes on.
  std::vector<std::string> answers;
  dispatcher->willPerformHTTPRedirection(nullptr, nullptr, nullptr, nullptr, [&](Ref<platform::URLRequest> r) {
    answers.push_back(r ? "redirect" : "no redirect");
  });
  dispatcher->didReceiveResponse(nullptr, nullptr, nullptr, [&](platform::URLSessionResponseDisposition d) {
    answers.push_back(d == platform::URLSessionResponseDisposition::Cancel ? "cancel" : "allow");
  });
  dispatcher->didReceiveChallenge(nullptr, nullptr, nullptr,
                                  [&](platform::URLSessionAuthChallengeDisposition d, Ref<platform::URLCredential>) {
                                    answers.push_back(
                                        d == platform::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge
                                            ? "cancel challenge"
                                            : "other");
                                  });
  dispatcher->needNewBodyStream(nullptr, nullptr, [&](Ref<platform::InputStream> s) {
    answers.push_back(s ? "stream" : "no stream");
  });
  dispatcher->willCacheResponse(nullptr, nullptr, nullptr, [&](Ref<platform::CachedURLResponse> c) {
    answers.push_back(c ? "cache" : "no cache");
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"no redirect", "cancel", "cancel challenge", "no stream", "no cache"}));
}

TEST_F(FetcherServiceTest, AnInvalidSessionCompletesItsTasksAsCancelled) {
  // The five-second delay keeps the task in flight while the session is declared invalid.
  server_->setResponse("/slow", {.body = "late", .delayBeforeHeaders = 5});
  service_->setAllowLocalhostRequest(true);
  auto fetcher = service_->fetcherWithURLString(server_->urlString("/slow"));
  auto outcome = begin(fetcher);
  // Waiting until the server has seen the request ensures that a task exists and is under way.
  ASSERT_TRUE(server_->waitForRequestCount(1, 5));
  // Session, dispatcher and task are held here because the service and the fetcher may let go of
  // them on invalidation, while the checks afterwards still need them.
  Ref<platform::URLSession> session = service_->session();
  ASSERT_TRUE(session);
  auto dispatcher = platform::dynamicCast<Dispatcher>(service_->sessionDelegate());
  Ref<platform::URLSessionTask> task = fetcher->sessionTask();
  ASSERT_TRUE(dispatcher->fetcherForTask(task.get()));

  // Atomic because the notification may be delivered on the delegate queue while the test thread
  // polls the value.
  std::atomic<int> posted{0};
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kPLWSessionFetcherServiceSessionBecameInvalidNotification, service_.get(), nullptr,
      [&](const platform::Notification& note) {
        // Counts only notifications that carry this very session in their user info.
        if (note.userInfo.at(QVTx_kPLWSessionFetcherServiceSessionKey).object() == session) posted++;
      });
  // As the session would report it, on the delegate queue.
  service_->sessionDelegateQueue()->async([dispatcher, session] { dispatcher->didBecomeInvalidWithError(session, std::nullopt); });
  ASSERT_TRUE(pumpUntil([&] { return outcome->done && posted.load() > 0; }));
  EXPECT_EQ(outcome->error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(outcome->error->code(), platform::kURLErrorCancelled);
  EXPECT_EQ(posted.load(), 1);
  EXPECT_EQ(dispatcher->session(), nullptr);
  // The dispatcher must forget the task as well as complete it, otherwise a late callback would
  // still find the fetcher.
  EXPECT_EQ(dispatcher->fetcherForTask(task.get()), nullptr);
  // The invalidation was only simulated, so the real task may still be waiting for the slow reply;
  // cancelling ends it.
  task->cancel();
}

// ---- The mock service ----

TEST_F(FetcherServiceTest, MockServiceAnswersWithoutTheNetwork) {
  // The status is not passed to the mock but follows from its arguments: data without an error
  // gives 200, an error gives 500.
  struct Case {
    std::optional<Bytes> data;
    std::optional<Error> error;
    int status;
  } cases[] = {
      {Bytes::fromString("faked"), std::nullopt, 200},
      {std::nullopt, Error(platform::kURLErrorDomain, platform::kURLErrorNotConnectedToInternet), 500},
  };
  for (const Case& c : cases) {
    auto mock = Service::mockFetcherServiceWithFakedData(c.data, c.error);
    // The URL points at the running test server on purpose: a request that slipped past the mock
    // would be counted there and fail the final check.
    auto fetcher = mock->fetcherWithURLString(server_->urlString("/never"));
    auto outcome = run(fetcher);
    EXPECT_EQ(fetcher->statusCode(), c.status);
    EXPECT_EQ(outcome->data, c.data);
    // Fatal on a mismatch, because the error is dereferenced below whenever the case expects one.
    ASSERT_EQ(outcome->error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(outcome->error->code(), c.error->code());
    }
    EXPECT_TRUE(mock->waitForCompletionOfAllFetchersWithTimeout(5));
  }
  EXPECT_EQ(server_->requestCount(), 0u);
}

}  // namespace

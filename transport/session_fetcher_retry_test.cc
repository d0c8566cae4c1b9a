#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "platform/time_source.h"
#include "transport/session_fetcher.h"
#include "transport/session_fetcher_test_support.h"

namespace transport_testing {
namespace {

class RetryTest : public FetcherTest {
 protected:
  // Runs the fetch to its end, moving the test clock over each retry wait;
  // answers the waits in order.
  std::vector<double> runThroughRetries(const Ref<QVTx_PLWSessionFetcher>& f, const std::shared_ptr<Outcome>& outcome,
                                        std::size_t maxWaits = 12) {
    std::vector<double> waits;
    while (waits.size() < maxWaits) {
      EXPECT_TRUE(pumpUntil([&] { return outcome->done || f->retryTimer(); }, 10));
      if (outcome->done || !f->retryTimer()) break;
      Ref<platform::Timer> timer = f->retryTimer();
      waits.push_back(timer->timeInterval());
      EXPECT_EQ(timer->tolerance(), 1.0);
      time_.advance(timer->timeInterval());
      EXPECT_TRUE(pumpUntil([&] { return outcome->done || f->retryTimer() != timer; }, 10));
    }
    EXPECT_TRUE(pumpUntil([&] { return outcome->done; }, 10));
    return waits;
  }

  platform::TestTimeSource time_;
};

TEST_F(RetryTest, A503BacksOffExponentiallyUpToTheMaximumAndReportsTheRetries) {
  server_->setResponse("/busy", {.status = 503, .body = "busy"});
  auto f = fetcher("/busy");
  f->setRetryEnabled(true);
  f->setMinRetryInterval(1.0);
  NotificationLog log(f.get());
  auto outcome = begin(f);
  auto waits = runThroughRetries(f, outcome);
  // The next wait would be the 60 s maximum itself: the fetcher gives up.
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(f->maxRetryInterval(), 60.0);
  EXPECT_EQ(server_->requestCount(), 7u);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code(), 503);
  EXPECT_EQ(outcome->data->toString(), "busy");
  const auto& info = outcome->error->userInfo();
  EXPECT_EQ(info.at(QVTx_kPLWSessionFetcherNumberOfRetriesDoneKey), platform::Value(6));
  EXPECT_NEAR(*info.at(QVTx_kPLWSessionFetcherElapsedIntervalWithRetriesKey).doubleValue(), 63.0, 0.5);
  EXPECT_EQ(info.at(QVTx_kPLWSessionFetcherStatusDataKey), platform::Value(Bytes::fromString("busy")));
  EXPECT_EQ(f->retryCount(), 6u);

  ASSERT_TRUE(pumpUntil([&] { return !log.names().empty() && log.names().back() == "CompletionInvoked"; }, 5));
  auto names = log.names();
  std::vector<std::string> oneRetry{"Started", "Stopped", "RetryDelayStarted", "RetryDelayStopped"};
  EXPECT_TRUE(std::equal(oneRetry.begin(), oneRetry.end(), names.begin()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Started"), 7);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Stopped"), 7);
  EXPECT_EQ(std::count(names.begin(), names.end(), "RetryDelayStarted"), 6);
}

TEST_F(RetryTest, RetryAfterIsHonouredOnlyInsideTheTotalTimeLimit) {
  // Always "come back in 120 s": each wait is held to the 60 s maximum, and
  // retries stop once three maximums have passed since the first request.
  server_->setResponse("/later", {.status = 503, .headers = {{"Retry-After", "120"}}});
  auto f = fetcher("/later");
  f->setRetryEnabled(true);
  auto outcome = begin(f);
  auto waits = runThroughRetries(f, outcome);
  EXPECT_EQ(waits, (std::vector<double>{60, 60, 60, 60}));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code(), 503);
}

std::string httpDate(double secondsSince1970) {
  std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm parts;
  gmtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST_F(RetryTest, RetryAfterGivesItsOwnWaitWithoutTheMinimum) {
  const double now = platform::timeNow(platform::TimeBase::Wall);
  struct Case {
    std::string header;
    double wait;
  };
  for (const Case& c : std::vector<Case>{{"Thu, 01 Jan 2015 00:00:00 GMT", 0},
                                         {httpDate(now + 30), 30},
                                         {"7", 7},
                                         {"3 seconds", 3},
                                         {"soon", 0}}) {
    std::atomic<int> calls{0};
    server_->setHandler("/ra", [&](const testing_support::HTTPRequestRecord&) {
      return calls++ == 0 ? HTTPResponseScript{.status = 503, .headers = {{"Retry-After", c.header}}}
                          : HTTPResponseScript{.status = 200, .body = "ok"};
    });
    auto f = fetcher("/ra");
    f->setRetryEnabled(true);
    auto outcome = begin(f);
    auto waits = runThroughRetries(f, outcome);
    ASSERT_EQ(waits.size(), 1u) << c.header;
    EXPECT_NEAR(waits[0], c.wait, 1.0) << c.header;
    EXPECT_FALSE(outcome->error) << c.header;
  }
}

TEST_F(RetryTest, A401RefreshesTheAuthorizerOnceEvenWithRetryOff) {
  struct Refreshing : PLWFetcherAuthorizationProtocol, PLWFetcherAuthorizationPrimeForRefresh {
    std::string token = "stale";
    std::atomic<int> refreshes{0};
    void authorizeRequest(const Ref<platform::URLRequest>& request, const Ref<platform::Object>& delegate,
                          const std::string&) override {
      request->setValue(std::string_view("Bearer " + token), "Authorization");
      dynamic_cast<PLWFetcherAuthorizationDelegate*>(delegate.get())->authorizer(this, request, std::nullopt);
    }
    void stopAuthorization() override {}
    void stopAuthorizationForRequest(const Ref<platform::URLRequest>&) override {}
    bool isAuthorizingRequest(const Ref<platform::URLRequest>&) override { return false; }
    bool isAuthorizedRequest(const Ref<platform::URLRequest>& r) override {
      return r->valueForHTTPHeaderField("Authorization").has_value();
    }
    std::string userEmail() override { return ""; }
    bool primeForRefresh() override {
      refreshes++;
      token = "fresh";
      return true;
    }
  };
  for (bool serverAcceptsFresh : {true, false}) {
    server_->clearRequests();
    server_->setHandler("/auth", [&](const testing_support::HTTPRequestRecord& r) {
      bool ok = serverAcceptsFresh && r.header("Authorization") == "Bearer fresh";
      return ok ? HTTPResponseScript{.status = 200, .body = "in"} : HTTPResponseScript{.status = 401, .body = "no"};
    });
    auto authorizer = Ref<Refreshing>(new Refreshing());
    auto f = fetcher("/auth");
    f->setAuthorizer(authorizer);
    auto outcome = begin(f);
    auto waits = runThroughRetries(f, outcome);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], f->minRetryInterval());
    EXPECT_EQ(authorizer->refreshes.load(), 1);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer fresh");
    if (serverAcceptsFresh) {
      EXPECT_FALSE(outcome->error);
      EXPECT_EQ(outcome->data->toString(), "in");
    } else {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->code(), 401);
      EXPECT_EQ(outcome->error->userInfo().at(QVTx_kPLWSessionFetcherNumberOfRetriesDoneKey), platform::Value(1));
    }
  }
}

TEST_F(RetryTest, TheRetryCallbackDecidesOnlyWhenRetryIsOn) {
  std::atomic<int> calls{0};
  server_->setHandler("/flaky", [&](const testing_support::HTTPRequestRecord&) {
    return calls++ == 0 ? HTTPResponseScript{.status = 500} : HTTPResponseScript{.status = 200, .body = "ok"};
  });
  for (bool enabled : {true, false}) {
    calls = 0;
    std::vector<bool> suggestions;
    std::optional<Error> seen;
    auto f = fetcher("/flaky");
    f->setRetryEnabled(enabled);
    f->setRetryBlock([&](bool suggested, const std::optional<Error>& error, std::function<void(bool)> done) {
      suggestions.push_back(suggested);
      seen = error;
      done(true);
    });
    auto outcome = begin(f);
    auto waits = runThroughRetries(f, outcome);
    if (enabled) {
      EXPECT_EQ(suggestions, std::vector<bool>{false});
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->code(), 500);
      EXPECT_EQ(waits.size(), 1u);
      EXPECT_FALSE(outcome->error);
    } else {
      EXPECT_TRUE(suggestions.empty());
      EXPECT_TRUE(waits.empty());
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->code(), 500);
    }
  }
}

TEST_F(RetryTest, RetryableErrorsAndTheDefaultMaximumsByMethod) {
  auto f = fetcher("/x");
  struct Case {
    std::string domain;
    std::int64_t code;
    bool retryable;
  };
  for (const Case& c : std::vector<Case>{{QVTx_kPLWSessionFetcherStatusDomain, 408, true},
                                         {QVTx_kPLWSessionFetcherStatusDomain, 502, true},
                                         {QVTx_kPLWSessionFetcherStatusDomain, 503, true},
                                         {QVTx_kPLWSessionFetcherStatusDomain, 504, true},
                                         {QVTx_kPLWSessionFetcherStatusDomain, 500, false},
                                         {platform::kURLErrorDomain, platform::kURLErrorTimedOut, true},
                                         {platform::kURLErrorDomain, platform::kURLErrorNetworkConnectionLost, true},
                                         {platform::kURLErrorDomain, platform::kURLErrorCancelled, false},
                                         {"other", 503, false}}) {
    EXPECT_EQ(f->isRetryError(Error(c.domain, c.code)), c.retryable) << c.domain << " " << c.code;
  }

  server_->setResponse("/m", {.status = 200});
  for (auto [method, maximum] : std::vector<std::pair<std::string, double>>{{"HEAD", 60}, {"PUT", 600}, {"GET", 60}}) {
    auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString(server_->urlString("/m")));
    request->setHTTPMethod(method);
    auto g = QVTx_PLWSessionFetcher::fetcherWithRequest(request);
    g->setAllowLocalhostRequest(true);
    g->setRetryEnabled(true);
    EXPECT_EQ(g->maxRetryInterval(), -1.0);
    EXPECT_EQ(g->retryFactor(), 2.0);
    EXPECT_GE(g->minRetryInterval(), 1.0);
    EXPECT_LT(g->minRetryInterval(), 2.0);
    run(g);
    EXPECT_EQ(g->maxRetryInterval(), maximum) << method;
  }
}

TEST_F(RetryTest, ATimedOutRequestIsRetried) {
  std::atomic<int> calls{0};
  server_->setHandler("/slow", [&](const testing_support::HTTPRequestRecord&) {
    return calls++ == 0 ? HTTPResponseScript{.status = 200, .body = "late", .delayBeforeHeaders = 3}
                        : HTTPResponseScript{.status = 200, .body = "quick"};
  });
  auto request = platform::URLRequest::requestWithURL(platform::URL::URLWithString(server_->urlString("/slow")));
  request->setTimeoutInterval(0.2);
  auto f = QVTx_PLWSessionFetcher::fetcherWithRequest(request);
  f->setAllowLocalhostRequest(true);
  f->setRetryEnabled(true);
  auto outcome = begin(f);
  auto waits = runThroughRetries(f, outcome);
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->data->toString(), "quick");
}

TEST_F(RetryTest, StoppingDuringTheWaitRemovesTheTimerAndNothingFollows) {
  server_->setResponse("/busy", {.status = 503});
  auto f = fetcher("/busy");
  f->setRetryEnabled(true);
  NotificationLog log(f.get());
  auto outcome = begin(f);
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(f->retryTimer()); }, 10));
  f->stopFetching();
  EXPECT_FALSE(f->retryTimer());
  time_.advance(10);
  pumpUntil([] { return false; }, 0.1);
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"Started", "Stopped", "RetryDelayStarted", "RetryDelayStopped"}));
}

}  // namespace
}  // namespace transport_testing

/*
 * Carries a fetch from set-up to a result that a test can inspect. The fixture installs the bundle
 * and starts a new server for each test, its helpers build fetchers that may reach loopback hosts,
 * and begin() or run() collects the completion in an Outcome. The main bundle, the arbitrary loads
 * flag and the static cookie store belong to the whole process, so the fixture resets them around
 * each test. A NotificationLog has to be created before the fetch begins and must outlive its
 * notifications.
 */
#pragma once

// What the fetcher tests share: a loopback server, a main bundle that allows
// plain loads (so the fetcher's own scheme rules apply), fetches run to
// their end by pumping the main run loop, and a notification recorder.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "testing/loopback_http_server.h"
#include "transport/session_fetcher.h"

namespace transport_testing {

using platform::Bytes;
using platform::Error;
using platform::Ref;
using testing_support::HTTPResponseScript;
using testing_support::LoopbackHTTPServer;

// Filled in by the completion handler that begin() installs. Until done is true the other members
// hold only their defaults, so an empty error alone does not mean success.
struct Outcome {
  bool done = false;
  int calls = 0;
  std::optional<Bytes> data;
  std::optional<Error> error;
  std::string queueLabel;
  bool onMainThread = false;
};

inline void allowArbitraryLoads(bool allowed) {
  platform::Dictionary security{{platform::kAllowsArbitraryLoadsKey, allowed}};
  platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
      "/tmp/fetcher-test.app", {{platform::kAppTransportSecurityKey, platform::Value(security)},
                                {platform::kBundleIdentifierKey, "com.example.FetcherTests"}}));
  // Comes after the new bundle is installed, so a flag derived from the previous bundle does not
  // decide the next fetch.
  transport::detail::resetArbitraryLoadsFlagForTesting();
}

// Pumps the main run loop until `condition` holds (at most `seconds`).
inline bool pumpUntil(const std::function<bool()>& condition, double seconds = 10) {
  // The result tells whether the condition came true in time. A condition that is always false
  // turns the call into a pause during which main-queue work still runs.
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

// Returns without pumping. The handler shares ownership of the outcome, so a test may ignore the
// result even if the completion runs later.
inline std::shared_ptr<Outcome> begin(const Ref<QVTx_PLWSessionFetcher>& fetcher) {
  auto outcome = std::make_shared<Outcome>();
  fetcher->beginFetchWithCompletionHandler([outcome](std::optional<Bytes> data, std::optional<Error> error) {
    outcome->calls++;
    outcome->done = true;
    outcome->data = std::move(data);
    outcome->error = std::move(error);
    // Queue and thread can only be observed from inside the handler, so they are noted here for
    // the test to check afterwards.
    outcome->queueLabel = platform::DispatchQueue::currentLabel();
    outcome->onMainThread = platform::isMainThread();
  });
  return outcome;
}

// Begins and pumps until the completion ran.
inline std::shared_ptr<Outcome> run(const Ref<QVTx_PLWSessionFetcher>& fetcher, double seconds = 10) {
  auto outcome = begin(fetcher);
  // Only EXPECT is possible, as ASSERT needs a function that returns void. After a timeout the
  // caller therefore still gets an outcome, with done left false.
  EXPECT_TRUE(pumpUntil([&] { return outcome->done; }, seconds)) << fetcher->description();
  return outcome;
}

// Notes the open application background tasks when the response arrives.
inline void recordBackgroundTasksAtResponse(const Ref<QVTx_PLWSessionFetcher>& fetcher, std::vector<std::string>* names) {
  // The block keeps the bare pointer, so the vector has to live until the response has arrived.
  fetcher->setDidReceiveResponseBlock(
      [names](const Ref<platform::URLResponse>&, std::function<void(platform::URLSessionResponseDisposition)> done) {
        *names = platform::Application::shared()->openBackgroundTaskNames();
        // The task waits for this answer; without it the body would never be delivered.
        done(platform::URLSessionResponseDisposition::Allow);
      });
}

// Records the fetcher notifications of one fetcher, in order, by short name.
class NotificationLog {
 public:
  // The observers capture this object and are limited to the one fetcher, so parallel fetches do
  // not mix into the log.
  explicit NotificationLog(QVTx_PLWSessionFetcher* fetcher) {
    for (const char* name :
         {QVTx_kPLWSessionFetcherStartedNotification, QVTx_kPLWSessionFetcherStoppedNotification,
          QVTx_kPLWSessionFetcherRetryDelayStartedNotification, QVTx_kPLWSessionFetcherRetryDelayStoppedNotification,
          QVTx_kPLWSessionFetcherCompletionInvokedNotification}) {
      tokens_.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
          name, fetcher, nullptr, [this](const platform::Notification& note) {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string shortName = note.name;
            // Cuts the common prefix and then the common ending:
            // kPLWSessionFetcherStartedNotification loses 18 characters at the front and 12 at the
            // back, which leaves Started.
            shortName = shortName.substr(std::string("kPLWSessionFetcher").size());
            shortName = shortName.substr(0, shortName.size() - std::string("Notification").size());
            names_.push_back(shortName);
            // Once a notification has arrived on another thread this stays false, whatever
            // follows.
            onMainThread_ = onMainThread_ && platform::isMainThread();
            if (note.name == QVTx_kPLWSessionFetcherCompletionInvokedNotification) completionUserInfo_ = note.userInfo;
          }));
    }
  }
  // Returns a copy made under the lock, since a notification may arrive on another thread while
  // the test reads.
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  bool allOnMainThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMainThread_;
  }
  platform::Dictionary completionUserInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completionUserInfo_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  // Also true while nothing has been recorded, so it means something only together with a check of
  // the names.
  bool onMainThread_ = true;
  platform::Dictionary completionUserInfo_;
  // Declared last and so destroyed first, while the mutex and the records that the observers use
  // still exist.
  std::vector<Ref<platform::ObserverToken>> tokens_;
};

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    allowArbitraryLoads(true);
    server_ = LoopbackHTTPServer::start();
    // A fatal failure in SetUp makes the framework skip the test body, so tests can use the server
    // without checking it.
    ASSERT_TRUE(server_);
    // This store outlives the single test, so cookies left by an earlier one would otherwise be
    // sent along.
    QVTx_PLWSessionFetcher::staticCookieStorage()->removeAllCookies();
  }
  void TearDown() override {
    // Let queued main-queue work (stopped notifications, invalidations) run.
    pumpUntil([] { return false; }, 0.02);
    // Follows the pump above, so work still queued by the fetch finds the server and the bundle in
    // place.
    server_.reset();
    platform::Bundle::setMainBundle(nullptr);
    transport::detail::resetArbitraryLoadsFlagForTesting();
  }

  Ref<QVTx_PLWSessionFetcher> fetcher(const std::string& path) { return fetcherFor(server_->urlString(path)); }
  // Takes a complete URL, for tests that do not go through a server path. Without the localhost
  // flag the fetcher would refuse the plain http address of the server.
  static Ref<QVTx_PLWSessionFetcher> fetcherFor(const std::string& url) {
    auto fetcher = QVTx_PLWSessionFetcher::fetcherWithURLString(url);
    fetcher->setAllowLocalhostRequest(true);
    return fetcher;
  }

  std::unique_ptr<LoopbackHTTPServer> server_;
};

}  // namespace transport_testing

#pragma once

// QVTx_PLWSessionFetcherService: makes session fetchers that share its
// settings, holds back fetchers beyond a per-host limit, and lets them share
// one URL session whose delegate calls QVTx_PLWSessionFetcherSessionDelegateDispatcher
// routes to the fetcher that owns each task.
//
//   auto service = QVTx_PLWSessionFetcherService::service();
//   service->setUserAgent("MyApp/1.0");
//   auto fetcher = service->fetcherWithURLString("https://example.com/a");
//   fetcher->beginFetchWithCompletionHandler(...);
//
// Throttling: at most maxRunningFetchersPerHost() fetchers (10; 0 means no
// limit) run per host; later ones wait, and when one stops the waiting one
// with the lowest servicePriority() starts (the earliest on ties). Fetchers
// of background sessions neither wait nor count.
//
// Session sharing (reuseSession(), on by default): the first fetcher that
// needs the shared session makes it while the others wait for it; once its
// last task ends, the session is released after unusedSessionTimeout()
// (60 s; 0 keeps it) on a main-run-loop timer.
//
// stopAllFetchers() stops every issued fetcher, and fetches begun at or
// before it call none of their callbacks.
//
// Threading: every method may be called from any thread; the service and
// the dispatcher each guard their state with a lock of their own. The
// dispatcher's delegate calls arrive on the service's delegate queue; its
// discard timer fires on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/run_loop.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"
#include "platform/url_credential.h"
#include "platform/url_request.h"
#include "platform/url_session.h"
#include "platform/value.h"
#include "transport/fetcher_authorization.h"
#include "transport/session_fetcher.h"
#include "transport/session_fetcher_service_protocol.h"

inline constexpr const char* QVTx_kPLWSessionFetcherServiceSessionBecameInvalidNotification =
    "kPLWSessionFetcherServiceSessionBecameInvalidNotification";
inline constexpr const char* QVTx_kPLWSessionFetcherServiceSessionKey = "kPLWSessionFetcherServiceSessionKey";

class QVTx_PLWSessionFetcherService;

class QVTx_PLWSessionFetcherSessionDelegateDispatcher : public platform::Object,
                                                        public platform::URLSessionFullDelegate {
  PLATFORM_OBJECT(QVTx_PLWSessionFetcherSessionDelegateDispatcher, platform::Object)

 public:
  template <class T>
  using Ref = platform::Ref<T>;

  // The only initializer: the dispatcher holds its service weakly.
  static Ref<QVTx_PLWSessionFetcherSessionDelegateDispatcher> initWithParentService(
      QVTx_PLWSessionFetcherService* parentService, double sessionDiscardInterval);
  ~QVTx_PLWSessionFetcherSessionDelegateDispatcher() override;

  Ref<platform::URLSession> session() const;
  void setSession(Ref<platform::URLSession> session);
  double discardInterval() const;
  void setDiscardInterval(double seconds);
  Ref<platform::Timer> discardTimer() const;

  // A null fetcher leaves the map alone.
  void setFetcher(const Ref<QVTx_PLWSessionFetcher>& fetcher, const Ref<platform::URLSessionTask>& task);
  // Forgets every task of the fetcher; an empty map starts the discard timer.
  void removeFetcher(QVTx_PLWSessionFetcher* fetcher);
  Ref<QVTx_PLWSessionFetcher> fetcherForTask(const platform::URLSessionTask* task) const;
  void removeTaskFromMap(const platform::URLSessionTask* task);

  void startSessionUsage();
  // Lets the session finish its tasks and invalidate, and drops it.
  void abandon();

  std::string description() const override;

  // ---- URL-session delegate calls, forwarded to the task's fetcher ----
  // A task without a fetcher gets the answers that end it safely: no
  // redirect, a cancelled response and challenge, no body stream, no cache.

  void willPerformHTTPRedirection(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                                  const Ref<platform::HTTPURLResponse>& response,
                                  const Ref<platform::URLRequest>& newRequest,
                                  std::function<void(Ref<platform::URLRequest>)> completionHandler) override;
  void didReceiveChallenge(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                           const Ref<platform::URLAuthenticationChallenge>& challenge,
                           std::function<void(platform::URLSessionAuthChallengeDisposition, Ref<platform::URLCredential>)>
                               completionHandler) override;
  void needNewBodyStream(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                         std::function<void(Ref<platform::InputStream>)> completionHandler) override;
  void didSendBodyData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                       std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;
  void didCompleteWithError(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                            const std::optional<platform::Error>& error) override;
  void didReceiveResponse(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                          const Ref<platform::URLResponse>& response,
                          std::function<void(platform::URLSessionResponseDisposition)> completionHandler) override;
  void didBecomeDownloadTask(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                             const Ref<platform::URLSessionDownloadTask>& downloadTask) override;
  void didReceiveData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                      const platform::Bytes& data) override;
  void willCacheResponse(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                         const Ref<platform::CachedURLResponse>& proposedResponse,
                         std::function<void(Ref<platform::CachedURLResponse>)> completionHandler) override;
  void didFinishDownloadingToURL(const Ref<platform::URLSession>& session,
                                 const Ref<platform::URLSessionDownloadTask>& downloadTask,
                                 const Ref<platform::URL>& location) override;
  void didWriteData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDownloadTask>& downloadTask,
                    std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didResumeAtOffset(const Ref<platform::URLSession>& session,
                         const Ref<platform::URLSessionDownloadTask>& downloadTask, std::int64_t fileOffset,
                         std::int64_t expectedTotalBytes) override;
  void didBecomeInvalidWithError(const Ref<platform::URLSession>& session,
                                 const std::optional<platform::Error>& error) override;
  void didFinishEventsForBackgroundURLSession(const Ref<platform::URLSession>&) override {}

 private:
  QVTx_PLWSessionFetcherSessionDelegateDispatcher(QVTx_PLWSessionFetcherService* parentService, double interval);
  void startDiscardTimerLocked() PLATFORM_REQUIRES(mutex_);
  void armDiscardTimerLocked(double seconds) PLATFORM_REQUIRES(mutex_);
  void destroyDiscardTimerLocked() PLATFORM_REQUIRES(mutex_);
  void discardTimerFired(platform::Timer& timer);

  struct Mapping {
    Ref<platform::URLSessionTask> task;
    Ref<QVTx_PLWSessionFetcher> fetcher;
  };

  mutable platform::RecursiveMutex mutex_;
  platform::WeakRef<QVTx_PLWSessionFetcherService> parentService_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLSession> session_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::map<const platform::URLSessionTask*, Mapping>> taskToFetcherMap_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::Timer> discardTimer_ PLATFORM_GUARDED_BY(mutex_);
  double discardInterval_ PLATFORM_GUARDED_BY(mutex_);
  // Since when no task has used the session (timer time); none while in use.
  std::optional<double> idleSince_ PLATFORM_GUARDED_BY(mutex_);
};

class QVTx_PLWSessionFetcherService : public PLWSessionFetcherServiceProtocol {
  PLATFORM_OBJECT(QVTx_PLWSessionFetcherService, PLWSessionFetcherServiceProtocol)

 public:
  template <class T>
  using Ref = platform::Ref<T>;
  using Fetcher = QVTx_PLWSessionFetcher;
  using FetchersByHost = std::map<std::string, std::vector<Ref<Fetcher>>>;
  // Makes a fetcher of some class from a request and a configuration (the
  // class's designated initializer).
  using FetcherClass =
      std::function<Ref<Fetcher>(const Ref<platform::URLRequest>&, const Ref<platform::URLSessionConfiguration>&)>;

  static Ref<QVTx_PLWSessionFetcherService> service();
  ~QVTx_PLWSessionFetcherService() override;

  // ---- Making fetchers (not started) ----

  Ref<Fetcher> fetcherWithRequest(const Ref<platform::URLRequest>& request, const FetcherClass& fetcherClass);
  Ref<Fetcher> fetcherWithRequest(const Ref<platform::URLRequest>& request) override;
  Ref<Fetcher> fetcherWithURL(const Ref<platform::URL>& url);
  Ref<Fetcher> fetcherWithURLString(std::string_view text);

  // ---- What fetchers call ----

  bool fetcherShouldBeginFetching(Fetcher* fetcher) override;
  void fetcherDidCreateSession(Fetcher* fetcher) override;
  void fetcherDidBeginFetching(Fetcher* fetcher) override;
  void fetcherDidStop(Fetcher* fetcher) override;
  bool isDelayingFetcher(Fetcher* fetcher) override;
  Ref<platform::URLSession> session() override;
  // The shared session, or nullptr; when nullptr comes back with reuse on,
  // the caller must make the session and report it (fetcherDidCreateSession)
  // or stop: meanwhile every other caller waits.
  Ref<platform::URLSession> sessionForFetcherCreation() override;
  Ref<platform::Object> sessionDelegate() override;
  std::optional<platform::Date> stoppedAllFetchersDate() override;

  // ---- Issued fetchers ----

  void stopAllFetchers();
  std::size_t numberOfRunningFetchers();
  std::size_t numberOfDelayedFetchers();
  std::size_t numberOfFetchers();
  // Running first; nullopt when there are none.
  std::optional<std::vector<Ref<Fetcher>>> issuedFetchers();
  std::optional<std::vector<Ref<Fetcher>>> issuedFetchersWithRequestURL(const Ref<platform::URL>& url);
  FetchersByHost runningFetchersByHost();
  void setRunningFetchersByHost(FetchersByHost fetchers);
  FetchersByHost delayedFetchersByHost();
  void setDelayedFetchersByHost(FetchersByHost fetchers);

  // ---- The shared session ----

  bool reuseSession() override;
  void setReuseSession(bool reuse) override;
  void resetSession();
  // What the dispatcher's discard timer calls.
  void resetSessionForDispatcherDiscardTimer(platform::Timer* timer);
  double unusedSessionTimeout();
  void setUnusedSessionTimeout(double seconds);

  // ---- Settings copied into each fetcher ----

  Ref<platform::DispatchQueue> callbackQueue() override;
  // nullptr: the main queue.
  void setCallbackQueue(Ref<platform::DispatchQueue> queue) override;
  Ref<platform::DispatchQueue> sessionDelegateQueue();
  // nullptr: the main queue.
  void setSessionDelegateQueue(Ref<platform::DispatchQueue> queue);
  Ref<platform::DispatchQueue> delegateQueue() override { return sessionDelegateQueue(); }

  std::uint64_t maxRunningFetchersPerHost();
  void setMaxRunningFetchersPerHost(std::uint64_t limit);
  Ref<platform::URLSessionConfiguration> configuration();
  void setConfiguration(Ref<platform::URLSessionConfiguration> configuration);
  Fetcher::ConfigurationBlock configurationBlock();
  void setConfigurationBlock(Fetcher::ConfigurationBlock block);
  Ref<platform::HTTPCookieStorage> cookieStorage();
  void setCookieStorage(Ref<platform::HTTPCookieStorage> storage);
  std::optional<std::string> userAgent();
  void setUserAgent(std::optional<std::string> userAgent);
  Fetcher::ChallengeBlock challengeBlock();
  void setChallengeBlock(Fetcher::ChallengeBlock block);
  Ref<platform::URLCredential> credential();
  void setCredential(Ref<platform::URLCredential> credential);
  Ref<platform::URLCredential> proxyCredential();
  void setProxyCredential(Ref<platform::URLCredential> credential);
  std::optional<std::vector<std::string>> allowedInsecureSchemes();
  void setAllowedInsecureSchemes(std::optional<std::vector<std::string>> schemes);
  bool allowLocalhostRequest();
  void setAllowLocalhostRequest(bool allow);
  bool isRetryEnabled();
  void setRetryEnabled(bool enabled);
  Fetcher::RetryBlock retryBlock();
  void setRetryBlock(Fetcher::RetryBlock block);
  double maxRetryInterval();
  void setMaxRetryInterval(double seconds);
  double minRetryInterval();
  void setMinRetryInterval(double seconds);
  std::optional<platform::Dictionary> properties();
  void setProperties(std::optional<platform::Dictionary> properties);
  Fetcher::TestBlock testBlock();
  void setTestBlock(Fetcher::TestBlock block);
  bool skipBackgroundTask();
  void setSkipBackgroundTask(bool skip);
  Ref<PLWFetcherAuthorizationProtocol> authorizer();
  // Tells the old authorizer it has no service and the new one that it has
  // this one (when they take a service).
  void setAuthorizer(Ref<PLWFetcherAuthorizationProtocol> authorizer);
  // Kept for older callers: -1 until set; copied into fetchers when 0 or more.
  std::int64_t cookieStorageMethod();
  void setCookieStorageMethod(std::int64_t method);

  // ---- Test support ----

  // A service whose fetches never leave the process: each one answers with
  // status 500 and the error when one is given, else 200 and the data.
  static Ref<QVTx_PLWSessionFetcherService> mockFetcherServiceWithFakedData(std::optional<platform::Bytes> data,
                                                                            std::optional<platform::Error> error);
  // True when every fetcher finished within `seconds`; a main-thread caller
  // keeps the main run loop turning meanwhile.
  bool waitForCompletionOfAllFetchersWithTimeout(double seconds);

 protected:
  QVTx_PLWSessionFetcherService();

 private:
  // Who holds the creation semaphore after sessionForFetcherCreation
  // answered nullptr: only that fetcher's report (or stop) hands it back.
  struct CreationClaim;

  Ref<QVTx_PLWSessionFetcherSessionDelegateDispatcher> newDispatcher(double interval);
  void abandonDispatcherLocked() PLATFORM_REQUIRES(mutex_);
  // A fresh dispatcher in place of the current one; with a timer, only when
  // that timer is the current dispatcher's discard timer.
  void replaceDispatcherIf(const platform::Timer* firedTimer);
  void releaseCreationClaim(const Fetcher* fetcher);
  static std::optional<std::string> hostForFetcher(Fetcher* fetcher);
  std::size_t runningNonBackgroundCountLocked(const std::string& host) const PLATFORM_REQUIRES(mutex_);

  mutable platform::RecursiveMutex mutex_;
  FetchersByHost delayedFetchersByHost_ PLATFORM_GUARDED_BY(mutex_);
  FetchersByHost runningFetchersByHost_ PLATFORM_GUARDED_BY(mutex_);
  std::uint64_t maxRunningFetchersPerHost_ PLATFORM_GUARDED_BY(mutex_) = 10;
  Ref<QVTx_PLWSessionFetcherSessionDelegateDispatcher> delegateDispatcher_ PLATFORM_GUARDED_BY(mutex_);
  const Ref<platform::DispatchSemaphore> sessionCreationSemaphore_;
  platform::Mutex claimMutex_;
  std::shared_ptr<CreationClaim> creationClaim_ PLATFORM_GUARDED_BY(claimMutex_);
  Ref<platform::DispatchQueue> callbackQueue_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::DispatchQueue> delegateQueue_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::HTTPCookieStorage> cookieStorage_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> userAgent_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLCredential> credential_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLCredential> proxyCredential_ PLATFORM_GUARDED_BY(mutex_);
  std::int64_t cookieStorageMethod_ PLATFORM_GUARDED_BY(mutex_) = -1;
  Ref<PLWFetcherAuthorizationProtocol> authorizer_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::vector<Ref<Fetcher>>> stoppedFetchersToWaitFor_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<platform::Date> stoppedAllFetchersDate_ PLATFORM_GUARDED_BY(mutex_);
  bool allowLocalhostRequest_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool retryEnabled_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool skipBackgroundTask_ PLATFORM_GUARDED_BY(mutex_) = false;
  Ref<platform::URLSessionConfiguration> configuration_ PLATFORM_GUARDED_BY(mutex_);
  Fetcher::ConfigurationBlock configurationBlock_ PLATFORM_GUARDED_BY(mutex_);
  Fetcher::ChallengeBlock challengeBlock_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::vector<std::string>> allowedInsecureSchemes_ PLATFORM_GUARDED_BY(mutex_);
  Fetcher::RetryBlock retryBlock_ PLATFORM_GUARDED_BY(mutex_);
  double maxRetryInterval_ PLATFORM_GUARDED_BY(mutex_) = 0;
  double minRetryInterval_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::optional<platform::Dictionary> properties_ PLATFORM_GUARDED_BY(mutex_);
  double unusedSessionTimeout_ PLATFORM_GUARDED_BY(mutex_) = 60.0;
  Fetcher::TestBlock testBlock_ PLATFORM_GUARDED_BY(mutex_);
};

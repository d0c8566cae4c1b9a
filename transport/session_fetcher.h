#pragma once

// QVTx_PLWSessionFetcher: one HTTP request over the platform's URL sessions,
// whose body or error reaches the caller once.
//
//   auto fetcher = QVTx_PLWSessionFetcher::fetcherWithURLString("https://example.com/x");
//   fetcher->beginFetchWithCompletionHandler([](std::optional<platform::Bytes> data,
//                                               std::optional<platform::Error> error) { ... });
//
// A fetch checks its request (transport security, body file), makes or
// borrows a session (from its service), lets its authorizer sign the
// request, may be held back by its service, and then runs one task. The
// session's delegate calls come back to the fetcher, which answers
// redirects, challenges and responses, buffers the body (or hands it to an
// accumulate-data callback, or stores it as a file) and ends in exactly one
// completion call: data, or an error ("com.quenlo.HTTPStatus" for a status
// of 300 or more), after any retries. A caller that stops the fetch gets no
// completion.
//
// Callbacks: every caller callback runs on the callback queue (the main
// queue unless set) as a member of the callback group, never under the
// fetcher's lock. After stopFetching the callbacks that only inform the
// caller are dropped; those the URL session waits for (redirect, response,
// challenge, cache) and the resume data still run. Notifications (started,
// stopped, retry delay started/stopped, completion invoked) are posted on
// the main thread with the fetcher as object.
//
// Retry: off by default. When on, timeouts, lost connections and the
// statuses 408, 502, 503 and 504 are retried with exponential back-off on a
// main-run-loop timer; a 401 is retried once after the authorizer's refresh
// even with retry off.
//
// Threading: every method may be called from any thread. The fetcher's state
// is guarded by one recursive lock; the accessors that say
// PLATFORM_REQUIRES(mutex_) expect the caller to hold it (lock()). Delegate
// calls arrive on the session delegate queue (the main queue unless set).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/cookie_storage.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/input_stream.h"
#include "platform/ref.h"
#include "platform/run_loop.h"
#include "platform/server_trust.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"
#include "platform/url_credential.h"
#include "platform/url_request.h"
#include "platform/url_response.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"
#include "platform/value.h"
#include "transport/fetcher_authorization.h"
#include "transport/session_cookie_storage.h"
#include "transport/session_fetcher_service_protocol.h"

// ---- Errors, keys and notifications ----

inline constexpr const char* QVTx_kPLWSessionFetcherErrorDomain = "com.quenlo.PLWSessionFetcher";
inline constexpr const char* QVTx_kPLWSessionFetcherStatusDomain = "com.quenlo.HTTPStatus";
inline constexpr const char* QVTx_kPLWSessionFetcherStatusDataKey = "data";
inline constexpr const char* QVTx_kPLWSessionFetcherElapsedIntervalWithRetriesKey =
    "kPLWSessionFetcherElapsedIntervalWithRetriesKey";
inline constexpr const char* QVTx_kPLWSessionFetcherNumberOfRetriesDoneKey = "kPLWSessionFetcherNumberOfRetriesDoneKey";

inline constexpr const char* QVTx_kPLWSessionFetcherStartedNotification = "kPLWSessionFetcherStartedNotification";
inline constexpr const char* QVTx_kPLWSessionFetcherStoppedNotification = "kPLWSessionFetcherStoppedNotification";
inline constexpr const char* QVTx_kPLWSessionFetcherRetryDelayStartedNotification =
    "kPLWSessionFetcherRetryDelayStartedNotification";
inline constexpr const char* QVTx_kPLWSessionFetcherRetryDelayStoppedNotification =
    "kPLWSessionFetcherRetryDelayStoppedNotification";
inline constexpr const char* QVTx_kPLWSessionFetcherCompletionInvokedNotification =
    "kPLWSessionFetcherCompletionInvokedNotification";
inline constexpr const char* QVTx_kPLWSessionFetcherCompletionDataKey = "data";
inline constexpr const char* QVTx_kPLWSessionFetcherCompletionErrorKey = "error";

// The identifiers of the running background sessions, downloads and uploads.
inline constexpr const char* kPLWSessionFetcherBackgroundSessionsDefaultsKey =
    "com.quenlo.QVTx_PLWSessionFetcher.downloads";
inline constexpr const char* kPLWSessionFetcherIdentifierPrefix = "com.quenlo.PLWSessionFetcher";

// Codes of QVTx_kPLWSessionFetcherErrorDomain.
enum : std::int64_t {
  kPLWSessionFetcherErrorDownloadFailed = -1,
  kPLWSessionFetcherErrorBackgroundExpiration = -2,
  kPLWSessionFetcherErrorBackgroundFetchFailed = -3,
  kPLWSessionFetcherErrorInsecureRequest = -5,
  kPLWSessionFetcherErrorTaskCreationFailed = -6,
  kPLWSessionFetcherErrorNoTasksForBackgroundSession = -4,
};

// Does nothing: selectors are not checked here.
void QVTx_PLWSessionFetcherAssertValidSelector(platform::Object* target, const char* selector);

namespace transport {
// An error carried as an object, for notification user info.
class ErrorObject : public platform::Object {
  PLATFORM_OBJECT(ErrorObject, platform::Object)

 public:
  static platform::Ref<ErrorObject> objectWithError(platform::Error error);
  const platform::Error& error() const { return error_; }
  std::string description() const override { return error_.description(); }

 private:
  explicit ErrorObject(platform::Error error) : error_(std::move(error)) {}
  platform::Error error_;
};
}  // namespace transport

class QVTx_PLWSessionFetcher;
class QVTx_PLWSessionUploadFetcher;

// What beginFetchWithDelegate calls on its target: the operation named by
// the selector, with the fetcher, the data and the error.
class PLWSessionFetcherFinishTarget {
 public:
  virtual ~PLWSessionFetcherFinishTarget() = default;
  virtual void fetcherDidFinish(const std::string& selector, QVTx_PLWSessionFetcher* fetcher,
                                const std::optional<platform::Bytes>& data,
                                const std::optional<platform::Error>& error) = 0;
};

class QVTx_PLWSessionFetcher : public platform::Object,
                               public platform::URLSessionFullDelegate,
                               public PLWFetcherAuthorizationDelegate {
  PLATFORM_OBJECT(QVTx_PLWSessionFetcher, platform::Object)

 public:
  using Bytes = platform::Bytes;
  using Error = platform::Error;
  template <class T>
  using Ref = platform::Ref<T>;

  using CompletionHandler = std::function<void(std::optional<Bytes> data, std::optional<Error> error)>;
  using ConfigurationBlock =
      std::function<void(QVTx_PLWSessionFetcher* fetcher, const Ref<platform::URLSessionConfiguration>& configuration)>;
  using DidReceiveResponseBlock = std::function<void(
      const Ref<platform::URLResponse>& response, std::function<void(platform::URLSessionResponseDisposition)> done)>;
  using ChallengeBlock = std::function<void(
      QVTx_PLWSessionFetcher* fetcher, const Ref<platform::URLAuthenticationChallenge>& challenge,
      std::function<void(platform::URLSessionAuthChallengeDisposition, Ref<platform::URLCredential>)> done)>;
  using WillRedirectBlock =
      std::function<void(const Ref<platform::HTTPURLResponse>& redirectResponse,
                         const Ref<platform::URLRequest>& redirectRequest, std::function<void(Ref<platform::URLRequest>)> done)>;
  using SendProgressBlock =
      std::function<void(std::int64_t bytesSent, std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend)>;
  // nullopt: discard what was accumulated (a new response restarts the body).
  using AccumulateDataBlock = std::function<void(const std::optional<Bytes>& chunk)>;
  using ReceivedProgressBlock = std::function<void(std::int64_t bytesWritten, std::int64_t totalBytesWritten)>;
  using DownloadProgressBlock = std::function<void(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                                   std::int64_t totalBytesExpectedToWrite)>;
  using WillCacheURLResponseBlock = std::function<void(const Ref<platform::CachedURLResponse>& proposed,
                                                       std::function<void(Ref<platform::CachedURLResponse>)> done)>;
  using ResumeDataBlock = std::function<void(const Bytes& resumeData)>;
  using RetryBlock = std::function<void(bool suggestedWillRetry, const std::optional<Error>& error,
                                        std::function<void(bool shouldRetry)> done)>;
  using BodyStreamProvider = std::function<void(std::function<void(Ref<platform::InputStream>)> done)>;
  // The responder takes (response, data, error); answering all three empty
  // lets the real request run.
  using TestResponse = std::function<void(Ref<platform::HTTPURLResponse> response, std::optional<Bytes> data,
                                          std::optional<Error> error)>;
  using TestBlock = std::function<void(QVTx_PLWSessionFetcher* fetcher, TestResponse response)>;

  // ---- Creation ----

  static Ref<QVTx_PLWSessionFetcher> fetcherWithRequest(const Ref<platform::URLRequest>& request);
  static Ref<QVTx_PLWSessionFetcher> fetcherWithURL(const Ref<platform::URL>& url);
  static Ref<QVTx_PLWSessionFetcher> fetcherWithURLString(std::string_view text);
  static Ref<QVTx_PLWSessionFetcher> fetcherWithDownloadResumeData(const Bytes& resumeData);
  // The designated initializer; either argument may be null.
  static Ref<QVTx_PLWSessionFetcher> fetcherWithRequest(const Ref<platform::URLRequest>& request,
                                                        const Ref<platform::URLSessionConfiguration>& configuration);
  ~QVTx_PLWSessionFetcher() override;

  // ---- Starting ----

  // The upload fetcher overrides the operations marked virtual.
  virtual void beginFetchWithCompletionHandler(CompletionHandler handler);
  // The target must implement PLWSessionFetcherFinishTarget; it and the
  // fetcher are kept alive until the handler is released.
  void beginFetchWithDelegate(const Ref<platform::Object>& target, const std::string& didFinishSelector);
  CompletionHandler completionHandlerWithTarget(const Ref<platform::Object>& target, const std::string& didFinishSelector);
  // The begin sequence; the service calls it with (false, true) for a
  // fetcher it had delayed.
  // The analysis is off for this one function: it hands its lock (a
  // std::unique_lock) from step to step, and a step may let go of it around
  // a call out or end the sequence without it, which the analysis cannot
  // follow across functions. The steps themselves are checked.
  void beginFetchMayDelay(bool mayDelay, bool mayAuthorize) PLATFORM_NO_THREAD_SAFETY_ANALYSIS;

  // ---- State ----

  // The fetcher's lock, for callers of the accessors that require it.
  platform::RecursiveMutex& lock() const PLATFORM_RETURN_CAPABILITY(mutex_) { return mutex_; }

  virtual bool isFetching() const;
  bool fetchInProgress() const PLATFORM_REQUIRES(mutex_);
  // The task's response, else the one kept from the last task or redirect.
  Ref<platform::URLResponse> response() const;
  Ref<platform::URLResponse> currentResponse() const PLATFORM_REQUIRES(mutex_);
  // The HTTP status, 0 without an HTTP response.
  virtual int statusCode() const;
  int currentStatusCode() const PLATFORM_REQUIRES(mutex_);
  virtual std::optional<platform::HTTPHeaderFields> responseHeaders() const;
  std::optional<platform::HTTPHeaderFields> currentResponseHeaders() const PLATFORM_REQUIRES(mutex_);

  // A copy of the request; mutableRequest() is the live one.
  Ref<platform::URLRequest> request() const;
  Ref<platform::URLRequest> mutableRequest() const;
  // Ignored while fetching.
  void setRequest(const Ref<platform::URLRequest>& request);
  // Ignored while fetching; nullopt removes the field.
  void setRequestValue(std::optional<std::string> value, const std::string& field);
  // Always applies.
  void updateRequestValue(std::optional<std::string> value, const std::string& field);

  Ref<platform::URLSessionConfiguration> configuration() const;
  void setConfiguration(Ref<platform::URLSessionConfiguration> configuration);
  ConfigurationBlock configurationBlock() const;
  void setConfigurationBlock(ConfigurationBlock block);
  Ref<platform::URLSession> session() const;
  void setSession(Ref<platform::URLSession> session);
  bool canShareSession() const;
  void setCanShareSession(bool value);
  Ref<platform::URLSessionTask> sessionTask() const;
  // The task's original request becomes the request when there is none.
  void setSessionTask(Ref<platform::URLSessionTask> task);
  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> text);
  float taskPriority() const;
  void setTaskPriority(float priority);

  virtual bool useBackgroundSession() const;
  virtual void setUseBackgroundSession(bool value);
  // Whether this class's own requests may run in a background session.
  virtual bool canFetchWithBackgroundSession() const { return true; }
  bool usingBackgroundSession() const;
  void setUsingBackgroundSession(bool value);
  std::optional<std::string> sessionIdentifier() const;
  bool wasCreatedFromBackgroundSession() const;
  bool useUploadTask() const;
  void setUseUploadTask(bool value);

  std::optional<Bytes> bodyData() const;
  void setBodyData(std::optional<Bytes> data);
  Ref<platform::URL> bodyFileURL() const;
  void setBodyFileURL(Ref<platform::URL> url);
  BodyStreamProvider bodyStreamProvider() const;
  void setBodyStreamProvider(BodyStreamProvider provider);
  // -1 while unknown; recomputed from the body data or file while it is.
  std::int64_t bodyLength();
  void setBodyLength(std::int64_t length);
  std::optional<Bytes> downloadedData() const;
  void setDownloadedData(std::optional<Bytes> data);
  std::int64_t downloadedLength() const;
  void setDownloadedLength(std::int64_t length);
  std::optional<Bytes> downloadResumeData() const;
  void setDownloadResumeData(std::optional<Bytes> data);
  Ref<platform::URL> destinationFileURL() const;
  void setDestinationFileURL(Ref<platform::URL> url);
  std::optional<Error> downloadFinishedError() const;

  Ref<platform::URLCredential> credential() const;
  void setCredential(Ref<platform::URLCredential> credential);
  Ref<platform::URLCredential> proxyCredential() const;
  void setProxyCredential(Ref<platform::URLCredential> credential);
  Ref<platform::HTTPCookieStorage> cookieStorage() const;
  void setCookieStorage(Ref<platform::HTTPCookieStorage> storage);
  // 0 (or an unknown value): the shared fetcher store; 1: unchanged; 2: the
  // platform's shared store; 3: a new private store.
  void setCookieStorageMethod(std::int64_t method);

  Ref<PLWFetcherAuthorizationProtocol> authorizer() const;
  // Ignored while fetching.
  void setAuthorizer(Ref<PLWFetcherAuthorizationProtocol> authorizer);
  Ref<PLWSessionFetcherServiceProtocol> service() const;
  void setService(Ref<PLWSessionFetcherServiceProtocol> service);
  std::optional<std::string> serviceHost() const;
  void setServiceHost(std::optional<std::string> host);
  // INT64_MIN: never delayed by the service.
  std::int64_t servicePriority() const;
  void setServicePriority(std::int64_t priority);

  Ref<platform::DispatchQueue> callbackQueue() const;
  // nullptr: the main queue.
  void setCallbackQueue(Ref<platform::DispatchQueue> queue);
  const Ref<platform::DispatchGroup>& callbackGroup() const { return callbackGroup_; }
  Ref<platform::DispatchQueue> sessionDelegateQueue() const;
  // Ignored while fetching; nullptr: the main queue.
  void setSessionDelegateQueue(Ref<platform::DispatchQueue> queue);

  CompletionHandler completionHandler() const;
  virtual void setCompletionHandler(CompletionHandler handler);
  DidReceiveResponseBlock didReceiveResponseBlock() const;
  void setDidReceiveResponseBlock(DidReceiveResponseBlock block);
  ChallengeBlock challengeBlock() const;
  void setChallengeBlock(ChallengeBlock block);
  WillRedirectBlock willRedirectBlock() const;
  void setWillRedirectBlock(WillRedirectBlock block);
  SendProgressBlock sendProgressBlock() const;
  void setSendProgressBlock(SendProgressBlock block);
  AccumulateDataBlock accumulateDataBlock() const;
  void setAccumulateDataBlock(AccumulateDataBlock block);
  ReceivedProgressBlock receivedProgressBlock() const;
  void setReceivedProgressBlock(ReceivedProgressBlock block);
  DownloadProgressBlock downloadProgressBlock() const;
  void setDownloadProgressBlock(DownloadProgressBlock block);
  WillCacheURLResponseBlock willCacheURLResponseBlock() const;
  void setWillCacheURLResponseBlock(WillCacheURLResponseBlock block);
  ResumeDataBlock resumeDataBlock() const;
  void setResumeDataBlock(ResumeDataBlock block);
  TestBlock testBlock() const;
  void setTestBlock(TestBlock block);
  bool isUsingTestBlock() const;

  std::optional<std::vector<std::string>> allowedInsecureSchemes() const;
  void setAllowedInsecureSchemes(std::optional<std::vector<std::string>> schemes);
  bool allowLocalhostRequest() const;
  void setAllowLocalhostRequest(bool allow);
  bool skipBackgroundTask() const;
  void setSkipBackgroundTask(bool skip);
  platform::BackgroundTaskIdentifier backgroundTaskIdentifier() const;

  std::optional<platform::Date> initialBeginFetchDate() const;
  std::optional<platform::Date> initialRequestDate() const;
  bool hasStoppedFetching() const;

  Ref<platform::Object> userData() const;
  void setUserData(Ref<platform::Object> data);
  std::optional<platform::Dictionary> properties() const;
  void setProperties(std::optional<platform::Dictionary> properties);
  // A null value removes the key.
  void setProperty(const platform::Value& value, const std::string& key);
  platform::Value propertyForKey(const std::string& key) const;
  void addPropertiesFromDictionary(const platform::Dictionary& dictionary);
  std::optional<std::string> comment() const;
  void setComment(std::optional<std::string> comment);
  void setCommentWithFormat(const char* format, ...);
  std::optional<std::string> log() const;
  void setLog(std::optional<std::string> log);
  static void setLoggingEnabled(bool enabled);
  static bool isLoggingEnabled();

  // "<class> 0x... (<URL>)".
  std::string description() const override;

  // ---- Class state ----

  // The class-wide lock (trust evaluation, application identifiers).
  static platform::RecursiveMutex& classLock();
  // The store every fetcher without one of its own uses.
  static Ref<QVTx_PLWSessionCookieStorage> staticCookieStorage();
  static void setGlobalTestBlock(TestBlock block);
  static TestBlock globalTestBlock();
  static void setSubstituteUIApplication(Ref<platform::Application> application);
  static Ref<platform::Application> substituteUIApplication();
  // The substitute when set, else the shared application.
  static platform::Application* fetcherUIApplication();
  // Whether the main bundle allows plain loads; read once per process.
  static bool appAllowsArbitraryLoads();

  // ---- Session delegate calls ----

  void willPerformHTTPRedirection(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                                  const Ref<platform::HTTPURLResponse>& response,
                                  const Ref<platform::URLRequest>& newRequest,
                                  std::function<void(Ref<platform::URLRequest>)> completionHandler) override;
  void didReceiveResponse(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                          const Ref<platform::URLResponse>& response,
                          std::function<void(platform::URLSessionResponseDisposition)> completionHandler) override;
  void didBecomeDownloadTask(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                             const Ref<platform::URLSessionDownloadTask>& downloadTask) override;
  void didReceiveChallenge(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                           const Ref<platform::URLAuthenticationChallenge>& challenge,
                           std::function<void(platform::URLSessionAuthChallengeDisposition, Ref<platform::URLCredential>)>
                               completionHandler) override;
  void needNewBodyStream(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                         std::function<void(Ref<platform::InputStream>)> completionHandler) override;
  void didSendBodyData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                       std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;
  void didReceiveData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                      const Bytes& data) override;
  void willCacheResponse(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDataTask>& dataTask,
                         const Ref<platform::CachedURLResponse>& proposedResponse,
                         std::function<void(Ref<platform::CachedURLResponse>)> completionHandler) override;
  void didWriteData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionDownloadTask>& downloadTask,
                    std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didResumeAtOffset(const Ref<platform::URLSession>& session,
                         const Ref<platform::URLSessionDownloadTask>& downloadTask, std::int64_t fileOffset,
                         std::int64_t expectedTotalBytes) override;
  void didFinishDownloadingToURL(const Ref<platform::URLSession>& session,
                                 const Ref<platform::URLSessionDownloadTask>& downloadTask,
                                 const Ref<platform::URL>& location) override;
  void didCompleteWithError(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                            const std::optional<Error>& error) override;
  void didBecomeInvalidWithError(const Ref<platform::URLSession>& session, const std::optional<Error>& error) override;
  void didFinishEventsForBackgroundURLSession(const Ref<platform::URLSession>& session) override;

  // The authorizer's answer.
  void authorizer(PLWFetcherAuthorizationProtocol* authorizer, const Ref<platform::URLRequest>& request,
                  const std::optional<Error>& error) override;

  // Ends an attempt: delivers, or starts the retry wait.
  void finishWithError(std::optional<Error> error, bool shouldRetry);
  // Verifies the chain and host on a background queue, one evaluation at a
  // time in the process; the handler runs on that queue.
  static void evaluateServerTrust(const Ref<platform::ServerTrust>& trust, const Ref<platform::URLRequest>& request,
                                  std::function<void(Ref<platform::ServerTrust>, bool trusted)> completionHandler);

  // ---- Retry ----

  bool isRetryEnabled() const;
  void setRetryEnabled(bool enabled);
  RetryBlock retryBlock() const;
  void setRetryBlock(RetryBlock block);
  double maxRetryInterval() const;
  // 0 or less: unset (a default is chosen at begin).
  void setMaxRetryInterval(double seconds);
  double minRetryInterval() const;
  // 0 or less: a fresh random value in [1, 2) s.
  void setMinRetryInterval(double seconds);
  double retryFactor() const;
  void setRetryFactor(double factor);
  std::uint64_t retryCount() const;
  double nextRetryInterval() const;
  double upcomingRetryInterval() const PLATFORM_REQUIRES(mutex_);
  Ref<platform::Timer> retryTimer() const;
  bool isRetryError(const std::optional<Error>& error) const;
  void shouldRetryNowForStatus(int status, const std::optional<Error>& error, bool forceAssumeRetry,
                               std::function<void(bool shouldRetry)> response);
  bool hasRetryAfterInterval() const;
  double retryAfterInterval() const;
  void beginRetryTimer();
  void retryTimerFired();
  void destroyRetryTimer();
  void retryFetch();

  // ---- Callbacks, notifications, stopping ----

  // A null queue drops the block. With afterUserStopped false the block is
  // skipped when it runs after a stop by the caller or the service.
  void invokeOnCallbackQueue(const Ref<platform::DispatchQueue>& queue, bool afterUserStopped, platform::Block block);
  void invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, platform::Block block);
  void invokeOnCallbackQueueUnlessStopped(platform::Block block);
  // With `stopNotification` the stopped notification goes out first.
  void invokeFetchCallbacksOnCallbackQueueWithData(std::optional<Bytes> data, std::optional<Error> error,
                                                   bool stopNotification = false);
  void postNotificationOnMainThreadWithName(const std::string& name, platform::Dictionary userInfo, bool requireAsync);
  void setStopNotificationNeeded(bool needed);
  void sendStopNotificationIfNeeded();
  // Whether the stopped notification was still to be sent; it no longer is.
  bool takeStopNotificationNeeded();
  // Stops for good: no completion call follows.
  virtual void stopFetching();
  virtual void stopFetchReleasingCallbacks(bool shouldReleaseCallbacks);
  // Whether the finish releases the callbacks.
  virtual bool shouldReleaseCallbacksUponCompletion() const { return true; }
  void releaseCallbacks();
  void endBackgroundTask();
  // True once the task, the completion and every queued callback are done.
  // The wait sleeps until one of those ends, never on a clock. When the
  // callbacks go to the main queue, a caller on the main thread keeps the
  // main run loop running meanwhile; so does the process's first thread
  // before any thread has run the loop, which thereby becomes the main
  // thread (see RunLoop::claimMainThread). Any other thread waits for the
  // main thread to deliver them.
  virtual bool waitForCompletionWithTimeout(double seconds);
  bool userStoppedFetching() const;

  // ---- Test simulation ----

  // Asks the test block for the answer in place of the network.
  void simulateFetchForTestBlock();
  // Replays, as a real fetch would, the callbacks of a simulated answer.
  void simulateDataCallbacksForTestBlockWithBodyData(std::optional<Bytes> bodyData,
                                                      Ref<platform::HTTPURLResponse> response,
                                                      std::optional<Bytes> responseData, std::optional<Error> error);
  // Reports `length` bytes in three steps through `block` (bytes now, total
  // so far, length), each on the callback queue.
  void simulateByteTransferReportWithDataLength(
      std::int64_t length, std::function<void(std::int64_t, std::int64_t, std::int64_t)> block);
  // The response kept when the task has none of its own.
  void setResponse(Ref<platform::URLResponse> response);

  // ---- Background sessions ----
  //
  // A background fetch runs in a session named by an identifier
  // "com.quenlo.PLWSessionFetcher_<UUID>[_<JSON metadata>]" that carries the
  // destination and body files and the caller's session user info. The
  // identifiers of running background fetches are kept under
  // kPLWSessionFetcherBackgroundSessionsDefaultsKey in fetcherUserDefaults();
  // at start-up the host calls transport::restoreBackgroundSessions()
  // (transport/background_sessions.h), which makes a fetcher for each one
  // and re-attaches it to its session.

  using SystemCompletionHandler = std::function<void()>;

  // For every stored identifier, in stored order: its live fetcher, or a new
  // one made from the identifier and begun (without completion handler).
  static std::vector<Ref<QVTx_PLWSessionFetcher>> fetchersForBackgroundSessions();
  // The live fetcher of the identifier; else, for an identifier of this
  // class's prefix, a new fetcher without request that restores from it;
  // else nullptr.
  static Ref<QVTx_PLWSessionFetcher> fetcherWithSessionIdentifier(const std::string& identifier);
  // The live fetchers by session identifier.
  static std::map<std::string, Ref<QVTx_PLWSessionFetcher>> sessionIdentifierToFetcherMap();
  // The class "PLWSessionFetcherUserDefaultsFactory"'s "fetcherUserDefaults"
  // when a host or test registered one (looked up once), else the standard
  // user defaults.
  static Ref<platform::UserDefaults> fetcherUserDefaults();
  // The stored identifiers that have a live fetcher, in stored order;
  // nullopt when there are none.
  static std::optional<std::vector<std::string>> activePersistedBackgroundSessions();
  // For the host's application delegate: hands the system's handler to the
  // fetcher of the identifier (restoring one when needed).
  static void applicationHandleEventsForBackgroundURLSession(const std::string& identifier,
                                                             SystemCompletionHandler completionHandler);
  // A null handler removes the entry; no identifier writes a console line.
  static void setSystemCompletionHandler(SystemCompletionHandler handler,
                                         const std::optional<std::string>& identifier);
  static SystemCompletionHandler systemCompletionHandlerForSessionIdentifier(
      const std::optional<std::string>& identifier);
  SystemCompletionHandler systemCompletionHandler() const;
  void setSystemCompletionHandler(SystemCompletionHandler handler);

  // Makes and stores a new identifier: the session user info, `metadata`
  // and the default metadata, later ones winning.
  std::string createSessionIdentifierWithMetadata(const std::optional<platform::Dictionary>& metadata);
  // Takes the identifier, switches to a background session and restores the
  // destination and body files from its metadata.
  void setSessionIdentifier(const std::string& identifier);
  void setSessionIdentifierInternal(std::optional<std::string> identifier);
  std::optional<std::string> sessionIdentifierUUID() const;
  bool didCreateSessionIdentifier() const;
  // The identifier's JSON metadata; nullopt without (or with unreadable)
  // metadata.
  std::optional<platform::Dictionary> sessionIdentifierMetadata();
  // The caller's part of the metadata (keys not starting with "_").
  std::optional<platform::Dictionary> sessionUserInfo();
  void setSessionUserInfo(std::optional<platform::Dictionary> userInfo);
  std::optional<platform::Dictionary> sessionIdentifierDefaultMetadata() const;
  void restoreDefaultStateForSessionIdentifierMetadata();
  void addPersistedBackgroundSessionToDefaults();
  void removePersistedBackgroundSessionFromDefaults();
  // Drops the identifier (and its map entry, when the entry is this fetcher's).
  void forgetSessionIdentifierForFetcher();
  bool shouldInvalidateSession() const;

  // The upload fetcher a chunk, query or cancel fetcher works for, else
  // nullptr (transport/session_upload_fetcher.h).
  Ref<QVTx_PLWSessionUploadFetcher> parentUploadFetcher() const;

 protected:
  QVTx_PLWSessionFetcher(const Ref<platform::URLRequest>& request,
                         const Ref<platform::URLSessionConfiguration>& configuration);
  // A delegate call's task becomes the fetcher's (a restored fetcher gets
  // its task so), unless the caller stopped the fetch.
  void storeTaskUnlessStopped(const Ref<platform::URLSessionTask>& task);

  // Completion waits sleep until what they look at changes. Whoever changes
  // it calls signalCompletionChange(); a waiter reads completionGeneration()
  // before it looks, so a change after the look cannot be missed.
  std::uint64_t completionGeneration() const;
  void signalCompletionChange();
  // Whether a completion wait on this thread has to run the main loop: the
  // callbacks it waits for go to the main queue and this is the main thread.
  bool completionWaitRunsMainLoop() const;
  // Callbacks queued in the fetcher's group and not yet run.
  bool callbacksPending() const;
  // Sleeps until the generation moves on from `seen` or `deadline` passes,
  // inside the main loop when `runMainLoop`.
  void waitForCompletionChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, bool runMainLoop);

 private:
  // The body of a data fetch as it arrives. A body that came in one piece is
  // kept as that piece; more pieces are joined into one buffer. bytes() hands
  // the body out as one buffer, made at most once however often it is asked
  // for: the completion, a status error and downloadedData() share it.
  class ReceivedBody {
   public:
    ReceivedBody() = default;
    explicit ReceivedBody(Bytes whole) : whole_(std::move(whole)) {}
    void append(const Bytes& piece) {
      if (piece.empty()) return;
      if (joined_.empty() && whole_.empty()) {
        whole_ = piece;
        return;
      }
      if (joined_.empty()) joined_.assign(whole_.begin(), whole_.end());
      whole_ = Bytes();
      joined_.insert(joined_.end(), piece.begin(), piece.end());
    }
    std::size_t size() const { return joined_.empty() ? whole_.size() : joined_.size(); }
    bool empty() const { return size() == 0; }
    void clear() { *this = ReceivedBody(); }
    const Bytes& bytes() {
      if (!joined_.empty()) {
        whole_ = Bytes(std::move(joined_));
        joined_ = std::vector<std::uint8_t>();
      }
      return whole_;
    }

   private:
    Bytes whole_;
    std::vector<std::uint8_t> joined_;  // when more than one piece came; whole_ is empty then
  };

  static double freshMinRetryInterval();
  Error fetcherError(std::int64_t code) const PLATFORM_REQUIRES(mutex_);
  void failToBeginFetchWithError(std::optional<Error> error);
  void authorizeRequest();
  void restoreBackgroundSession();
  void enterInSessionIdentifierMap();
  void forgetSessionIdentifierLocked(bool dying) PLATFORM_REQUIRES(mutex_);
  // ---- The begin sequence, step by step ----
  // Each step runs with the lock held and may let go of it around a call
  // out; a step answering false ended the sequence (it failed the fetch,
  // or the fetch goes on elsewhere: held back by the service, with the
  // authorizer).
  using BeginLock = std::unique_lock<platform::RecursiveMutex>;
  struct BeginMethod {
    std::optional<std::string> effective;  // the override header's, else the request's
    bool isGET = true;
    bool needsUploadTask = false;
  };
  bool stopBeginWithError(BeginLock& lock, const Error& error) PLATFORM_REQUIRES(mutex_);
  // Refuses a second begin and a fetch with nothing to fetch.
  bool admitBeginLocked(BeginLock& lock, bool hadSessionIdentifier) PLATFORM_REQUIRES(mutex_);
  bool bodyFileIsReachableLocked(BeginLock& lock) PLATFORM_REQUIRES(mutex_);
  // Plain http only where the caller allowed it.
  bool schemeIsAllowedLocked(BeginLock& lock, const Ref<platform::URL>& url, bool isDataURL) PLATFORM_REQUIRES(mutex_);
  // Whether the service's shared session may be used; answers whether this
  // begin restores a background session instead.
  bool decideSessionSharingLocked() PLATFORM_REQUIRES(mutex_);
  // The shared session, else one of the fetcher's own.
  void attachSessionLocked(BeginLock& lock, const Ref<PLWSessionFetcherServiceProtocol>& service,
                           bool hadSessionIdentifier) PLATFORM_REQUIRES(mutex_);
  Ref<platform::URLSessionConfiguration> configurationForOwnSessionLocked(bool hadSessionIdentifier)
      PLATFORM_REQUIRES(mutex_);
  void makeOwnSessionLocked(BeginLock& lock, const Ref<PLWSessionFetcherServiceProtocol>& service,
                            bool hadSessionIdentifier) PLATFORM_REQUIRES(mutex_);
  bool serviceLetsBeginLocked(BeginLock& lock, const Ref<PLWSessionFetcherServiceProtocol>& service, bool mayDelay)
      PLATFORM_REQUIRES(mutex_);
  // The method the request goes out with, once a body has made a GET a POST.
  BeginMethod applyBodyToRequestLocked() PLATFORM_REQUIRES(mutex_);
  // False while the authorizer works on the request.
  bool requestIsAuthorizedLocked(BeginLock& lock) PLATFORM_REQUIRES(mutex_);
  void applyDefaultRetryIntervalLocked(const BeginMethod& method) PLATFORM_REQUIRES(mutex_);
  Ref<platform::URLSessionTask> createTaskLocked(BeginLock& lock, bool isDataURL, bool needsUploadTask)
      PLATFORM_REQUIRES(mutex_);
  Ref<platform::URLSessionTask> makeTaskLocked(bool isDataURL, bool needsUploadTask) PLATFORM_REQUIRES(mutex_);
  // Notifications, the service, then the task runs (or is simulated).
  void startTaskUnlocking(BeginLock& lock, const Ref<platform::URLSessionTask>& task,
                          const Ref<PLWSessionFetcherServiceProtocol>& service) PLATFORM_REQUIRES(mutex_);
  void beginBackgroundTaskIfNeeded();
  Error statusErrorLocked(int status) const PLATFORM_REQUIRES(mutex_);
  Error errorWithRetryKeysLocked(const Error& error) const PLATFORM_REQUIRES(mutex_);
  void resumeOrSimulate(const Ref<platform::URLSessionTask>& task, bool simulate);
  bool isCallbackSilenced(const std::optional<platform::Date>& stoppedAllDate) const;
  // isCallbackSilenced with the service's stop date, asked now.
  bool isCallbackSilencedNow() const;
  void invalidateSessionNeedingInvalidation();

  mutable platform::RecursiveMutex mutex_;

  Ref<platform::URLRequest> request_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLSessionConfiguration> configuration_ PLATFORM_GUARDED_BY(mutex_);
  ConfigurationBlock configurationBlock_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLSession> session_ PLATFORM_GUARDED_BY(mutex_);
  bool shouldInvalidateSession_ PLATFORM_GUARDED_BY(mutex_) = false;
  Ref<platform::URLSession> sessionNeedingInvalidation_ PLATFORM_GUARDED_BY(mutex_);
  bool canShareSession_ PLATFORM_GUARDED_BY(mutex_) = false;
  Ref<platform::URLSessionTask> sessionTask_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> taskDescription_ PLATFORM_GUARDED_BY(mutex_);
  float taskPriority_ PLATFORM_GUARDED_BY(mutex_) = -1.0f;
  Ref<platform::URLResponse> response_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> sessionIdentifier_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> sessionIdentifierUUID_ PLATFORM_GUARDED_BY(mutex_);
  bool didCreateSessionIdentifier_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool wasCreatedFromBackgroundSession_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::optional<platform::Dictionary> sessionUserInfo_ PLATFORM_GUARDED_BY(mutex_);
  bool userRequestedBackgroundSession_ PLATFORM_GUARDED_BY(mutex_) = false;
  // Atomic and read without the fetcher's lock: the service reads it for
  // every running fetcher while it holds its own lock.
  std::atomic<bool> usingBackgroundSession_{false};
  bool useUploadTask_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::optional<Bytes> bodyData_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URL> bodyFileURL_ PLATFORM_GUARDED_BY(mutex_);
  BodyStreamProvider bodyStreamProvider_ PLATFORM_GUARDED_BY(mutex_);
  std::int64_t bodyLength_ PLATFORM_GUARDED_BY(mutex_) = -1;
  // Mutable: handing it out as one buffer joins its pieces once.
  mutable std::optional<ReceivedBody> downloadedData_ PLATFORM_GUARDED_BY(mutex_);
  std::int64_t downloadedLength_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::optional<Bytes> downloadResumeData_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URL> destinationFileURL_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<Error> downloadFinishedError_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLCredential> credential_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::URLCredential> proxyCredential_ PLATFORM_GUARDED_BY(mutex_);
  Ref<platform::HTTPCookieStorage> cookieStorage_ PLATFORM_GUARDED_BY(mutex_);
  Ref<PLWFetcherAuthorizationProtocol> authorizer_ PLATFORM_GUARDED_BY(mutex_);
  Ref<PLWSessionFetcherServiceProtocol> service_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> serviceHost_ PLATFORM_GUARDED_BY(mutex_);
  std::int64_t servicePriority_ PLATFORM_GUARDED_BY(mutex_) = 0;
  Ref<platform::DispatchQueue> callbackQueue_ PLATFORM_GUARDED_BY(mutex_);
  const Ref<platform::DispatchGroup> callbackGroup_;
  // Moved on by everything that may end a completion wait (the task's end,
  // the stop, the release of the callbacks, the callback group emptying),
  // so that waitForCompletionWithTimeout is woken instead of polling. Shared
  // with the group's observer, which may outlive the fetcher.
  struct CompletionSignal {
    platform::Mutex mutex;
    platform::CondVar changed;
    std::uint64_t generation PLATFORM_GUARDED_BY(mutex) = 0;
    int mainThreadWaiters PLATFORM_GUARDED_BY(mutex) = 0;  // they sleep in the main run loop instead
    void bump();
  };
  const std::shared_ptr<CompletionSignal> completionSignal_;
  Ref<platform::DispatchQueue> delegateQueue_ PLATFORM_GUARDED_BY(mutex_);
  // The host the fetch began with: credentials answer only its challenges.
  std::string initialHost_ PLATFORM_GUARDED_BY(mutex_);

  CompletionHandler completionHandler_ PLATFORM_GUARDED_BY(mutex_);
  DidReceiveResponseBlock didReceiveResponseBlock_ PLATFORM_GUARDED_BY(mutex_);
  ChallengeBlock challengeBlock_ PLATFORM_GUARDED_BY(mutex_);
  WillRedirectBlock willRedirectBlock_ PLATFORM_GUARDED_BY(mutex_);
  SendProgressBlock sendProgressBlock_ PLATFORM_GUARDED_BY(mutex_);
  AccumulateDataBlock accumulateDataBlock_ PLATFORM_GUARDED_BY(mutex_);
  ReceivedProgressBlock receivedProgressBlock_ PLATFORM_GUARDED_BY(mutex_);
  DownloadProgressBlock downloadProgressBlock_ PLATFORM_GUARDED_BY(mutex_);
  WillCacheURLResponseBlock willCacheURLResponseBlock_ PLATFORM_GUARDED_BY(mutex_);
  ResumeDataBlock resumeDataBlock_ PLATFORM_GUARDED_BY(mutex_);
  RetryBlock retryBlock_ PLATFORM_GUARDED_BY(mutex_);
  TestBlock testBlock_ PLATFORM_GUARDED_BY(mutex_);

  bool isRetryEnabled_ PLATFORM_GUARDED_BY(mutex_) = false;
  Ref<platform::Timer> retryTimer_ PLATFORM_GUARDED_BY(mutex_);
  std::uint64_t retryCount_ PLATFORM_GUARDED_BY(mutex_) = 0;
  double minRetryInterval_ PLATFORM_GUARDED_BY(mutex_);
  double maxRetryInterval_ PLATFORM_GUARDED_BY(mutex_) = -1.0;
  double retryFactor_ PLATFORM_GUARDED_BY(mutex_) = 0.0;
  double lastRetryInterval_ PLATFORM_GUARDED_BY(mutex_) = 0.0;
  bool hasAttemptedAuthRefresh_ PLATFORM_GUARDED_BY(mutex_) = false;

  std::optional<platform::Date> initialBeginFetchDate_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<platform::Date> initialRequestDate_ PLATFORM_GUARDED_BY(mutex_);
  bool hasStoppedFetching_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool userStoppedFetching_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool isStopNotificationNeeded_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool isUsingTestBlock_ PLATFORM_GUARDED_BY(mutex_) = false;

  std::optional<std::vector<std::string>> allowedInsecureSchemes_ PLATFORM_GUARDED_BY(mutex_);
  bool allowLocalhostRequest_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool skipBackgroundTask_ PLATFORM_GUARDED_BY(mutex_) = false;
  platform::BackgroundTaskIdentifier backgroundTaskIdentifier_ PLATFORM_GUARDED_BY(mutex_) =
      platform::kInvalidBackgroundTask;
  Ref<platform::Object> userData_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> properties_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> comment_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> log_ PLATFORM_GUARDED_BY(mutex_);
};

namespace transport::detail {
// Forgets the process's reading of the arbitrary-loads setting, so that a
// test can change the main bundle.
void resetArbitraryLoadsFlagForTesting();
}  // namespace transport::detail

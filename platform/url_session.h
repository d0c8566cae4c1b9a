#pragma once

// platform::URLSession: HTTP(S), data: and file: transfers on libcurl's
// multi interface, reported to a delegate on a delegate queue.
//
// A session is made from a configuration (cookie store, minimum TLS
// version, extra header fields; default, ephemeral or background by
// identifier), a delegate object and a delegate queue. Tasks are made
// suspended; resume() starts them. Every delegate call of a session runs on
// its delegate queue, in the order the events happened: redirect decisions
// before a redirect is followed, the response before its data, data in
// order, the completion last. Calls that ask a question (redirect, response
// disposition, challenge, new body stream) hand the delegate a completion
// it may call later, from any thread, or never: cancelling the task
// releases the wait, and a completion called twice or too late is ignored.
//
// The delegate implements only the calls it wants: each optional call is a
// small interface below (URLSessionDataDelegateDidReceiveData, ...), found
// with dynamic_cast on the delegate object. The session holds its delegate
// until it is invalidated (finishTasksAndInvalidate, invalidateAndCancel).
//
//   class Loader : public platform::Object,
//                  public platform::URLSessionDataDelegateDidReceiveData,
//                  public platform::URLSessionTaskDelegateDidComplete { ... };
//   auto session = URLSession::sessionWithConfiguration(
//       URLSessionConfiguration::ephemeralSessionConfiguration(), loader, queue);
//   session->dataTaskWithRequest(request)->resume();
//
// Rules that the phone platform enforces and this layer enforces too:
// - a plain "http" request fails with
//   kURLErrorAppTransportSecurityRequiresSecureConnection unless the main
//   bundle's information dictionary allows arbitrary loads;
// - a TLS peer whose chain or host name does not verify is refused unless the
//   delegate accepts its server-trust challenge with a trust credential;
// - cookies are read from and stored to the configuration's store on every
//   hop, redirects included; bodies are decompressed transparently.
// Redirects are followed by this layer (never by libcurl), each hop asked
// of the delegate. The request's time-out is an idle time-out: the connect
// time and any stretch without a byte moving, never the whole transfer.
//
// Threading: every method may be called from any thread. Each session runs
// one thread of its own for its transfers. Delegate calls (and completion
// handlers) always run as blocks of the delegate queue, in order; when that
// queue is a serial one other than the main queue, is idle, and no transfer
// of the session is moving bytes, the session's thread runs them itself,
// as the queue's block, rather than waking another thread for them. A call
// that runs long then holds up the session's next transfers, as it holds
// up the delegate queue's next calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/cookie_storage.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/input_stream.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"
#include "platform/url_credential.h"
#include "platform/url_error.h"
#include "platform/url_request.h"
#include "platform/url_response.h"

namespace platform {

inline constexpr const char* kAppTransportSecurityKey = "NSAppTransportSecurity";
inline constexpr const char* kAllowsArbitraryLoadsKey = "NSAllowsArbitraryLoads";

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

// The platform's protocol values for the minimum TLS version.
enum class TLSProtocolVersion : int {
  Unset = 0,
  TLS10 = 4,
  TLS11 = 7,
  TLS12 = 8,
  TLS13 = 10,
};

enum class URLSessionResponseDisposition : int {
  Cancel = 0,
  Allow = 1,
  BecomeDownload = 2,
  BecomeStream = 3,
};

class URLSessionConfiguration : public Object {
  PLATFORM_OBJECT(URLSessionConfiguration, Object)

 public:
  // The shared cookie store.
  static Ref<URLSessionConfiguration> defaultSessionConfiguration();
  // A private in-memory cookie store of its own.
  static Ref<URLSessionConfiguration> ephemeralSessionConfiguration();
  // Sessions made with the same identifier while one lives share its tasks.
  static Ref<URLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(std::string identifier);
  Ref<URLSessionConfiguration> copy() const;

  const std::optional<std::string>& identifier() const { return identifier_; }
  const Ref<platform::HTTPCookieStorage>& HTTPCookieStorage() const { return cookies_; }
  void setHTTPCookieStorage(Ref<platform::HTTPCookieStorage> storage) { cookies_ = std::move(storage); }
  bool HTTPShouldSetCookies() const { return shouldSetCookies_; }
  void setHTTPShouldSetCookies(bool value) { shouldSetCookies_ = value; }
  TLSProtocolVersion TLSMinimumSupportedProtocol() const { return tlsMinimum_; }
  void setTLSMinimumSupportedProtocol(TLSProtocolVersion version) { tlsMinimum_ = version; }
  // Used for requests whose own time-out is 0 or less.
  double timeoutIntervalForRequest() const { return requestTimeout_; }
  void setTimeoutIntervalForRequest(double seconds) { requestTimeout_ = seconds; }
  // Added to each request that lacks the field.
  const HTTPHeaderFields& HTTPAdditionalHeaders() const { return additionalHeaders_; }
  void setHTTPAdditionalHeaders(HTTPHeaderFields fields) { additionalHeaders_ = std::move(fields); }
  int HTTPMaximumConnectionsPerHost() const { return maxConnectionsPerHost_; }
  void setHTTPMaximumConnectionsPerHost(int count) { maxConnectionsPerHost_ = count; }
  bool allowsCellularAccess() const { return cellular_; }
  void setAllowsCellularAccess(bool allowed) { cellular_ = allowed; }
  bool isBackground() const { return identifier_.has_value(); }

 private:
  URLSessionConfiguration() = default;
  std::optional<std::string> identifier_;
  Ref<platform::HTTPCookieStorage> cookies_;
  bool shouldSetCookies_ = true;
  TLSProtocolVersion tlsMinimum_ = TLSProtocolVersion::Unset;
  double requestTimeout_ = 60.0;
  HTTPHeaderFields additionalHeaders_;
  int maxConnectionsPerHost_ = 6;
  bool cellular_ = true;
};

// ---- The delegate's optional calls, one small interface each. ----

class URLSessionDelegateDidBecomeInvalid {
 public:
  virtual ~URLSessionDelegateDidBecomeInvalid() = default;
  virtual void didBecomeInvalidWithError(const Ref<URLSession>& session, const std::optional<Error>& error) = 0;
};

class URLSessionDelegateDidFinishEvents {
 public:
  virtual ~URLSessionDelegateDidFinishEvents() = default;
  virtual void didFinishEventsForBackgroundURLSession(const Ref<URLSession>& session) = 0;
};

class URLSessionTaskDelegateWillPerformHTTPRedirection {
 public:
  virtual ~URLSessionTaskDelegateWillPerformHTTPRedirection() = default;
  // Answer the request to follow, or nullptr to take the redirect response
  // as the task's response.
  virtual void willPerformHTTPRedirection(const Ref<URLSession>& session, const Ref<URLSessionTask>& task,
                                          const Ref<HTTPURLResponse>& response, const Ref<URLRequest>& newRequest,
                                          std::function<void(Ref<URLRequest>)> completionHandler) = 0;
};

class URLSessionTaskDelegateDidReceiveChallenge {
 public:
  virtual ~URLSessionTaskDelegateDidReceiveChallenge() = default;
  virtual void didReceiveChallenge(
      const Ref<URLSession>& session, const Ref<URLSessionTask>& task, const Ref<URLAuthenticationChallenge>& challenge,
      std::function<void(URLSessionAuthChallengeDisposition, Ref<URLCredential>)> completionHandler) = 0;
};

class URLSessionTaskDelegateNeedNewBodyStream {
 public:
  virtual ~URLSessionTaskDelegateNeedNewBodyStream() = default;
  virtual void needNewBodyStream(const Ref<URLSession>& session, const Ref<URLSessionTask>& task,
                                 std::function<void(Ref<InputStream>)> completionHandler) = 0;
};

class URLSessionTaskDelegateDidSendBodyData {
 public:
  virtual ~URLSessionTaskDelegateDidSendBodyData() = default;
  virtual void didSendBodyData(const Ref<URLSession>& session, const Ref<URLSessionTask>& task, std::int64_t bytesSent,
                               std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) = 0;
};

class URLSessionTaskDelegateDidComplete {
 public:
  virtual ~URLSessionTaskDelegateDidComplete() = default;
  virtual void didCompleteWithError(const Ref<URLSession>& session, const Ref<URLSessionTask>& task,
                                    const std::optional<Error>& error) = 0;
};

class URLSessionDataDelegateDidReceiveResponse {
 public:
  virtual ~URLSessionDataDelegateDidReceiveResponse() = default;
  virtual void didReceiveResponse(const Ref<URLSession>& session, const Ref<URLSessionDataTask>& dataTask,
                                  const Ref<URLResponse>& response,
                                  std::function<void(URLSessionResponseDisposition)> completionHandler) = 0;
};

class URLSessionDataDelegateDidBecomeDownloadTask {
 public:
  virtual ~URLSessionDataDelegateDidBecomeDownloadTask() = default;
  virtual void didBecomeDownloadTask(const Ref<URLSession>& session, const Ref<URLSessionDataTask>& dataTask,
                                     const Ref<URLSessionDownloadTask>& downloadTask) = 0;
};

class URLSessionDataDelegateDidReceiveData {
 public:
  virtual ~URLSessionDataDelegateDidReceiveData() = default;
  virtual void didReceiveData(const Ref<URLSession>& session, const Ref<URLSessionDataTask>& dataTask,
                              const Bytes& data) = 0;
};

// This layer keeps no URL cache, so it never offers a response for caching;
// the interface exists for delegates that forward it.
class URLSessionDataDelegateWillCacheResponse {
 public:
  virtual ~URLSessionDataDelegateWillCacheResponse() = default;
  virtual void willCacheResponse(const Ref<URLSession>& session, const Ref<URLSessionDataTask>& dataTask,
                                 const Ref<CachedURLResponse>& proposedResponse,
                                 std::function<void(Ref<CachedURLResponse>)> completionHandler) = 0;
};

class URLSessionDownloadDelegateDidFinishDownloading {
 public:
  virtual ~URLSessionDownloadDelegateDidFinishDownloading() = default;
  // The file at `location` is removed when this call returns.
  virtual void didFinishDownloadingToURL(const Ref<URLSession>& session, const Ref<URLSessionDownloadTask>& downloadTask,
                                         const Ref<URL>& location) = 0;
};

class URLSessionDownloadDelegateDidWriteData {
 public:
  virtual ~URLSessionDownloadDelegateDidWriteData() = default;
  virtual void didWriteData(const Ref<URLSession>& session, const Ref<URLSessionDownloadTask>& downloadTask,
                            std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpectedToWrite) = 0;
};

class URLSessionDownloadDelegateDidResume {
 public:
  virtual ~URLSessionDownloadDelegateDidResume() = default;
  virtual void didResumeAtOffset(const Ref<URLSession>& session, const Ref<URLSessionDownloadTask>& downloadTask,
                                 std::int64_t fileOffset, std::int64_t expectedTotalBytes) = 0;
};

// Every call at once, for objects that forward them all.
class URLSessionFullDelegate : public URLSessionDelegateDidBecomeInvalid,
                               public URLSessionDelegateDidFinishEvents,
                               public URLSessionTaskDelegateWillPerformHTTPRedirection,
                               public URLSessionTaskDelegateDidReceiveChallenge,
                               public URLSessionTaskDelegateNeedNewBodyStream,
                               public URLSessionTaskDelegateDidSendBodyData,
                               public URLSessionTaskDelegateDidComplete,
                               public URLSessionDataDelegateDidReceiveResponse,
                               public URLSessionDataDelegateDidBecomeDownloadTask,
                               public URLSessionDataDelegateDidReceiveData,
                               public URLSessionDataDelegateWillCacheResponse,
                               public URLSessionDownloadDelegateDidFinishDownloading,
                               public URLSessionDownloadDelegateDidWriteData,
                               public URLSessionDownloadDelegateDidResume {};

// ---- Tasks ----

namespace detail {
struct TransferState;
class SessionEngine;
}  // namespace detail

class URLSessionTask : public Object {
  PLATFORM_OBJECT(URLSessionTask, Object)

 public:
  enum class State : int { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
  static constexpr float kPriorityDefault = 0.5f;

  std::uint64_t taskIdentifier() const { return identifier_; }
  Ref<URLRequest> originalRequest() const;
  // The request of the hop in flight (after redirects).
  Ref<URLRequest> currentRequest() const;
  Ref<URLResponse> response() const;
  std::optional<Error> error() const;
  State state() const { return state_.load(); }

  void resume();
  void suspend();
  void cancel();

  std::int64_t countOfBytesSent() const { return bytesSent_.load(); }
  std::int64_t countOfBytesReceived() const { return bytesReceived_.load(); }
  std::int64_t countOfBytesExpectedToSend() const { return bytesExpectedToSend_.load(); }
  std::int64_t countOfBytesExpectedToReceive() const { return bytesExpectedToReceive_.load(); }

  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> text);
  float priority() const { return priority_.load(); }
  void setPriority(float priority) { priority_.store(priority); }

  Ref<URLSession> session() const { return session_; }
  std::string description() const override;

 protected:
  URLSessionTask() = default;

  friend class URLSession;
  friend class detail::SessionEngine;
  friend struct detail::TransferState;

  // The transfer while the task has not completed, else nullptr.
  std::shared_ptr<detail::TransferState> liveTransfer() const;

  // Set by the factory before the task is shared.
  Ref<URLSession> session_;
  std::uint64_t identifier_ = 0;
  std::atomic<State> state_{State::Suspended};
  std::atomic<std::int64_t> bytesSent_{0}, bytesReceived_{0};
  std::atomic<std::int64_t> bytesExpectedToSend_{0}, bytesExpectedToReceive_{kURLResponseUnknownLength};
  std::atomic<float> priority_{kPriorityDefault};

  mutable Mutex mutex_;
  Ref<URLRequest> originalRequest_ PLATFORM_GUARDED_BY(mutex_);
  Ref<URLRequest> currentRequest_ PLATFORM_GUARDED_BY(mutex_);
  Ref<URLResponse> response_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<Error> error_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> description_ PLATFORM_GUARDED_BY(mutex_);
  std::shared_ptr<detail::TransferState> transfer_ PLATFORM_GUARDED_BY(mutex_);  // until the task completes
};

class URLSessionDataTask : public URLSessionTask {
  PLATFORM_OBJECT(URLSessionDataTask, URLSessionTask)

 protected:
  friend class URLSession;
  URLSessionDataTask() = default;
};

class URLSessionUploadTask : public URLSessionDataTask {
  PLATFORM_OBJECT(URLSessionUploadTask, URLSessionDataTask)

 private:
  friend class URLSession;
  URLSessionUploadTask() = default;
};

class URLSessionDownloadTask : public URLSessionTask {
  PLATFORM_OBJECT(URLSessionDownloadTask, URLSessionTask)

 public:
  // Cancels; the handler gets resume data (on the delegate queue), or none
  // when the download cannot be resumed (nothing received yet, or the server
  // gave no validator).
  void cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completionHandler);

 private:
  friend class URLSession;
  friend class detail::SessionEngine;
  URLSessionDownloadTask() = default;
};

// ---- Sessions ----

class URLSession : public Object {
  PLATFORM_OBJECT(URLSession, Object)

 public:
  using DataCompletion = std::function<void(std::optional<Bytes>, Ref<URLResponse>, std::optional<Error>)>;

  static Ref<URLSession> sharedSession();
  static Ref<URLSession> sessionWithConfiguration(const Ref<URLSessionConfiguration>& configuration);
  // A null delegate queue gives the session a serial queue of its own. A
  // background configuration whose identifier names a live session answers
  // that session, now reporting to this delegate and queue.
  static Ref<URLSession> sessionWithConfiguration(const Ref<URLSessionConfiguration>& configuration,
                                                  Ref<Object> delegate, Ref<DispatchQueue> delegateQueue);

  // What the end of the application's process does to its background
  // sessions: each live one lets go of its delegate (so the objects of the
  // ended process can go away) while its tasks go on. Their events are not
  // reported until a session is made again with the identifier, which then
  // answers for the running tasks. Tests use it to stand for a relaunch.
  static void detachBackgroundSessions();

  // Whether plain "http" requests may go out: only when the main bundle's
  // information dictionary has "NSAppTransportSecurity" with
  // "NSAllowsArbitraryLoads" true (read at each request).
  static bool allowsArbitraryLoads();

  // A copy: changing it changes nothing in the session.
  Ref<URLSessionConfiguration> configuration() const;
  Ref<Object> delegate() const;
  Ref<DispatchQueue> delegateQueue() const;
  std::optional<std::string> sessionDescription() const;
  void setSessionDescription(std::optional<std::string> text);

  // Each answers nullptr once the session has been invalidated.
  Ref<URLSessionDataTask> dataTaskWithRequest(const Ref<URLRequest>& request);
  Ref<URLSessionDataTask> dataTaskWithURL(const Ref<URL>& url);
  // The handler gets the whole body at the end (on the delegate queue); the
  // delegate is then not told of response, data or completion.
  Ref<URLSessionDataTask> dataTaskWithRequest(const Ref<URLRequest>& request, DataCompletion completionHandler);
  Ref<URLSessionUploadTask> uploadTaskWithRequest(const Ref<URLRequest>& request, const Bytes& bodyData);
  Ref<URLSessionUploadTask> uploadTaskWithRequest(const Ref<URLRequest>& request, const Ref<URL>& fileURL);
  // The body comes from the delegate's needNewBodyStream.
  Ref<URLSessionUploadTask> uploadTaskWithStreamedRequest(const Ref<URLRequest>& request);
  Ref<URLSessionDownloadTask> downloadTaskWithRequest(const Ref<URLRequest>& request);
  // nullptr for resume data this layer did not make.
  Ref<URLSessionDownloadTask> downloadTaskWithResumeData(const Bytes& resumeData);

  // No new tasks; once the running ones complete the delegate gets
  // didBecomeInvalidWithError (no error) and is released.
  void finishTasksAndInvalidate();
  // The same, cancelling the running tasks first.
  void invalidateAndCancel();
  bool isInvalidated() const;

  // Tasks not yet completed, by kind, on the delegate queue.
  void getTasksWithCompletionHandler(
      std::function<void(std::vector<Ref<URLSessionDataTask>>, std::vector<Ref<URLSessionUploadTask>>,
                         std::vector<Ref<URLSessionDownloadTask>>)>
          completionHandler);

  ~URLSession() override;

 private:
  friend class URLSessionTask;
  friend class URLSessionDownloadTask;
  friend class detail::SessionEngine;
  friend struct detail::TransferState;
  URLSession() = default;

  template <class T>
  Ref<T> makeTask(const Ref<URLRequest>& request);
  void enqueueDelegateCall(std::function<void()> call);
  void taskFinished(const Ref<URLSessionTask>& task);
  void maybeFinishInvalidation();

  mutable Mutex mutex_;
  // Set by the factory before the session is shared, never changed after.
  Ref<URLSessionConfiguration> configuration_;
  Ref<Object> delegate_ PLATFORM_GUARDED_BY(mutex_);
  Ref<DispatchQueue> delegateQueue_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> description_ PLATFORM_GUARDED_BY(mutex_);
  std::vector<Ref<URLSessionTask>> liveTasks_ PLATFORM_GUARDED_BY(mutex_);
  std::uint64_t nextTaskIdentifier_ PLATFORM_GUARDED_BY(mutex_) = 1;
  bool invalidated_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool invalidationReported_ PLATFORM_GUARDED_BY(mutex_) = false;
  // Set by the factory before the session is shared, never changed after.
  std::shared_ptr<detail::SessionEngine> engine_;
};

}  // namespace platform

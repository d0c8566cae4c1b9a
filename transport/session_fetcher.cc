// The fetcher's data, creation and begin sequence. Delegate calls and the
// finish live in session_fetcher_callbacks.cc, retry in
// session_fetcher_retry.cc, callbacks and stopping in
// session_fetcher_stopping.cc.

#include "transport/session_fetcher.h"

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <random>

#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/file_manager.h"
#include "platform/format.h"
#include "platform/http_header_fields.h"
#include "platform/time_source.h"
#include "platform/url_error.h"

using platform::Bytes;
using platform::Error;
using platform::Ref;

PLATFORM_DEFINE_CLASS(QVTx_PLWSessionFetcher, platform::Object)
PLATFORM_DEFINE_CLASS_NAMED(transport::ErrorObject, platform::Object, "QVTx_PLWSessionFetcherError")
PLATFORM_DEFINE_PROTOCOL(PLWFetcherAuthorizationProtocol)
PLATFORM_DEFINE_PROTOCOL(PLWSessionFetcherServiceProtocol)

Ref<transport::ErrorObject> transport::ErrorObject::objectWithError(platform::Error error) {
  return Ref<ErrorObject>(new ErrorObject(std::move(error)));
}

void QVTx_PLWSessionFetcherAssertValidSelector(platform::Object*, const char*) {}

namespace {

using Lock = platform::RecursiveMutexLock;

platform::Date wallNow() { return platform::Date{platform::timeNow(platform::TimeBase::Wall)}; }

std::atomic<int> gArbitraryLoads{-1};  // -1 unread, 0 no, 1 yes

// Guards the two process-wide slots below. The functions that take it don't call one another while
// holding it.
platform::Mutex gClassStateMutex;
// Allocated on first use and never freed, so it outlives static destruction. It returns a
// reference into shared state, so callers hold gClassStateMutex for as long as they use it.
QVTx_PLWSessionFetcher::TestBlock& globalTestBlockStorage() {
  static auto* block = new QVTx_PLWSessionFetcher::TestBlock();
  return *block;
}
Ref<platform::Application>& substituteApplicationStorage() {
  static auto* application = new Ref<platform::Application>();
  return *application;
}

bool isLocalHostForRequest(const platform::URL& url) {
  const std::string& host = url.host();
  if (platform::equalsIgnoringCase(host, "localhost") || host == "::1" || host == "127.0.0.1") return true;
  return host.empty() && url.isFileURL();
}

}  // namespace

// Puts the flag back to unread, so the next appAllowsArbitraryLoads() reads the bundle again.
void transport::detail::resetArbitraryLoadsFlagForTesting() { gArbitraryLoads.store(-1); }

// ---- Creation ----

QVTx_PLWSessionFetcher::QVTx_PLWSessionFetcher(const Ref<platform::URLRequest>& request,
                                               const Ref<platform::URLSessionConfiguration>& configuration)
    : request_(request ? request->copy() : nullptr),
      configuration_(configuration),
      callbackQueue_(platform::DispatchQueue::main()),
      callbackGroup_(platform::DispatchGroup::create()),
      completionSignal_(std::make_shared<CompletionSignal>()),
      delegateQueue_(platform::DispatchQueue::main()),
      minRetryInterval_(freshMinRetryInterval()) {
  if (request_) {
    // A body already in the request fixes the length now. bodyLength() works a length out itself
    // only while the field is -1.
    if (const auto& body = request_->HTTPBody()) bodyLength_ = static_cast<std::int64_t>(body->size());
  }
  // The observer captures the signal, not the fetcher: the group may empty after the fetcher is
  // gone, and the shared pointer still keeps the signal valid then.
  callbackGroup_->setEmptiedObserver([signal = completionSignal_] { signal->bump(); });
}


Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcher::fetcherWithRequest(
    const Ref<platform::URLRequest>& request, const Ref<platform::URLSessionConfiguration>& configuration) {
  return Ref<QVTx_PLWSessionFetcher>(new QVTx_PLWSessionFetcher(request, configuration));
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcher::fetcherWithRequest(const Ref<platform::URLRequest>& request) {
  // With no configuration given, configurationForOwnSessionLocked() makes one if the fetcher ends
  // up needing its own session.
  return fetcherWithRequest(request, nullptr);
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcher::fetcherWithURL(const Ref<platform::URL>& url) {
  // A null URL still yields a fetcher. The mistake surfaces at begin, where admitBeginLocked()
  // reports an error through the completion handler.
  return fetcherWithRequest(url ? platform::URLRequest::requestWithURL(url) : nullptr);
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcher::fetcherWithURLString(std::string_view text) {
  return fetcherWithURL(platform::URL::URLWithString(text));
}

// Works without a request because the resume data alone satisfies admitBeginLocked(). The request
// is filled in later by setSessionTask(), from the task that the session makes.
Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcher::fetcherWithDownloadResumeData(const Bytes& resumeData) {
  Ref<QVTx_PLWSessionFetcher> fetcher = fetcherWithRequest(nullptr);
  fetcher->setComment("Resuming download");
  fetcher->setDownloadResumeData(resumeData);
  return fetcher;
}

// ---- Accessors ----

#define FETCHER_ACCESSORS(Type, getter, setter, field)        \
  Type QVTx_PLWSessionFetcher::getter() const {               \
    Lock lock(mutex_);                                        \
    return field;                                             \
  }                                                           \
  void QVTx_PLWSessionFetcher::setter(Type value) {           \
    Lock lock(mutex_);                                        \
    field = std::move(value);                                 \
  }

// Getters return by value, so what the caller holds stays valid once the lock is released. These
// setters have no check for a running fetch, unlike setRequest() or setAuthorizer() below: a value
// set during a fetch is stored and seen by whichever step reads the field next.
FETCHER_ACCESSORS(Ref<platform::URLSessionConfiguration>, configuration, setConfiguration, configuration_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::ConfigurationBlock, configurationBlock, setConfigurationBlock,
                  configurationBlock_)
FETCHER_ACCESSORS(Ref<platform::URLSession>, session, setSession, session_)
FETCHER_ACCESSORS(bool, canShareSession, setCanShareSession, canShareSession_)
FETCHER_ACCESSORS(std::optional<std::string>, taskDescription, setTaskDescription, taskDescription_)
FETCHER_ACCESSORS(float, taskPriority, setTaskPriority, taskPriority_)
FETCHER_ACCESSORS(bool, useBackgroundSession, setUseBackgroundSession, userRequestedBackgroundSession_)
bool QVTx_PLWSessionFetcher::usingBackgroundSession() const { return usingBackgroundSession_.load(); }
// Held in an atomic, so this flag is read and written without the fetcher's lock, unlike its
// neighbours.
void QVTx_PLWSessionFetcher::setUsingBackgroundSession(bool value) { usingBackgroundSession_.store(value); }
FETCHER_ACCESSORS(bool, useUploadTask, setUseUploadTask, useUploadTask_)
FETCHER_ACCESSORS(std::optional<Bytes>, bodyData, setBodyData, bodyData_)
FETCHER_ACCESSORS(Ref<platform::URL>, bodyFileURL, setBodyFileURL, bodyFileURL_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::BodyStreamProvider, bodyStreamProvider, setBodyStreamProvider,
                  bodyStreamProvider_)
FETCHER_ACCESSORS(std::int64_t, downloadedLength, setDownloadedLength, downloadedLength_)
FETCHER_ACCESSORS(std::optional<Bytes>, downloadResumeData, setDownloadResumeData, downloadResumeData_)
FETCHER_ACCESSORS(Ref<platform::URLCredential>, credential, setCredential, credential_)
FETCHER_ACCESSORS(Ref<platform::URLCredential>, proxyCredential, setProxyCredential, proxyCredential_)
FETCHER_ACCESSORS(Ref<platform::HTTPCookieStorage>, cookieStorage, setCookieStorage, cookieStorage_)
FETCHER_ACCESSORS(Ref<PLWSessionFetcherServiceProtocol>, service, setService, service_)
FETCHER_ACCESSORS(std::optional<std::string>, serviceHost, setServiceHost, serviceHost_)
FETCHER_ACCESSORS(std::int64_t, servicePriority, setServicePriority, servicePriority_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::CompletionHandler, completionHandler, setCompletionHandler,
                  completionHandler_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::DidReceiveResponseBlock, didReceiveResponseBlock, setDidReceiveResponseBlock,
                  didReceiveResponseBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::ChallengeBlock, challengeBlock, setChallengeBlock, challengeBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::WillRedirectBlock, willRedirectBlock, setWillRedirectBlock,
                  willRedirectBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::SendProgressBlock, sendProgressBlock, setSendProgressBlock,
                  sendProgressBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::AccumulateDataBlock, accumulateDataBlock, setAccumulateDataBlock,
                  accumulateDataBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::ReceivedProgressBlock, receivedProgressBlock, setReceivedProgressBlock,
                  receivedProgressBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::DownloadProgressBlock, downloadProgressBlock, setDownloadProgressBlock,
                  downloadProgressBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::WillCacheURLResponseBlock, willCacheURLResponseBlock,
                  setWillCacheURLResponseBlock, willCacheURLResponseBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::ResumeDataBlock, resumeDataBlock, setResumeDataBlock, resumeDataBlock_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::TestBlock, testBlock, setTestBlock, testBlock_)
FETCHER_ACCESSORS(std::optional<std::vector<std::string>>, allowedInsecureSchemes, setAllowedInsecureSchemes,
                  allowedInsecureSchemes_)
FETCHER_ACCESSORS(bool, allowLocalhostRequest, setAllowLocalhostRequest, allowLocalhostRequest_)
FETCHER_ACCESSORS(bool, skipBackgroundTask, setSkipBackgroundTask, skipBackgroundTask_)
FETCHER_ACCESSORS(Ref<platform::Object>, userData, setUserData, userData_)
FETCHER_ACCESSORS(std::optional<std::string>, comment, setComment, comment_)
FETCHER_ACCESSORS(std::optional<std::string>, log, setLog, log_)
FETCHER_ACCESSORS(QVTx_PLWSessionFetcher::RetryBlock, retryBlock, setRetryBlock, retryBlock_)
FETCHER_ACCESSORS(double, retryFactor, setRetryFactor, retryFactor_)

#undef FETCHER_ACCESSORS

#define FETCHER_GETTER(Type, getter, field)     \
  Type QVTx_PLWSessionFetcher::getter() const { \
    Lock lock(mutex_);                          \
    return field;                               \
  }

FETCHER_GETTER(std::optional<std::string>, sessionIdentifier, sessionIdentifier_)
FETCHER_GETTER(bool, wasCreatedFromBackgroundSession, wasCreatedFromBackgroundSession_)
FETCHER_GETTER(Ref<platform::URLSessionTask>, sessionTask, sessionTask_)
FETCHER_GETTER(Ref<platform::URL>, destinationFileURL, destinationFileURL_)
FETCHER_GETTER(std::optional<Error>, downloadFinishedError, downloadFinishedError_)
FETCHER_GETTER(Ref<PLWFetcherAuthorizationProtocol>, authorizer, authorizer_)
FETCHER_GETTER(Ref<platform::DispatchQueue>, callbackQueue, callbackQueue_)
FETCHER_GETTER(Ref<platform::DispatchQueue>, sessionDelegateQueue, delegateQueue_)
FETCHER_GETTER(bool, isUsingTestBlock, isUsingTestBlock_)
FETCHER_GETTER(platform::BackgroundTaskIdentifier, backgroundTaskIdentifier, backgroundTaskIdentifier_)
FETCHER_GETTER(std::optional<platform::Date>, initialBeginFetchDate, initialBeginFetchDate_)
FETCHER_GETTER(std::optional<platform::Date>, initialRequestDate, initialRequestDate_)
FETCHER_GETTER(bool, hasStoppedFetching, hasStoppedFetching_)
FETCHER_GETTER(std::optional<platform::Dictionary>, properties, properties_)
FETCHER_GETTER(bool, isRetryEnabled, isRetryEnabled_)
FETCHER_GETTER(double, maxRetryInterval, maxRetryInterval_)
FETCHER_GETTER(double, minRetryInterval, minRetryInterval_)
FETCHER_GETTER(std::uint64_t, retryCount, retryCount_)
FETCHER_GETTER(Ref<platform::Timer>, retryTimer, retryTimer_)
FETCHER_GETTER(bool, userStoppedFetching, userStoppedFetching_)

#undef FETCHER_GETTER

std::optional<Bytes> QVTx_PLWSessionFetcher::downloadedData() const {
  Lock lock(mutex_);
  // No buffer means that no body is being gathered, as with a download task or a caller that takes
  // the data through its own block. That differs from a buffer that is still empty.
  if (!downloadedData_) return std::nullopt;
  return downloadedData_->bytes();
}

void QVTx_PLWSessionFetcher::setDownloadedData(std::optional<Bytes> data) {
  Lock lock(mutex_);
  if (data) {
    downloadedData_ = ReceivedBody(*data);
  } else {
    downloadedData_.reset();
  }
}

void QVTx_PLWSessionFetcher::setSessionTask(Ref<platform::URLSessionTask> task) {
  Lock lock(mutex_);
  sessionTask_ = std::move(task);
  // A fetcher begun from resume data or a background session has no request, so it adopts a copy
  // of the task's. That gives description() and fetcherError() a URL. A request that is already
  // there is left alone.
  if (!request_ && sessionTask_) {
    if (Ref<platform::URLRequest> original = sessionTask_->originalRequest()) request_ = original->copy();
  }
}

bool QVTx_PLWSessionFetcher::isFetching() const {
  Lock lock(mutex_);
  return fetchInProgress();
}

// Needs the lock. The begin date is set at the very start of beginFetchMayDelay(), so this is
// already true while the service holds the fetcher back or an authorizer is working, and the
// setters that check it ignore changes from then on.
bool QVTx_PLWSessionFetcher::fetchInProgress() const {
  return initialBeginFetchDate_.has_value() && !hasStoppedFetching_;
}

Ref<platform::URLResponse> QVTx_PLWSessionFetcher::response() const {
  Lock lock(mutex_);
  return currentResponse();
}

// Needs the lock. Once the task has a response it wins over one stored with setResponse().
Ref<platform::URLResponse> QVTx_PLWSessionFetcher::currentResponse() const {
  // A simulated fetch has a task that never ran: its response is the kept one.
  if (sessionTask_) {
    if (Ref<platform::URLResponse> response = sessionTask_->response()) return response;
  }
  return response_;
}

void QVTx_PLWSessionFetcher::setResponse(Ref<platform::URLResponse> response) {
  Lock lock(mutex_);
  response_ = std::move(response);
}

int QVTx_PLWSessionFetcher::statusCode() const {
  Lock lock(mutex_);
  return currentStatusCode();
}

// Gives 0 both before a response arrives and for a response that is not HTTP, so 0 can't be read
// as a server's answer.
int QVTx_PLWSessionFetcher::currentStatusCode() const {
  auto http = platform::dynamicCast<platform::HTTPURLResponse>(currentResponse());
  return http ? http->statusCode() : 0;
}

std::optional<platform::HTTPHeaderFields> QVTx_PLWSessionFetcher::responseHeaders() const {
  Lock lock(mutex_);
  return currentResponseHeaders();
}

std::optional<platform::HTTPHeaderFields> QVTx_PLWSessionFetcher::currentResponseHeaders() const {
  auto http = platform::dynamicCast<platform::HTTPURLResponse>(currentResponse());
  // Nullopt says there is no HTTP response, which callers can tell from a response without
  // headers.
  if (!http) return std::nullopt;
  return http->allHeaderFields();
}

// Returns a copy, so edits to it don't reach the fetch. They take effect only if handed back
// through setRequest().
Ref<platform::URLRequest> QVTx_PLWSessionFetcher::request() const {
  Lock lock(mutex_);
  return request_ ? request_->copy() : nullptr;
}

// Returns the fetcher's own object, not a copy as request() does, so edits made through it change
// what the fetcher holds.
Ref<platform::URLRequest> QVTx_PLWSessionFetcher::mutableRequest() const {
  Lock lock(mutex_);
  return request_;
}

void QVTx_PLWSessionFetcher::setRequest(const Ref<platform::URLRequest>& request) {
  Lock lock(mutex_);
  // A change during a fetch is dropped without notice.
  if (fetchInProgress()) return;
  request_ = request ? request->copy() : nullptr;
}

void QVTx_PLWSessionFetcher::setRequestValue(std::optional<std::string> value, const std::string& field) {
  Lock lock(mutex_);
  if (fetchInProgress()) return;
  updateRequestValue(std::move(value), field);
}

// The unconditional half of setRequestValue(): it has no check for a running fetch, so headers can
// still be changed after begin. Being called with the lock already held is fine, since the mutex
// is recursive.
void QVTx_PLWSessionFetcher::updateRequestValue(std::optional<std::string> value, const std::string& field) {
  Lock lock(mutex_);
  if (!request_) return;
  if (value) {
    request_->setValue(std::string_view(*value), field);
  } else {
    request_->setValue(std::nullopt, field);
  }
}

// A length of -1 means not known yet. Body data is asked first, then the file's size, and the
// result is kept: five bytes of data give 5 from then on. Replacing the data later does not change
// it unless setBodyLength(-1) is called. A body that comes from a stream provider has no size to
// ask for and stays at -1.
std::int64_t QVTx_PLWSessionFetcher::bodyLength() {
  Lock lock(mutex_);
  if (bodyLength_ == -1) {
    if (bodyData_) {
      bodyLength_ = static_cast<std::int64_t>(bodyData_->size());
    } else if (bodyFileURL_) {
      auto attributes = platform::FileManager::defaultManager()->attributesOfItemAtPath(bodyFileURL_->path());
      // When the file's attributes can't be read the length stays -1, so the next call tries
      // again.
      if (attributes) {
        if (auto size = platform::Value(*attributes)[platform::kFileSize].integerValue()) bodyLength_ = *size;
      }
    }
  }
  return bodyLength_;
}

void QVTx_PLWSessionFetcher::setBodyLength(std::int64_t length) {
  Lock lock(mutex_);
  bodyLength_ = length;
}

void QVTx_PLWSessionFetcher::setDestinationFileURL(Ref<platform::URL> url) {
  Lock lock(mutex_);
  auto text = [](const Ref<platform::URL>& u) { return u ? u->absoluteString() : std::string("(null)"); };
  // Two URLs are compared by value, so a different object with the same address is no change. If
  // either is null the pointers are compared: null to null is no change, null to a URL is one.
  bool changed = (url && destinationFileURL_) ? !url->isEqual(destinationFileURL_.get()) : (url != destinationFileURL_);
  // This only writes a line to the console. The new destination is taken either way.
  if (changed && sessionIdentifier_) {
    platform::consoleWriteLine(platform::stringWithObjectFormat("%@: Destination File URL changed from (%@) to (%@) after session identifier has been created.", className().c_str(), text(destinationFileURL_).c_str(), text(url).c_str()));
  }
  destinationFileURL_ = std::move(url);
}

void QVTx_PLWSessionFetcher::setAuthorizer(Ref<PLWFetcherAuthorizationProtocol> authorizer) {
  Lock lock(mutex_);
  // The authorizer can't be swapped during a fetch, because authorizeRequest() may be waiting for
  // its answer.
  if (fetchInProgress()) return;
  authorizer_ = std::move(authorizer);
}

void QVTx_PLWSessionFetcher::setCallbackQueue(Ref<platform::DispatchQueue> queue) {
  Lock lock(mutex_);
  // Null selects the main queue, so the field always holds a queue.
  callbackQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

void QVTx_PLWSessionFetcher::setSessionDelegateQueue(Ref<platform::DispatchQueue> queue) {
  Lock lock(mutex_);
  // The queue is handed to the session when makeOwnSessionLocked() creates it, so a change after
  // begin is ignored.
  if (fetchInProgress()) return;
  delegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

// Picks a store by number: 1 leaves the current one, 2 takes the platform's shared store and 3
// makes a new private one. Any other number clears the field, and decideSessionSharingLocked()
// then falls back to the process-wide store at begin.
void QVTx_PLWSessionFetcher::setCookieStorageMethod(std::int64_t method) {
  Lock lock(mutex_);
  switch (method) {
    case 1:
      break;
    case 2:
      cookieStorage_ = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
      break;
    case 3:
      cookieStorage_ = QVTx_PLWSessionCookieStorage::storage();
      break;
    default:
      cookieStorage_ = nullptr;
      break;
  }
}

void QVTx_PLWSessionFetcher::setProperties(std::optional<platform::Dictionary> properties) {
  Lock lock(mutex_);
  properties_ = std::move(properties);
}

void QVTx_PLWSessionFetcher::setProperty(const platform::Value& value, const std::string& key) {
  Lock lock(mutex_);
  // A null value removes the key instead of storing a null, and does not create a dictionary just
  // to remove something from it.
  if (value.isNull()) {
    if (properties_) properties_->erase(key);
    return;
  }
  if (!properties_) properties_.emplace();
  (*properties_)[key] = value;
}

// Returns a null value both when there is no dictionary and when the key is missing.
platform::Value QVTx_PLWSessionFetcher::propertyForKey(const std::string& key) const {
  Lock lock(mutex_);
  if (!properties_) return {};
  auto found = properties_->find(key);
  return found == properties_->end() ? platform::Value() : found->second;
}

void QVTx_PLWSessionFetcher::addPropertiesFromDictionary(const platform::Dictionary& dictionary) {
  Lock lock(mutex_);
  if (!properties_) {
    properties_ = dictionary;
    return;
  }
  // Incoming values win over existing ones: {a: 1, b: 2} with {b: 3} added becomes {a: 1, b: 3}.
  for (const auto& [key, value] : dictionary) (*properties_)[key] = value;
}

void QVTx_PLWSessionFetcher::setCommentWithFormat(const char*, ...) {}
void QVTx_PLWSessionFetcher::setLoggingEnabled(bool) {}
bool QVTx_PLWSessionFetcher::isLoggingEnabled() { return false; }

std::string QVTx_PLWSessionFetcher::description() const {
  Lock lock(mutex_);
  std::string what;
  // A request without a URL falls through to the other cases, so the text names whatever else the
  // fetcher has to work with.
  if (request_ && request_->URL()) {
    what = request_->URL()->absoluteString();
  } else if (downloadResumeData_) {
    what = "<download resume data>";
  } else if (wasCreatedFromBackgroundSession_) {
    what = "<from bg session>";
  } else {
    what = "<no request>";
  }
  return platform::stringWithFormat("%s %p (%s)", className().c_str(), static_cast<const void*>(this), what.c_str());
}

// ---- Class state ----

platform::RecursiveMutex& QVTx_PLWSessionFetcher::classLock() {
  static auto* mutex = new platform::RecursiveMutex();
  return *mutex;
}

Ref<QVTx_PLWSessionCookieStorage> QVTx_PLWSessionFetcher::staticCookieStorage() {
  static platform::OnceFlag flag;
  static Ref<QVTx_PLWSessionCookieStorage>* storage = nullptr;
  // Never freed, so a fetcher that begins while the process is shutting down still finds the
  // store.
  platform::once(flag, [] { storage = new Ref<QVTx_PLWSessionCookieStorage>(QVTx_PLWSessionCookieStorage::storage()); });
  return *storage;
}

void QVTx_PLWSessionFetcher::setGlobalTestBlock(TestBlock block) {
  platform::MutexLock lock(gClassStateMutex);
  globalTestBlockStorage() = std::move(block);
}

// Returns a copy, so the block can be run without holding the class lock.
QVTx_PLWSessionFetcher::TestBlock QVTx_PLWSessionFetcher::globalTestBlock() {
  platform::MutexLock lock(gClassStateMutex);
  return globalTestBlockStorage();
}

void QVTx_PLWSessionFetcher::setSubstituteUIApplication(Ref<platform::Application> application) {
  platform::MutexLock lock(gClassStateMutex);
  substituteApplicationStorage() = std::move(application);
}

Ref<platform::Application> QVTx_PLWSessionFetcher::substituteUIApplication() {
  platform::MutexLock lock(gClassStateMutex);
  return substituteApplicationStorage();
}

// Returns a plain pointer without a reference: a substitute is kept alive by its storage slot, so
// it has to stay set while a fetcher may still use it. The result can be null, which
// beginBackgroundTaskIfNeeded() checks.
platform::Application* QVTx_PLWSessionFetcher::fetcherUIApplication() {
  platform::MutexLock lock(gClassStateMutex);
  Ref<platform::Application>& substitute = substituteApplicationStorage();
  return substitute ? substitute.get() : platform::Application::shared();
}

bool QVTx_PLWSessionFetcher::appAllowsArbitraryLoads() {
  // Read from the bundle once and cached. No lock is needed, since two threads that both find -1
  // read the same setting and store the same answer.
  int flag = gArbitraryLoads.load();
  if (flag < 0) {
    bool allows = false;
    if (Ref<platform::Bundle> bundle = platform::Bundle::mainBundle()) {
      platform::Value security = bundle->objectForInfoDictionaryKey(platform::kAppTransportSecurityKey);
      // A missing entry, or one that isn't a boolean, counts as not allowed.
      allows = security[platform::kAllowsArbitraryLoadsKey].boolValue().value_or(false);
    }
    flag = allows ? 1 : 0;
    gArbitraryLoads.store(flag);
  }
  return flag == 1;
}

// ---- Begin sequence ----

Error QVTx_PLWSessionFetcher::fetcherError(std::int64_t code) const {
  // Reads request_, so callers hold the lock. A fetcher without a URL gets placeholder text, so
  // the key is present in every error made here.
  Ref<platform::URL> url = request_ ? request_->URL() : nullptr;
  return Error(QVTx_kPLWSessionFetcherErrorDomain, code,
               {{platform::kURLErrorFailingURLStringErrorKey, url ? url->absoluteString() : "(missing URL)"}});
}

void QVTx_PLWSessionFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
  {
    // The lock ends with this block on purpose. The mutex is recursive, so if it were still held
    // here, the begin sequence's own unlock would not really release it and the service would be
    // called with it locked.
    Lock lock(mutex_);
    completionHandler_ = std::move(handler);
  }
  beginFetchMayDelay(true, true);
}

QVTx_PLWSessionFetcher::CompletionHandler QVTx_PLWSessionFetcher::completionHandlerWithTarget(
    const Ref<platform::Object>& target, const std::string& didFinishSelector) {
  Ref<QVTx_PLWSessionFetcher> self(this);
  // The handler holds references to the target and to the fetcher. As the fetcher stores the
  // handler, the two keep each other alive until the handler is dropped.
  return [target, didFinishSelector, self](std::optional<Bytes> data, std::optional<Error> error) {
    if (!target || didFinishSelector.empty()) return;
    // A target that doesn't implement the finish interface gets no call.
    if (auto* finish = dynamic_cast<PLWSessionFetcherFinishTarget*>(target.get())) {
      finish->fetcherDidFinish(didFinishSelector, self.get(), data, error);
    }
  };
}

void QVTx_PLWSessionFetcher::beginFetchWithDelegate(const Ref<platform::Object>& target,
                                                    const std::string& didFinishSelector) {
  beginFetchWithCompletionHandler(completionHandlerWithTarget(target, didFinishSelector));
}

// Runs the begin steps in order and may run more than once for a fetch: the service or the
// authorizer can put it off and have it start again from the top. Steps share one lock object and
// release it around outside calls. After a step returns false or null the only thing to do is
// return, because some of them come back with the lock released.
void QVTx_PLWSessionFetcher::beginFetchMayDelay(bool mayDelay, bool mayAuthorize) {
  // Callbacks made on the way may drop the last outside reference. Declared before the lock, so
  // the lock is released before the fetcher can be destroyed.
  Ref<QVTx_PLWSessionFetcher> keepAlive(this);
  BeginLock lock(mutex_);
  // Set by the first run only, so a begin that was put off keeps its original date.
  if (!initialBeginFetchDate_) initialBeginFetchDate_ = wallNow();
  // Noted now because later steps change the identifier: a data: URL clears it, and a new
  // background session may bring one.
  const bool hadSessionIdentifier = sessionIdentifier_.has_value();
  if (!admitBeginLocked(lock, hadSessionIdentifier)) return;
  Ref<platform::URL> url = request_ ? request_->URL() : nullptr;
  // Keeps the first host seen, in lower case, even if a later run uses another URL.
  if (initialHost_.empty() && url) initialHost_ = platform::lowercased(url->host());
  // Has to be settled before decideSessionSharingLocked(), which shares sessions only for fetches
  // outside a background session.
  usingBackgroundSession_ = userRequestedBackgroundSession_ && canFetchWithBackgroundSession();
  if (!bodyFileIsReachableLocked(lock)) return;
  const bool isDataURL = url && url->scheme() == "data";
  if (!schemeIsAllowedLocked(lock, url, isDataURL)) return;
  const bool isRestore = decideSessionSharingLocked();
  Ref<PLWSessionFetcherServiceProtocol> service = service_;
  attachSessionLocked(lock, service, hadSessionIdentifier);
  if (isRestore) {
    // A restored session belongs to this fetcher alone. No task is created for it here, so the
    // remaining steps are skipped.
    shouldInvalidateSession_ = true;
    lock.unlock();
    restoreBackgroundSession();
    return;
  }
  // A repeated begin must not append to the body or count of an earlier attempt.
  downloadedData_.reset();
  downloadedLength_ = 0;
  // Asked before authorizing, so a fetcher that has to wait for its host is not authorized until
  // its turn comes.
  if (!serviceLetsBeginLocked(lock, service, mayDelay)) return;
  const BeginMethod method = applyBodyToRequestLocked();
  // The run that follows authorization passes false for mayAuthorize. Without that it could ask
  // the authorizer again and never get to a task.
  if (mayAuthorize && !isDataURL && !requestIsAuthorizedLocked(lock)) return;
  applyDefaultRetryIntervalLocked(method);
  Ref<platform::URLSessionTask> task = createTaskLocked(lock, isDataURL, method.needsUploadTask);
  if (!task) return;
  startTaskUnlocking(lock, task, service);
}

// Releases the lock first, because failing runs callbacks and calls the service. Returns false so
// that a step can pass the result straight on, and its caller must not touch guarded state
// afterwards.
bool QVTx_PLWSessionFetcher::stopBeginWithError(BeginLock& lock, const Error& error) {
  lock.unlock();
  failToBeginFetchWithError(error);
  return false;
}

bool QVTx_PLWSessionFetcher::admitBeginLocked(BeginLock& lock, bool hadSessionIdentifier) {
  // A fetcher is begun once; a background fetcher already attached ignores
  // a second begin.
  if (sessionTask_) {
    if (hadSessionIdentifier) return false;
    return stopBeginWithError(lock, fetcherError(kPLWSessionFetcherErrorDownloadFailed));
  }
  const bool hasURL = request_ && request_->URL();
  // Any one of the three is enough to begin: a URL, an existing background session to reattach to,
  // or resume data.
  if (!hasURL && !hadSessionIdentifier && !downloadResumeData_) {
    return stopBeginWithError(lock, fetcherError(kPLWSessionFetcherErrorDownloadFailed));
  }
  return true;
}

bool QVTx_PLWSessionFetcher::bodyFileIsReachableLocked(BeginLock& lock) {
  if (!bodyFileURL_) return true;
  // Checked before any session is made, so the caller gets the file system's own error instead of
  // a general failure from the task.
  Error reachability;
  auto manager = platform::FileManager::defaultManager();
  if (manager->attributesOfItemAtPath(bodyFileURL_->path(), &reachability)) return true;
  platform::consoleWriteLine(platform::stringWithObjectFormat(
      "Body file is unreachable: %@\n  %@", bodyFileURL_->path().c_str(), reachability.description().c_str()));
  return stopBeginWithError(lock, reachability);
}

// Returns true with the lock held, or false after failing the fetch. A fetcher with no URL, such
// as a restore, has nothing to check.
bool QVTx_PLWSessionFetcher::schemeIsAllowedLocked(BeginLock& lock, const Ref<platform::URL>& url, bool isDataURL) {
  if (isDataURL) {
    // A data: URL never goes to a background session.
    sessionIdentifier_.reset();
    userRequestedBackgroundSession_ = false;
    return true;
  }
  // With arbitrary loads allowed the platform checks nothing, so the fetcher
  // keeps plain requests to what the caller allowed.
  if (!url || !appAllowsArbitraryLoads()) return true;
  // https passes without further conditions. Plain http needs an entry in the allowed list or,
  // with localhost requests allowed, a local host. Schemes are compared without regard to case, so
  // "HTTP" in the list admits "http".
  bool allowed = platform::equalsIgnoringCase(url->scheme(), "https");
  if (!allowed && allowedInsecureSchemes_) {
    for (const auto& scheme : *allowedInsecureSchemes_) {
      if (platform::equalsIgnoringCase(url->scheme(), scheme)) allowed = true;
    }
  }
  if (!allowed && allowLocalhostRequest_ && isLocalHostForRequest(*url)) allowed = true;
  if (allowed) return true;
  platform::consoleWriteLine(
      platform::stringWithObjectFormat("Insecure fetch disallowed for %@", url->description().c_str()));
  return stopBeginWithError(lock, fetcherError(kPLWSessionFetcherErrorInsecureRequest));
}

bool QVTx_PLWSessionFetcher::decideSessionSharingLocked() {
  // Chosen here so that makeOwnSessionLocked() has a store to put into the configuration.
  if (!cookieStorage_) cookieStorage_ = staticCookieStorage();
  // A restore has no request of its own, only its background session.
  const bool isRestore = !request_ && sessionIdentifier_.has_value();
  // Worked out anew at each begin, so it overrides whatever setCanShareSession() stored before.
  canShareSession_ = !isRestore && !usingBackgroundSession_;
  return isRestore;
}

void QVTx_PLWSessionFetcher::attachSessionLocked(BeginLock& lock, const Ref<PLWSessionFetcherServiceProtocol>& service,
                                                 bool hadSessionIdentifier) {
  // The service's shared session; asked without the lock, since the service
  // may wait for another fetcher to make it.
  if (!session_ && canShareSession_ && service) {
    lock.unlock();
    Ref<platform::URLSession> shared = service->sessionForFetcherCreation();
    lock.lock();
    // Checked again because another thread may have set a session while the lock was released. If
    // the service returned none, the next step makes one that can still be shared.
    if (!session_) session_ = shared;
  }
  if (!session_) makeOwnSessionLocked(lock, service, hadSessionIdentifier);
}

// Needs the lock. The TLS minimum and the background bookkeeping below apply to a configuration
// made here; one supplied by the caller, or kept from an earlier begin, is returned as it stands.
Ref<platform::URLSessionConfiguration> QVTx_PLWSessionFetcher::configurationForOwnSessionLocked(
    bool hadSessionIdentifier) {
  if (configuration_) return configuration_;
  Ref<platform::URLSessionConfiguration> configuration;
  // Both are tested because the identifier may have been cleared since the begin started, as
  // happens for a data: URL.
  if (hadSessionIdentifier && sessionIdentifier_) {
    configuration =
        platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(*sessionIdentifier_);
  } else if (usingBackgroundSession_) {
    std::string identifier = createSessionIdentifierWithMetadata(std::nullopt);
    configuration = platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
  } else {
    configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  }
  // Covers a new background session as well as one reattached by identifier, for which the using
  // flag may not be set yet. Turning sharing off makes this fetcher the session's delegate.
  if (configuration->isBackground()) {
    enterInSessionIdentifierMap();
    usingBackgroundSession_ = true;
    canShareSession_ = false;
  }
  configuration->setTLSMinimumSupportedProtocol(platform::TLSProtocolVersion::TLS12);
  configuration_ = configuration;
  return configuration;
}

void QVTx_PLWSessionFetcher::makeOwnSessionLocked(BeginLock& lock, const Ref<PLWSessionFetcherServiceProtocol>& service,
                                                  bool hadSessionIdentifier) {
  Ref<platform::URLSessionConfiguration> configuration = configurationForOwnSessionLocked(hadSessionIdentifier);
  // Applied to a caller's configuration too, replacing the cookie store it came with.
  configuration->setHTTPCookieStorage(cookieStorage_);
  // Runs after the settings above, so the block can override them. It runs with the lock held,
  // which is why it must not wait for another thread that needs this fetcher.
  if (configurationBlock_) configurationBlock_(this, configuration);

  // A session shared through the service reports to the service's
  // dispatcher; any other session reports to this fetcher.
  Ref<platform::Object> delegate;
  if (service && canShareSession_) delegate = service->sessionDelegate();
  // A service that supplies no delegate is treated like having no service: the session reports to
  // this fetcher.
  const bool ownDelegate = !delegate;
  if (ownDelegate) delegate = Ref<platform::Object>(this);
  session_ = platform::URLSession::sessionWithConfiguration(configuration, delegate, delegateQueue_);
  // Only a session that reports to this fetcher is marked for it to invalidate. One that reports
  // to the service may be carrying other fetches.
  if (ownDelegate) shouldInvalidateSession_ = true;
  if (service) {
    // The service is outside code that may call back or take its own locks, so it is told with the
    // lock released.
    lock.unlock();
    service->fetcherDidCreateSession(this);
    lock.lock();
  }
}

// Returns with the lock held either way. The lowest possible priority value exempts a fetcher from
// waiting, as does a begin that follows authorization.
bool QVTx_PLWSessionFetcher::serviceLetsBeginLocked(BeginLock& lock,
                                                    const Ref<PLWSessionFetcherServiceProtocol>& service,
                                                    bool mayDelay) {
  // The service may hold the fetcher back for its host; it begins it again
  // once another fetcher for the host stops.
  if (servicePriority_ == std::numeric_limits<std::int64_t>::min() || !mayDelay || !service) return true;
  lock.unlock();
  bool begin = service->fetcherShouldBeginFetching(this);
  lock.lock();
  // Dropping a shared session makes the next begin ask the service again, since the service may
  // use a different one by then. A session of the fetcher's own is kept.
  if (!begin && canShareSession_) session_ = nullptr;
  return begin;
}

// Needs the lock. Works out the method that counts for retries, and changes the request where the
// body calls for it.
QVTx_PLWSessionFetcher::BeginMethod QVTx_PLWSessionFetcher::applyBodyToRequestLocked() {
  BeginMethod method;
  // The override header wins over the real method: a POST that carries an override of GET is
  // treated as a GET here. A request with no method at all also counts as GET.
  method.effective = request_ ? request_->valueForHTTPHeaderField("X-HTTP-Method-Override") : std::nullopt;
  if (!method.effective && request_) method.effective = request_->HTTPMethod();
  method.isGET = !method.effective || *method.effective == "GET";
  method.needsUploadTask = useUploadTask_ || bodyFileURL_ || bodyStreamProvider_;
  // A body turns a GET into a POST.
  if (bodyData_ || bodyStreamProvider_ || (request_ && request_->HTTPBodyStream())) {
    if (method.isGET && request_) {
      request_->setHTTPMethod("POST");
      // Only the flag changes, and effective keeps "GET". The flag is what
      // applyDefaultRetryIntervalLocked() tests, so such a fetch gets the longer interval.
      method.isGET = false;
    }
    // For an upload task makeTaskLocked() passes the body separately, so it goes into the request
    // only for the other kinds.
    if (!method.needsUploadTask && request_ && bodyData_) request_->setHTTPBody(*bodyData_);
  }
  return method;
}

// Returns true with the lock held and false with it released, the fetch then being left to the
// authorizer.
bool QVTx_PLWSessionFetcher::requestIsAuthorizedLocked(BeginLock& lock) {
  if (!authorizer_) return true;
  Ref<PLWFetcherAuthorizationProtocol> authorizer = authorizer_;
  Ref<platform::URLRequest> request = request_;
  // The authorizer is asked without the lock because it may call back into the fetcher. The local
  // references keep it and the request alive meanwhile.
  lock.unlock();
  if (authorizer->isAuthorizedRequest(request)) {
    lock.lock();
    return true;
  }
  // The authorizer answers later; the begin sequence runs again then.
  lock.lock();
  // As with a wait for the host, the next run should ask the service for its current session.
  if (canShareSession_) session_ = nullptr;
  lock.unlock();
  authorizeRequest();
  return false;
}

void QVTx_PLWSessionFetcher::applyDefaultRetryIntervalLocked(const BeginMethod& method) {
  // An interval above zero was set by the caller or by an earlier begin and is kept.
  if (!isRetryEnabled_ || maxRetryInterval_ > 0) return;
  const bool idempotentRead = method.isGET || (method.effective && *method.effective == "HEAD");
  // Seconds: a GET or HEAD gets 60, while anything else, such as a POST, gets 600.
  maxRetryInterval_ = idempotentRead ? 60.0 : 600.0;
}

Ref<platform::URLSessionTask> QVTx_PLWSessionFetcher::createTaskLocked(BeginLock& lock, bool isDataURL,
                                                                       bool needsUploadTask) {
  Ref<platform::URLSessionTask> task = makeTaskLocked(isDataURL, needsUploadTask);
  // Stored before the steps below so that a resumed download gains its request from the task, and
  // so that a second begin is caught by admitBeginLocked().
  setSessionTask(task);
  if (!task) {
    // Returns with the lock released, like the other failures. The line on the console from
    // makeTaskLocked() tells which kind of task failed.
    stopBeginWithError(lock, fetcherError(kPLWSessionFetcherErrorTaskCreationFailed));
    return nullptr;
  }
  // Bodies of data tasks are gathered here, unless the caller takes them
  // piece by piece.
  if (!accumulateDataBlock_ && !platform::dynamicCast<platform::URLSessionDownloadTask>(task)) downloadedData_.emplace();
  if (taskDescription_) task->setTaskDescription(taskDescription_);
  // A negative priority means the caller set none, and the task keeps its default.
  if (taskPriority_ >= 0) task->setPriority(taskPriority_);
  return task;
}

void QVTx_PLWSessionFetcher::startTaskUnlocking(BeginLock& lock, const Ref<platform::URLSessionTask>& task,
                                                const Ref<PLWSessionFetcherServiceProtocol>& service) {
  // The fetcher's own test block wins over the global one, which is copied in here so that a later
  // change to it doesn't affect this fetch.
  if (!testBlock_) testBlock_ = globalTestBlock();
  isUsingTestBlock_ = static_cast<bool>(testBlock_);
  // The next call takes the lock for itself and calls the application, which must not happen with
  // the lock held.
  lock.unlock();
  beginBackgroundTaskIfNeeded();
  lock.lock();
  // Marks the first request only, so a retry does not move it.
  if (!initialRequestDate_) initialRequestDate_ = wallNow();
  // Copied while locked, as the decision is used after the lock is gone.
  const bool simulate = isUsingTestBlock_;
  lock.unlock();

  // If an earlier attempt still owes its stop notification, it goes out before the new start, so
  // observers see starts and stops in pairs. The flag is then set again for this attempt.
  sendStopNotificationIfNeeded();
  addPersistedBackgroundSessionToDefaults();
  setStopNotificationNeeded(true);
  postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherStartedNotification, {}, false);
  // The service hears of the start before the task runs. Resuming comes last because delegate
  // calls can arrive on another queue as soon as the task is going.
  if (service) service->fetcherDidBeginFetching(this);
  resumeOrSimulate(task, simulate);
}

// Needs the lock. Picks the kind of task by the first match: resume data, then a destination file,
// then an upload, then plain data. A data: URL skips the destination file case. Without a session
// every branch yields null, which createTaskLocked() turns into an error.
Ref<platform::URLSessionTask> QVTx_PLWSessionFetcher::makeTaskLocked(bool isDataURL, bool needsUploadTask) {
  auto session = session_;
  auto line = [](const std::string& text) { platform::consoleWriteLine(text); };
  // Described only for a failure's line: most begins never need the text.
  auto sessionText = [&] { return session ? session->description() : std::string("(null)"); };
  auto requestText = [&]() PLATFORM_REQUIRES(mutex_) {
    return request_ ? request_->description() : std::string("(null)");
  };
  Ref<platform::URLSessionTask> task;
  if (downloadResumeData_) {
    if (session) task = session->downloadTaskWithResumeData(*downloadResumeData_);
    if (!task) {
      platform::consoleWriteLine(
          platform::stringWithFormat("Failed downloadTaskWithResumeData for %s, resume data %zu bytes",
                                     sessionText().c_str(), downloadResumeData_->size()));
    }
  } else if (!isDataURL && destinationFileURL_) {
    if (session) task = session->downloadTaskWithRequest(request_);
    if (!task)
      line(platform::stringWithObjectFormat("Failed downloadTaskWithRequest for %@, %@", sessionText().c_str(),
                                            requestText().c_str()));
  } else if (needsUploadTask) {
    // The body source is also chosen by first match: a fetcher given both a file and body data
    // uploads the file.
    if (bodyFileURL_) {
      if (session) task = session->uploadTaskWithRequest(request_, bodyFileURL_);
      if (!task) {
        line(platform::stringWithObjectFormat("Failed uploadTaskWithRequest for %@, %@, file %@", sessionText().c_str(),
                                              requestText().c_str(), bodyFileURL_->path().c_str()));
      }
    } else if (bodyStreamProvider_) {
      if (session) task = session->uploadTaskWithStreamedRequest(request_);
      if (!task)
        line(platform::stringWithObjectFormat("Failed uploadTaskWithStreamedRequest for %@, %@", sessionText().c_str(),
                                              requestText().c_str()));
    } else {
      // A missing body is reported but does not stop the fetch, and an empty one is uploaded.
      if (!bodyData_) line(platform::stringWithObjectFormat("Upload task needs body data, %@", requestText().c_str()));
      Bytes body = bodyData_.value_or(Bytes());
      if (session) task = session->uploadTaskWithRequest(request_, body);
      if (!task) {
        platform::consoleWriteLine(
            platform::stringWithFormat("Failed uploadTaskWithRequest for %s, %s, body data %zu bytes",
                                       sessionText().c_str(), requestText().c_str(), body.size()));
      }
    }
  } else {
    if (session) task = session->dataTaskWithRequest(request_);
    if (!task)
      line(platform::stringWithObjectFormat("Failed dataTaskWithRequest for %@, %@", sessionText().c_str(),
                                            requestText().c_str()));
  }
  return task;
}

void QVTx_PLWSessionFetcher::beginBackgroundTaskIfNeeded() {
  platform::Application* application = fetcherUIApplication();
  {
    Lock lock(mutex_);
    // A fetch that was asked to run in a background session needs no extra running time from the
    // application.
    if (!application || skipBackgroundTask_ || userRequestedBackgroundSession_) return;
  }
  platform::WeakRef<QVTx_PLWSessionFetcher> weakSelf(this);
  // The expiry handler has to be created before the identifier it ends is known. Both sides share
  // this slot, which is filled once the application returns the identifier.
  auto identifier = std::make_shared<std::atomic<platform::BackgroundTaskIdentifier>>(platform::kInvalidBackgroundTask);
  platform::BackgroundTaskIdentifier taskID =
      application->beginBackgroundTask("PLWSessionFetcher", [weakSelf, identifier, application] {
        platform::BackgroundTaskIdentifier mine = identifier->load();
        // The handler ran before the slot was filled, so there is no identifier to end yet.
        if (mine == platform::kInvalidBackgroundTask) return;
        // Held weakly, so a pending handler does not keep a finished fetcher alive. The background
        // task is ended below even when the fetcher is gone.
        if (Ref<QVTx_PLWSessionFetcher> fetcher = weakSelf.lock()) {
          Lock lock(fetcher->mutex_);
          // Cleared only if it is still the same task, since a later attempt may have stored its
          // own identifier.
          if (fetcher->backgroundTaskIdentifier_ == mine) fetcher->backgroundTaskIdentifier_ = platform::kInvalidBackgroundTask;
        }
        application->endBackgroundTask(mine);
      });
  identifier->store(taskID);
  Lock lock(mutex_);
  backgroundTaskIdentifier_ = taskID;
}

void QVTx_PLWSessionFetcher::resumeOrSimulate(const Ref<platform::URLSessionTask>& task, bool simulate) {
  if (simulate) {
    // The real task was created but is not resumed, so nothing goes over the network.
    simulateFetchForTestBlock();
  } else {
    task->resume();
  }
}

void QVTx_PLWSessionFetcher::authorizeRequest() {
  Ref<PLWFetcherAuthorizationProtocol> authorizer;
  Ref<platform::URLRequest> copy;
  {
    Lock lock(mutex_);
    authorizer = authorizer_;
    // The authorizer works on a copy, so request_ stays unchanged until the answer comes back
    // through authorizer().
    copy = request_ ? request_->copy() : nullptr;
  }
  // The authorizer may have been cleared since the begin step looked at it. The fetch then goes on
  // without authorization.
  if (!authorizer) {
    beginFetchMayDelay(false, false);
    return;
  }
  authorizer->authorizeRequest(copy, Ref<platform::Object>(this), kFetcherAuthorizerDidFinishSelector);
}

// Receives the authorizer's answer and resumes the begin sequence. It is called without the lock,
// possibly long after authorizeRequest() returned.
void QVTx_PLWSessionFetcher::authorizer(PLWFetcherAuthorizationProtocol*, const Ref<platform::URLRequest>& request,
                                        const std::optional<Error>& error) {
  Ref<QVTx_PLWSessionFetcher> keepAlive(this);
  if (error) {
    failToBeginFetchWithError(*error);
    return;
  }
  {
    Lock lock(mutex_);
    // A fetch stopped while its authorizer worked stays stopped.
    if (userStoppedFetching_) return;
    // A null request means nothing to change, and the original one is sent.
    if (request) request_ = request;
  }
  // Neither the service nor the authorizer is asked a second time, as both had their say in the
  // run that led here.
  beginFetchMayDelay(false, false);
}

// Ends a fetch that never got a running task. It must be called without the lock, because
// callbacks and the service are called from here.
void QVTx_PLWSessionFetcher::failToBeginFetchWithError(std::optional<Error> error) {
  Ref<QVTx_PLWSessionFetcher> keepAlive(this);
  Ref<PLWSessionFetcherServiceProtocol> service;
  {
    Lock lock(mutex_);
    // Set before the callbacks are invoked, so isFetching() is already false when they run.
    hasStoppedFetching_ = true;
    service = service_;
  }
  if (!error) error = Error(QVTx_kPLWSessionFetcherErrorDomain, kPLWSessionFetcherErrorDownloadFailed);
  // The order matters: callbacks are handed over before they are released, and the service is told
  // last because it may then begin another fetcher that waits for the same host.
  invokeFetchCallbacksOnCallbackQueueWithData(std::nullopt, error);
  releaseCallbacks();
  if (service) service->fetcherDidStop(this);
  Lock lock(mutex_);
  authorizer_ = nullptr;
}

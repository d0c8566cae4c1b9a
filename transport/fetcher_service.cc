/*
 * Makes fetchers from one set of settings, limits how many run at once per host, and lets them
 * share one URL session. A fetcher asks to begin and is either listed as running or queued; it
 * then gets the shared session or the turn to make it, and its task is entered in the dispatcher's
 * map. The dispatcher is the shared session's delegate and passes each callback to the fetcher of
 * that task. When a fetcher stops, its slot goes to a waiting one, and once the map is empty an
 * idle timer leads to a new dispatcher. The service's lock may be held while the dispatcher's is
 * taken, so the dispatcher lets its own go before it calls the service.
 */
#include "transport/fetcher_service.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/format.h"
#include "platform/notification_center.h"
#include "platform/time_source.h"
#include "platform/url_error.h"
#include "platform/url_response.h"
#include "transport/user_agent.h"

PLATFORM_DEFINE_CLASS(QVTx_PLWSessionFetcherSessionDelegateDispatcher, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PLWSessionFetcherService, PLWSessionFetcherServiceProtocol)

using platform::Ref;
using Dispatcher = QVTx_PLWSessionFetcherSessionDelegateDispatcher;
using Lock = platform::RecursiveMutexLock;

namespace {

constexpr const char* kDelegateQueueLabel = "com.quenlo.PLWSessionFetcher.NSURLSessionDelegateQueue";
// A host under the reserved ".invalid" name never resolves, so a mock
// response cannot be mistaken for a real one.
constexpr const char* kMockResponseURL = "http://mock.fetcher-service.invalid/";

platform::Date wallNow() { return platform::Date{platform::timeNow(platform::TimeBase::Wall)}; }

// The dispatcher a fetcher's session reports to, or nullptr when the fetcher
// is its session's delegate itself.
Ref<Dispatcher> dispatcherOfSession(const Ref<platform::URLSession>& session) {
  return session ? platform::dynamicCast<Dispatcher>(session->delegate()) : nullptr;
}

}  // namespace

// ===========================================================================
// Dispatcher

Dispatcher::QVTx_PLWSessionFetcherSessionDelegateDispatcher(QVTx_PLWSessionFetcherService* parentService,
                                                            double interval)
    : parentService_(parentService), discardInterval_(interval) {}

// The service owns the dispatcher, and the dispatcher refers back weakly, so the two form no
// cycle. Code that needs the service locks parentService_ and must cope with nullptr.
Ref<Dispatcher> Dispatcher::initWithParentService(QVTx_PLWSessionFetcherService* parentService,
                                                  double sessionDiscardInterval) {
  return Ref<Dispatcher>(new Dispatcher(parentService, sessionDiscardInterval));
}

Dispatcher::~QVTx_PLWSessionFetcherSessionDelegateDispatcher() {
  // The timer was also given to the main run loop, so it is cancelled here and not merely let go.
  if (discardTimer_) discardTimer_->invalidate();
}

Ref<platform::URLSession> Dispatcher::session() const {
  Lock lock(mutex_);
  return session_;
}

void Dispatcher::setSession(Ref<platform::URLSession> session) {
  Lock lock(mutex_);
  session_ = std::move(session);
}

double Dispatcher::discardInterval() const {
  Lock lock(mutex_);
  return discardInterval_;
}

// A timer already armed keeps its old due time; the new value counts when it fires. Raised from 60
// to 300 seconds, the timer fires after 60, finds 60 below 270 and arms another for the remaining
// 240. Lowered from 300 to 60, the armed timer still runs its 300.
void Dispatcher::setDiscardInterval(double seconds) {
  Lock lock(mutex_);
  discardInterval_ = seconds;
}

Ref<platform::Timer> Dispatcher::discardTimer() const {
  Lock lock(mutex_);
  return discardTimer_;
}

// The key is the task's bare address. The mapping holds a reference to the task as well, so the
// address cannot pass to a new task while the entry exists.
void Dispatcher::setFetcher(const Ref<QVTx_PLWSessionFetcher>& fetcher, const Ref<platform::URLSessionTask>& task) {
  Lock lock(mutex_);
  if (!taskToFetcherMap_) taskToFetcherMap_.emplace();
  // An armed discard timer stays: it finds the session busy when it fires.
  if (fetcher && task) (*taskToFetcherMap_)[task.get()] = Mapping{task, fetcher};
}

// The map is keyed by task, so this walks all of it and drops each entry of the fetcher.
void Dispatcher::removeFetcher(QVTx_PLWSessionFetcher* fetcher) {
  std::vector<Mapping> removed;  // released after the lock
  Lock lock(mutex_);
  if (!taskToFetcherMap_) return;
  for (auto it = taskToFetcherMap_->begin(); it != taskToFetcherMap_->end();) {
    if (it->second.fetcher.get() == fetcher) {
      removed.push_back(std::move(it->second));
      it = taskToFetcherMap_->erase(it);
    } else {
      ++it;
    }
  }
  // Runs even when nothing was removed just now. After a normal end didCompleteWithError has
  // already taken the task out, and the fetcher's stop, arriving here later, is what starts the
  // idle time.
  if (taskToFetcherMap_->empty()) startDiscardTimerLocked();
}

// Returns a counted reference, so the fetcher outlives the callback even if its entry is removed
// meanwhile. nullptr means the task is not known here, and callers must then answer any completion
// handler themselves.
Ref<QVTx_PLWSessionFetcher> Dispatcher::fetcherForTask(const platform::URLSessionTask* task) const {
  Lock lock(mutex_);
  if (!taskToFetcherMap_) return nullptr;
  auto it = taskToFetcherMap_->find(task);
  return it == taskToFetcherMap_->end() ? nullptr : it->second.fetcher;
}

// Does not start the idle time, because an empty map here need not mean an idle session:
// didBecomeDownloadTask puts the fetcher straight back under another task. removeFetcher() starts
// it.
void Dispatcher::removeTaskFromMap(const platform::URLSessionTask* task) {
  // Declared before the lock and so destroyed after it. If these are the last references, the
  // destructors of the fetcher and task run without mutex_ held.
  Mapping removed;
  Lock lock(mutex_);
  if (!taskToFetcherMap_) return;
  auto it = taskToFetcherMap_->find(task);
  if (it == taskToFetcherMap_->end()) return;
  removed = std::move(it->second);
  taskToFetcherMap_->erase(it);
}

// Covers the gap between handing out the session and entering the fetcher's task. In that gap the
// map may be empty, and a discard timer firing then would otherwise take the session for idle.
void Dispatcher::startSessionUsage() {
  Lock lock(mutex_);
  // The session is in use from now on, whether or not a task comes of it.
  idleSince_.reset();
}

// Ends the dispatcher's use of its session but leaves the task map alone, so tasks that are still
// finishing go on reaching their fetchers. The session is moved out under the lock and invalidated
// after it. A second call finds no session and does nothing.
void Dispatcher::abandon() {
  Ref<platform::URLSession> session;
  {
    Lock lock(mutex_);
    destroyDiscardTimerLocked();
    session = std::move(session_);
  }
  if (session) session->finishTasksAndInvalidate();
}

// The session idles from now on. A timer still armed from an earlier idle
// spell is kept rather than made again for each fetch that ends: when it
// fires early it arms one for the rest of this spell.
void Dispatcher::startDiscardTimerLocked() {
  idleSince_ = platform::timeNow(platform::TimeBase::Timer);
  // An interval of zero or less means that an unused session is kept without limit.
  if (discardInterval_ <= 0) {
    destroyDiscardTimerLocked();
    return;
  }
  if (discardTimer_ && discardTimer_->isValid()) return;
  armDiscardTimerLocked(discardInterval_);
}

void Dispatcher::armDiscardTimerLocked(double seconds) {
  destroyDiscardTimerLocked();
  // A weak reference, so an armed timer does not keep a replaced dispatcher alive. The strong one
  // taken when it fires keeps the dispatcher alive through the reset, in which the service drops
  // its own.
  platform::WeakRef<Dispatcher> weak(this);
  discardTimer_ = platform::Timer::timerWithInterval(seconds, false, [weak](platform::Timer& timer) {
    if (Ref<Dispatcher> self = weak.lock()) self->discardTimerFired(timer);
  });
  // A tenth of the full interval, even when only the rest of a spell is being timed.
  // discardTimerFired() allows the same tenth, so a timer that comes slightly early still counts.
  discardTimer_->setTolerance(discardInterval_ / 10.0);
  platform::RunLoop::main()->addTimer(discardTimer_, platform::kRunLoopCommonModes);
}

// Call with mutex_ held, as for the other methods ending in Locked.
void Dispatcher::destroyDiscardTimerLocked() {
  if (discardTimer_) {
    discardTimer_->invalidate();
    discardTimer_ = nullptr;
  }
}

void Dispatcher::discardTimerFired(platform::Timer& timer) {
  Ref<QVTx_PLWSessionFetcherService> service;
  {
    Lock lock(mutex_);
    // Another thread may have cancelled or replaced this timer while the call waited for the lock;
    // only the current one may act.
    if (discardTimer_.get() != &timer) return;
    // Busy now: the fetch that ends last arms it again.
    if ((taskToFetcherMap_ && !taskToFetcherMap_->empty()) || !idleSince_) {
      discardTimer_ = nullptr;
      return;
    }
    // The timer may date from an earlier idle spell. With an interval of 60, armed at 0 and idle
    // again since 50, it fires at 60 with idle at 10. That is below 54, so a new timer is armed
    // for 50 seconds and comes due at 110, a full 60 after the spell began.
    const double idle = platform::timeNow(platform::TimeBase::Timer) - *idleSince_;
    if (idle < discardInterval_ - discardInterval_ / 10.0) {
      armDiscardTimerLocked(discardInterval_ - idle);
      return;
    }
    service = parentService_.lock();
  }
  // Called without mutex_, because the service takes its own lock first and then this one; the
  // other order could deadlock. discardTimer_ stays set, since the service compares it with the
  // timer passed here.
  if (service) service->resetSessionForDispatcherDiscardTimer(&timer);
}

std::string Dispatcher::description() const {
  Lock lock(mutex_);
  std::string tasks = "<no tasks>";
  if (taskToFetcherMap_ && !taskToFetcherMap_->empty()) {
    tasks = "{";
    for (const auto& [key, mapping] : *taskToFetcherMap_) {
      tasks += "\n    " + mapping.task->description() + " = " + mapping.fetcher->description() + ";";
    }
    tasks += "\n}";
  }
  return platform::stringWithFormat("%s %p %s %s", className().c_str(), static_cast<const void*>(this),
                                    session_ ? session_->description().c_str() : "<no session>", tasks.c_str());
}

void Dispatcher::willPerformHTTPRedirection(const Ref<platform::URLSession>& session,
                                            const Ref<platform::URLSessionTask>& task,
                                            const Ref<platform::HTTPURLResponse>& response,
                                            const Ref<platform::URLRequest>& newRequest,
                                            std::function<void(Ref<platform::URLRequest>)> completionHandler) {
  if (auto fetcher = fetcherForTask(task.get())) {
    fetcher->willPerformHTTPRedirection(session, task, response, newRequest, std::move(completionHandler));
  } else {
    // A task waits for its handler, so an unknown one must be answered too. nullptr refuses the
    // redirect, and the redirect response itself becomes the result.
    completionHandler(nullptr);
  }
}

void Dispatcher::didReceiveChallenge(
    const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
    const Ref<platform::URLAuthenticationChallenge>& challenge,
    std::function<void(platform::URLSessionAuthChallengeDisposition, Ref<platform::URLCredential>)> completionHandler) {
  if (auto fetcher = fetcherForTask(task.get())) {
    fetcher->didReceiveChallenge(session, task, challenge, std::move(completionHandler));
  } else {
    // With no fetcher to supply a credential, the challenge is cancelled, which also cancels the
    // request.
    completionHandler(platform::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
  }
}

void Dispatcher::needNewBodyStream(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                                   std::function<void(Ref<platform::InputStream>)> completionHandler) {
  if (auto fetcher = fetcherForTask(task.get())) {
    fetcher->needNewBodyStream(session, task, std::move(completionHandler));
  } else {
    completionHandler(nullptr);
  }
}

void Dispatcher::didSendBodyData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                                 std::int64_t bytesSent, std::int64_t totalBytesSent,
                                 std::int64_t totalBytesExpectedToSend) {
  // Progress reports carry no completion handler, so one for an unknown task is simply dropped.
  if (auto fetcher = fetcherForTask(task.get())) {
    fetcher->didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
  }
}

void Dispatcher::didCompleteWithError(const Ref<platform::URLSession>& session,
                                      const Ref<platform::URLSessionTask>& task,
                                      const std::optional<platform::Error>& error) {
  // Looked up before the removal, after which the map no longer knows the task. The entry is gone
  // before the fetcher hears of the end, so whatever it starts in response does not meet its old
  // mapping.
  Ref<QVTx_PLWSessionFetcher> fetcher = fetcherForTask(task.get());
  removeTaskFromMap(task.get());
  if (fetcher) fetcher->didCompleteWithError(session, task, error);
}

void Dispatcher::didReceiveResponse(const Ref<platform::URLSession>& session,
                                    const Ref<platform::URLSessionDataTask>& dataTask,
                                    const Ref<platform::URLResponse>& response,
                                    std::function<void(platform::URLSessionResponseDisposition)> completionHandler) {
  if (auto fetcher = fetcherForTask(dataTask.get())) {
    fetcher->didReceiveResponse(session, dataTask, response, std::move(completionHandler));
  } else {
    // Nobody would take the body of an unknown task, so the load is stopped at its headers.
    completionHandler(platform::URLSessionResponseDisposition::Cancel);
  }
}

void Dispatcher::didBecomeDownloadTask(const Ref<platform::URLSession>& session,
                                       const Ref<platform::URLSessionDataTask>& dataTask,
                                       const Ref<platform::URLSessionDownloadTask>& downloadTask) {
  // The fetcher moves from the data task to the download task that replaces it, before it is told,
  // so later download callbacks find it. The local reference keeps it alive between removal and
  // re-entry.
  Ref<QVTx_PLWSessionFetcher> fetcher = fetcherForTask(dataTask.get());
  if (fetcher) {
    removeTaskFromMap(dataTask.get());
    setFetcher(fetcher, downloadTask);
    fetcher->didBecomeDownloadTask(session, dataTask, downloadTask);
  }
}

void Dispatcher::didReceiveData(const Ref<platform::URLSession>& session,
                                const Ref<platform::URLSessionDataTask>& dataTask, const platform::Bytes& data) {
  if (auto fetcher = fetcherForTask(dataTask.get())) fetcher->didReceiveData(session, dataTask, data);
}

void Dispatcher::willCacheResponse(const Ref<platform::URLSession>& session,
                                   const Ref<platform::URLSessionDataTask>& dataTask,
                                   const Ref<platform::CachedURLResponse>& proposedResponse,
                                   std::function<void(Ref<platform::CachedURLResponse>)> completionHandler) {
  if (auto fetcher = fetcherForTask(dataTask.get())) {
    fetcher->willCacheResponse(session, dataTask, proposedResponse, std::move(completionHandler));
  } else {
    // nullptr keeps the response out of the cache.
    completionHandler(nullptr);
  }
}

void Dispatcher::didFinishDownloadingToURL(const Ref<platform::URLSession>& session,
                                           const Ref<platform::URLSessionDownloadTask>& downloadTask,
                                           const Ref<platform::URL>& location) {
  if (auto fetcher = fetcherForTask(downloadTask.get())) fetcher->didFinishDownloadingToURL(session, downloadTask, location);
}

void Dispatcher::didWriteData(const Ref<platform::URLSession>& session,
                              const Ref<platform::URLSessionDownloadTask>& downloadTask, std::int64_t bytesWritten,
                              std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  if (auto fetcher = fetcherForTask(downloadTask.get())) {
    fetcher->didWriteData(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  }
}

void Dispatcher::didResumeAtOffset(const Ref<platform::URLSession>& session,
                                   const Ref<platform::URLSessionDownloadTask>& downloadTask, std::int64_t fileOffset,
                                   std::int64_t expectedTotalBytes) {
  if (auto fetcher = fetcherForTask(downloadTask.get())) {
    fetcher->didResumeAtOffset(session, downloadTask, fileOffset, expectedTotalBytes);
  }
}

void Dispatcher::didBecomeInvalidWithError(const Ref<platform::URLSession>& session,
                                           const std::optional<platform::Error>&) {
  std::vector<Mapping> tasks;
  Ref<QVTx_PLWSessionFetcherService> service;
  {
    Lock lock(mutex_);
    // Only the session that ended is cleared; a different one may have been set since.
    if (session_ == session) session_ = nullptr;
    if (taskToFetcherMap_) {
      // A copy is needed because didCompleteWithError() below erases entries from the map, and
      // because the fetchers are called without the lock.
      for (const auto& [key, mapping] : *taskToFetcherMap_) tasks.push_back(mapping);
    }
    service = parentService_.lock();
  }
  // No fetcher may wait for ever on a task of a session that is gone.
  for (const Mapping& mapping : tasks) {
    // A fetcher that has moved on to another session keeps its mapping and is not failed. The
    // others end as cancelled through the dispatcher's own method, which removes their entries as
    // well.
    if (mapping.fetcher->session() == session) {
      didCompleteWithError(session, mapping.task, platform::Error(platform::kURLErrorDomain, platform::kURLErrorCancelled));
    }
  }
  // Posted after the fetchers have been told. The notification's object is nullptr when the
  // service is already gone.
  platform::NotificationCenter::defaultCenter()->post(QVTx_kPLWSessionFetcherServiceSessionBecameInvalidNotification,
                                                      service.get(),
                                                      {{QVTx_kPLWSessionFetcherServiceSessionKey, platform::Value(session)}});
}

// ===========================================================================
// Service

struct QVTx_PLWSessionFetcherService::CreationClaim {
  // Stands for the turn to make the shared session. sessionForFetcherCreation() has already waited
  // on the semaphore when it builds a claim, and the destructor signals it, so the turn goes back
  // however the claim is dropped.
  CreationClaim(Ref<platform::DispatchSemaphore> semaphore) : semaphore(std::move(semaphore)) {}
  ~CreationClaim() { semaphore->signal(); }
  // A copy would signal a second time and let two creators in at once.
  CreationClaim(const CreationClaim&) = delete;
  CreationClaim& operator=(const CreationClaim&) = delete;
  const Ref<platform::DispatchSemaphore> semaphore;
  // The begin sequence that got no session makes it and reports it on this
  // same thread.
  const std::thread::id owner = std::this_thread::get_id();
};

// The semaphore starts at 1 and so admits one creator at a time. Unlike a mutex it may be
// signalled from a thread other than the one that waited, as happens when the destructor drops a
// claim.
QVTx_PLWSessionFetcherService::QVTx_PLWSessionFetcherService()
    : sessionCreationSemaphore_(platform::DispatchSemaphore::create(1)),
      callbackQueue_(platform::DispatchQueue::main()),
      delegateQueue_(platform::DispatchQueue::serial(kDelegateQueueLabel)),
      userAgent_(QVTx_PLWFetcherStandardUserAgentString(nullptr)) {
  // Session reuse is on from the start, since having a dispatcher is what marks it as on.
  delegateDispatcher_ = newDispatcher(unusedSessionTimeout_);
}

Ref<QVTx_PLWSessionFetcherService> QVTx_PLWSessionFetcherService::service() {
  return Ref<QVTx_PLWSessionFetcherService>(new QVTx_PLWSessionFetcherService());
}

// The authorizer may outlive the service, so its reference back is cleared, unless it has been
// given to another service meanwhile.
QVTx_PLWSessionFetcherService::~QVTx_PLWSessionFetcherService() {
  if (auto* holder = dynamic_cast<PLWFetcherAuthorizationFetcherService*>(authorizer_.get())) {
    if (holder->fetcherService().get() == this) holder->setFetcherService(nullptr);
  }
  if (delegateDispatcher_) delegateDispatcher_->abandon();
  // A claim whose holder never reported a session is given back here.
  platform::MutexLock claimLock(claimMutex_);
  creationClaim_.reset();
}

Ref<Dispatcher> QVTx_PLWSessionFetcherService::newDispatcher(double interval) {
  return Dispatcher::initWithParentService(this, interval);
}

// Call with mutex_ held. Leaving delegateDispatcher_ empty switches reuse off; callers that want
// it to stay on install a new dispatcher under the same lock.
void QVTx_PLWSessionFetcherService::abandonDispatcherLocked() {
  if (delegateDispatcher_) delegateDispatcher_->abandon();
  delegateDispatcher_ = nullptr;
}

// The claim is matched by thread and not by fetcher, so the creator must report on the thread that
// was given the turn. A fetcher that merely reused the session finds no claim of its thread, and
// nothing happens. The local is declared outside the block, so the semaphore is signalled after
// claimMutex_ is free.
void QVTx_PLWSessionFetcherService::releaseCreationClaim(const Fetcher*) {
  std::shared_ptr<CreationClaim> claim;
  {
    platform::MutexLock claimLock(claimMutex_);
    if (creationClaim_ && creationClaim_->owner == std::this_thread::get_id()) claim = std::move(creationClaim_);
  }
  // Dropping the claim hands the semaphore back.
}

// ---- Making fetchers ----

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcherService::fetcherWithRequest(
    const Ref<platform::URLRequest>& request, const FetcherClass& fetcherClass) {
  Ref<platform::URLSessionConfiguration> configuration = this->configuration();
  Ref<Fetcher> fetcher = fetcherClass ? fetcherClass(request, configuration)
                                      : Fetcher::fetcherWithRequest(request, configuration);
  if (!fetcher) return nullptr;
  // The settings are handed over once, here: changing them on the service later does not reach
  // fetchers already made. Each getter locks for itself, so a change made from another thread
  // during this call may show in some settings and not in others.
  fetcher->setCallbackQueue(callbackQueue());
  fetcher->setSessionDelegateQueue(sessionDelegateQueue());
  fetcher->setChallengeBlock(challengeBlock());
  fetcher->setCredential(credential());
  fetcher->setProxyCredential(proxyCredential());
  fetcher->setAuthorizer(authorizer());
  fetcher->setCookieStorage(cookieStorage());
  fetcher->setAllowedInsecureSchemes(allowedInsecureSchemes());
  fetcher->setAllowLocalhostRequest(allowLocalhostRequest());
  fetcher->setConfigurationBlock(configurationBlock());
  fetcher->setRetryEnabled(isRetryEnabled());
  fetcher->setRetryBlock(retryBlock());
  fetcher->setMaxRetryInterval(maxRetryInterval());
  fetcher->setMinRetryInterval(minRetryInterval());
  fetcher->setProperties(properties());
  fetcher->setService(Ref<PLWSessionFetcherServiceProtocol>(this));
  // A negative value means that no method was chosen, and the fetcher keeps its own.
  const std::int64_t cookieMethod = cookieStorageMethod();
  if (cookieMethod >= 0) fetcher->setCookieStorageMethod(cookieMethod);
  fetcher->setSkipBackgroundTask(skipBackgroundTask());
  const std::optional<std::string> agent = userAgent();
  Ref<platform::URLRequest> live = fetcher->mutableRequest();
  // The service's agent is only a fallback: a User-Agent already on the request wins, and an
  // absent or empty agent adds nothing.
  if (agent && !agent->empty() && live && !live->valueForHTTPHeaderField("User-Agent")) {
    fetcher->setRequestValue(*agent, "User-Agent");
  }
  fetcher->setTestBlock(testBlock());
  return fetcher;
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcherService::fetcherWithRequest(const Ref<platform::URLRequest>& request) {
  return fetcherWithRequest(request, FetcherClass());
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcherService::fetcherWithURL(const Ref<platform::URL>& url) {
  return fetcherWithRequest(url ? platform::URLRequest::requestWithURL(url) : nullptr);
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcherService::fetcherWithURLString(std::string_view text) {
  return fetcherWithURL(platform::URL::URLWithString(text));
}

// ---- Throttling ----

std::optional<std::string> QVTx_PLWSessionFetcherService::hostForFetcher(Fetcher* fetcher) {
  // Finds the name under which a fetcher is counted against the per-host limit. File URLs without
  // a host count as "localhost" and share its slots; nullopt means that the fetcher is not counted
  // at all.
  Ref<platform::URLRequest> request = fetcher->mutableRequest();
  Ref<platform::URL> url = request ? request->URL() : nullptr;
  if (!url) return std::nullopt;
  if (url->host().empty() && url->isFileURL()) return std::string("localhost");
  if (url->host().empty()) return std::nullopt;
  return url->host();
}

std::size_t QVTx_PLWSessionFetcherService::runningNonBackgroundCountLocked(const std::string& host) const {
  auto it = runningFetchersByHost_.find(host);
  // Background fetchers are listed as running but take no slot. With a limit of 10 and ten listed,
  // three of them background, the count is 7 and three more may begin.
  if (it == runningFetchersByHost_.end()) return 0;
  return std::count_if(it->second.begin(), it->second.end(),
                       [](const Ref<Fetcher>& f) { return !f->usingBackgroundSession(); });
}

// True lets the fetcher begin now; false means that it has been queued and will be started by
// fetcherDidStop().
bool QVTx_PLWSessionFetcherService::fetcherShouldBeginFetching(Fetcher* fetcher) {
  const std::optional<std::string> host = hostForFetcher(fetcher);
  // Such a fetcher enters no list and gets no service host, so its stop is ignored by
  // fetcherDidStop() too.
  if (!host) return true;
  // Read before taking the service's lock: a fetcher calls into the service
  // while it holds its own lock, so the service never takes a fetcher's lock
  // inside its own.
  const bool background = fetcher->usingBackgroundSession();
  bool runNow;
  {
    Lock lock(mutex_);
    std::vector<Ref<Fetcher>>& running = runningFetchersByHost_[*host];
    // Asking again while listed is harmless: the fetcher is let through and not entered twice,
    // which would cost a second slot.
    if (std::any_of(running.begin(), running.end(), [&](const Ref<Fetcher>& f) { return f.get() == fetcher; })) {
      return true;
    }
    // A limit of 0 means no limit. With a limit of 2 and two ordinary fetchers running, a third
    // ordinary one waits, but a background one begins.
    runNow = background || maxRunningFetchersPerHost_ == 0 ||
             runningNonBackgroundCountLocked(*host) < maxRunningFetchersPerHost_;
    if (runNow) {
      running.push_back(Ref<Fetcher>(fetcher));
    } else {
      if (running.empty()) runningFetchersByHost_.erase(*host);
      delayedFetchersByHost_[*host].push_back(Ref<Fetcher>(fetcher));
    }
  }
  // The stop is looked up under this stored name, so it finds the right lists even if the
  // request's URL has changed by then.
  fetcher->setServiceHost(host);
  return runNow;
}

bool QVTx_PLWSessionFetcherService::isDelayingFetcher(Fetcher* fetcher) {
  const std::optional<std::string> host = hostForFetcher(fetcher);
  if (!host) return false;
  Lock lock(mutex_);
  auto it = delayedFetchersByHost_.find(*host);
  return it != delayedFetchersByHost_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](const Ref<Fetcher>& f) { return f.get() == fetcher; });
}

void QVTx_PLWSessionFetcherService::fetcherDidStop(Fetcher* fetcher) {
  Ref<Fetcher> keep(fetcher);  // the lists may hold the last reference
  const std::optional<std::string> host = fetcher->serviceHost();
  // Without a stored host the fetcher was never listed or has already been dealt with, since the
  // last line here clears it. A repeated stop therefore does nothing.
  if (!host) return;
  // Goes by the session's own delegate and not by delegateDispatcher_, which may have been
  // replaced while this fetch ran.
  if (Ref<Dispatcher> dispatcher = dispatcherOfSession(fetcher->session())) dispatcher->removeFetcher(fetcher);

  std::vector<Ref<Fetcher>> toStart;
  {
    Lock lock(mutex_);
    // Has a value only while waitForCompletionOfAllFetchersWithTimeout() is running.
    if (stoppedFetchersToWaitFor_) stoppedFetchersToWaitFor_->push_back(keep);
    auto removeFrom = [&](FetchersByHost& byHost) {
      auto it = byHost.find(*host);
      if (it == byHost.end()) return;
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Ref<Fetcher>& f) { return f.get() == fetcher; }),
                 list.end());
    };
    removeFrom(runningFetchersByHost_);
    removeFrom(delayedFetchersByHost_);

    auto delayed = delayedFetchersByHost_.find(*host);
    // Loops because more than one slot may be free, for instance after the limit was raised.
    while (delayed != delayedFetchersByHost_.end() && !delayed->second.empty() &&
           (maxRunningFetchersPerHost_ == 0 || runningNonBackgroundCountLocked(*host) < maxRunningFetchersPerHost_)) {
      auto& waiting = delayed->second;
      // The lowest servicePriority value goes first, and among equals the one queued longest, as
      // min_element returns the first smallest. With 0, -1, -1 in the queue the second entry is
      // taken.
      auto best = std::min_element(waiting.begin(), waiting.end(), [](const Ref<Fetcher>& a, const Ref<Fetcher>& b) {
        return a->servicePriority() < b->servicePriority();
      });
      Ref<Fetcher> next = *best;
      waiting.erase(best);
      // Listed before it is started, so the next turn of the loop and other threads already count
      // its slot.
      runningFetchersByHost_[*host].push_back(next);
      toStart.push_back(next);
    }
    for (FetchersByHost* byHost : {&runningFetchersByHost_, &delayedFetchersByHost_}) {
      auto it = byHost->find(*host);
      if (it != byHost->end() && it->second.empty()) byHost->erase(it);
    }
  }
  // Started without mutex_, since beginning a fetch calls back into the service. The fetcher
  // already has its slot and must not queue again, hence the false.
  for (const Ref<Fetcher>& next : toStart) next->beginFetchMayDelay(false, true);
  fetcher->setServiceHost(std::nullopt);
}

// Both lists are emptied before any fetcher is stopped. Each stop then finds nobody waiting for
// its slot, so stopping the running fetchers does not start the delayed ones. The local maps keep
// the fetchers alive meanwhile.
void QVTx_PLWSessionFetcherService::stopAllFetchers() {
  FetchersByHost delayed, running;
  {
    Lock lock(mutex_);
    stoppedAllFetchersDate_ = wallNow();
    delayed.swap(delayedFetchersByHost_);
    running.swap(runningFetchersByHost_);
  }
  for (FetchersByHost* byHost : {&delayed, &running}) {
    for (auto& [host, fetchers] : *byHost) {
      for (const Ref<Fetcher>& fetcher : fetchers) fetcher->stopFetching();
    }
  }
}

std::optional<platform::Date> QVTx_PLWSessionFetcherService::stoppedAllFetchersDate() {
  Lock lock(mutex_);
  return stoppedAllFetchersDate_;
}

namespace {
std::size_t countAll(const QVTx_PLWSessionFetcherService::FetchersByHost& byHost) {
  std::size_t n = 0;
  for (const auto& [host, fetchers] : byHost) n += fetchers.size();
  return n;
}
}  // namespace

std::size_t QVTx_PLWSessionFetcherService::numberOfRunningFetchers() {
  Lock lock(mutex_);
  return countAll(runningFetchersByHost_);
}

std::size_t QVTx_PLWSessionFetcherService::numberOfDelayedFetchers() {
  Lock lock(mutex_);
  return countAll(delayedFetchersByHost_);
}

std::size_t QVTx_PLWSessionFetcherService::numberOfFetchers() {
  Lock lock(mutex_);
  // Both lists are counted under one lock, so a fetcher moving from delayed to running is neither
  // missed nor counted twice.
  return countAll(runningFetchersByHost_) + countAll(delayedFetchersByHost_);
}

std::optional<std::vector<Ref<QVTx_PLWSessionFetcher>>> QVTx_PLWSessionFetcherService::issuedFetchers() {
  std::vector<Ref<Fetcher>> all;
  {
    // Takes a snapshot with references, which callers can walk without the lock. No fetchers at
    // all gives nullopt, not an empty vector.
    Lock lock(mutex_);
    for (const FetchersByHost* byHost : {&runningFetchersByHost_, &delayedFetchersByHost_}) {
      for (const auto& [host, fetchers] : *byHost) all.insert(all.end(), fetchers.begin(), fetchers.end());
    }
  }
  if (all.empty()) return std::nullopt;
  return all;
}

std::optional<std::vector<Ref<QVTx_PLWSessionFetcher>>> QVTx_PLWSessionFetcherService::issuedFetchersWithRequestURL(
    const Ref<platform::URL>& url) {
  // A URL without a host matches nothing, which includes file URLs written without one.
  if (!url || url->host().empty()) return std::nullopt;
  std::optional<std::vector<Ref<Fetcher>>> all = issuedFetchers();
  if (!all) return std::nullopt;
  std::vector<Ref<Fetcher>> matching;
  for (const Ref<Fetcher>& fetcher : *all) {
    Ref<platform::URLRequest> request = fetcher->mutableRequest();
    // Compares the full text, so URLs that differ only in a fragment or in letter case do not
    // match.
    if (request && request->URL() && request->URL()->absoluteString() == url->absoluteString()) {
      matching.push_back(fetcher);
    }
  }
  if (matching.empty()) return std::nullopt;
  return matching;
}

QVTx_PLWSessionFetcherService::FetchersByHost QVTx_PLWSessionFetcherService::runningFetchersByHost() {
  Lock lock(mutex_);
  return runningFetchersByHost_;
}

// Replaces the list as it stands: no fetcher is started or stopped, and no service host is set.
void QVTx_PLWSessionFetcherService::setRunningFetchersByHost(FetchersByHost fetchers) {
  Lock lock(mutex_);
  runningFetchersByHost_ = std::move(fetchers);
}

QVTx_PLWSessionFetcherService::FetchersByHost QVTx_PLWSessionFetcherService::delayedFetchersByHost() {
  Lock lock(mutex_);
  return delayedFetchersByHost_;
}

void QVTx_PLWSessionFetcherService::setDelayedFetchersByHost(FetchersByHost fetchers) {
  Lock lock(mutex_);
  delayedFetchersByHost_ = std::move(fetchers);
}

// ---- The shared session ----

Ref<platform::URLSession> QVTx_PLWSessionFetcherService::sessionForFetcherCreation() {
  {
    // With reuse off there is no turn to take; the caller makes a session of its own.
    Lock lock(mutex_);
    if (!delegateDispatcher_) return nullptr;
  }
  // Waits while another fetcher makes the session. mutex_ is not held, so the creator can go on
  // calling the service, whose methods take it.
  sessionCreationSemaphore_->wait();
  Ref<platform::URLSession> session;
  {
    Lock lock(mutex_);
    if (delegateDispatcher_) {
      // Marked as used before the session is read. Together with the semaphore, which
      // replaceDispatcherIf() also needs, this keeps the discard timer from taking away a session
      // just handed out.
      delegateDispatcher_->startSessionUsage();
      session = delegateDispatcher_->session();
    }
    // Either there is a session to reuse, or reuse was switched off during the wait. In both cases
    // the caller makes no shared session, so the turn goes back at once.
    if (session || !delegateDispatcher_) {
      sessionCreationSemaphore_->signal();
      return session;
    }
  }
  platform::MutexLock claimLock(claimMutex_);
  // The semaphore stays taken: nullptr here tells the caller to make the session and report it
  // through fetcherDidCreateSession() on this thread. If A gets this answer, B blocks in the wait
  // above until A reports, and then receives A's session.
  creationClaim_ = std::make_shared<CreationClaim>(sessionCreationSemaphore_);
  return nullptr;
}

Ref<platform::Object> QVTx_PLWSessionFetcherService::sessionDelegate() {
  Lock lock(mutex_);
  return delegateDispatcher_;
}

Ref<platform::URLSession> QVTx_PLWSessionFetcherService::session() {
  Lock lock(mutex_);
  return delegateDispatcher_ ? delegateDispatcher_->session() : nullptr;
}

void QVTx_PLWSessionFetcherService::fetcherDidCreateSession(Fetcher* fetcher) {
  if (!fetcher->canShareSession()) return;
  Ref<platform::URLSession> session = fetcher->session();
  // Stored in the dispatcher that the session reports to, and before the claim is released, so the
  // next fetcher in line finds it.
  if (Ref<Dispatcher> dispatcher = dispatcherOfSession(session)) dispatcher->setSession(session);
  // Even when reuse was switched off meanwhile (the fetcher then made a
  // session of its own), the creator's turn is over.
  releaseCreationClaim(fetcher);
}

void QVTx_PLWSessionFetcherService::fetcherDidBeginFetching(Fetcher* fetcher) {
  Ref<platform::URLSession> session = fetcher->session();
  Ref<platform::URLSessionTask> task = fetcher->sessionTask();
  Ref<Dispatcher> dispatcher;
  {
    Lock lock(mutex_);
    dispatcher = delegateDispatcher_;
  }
  // Only tasks of the shared session are mapped. A fetcher with a session of its own gets its
  // callbacks directly.
  if (dispatcher && session && task && dispatcher->session() == session) {
    dispatcher->setFetcher(Ref<Fetcher>(fetcher), task);
  }
}

bool QVTx_PLWSessionFetcherService::reuseSession() {
  Lock lock(mutex_);
  return static_cast<bool>(delegateDispatcher_);
}

void QVTx_PLWSessionFetcherService::setReuseSession(bool reuse) {
  Lock lock(mutex_);
  // Setting the same value again keeps the current session and its connections.
  if (reuse == static_cast<bool>(delegateDispatcher_)) return;
  abandonDispatcherLocked();
  if (reuse) delegateDispatcher_ = newDispatcher(unusedSessionTimeout_);
}

void QVTx_PLWSessionFetcherService::resetSession() { replaceDispatcherIf(nullptr); }

// Passes the timer on so that only the dispatcher that armed it is replaced.
void QVTx_PLWSessionFetcherService::resetSessionForDispatcherDiscardTimer(platform::Timer* timer) {
  replaceDispatcherIf(timer);
}

void QVTx_PLWSessionFetcherService::replaceDispatcherIf(const platform::Timer* firedTimer) {
  // Never while a fetcher is making the shared session.
  sessionCreationSemaphore_->wait();
  {
    Lock lock(mutex_);
    // Without a timer the reset is unconditional. With one, the dispatcher may have been replaced
    // during the wait above, or its timer armed anew; then the timers differ and the newer session
    // is left alone.
    if (delegateDispatcher_ && (!firedTimer || delegateDispatcher_->discardTimer().get() == firedTimer)) {
      const double interval = delegateDispatcher_->discardInterval();
      abandonDispatcherLocked();
      // A new dispatcher rather than an emptied one, because the old one still needs its task map
      // for fetches finishing on the old session.
      delegateDispatcher_ = newDispatcher(interval);
    }
  }
  sessionCreationSemaphore_->signal();
}

double QVTx_PLWSessionFetcherService::unusedSessionTimeout() {
  Lock lock(mutex_);
  return unusedSessionTimeout_;
}

void QVTx_PLWSessionFetcherService::setUnusedSessionTimeout(double seconds) {
  Lock lock(mutex_);
  unusedSessionTimeout_ = seconds;
  // The current dispatcher has its own copy of the interval, so both must change.
  if (delegateDispatcher_) delegateDispatcher_->setDiscardInterval(seconds);
}

// ---- Settings ----

Ref<platform::DispatchQueue> QVTx_PLWSessionFetcherService::callbackQueue() {
  Lock lock(mutex_);
  return callbackQueue_;
}

void QVTx_PLWSessionFetcherService::setCallbackQueue(Ref<platform::DispatchQueue> queue) {
  Lock lock(mutex_);
  // nullptr selects the main queue, so the getter has a queue to return.
  callbackQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

Ref<platform::DispatchQueue> QVTx_PLWSessionFetcherService::sessionDelegateQueue() {
  Lock lock(mutex_);
  return delegateQueue_;
}

void QVTx_PLWSessionFetcherService::setSessionDelegateQueue(Ref<platform::DispatchQueue> queue) {
  Lock lock(mutex_);
  delegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

// Writes a getter and setter pair that copy or replace one field under mutex_. The setters store
// the value and do nothing more; settings that need a default or a side effect have methods
// written out by hand.
#define SERVICE_ACCESSORS(Type, getter, setter, field)   \
  Type QVTx_PLWSessionFetcherService::getter() {         \
    Lock lock(mutex_);                                   \
    return field;                                        \
  }                                                      \
  void QVTx_PLWSessionFetcherService::setter(Type value) { \
    Lock lock(mutex_);                                   \
    field = std::move(value);                            \
  }

// A raised limit starts nobody by itself; it is read when a fetcher begins or stops. Raised from 1
// to 3 with one running and four waiting, the next stop starts three.
SERVICE_ACCESSORS(std::uint64_t, maxRunningFetchersPerHost, setMaxRunningFetchersPerHost, maxRunningFetchersPerHost_)
SERVICE_ACCESSORS(Ref<platform::URLSessionConfiguration>, configuration, setConfiguration, configuration_)
SERVICE_ACCESSORS(QVTx_PLWSessionFetcher::ConfigurationBlock, configurationBlock, setConfigurationBlock,
                  configurationBlock_)
SERVICE_ACCESSORS(Ref<platform::HTTPCookieStorage>, cookieStorage, setCookieStorage, cookieStorage_)
SERVICE_ACCESSORS(std::optional<std::string>, userAgent, setUserAgent, userAgent_)
SERVICE_ACCESSORS(QVTx_PLWSessionFetcher::ChallengeBlock, challengeBlock, setChallengeBlock, challengeBlock_)
SERVICE_ACCESSORS(Ref<platform::URLCredential>, credential, setCredential, credential_)
SERVICE_ACCESSORS(Ref<platform::URLCredential>, proxyCredential, setProxyCredential, proxyCredential_)
SERVICE_ACCESSORS(std::optional<std::vector<std::string>>, allowedInsecureSchemes, setAllowedInsecureSchemes,
                  allowedInsecureSchemes_)
SERVICE_ACCESSORS(bool, allowLocalhostRequest, setAllowLocalhostRequest, allowLocalhostRequest_)
SERVICE_ACCESSORS(bool, isRetryEnabled, setRetryEnabled, retryEnabled_)
SERVICE_ACCESSORS(QVTx_PLWSessionFetcher::RetryBlock, retryBlock, setRetryBlock, retryBlock_)
SERVICE_ACCESSORS(double, maxRetryInterval, setMaxRetryInterval, maxRetryInterval_)
SERVICE_ACCESSORS(double, minRetryInterval, setMinRetryInterval, minRetryInterval_)
SERVICE_ACCESSORS(std::optional<platform::Dictionary>, properties, setProperties, properties_)
SERVICE_ACCESSORS(QVTx_PLWSessionFetcher::TestBlock, testBlock, setTestBlock, testBlock_)
SERVICE_ACCESSORS(bool, skipBackgroundTask, setSkipBackgroundTask, skipBackgroundTask_)
SERVICE_ACCESSORS(std::int64_t, cookieStorageMethod, setCookieStorageMethod, cookieStorageMethod_)

#undef SERVICE_ACCESSORS

Ref<PLWFetcherAuthorizationProtocol> QVTx_PLWSessionFetcherService::authorizer() {
  Lock lock(mutex_);
  return authorizer_;
}

void QVTx_PLWSessionFetcherService::setAuthorizer(Ref<PLWFetcherAuthorizationProtocol> authorizer) {
  Ref<PLWFetcherAuthorizationProtocol> old;
  {
    Lock lock(mutex_);
    // Setting the same authorizer again must not detach and re-attach it.
    if (authorizer_ == authorizer) return;
    old = authorizer_;
    authorizer_ = authorizer;
  }
  // The authorizers are called without mutex_, as they may call back into the service. The old one
  // is detached only if it still names this service, so one already passed to another service
  // keeps its new link.
  if (auto* holder = dynamic_cast<PLWFetcherAuthorizationFetcherService*>(old.get())) {
    if (holder->fetcherService().get() == this) holder->setFetcherService(nullptr);
  }
  if (auto* holder = dynamic_cast<PLWFetcherAuthorizationFetcherService*>(authorizer.get())) {
    holder->setFetcherService(Ref<PLWSessionFetcherServiceProtocol>(this));
  }
}

// ---- Test support ----

Ref<QVTx_PLWSessionFetcherService> QVTx_PLWSessionFetcherService::mockFetcherServiceWithFakedData(
    std::optional<platform::Bytes> data, std::optional<platform::Error> error) {
  Ref<QVTx_PLWSessionFetcherService> service = QVTx_PLWSessionFetcherService::service();
  // Lets plain http requests through, as the test block answers them.
  service->setAllowedInsecureSchemes(std::vector<std::string>{"http"});
  service->setTestBlock([data, error](Fetcher*, Fetcher::TestResponse respond) {
    // An error goes with status 500 and its absence with 200; the data is handed over in both
    // cases. The block captures both by value and can outlive this call.
    auto response = platform::HTTPURLResponse::responseWithURL(platform::URL::URLWithString(kMockResponseURL),
                                                               error ? 500 : 200, "HTTP/1.1", {});
    respond(response, data, error);
  });
  return service;
}

bool QVTx_PLWSessionFetcherService::waitForCompletionOfAllFetchersWithTimeout(double seconds) {
  // A monotonic time base, so that setting the wall clock does not move the deadline.
  const double deadline = platform::systemTimeNow(platform::TimeBase::Monotonic) + seconds;
  {
    Lock lock(mutex_);
    // From here on fetcherDidStop() records each fetcher that leaves the lists. Those that stopped
    // earlier are not waited for.
    stoppedFetchersToWaitFor_.emplace();
  }
  bool finished = false;
  while (true) {
    Ref<Fetcher> stopped;
    {
      Lock lock(mutex_);
      // Tested before the deadline, so a timeout of 0 still answers true when nothing is pending.
      // Empty lists are not enough: a fetcher leaves them on stopping, when its callbacks may
      // still be under way.
      if (countAll(runningFetchersByHost_) + countAll(delayedFetchersByHost_) == 0 &&
          stoppedFetchersToWaitFor_->empty()) {
        finished = true;
        break;
      }
      if (!stoppedFetchersToWaitFor_->empty()) {
        stopped = stoppedFetchersToWaitFor_->front();
        stoppedFetchersToWaitFor_->erase(stoppedFetchersToWaitFor_->begin());
      }
    }
    if (platform::systemTimeNow(platform::TimeBase::Monotonic) > deadline) break;
    // Done without mutex_, because the callbacks being waited for may use the service. One
    // recorded fetcher is taken per turn, oldest first.
    if (stopped) stopped->waitForCompletionWithTimeout(0.01);
    // Callbacks go to the main queue by default, so a wait on the main thread has to run its loop;
    // sleeping would hold up the very callbacks awaited. The condition is never true, so each turn
    // runs for the full millisecond.
    if (platform::isMainThread()) {
      platform::RunLoop::main()->runUntil([] { return false; }, 0.001);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Lock lock(mutex_);
  // Ends the recording and drops fetchers left over after a timeout.
  stoppedFetchersToWaitFor_.reset();
  return finished;
}

/*
 * Creates URL sessions and their tasks and passes the work on to each session's SessionEngine. A
 * task starts suspended, with a TransferState holding its request and body. resume(), suspend()
 * and cancel() change the task's atomic state on the caller's thread, then post a block that acts
 * on the transfer in the engine. The session lists its unfinished tasks, and invalidation is
 * reported to the delegate once that list is empty. Background sessions can also be found by
 * identifier through a process-wide registry. Locks nest in one order: registry, then session,
 * then task.
 */
#include "platform/url_session.h"

#include <map>

#include "platform/bundle.h"
#include "platform/url_session_engine.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(URLSessionConfiguration, Object, "NSURLSessionConfiguration")
PLATFORM_DEFINE_CLASS_NAMED(URLSessionTask, Object, "NSURLSessionTask")
PLATFORM_DEFINE_CLASS_NAMED(URLSessionDataTask, URLSessionTask, "NSURLSessionDataTask")
PLATFORM_DEFINE_CLASS_NAMED(URLSessionUploadTask, URLSessionDataTask, "NSURLSessionUploadTask")
PLATFORM_DEFINE_CLASS_NAMED(URLSessionDownloadTask, URLSessionTask, "NSURLSessionDownloadTask")
PLATFORM_DEFINE_CLASS_NAMED(URLSession, Object, "NSURLSession")

Error urlError(std::int64_t code, const Ref<URL>& failingURL, const std::string& description) {
  // The info holds only what is known: a null URL leaves out both URL keys, and an empty
  // description leaves out the description key, so readers must expect any of them to be missing.
  Dictionary info;
  if (failingURL) {
    info[kURLErrorFailingURLErrorKey] = Value(Ref<Object>(failingURL));
    info[kURLErrorFailingURLStringErrorKey] = failingURL->absoluteString();
  }
  if (!description.empty()) info[kLocalizedDescriptionKey] = description;
  return Error(kURLErrorDomain, code, std::move(info));
}

namespace {

// Background sessions by identifier: nothing survives the process, but a
// session made again with a live identifier re-attaches to its tasks.
struct BackgroundRegistry {
  Mutex mutex;
  // Weak references, so the registry never keeps a session alive. An entry can therefore be
  // expired, and each reader has to lock() it and test the result.
  std::map<std::string, WeakRef<URLSession>> sessions PLATFORM_GUARDED_BY(mutex);
};
BackgroundRegistry& backgroundRegistry() {
  static BackgroundRegistry registry;
  return registry;
}

}  // namespace

// ---- Configuration ----

Ref<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  Ref<URLSessionConfiguration> c(new URLSessionConfiguration());
  c->cookies_ = HTTPCookieStorage::sharedHTTPCookieStorage();
  return c;
}

Ref<URLSessionConfiguration> URLSessionConfiguration::ephemeralSessionConfiguration() {
  Ref<URLSessionConfiguration> c(new URLSessionConfiguration());
  // A new store for each call, but copy() shares it: two sessions made from one ephemeral
  // configuration see each other's cookies, while two from separate calls do not.
  c->cookies_ = HTTPCookieStorage::storage();
  return c;
}

Ref<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    std::string identifier) {
  Ref<URLSessionConfiguration> c = defaultSessionConfiguration();
  c->identifier_ = std::move(identifier);
  return c;
}

// Sessions run on a copy made here, so a field added to the class must be added here too, or a
// session silently uses its default. The cookie store is copied by reference and stays shared with
// the original.
Ref<URLSessionConfiguration> URLSessionConfiguration::copy() const {
  Ref<URLSessionConfiguration> c(new URLSessionConfiguration());
  c->identifier_ = identifier_;
  c->cookies_ = cookies_;
  c->shouldSetCookies_ = shouldSetCookies_;
  c->tlsMinimum_ = tlsMinimum_;
  c->requestTimeout_ = requestTimeout_;
  c->additionalHeaders_ = additionalHeaders_;
  c->maxConnectionsPerHost_ = maxConnectionsPerHost_;
  c->cellular_ = cellular_;
  return c;
}

// ---- Tasks ----

Ref<URLRequest> URLSessionTask::originalRequest() const {
  MutexLock lock(mutex_);
  return originalRequest_;
}

Ref<URLRequest> URLSessionTask::currentRequest() const {
  MutexLock lock(mutex_);
  return currentRequest_;
}

Ref<URLResponse> URLSessionTask::response() const {
  MutexLock lock(mutex_);
  return response_;
}

std::optional<Error> URLSessionTask::error() const {
  MutexLock lock(mutex_);
  return error_;
}

std::optional<std::string> URLSessionTask::taskDescription() const {
  MutexLock lock(mutex_);
  return description_;
}

void URLSessionTask::setTaskDescription(std::optional<std::string> text) {
  MutexLock lock(mutex_);
  description_ = std::move(text);
}

// The control methods go through this, so that calls on a completed task find no transfer and do
// nothing.
std::shared_ptr<detail::TransferState> URLSessionTask::liveTransfer() const {
  MutexLock lock(mutex_);
  return session_ ? transfer_ : nullptr;
}

void URLSessionTask::resume() {
  auto transfer = liveTransfer();
  State expected = State::Suspended;
  // The exchange lets only one caller move Suspended to Running, so a second resume() posts
  // nothing.
  if (!transfer || !state_.compare_exchange_strong(expected, State::Running)) return;
  auto engine = session_->engine_;
  engine->post([engine, transfer] {
    // The phase is looked at inside the posted block, in order with the other commands. For
    // resume(), suspend(), resume() from one thread, the first block starts the task, the second
    // suspends it, and the third finds it past Created and lifts the suspension.
    if (transfer->phase == detail::TransferState::Phase::Created) {
      engine->startTask(transfer);
    } else {
      engine->suspendTask(transfer, false);
    }
  });
}

void URLSessionTask::suspend() {
  auto transfer = liveTransfer();
  State expected = State::Running;
  if (!transfer || !state_.compare_exchange_strong(expected, State::Suspended)) return;
  auto engine = session_->engine_;
  engine->post([engine, transfer] { engine->suspendTask(transfer, true); });
}

void URLSessionTask::cancel() {
  auto transfer = liveTransfer();
  State s = state_.load();
  // A suspended task passes this test, so a task that was never resumed can still be cancelled and
  // leave the session's live list.
  if (!transfer || s == State::Completed || s == State::Canceling) return;
  state_.store(State::Canceling);
  auto engine = session_->engine_;
  engine->post([engine, transfer] { engine->cancelTask(transfer, false); });
}

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completionHandler) {
  auto transfer = liveTransfer();
  auto session = this->session();
  if (!transfer || state() == State::Completed) {
    if (completionHandler && session) {
      // Even with nothing to cancel the handler gets its answer, as a block of the delegate queue
      // and never from inside this call.
      session->enqueueDelegateCall([completionHandler] { completionHandler(std::nullopt); });
    }
    return;
  }
  state_.store(State::Canceling);
  auto engine = session->engine_;
  engine->post([engine, transfer, completionHandler] {
    // Stored before cancelTask runs, in the same block, so the handler is in place when the
    // cancellation looks for it.
    transfer->resumeDataHandler = completionHandler;
    engine->cancelTask(transfer, true);
  });
}

std::string URLSessionTask::description() const {
  // Indexed by the numeric value of State, so the order must match the enum: Canceling is 2 and
  // picks "canceling".
  static const char* names[] = {"running", "suspended", "canceling", "completed"};
  return "<" + className() + " " + std::to_string(identifier_) + " " + names[static_cast<int>(state())] + ">";
}

// ---- Session ----

bool URLSession::allowsArbitraryLoads() {
  Value security = Bundle::mainBundle()->objectForInfoDictionaryKey(kAppTransportSecurityKey);
  // A missing dictionary, a missing key or a value that does not read as a boolean all count as
  // false, so plain http stays off by default.
  return security[kAllowsArbitraryLoadsKey].boolValue().value_or(false);
}

Ref<URLSession> URLSession::sharedSession() {
  // The static's initializer runs once even when several threads make the first call. The leaked
  // reference keeps the session from ever being destroyed.
  static URLSession* shared = [] {
    Ref<URLSession> s = sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), nullptr, nullptr);
    return s.leak();  // lives as long as the process
  }();
  return Ref<URLSession>(shared);
}

Ref<URLSession> URLSession::sessionWithConfiguration(const Ref<URLSessionConfiguration>& configuration) {
  return sessionWithConfiguration(configuration, nullptr, nullptr);
}

Ref<URLSession> URLSession::sessionWithConfiguration(const Ref<URLSessionConfiguration>& configuration,
                                                     Ref<Object> delegate, Ref<DispatchQueue> delegateQueue) {
  // Copied, so later changes to the caller's configuration do not reach a running session. Null
  // stands for the default configuration.
  Ref<URLSessionConfiguration> config =
      configuration ? configuration->copy() : URLSessionConfiguration::defaultSessionConfiguration();
  if (!delegateQueue) delegateQueue = DispatchQueue::serial("platform.urlsession.delegate");

  // Moves the delegate and queue out of the parameters, so it may run only once per call, and not
  // after the re-attach path below has taken them.
  auto make = [&] {
    Ref<URLSession> session(new URLSession());
    session->configuration_ = config;
    session->engine_ = std::make_shared<detail::SessionEngine>(config->HTTPMaximumConnectionsPerHost());
    {
      MutexLock lock(session->mutex_);
      session->delegate_ = std::move(delegate);
      session->delegateQueue_ = std::move(delegateQueue);
    }
    // Started last, when the configuration, delegate and queue are all in place.
    session->engine_->start();
    return session;
  };
  if (!config->identifier()) return make();

  BackgroundRegistry& registry = backgroundRegistry();
  // Held until the new session is registered, so two threads using the same identifier cannot each
  // create one.
  MutexLock registryLock(registry.mutex);
  auto it = registry.sessions.find(*config->identifier());
  if (it != registry.sessions.end()) {
    if (Ref<URLSession> live = it->second.lock()) {
      MutexLock lock(live->mutex_);
      // A session already invalidated takes no new tasks, so it is passed over and its registry
      // entry is overwritten below, even while its last tasks are still running.
      if (!live->invalidated_) {
        live->delegate_ = std::move(delegate);
        live->delegateQueue_ = std::move(delegateQueue);
        return live;
      }
    }
  }
  Ref<URLSession> session = make();
  registry.sessions[*config->identifier()] = WeakRef<URLSession>(session);
  return session;
}

void URLSession::detachBackgroundSessions() {
  // Strong references keep each session alive through the loop. They are declared before the
  // released delegates and so are destroyed after them, which means a delegate's destructor still
  // finds its session.
  std::vector<Ref<URLSession>> live;
  {
    BackgroundRegistry& registry = backgroundRegistry();
    MutexLock registryLock(registry.mutex);
    for (auto& [identifier, weak] : registry.sessions) {
      if (Ref<URLSession> session = weak.lock()) live.push_back(session);
    }
  }
  // Released after the session locks: the last reference to a delegate may
  // call back into the session it belonged to.
  std::vector<Ref<Object>> released;
  for (auto& session : live) {
    MutexLock lock(session->mutex_);
    if (session->invalidated_) continue;
    released.push_back(std::move(session->delegate_));
    session->delegate_ = nullptr;
  }
}

URLSession::~URLSession() {
  // Posted blocks hold the engine as well, so dropping this reference alone might not end it; it
  // has to be told to shut down.
  if (engine_) engine_->shutdown();
}

Ref<URLSessionConfiguration> URLSession::configuration() const {
  MutexLock lock(mutex_);
  return configuration_->copy();
}

Ref<Object> URLSession::delegate() const {
  MutexLock lock(mutex_);
  return delegate_;
}

Ref<DispatchQueue> URLSession::delegateQueue() const {
  MutexLock lock(mutex_);
  return delegateQueue_;
}

std::optional<std::string> URLSession::sessionDescription() const {
  MutexLock lock(mutex_);
  return description_;
}

void URLSession::setSessionDescription(std::optional<std::string> text) {
  MutexLock lock(mutex_);
  description_ = std::move(text);
}

bool URLSession::isInvalidated() const {
  MutexLock lock(mutex_);
  return invalidated_;
}

void URLSession::enqueueDelegateCall(std::function<void()> call) {
  // The queue is read now, not when the call runs: calls queued before a background session is
  // given a new delegate queue stay on the old one.
  Ref<DispatchQueue> queue = delegateQueue();
  Ref<URLSession> self(this);
  // On the engine's thread, behind the delegate calls it has not sent yet.
  detail::SessionEngine::toQueue(queue, [self, call = std::move(call)] { call(); });
}

template <class T>
Ref<T> URLSession::makeTask(const Ref<URLRequest>& request) {
  // Held to the end, so the invalidation check and the entry in the live list are one step: a task
  // is either refused or counted by the invalidation that follows.
  MutexLock lock(mutex_);
  if (invalidated_ || !request) return nullptr;
  Ref<T> task(new T());
  task->session_ = Ref<URLSession>(this);
  // Numbers start at 1 and are not reused within a session; a refused request uses none up.
  task->identifier_ = nextTaskIdentifier_++;
  Ref<URLRequest> copy = request->copy();
  for (const auto& [name, value] : configuration_->HTTPAdditionalHeaders().fields()) {
    // The request's own field wins: a configured Accept is added only when the request has no
    // Accept.
    if (!copy->valueForHTTPHeaderField(name)) copy->setValue(value, name);
  }
  // A request with time-out 0 gets the configuration's value, 60 seconds unless changed; one with
  // 15 keeps 15.
  if (copy->timeoutInterval() <= 0) copy->setTimeoutInterval(configuration_->timeoutIntervalForRequest());
  auto state = std::make_shared<detail::TransferState>();
  state->task = task;
  state->request = copy;
  {
    MutexLock taskLock(task->mutex_);
    task->originalRequest_ = copy;
    task->currentRequest_ = copy;
    task->transfer_ = state;
  }
  // The list keeps the task alive when the caller drops it, and the task keeps the session alive,
  // until taskFinished removes it. A task that is never resumed or cancelled thus holds up the end
  // of an invalidation.
  liveTasks_.push_back(task);
  return task;
}

Ref<URLSessionDataTask> URLSession::dataTaskWithRequest(const Ref<URLRequest>& request) {
  Ref<URLSessionDataTask> task = makeTask<URLSessionDataTask>(request);
  if (!task) return nullptr;
  auto& state = *task->liveTransfer();
  // Data in the request takes precedence over a stream; with neither, the transfer has no body.
  if (request->HTTPBody()) {
    state.bodyData = request->HTTPBody();
  } else if (request->HTTPBodyStream()) {
    state.bodyStream = request->HTTPBodyStream();
  }
  return task;
}

Ref<URLSessionDataTask> URLSession::dataTaskWithURL(const Ref<URL>& url) {
  return dataTaskWithRequest(URLRequest::requestWithURL(url));
}

Ref<URLSessionDataTask> URLSession::dataTaskWithRequest(const Ref<URLRequest>& request,
                                                        DataCompletion completionHandler) {
  Ref<URLSessionDataTask> task = dataTaskWithRequest(request);
  // Set before the caller has the task to resume. If no task could be made, the handler is dropped
  // without being called.
  if (task) task->liveTransfer()->completion = std::move(completionHandler);
  return task;
}

Ref<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const Ref<URLRequest>& request, const Bytes& bodyData) {
  Ref<URLSessionUploadTask> task = makeTask<URLSessionUploadTask>(request);
  if (!task) return nullptr;
  auto transfer = task->liveTransfer();
  transfer->kind = detail::TransferState::Kind::Upload;
  transfer->bodyData = bodyData;
  return task;
}

Ref<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const Ref<URLRequest>& request, const Ref<URL>& fileURL) {
  // Tested before makeTask, so a bad URL leaves no task in the live list. Only the path is
  // recorded; this method does not check that the file exists.
  if (!fileURL || !fileURL->isFileURL()) return nullptr;
  Ref<URLSessionUploadTask> task = makeTask<URLSessionUploadTask>(request);
  if (!task) return nullptr;
  auto transfer = task->liveTransfer();
  transfer->kind = detail::TransferState::Kind::Upload;
  transfer->bodyFile = fileURL->path();
  return task;
}

Ref<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const Ref<URLRequest>& request) {
  Ref<URLSessionUploadTask> task = makeTask<URLSessionUploadTask>(request);
  if (!task) return nullptr;
  auto transfer = task->liveTransfer();
  transfer->kind = detail::TransferState::Kind::Upload;
  transfer->streamedFromDelegate = true;
  return task;
}

Ref<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const Ref<URLRequest>& request) {
  Ref<URLSessionDownloadTask> task = makeTask<URLSessionDownloadTask>(request);
  if (!task) return nullptr;
  auto transfer = task->liveTransfer();
  transfer->kind = detail::TransferState::Kind::Download;
  if (request->HTTPBody()) transfer->bodyData = request->HTTPBody();
  return task;
}

Ref<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Bytes& resumeData) {
  auto info = detail::SessionEngine::parseResumeData(resumeData);
  if (!info) return nullptr;
  Ref<URL> url = URL::URLWithString(info->url);
  if (!url) return nullptr;
  // The request is rebuilt from the URL alone, so header fields of the original request are not
  // carried over, apart from those the configuration adds.
  Ref<URLSessionDownloadTask> task = downloadTaskWithRequest(URLRequest::requestWithURL(url));
  if (!task) return nullptr;
  auto& state = *task->liveTransfer();
  // Filled in while the task is still suspended, so the first start already knows the offset and
  // the validators.
  state.resuming = true;
  state.tempPath = info->tempPath;
  state.resumeOffset = info->offset;
  state.etag = info->etag;
  state.lastModified = info->lastModified;
  return task;
}

void URLSession::taskFinished(const Ref<URLSessionTask>& task) {
  {
    MutexLock lock(mutex_);
    for (auto it = liveTasks_.begin(); it != liveTasks_.end(); ++it) {
      // Matched by object identity. A task no longer in the list changes nothing.
      if (it->get() == task.get()) {
        liveTasks_.erase(it);
        break;
      }
    }
  }
  // Called after the lock is released, because it takes the same mutex itself.
  maybeFinishInvalidation();
}

void URLSession::maybeFinishInvalidation() {
  Ref<Object> delegate;
  std::optional<std::string> identifier;
  {
    MutexLock lock(mutex_);
    // Runs after each finished task and once from finishTasksAndInvalidate. With two tasks left,
    // the first to finish stops here and the second goes on; the reported flag keeps the delegate
    // from being told twice.
    if (!invalidated_ || invalidationReported_ || !liveTasks_.empty()) return;
    invalidationReported_ = true;
    delegate = std::move(delegate_);
    delegate_ = nullptr;
    identifier = configuration_->identifier();
  }
  if (identifier) {
    // The registry lock is taken before a session's own, never inside it.
    BackgroundRegistry& registry = backgroundRegistry();
    MutexLock registryLock(registry.mutex);
    auto it = registry.sessions.find(*identifier);
    // The identifier may by now belong to a newer session, made while this one was finishing; that
    // live entry must stay. Only this session's own entry or a dead one is removed.
    if (it != registry.sessions.end() && (it->second.refersTo(this) || it->second.expired())) {
      registry.sessions.erase(it);
    }
  }
  // The delegate goes with the last call the session makes to it.
  Ref<URLSession> self(this);
  enqueueDelegateCall([self, delegate] {
    if (auto* d = dynamic_cast<URLSessionDelegateDidBecomeInvalid*>(delegate.get())) {
      d->didBecomeInvalidWithError(self, std::nullopt);
    }
  });
}

void URLSession::finishTasksAndInvalidate() {
  {
    MutexLock lock(mutex_);
    if (invalidated_) return;
    // From here makeTask returns null, although the delegate hears of it only after the last task
    // has gone.
    invalidated_ = true;
  }
  // Completes the invalidation on the engine thread, after every command
  // posted before it (a task resumed just before still runs).
  Ref<URLSession> self(this);
  engine_->post([self] { self->maybeFinishInvalidation(); });
}

void URLSession::invalidateAndCancel() {
  std::vector<Ref<URLSessionTask>> tasks;
  {
    MutexLock lock(mutex_);
    // Copied because tasks leave the list as they finish, and because cancel() should not run
    // under the session's lock.
    tasks = liveTasks_;
  }
  // New tasks are shut out before the cancelling starts. If the check posted here finds tasks
  // still live it does nothing, and the last one to finish completes the invalidation.
  finishTasksAndInvalidate();
  for (auto& task : tasks) task->cancel();
}

void URLSession::getTasksWithCompletionHandler(
    std::function<void(std::vector<Ref<URLSessionDataTask>>, std::vector<Ref<URLSessionUploadTask>>,
                       std::vector<Ref<URLSessionDownloadTask>>)>
        completionHandler) {
  if (!completionHandler) return;
  std::vector<Ref<URLSessionDataTask>> data;
  std::vector<Ref<URLSessionUploadTask>> uploads;
  std::vector<Ref<URLSessionDownloadTask>> downloads;
  {
    MutexLock lock(mutex_);
    for (const auto& task : liveTasks_) {
      if (task->state() == URLSessionTask::State::Completed) continue;
      // Upload tasks are also data tasks, so this test has to come first or they would be listed
      // as data.
      if (auto u = dynamicCast<URLSessionUploadTask>(task)) {
        uploads.push_back(u);
      } else if (auto d = dynamicCast<URLSessionDataTask>(task)) {
        data.push_back(d);
      } else if (auto dl = dynamicCast<URLSessionDownloadTask>(task)) {
        downloads.push_back(dl);
      }
    }
  }
  // The lists are a snapshot: a task in them may have completed by the time the handler runs.
  enqueueDelegateCall([completionHandler, data, uploads, downloads] { completionHandler(data, uploads, downloads); });
}

}  // namespace platform

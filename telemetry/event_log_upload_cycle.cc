// The uploader's send cycle: scheduling, one upload at a time, replies, and
// the background task that covers a cycle.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/zlib_data.h"
#include "platform/thread_annotations.h"
#include "platform/time_source.h"
#include "telemetry/event_log_uploader.h"
#include "transport/session_cookie_storage.h"

using platform::Bytes;
using platform::Ref;

// Lets several paths share one completion while only the first call runs it. A flush needs this
// because both the end of the upload chain and the expiry of the background task may call it.
class QVTx_RZNTrellowLogger::OnceCompletion {
 public:
  explicit OnceCompletion(Completion completion) : completion_(std::move(completion)) {}
  void call() {
    Completion completion;
    {
      // The completion is swapped out under the lock and run after its release, so it may call
      // back here without deadlock, and a second caller finds it empty.
      platform::MutexLock lock(mutex_);
      completion.swap(completion_);
    }
    if (completion) completion();
  }

 private:
  platform::Mutex mutex_;
  Completion completion_ PLATFORM_GUARDED_BY(mutex_);
};

namespace {

std::int64_t wallMillisNow() {
  return static_cast<std::int64_t>(std::floor(platform::timeNow(platform::TimeBase::Wall) * 1000));
}

// Appends a protobuf varint: seven bits at a time, lowest first, with the high bit set on each
// byte but the last. 200 becomes c8 01, and 0 becomes a single zero byte.
void appendVarint(std::string* out, std::uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting cycles

void QVTx_RZNTrellowLogger::sendLogsWithCompletionHandler(Completion completion) {
  // The delegates are told on the calling thread before the cycle is queued, so their work in the
  // callback comes ahead of the scan for files.
  auto once = completion ? std::make_shared<OnceCompletion>(std::move(completion)) : nullptr;
  if (auto d = delegate()) {
    if (auto* willSend = dynamic_cast<RZNTrellowLoggerDelegateWillSendLogs*>(d.get())) willSend->trellowLoggerWillSendLogs(this);
  }
  std::vector<Ref<platform::Object>> others;
  {
    // Strong references are collected under the lock and called after it is released, so a
    // delegate can use the logger's settings without deadlock. Delegates that no longer exist are
    // skipped.
    platform::MutexLock lock(settingsMutex_);
    for (const auto& weak : additionalDelegates_) {
      if (auto d = weak.lock()) others.push_back(d);
    }
  }
  // The cast is used unchecked, so additionalDelegates_ must hold only objects that implement this
  // interface.
  for (const auto& d : others) dynamic_cast<RZNTrellowLoggerDelegateWillSendLogs*>(d.get())->trellowLoggerWillSendLogs(this);
  Ref<QVTx_RZNTrellowLogger> self(this);
  queue_->async([self, once] { self->startCycle(once); });
}

// Must run on queue_. The writers are flushed before the scan because a file whose writer still
// holds its lock is passed over by logRequestFromRequest.
void QVTx_RZNTrellowLogger::startCycle(std::shared_ptr<OnceCompletion> completion) {
  flushWriters();
  updatePendingRequests();
  // Whatever chain of uploads runs now also sends what this scan found; the
  // completion waits for that chain's end.
  if (completion) chainCompletions_.push_back(std::move(completion));
  // With an upload in flight this returns at once, and the handling of that upload's reply carries
  // the chain on.
  sendNextPendingRequest();
}

// The background task and the cycle share one OnceCompletion, so whichever finishes first calls
// it. Both are started from queue_, with the task first, so it already covers the cycle. If a task
// is open already, it does not take this completion, and the chain alone calls it.
void QVTx_RZNTrellowLogger::flushWithCompletionHandler(Completion completion) {
  auto once = completion ? std::make_shared<OnceCompletion>(std::move(completion)) : nullptr;
  Ref<QVTx_RZNTrellowLogger> self(this);
  queue_->async([self, once] {
    self->beginBackgroundTask(once);
    self->sendLogsWithCompletionHandler(once ? Completion([once] { once->call(); }) : Completion());
  });
}

// The task is open before this returns, which is why the queue is entered synchronously; on queue_
// itself a sync would deadlock, so the call is direct. The flush that follows finds the task open
// and keeps it.
void QVTx_RZNTrellowLogger::applicationDidEnterBackground() {
  if (queue_->isCurrent()) {
    beginBackgroundTask(nullptr);
  } else {
    queue_->sync([this] { beginBackgroundTask(nullptr); });
  }
  flushWithCompletionHandler(nullptr);
}

// At most one timer is pending. Its delay is fixed when it is armed, so a later change of
// sendDelayMillis_ affects the next timer. The weak reference keeps a waiting timer from holding
// the logger alive.
void QVTx_RZNTrellowLogger::scheduleNextSend() {
  if (sendScheduled_) return;
  sendScheduled_ = true;
  platform::WeakRef<QVTx_RZNTrellowLogger> weak(this);
  queue_->after(static_cast<double>(sendDelayMillis_) / 1000.0, [weak] {
    Ref<QVTx_RZNTrellowLogger> self = weak.lock();
    if (!self) return;
    self->sendScheduled_ = false;
    self->beginBackgroundTask(nullptr);
    self->sendLogsWithCompletionHandler(nullptr);
  });
}

// ---------------------------------------------------------------------------
// One upload at a time

Ref<QVTx_RZNTrellowRequest> QVTx_RZNTrellowLogger::nextPendingRequest() {
  // Taken from the back, so the request the scan added last is sent first.
  if (pendingRequests_.empty()) return nullptr;
  Ref<QVTx_RZNTrellowRequest> request = pendingRequests_.back();
  pendingRequests_.pop_back();
  return request;
}

// Must run on queue_. A set upload_ is the gate that keeps a second upload from starting.
void QVTx_RZNTrellowLogger::sendNextPendingRequest() {
  if (upload_) return;
  Ref<QVTx_RZNTrellowRequest> request = nextPendingRequest();
  // Nothing is left, so the chain ends. Completions run last, when the next send is scheduled and
  // the background task is closed.
  if (!request) {
    cleanupEmptyDirectories();
    scheduleNextSend();
    endBackgroundTask();
    endChain();
    return;
  }
  Ref<QVTx_RZNTrellowLogger> self(this);
  const std::string account = request->logContext()->account().value_or("");
  // Files of named accounts stay on disk while the uploader is anonymous. The next step is queued
  // instead of called directly, so a long run of skipped files does not deepen the stack and other
  // queued work gets a turn.
  if (isAnonymous() && account != kRZNTrellowAnonymousAccount) {
    queue_->async([self] { self->sendNextPendingRequest(); });
    return;
  }
  int lockFd = -1;
  bool busy = false;
  Ref<QVTx_LogRequest> logRequest = logRequestFromRequest(request.get(), &lockFd, &busy);
  if (!logRequest) {
    // Gone already, being written, or not readable now: nothing to send,
    // and nothing is deleted on a guess.
    queue_->async([self] { self->sendNextPendingRequest(); });
    return;
  }
  Ref<PLWFetcherAuthorizationProtocol> authorizer;
  if (account != kRZNTrellowAnonymousAccount) {
    if (auto block = accountToAuthorizerBlock()) authorizer = block(account);
  }
  Ref<QVTx_PLWSessionFetcher> fetcher = fetcherWithLogRequest(logRequest.get(), authorizer);
  // Takes over the locked descriptor; finishUpload closes it. It is set before the hop to the main
  // queue, so a cycle starting in between stops at the gate.
  upload_ = Upload{fetcher, request->path(), lockFd};
  // Expiry raises the counter. If that happens before the main queue gets to the block below, the
  // numbers differ and the stopped fetch is not begun.
  std::uint64_t generation = uploadGeneration_.load();
  platform::DispatchQueue::main()->async([self, fetcher, generation] {
    if (self->uploadGeneration_.load() != generation) return;
    fetcher->beginFetchWithCompletionHandler(
        [self, fetcher](std::optional<Bytes> data, std::optional<platform::Error> error) {
          // Back to queue_, where upload_ and the pending requests are handled.
          self->queue_->async([self, fetcher, data = std::move(data), error = std::move(error)] {
            self->handleReply(fetcher, data, error);
          });
        });
  });
}

// Reads one event file into a request. On success the open, locked descriptor passes to the caller
// through lockFd and must be closed by it; on failure the result is null, lockFd is untouched and
// nothing stays open.
Ref<QVTx_LogRequest> QVTx_RZNTrellowLogger::logRequestFromRequest(const QVTx_RZNTrellowRequest* request, int* lockFd,
                                                                  bool* busy) {
  const std::string& path = request->path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Its writer (here or in another process) holds the lock while it writes;
  // another uploader holds it while it sends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *busy = true;
    ::close(fd);
    return nullptr;
  }
  // The lock belongs to the open file, not to its name. The path must still lead to the same
  // device and inode, or this would send a file that was already removed.
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev || !S_ISREG(opened.st_mode)) {
    ::close(fd);  // sent and deleted by another uploader meanwhile
    return nullptr;
  }
  std::string contents;
  contents.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t have = 0;
  // A read may return less than asked or be interrupted, so it is repeated. If the file ends
  // early, have holds the true length and is what the record check uses.
  while (have < contents.size()) {
    ssize_t n = ::read(fd, contents.data() + have, contents.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A writer that died mid-record leaves a cut-off record at the end.
  contents.resize(telemetry::completeRecordsLength(reinterpret_cast<const std::uint8_t*>(contents.data()), have));

  const QVTx_RZNLogRequestContext* context = request->logContext().get();
  auto logRequest = QVTx_LogRequest::message();
  logRequest->setLogSource(context->logSource());
  // The file's length-prefixed records go in unchanged as one array element.
  logRequest->serializedLogEventsArray()->addObject(PBDataObject::make(Bytes::fromString(contents)).get());
  // A stored context describes the client at the time of logging, so its id is used as it is and a
  // missing one stays missing. Without client info, as with the older layout, the current
  // description and id stand in; an anonymous uploader then sends an empty id, not an absent one.
  if (context->clientInfo()) {
    logRequest->setClientInfo(context->clientInfo().get());
    if (context->pseudonymousID()) logRequest->setHamselCookie(*context->pseudonymousID());
  } else {
    logRequest->setClientInfo(createClientInfo().get());
    std::optional<std::string> id;
    if (isAnonymous()) {
      id = std::string();
    } else if (auto store = pseudonymousIDStore()) {
      id = store->pseudonymousID();
    }
    if (id) logRequest->setHamselCookie(*id);
  }
  *lockFd = fd;
  return logRequest;
}

Ref<QVTx_PLWSessionFetcher> QVTx_RZNTrellowLogger::fetcherWithLogRequest(
    QVTx_LogRequest* request, const Ref<PLWFetcherAuthorizationProtocol>& authorizer) {
  // Both times describe the sending, not the logging. Uptime is the distance from boot to the same
  // now, so the two values agree.
  std::int64_t now = wallMillisNow();
  request->setRequestTimeMs(now);
  request->setRequestUptimeMs(now - bootTimeMillis());
  auto urlRequest = platform::URLRequest::requestWithURL(serverURL());
  urlRequest->setValue("no-cache", "Cache-Control");
  urlRequest->setValue("gzip", "Content-Encoding");
  if (!isAnonymous()) {
    if (auto store = pseudonymousIDStore()) store->updateRequestWithPseudonymousID(urlRequest.get());
  }
  auto fetcher = QVTx_PLWSessionFetcher::fetcherWithRequest(urlRequest);
  fetcher->setAuthorizer(authorizer);
  fetcher->setBodyData(QVTx_plw_dataByGzippingData(request->data()));
  fetcher->setComment(std::string(kRZNTrellowFetcherComment));
  fetcher->setCookieStorage(QVTx_PLWSessionCookieStorage::storage());
  // The fetcher does not repeat a failed request; a file that was kept is found again by a later
  // cycle.
  fetcher->setRetryEnabled(false);
  return fetcher;
}

// ---------------------------------------------------------------------------
// Replies

void QVTx_RZNTrellowLogger::handleReply(const Ref<QVTx_PLWSessionFetcher>& fetcher,
                                        const std::optional<Bytes>& data, const std::optional<platform::Error>& error) {
  // A fetch stopped by the background task's end answers nobody.
  if (!upload_ || upload_->fetcher.get() != fetcher.get()) return;
  int status = fetcher->statusCode();
  bool deleteFile;
  if (error) {
    sendDelayMillis_ = kRZNTrellowDefaultSendDelayMillis;
    // Among failures, only status 400 removes the file. After any other one it stays for a later
    // cycle, and the delay returns to the default.
    deleteFile = status == 400;
  } else {
    if (!isAnonymous()) {
      if (auto store = pseudonymousIDStore()) {
        Ref<platform::URLResponse> response = fetcher->response();
        store->setPseudonymousIDFromResponse(dynamic_cast<platform::HTTPURLResponse*>(response.get()));
      }
    }
    // A successful reply removes the file even when its body can't be parsed, since sending the
    // events again would duplicate them.
    deleteFile = true;
    Ref<QVTx_LogResponse> response;
    // A null result and an exception are treated alike: the error is logged and the default delay
    // applies.
    try {
      response = QVTx_LogResponse::parseFromData(data.value_or(Bytes()), static_cast<platform::Error*>(nullptr));
    } catch (...) {
      response = nullptr;
    }
    if (!response) logParseError(data, status);
    std::int64_t wait = response ? response->nextRequestWaitMillis() : 0;
    // Zero and negative waits mean the default; longer ones are capped, so ten days (864000000)
    // becomes one (86400000).
    sendDelayMillis_ = wait > 0 ? std::min(wait, kRZNTrellowMaxSendDelayMillis) : kRZNTrellowDefaultSendDelayMillis;
  }
  finishUpload(deleteFile);
  sendNextPendingRequest();
}

// The name is removed while the lock is still held. Another uploader that opened the file earlier
// gets the lock after the close and then sees that the path no longer matches. upload_ must be
// cleared before sendNextPendingRequest can go on.
void QVTx_RZNTrellowLogger::finishUpload(bool deleteFile) {
  if (!upload_) return;
  if (deleteFile) ::unlink(upload_->path.c_str());
  if (upload_->lockFd >= 0) ::close(upload_->lockFd);
  upload_.reset();
}

// Writes the nested message by hand: status as field 1 (0x08), body as field 2 (0x12), all wrapped
// as field 2 of the outer one. Status 200 with a four-byte body makes 3 + 2 + 4 = 9 inner bytes,
// so the outer part starts 12 09. Going through 32 bits keeps a negative status at five bytes
// instead of ten.
void QVTx_RZNTrellowLogger::logParseError(const std::optional<Bytes>& body, int statusCode) {
  Bytes text = body.value_or(Bytes());
  std::size_t kept = std::min(text.size(), kRZNTrellowMaxParseErrorBodyBytes);
  std::string inner;
  inner.push_back(0x08);
  appendVarint(&inner, static_cast<std::uint64_t>(static_cast<std::uint32_t>(statusCode)));
  inner.push_back(0x12);
  appendVarint(&inner, kept);
  inner.append(reinterpret_cast<const char*>(text.data()), kept);
  std::string outer;
  outer.push_back(0x12);
  appendVarint(&outer, inner.size());
  outer += inner;
  auto event = QVTx_LogEvent::message();
  event->setSourceExtension(Bytes::fromString(outer));
  // The record takes the ordinary logging path under its own log source, so it is itself uploaded
  // like other events.
  logEvent(event, kRZNTrellowParseErrorLogSource, std::string());
}

// The list is emptied before the calls, so a completion that leads to a new cycle can't alter the
// list being walked.
void QVTx_RZNTrellowLogger::endChain() {
  std::vector<std::shared_ptr<OnceCompletion>> completions;
  completions.swap(chainCompletions_);
  for (const auto& completion : completions) completion->call();
}

// ---------------------------------------------------------------------------
// Background task

void QVTx_RZNTrellowLogger::beginBackgroundTask(std::shared_ptr<OnceCompletion> completion) {
  // One task covers all overlapping work. A completion passed while a task is open is not stored
  // here.
  if (backgroundTaskId_ != platform::kInvalidBackgroundTask) return;
  platform::WeakRef<QVTx_RZNTrellowLogger> weak(this);
  backgroundCompletion_ = std::move(completion);
  backgroundTaskId_ = platform::Application::shared()->beginBackgroundTask(kRZNTrellowBackgroundTaskName, [weak] {
    Ref<QVTx_RZNTrellowLogger> self = weak.lock();
    if (!self) return;
    // The handler finishes its work before it returns, whichever thread it comes on; the check
    // avoids a sync onto the queue it is already running on.
    if (self->queue_->isCurrent()) {
      self->backgroundTaskExpired();
    } else {
      self->queue_->sync([&] { self->backgroundTaskExpired(); });
    }
  });
}

void QVTx_RZNTrellowLogger::endBackgroundTask() {
  if (backgroundTaskId_ == platform::kInvalidBackgroundTask) return;
  platform::Application::shared()->endBackgroundTask(backgroundTaskId_);
  backgroundTaskId_ = platform::kInvalidBackgroundTask;
  backgroundCompletion_.reset();
}

// Stops the upload but keeps its file. The counter is raised first, which covers a fetch still
// waiting on the main queue, and clearing upload_ makes a late reply fall through in handleReply.
void QVTx_RZNTrellowLogger::backgroundTaskExpired() {
  if (upload_) {
    uploadGeneration_.fetch_add(1);
    upload_->fetcher->stopFetching();
    finishUpload(false);
  }
  // Copied first because endBackgroundTask drops the stored reference. The same completion may
  // also wait in the chain, where its second call does nothing.
  std::shared_ptr<OnceCompletion> completion = backgroundCompletion_;
  endBackgroundTask();
  if (completion) completion->call();
  // The chain stopped with its upload: its waiting completions end here,
  // and the next cycle is still due.
  endChain();
  scheduleNextSend();
}

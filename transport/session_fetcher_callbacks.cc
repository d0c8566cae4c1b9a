// The fetcher's answers to its session's delegate calls, and the finish of
// an attempt.

#include <errno.h>

#include "platform/file_manager.h"
#include "platform/http_header_fields.h"
#include "platform/time_source.h"
#include "platform/url_error.h"
#include "transport/session_fetcher.h"

using platform::Bytes;
using platform::Error;
using platform::Ref;

namespace {

using Lock = platform::RecursiveMutexLock;

// Moving to another origin must not carry the credentials or cookies the
// caller meant for the first one.
bool isSameOrigin(const platform::URL& a, const platform::URL& b) {
  // Scheme, host and port must all agree, so moving from http to https on the same host already
  // counts as another origin.
  return platform::equalsIgnoringCase(a.scheme(), b.scheme()) && platform::equalsIgnoringCase(a.host(), b.host()) &&
         a.effectivePort() == b.effectivePort();
}

// Setting nullopt removes the field. The request is changed in place, so callers pass a copy and
// not the request_ they share with others.
void dropCredentialHeaders(platform::URLRequest& request) {
  for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"}) request.setValue(std::nullopt, field);
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and "b.txt" gives ".". The root needs its own case
// because cutting at position 0 would leave an empty path.
std::string parentDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Delegate calls run this first, so the stored task follows the one the session is using now, for
// instance after a data task turned into a download. The stop flag is read and the task stored
// under one lock, so a stop cannot fall between the two.
void QVTx_PLWSessionFetcher::storeTaskUnlessStopped(const Ref<platform::URLSessionTask>& task) {
  Lock lock(mutex_);
  // After a stop the task was let go on purpose; late calls of the cancelled
  // task must not bring it back.
  if (userStoppedFetching_ || !task) return;
  setSessionTask(task);
}

// Builds the next request from the fetcher's own request_, lays the proposed URL and headers over
// it, then answers at once or lets the caller's block choose. The paths here answer
// completionHandler once; with a block set, the answer is up to the block.
void QVTx_PLWSessionFetcher::willPerformHTTPRedirection(const Ref<platform::URLSession>&,
                                                        const Ref<platform::URLSessionTask>& task,
                                                        const Ref<platform::HTTPURLResponse>& redirectResponse,
                                                        const Ref<platform::URLRequest>& proposed,
                                                        std::function<void(Ref<platform::URLRequest>)> completionHandler) {
  storeTaskUnlessStopped(task);
  Ref<platform::URLRequest> redirectRequest;
  WillRedirectBlock block;
  {
    Lock lock(mutex_);
    // A null request tells the session not to follow the redirect.
    if (userStoppedFetching_) {
      completionHandler(nullptr);
      return;
    }
    // Without both requests and a target URL there is nothing to merge, so the session's proposal
    // goes through as it is.
    if (!redirectResponse || !proposed || !request_ || !proposed->URL()) {
      completionHandler(proposed);
      return;
    }
    Ref<platform::URL> oldURL = request_->URL();
    Ref<platform::URL> newURL = proposed->URL();
    const std::string oldScheme = oldURL ? oldURL->scheme() : std::string();
    const bool upgrade = platform::equalsIgnoringCase(oldScheme, "http") &&
                         platform::equalsIgnoringCase(newURL->scheme(), "https");
    if (!upgrade && !oldScheme.empty()) {
      if (Ref<platform::URL> rewritten = newURL->URLBySettingScheme(oldScheme)) newURL = rewritten;
    }
    redirectRequest = request_->copy();
    redirectRequest->setURL(newURL);
    // The proposed headers win over those of the same name in request_; headers the proposal lacks
    // are kept from the caller's request.
    for (const auto& [name, value] : proposed->allHTTPHeaderFields().fields()) {
      redirectRequest->setValue(std::string_view(value), name);
    }
    // This has to follow the merge, or credentials in the proposed headers would slip back in. It
    // compares the rewritten URL, the one that will really be loaded.
    if (!oldURL || !isSameOrigin(*oldURL, *newURL)) dropCredentialHeaders(*redirectRequest);
    response_ = redirectResponse;
    block = willRedirectBlock_;
    // request_ is the base for the next redirect, so it must match what is being loaded. With a
    // block set, that is not known until the block has answered.
    if (!block) request_ = redirectRequest;
  }
  if (!block) {
    completionHandler(redirectRequest);
    return;
  }
  Ref<QVTx_PLWSessionFetcher> self(this);
  // The session is still waiting for its answer, so the block is queued with the after-stop flag
  // set. Holding self keeps the fetcher alive until the block replies.
  invokeOnCallbackQueueAfterUserStopped(true, [self, block, redirectResponse, redirectRequest, completionHandler] {
    block(redirectResponse, redirectRequest, [self, completionHandler](Ref<platform::URLRequest> chosen) {
      // The copy cuts the tie to an object the caller may go on changing. A null choice leaves
      // request_ alone and is passed on as a refusal.
      Ref<platform::URLRequest> copy = chosen ? chosen->copy() : nullptr;
      if (copy) {
        Lock lock(self->mutex_);
        self->request_ = copy;
      }
      completionHandler(copy);
    });
  });
}

// Clears what was received before, then lets the body flow. The clearing sits in the disposition
// closure, so it happens when the answer is given, whether directly or later by the caller's
// block, and before completionHandler is called.
void QVTx_PLWSessionFetcher::didReceiveResponse(
    const Ref<platform::URLSession>&, const Ref<platform::URLSessionDataTask>& dataTask,
    const Ref<platform::URLResponse>& response,
    std::function<void(platform::URLSessionResponseDisposition)> completionHandler) {
  storeTaskUnlessStopped(dataTask);
  Ref<QVTx_PLWSessionFetcher> self(this);
  // Each response restarts the body.
  auto disposition = [self, completionHandler](platform::URLSessionResponseDisposition answer) {
    {
      Lock lock(self->mutex_);
      // Read before the reset below, since it decides whether the receiver has anything to
      // discard.
      std::int64_t received = self->downloadedLength_;
      if (self->downloadedData_) self->downloadedData_->clear();
      self->downloadedLength_ = 0;
      // An accumulating receiver holds earlier bytes itself, so it gets nullopt as the sign to
      // start over. After 500 bytes a second response sends it; a first response, with 0 received,
      // does not, and neither does a cancel.
      if (answer != platform::URLSessionResponseDisposition::Cancel && received > 0 && self->accumulateDataBlock_) {
        AccumulateDataBlock accumulate = self->accumulateDataBlock_;
        self->invokeOnCallbackQueueUnlessStopped([accumulate] { accumulate(std::nullopt); });
      }
    }
    completionHandler(answer);
  };
  DidReceiveResponseBlock block = didReceiveResponseBlock();
  if (!block) {
    disposition(platform::URLSessionResponseDisposition::Allow);
    return;
  }
  invokeOnCallbackQueueAfterUserStopped(true, [block, response, disposition] { block(response, disposition); });
}

void QVTx_PLWSessionFetcher::didBecomeDownloadTask(const Ref<platform::URLSession>&,
                                                   const Ref<platform::URLSessionDataTask>&,
                                                   const Ref<platform::URLSessionDownloadTask>& downloadTask) {
  storeTaskUnlessStopped(downloadTask);
}

// The order decides who answers: the caller's block, then the limit on failures, then server
// trust, then a stored credential, and default handling when none of these applies.
void QVTx_PLWSessionFetcher::didReceiveChallenge(
    const Ref<platform::URLSession>&, const Ref<platform::URLSessionTask>& task,
    const Ref<platform::URLAuthenticationChallenge>& challenge,
    std::function<void(platform::URLSessionAuthChallengeDisposition, Ref<platform::URLCredential>)> completionHandler) {
  using Disposition = platform::URLSessionAuthChallengeDisposition;
  storeTaskUnlessStopped(task);
  Ref<QVTx_PLWSessionFetcher> self(this);
  Lock lock(mutex_);
  // A caller's block takes over completely. The failure limit below does not cover it, so the
  // block must look at previousFailureCount itself.
  if (challengeBlock_) {
    ChallengeBlock block = challengeBlock_;
    invokeOnCallbackQueueAfterUserStopped(true, [self, block, challenge, completionHandler] {
      block(self.get(), challenge, completionHandler);
    });
    return;
  }
  // Failure counts 0, 1 and 2 still get an answer and 3 cancels. Without a limit, a wrong stored
  // password would be offered again and again.
  if (challenge->previousFailureCount() > 2) {
    completionHandler(Disposition::CancelAuthenticationChallenge, nullptr);
    return;
  }
  const Ref<platform::URLProtectionSpace>& space = challenge->protectionSpace();
  if (space && space->authenticationMethod() == platform::kURLAuthenticationMethodServerTrust) {
    Ref<platform::ServerTrust> trust = space->serverTrust();
    if (!trust) {
      completionHandler(Disposition::PerformDefaultHandling, nullptr);
      return;
    }
    // The evaluation runs on another queue, so this method returns before the challenge is
    // answered. The closure holds the completion handler and does not need the fetcher.
    evaluateServerTrust(trust, request_, [completionHandler](Ref<platform::ServerTrust> evaluated, bool trusted) {
      if (trusted) {
        completionHandler(Disposition::UseCredential, platform::URLCredential::credentialForTrust(evaluated));
      } else {
        completionHandler(Disposition::CancelAuthenticationChallenge, nullptr);
      }
    });
    return;
  }
  // Proxy and server credentials are never exchanged for one another. The host is lowercased
  // before the comparison, so initialHost_ must be kept in lower case, or the caller's credential
  // would not match.
  Ref<platform::URLCredential> answer;
  if (space && space->isProxy() && proxyCredential_) {
    answer = proxyCredential_;
  } else if (space && !space->isProxy() && platform::lowercased(space->host()) == initialHost_) {
    // The caller's credential was given for the host it asked for; a
    // redirect elsewhere does not get it.
    answer = credential_;
  }
  // A matching host with no credential set ends here too and falls through to default handling.
  if (answer) {
    completionHandler(Disposition::UseCredential, answer);
  } else {
    completionHandler(Disposition::PerformDefaultHandling, nullptr);
  }
}

// Evaluates off the calling thread, since a trust evaluation can block, and reports through
// completionHandler on the global queue.
void QVTx_PLWSessionFetcher::evaluateServerTrust(const Ref<platform::ServerTrust>& trust,
                                                 const Ref<platform::URLRequest>&,
                                                 std::function<void(Ref<platform::ServerTrust>, bool)> completionHandler) {
  platform::DispatchQueue::global(platform::QueuePriority::Default)->async([trust, completionHandler] {
    bool trusted = false;
    {
      // The class-wide lock lets one evaluation run at a time across fetchers. It is released
      // before completionHandler is called, so the handler may start another evaluation.
      platform::RecursiveMutexLock lock(classLock());
      platform::ServerTrust::Result result = platform::ServerTrust::Result::Invalid;
      if (trust && trust->evaluate(&result)) {
        // Unspecified means that the chain is valid and the user made no explicit choice, so it
        // counts as trusted like Proceed. A failed evaluation never reaches this line and leaves
        // trusted false.
        trusted = result == platform::ServerTrust::Result::Proceed || result == platform::ServerTrust::Result::Unspecified;
      }
    }
    if (completionHandler) completionHandler(trust, trusted);
  });
}

void QVTx_PLWSessionFetcher::needNewBodyStream(const Ref<platform::URLSession>&,
                                               const Ref<platform::URLSessionTask>& task,
                                               std::function<void(Ref<platform::InputStream>)> completionHandler) {
  storeTaskUnlessStopped(task);
  BodyStreamProvider provider = bodyStreamProvider();
  // The session needs an answer even without a provider; a null stream says that there is no body
  // to send again.
  if (!provider) {
    completionHandler(nullptr);
    return;
  }
  // The provider gets completionHandler itself and must call it. The closure holds its own copy of
  // the provider, so releasing the fetcher's callbacks does not affect a queued call.
  invokeOnCallbackQueueUnlessStopped([provider, completionHandler] { provider(completionHandler); });
}

void QVTx_PLWSessionFetcher::didSendBodyData(const Ref<platform::URLSession>&, const Ref<platform::URLSessionTask>& task,
                                             std::int64_t bytesSent, std::int64_t totalBytesSent,
                                             std::int64_t totalBytesExpectedToSend) {
  storeTaskUnlessStopped(task);
  // Without a block nothing is queued. The block is fetched again when the closure runs, because
  // the callbacks may have been released in between; a lost progress report does no harm.
  if (!sendProgressBlock()) return;
  Ref<QVTx_PLWSessionFetcher> self(this);
  invokeOnCallbackQueueUnlessStopped([self, bytesSent, totalBytesSent, totalBytesExpectedToSend] {
    if (SendProgressBlock block = self->sendProgressBlock()) block(bytesSent, totalBytesSent, totalBytesExpectedToSend);
  });
}

// Data takes one of two ways: to the accumulate block, where the fetcher counts the bytes and
// keeps none of them, or into downloadedData_, which is delivered at the end.
void QVTx_PLWSessionFetcher::didReceiveData(const Ref<platform::URLSession>&,
                                            const Ref<platform::URLSessionDataTask>& dataTask, const Bytes& data) {
  storeTaskUnlessStopped(dataTask);
  if (data.empty()) return;
  Ref<QVTx_PLWSessionFetcher> self(this);
  Lock lock(mutex_);
  if (accumulateDataBlock_) {
    downloadedLength_ += static_cast<std::int64_t>(data.size());
    // Taken now, not when it runs: the completion releases the callbacks,
    // and the last chunk must still reach its receiver.
    AccumulateDataBlock block = accumulateDataBlock_;
    // The chunk is captured by value, because the reference parameter may be gone when the
    // callback queue gets to it.
    invokeOnCallbackQueueUnlessStopped([block, data] { block(data); });
    return;
  }
  // After a stop the buffer must not grow any further.
  if (userStoppedFetching_) return;
  if (!downloadedData_) downloadedData_.emplace();
  downloadedData_->append(data);
  // The length is taken from the buffer and not added up, so the two cannot drift apart.
  downloadedLength_ = static_cast<std::int64_t>(downloadedData_->size());
  if (receivedProgressBlock_) {
    auto chunk = static_cast<std::int64_t>(data.size());
    // The chunk size is fixed now but the total is read when the closure runs. If chunks of 100
    // and 50 bytes arrive before the queue moves, the first report may already say 100 of 150.
    invokeOnCallbackQueueUnlessStopped([self, chunk] {
      ReceivedProgressBlock block = self->receivedProgressBlock();
      if (block) block(chunk, self->downloadedLength());
    });
  }
}

void QVTx_PLWSessionFetcher::willCacheResponse(const Ref<platform::URLSession>&,
                                               const Ref<platform::URLSessionDataTask>& dataTask,
                                               const Ref<platform::CachedURLResponse>& proposedResponse,
                                               std::function<void(Ref<platform::CachedURLResponse>)> completionHandler) {
  storeTaskUnlessStopped(dataTask);
  WillCacheURLResponseBlock block = willCacheURLResponseBlock();
  // Without a block the proposed response is cached unchanged. With one, the block must call
  // completionHandler, since the session waits for it.
  if (!block) {
    completionHandler(proposedResponse);
    return;
  }
  invokeOnCallbackQueueAfterUserStopped(true, [block, proposedResponse, completionHandler] {
    block(proposedResponse, completionHandler);
  });
}

void QVTx_PLWSessionFetcher::didWriteData(const Ref<platform::URLSession>&,
                                          const Ref<platform::URLSessionDownloadTask>& downloadTask,
                                          std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                          std::int64_t totalBytesExpectedToWrite) {
  storeTaskUnlessStopped(downloadTask);
  // An expected total below what is already written cannot be right, so 1200 bytes written of 1000
  // expected is reported as an unknown length. Callers thus see no progress above 100 percent.
  if (totalBytesExpectedToWrite < totalBytesWritten) totalBytesExpectedToWrite = platform::kURLResponseUnknownLength;
  Ref<QVTx_PLWSessionFetcher> self(this);
  invokeOnCallbackQueueUnlessStopped([self, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite] {
    if (DownloadProgressBlock block = self->downloadProgressBlock()) {
      block(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    }
  });
}

void QVTx_PLWSessionFetcher::didResumeAtOffset(const Ref<platform::URLSession>&,
                                               const Ref<platform::URLSessionDownloadTask>& downloadTask, std::int64_t,
                                               std::int64_t) {
  storeTaskUnlessStopped(downloadTask);
}

// Moves the finished file to the destination. This is not yet the end of the fetch: a failure is
// kept in downloadFinishedError_, and didCompleteWithError turns it into the result.
void QVTx_PLWSessionFetcher::didFinishDownloadingToURL(const Ref<platform::URLSession>&,
                                                       const Ref<platform::URLSessionDownloadTask>& downloadTask,
                                                       const Ref<platform::URL>& location) {
  storeTaskUnlessStopped(downloadTask);
  auto manager = platform::FileManager::defaultManager();
  // The size on disk becomes the downloaded length, even when no destination is set. If the
  // attributes cannot be read, the earlier length stays.
  if (auto attributes = manager->attributesOfItemAtPath(location->path())) {
    if (auto size = platform::Value(*attributes)[platform::kFileSize].integerValue()) setDownloadedLength(*size);
  }
  Lock lock(mutex_);
  if (!destinationFileURL_) return;
  const int status = currentStatusCode();
  // Only a good response replaces what is at the destination, and then in
  // one rename, so a failed download never costs the caller the old file.
  if (status < 200 || status > 399) return;
  const std::string destination = destinationFileURL_->path();
  Error error;
  // The destination's folder may not exist yet, and the move would fail without it, so missing
  // parents are created first.
  if (!manager->createDirectoryAtPath(parentDirectory(destination), true, &error)) {
    downloadFinishedError_ = error;
    return;
  }
  if (manager->moveItemAtPath(location->path(), destination, &error)) return;
  // Another file system: copy next to the destination, then rename.
  auto contents = manager->contentsAtPath(location->path(), &error);
  // The whole file is read into memory here. A failed read and a failed write end the same way, in
  // downloadFinishedError_.
  if (!contents || !platform::writeFileAtomically(destination, *contents, 0644, &error)) downloadFinishedError_ = error;
}

void QVTx_PLWSessionFetcher::didBecomeInvalidWithError(const Ref<platform::URLSession>& session,
                                                       const std::optional<Error>&) {
  Lock lock(mutex_);
  // Only the current session is cleared. A late call from an earlier session must not drop one
  // that has since taken its place.
  if (session && session == session_) session_ = nullptr;
}

void QVTx_PLWSessionFetcher::invalidateSessionNeedingInvalidation() {
  Ref<platform::URLSession> session;
  {
    Lock lock(mutex_);
    // The session is taken out under the lock and invalidated outside it, so delegate calls set
    // off by that do not meet a held lock. A second call finds null and does nothing.
    session = std::move(sessionNeedingInvalidation_);
    sessionNeedingInvalidation_ = nullptr;
  }
  if (session) session->finishTasksAndInvalidate();
}

// Sorts the end of an attempt into simulated, stopped, succeeded or failed. Success goes straight
// to finishWithError; a failure first asks shouldRetryNowForStatus, whose answer may come later.
void QVTx_PLWSessionFetcher::didCompleteWithError(const Ref<platform::URLSession>&,
                                                  const Ref<platform::URLSessionTask>& task,
                                                  const std::optional<Error>& sessionError) {
  // Invalidating the session makes it let go of its delegate, which may be the last other
  // reference to this fetcher.
  Ref<QVTx_PLWSessionFetcher> keepAlive(this);
  // Whatever this ends in, a completion wait has something new to look at.
  struct WakeWaiters {
    // A plain pointer is enough: locals are destroyed in reverse order, so keepAlive still holds
    // the fetcher, and with it the signal, when this destructor runs.
    CompletionSignal* signal;
    ~WakeWaiters() { signal->bump(); }
  } wakeWaiters{completionSignal_.get()};
  storeTaskUnlessStopped(task);
  std::optional<Error> error;
  bool succeeded = false;
  int status;
  bool simulated;
  {
    Lock lock(mutex_);
    simulated = isUsingTestBlock_;
  }
  // A simulated fetch finishes without its task; only the owned session,
  // which holds this fetcher as its delegate, still has to go.
  if (simulated) {
    invalidateSessionNeedingInvalidation();
    return;
  }
  {
    Lock lock(mutex_);
    status = currentStatusCode();
    // An error from the session outranks one from moving the file. A 404 without either leaves
    // error empty and succeeded false; finishWithError then makes the status error.
    if (sessionError) {
      error = sessionError;
    } else {
      error = downloadFinishedError_;
      if (!error && status < 300) {
        succeeded = true;
        if (task) bodyLength_ = task->countOfBytesSent();
      }
    }
  }
  if (userStoppedFetching()) {
    // The caller stopped the fetch: nothing is delivered, only the owned
    // session still has to go.
    invalidateSessionNeedingInvalidation();
    return;
  }
  if (succeeded) {
    finishWithError(std::nullopt, false);
    return;
  }
  bool forceRetry = false;
  {
    Lock lock(mutex_);
    Ref<platform::URLResponse> response = currentResponse();
    // Here the response came from a URL other than request_'s, so a redirect was followed without
    // request_ being updated. The 403 may just mean that the Authorization header was lost on the
    // way, so the final URL is asked directly.
    if (status == 403 && usingBackgroundSession_ && response && response->URL() && request_ && request_->URL() &&
        !response->URL()->isEqual(request_->URL().get()) && request_->valueForHTTPHeaderField("Authorization")) {
      Ref<platform::URLRequest> fixed = request_->copy();
      // The origins must be compared before setURL overwrites the old address. Across origins the
      // Authorization header goes, so the condition above cannot hold again for this request;
      // within one origin the URLs now agree.
      if (!isSameOrigin(*request_->URL(), *response->URL())) dropCredentialHeaders(*fixed);
      fixed->setURL(response->URL());
      request_ = fixed;
      // Lets go of the session that has just ended, so the retry does not find it here.
      session_ = nullptr;
      forceRetry = true;
    }
  }
  // Done before the retry decision, which may be answered later, when a new attempt could already
  // be under way.
  invalidateSessionNeedingInvalidation();
  Ref<QVTx_PLWSessionFetcher> self(this);
  shouldRetryNowForStatus(status, error, forceRetry, [self, error](bool shouldRetry) {
    self->finishWithError(error, shouldRetry);
  });
}

// The caller must hold mutex_. The body of the failed response goes into the user info, so the
// caller can read the server's explanation; an empty body adds no key.
Error QVTx_PLWSessionFetcher::statusErrorLocked(int status) const {
  platform::Dictionary userInfo;
  if (downloadedData_ && !downloadedData_->empty())
    userInfo[QVTx_kPLWSessionFetcherStatusDataKey] = downloadedData_->bytes();
  return Error(QVTx_kPLWSessionFetcherStatusDomain, status, std::move(userInfo));
}

// The caller must hold mutex_. An error is rebuilt, not changed: domain, code, user info and
// underlying error carry over and two keys are added. The elapsed time runs from the first
// request, so it includes the waits between attempts, and is 0 without a start date.
Error QVTx_PLWSessionFetcher::errorWithRetryKeysLocked(const Error& error) const {
  platform::Dictionary userInfo = error.userInfo();
  double elapsed = initialRequestDate_
                       ? platform::timeNow(platform::TimeBase::Wall) - initialRequestDate_->secondsSince1970
                       : 0.0;
  userInfo[QVTx_kPLWSessionFetcherElapsedIntervalWithRetriesKey] = elapsed;
  userInfo[QVTx_kPLWSessionFetcherNumberOfRetriesDoneKey] = static_cast<std::int64_t>(retryCount_);
  if (const Error* underlying = error.underlyingError()) {
    return Error(error.domain(), error.code(), std::move(userInfo), *underlying);
  }
  return Error(error.domain(), error.code(), std::move(userInfo));
}

// Ends an attempt in two steps: under the lock it works out the final error and data, then, with
// the lock released, it starts a retry or hands the result to the callbacks.
void QVTx_PLWSessionFetcher::finishWithError(std::optional<Error> error, bool shouldRetry) {
  Ref<QVTx_PLWSessionFetcher> keepAlive(this);
  // This comes before the branch on shouldRetry, so the entry of an attempt that will be retried
  // is removed too.
  removePersistedBackgroundSessionFromDefaults();
  std::optional<Bytes> data;
  std::optional<std::pair<ResumeDataBlock, Bytes>> resume;
  {
    Lock lock(mutex_);
    const int status = currentStatusCode();
    if (error || status >= 300) {
      // Before a retry, the error and body of this attempt are not collected, since no callback
      // will see them.
      if (!shouldRetry) {
        if (error) {
          // Moved out and cleared, so the resume block can be handed resume data once at most.
          ResumeDataBlock block = std::move(resumeDataBlock_);
          resumeDataBlock_ = nullptr;
          // The conditional yields a temporary, and binding it to a const reference extends its
          // life to the end of this scope.
          const platform::Value& resumeData = error->userInfo().count(platform::kURLSessionDownloadTaskResumeData)
                                                  ? error->userInfo().at(platform::kURLSessionDownloadTaskResumeData)
                                                  : platform::Value();
          if (block && resumeData.data()) resume.emplace(std::move(block), *resumeData.data());
        } else {
          error = statusErrorLocked(status);
        }
        // The body is delivered beside the error, so a completion handler sees it for session
        // errors as well, not just inside a status error.
        if (downloadedData_ && !downloadedData_->empty()) data = downloadedData_->bytes();
        // error is set on both branches above, so dereferencing it here is valid. A first attempt
        // keeps its error unchanged.
        if (retryCount_ > 0) error = errorWithRetryKeysLocked(*error);
      }
    } else {
      error.reset();
      // Covers a body received as data although a destination was set. A download task has already
      // moved its file and left this buffer empty, so nothing is written twice.
      if (destinationFileURL_ && downloadedData_ && !downloadedData_->empty()) {
        auto manager = platform::FileManager::defaultManager();
        const std::string destination = destinationFileURL_->path();
        const Bytes contents = downloadedData_->bytes();
        Error writeError;
        if (manager->createDirectoryAtPath(parentDirectory(destination), true, &writeError) &&
            platform::writeFileAtomically(destination, contents, 0644, &writeError)) {
          // Once written, the file is the result and the completion gets no data. If the write
          // fails, the buffer is kept, and the caller receives the bytes along with the write
          // error.
          downloadedData_.reset();
        } else {
          error = writeError;
          downloadFinishedError_ = writeError;
        }
      }
      if (downloadedData_) data = downloadedData_->bytes();
    }
  }
  // The resume block is queued ahead of the completion callbacks below, and outside the lock.
  if (resume) {
    auto [block, resumeData] = std::move(*resume);
    // Init-captures: clang before 16 cannot capture a structured binding.
    invokeOnCallbackQueueAfterUserStopped(true, [block = std::move(block), resumeData = std::move(resumeData)] {
      block(resumeData);
    });
  }
  // The callbacks are not released on this path, because the next attempt still needs them.
  if (shouldRetry) {
    sendStopNotificationIfNeeded();
    beginRetryTimer();
    return;
  }
  // The callbacks must be queued before the stop below, which may release them. With the order
  // reversed, the completion could be lost.
  invokeFetchCallbacksOnCallbackQueueWithData(std::move(data), std::move(error), takeStopNotificationNeeded());
  stopFetchReleasingCallbacks(shouldReleaseCallbacksUponCompletion());
}

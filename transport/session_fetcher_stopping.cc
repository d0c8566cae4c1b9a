// How results reach the caller (callback queue and group, notifications),
// stopping, and the wait for completion.

#include <chrono>
#include <mutex>

#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "transport/session_fetcher.h"

using platform::Bytes;
using platform::Error;
using platform::Ref;

namespace {
using Lock = platform::RecursiveMutexLock;
}  // namespace

bool QVTx_PLWSessionFetcher::isCallbackSilenced(const std::optional<platform::Date>& stoppedAllDate) const {
  Lock lock(mutex_);
  if (userStoppedFetching_) return true;
  // A fetch begun at or before the service stopped everything stays quiet.
  return stoppedAllDate && initialBeginFetchDate_ && !(*stoppedAllDate < *initialBeginFetchDate_);
}

bool QVTx_PLWSessionFetcher::isCallbackSilencedNow() const {
  // The service's date is read before our lock: the service may hold its
  // own lock while it calls into fetchers.
  Ref<PLWSessionFetcherServiceProtocol> service = this->service();
  std::optional<platform::Date> stoppedAll = service ? service->stoppedAllFetchersDate() : std::nullopt;
  return isCallbackSilenced(stoppedAll);
}

void QVTx_PLWSessionFetcher::invokeOnCallbackQueue(const Ref<platform::DispatchQueue>& queue, bool afterUserStopped,
                                                   platform::Block block) {
  if (!queue) return;
  Ref<QVTx_PLWSessionFetcher> self(this);
  queue->async(callbackGroup_, [self, afterUserStopped, block = std::move(block)] {
    if (!afterUserStopped && self->isCallbackSilencedNow()) return;
    block();
  });
}

void QVTx_PLWSessionFetcher::invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, platform::Block block) {
  invokeOnCallbackQueue(callbackQueue(), afterUserStopped, std::move(block));
}

void QVTx_PLWSessionFetcher::invokeOnCallbackQueueUnlessStopped(platform::Block block) {
  invokeOnCallbackQueueAfterUserStopped(false, std::move(block));
}

void QVTx_PLWSessionFetcher::invokeFetchCallbacksOnCallbackQueueWithData(std::optional<Bytes> data,
                                                                         std::optional<Error> error,
                                                                         bool stopNotification) {
  CompletionHandler handler = completionHandler();
  Ref<platform::DispatchQueue> queue = callbackQueue();
  // When the completion goes to the main queue from another thread, the
  // stopped notification rides in its block, still first: one hand-off to the
  // main thread instead of two.
  const bool together = stopNotification && handler && queue && queue->isMain() && !platform::isMainThread();
  if (stopNotification && !together) {
    postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherStoppedNotification, {}, false);
  }
  if (!handler) return;
  Ref<QVTx_PLWSessionFetcher> self(this);
  invokeOnCallbackQueue(queue, together, [self, handler, data = std::move(data), error = std::move(error), together] {
    if (together) {
      platform::NotificationCenter::defaultCenter()->post(QVTx_kPLWSessionFetcherStoppedNotification, self.get(), {});
      if (self->isCallbackSilencedNow()) return;
    }
    handler(data, error);
    platform::Dictionary userInfo;
    if (data) userInfo[QVTx_kPLWSessionFetcherCompletionDataKey] = *data;
    if (error) userInfo[QVTx_kPLWSessionFetcherCompletionErrorKey] = transport::ErrorObject::objectWithError(*error);
    self->postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherCompletionInvokedNotification, std::move(userInfo),
                                               false);
  });
}

void QVTx_PLWSessionFetcher::postNotificationOnMainThreadWithName(const std::string& name,
                                                                  platform::Dictionary userInfo, bool requireAsync) {
  Ref<QVTx_PLWSessionFetcher> self(this);
  if (platform::isMainThread() && !requireAsync) {
    platform::NotificationCenter::defaultCenter()->post(name, this, std::move(userInfo));
    return;
  }
  platform::DispatchQueue::main()->async([self, name, userInfo = std::move(userInfo)] {
    platform::NotificationCenter::defaultCenter()->post(name, self.get(), userInfo);
  });
}

void QVTx_PLWSessionFetcher::setStopNotificationNeeded(bool needed) {
  Lock lock(mutex_);
  isStopNotificationNeeded_ = needed;
}

bool QVTx_PLWSessionFetcher::takeStopNotificationNeeded() {
  Lock lock(mutex_);
  const bool needed = isStopNotificationNeeded_;
  isStopNotificationNeeded_ = false;
  return needed;
}

void QVTx_PLWSessionFetcher::sendStopNotificationIfNeeded() {
  if (takeStopNotificationNeeded())
    postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherStoppedNotification, {}, false);
}

void QVTx_PLWSessionFetcher::stopFetching() {
  {
    Lock lock(mutex_);
    userStoppedFetching_ = true;
  }
  stopFetchReleasingCallbacks(true);
}

void QVTx_PLWSessionFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks) {
  Ref<QVTx_PLWSessionFetcher> keepAlive(this);
  removePersistedBackgroundSessionFromDefaults();
  destroyRetryTimer();

  Ref<PLWSessionFetcherServiceProtocol> service;
  Ref<PLWFetcherAuthorizationProtocol> authorizer;
  Ref<platform::URLRequest> request;
  Ref<platform::URLSession> invalidateNow;
  // Asked before our lock: the class-wide lock is never taken under it.
  const bool systemHandlerWaits = static_cast<bool>(systemCompletionHandlerForSessionIdentifier(sessionIdentifier()));
  {
    Lock lock(mutex_);
    hasStoppedFetching_ = true;
    service = service_;
    authorizer = authorizer_;
    request = request_;
    bool cancelledTask = false;
    if (Ref<platform::URLSessionTask> task = sessionTask_) {
      if (!isUsingTestBlock_) {
        if (Ref<platform::URLResponse> taskResponse = task->response()) response_ = taskResponse;
      }
      sessionTask_ = nullptr;
      if (task->state() != platform::URLSessionTask::State::Completed) {
        auto download = platform::dynamicCast<platform::URLSessionDownloadTask>(task);
        if (resumeDataBlock_ && download) {
          ResumeDataBlock block = std::move(resumeDataBlock_);
          resumeDataBlock_ = nullptr;
          Ref<platform::DispatchQueue> queue = callbackQueue_;
          Ref<platform::DispatchGroup> group = callbackGroup_;
          group->enter();
          download->cancelByProducingResumeData([block, queue, group](std::optional<Bytes> resumeData) {
            if (queue && resumeData) {
              queue->async(group, [block, resumeData] { block(*resumeData); });
            }
            group->leave();
          });
        } else {
          task->cancel();
        }
        cancelledTask = true;
      }
    }
    // A background session the system still reports events to is left to
    // the events-finished call.
    if (session_ && shouldInvalidateSession_ && !systemHandlerWaits) {
      Ref<platform::URLSession> session = std::move(session_);
      session_ = nullptr;
      if (cancelledTask) {
        sessionNeedingInvalidation_ = session;
      } else {
        invalidateNow = session;
      }
    }
  }
  if (invalidateNow) invalidateNow->finishTasksAndInvalidate();

  sendStopNotificationIfNeeded();
  if (authorizer) authorizer->stopAuthorizationForRequest(request);
  if (shouldReleaseCallbacks) {
    releaseCallbacks();
    Lock lock(mutex_);
    authorizer_ = nullptr;
  }
  if (service) service->fetcherDidStop(this);
  endBackgroundTask();
  completionSignal_->bump();
}

void QVTx_PLWSessionFetcher::releaseCallbacks() {
  // Taken out under the lock, destroyed after it: a callback's captures may
  // hold the last reference to something that calls back into the fetcher.
  // (Declared before the lock, so destroyed after it is let go.)
  CompletionHandler completion;
  ConfigurationBlock configuration;
  DidReceiveResponseBlock didReceiveResponse;
  ChallengeBlock challenge;
  WillRedirectBlock willRedirect;
  SendProgressBlock sendProgress;
  ReceivedProgressBlock receivedProgress;
  DownloadProgressBlock downloadProgress;
  AccumulateDataBlock accumulateData;
  WillCacheURLResponseBlock willCacheURLResponse;
  RetryBlock retry;
  TestBlock test;
  ResumeDataBlock resumeData;
  Ref<platform::DispatchQueue> callbackQueue;
  Lock lock(mutex_);
  callbackQueue = std::move(callbackQueue_);
  callbackQueue_ = nullptr;
  completion.swap(completionHandler_);
  configuration.swap(configurationBlock_);
  didReceiveResponse.swap(didReceiveResponseBlock_);
  challenge.swap(challengeBlock_);
  willRedirect.swap(willRedirectBlock_);
  sendProgress.swap(sendProgressBlock_);
  receivedProgress.swap(receivedProgressBlock_);
  downloadProgress.swap(downloadProgressBlock_);
  accumulateData.swap(accumulateDataBlock_);
  willCacheURLResponse.swap(willCacheURLResponseBlock_);
  retry.swap(retryBlock_);
  test.swap(testBlock_);
  resumeData.swap(resumeDataBlock_);
}

void QVTx_PLWSessionFetcher::endBackgroundTask() {
  platform::BackgroundTaskIdentifier identifier;
  {
    Lock lock(mutex_);
    identifier = backgroundTaskIdentifier_;
    backgroundTaskIdentifier_ = platform::kInvalidBackgroundTask;
  }
  if (identifier != platform::kInvalidBackgroundTask) {
    if (platform::Application* application = fetcherUIApplication()) application->endBackgroundTask(identifier);
  }
}

void QVTx_PLWSessionFetcher::CompletionSignal::bump() {
  bool wakeMainLoop;
  {
    platform::MutexLock lock(mutex);
    ++generation;
    wakeMainLoop = mainThreadWaiters > 0;
  }
  // Whoever calls this holds the signal, so it outlives the call.
  changed.notifyAll();
  if (wakeMainLoop) platform::RunLoop::main()->wakeUp();
}

std::uint64_t QVTx_PLWSessionFetcher::completionGeneration() const {
  platform::MutexLock lock(completionSignal_->mutex);
  return completionSignal_->generation;
}

void QVTx_PLWSessionFetcher::signalCompletionChange() { completionSignal_->bump(); }

bool QVTx_PLWSessionFetcher::callbacksPending() const { return !callbackGroup_->wait(0); }

bool QVTx_PLWSessionFetcher::completionWaitRunsMainLoop() const {
  Ref<platform::DispatchQueue> queue = callbackQueue();
  return (!queue || queue->isMain()) && platform::RunLoop::claimMainThread();
}

void QVTx_PLWSessionFetcher::waitForCompletionChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                                                     bool runMainLoop) {
  CompletionSignal& signal = *completionSignal_;
  if (!runMainLoop) {
    platform::MutexLock lock(signal.mutex);
    signal.changed.waitUntil(signal.mutex, deadline,
                             [&]() PLATFORM_REQUIRES(signal.mutex) { return signal.generation != seen; });
    return;
  }
  // Registered, so that the signal wakes the main loop only while someone
  // sleeps in it for this fetcher.
  {
    platform::MutexLock lock(signal.mutex);
    ++signal.mainThreadWaiters;
  }
  const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  if (left > 0) platform::RunLoop::main()->runUntilWoken([&] { return completionGeneration() != seen; }, left);
  platform::MutexLock lock(signal.mutex);
  --signal.mainThreadWaiters;
}

bool QVTx_PLWSessionFetcher::waitForCompletionWithTimeout(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const bool runMainLoop = completionWaitRunsMainLoop();
  for (;;) {
    // Read before the state: a change after the read moves the generation on,
    // so the sleep below cannot miss it.
    const std::uint64_t seen = completionGeneration();
    bool busy;
    {
      Lock lock(mutex_);
      busy = (sessionTask_ && sessionTask_->state() != platform::URLSessionTask::State::Completed) ||
             static_cast<bool>(completionHandler_);
    }
    if (!busy) busy = callbacksPending();
    if (!busy) return true;
    if (Clock::now() >= deadline) return false;
    waitForCompletionChange(seen, deadline, runMainLoop);
  }
}

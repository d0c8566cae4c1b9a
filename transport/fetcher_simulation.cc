// Test-block simulation of a fetch: the test block answers in place of the
// network, and the fetcher replays the callbacks a real transfer would make,
// ending in its normal finish.

#include "transport/fetcher_simulation.h"

#include <sys/stat.h>

#include "platform/file_manager.h"
#include "platform/url_credential.h"
#include "platform/url_response.h"

namespace {

// Only an HTTP-status "error" of a 2xx status is an answer rather than a
// failure; an error of any other domain (a body file that cannot be read,
// say) ends the fetch whatever its code.
bool isSuccessStatusError(const platform::Error& error) {
  return error.domain() == QVTx_kPLWSessionFetcherStatusDomain && error.code() >= 200 && error.code() < 300;
}

}  // namespace

std::optional<platform::Bytes> QVTx_PLWDataFromInputStream(const platform::Ref<platform::InputStream>& stream,
                                                            std::optional<platform::Error>* outError) {
  // Clearing it first means that an error found set afterwards came from this stream, not from an
  // earlier call with the same variable.
  if (outError) outError->reset();
  // A null stream counts as an empty body: zero bytes and no error, unlike the nullopt that a
  // failed read returns.
  if (!stream) return platform::Bytes();
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[512];
  stream->open();
  while (stream->hasBytesAvailable()) {
    const ssize_t n = stream->read(buffer, sizeof buffer);
    // The end of the stream and a read failure both leave the loop here; streamError() below tells
    // them apart.
    if (n <= 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  stream->close();
  // On an error the bytes gathered so far are dropped, so a caller cannot take a partial body for
  // a whole one.
  if (std::optional<platform::Error> error = stream->streamError()) {
    if (outError) *outError = std::move(error);
    return std::nullopt;
  }
  return platform::Bytes(std::move(data));
}

void QVTx_PLWSessionFetcher::simulateFetchForTestBlock() {
  // The lambdas below copy this reference, which keeps the fetcher alive while the test block, the
  // stream provider and the queues pass the work along.
  Ref<QVTx_PLWSessionFetcher> self(this);
  TestBlock block = testBlock();
  // Hands the fetch over to the session task. The test-block state is cleared under the lock
  // before the task resumes, so the fetcher has stopped counting as simulated by the time real
  // callbacks can arrive. The resume itself comes after the lock is released.
  auto passThrough = [self] {
    Ref<platform::URLSessionTask> task;
    {
      platform::RecursiveMutexLock lock(self->lock());
      self->testBlock_ = nullptr;
      self->isUsingTestBlock_ = false;
      task = self->sessionTask_;
    }
    if (task) task->resume();
  };
  if (!block) {
    passThrough();
    return;
  }
  block(this, [self, passThrough](Ref<platform::HTTPURLResponse> response, std::optional<Bytes> data,
                                  std::optional<Error> error) {
    // With neither response, data nor error the test block declines the request, which then runs
    // for real. Any one of the three is enough to keep the fetch simulated.
    if (!response && !data && !error) {
      passThrough();
      return;
    }
    // A stream provider takes precedence over a body file, and a body file over bodyData().
    // Reading a stream can block, so that happens on a global queue and the result returns through
    // the main queue.
    if (BodyStreamProvider provider = self->bodyStreamProvider()) {
      provider([self, response, data, error](Ref<platform::InputStream> stream) {
        self->invokeOnCallbackQueue(platform::DispatchQueue::global(platform::kQueuePriorityHigh), false,
                                    [self, stream, response, data, error] {
                                      std::optional<Error> streamError;
                                      std::optional<Bytes> body = QVTx_PLWDataFromInputStream(stream, &streamError);
                                      // The test block's own error outranks a stream error, which
                                      // counts when the block gave none.
                                      std::optional<Error> finalError = error ? error : streamError;
                                      platform::DispatchQueue::main()->async([self, body, response, data, finalError] {
                                        self->simulateDataCallbacksForTestBlockWithBodyData(body, response, data,
                                                                                            finalError);
                                      });
                                    });
      });
      return;
    }
    std::optional<Bytes> body = self->bodyData();
    std::optional<Error> finalError = error;
    if (Ref<platform::URL> file = self->bodyFileURL()) {
      Error readError;
      body = platform::FileManager::defaultManager()->contentsAtPath(file->path(), &readError);
      // The read's own outcome replaces the test block's error.
      finalError = body ? std::nullopt : std::optional<Error>(readError);
    }
    // Queued although the body is already at hand, so that the replay is not nested inside the
    // test block's call when the block answers synchronously.
    platform::DispatchQueue::main()->async([self, body, response, data, finalError] {
      self->simulateDataCallbacksForTestBlockWithBodyData(body, response, data, finalError);
    });
  });
}

void QVTx_PLWSessionFetcher::simulateByteTransferReportWithDataLength(
    std::int64_t length, std::function<void(std::int64_t, std::int64_t, std::int64_t)> block) {
  if (length <= 0 || !block) return;
  // Rounding up this way gives at most three reports, and a step of at least 1, without which
  // lengths 1 and 2 would loop forever. For length 9 the step is 4 and the reports are 4, 4 and 1,
  // with running totals 4, 8 and 9.
  const std::int64_t step = length / 3 + 1;
  std::int64_t sent = 0;
  while (sent < length) {
    const std::int64_t now = std::min(step, length - sent);
    sent += now;
    invokeOnCallbackQueueUnlessStopped([block, now, sent, length] { block(now, sent, length); });
  }
}

void QVTx_PLWSessionFetcher::simulateDataCallbacksForTestBlockWithBodyData(std::optional<Bytes> bodyData,
                                                                           Ref<platform::HTTPURLResponse> response,
                                                                           std::optional<Bytes> responseData,
                                                                           std::optional<Error> error) {
  Ref<QVTx_PLWSessionFetcher> self(this);
  {
    // Held while the callbacks are lined up and the result fields change, so both come from one
    // consistent state. The order of the blocks below is the order in which the client sees its
    // callbacks.
    platform::RecursiveMutexLock lock(mutex_);
    if (WillRedirectBlock redirect = willRedirectBlock_) {
      Ref<platform::URLRequest> request = request_;
      invokeOnCallbackQueueAfterUserStopped(true, [redirect, response, request] {
        // The client's answer goes to an empty handler: whatever it decides, the simulation
        // carries on with the same response. The challenge, response and cache callbacks below
        // work the same way.
        redirect(response, request, [](Ref<platform::URLRequest>) {});
      });
    }
    if (challengeBlock_) {
      Ref<platform::URL> url = request_ ? request_->URL() : nullptr;
      invokeOnCallbackQueueAfterUserStopped(true, [self, url] {
        // Looked up again when the callback runs, so a challenge block cleared in the meantime is
        // not called.
        ChallengeBlock challenge = self->challengeBlock();
        if (!challenge) return;
        auto space = platform::URLProtectionSpace::protectionSpaceWithHost(
            url ? url->host() : "", url && url->port() ? *url->port() : 0, url ? url->scheme() : "", std::nullopt,
            platform::kURLAuthenticationMethodHTTPBasic);
        auto authChallenge =
            platform::URLAuthenticationChallenge::challengeWithProtectionSpace(space, nullptr, 0, nullptr, std::nullopt);
        challenge(self.get(), authChallenge,
                  [](platform::URLSessionAuthChallengeDisposition, Ref<platform::URLCredential>) {});
      });
    }
    if (DidReceiveResponseBlock receive = didReceiveResponseBlock_) {
      invokeOnCallbackQueueAfterUserStopped(true, [receive, response] {
        receive(response, [](platform::URLSessionResponseDisposition) {});
      });
    }
    if (SendProgressBlock send = sendProgressBlock_) {
      // A missing body has length 0 and so produces no progress reports.
      simulateByteTransferReportWithDataLength(bodyData ? static_cast<std::int64_t>(bodyData->size()) : 0, send);
    }
    const std::int64_t responseLength = responseData ? static_cast<std::int64_t>(responseData->size()) : 0;
    // With a destination the bytes go to the file alone: downloadedData_ is left as it is, and the
    // accumulate, received-progress and cache callbacks are not used.
    if (destinationFileURL_) {
      if (DownloadProgressBlock progress = downloadProgressBlock_) {
        simulateByteTransferReportWithDataLength(responseLength, progress);
      }
      Error writeError;
      if (!platform::writeFileAtomically(destinationFileURL_->path(), responseData.value_or(Bytes()), 0644,
                                         &writeError)) {
        // A failed write replaces whatever error the test block gave, so the fetch ends with the
        // file's error.
        error = writeError;
      }
    } else {
      // Without an accumulate block the data is stored for the completion. With one, the block
      // receives the data instead and nothing is stored; absent or empty data does not reach it.
      if (!accumulateDataBlock_) {
        if (responseData) {
          downloadedData_ = ReceivedBody(*responseData);
        } else {
          downloadedData_.reset();
        }
      } else if (responseData && !responseData->empty()) {
        AccumulateDataBlock accumulate = accumulateDataBlock_;
        invokeOnCallbackQueueUnlessStopped([accumulate, responseData] { accumulate(responseData); });
      }
      if (ReceivedProgressBlock received = receivedProgressBlock_) {
        simulateByteTransferReportWithDataLength(
            responseLength, [received](std::int64_t now, std::int64_t soFar, std::int64_t) { received(now, soFar); });
      }
      if (WillCacheURLResponseBlock willCache = willCacheURLResponseBlock_) {
        auto cached = platform::CachedURLResponse::cachedResponseWithResponse(response, responseData.value_or(Bytes()));
        invokeOnCallbackQueueAfterUserStopped(true, [willCache, cached] {
          willCache(cached, [](Ref<platform::CachedURLResponse>) {});
        });
      }
    }
    // Set before the finish is queued, so the status can be read after a failed fetch as well as a
    // successful one.
    response_ = response;
  }
  Ref<platform::DispatchQueue> delegateQueue = sessionDelegateQueue();
  delegateQueue->async([self, error] {
    // A status-domain error such as 250 is dropped here and the fetch finishes as a success. Any
    // other error goes through the retry decision first, and finishWithError receives that error
    // together with the answer.
    if (error && !isSuccessStatusError(*error)) {
      self->shouldRetryNowForStatus(static_cast<int>(error->code()), error, false,
                                    [self, error](bool shouldRetry) { self->finishWithError(error, shouldRetry); });
    } else {
      self->finishWithError(std::nullopt, false);
    }
  });
}

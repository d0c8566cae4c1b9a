// Whether a failed attempt is tried again, how long the fetcher waits, and
// the new attempt.

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>

#include "platform/http_header_fields.h"
#include "platform/time_source.h"
#include "platform/url_error.h"
#include "transport/session_fetcher.h"

using platform::Error;
using platform::Ref;

namespace {

using Lock = platform::RecursiveMutexLock;

// "Wed, 21 Oct 2015 07:28:00 GMT" (or a numeric zone), as seconds since
// 1970; nullopt for any other text.
std::optional<double> parseHTTPDate(const std::string& text) {
  struct tm parts = {};
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
  if (!rest || *rest != ' ') return std::nullopt;
  std::string zone = platform::trimmedWhitespace(rest);
  long offset = 0;
  if (zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
             std::all_of(zone.begin() + 1, zone.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    long hhmm = std::strtol(zone.c_str() + 1, nullptr, 10);
    offset = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return static_cast<double>(timegm(&parts) - offset);
}

// The leading integer of the text, as the platform's integer value of a
// string reads it (0 without one).
long long leadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return std::strtoll(text.c_str() + i, nullptr, 10);
}

}  // namespace

// r / 65535 + 1 with r uniform in 0..65534: a spread start, so fetchers that
// failed together do not all come back at the same moment.
double QVTx_PLWSessionFetcher::freshMinRetryInterval() {
  static platform::Mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  platform::MutexLock lock(mutex);
  return std::uniform_int_distribution<int>(0, 65534)(generator) / 65535.0 + 1.0;
}

void QVTx_PLWSessionFetcher::setRetryEnabled(bool enabled) {
  Lock lock(mutex_);
  if (enabled && !isRetryEnabled_) {
    minRetryInterval_ = freshMinRetryInterval();
    maxRetryInterval_ = -1.0;
    retryFactor_ = 2.0;
    lastRetryInterval_ = 0.0;
  }
  isRetryEnabled_ = enabled;
}

void QVTx_PLWSessionFetcher::setMaxRetryInterval(double seconds) {
  Lock lock(mutex_);
  maxRetryInterval_ = seconds > 0 ? seconds : -1.0;
}

void QVTx_PLWSessionFetcher::setMinRetryInterval(double seconds) {
  Lock lock(mutex_);
  minRetryInterval_ = seconds > 0 ? seconds : freshMinRetryInterval();
}

bool QVTx_PLWSessionFetcher::isRetryError(const std::optional<Error>& error) const {
  if (!error) return false;
  if (error->domain() == QVTx_kPLWSessionFetcherStatusDomain) {
    switch (error->code()) {
      case 408: case 502: case 503: case 504:
        return true;
      default:
        return false;
    }
  }
  return error->domain() == platform::kURLErrorDomain &&
         (error->code() == platform::kURLErrorTimedOut || error->code() == platform::kURLErrorNetworkConnectionLost);
}

bool QVTx_PLWSessionFetcher::hasRetryAfterInterval() const {
  Lock lock(mutex_);
  auto http = platform::dynamicCast<platform::HTTPURLResponse>(currentResponse());
  return http && http->valueForHTTPHeaderField("Retry-After").has_value();
}

double QVTx_PLWSessionFetcher::retryAfterInterval() const {
  std::optional<std::string> value;
  {
    Lock lock(mutex_);
    auto http = platform::dynamicCast<platform::HTTPURLResponse>(currentResponse());
    if (http) value = http->valueForHTTPHeaderField("Retry-After");
  }
  if (!value) return 0;
  double seconds;
  if (std::optional<double> date = parseHTTPDate(*value)) {
    seconds = *date - platform::timeNow(platform::TimeBase::Wall);
  } else {
    seconds = static_cast<double>(leadingInteger(*value));
  }
  return std::max(seconds, 0.0);
}

double QVTx_PLWSessionFetcher::nextRetryInterval() const {
  Lock lock(mutex_);
  return upcomingRetryInterval();
}

double QVTx_PLWSessionFetcher::upcomingRetryInterval() const {
  if (currentStatusCode() == 503 && hasRetryAfterInterval()) return retryAfterInterval();
  double interval = lastRetryInterval_ * retryFactor_;
  if (maxRetryInterval_ > 0) interval = std::min(interval, maxRetryInterval_);
  return std::max(minRetryInterval_, interval);
}

void QVTx_PLWSessionFetcher::shouldRetryNowForStatus(int status, const std::optional<Error>& error,
                                                     bool forceAssumeRetry, std::function<void(bool)> response) {
  // An authorizer that can refresh gets one more try after a 401.
  bool willRetryForAuth = false;
  Ref<PLWFetcherAuthorizationProtocol> authorizer = this->authorizer();
  bool attemptedRefresh;
  {
    Lock lock(mutex_);
    attemptedRefresh = hasAttemptedAuthRefresh_;
  }
  if (authorizer && status == 401 && !attemptedRefresh) {
    if (auto* refresher = dynamic_cast<PLWFetcherAuthorizationPrimeForRefresh*>(authorizer.get());
        refresher && refresher->primeForRefresh()) {
      willRetryForAuth = true;
      Lock lock(mutex_);
      hasAttemptedAuthRefresh_ = true;
      if (request_) request_->setValue(std::nullopt, "Authorization");
    }
  }

  bool suggested = false;
  bool askCallback = false;
  std::optional<Error> considered;
  RetryBlock block;
  {
    Lock lock(mutex_);
    bool backOff = false;
    if (isRetryEnabled_) {
      double sinceFirst = initialRequestDate_
                              ? platform::timeNow(platform::TimeBase::Wall) - initialRequestDate_->secondsSince1970
                              : 0.0;
      // Retry-After may ask for another try, but never past the total limit,
      // or a server that always sends it keeps the fetch going for ever.
      bool withinTotal = sinceFirst <= maxRetryInterval_ * 3;
      backOff = withinTotal && (hasRetryAfterInterval() || upcomingRetryInterval() < maxRetryInterval_);
    }
    if (willRetryForAuth || backOff || forceAssumeRetry) {
      Error statusError = statusErrorLocked(status);
      considered = error ? *error : statusError;
      if (willRetryForAuth || forceAssumeRetry) {
        suggested = true;
      } else {
        suggested = isRetryError(considered) || (error && isRetryError(statusError));
      }
      block = retryBlock_;
      askCallback = true;
    }
  }
  if (!askCallback) {
    response(false);
    return;
  }
  if (block) {
    invokeOnCallbackQueueUnlessStopped([block, suggested, considered, response] { block(suggested, considered, response); });
    return;
  }
  response(suggested);
}

void QVTx_PLWSessionFetcher::beginRetryTimer() {
  Ref<QVTx_PLWSessionFetcher> self(this);
  if (!platform::isMainThread()) {
    platform::DispatchQueue::main()->async(callbackGroup_, [self] { self->beginRetryTimer(); });
    return;
  }
  destroyRetryTimer();
  {
    Lock lock(mutex_);
    double interval = upcomingRetryInterval();
    if (maxRetryInterval_ > 0) interval = std::min(interval, maxRetryInterval_);
    lastRetryInterval_ = interval;
    retryTimer_ = platform::Timer::timerWithInterval(interval, false, [self](platform::Timer&) { self->retryTimerFired(); });
    retryTimer_->setTolerance(1.0);
    platform::RunLoop::main()->addTimer(retryTimer_, platform::kRunLoopDefaultMode);
  }
  postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherRetryDelayStartedNotification, {}, false);
}

void QVTx_PLWSessionFetcher::destroyRetryTimer() {
  bool had = false;
  {
    Lock lock(mutex_);
    if (retryTimer_) {
      retryTimer_->invalidate();
      retryTimer_ = nullptr;
      had = true;
    }
  }
  if (had) postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherRetryDelayStoppedNotification, {}, false);
}

void QVTx_PLWSessionFetcher::retryTimerFired() {
  destroyRetryTimer();
  Ref<platform::DispatchQueue> queue;
  {
    Lock lock(mutex_);
    ++retryCount_;
    queue = delegateQueue_;
  }
  Ref<QVTx_PLWSessionFetcher> self(this);
  queue->async([self] { self->retryFetch(); });
}

void QVTx_PLWSessionFetcher::retryFetch() {
  stopFetchReleasingCallbacks(false);
  CompletionHandler handler;
  {
    Lock lock(mutex_);
    if (userStoppedFetching_) return;
    if (sessionIdentifier_ && didCreateSessionIdentifier_) {
      forgetSessionIdentifierForFetcher();
      configuration_ = nullptr;
    }
    if (canShareSession_) session_ = nullptr;
    handler = completionHandler_;
  }
  // The same request again, not a subclass's own begin.
  QVTx_PLWSessionFetcher::beginFetchWithCompletionHandler(std::move(handler));
}

/*
 * Turns the platform's readings in seconds into the library's millisecond times, and puts timed
 * tasks on the main run loop. Both scheduling calls go through schedule(), whose timer doubles as
 * the token that cancelTask later invalidates. The free functions convert between units, and
 * between relative and wall time by reading both from the given clock. The date provider reads
 * wall time directly and keeps its fractions.
 */
#include "base/clock.h"

#include "platform/class_info.h"
#include "platform/run_loop.h"
#include "platform/time_source.h"

PLATFORM_DEFINE_CLASS(QVTSystemClock, QVTTimingClock)
PLATFORM_DEFINE_CLASS(QVTSystemDateProvider, QVTDateProvider)

namespace {

// Seconds to milliseconds, truncated toward zero.
std::int64_t millis(platform::TimeBase base) {
  // A reading of 1,700,000,000.0015 s gives 1,700,000,000,001 ms, as the cast drops the remaining
  // half.
  return static_cast<std::int64_t>(platform::timeNow(base) * 1000.0);
}

// Signed overflow is undefined in C++, so the sum is taken on unsigned values, which wrap, and
// then cast back.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrappingSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Both constants count seconds from 2001, so the methods that use them add the 1970 offset.
constexpr double kDistantFutureSinceReference = 63113904000.0;
constexpr double kDistantPastSinceReference = -63114076800.0;

}  // namespace

platform::Ref<QVTSystemClock> QVTSystemClock::create() { return platform::Ref<QVTSystemClock>(new QVTSystemClock); }

std::int64_t QVTSystemClock::currentTimeMillis() { return millis(platform::TimeBase::Wall); }
std::int64_t QVTSystemClock::relativeTimeMillis() { return millis(platform::TimeBase::Monotonic); }
std::int64_t QVTSystemClock::uptimeMillis() { return millis(platform::TimeBase::Uptime); }
std::int64_t QVTSystemClock::appStartTimeMillis() { return appStartTimeMillis_.load(std::memory_order_relaxed); }
void QVTSystemClock::setAppStartTimeMillis(std::int64_t millis) {
  appStartTimeMillis_.store(millis, std::memory_order_relaxed);
}

platform::Ref<platform::Object> QVTSystemClock::schedule(double interval, bool repeats, double tolerance,
                                                         TaskBlock block) {
  // The timer holds the clock (its target) and the block until it is done.
  platform::Ref<QVTSystemClock> target(this);
  auto timer = platform::Timer::timerWithInterval(
      interval, repeats, [target, block = std::move(block)](platform::Timer&) { block(); });
  platform::RunLoop::main()->addTimer(timer, platform::kRunLoopCommonModes);
  // One-shot tasks arrive with tolerance 0, and a repeating task without a positive tolerance
  // keeps the timer's own default.
  if (repeats && tolerance > 0) timer->setTolerance(tolerance);
  return timer;
}

platform::Ref<platform::Object> QVTSystemClock::scheduleTaskAfterTimeInterval(double interval, TaskBlock block) {
  return schedule(interval, false, 0, std::move(block));
}

platform::Ref<platform::Object> QVTSystemClock::scheduleRepeatingTaskWithTimeInterval(double interval,
                                                                                     double tolerance,
                                                                                     TaskBlock block) {
  return schedule(interval, true, tolerance, std::move(block));
}

void QVTSystemClock::cancelTask(const platform::Ref<platform::Object>& token) {
  // The cast yields null for an empty token or one that is no timer, and the call then does
  // nothing.
  if (auto* timer = dynamic_cast<platform::Timer*>(token.get())) timer->invalidate();
}

bool QVTx_IsValidTime(std::int64_t time) { return time >= 0; }

// The division happens on integers, before the cast, which is what drops the milliseconds: -1,999
// gives -1.0.
double QVTx_TimeMsToTimeInterval(std::int64_t time) { return static_cast<double>(time / 1000); }

std::int64_t QVTx_TimeMsToTimeMicros(std::int64_t time) {
  // Multiplied as unsigned so that overflow wraps: INT64_MAX gives -1,000.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(time) * 1000u);
}

std::int64_t QVTx_TimeMicrosToTimeMs(std::int64_t time) { return time / 1000; }

// Shifts the time by the present distance between the two bases. With wall time 1,700,000,000,000
// and relative time 5,000, an input of 6,500 gives 1,700,000,001,500.
std::int64_t QVTx_CurrentTimeFromRelativeTime(std::int64_t relativeTime, QVTTimingClock* clock) {
  if (relativeTime < 0) return -1;
  std::int64_t wall = clock->currentTimeMillis();
  std::int64_t relative = clock->relativeTimeMillis();
  return wrappingSub(wrappingAdd(relativeTime, wall), relative);
}

// The reverse shift: with the same readings, a wall time 1,000 ms in the past gives 4,000.
std::int64_t QVTx_RelativeTimeFromCurrentTime(std::int64_t wallTime, QVTTimingClock* clock) {
  if (wallTime < 0) return -1;
  std::int64_t wall = clock->currentTimeMillis();
  std::int64_t relative = clock->relativeTimeMillis();
  return wrappingAdd(wrappingSub(wallTime, wall), relative);
}

platform::Date QVTNSDateFromTimeMs(std::int64_t time) { return platform::Date{static_cast<double>(time) / 1000.0}; }

platform::Date QVTDateWithTimeIntervalSinceNow(QVTTimingClock* clock, double interval) {
  // Based on the clock's whole milliseconds, so a test clock decides what "now" is.
  return platform::Date{static_cast<double>(clock->currentTimeMillis()) / 1000.0 + interval};
}

platform::Ref<QVTSystemDateProvider> QVTSystemDateProvider::systemDateProvider() {
  return platform::Ref<QVTSystemDateProvider>(new QVTSystemDateProvider);
}

platform::Date QVTSystemDateProvider::currentDate() { return platform::Date{platform::timeNow(platform::TimeBase::Wall)}; }

platform::Date QVTSystemDateProvider::dateWithTimeIntervalSinceNow(double interval) {
  return platform::Date{platform::timeNow(platform::TimeBase::Wall) + interval};
}

double QVTSystemDateProvider::timeIntervalSinceReferenceDate() {
  return platform::timeNow(platform::TimeBase::Wall) - kQVTReferenceDateSince1970;
}

platform::Date QVTSystemDateProvider::distantFuture() {
  // Moves the value from the 2001 base to the 1970 base that platform::Date counts from.
  return platform::Date{kDistantFutureSinceReference + kQVTReferenceDateSince1970};
}

platform::Date QVTSystemDateProvider::distantPast() {
  return platform::Date{kDistantPastSinceReference + kQVTReferenceDateSince1970};
}

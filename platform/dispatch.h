#pragma once

// Dispatch queues: where the library's asynchronous work runs.
//
// A queue runs blocks (std::function<void()>). A serial queue runs one block
// at a time in the order queued; a concurrent queue may run many at once. The
// main queue is serial and runs on the main thread, from the main run loop
// (platform/run_loop.h); nothing else runs it. Global queues are concurrent,
// one per priority, and always exist.
//
//   auto queue = platform::DispatchQueue::serial("com.example.Work",
//                                                platform::QueuePriority::Background);
//   auto group = platform::DispatchGroup::create();
//   queue->async(group, [] { writeFile(); });
//   bool drained = group->wait(2.0);               // false after 2 s
//   queue->after(5.0, [] { retry(); });            // 5 s of the time source
//   platform::DispatchQueue::main()->async([] { updateOnMainThread(); });
//
// Threads: blocks of every queue but the main one run on an elastic pool
// that starts a thread whenever a block is ready and no thread is idle, so
// work that blocks for a long time (a reply reader waiting for bytes, a group
// wait) never keeps other queues from running. Idle threads leave after a
// while. Background-priority work runs on threads of lowered scheduling
// priority; the other priorities order the pool's work, higher first.
//
// sync: runs the block on the queue and returns once it has finished; an
// exception thrown by the block is rethrown in the caller. A sync onto a
// serial queue that the calling code is already running on (directly, or
// through a chain of syncs) would wait for itself forever: it is refused
// instead (false, a console line, the block does not run). sync onto the main
// queue from the main thread is refused the same way. The block runs on the
// calling thread (the queue's turn is handed to it), except on the main queue,
// whose blocks always run on the main thread.
//
// after: the delay is measured by the timer reading of platform/time_source.h,
// so a test's TestTimeSource::advance releases delayed blocks at once.
//
// Threading: every operation may be called from any thread. Queues, groups
// and semaphores live as long as someone holds them; a queue with blocks
// still queued keeps itself alive until they have run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

namespace platform {

using Block = std::function<void()>;

// Highest first. Background is the lowest class; Default is the usual one.
enum class QueuePriority { UserInteractive, UserInitiated, Default, Utility, Background };
inline constexpr QueuePriority kQueuePriorityHigh = QueuePriority::UserInitiated;
inline constexpr QueuePriority kQueuePriorityLow = QueuePriority::Utility;

class DispatchGroup;

namespace detail {
// How long a waiter (an idle pool worker, a group or semaphore wait) spins
// before it sleeps: a hand-off is often a few microseconds away, and seen
// while spinning it costs neither side a system call. Each waiting place
// (each pool thread, group and semaphore) keeps its own budget, which adapts
// to the waits it sees: a wait whose event came within what a full spin
// covers (give or take) doubles the budget, up to its most; a later one
// halves it, down to 1 us. So a place whose waits are long soon spins for
// next to nothing, without making another place's short waits sleep.
//
// A wait is judged by when its event came, not by when the waiter woke: on a
// busy machine the wake-up of a sleeper can take far longer than the event
// did, and a budget judged by it, once fallen to its least, would stay there
// (every wait sleeps, every wake-up is slow) although spinning would pay.
class SpinBudget {
 public:
  static constexpr std::int64_t kLeastNanos = 1'000;
  // For group and semaphore waits: on a loaded machine the work a waiter
  // waits for (a store's commit, say) often takes longer than 60 us, and a
  // wake-up after it as long again; a budget fallen through long waits
  // costs such waits nothing.
  static constexpr std::int64_t kWaitMostNanos = 200'000;
  explicit constexpr SpinBudget(std::int64_t mostNanos = kWaitMostNanos) : most_(mostNanos), nanos_(mostNanos) {}

  std::int64_t nanos() const { return nanos_.load(std::memory_order_relaxed); }
  // After a wait that spun: how long after it began its event came (or, when
  // no event came, how long it waited).
  void record(std::chrono::steady_clock::duration untilEvent) {
    const std::int64_t now = nanos_.load(std::memory_order_relaxed);
    const bool covered = untilEvent <= std::chrono::nanoseconds(most_ + most_ / 2);
    nanos_.store(covered ? std::min(most_, now * 2) : std::max(kLeastNanos, now / 2), std::memory_order_relaxed);
  }

 private:
  const std::int64_t most_;
  std::atomic<std::int64_t> nanos_;
};

// How long the waits of one place have lasted of late (until their event
// came), for a waiter whose wait is too long to spin through: it sleeps
// through most of it and watches for the end only near the usual one. The
// thread that ends the wait then finds it awake (no wake-up to pay), and so
// does the work the waiter goes on with next. Waits that last long are not
// watched for: a watch of their end would cost too much to pay for itself.
class UsualWait {
 public:
  static constexpr std::int64_t kWatchedUpToNanos = 20'000'000;
  // 0 when not known, or when the waits are too long to be watched for.
  std::int64_t nanos() const {
    const std::int64_t usual = nanos_.load(std::memory_order_relaxed);
    return usual <= kWatchedUpToNanos ? usual : 0;
  }
  void record(std::chrono::steady_clock::duration untilEvent) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(untilEvent).count();
    const std::int64_t usual = nanos_.load(std::memory_order_relaxed);
    // Quick to follow shorter waits and slow to follow longer ones: a wait
    // that ends before the watch begins costs a wake-up, as it did without
    // one, while a few slow waits (a stalled disk, say) would otherwise move
    // the watch past the end of the usual ones.
    const std::int64_t next = now < usual ? usual - (usual - now) / 2 : usual + std::min(now - usual, usual) / 16;
    nanos_.store(usual == 0 ? now : next, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> nanos_{0};
};

// Watches `flag` for up to the budget's spin (and at most `timeoutSeconds`)
// before its caller sleeps for it; true when it was set. For a waiter of its
// own (a run loop's turn). It spins only while a processor is to spare.
bool spinUntilSet(const SpinBudget& budget, double timeoutSeconds, const std::atomic<bool>& flag);

// When the event a sleeper waits for happened, stamped by the thread that
// makes it happen (before it publishes the event) and read by the sleeper
// once it has seen the event.
class EventStamp {
 public:
  using Clock = std::chrono::steady_clock;
  void stamp() { ticks_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // How long after `start` the event came, for a wait from `start` to `end`;
  // the whole wait when the stamp is not of this wait.
  Clock::duration since(Clock::time_point start, Clock::time_point end) const {
    const Clock::time_point at{Clock::duration(ticks_.load(std::memory_order_relaxed))};
    return at >= start && at <= end ? at - start : end - start;
  }

 private:
  std::atomic<Clock::rep> ticks_{0};
};
}  // namespace detail

class DispatchQueue : public Object {
  PLATFORM_OBJECT(DispatchQueue, Object)
 public:
  enum class Kind { Serial, Concurrent };

  // A serial queue whose blocks run at `priority` (its target priority).
  static Ref<DispatchQueue> serial(std::string label, QueuePriority priority = QueuePriority::Default);
  static Ref<DispatchQueue> concurrent(std::string label,
                                       QueuePriority priority = QueuePriority::Default);
  // The main queue, labelled "main".
  static Ref<DispatchQueue> main();
  // The global concurrent queue of a priority, labelled "global.<priority>".
  static Ref<DispatchQueue> global(QueuePriority priority = QueuePriority::Default);

  // For a block that runs a series of independent requests (a list of its
  // own), before each: what each queues for other queues is handed off as
  // if each were a block of its own (kept for this thread only after a brief
  // one). A job so kept waits while the next requests run, until the block
  // ends or the pool's monitor gives it to another thread (a millisecond or
  // two). Does nothing outside a block of the pool.
  static void pieceOfWorkBegins();

  // The queue whose block the calling thread is running (the innermost one,
  // through syncs), the main queue on the main thread outside any other
  // queue's block, else nullptr.
  static Ref<DispatchQueue> current();
  // current()'s label, or "" when there is none.
  static std::string currentLabel();

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  QueuePriority priority() const { return priority_; }
  bool isMain() const;
  // True inside a block of this queue (or of a sync onto it).
  bool isCurrent() const;

  void async(Block block);
  // As async; the block is a member of `group` from now until it has run.
  void async(const Ref<DispatchGroup>& group, Block block);
  // As async, for a block whose caller entered `group` for it already: the
  // group is left once the block has run.
  void asyncEntered(const Ref<DispatchGroup>& group, Block block);
  // See the header comment; true when the block ran.
  bool sync(const Block& block);
  // Runs `block` on the calling thread now, as a block of this queue, when
  // the queue is serial (not the main queue) and idle: no block of it runs
  // and none is queued. Otherwise answers false and the block does not run.
  // Meanwhile the queue is the caller's as in sync: current() and isCurrent()
  // answer it, a sync onto it is refused, and blocks queued onto it wait
  // and run after, in order. For a thread that would otherwise hand the
  // block over and wait for nothing: the hand-off's wake-up is saved. An
  // exception thrown by the block reaches the caller, the queue free again.
  bool runNowIfIdle(const Block& block);
  // Queues the block once `seconds` of timer time have passed (0 or less:
  // at once, still asynchronously).
  void after(double seconds, Block block);

  std::string description() const override;
  ~DispatchQueue() override;

  struct Impl;

 private:
  DispatchQueue(std::string label, Kind kind, QueuePriority priority, bool isMain);
  // `group`, when not null, is entered already and left once the block ran.
  void enqueue(Block block, DispatchGroup* group);

  std::string label_;
  Kind kind_;
  QueuePriority priority_;
  Impl* impl_;
};

// Counts work in flight: enter() before, leave() after; notify and wait see
// the count reach zero.
class DispatchGroup : public Object {
  PLATFORM_OBJECT(DispatchGroup, Object)
 public:
  static Ref<DispatchGroup> create();

  void enter();
  // Each leave() pairs an earlier enter(); an unpaired leave is a programming
  // error (checked).
  void leave();
  // Queues `block` on `queue` once the group is empty (at once if it is).
  void notify(const Ref<DispatchQueue>& queue, Block block);
  // Waits until the group is empty or `timeoutSeconds` of real time have
  // passed (negative: no limit); true when it emptied.
  bool wait(double timeoutSeconds = -1);
  // Runs `observer` each time the group empties, on the thread whose leave()
  // emptied it, after wait() is released; replaces an earlier observer (null
  // removes it). For waits that combine the group with other conditions and
  // must be woken rather than poll.
  void setEmptiedObserver(Block observer);

 private:
  DispatchGroup() = default;
  Mutex mutex_;
  CondVar emptied_;
  // Raised without mutex_; lowered without it too, except by the leave that
  // may empty it (so that leave is ordered with notify and the sleeping
  // waiters); read without it by a waiter that spins.
  std::atomic<long> count_{0};
  detail::SpinBudget spin_;
  detail::UsualWait usualWait_;
  detail::EventStamp emptiedAt_;  // when the group last emptied
  std::vector<std::pair<Ref<DispatchQueue>, Block>> notifications_ PLATFORM_GUARDED_BY(mutex_);
  std::shared_ptr<const Block> emptiedObserver_ PLATFORM_GUARDED_BY(mutex_);
};

// A counting semaphore.
class DispatchSemaphore : public Object {
  PLATFORM_OBJECT(DispatchSemaphore, Object)
 public:
  // `value` (0 or more) is the number of wait()s that pass at once.
  static Ref<DispatchSemaphore> create(long value);

  // Wakes one waiter, or lets the next wait() pass.
  void signal();
  // Waits for a signal or `timeoutSeconds` of real time (negative: no limit);
  // true when it was signalled.
  bool wait(double timeoutSeconds = -1);

 private:
  explicit DispatchSemaphore(long value) : value_(value) {}
  Mutex mutex_;
  CondVar signalled_;
  // Changed under mutex_; read without it by a waiter that spins.
  std::atomic<long> value_;
  detail::SpinBudget spin_;
  detail::EventStamp signalledAt_;  // of the last signal
};

// Once-only initialisation: the first call of once() with a flag runs the
// block; concurrent callers wait for it; later calls return at once.
class OnceFlag {
 public:
  constexpr OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

 private:
  friend void once(OnceFlag& flag, const Block& block);
  std::atomic<int> state_{0};
  Mutex mutex_;
};
void once(OnceFlag& flag, const Block& block);

// True on the main thread: the thread that runs the main run loop.
bool isMainThread();

namespace detail {
// Used by the main run loop: the calling thread becomes the main thread.
void setMainThreadToCurrent();
// Makes the calling thread the main thread when no thread has been it yet;
// true when the calling thread is the main thread afterwards.
bool claimMainThreadIfUnset();
// Called whenever a block is queued on the main queue (from any thread).
void setMainQueueWakeup(std::function<void()> wakeup);
// Runs, on the main thread, the main-queue blocks queued before the call;
// answers how many ran.
std::size_t drainMainQueue();
bool mainQueueHasWork();
}  // namespace detail

}  // namespace platform

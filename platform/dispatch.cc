#include "platform/dispatch.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <queue>
#include <system_error>
#include <thread>

#include "platform/check.h"
#include "platform/console.h"
#include "platform/format.h"
#include "platform/time_source.h"

namespace platform {

PLATFORM_DEFINE_CLASS(DispatchQueue, Object)
PLATFORM_DEFINE_CLASS(DispatchGroup, Object)
PLATFORM_DEFINE_CLASS(DispatchSemaphore, Object)

namespace {

// What the calling thread is running: a queue's block, possibly on behalf of
// a caller blocked in sync (whose frame is the parent).
struct Frame {
  const DispatchQueue* queue;
  const Frame* parent;
};
thread_local const Frame* tlsFrame = nullptr;

class FrameScope {
 public:
  FrameScope(const DispatchQueue* queue, const Frame* parent) : frame_{queue, parent} {
    saved_ = tlsFrame;
    tlsFrame = &frame_;
  }
  ~FrameScope() { tlsFrame = saved_; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
  const Frame* saved_;
};

bool chainHolds(const DispatchQueue* queue) {
  for (const Frame* f = tlsFrame; f; f = f->parent) {
    if (f->queue == queue) return true;
  }
  return false;
}

std::atomic<std::thread::id> gMainThread{};

// ---- spinning before sleeping
//
// A hand-off between threads through a futex costs the waker a system call
// and the sleeper a trip through the scheduler, tens to hundreds of
// microseconds on a busy machine, while the work handed over often takes a
// few. So a thread about to sleep for work that may come at once (an idle
// pool worker, a group or semaphore waiter) first watches for it for a short,
// bounded while. The bound adapts: it halves each time watching found
// nothing (bursts of work that end, waits that are long) and is back at its
// most as soon as it finds something, so an idle process soon spins for next
// to nothing. A machine with one processor never spins.

// Asked once: the count is read from a file.
long processorCount() {
  static const long count = static_cast<long>(std::thread::hardware_concurrency());
  return count;
}

bool spinningPays() { return processorCount() > 1; }

// How a spin treats the other threads of its processor.
enum class Yielding {
  // An idle pool worker: it keeps the processor. A thread that queues a job
  // while it spins counts on it and wakes no one; a spinner that gave its
  // processor to another process would leave the job waiting a time slice.
  Never,
  // A waiter, which nobody counts on: once its spin has lasted a while it
  // lets the other threads of its processor run, every few microseconds. A
  // woken thread is often put on its waker's processor, and a waiter that
  // kept it would hold up, for its whole spin, the very thread whose event
  // it waits for. Not at first: a yield hands the processor to any other
  // runnable process, and a quick hand-off would be lost whenever there is
  // one.
  AfterAWhile,
};

// Watches `ready` for up to `nanos`; true when it held. Reads the clock only
// every few dozen looks.
template <class Ready>
bool spinUntil(std::int64_t nanos, Yielding yielding, Ready ready) {
  if (nanos <= 0) return false;
  constexpr auto kFirstYield = std::chrono::microseconds(24), kYieldEvery = std::chrono::microseconds(8);
  auto now = std::chrono::steady_clock::now();
  const auto until = now + std::chrono::nanoseconds(nanos);
  auto nextYield = yielding == Yielding::Never ? until : now + kFirstYield;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    now = std::chrono::steady_clock::now();
    if (now >= until) return ready();
    if (now >= nextYield) {
      std::this_thread::yield();
      nextYield = now + kYieldEvery;
    }
  }
}

// What a pool thread runs: a serial queue's turn (no block: the queue's own
// blocks run, in order), or one block of a concurrent queue. `group` is left
// once the block has run. Held by value, so queuing a block costs no
// allocation beyond the block itself.
struct Job {
  Ref<DispatchQueue> queue;
  Block block;
  Ref<DispatchGroup> group;
};
void runJob(Job& job);

class Pool;

// A pool thread's own state. `deferred` is a job this thread queued while
// running another and means to run next itself (see Pool); it is touched
// under the pool's lock only, by this thread or by a thread that takes the
// job over. (Not annotated: the lock is its pool's, known only at run time.)
struct Worker {
  Pool* pool = nullptr;
  bool inJob = false;
  std::chrono::steady_clock::time_point blockStarted;  // of the block running now
  bool mayHaveDeferred = false;  // this thread's own view: read without the lock
  bool hasDeferred = false;
  int deferredLevel = 0;
  std::uint64_t deferredTick = 0;
  Job deferred;
  // How long this thread spins when it runs out of jobs. Its own: the
  // thread that runs a queue's blocks back to back has short idle spells,
  // while one that ran a single hand-off may wait long for the next; judged
  // together, the second's long spells made the first sleep between blocks.
  detail::SpinBudget spin{50'000};
};
thread_local Worker tlsWorker;

// An elastic pool: a job that finds no idle thread gets a new one, so a job
// that blocks for long never holds up the others. Threads idle for a while
// leave. Leaked on purpose: detached workers may outlive static destruction.
//
// Hand-offs without wake-ups, in two ways:
// - A worker that runs out of jobs spins for a short while before it sleeps
//   (at most two at a time); a job queued while one spins needs no wake-up.
// - A job queued by a worker from inside a job (the usual hand-off: a block
//   that ends by queuing work on another, idle queue) is kept for that worker
//   to run as soon as its own job ends, instead of waking another thread for
//   it. Should the job not end soon (it blocks, or runs on), the pool's
//   monitor, which looks every millisecond while such hand-offs happen,
//   gives the kept job to another thread; so does the worker itself when it
//   goes on with more blocks of its queue or waits in a group, semaphore or
//   sync. So a kept job waits at most a few milliseconds, never for ever.
class Pool {
 public:
  static constexpr int kLevels = 5;
  static constexpr int kMaxThreads = 512;
  static constexpr int kMaxSpinners = 2;
  static constexpr auto kMonitorTick = std::chrono::milliseconds(1);
  // Ticks without a hand-off before the monitor goes back to sleep.
  static constexpr int kMonitorQuietTicks = 200;
  static constexpr auto kKeepFromBlocksYoungerThan = std::chrono::microseconds(100);

  explicit Pool(int niceness) : niceness_(niceness) {}

  void submit(int level, Job job) {
    Worker* self = &tlsWorker;
    // Only a block that has run briefly so far keeps what it queues: one that
    // has run for long is likely to run on, and beside it one wake-up costs
    // little.
    const bool young = self->pool == this && self->inJob &&
                       std::chrono::steady_clock::now() - self->blockStarted < kKeepFromBlocksYoungerThan;
    UniqueMutexLock lock(mutex_);
    const bool mayKeep = young && !self->hasDeferred;
    // A spinning worker looks at the jobs before it sleeps: no wake-up.
    if (spinning_ > queuedLocked()) {
      pushLocked(level, std::move(job));
      return;
    }
    if (mayKeep && monitorActive_) {
      self->hasDeferred = self->mayHaveDeferred = true;
      self->deferred = std::move(job);
      self->deferredLevel = level;
      self->deferredTick = tick_;
      deferring_.push_back(self);
      ++deferred_;
      ++pending_;
      ++keptSinceTick_;
      pendingHint_.store(pending_, std::memory_order_release);
      return;
    }
    bool startMonitor = false;
    if (mayKeep && !monitorWanted_) {
      // This time as before; the next hand-offs are kept once it runs.
      monitorWanted_ = true;
      startMonitor = !monitorStarted_;
      monitorStarted_ = true;
    }
    pushLocked(level, std::move(job));
    if (startMonitor || monitorWanted_ != monitorActive_) {
      lock.unlock();
      if (startMonitor) {
        try {
          std::thread([this] { monitor(); }).detach();
        } catch (const std::system_error&) {
          // No monitor, no kept jobs: every hand-off wakes a thread, as it may.
        }
      } else {
        monitorWake_.notifyOne();
      }
      lock.lock();
    }
    provideThreadLocked();
  }

  // True when jobs wait for a thread (a hint: read without the lock).
  bool hasWaitingJobs() const { return pendingHint_.load(std::memory_order_relaxed) > 0; }

  // The calling worker will not be free soon (more blocks of its queue, or a
  // wait): its kept job goes to another thread now.
  static void releaseKeptJob() {
    Worker* self = &tlsWorker;
    if (!self->mayHaveDeferred) return;
    self->mayHaveDeferred = false;
    Pool* pool = self->pool;
    MutexLock lock(pool->mutex_);
    if (!self->hasDeferred) return;  // taken over meanwhile
    pool->requeueKeptLocked(self);
    pool->provideThreadLocked();
  }

 private:
  // Jobs in the queues (not kept by their worker).
  long queuedLocked() const PLATFORM_REQUIRES(mutex_) { return pending_ - deferred_; }

  void pushLocked(int level, Job job) PLATFORM_REQUIRES(mutex_) {
    jobs_[level].push_back(std::move(job));
    ++pending_;
    pendingHint_.store(pending_, std::memory_order_release);
  }

  // Moves a worker's kept job to the queues (the lock is held).
  void requeueKeptLocked(Worker* w) PLATFORM_REQUIRES(mutex_) {
    Job job = takeKeptLocked(w);
    pushLocked(w->deferredLevel, std::move(job));
  }

  Job takeKeptLocked(Worker* w) PLATFORM_REQUIRES(mutex_) {
    Job job = std::move(w->deferred);
    w->deferred = Job{};
    w->hasDeferred = false;
    deferring_.erase(std::find(deferring_.begin(), deferring_.end(), w));
    --deferred_;
    --pending_;
    pendingHint_.store(pending_, std::memory_order_relaxed);
    return job;
  }

  // A queued job needs a thread: wakes an idle one or starts one. May let go
  // of the lock; returns with it held. It unlocks the mutex itself rather
  // than through the caller's scoped lock, which the analysis cannot follow
  // when passed by reference; the caller's lock is held again on return, so
  // its scope ends as it would have.
  void provideThreadLocked() PLATFORM_REQUIRES(mutex_) {
    const long queued = queuedLocked();
    if (spinning_ >= queued) return;
    if (idle_ + spinning_ >= queued || threads_ >= kMaxThreads) {
      wokenAt_.stamp();
      // Outside the lock: the woken worker's first act is to take it.
      mutex_.unlock();
      wake_.notifyOne();
      mutex_.lock();
      return;
    }
    ++threads_;
    mutex_.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the job waits for one of the running workers.
      mutex_.lock();
      --threads_;
      mutex_.unlock();
      wake_.notifyOne();
    }
    mutex_.lock();
  }

  // The next job for the calling worker: its own kept job first, then the
  // queues by level, then a job another worker kept.
  bool takeLocked(Worker* self, Job& out) PLATFORM_REQUIRES(mutex_) {
    if (self->hasDeferred) {
      self->mayHaveDeferred = false;
      out = takeKeptLocked(self);
      return true;
    }
    for (auto& level : jobs_) {
      if (!level.empty()) {
        out = std::move(level.front());
        level.pop_front();
        --pending_;
        pendingHint_.store(pending_, std::memory_order_relaxed);
        return true;
      }
    }
    if (!deferring_.empty()) {
      out = takeKeptLocked(deferring_.front());
      return true;
    }
    return false;
  }

  void work() {
    if (niceness_ != 0) {
      // Lowers this thread only; failure leaves normal priority, which is safe.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceness_);
    }
    Worker* self = &tlsWorker;
    self->pool = this;
    UniqueMutexLock lock(mutex_);
    for (;;) {
      Job job;
      if (takeLocked(self, job)) {
        self->inJob = true;
        self->blockStarted = std::chrono::steady_clock::now();
        lock.unlock();
        runJob(job);
        job = Job{};  // captured references go before the lock is retaken
        lock.lock();
        self->inJob = false;
        continue;
      }
      // Spinning pays when idle spells are short, which the length of a
      // spinner's spell tells, whether it ends in the spin or in the sleep.
      // (A worker that did not spin says nothing: its spell is long because
      // the spinners took the work.)
      const auto idleSince = std::chrono::steady_clock::now();
      bool spun = false;
      if (spinning_ < kMaxSpinners) {
        const std::int64_t nanos = spinningPays() ? self->spin.nanos() : 0;
        if (nanos > 0) {
          spun = true;
          ++spinning_;
          lock.unlock();
          const bool found =
              spinUntil(nanos, Yielding::Never, [this] { return pendingHint_.load(std::memory_order_acquire) > 0; });
          if (found) self->spin.record(std::chrono::steady_clock::now() - idleSince);
          lock.lock();
          // Counted until here, under the lock: a job queued meanwhile that
          // relied on this worker is seen below.
          --spinning_;
          // Another thread may have taken what this one saw: look again.
          if (found || pending_ > 0) continue;
        }
      }
      ++idle_;
      bool woken =
          wake_.waitFor(mutex_, std::chrono::seconds(10), [this]() PLATFORM_REQUIRES(mutex_) { return pending_ > 0; });
      --idle_;
      if (spun) {
        const auto now = std::chrono::steady_clock::now();
        self->spin.record(woken ? wokenAt_.since(idleSince, now) : now - idleSince);
      }
      if (!woken) {
        --threads_;
        return;
      }
    }
  }

  // Gives kept jobs that have waited a whole tick to other threads. Sleeps
  // while no worker keeps jobs; the first hand-off after that wakes it (and
  // goes to another thread as before).
  void monitor() {
    MutexLock lock(mutex_);
    for (;;) {
      monitorWake_.wait(mutex_, [this]() PLATFORM_REQUIRES(mutex_) { return monitorWanted_; });
      monitorActive_ = true;
      for (int quiet = 0; quiet < kMonitorQuietTicks;) {
        monitorWake_.waitFor(mutex_, kMonitorTick);
        ++tick_;
        for (std::size_t i = 0; i < deferring_.size();) {
          Worker* w = deferring_[i];
          if (w->deferredTick + 1 >= tick_) {
            ++i;
            continue;
          }
          requeueKeptLocked(w);
          provideThreadLocked();
          i = 0;  // the list may have changed while the lock was let go
        }
        quiet = keptSinceTick_ > 0 || !deferring_.empty() ? 0 : quiet + 1;
        keptSinceTick_ = 0;
      }
      monitorActive_ = false;
      monitorWanted_ = false;
    }
  }

  const int niceness_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<Job> jobs_[kLevels] PLATFORM_GUARDED_BY(mutex_);
  long pending_ PLATFORM_GUARDED_BY(mutex_) = 0;                // queued and kept jobs
  std::atomic<long> pendingHint_{0};                            // pending_, for spinners and hints
  long deferred_ PLATFORM_GUARDED_BY(mutex_) = 0;               // kept jobs
  std::vector<Worker*> deferring_ PLATFORM_GUARDED_BY(mutex_);  // workers that keep a job
  int idle_ PLATFORM_GUARDED_BY(mutex_) = 0;                    // sleeping on wake_
  int spinning_ PLATFORM_GUARDED_BY(mutex_) = 0;
  int threads_ PLATFORM_GUARDED_BY(mutex_) = 0;
  detail::EventStamp wokenAt_;  // of the last wake-up of a sleeping worker
  CondVar monitorWake_;
  bool monitorStarted_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool monitorWanted_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool monitorActive_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::uint64_t tick_ PLATFORM_GUARDED_BY(mutex_) = 0;
  long keptSinceTick_ PLATFORM_GUARDED_BY(mutex_) = 0;
};

Pool& poolFor(QueuePriority priority) {
  static Pool* normal = new Pool(0);
  static Pool* background = new Pool(10);
  return priority == QueuePriority::Background ? *background : *normal;
}

void submitToPool(QueuePriority priority, Job job) {
  const int level = priority == QueuePriority::Background ? 0 : static_cast<int>(priority);
  poolFor(priority).submit(level, std::move(job));
}

// Holds delayed blocks until the timer reading reaches them. A jump of the
// test clock releases what came due on the thread that moved it.
class DelayScheduler {
 public:
  static DelayScheduler& shared() {
    static DelayScheduler* scheduler = new DelayScheduler;
    return *scheduler;
  }

  void add(double due, Ref<DispatchQueue> queue, Block block) {
    MutexLock lock(mutex_);
    entries_.push(Entry{due, next_++, std::move(queue), std::move(block)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    changed_.notifyAll();
  }

 private:
  struct Entry {
    double due;
    std::uint64_t seq;
    Ref<DispatchQueue> queue;
    Block block;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  DelayScheduler() {
    detail::addTimeObserver([this] {
      releaseDue();
      MutexLock lock(mutex_);
      changed_.notifyAll();
    });
  }

  // Queues every entry that is due, in order of due time. One release at a
  // time: a release on the thread that moved the clock must not return while
  // the scheduler's own thread still holds due entries it has not queued.
  void releaseDue() {
    MutexLock releasing(releasing_);
    std::vector<Entry> due;
    {
      MutexLock lock(mutex_);
      double now = timeNow(TimeBase::Timer);
      while (!entries_.empty() && entries_.top().due <= now + detail::kTimerSlackSeconds) {
        due.push_back(std::move(const_cast<Entry&>(entries_.top())));
        entries_.pop();
      }
    }
    for (Entry& entry : due) entry.queue->async(std::move(entry.block));
  }

  void run() {
    for (;;) {
      releaseDue();
      MutexLock lock(mutex_);
      if (entries_.empty()) {
        changed_.wait(mutex_);
        continue;
      }
      double wait = entries_.top().due - timeNow(TimeBase::Timer) - detail::kTimerSlackSeconds;
      if (wait <= 0) continue;
      // Bounded so that a replaced reading that moved without telling us is
      // still noticed.
      wait = std::min(wait, 60.0);
      changed_.waitFor(mutex_, std::chrono::duration<double>(wait));
    }
  }

  Mutex releasing_;  // taken before mutex_
  Mutex mutex_;
  CondVar changed_;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_ PLATFORM_GUARDED_BY(mutex_);
  std::uint64_t next_ PLATFORM_GUARDED_BY(mutex_) = 0;
  bool started_ PLATFORM_GUARDED_BY(mutex_) = false;
};

const char* priorityName(QueuePriority priority) {
  switch (priority) {
    case QueuePriority::UserInteractive:
      return "user-interactive";
    case QueuePriority::UserInitiated:
      return "user-initiated";
    case QueuePriority::Default:
      return "default";
    case QueuePriority::Utility:
      return "utility";
    case QueuePriority::Background:
      return "background";
  }
  return "default";
}

// A sync onto a serial queue. On the main queue the block runs on the main
// thread; on any other the queue's thread hands its turn to the caller, who
// runs the block on its own thread (so thread-bound state, the main thread's
// included, stays what the caller sees) while the queue's thread waits.
struct SyncCall {
  // Set by the caller before the call is queued.
  const Block* block;
  const Frame* callerFrame;
  Mutex mutex;
  CondVar changed;
  bool turn PLATFORM_GUARDED_BY(mutex) = false;  // the caller may run the block now
  bool done PLATFORM_GUARDED_BY(mutex) = false;
  // Written by whoever runs the block before it sets `done`, read by the
  // caller after it saw `done` (or by the caller that ran it): the hand-off
  // through `mutex` orders it, so it needs no lock of its own.
  std::exception_ptr error;
};

// The main run loop's wake-up, called when a block is queued on the main queue.
struct MainWakeup {
  Mutex mutex;
  std::function<void()> wakeup PLATFORM_GUARDED_BY(mutex);
};
MainWakeup gMainWakeup;

}  // namespace

namespace {
// Leaves a group when the block it counts has run (or thrown).
struct LeaveWhenDone {
  DispatchGroup* group;
  ~LeaveWhenDone() {
    if (group) group->leave();
  }
};
}  // namespace

struct DispatchQueue::Impl {
  struct Item {
    Block block;
    Ref<DispatchGroup> group;  // left once `block` has run
    std::shared_ptr<SyncCall> sync;
  };

  Mutex mutex;
  std::deque<Item> items PLATFORM_GUARDED_BY(mutex);
  bool scheduled PLATFORM_GUARDED_BY(mutex) = false;  // a drain job is queued or running (serial queues)
  // Set by the queue's constructor before the queue is shared; read without the lock.
  bool isMain = false;

  static void run(const DispatchQueue* queue, Item& item) {
    if (!item.sync) {
      FrameScope scope(queue, nullptr);
      LeaveWhenDone leave{item.group.get()};
      item.block();
      return;
    }
    SyncCall* call = item.sync.get();
    if (queue->isMain()) {
      {
        FrameScope scope(queue, call->callerFrame);
        try {
          (*call->block)();
        } catch (...) {
          call->error = std::current_exception();
        }
      }
      MutexLock lock(call->mutex);
      call->done = true;
      call->changed.notifyAll();
      return;
    }
    Pool::releaseKeptJob();
    MutexLock lock(call->mutex);
    call->turn = true;
    call->changed.notifyAll();
    call->changed.wait(call->mutex, [call]() PLATFORM_REQUIRES(call->mutex) { return call->done; });
  }

  // A pool job: runs a serial queue's blocks in order. After every 32 it
  // gives the thread back to the pool if other jobs wait for one (and so
  // does not starve them), else it goes on without a hand-over.
  static void drain(Ref<DispatchQueue> queue) {
    Impl* impl = queue->impl_;
    for (int n = 1;; ++n) {
      Item item;
      {
        MutexLock lock(impl->mutex);
        if (impl->items.empty()) {
          impl->scheduled = false;
          return;
        }
        if (n % 32 == 0 && poolFor(queue->priority()).hasWaitingJobs()) break;
        item = std::move(impl->items.front());
        impl->items.pop_front();
      }
      // A job the last block kept for this thread would wait behind this one.
      if (n > 1) {
        Pool::releaseKeptJob();
        tlsWorker.blockStarted = std::chrono::steady_clock::now();
      }
      run(queue.get(), item);
    }
    QueuePriority priority = queue->priority();
    submitToPool(priority, Job{std::move(queue), nullptr, nullptr});
  }

  // Claims an idle serial queue's turn for the calling thread.
  static bool claimIfIdle(DispatchQueue* queue) {
    Impl* impl = queue->impl_;
    MutexLock lock(impl->mutex);
    if (impl->isMain || impl->scheduled || !impl->items.empty()) return false;
    impl->scheduled = true;
    return true;
  }

  // Gives a claimed turn back: to the pool when blocks came meanwhile.
  static void giveBack(DispatchQueue* queue) {
    Impl* impl = queue->impl_;
    {
      MutexLock lock(impl->mutex);
      if (impl->items.empty()) {
        impl->scheduled = false;
        return;
      }
    }
    submitToPool(queue->priority(), Job{Ref<DispatchQueue>(queue), nullptr, nullptr});
  }

  static std::size_t drainMain(DispatchQueue* queue) {
    Impl* impl = queue->impl_;
    std::size_t limit;
    {
      MutexLock lock(impl->mutex);
      limit = impl->items.size();
    }
    std::size_t ran = 0;
    for (; ran < limit; ++ran) {
      Item item;
      {
        MutexLock lock(impl->mutex);
        if (impl->items.empty()) break;
        item = std::move(impl->items.front());
        impl->items.pop_front();
      }
      run(queue, item);
    }
    return ran;
  }

  static bool hasItems(DispatchQueue* queue) {
    MutexLock lock(queue->impl_->mutex);
    return !queue->impl_->items.empty();
  }

  // Queues an item on a serial queue (the main one included).
  static void push(DispatchQueue* queue, Item item) {
    Impl* impl = queue->impl_;
    bool schedule = false;
    {
      MutexLock lock(impl->mutex);
      impl->items.push_back(std::move(item));
      if (!impl->isMain && !impl->scheduled) schedule = impl->scheduled = true;
    }
    if (impl->isMain) {
      std::function<void()> wakeup;
      {
        MutexLock lock(gMainWakeup.mutex);
        wakeup = gMainWakeup.wakeup;
      }
      if (wakeup) wakeup();
    } else if (schedule) {
      submitToPool(queue->priority(), Job{Ref<DispatchQueue>(queue), nullptr, nullptr});
    }
  }
};

namespace {
void runJob(Job& job) {
  if (!job.block) {
    DispatchQueue::Impl::drain(std::move(job.queue));
    return;
  }
  FrameScope scope(job.queue.get(), nullptr);
  LeaveWhenDone leave{job.group.get()};
  job.block();
}
}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind, QueuePriority priority, bool isMain)
    : label_(std::move(label)), kind_(kind), priority_(priority), impl_(new Impl) {
  impl_->isMain = isMain;
}

DispatchQueue::~DispatchQueue() { delete impl_; }

Ref<DispatchQueue> DispatchQueue::serial(std::string label, QueuePriority priority) {
  return Ref<DispatchQueue>(new DispatchQueue(std::move(label), Kind::Serial, priority, false));
}

Ref<DispatchQueue> DispatchQueue::concurrent(std::string label, QueuePriority priority) {
  return Ref<DispatchQueue>(new DispatchQueue(std::move(label), Kind::Concurrent, priority, false));
}

Ref<DispatchQueue> DispatchQueue::main() {
  // Never released: blocks may be queued on it until the process ends.
  static DispatchQueue* queue = Ref<DispatchQueue>(new DispatchQueue("main", Kind::Serial,
                                                                     QueuePriority::UserInteractive,
                                                                     true))
                                    .leak();
  return Ref<DispatchQueue>(queue);
}

Ref<DispatchQueue> DispatchQueue::global(QueuePriority priority) {
  static DispatchQueue* const queues[] = {
#define PLATFORM_GLOBAL_QUEUE(p)                                                              \
  Ref<DispatchQueue>(new DispatchQueue(std::string("global.") + priorityName(p), Kind::Concurrent, \
                                       p, false))                                             \
      .leak()
      PLATFORM_GLOBAL_QUEUE(QueuePriority::UserInteractive), PLATFORM_GLOBAL_QUEUE(QueuePriority::UserInitiated),
      PLATFORM_GLOBAL_QUEUE(QueuePriority::Default),         PLATFORM_GLOBAL_QUEUE(QueuePriority::Utility),
      PLATFORM_GLOBAL_QUEUE(QueuePriority::Background),
#undef PLATFORM_GLOBAL_QUEUE
  };
  return Ref<DispatchQueue>(queues[static_cast<int>(priority)]);
}

Ref<DispatchQueue> DispatchQueue::current() {
  if (tlsFrame) return Ref<DispatchQueue>(const_cast<DispatchQueue*>(tlsFrame->queue));
  if (isMainThread()) return main();
  return nullptr;
}

std::string DispatchQueue::currentLabel() {
  Ref<DispatchQueue> queue = current();
  return queue ? queue->label() : std::string();
}

bool DispatchQueue::isMain() const { return impl_->isMain; }

bool DispatchQueue::isCurrent() const {
  if (tlsFrame) return tlsFrame->queue == this;
  return isMain() && isMainThread();
}

void DispatchQueue::enqueue(Block block, DispatchGroup* group) {
  PLATFORM_CHECK(block != nullptr);
  if (kind_ == Kind::Serial) {
    Impl::push(this, Impl::Item{std::move(block), Ref<DispatchGroup>(group), nullptr});
    return;
  }
  submitToPool(priority_, Job{Ref<DispatchQueue>(this), std::move(block), Ref<DispatchGroup>(group)});
}

void DispatchQueue::async(Block block) { enqueue(std::move(block), nullptr); }

void DispatchQueue::async(const Ref<DispatchGroup>& group, Block block) {
  PLATFORM_CHECK(group != nullptr);
  group->enter();
  enqueue(std::move(block), group.get());
}

void DispatchQueue::pieceOfWorkBegins() {
  Worker* self = &tlsWorker;
  if (!self->pool || !self->inJob) return;
  // What an earlier piece kept stays kept: giving it away here would cost
  // this thread a wake-up per piece, in the middle of its work. It runs when
  // the block ends, or the monitor gives it to another thread within a tick
  // or two, whichever comes first.
  self->blockStarted = std::chrono::steady_clock::now();
}

void DispatchQueue::asyncEntered(const Ref<DispatchGroup>& group, Block block) {
  PLATFORM_CHECK(group != nullptr);
  enqueue(std::move(block), group.get());
}

bool DispatchQueue::sync(const Block& block) {
  PLATFORM_CHECK(block != nullptr);
  if (kind_ == Kind::Concurrent) {
    FrameScope scope(this, tlsFrame);
    block();
    return true;
  }
  if (chainHolds(this) || (isMain() && isMainThread())) {
    consoleWriteLine(stringWithFormat("dispatch: refused a sync onto queue \"%s\" from code that queue is running",
                                      label_.c_str()));
    return false;
  }
  auto call = std::make_shared<SyncCall>();
  call->block = &block;
  call->callerFrame = tlsFrame;
  Impl::push(this, Impl::Item{nullptr, nullptr, call});
  Pool::releaseKeptJob();
  {
    MutexLock lock(call->mutex);
    call->changed.wait(call->mutex, [&]() PLATFORM_REQUIRES(call->mutex) { return call->turn || call->done; });
  }
  if (!isMain()) {
    {
      FrameScope scope(this, tlsFrame);
      try {
        block();
      } catch (...) {
        call->error = std::current_exception();
      }
    }
    MutexLock lock(call->mutex);
    call->done = true;
    call->changed.notifyAll();
  }
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

bool DispatchQueue::runNowIfIdle(const Block& block) {
  PLATFORM_CHECK(block != nullptr);
  if (kind_ != Kind::Serial || !Impl::claimIfIdle(this)) return false;
  struct GiveBack {
    DispatchQueue* queue;
    ~GiveBack() { Impl::giveBack(queue); }
  } giveBack{this};
  FrameScope scope(this, tlsFrame);
  block();
  return true;
}

void DispatchQueue::after(double seconds, Block block) {
  PLATFORM_CHECK(block != nullptr);
  if (!(seconds > 0)) {
    enqueue(std::move(block), nullptr);
    return;
  }
  DelayScheduler::shared().add(timeNow(TimeBase::Timer) + seconds, Ref<DispatchQueue>(this), std::move(block));
}

std::string DispatchQueue::description() const {
  return stringWithFormat("<%s: %p; %s \"%s\">", className().c_str(), static_cast<const void*>(this),
                          kind_ == Kind::Serial ? "serial" : "concurrent", label_.c_str());
}

// ---- groups, semaphores, once

Ref<DispatchGroup> DispatchGroup::create() { return Ref<DispatchGroup>(new DispatchGroup); }

// Without the lock: the lock orders only what happens when the group
// empties, and a leave that empties it changes the count under the lock too.
void DispatchGroup::enter() { count_.fetch_add(1, std::memory_order_relaxed); }

void DispatchGroup::leave() {
  // A leave that cannot empty the group takes no lock: it notifies no one,
  // and a waiter that spins sees the count fall without it.
  for (long count = count_.load(std::memory_order_relaxed); count > 1;) {
    if (count_.compare_exchange_weak(count, count - 1, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  std::vector<std::pair<Ref<DispatchQueue>, Block>> ready;
  std::shared_ptr<const Block> observer;
  {
    MutexLock lock(mutex_);
    // Release: a waiter that sees zero without the lock sees the work too.
    const long count = count_.fetch_sub(1, std::memory_order_acq_rel);
    PLATFORM_CHECK(count > 0);
    if (count > 1) return;
    // Under the lock: a waiter that slept reads it once woken.
    emptiedAt_.stamp();
    ready.swap(notifications_);
    observer = emptiedObserver_;
  }
  // After the lock is let go, so that the woken waiter does not block on it
  // at once. The caller holds the group, so it outlives this.
  emptied_.notifyAll();
  for (auto& [queue, block] : ready) queue->async(std::move(block));
  if (observer) (*observer)();
}

void DispatchGroup::setEmptiedObserver(Block observer) {
  auto replacement = observer ? std::make_shared<const Block>(std::move(observer)) : nullptr;
  MutexLock lock(mutex_);
  emptiedObserver_.swap(replacement);
}

void DispatchGroup::notify(const Ref<DispatchQueue>& queue, Block block) {
  PLATFORM_CHECK(queue != nullptr && block != nullptr);
  {
    MutexLock lock(mutex_);
    if (count_.load(std::memory_order_relaxed) > 0) {
      notifications_.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

namespace {
using SteadyTime = std::chrono::steady_clock::time_point;

// Negative: no limit (the far future).
SteadyTime deadlineAfter(double timeoutSeconds) {
  if (timeoutSeconds < 0) return SteadyTime::max();
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(std::min(timeoutSeconds, 1e9)));
}

// Spins (within the wait budget and the time-out) for `ready`, which reads
// atomics only; true when it held.
template <class Ready>
bool spinBeforeWaiting(const detail::SpinBudget& budget, double timeoutSeconds, Ready ready,
                       Yielding yielding = Yielding::AfterAWhile) {
  if (timeoutSeconds == 0 || !spinningPays()) return false;
  std::int64_t nanos = budget.nanos();
  if (timeoutSeconds > 0) nanos = std::min<std::int64_t>(nanos, static_cast<std::int64_t>(timeoutSeconds * 1e9));
  return spinUntil(nanos, yielding, ready);
}

// Whether fewer threads are runnable than there are processors, from the
// kernel's count, read at most every few milliseconds (a read costs a few
// microseconds). A thread that spins while every processor has work is put
// behind that work, or holds up the very thread its event waits for, where
// a sleeper would have been woken at once. Unknown counts as yes.
bool processorToSpare() {
  static std::atomic<std::int64_t> checkedAt{0};
  static std::atomic<bool> spare{true};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = checkedAt.load(std::memory_order_relaxed);
  if (now - last < 4'000'000 || !checkedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return spare.load(std::memory_order_relaxed);
  }
  bool answer = true;
  if (FILE* file = std::fopen("/proc/loadavg", "re")) {
    double ignored[3];
    long runnable = 0, threads = 0;
    if (std::fscanf(file, "%lf %lf %lf %ld/%ld", &ignored[0], &ignored[1], &ignored[2], &runnable, &threads) == 5) {
      answer = runnable < processorCount();
    }
    std::fclose(file);
  }
  spare.store(answer, std::memory_order_relaxed);
  return answer;
}

}  // namespace

bool detail::spinUntilSet(const SpinBudget& budget, double timeoutSeconds, const std::atomic<bool>& flag) {
  return spinningPays() && processorToSpare() &&
         spinBeforeWaiting(
             budget, timeoutSeconds, [&flag] { return flag.load(std::memory_order_acquire); }, Yielding::Never);
}

namespace {

// Watches `ready` until `until`, letting other threads of this processor run
// between looks: the thread the watch waits for may be one of them (a woken
// thread is often put on its waker's processor). Only for the end of a long
// wait: a short spin that yields misses its hand-off whenever another
// process takes the processor.
template <class Ready>
bool watchUntil(SteadyTime until, Ready ready) {
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
    std::this_thread::yield();
  }
}

template <class Predicate>
bool waitUntil(CondVar& cv, Mutex& mutex, SteadyTime deadline, Predicate predicate) PLATFORM_REQUIRES(mutex) {
  if (deadline == SteadyTime::max()) {
    cv.wait(mutex, predicate);
    return true;
  }
  return cv.waitUntil(mutex, deadline, predicate);
}
}  // namespace

bool DispatchGroup::wait(double timeoutSeconds) {
  auto emptied = [this] { return count_.load(std::memory_order_acquire) == 0; };
  if (emptied()) return true;
  const auto start = std::chrono::steady_clock::now();
  const SteadyTime deadline = deadlineAfter(timeoutSeconds);
  Pool::releaseKeptJob();
  bool done = spinBeforeWaiting(spin_, timeoutSeconds, emptied);
  if (!done && timeoutSeconds != 0 && spinningPays()) {
    // Only waits too long to spin through: a shorter one that outran its
    // spin is an exception, best slept through.
    if (const std::int64_t usual = usualWait_.nanos(); usual > detail::SpinBudget::kWaitMostNanos) {
      // Awake a little before the usual end: a timed sleep ends late by the
      // timer's slack and the machine's wake-up time.
      const std::int64_t lead = std::clamp<std::int64_t>(usual / 8, 150'000, 300'000);
      const SteadyTime watchFrom = start + std::chrono::nanoseconds(usual - lead);
      if (std::chrono::steady_clock::now() < watchFrom) {
        MutexLock lock(mutex_);
        done = waitUntil(emptied_, mutex_, std::min(watchFrom, deadline), emptied);
      }
      if (!done) done = watchUntil(std::min(deadline, start + std::chrono::nanoseconds(usual + lead)), emptied);
    }
  }
  if (!done) {
    MutexLock lock(mutex_);
    done = waitUntil(emptied_, mutex_, deadline, emptied);
  }
  if (timeoutSeconds != 0) {
    const auto end = std::chrono::steady_clock::now();
    const auto untilEvent = done ? emptiedAt_.since(start, end) : end - start;
    spin_.record(untilEvent);
    if (done) usualWait_.record(untilEvent);
  }
  return done;
}

Ref<DispatchSemaphore> DispatchSemaphore::create(long value) {
  PLATFORM_CHECK(value >= 0);
  return Ref<DispatchSemaphore>(new DispatchSemaphore(value));
}

void DispatchSemaphore::signal() {
  {
    MutexLock lock(mutex_);
    signalledAt_.stamp();
    value_.store(value_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // The caller holds the semaphore, so it outlives this.
  signalled_.notifyOne();
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
  auto signalled = [this] { return value_.load(std::memory_order_acquire) > 0; };
  const auto start = std::chrono::steady_clock::now();
  const SteadyTime deadline = deadlineAfter(timeoutSeconds);
  Pool::releaseKeptJob();
  const bool spun = !signalled() && timeoutSeconds != 0;
  if (spun) spinBeforeWaiting(spin_, timeoutSeconds, signalled);
  UniqueMutexLock lock(mutex_);
  const bool done = waitUntil(signalled_, mutex_, deadline, signalled);
  if (done) value_.store(value_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  lock.unlock();
  if (spun) {
    const auto end = std::chrono::steady_clock::now();
    spin_.record(done ? signalledAt_.since(start, end) : end - start);
  }
  return done;
}

void once(OnceFlag& flag, const Block& block) {
  if (flag.state_.load(std::memory_order_acquire) == 2) return;
  MutexLock lock(flag.mutex_);
  if (flag.state_.load(std::memory_order_relaxed) == 2) return;
  // A block that throws leaves the flag unset, so the next caller tries again.
  block();
  flag.state_.store(2, std::memory_order_release);
}

// ---- the main thread

bool isMainThread() { return gMainThread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

namespace detail {

void setMainThreadToCurrent() { gMainThread.store(std::this_thread::get_id(), std::memory_order_release); }

bool claimMainThreadIfUnset() {
  std::thread::id unset{};
  const std::thread::id self = std::this_thread::get_id();
  return gMainThread.compare_exchange_strong(unset, self, std::memory_order_acq_rel) || unset == self;
}

void setMainQueueWakeup(std::function<void()> wakeup) {
  MutexLock lock(gMainWakeup.mutex);
  gMainWakeup.wakeup = std::move(wakeup);
}

std::size_t drainMainQueue() {
  PLATFORM_CHECK(isMainThread());
  return DispatchQueue::Impl::drainMain(DispatchQueue::main().get());
}

bool mainQueueHasWork() { return DispatchQueue::Impl::hasItems(DispatchQueue::main().get()); }

}  // namespace detail
}  // namespace platform

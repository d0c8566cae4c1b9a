#include "platform/dispatch.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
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

// An elastic pool: a job that finds no idle thread gets a new one, so a job
// that blocks for long never holds up the others. Threads idle for a while
// leave. Leaked on purpose: detached workers may outlive static destruction.
class Pool {
 public:
  static constexpr int kLevels = 5;
  static constexpr int kMaxThreads = 512;

  explicit Pool(int niceness) : niceness_(niceness) {}

  void submit(int level, Block job) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_[level].push_back(std::move(job));
    ++pending_;
    if (idle_ >= pending_ || threads_ >= kMaxThreads) {
      // Outside the lock: the woken worker's first act is to take it.
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the job waits for one of the running workers.
      lock.lock();
      --threads_;
      wake_.notify_one();
    }
  }

 private:
  void work() {
    if (niceness_ != 0) {
      // Lowers this thread only; failure leaves normal priority, which is safe.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceness_);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (pending_ > 0) {
        Block job;
        for (auto& level : jobs_) {
          if (!level.empty()) {
            job = std::move(level.front());
            level.pop_front();
            break;
          }
        }
        --pending_;
        lock.unlock();
        job();
        job = nullptr;  // captured references go before the lock is retaken
        lock.lock();
        continue;
      }
      ++idle_;
      bool woken = wake_.wait_for(lock, std::chrono::seconds(10), [this] { return pending_ > 0; });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
  }

  const int niceness_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Block> jobs_[kLevels];
  long pending_ = 0;
  int idle_ = 0;
  int threads_ = 0;
};

void submitToPool(QueuePriority priority, Block job) {
  static Pool* normal = new Pool(0);
  static Pool* background = new Pool(10);
  if (priority == QueuePriority::Background) {
    background->submit(0, std::move(job));
  } else {
    normal->submit(static_cast<int>(priority), std::move(job));
  }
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
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push(Entry{due, next_++, std::move(queue), std::move(block)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    changed_.notify_all();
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
      std::lock_guard<std::mutex> lock(mutex_);
      changed_.notify_all();
    });
  }

  // Queues every entry that is due, in order of due time. One release at a
  // time: a release on the thread that moved the clock must not return while
  // the scheduler's own thread still holds due entries it has not queued.
  void releaseDue() {
    std::lock_guard<std::mutex> releasing(releasing_);
    std::vector<Entry> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
      std::unique_lock<std::mutex> lock(mutex_);
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      double wait = entries_.top().due - timeNow(TimeBase::Timer) - detail::kTimerSlackSeconds;
      if (wait <= 0) continue;
      // Bounded so that a replaced reading that moved without telling us is
      // still noticed.
      wait = std::min(wait, 60.0);
      changed_.wait_for(lock, std::chrono::duration<double>(wait));
    }
  }

  std::mutex releasing_;  // taken before mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
  std::uint64_t next_ = 0;
  bool started_ = false;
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
  const Block* block;
  const Frame* callerFrame;
  std::mutex mutex;
  std::condition_variable changed;
  bool turn = false;  // the caller may run the block now
  bool done = false;
  std::exception_ptr error;
};

std::mutex gMainWakeupMutex;
std::function<void()> gMainWakeup;

}  // namespace

struct DispatchQueue::Impl {
  struct Item {
    Block block;
    std::shared_ptr<SyncCall> sync;
  };

  std::mutex mutex;
  std::deque<Item> items;
  bool scheduled = false;  // a drain job is queued or running (serial queues)
  bool isMain = false;

  static void run(const DispatchQueue* queue, Item& item) {
    if (!item.sync) {
      FrameScope scope(queue, nullptr);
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
      std::lock_guard<std::mutex> lock(call->mutex);
      call->done = true;
      call->changed.notify_all();
      return;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    call->turn = true;
    call->changed.notify_all();
    call->changed.wait(lock, [call] { return call->done; });
  }

  // A pool job: runs a batch of a serial queue's blocks, then yields the
  // thread to other queues if more remain.
  static void drain(Ref<DispatchQueue> queue) {
    Impl* impl = queue->impl_;
    for (int n = 0; n < 32; ++n) {
      Item item;
      {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (impl->items.empty()) {
          impl->scheduled = false;
          return;
        }
        item = std::move(impl->items.front());
        impl->items.pop_front();
      }
      run(queue.get(), item);
    }
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      if (impl->items.empty()) {
        impl->scheduled = false;
        return;
      }
    }
    QueuePriority priority = queue->priority();
    submitToPool(priority, [queue = std::move(queue)]() mutable { drain(std::move(queue)); });
  }

  static std::size_t drainMain(DispatchQueue* queue) {
    Impl* impl = queue->impl_;
    std::size_t limit;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      limit = impl->items.size();
    }
    std::size_t ran = 0;
    for (; ran < limit; ++ran) {
      Item item;
      {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (impl->items.empty()) break;
        item = std::move(impl->items.front());
        impl->items.pop_front();
      }
      run(queue, item);
    }
    return ran;
  }

  static bool hasItems(DispatchQueue* queue) {
    std::lock_guard<std::mutex> lock(queue->impl_->mutex);
    return !queue->impl_->items.empty();
  }

  // Queues an item on a serial queue (the main one included).
  static void push(DispatchQueue* queue, Item item) {
    Impl* impl = queue->impl_;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->items.push_back(std::move(item));
      if (!impl->isMain && !impl->scheduled) schedule = impl->scheduled = true;
    }
    if (impl->isMain) {
      std::function<void()> wakeup;
      {
        std::lock_guard<std::mutex> lock(gMainWakeupMutex);
        wakeup = gMainWakeup;
      }
      if (wakeup) wakeup();
    } else if (schedule) {
      Ref<DispatchQueue> keep(queue);
      submitToPool(queue->priority(), [keep = std::move(keep)]() mutable { drain(std::move(keep)); });
    }
  }
};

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

void DispatchQueue::enqueue(Block block) {
  PLATFORM_CHECK(block != nullptr);
  if (kind_ == Kind::Serial) {
    Impl::push(this, Impl::Item{std::move(block), nullptr});
    return;
  }
  Ref<DispatchQueue> keep(this);
  submitToPool(priority_, [keep = std::move(keep), block = std::move(block)] {
    FrameScope scope(keep.get(), nullptr);
    block();
  });
}

void DispatchQueue::async(Block block) { enqueue(std::move(block)); }

void DispatchQueue::async(const Ref<DispatchGroup>& group, Block block) {
  PLATFORM_CHECK(group != nullptr);
  group->enter();
  enqueue([group, block = std::move(block)] {
    struct Leave {
      DispatchGroup* group;
      ~Leave() { group->leave(); }
    } leave{group.get()};
    block();
  });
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
  Impl::push(this, Impl::Item{nullptr, call});
  {
    std::unique_lock<std::mutex> lock(call->mutex);
    call->changed.wait(lock, [&] { return call->turn || call->done; });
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
    std::lock_guard<std::mutex> lock(call->mutex);
    call->done = true;
    call->changed.notify_all();
  }
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

void DispatchQueue::after(double seconds, Block block) {
  PLATFORM_CHECK(block != nullptr);
  if (!(seconds > 0)) {
    enqueue(std::move(block));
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

void DispatchGroup::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<std::pair<Ref<DispatchQueue>, Block>> ready;
  std::shared_ptr<const Block> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PLATFORM_CHECK(count_ > 0);
    if (--count_ > 0) return;
    ready.swap(notifications_);
    observer = emptiedObserver_;
    emptied_.notify_all();
  }
  for (auto& [queue, block] : ready) queue->async(std::move(block));
  if (observer) (*observer)();
}

void DispatchGroup::setEmptiedObserver(Block observer) {
  auto replacement = observer ? std::make_shared<const Block>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  emptiedObserver_.swap(replacement);
}

void DispatchGroup::notify(const Ref<DispatchQueue>& queue, Block block) {
  PLATFORM_CHECK(queue != nullptr && block != nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) {
      notifications_.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

namespace {
template <class Predicate>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double timeoutSeconds,
             Predicate predicate) {
  if (timeoutSeconds < 0) {
    cv.wait(lock, predicate);
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::min(timeoutSeconds, 1e9)));
  return cv.wait_until(lock, deadline, predicate);
}
}  // namespace

bool DispatchGroup::wait(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return waitFor(emptied_, lock, timeoutSeconds, [this] { return count_ == 0; });
}

Ref<DispatchSemaphore> DispatchSemaphore::create(long value) {
  PLATFORM_CHECK(value >= 0);
  return Ref<DispatchSemaphore>(new DispatchSemaphore(value));
}

void DispatchSemaphore::signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++value_;
  }
  // The caller holds the semaphore, so it outlives this.
  signalled_.notify_one();
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!waitFor(signalled_, lock, timeoutSeconds, [this] { return value_ > 0; })) return false;
  --value_;
  return true;
}

void once(OnceFlag& flag, const Block& block) {
  if (flag.state_.load(std::memory_order_acquire) == 2) return;
  std::lock_guard<std::mutex> lock(flag.mutex_);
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
  std::lock_guard<std::mutex> lock(gMainWakeupMutex);
  gMainWakeup = std::move(wakeup);
}

std::size_t drainMainQueue() {
  PLATFORM_CHECK(isMainThread());
  return DispatchQueue::Impl::drainMain(DispatchQueue::main().get());
}

bool mainQueueHasWork() { return DispatchQueue::Impl::hasItems(DispatchQueue::main().get()); }

}  // namespace detail
}  // namespace platform

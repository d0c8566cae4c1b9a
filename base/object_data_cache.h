#pragma once

// QVTObjectDataCache: an asynchronous persistent cache of named blobs, each
// with a version number and the date it was last stored, kept in the store of
// a QVTCacheStorageDescriptor (base/cache_storage.h).
//
// Several caches may share one store; each owns the records of its own
// object type. The cache keeps the index of its records (not their data) in
// memory in recency order and, with a maxCount, drops the least recently used
// records beyond it. Posting kQVTObjectDataCacheDeleteCaches
// (QVTObjectDataCache::deleteObjectDataCaches()) wipes every cache of the
// process.
//
//   auto cache = QVTObjectDataCache::cacheWithCacheStorageDescriptor(descriptor, 3, queue, "ResourceDiskCache");
//   cache->setMaxCount(500);
//   cache->startWithCompletionHandler([](std::optional<std::vector<std::string>> names) { ... });
//   cache->storeObjectDataWithName("tile/1", 7, bytes, [](bool ok) { ... });
//   cache->loadObjectDataWithName("tile/1", [](auto data, std::int32_t version, auto updatedDate) { ... });
//
// A wipe asked for before start is kept and carried out by start, before the
// index is built; its completion runs once it has been carried out. Loads
// answer "absent" from the moment a wipe is asked for until it has run.
//
// Threading: every operation may be called from any thread and returns at
// once. The work runs on the cache's own serial queue, one request at a time
// in the order asked; each completion runs on the callback queue, never
// inside the call. The find test runs on the work queue. The counters,
// maxCount, count and the other accessors may be read from any thread, for
// statistics.
//
// A request that throws on the work queue (a find test or a date provider
// that throws, say) fails alone: the error is reported, the changes it had
// not saved are dropped, its completion gets the failure value (false,
// absent, no names, nullopt from start), and the requests after it run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cache_storage.h"
#include "base/clock.h"
#include "platform/bytes.h"
#include "platform/dispatch.h"
#include "platform/object.h"
#include "platform/object_store.h"
#include "platform/recency_index.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"

// Posted with no object and no user info; every cache wipes itself.
inline constexpr const char* kQVTObjectDataCacheDeleteCaches = "kQVTObjectDataCacheDeleteCaches";

// What the rest of the library relies on (the class below is the one
// implementation). Every completion is optional: an empty one is not called.
class QVTObjectDataCacheProtocol : public platform::Object {
 public:
  using SuccessHandler = std::function<void(bool success)>;
  // Data (nullopt when absent), version (0 when absent), update date.
  using LoadHandler =
      std::function<void(std::optional<platform::Bytes> data, std::int32_t version, std::optional<platform::Date> updatedDate)>;
  // (name, update date, version, index in recency order, count): keep the name?
  using FindTest = std::function<bool(const std::string& name, const std::optional<platform::Date>& updatedDate,
                                      std::uint32_t version, std::size_t index, std::size_t count)>;
  using FindHandler = std::function<void(std::vector<std::string> names)>;

  virtual void storeObjectNamesAndData(std::map<std::string, platform::Bytes> namesAndData, std::int32_t version,
                                       SuccessHandler completion) = 0;
  virtual void storeObjectDataWithName(std::string name, std::int32_t version, platform::Bytes data,
                                       SuccessHandler completion) = 0;
  virtual void loadObjectDataWithName(std::optional<std::string> name, LoadHandler completion) = 0;
  virtual void deleteObjectDataWithNames(std::vector<std::string> names, SuccessHandler completion) = 0;
  virtual void deleteObjectDataWithName(std::string name, SuccessHandler completion) = 0;
  // Names that pass, most recently used first.
  virtual void findObjectDataPassingTest(FindTest test, FindHandler completion) = 0;
  virtual void deleteObjectDataCacheWithCompletionHandler(std::function<void()> completion) = 0;
  // True when every queued request and completion finished within the time.
  virtual bool waitForQueueWithTimeout(double timeoutSeconds) = 0;
  virtual platform::Ref<platform::DispatchQueue> callbackQueue() const = 0;

  // Wipes every cache of the process (posts kQVTObjectDataCacheDeleteCaches
  // synchronously on the calling thread).
  static void deleteObjectDataCaches();
};

class QVTObjectDataCache : public QVTObjectDataCacheProtocol {
  PLATFORM_OBJECT(QVTObjectDataCache, QVTObjectDataCacheProtocol)

 public:
  using StartHandler = std::function<void(std::optional<std::vector<std::string>> names)>;

  // Null without a callback queue. There is no factory without one.
  static platform::Ref<QVTObjectDataCache> cacheWithCacheStorageDescriptor(
      platform::Ref<QVTCacheStorageDescriptor> descriptor, std::int32_t objectType,
      platform::Ref<platform::DispatchQueue> callbackQueue, std::string cacheName);
  ~QVTObjectDataCache() override;

  // Opens the store and builds the index; the completion gets the stored
  // names (in no particular order), or nullopt when the store cannot be
  // opened, in which case the cache stays closed and every load, store and
  // delete answers its failure value. A later start builds the index afresh
  // from the store.
  void startWithCompletionHandler(StartHandler completion);

  void storeObjectNamesAndData(std::map<std::string, platform::Bytes> namesAndData, std::int32_t version,
                               SuccessHandler completion) override;
  void storeObjectDataWithName(std::string name, std::int32_t version, platform::Bytes data,
                               SuccessHandler completion) override;
  void loadObjectDataWithName(std::optional<std::string> name, LoadHandler completion) override;
  void deleteObjectDataWithNames(std::vector<std::string> names, SuccessHandler completion) override;
  void deleteObjectDataWithName(std::string name, SuccessHandler completion) override;
  void findObjectDataPassingTest(FindTest test, FindHandler completion) override;
  void deleteObjectDataCacheWithCompletionHandler(std::function<void()> completion) override;
  bool waitForQueueWithTimeout(double timeoutSeconds) override;
  platform::Ref<platform::DispatchQueue> callbackQueue() const override { return callbackQueue_; }

  void setDateProvider(platform::Ref<QVTDateProvider> dateProvider);

  // 0: no limit. Takes effect at the next store or start.
  std::uint64_t maxCount() const { return maxCount_.load(std::memory_order_relaxed); }
  void setMaxCount(std::uint64_t maxCount) { maxCount_.store(maxCount, std::memory_order_relaxed); }
  std::uint64_t hitCounter() const { return hitCounter_.load(std::memory_order_relaxed); }
  std::uint64_t missCounter() const { return missCounter_.load(std::memory_order_relaxed); }
  std::uint64_t ejectCounter() const { return ejectCounter_.load(std::memory_order_relaxed); }
  std::int32_t objectType() const { return objectType_; }
  const std::string& cacheName() const { return cacheName_; }
  const platform::Ref<QVTCacheStorageDescriptor>& cacheStorageDescriptor() const { return descriptor_; }
  // The cache's store connection; null before start or when the store did
  // not open. It belongs to the work queue: use it only from there.
  platform::Ref<platform::ObjectStore> managedObjectContext() const;
  // Stored and reported only; it changes nothing.
  bool tuning() const { return tuning_.load(std::memory_order_relaxed); }
  void setTuning(bool tuning) { tuning_.store(tuning, std::memory_order_relaxed); }
  // Records in the index.
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }
  float hitRatio() const;
  void resetCounters();

 private:
  using Record = QVTCachedObject;
  using Index = platform::RecencyIndex<Record>;  // by name; the youngest is the most recently used

  QVTObjectDataCache(platform::Ref<QVTCacheStorageDescriptor> descriptor, std::int32_t objectType,
                     platform::Ref<platform::DispatchQueue> callbackQueue, std::string cacheName);

  // On the work queue, as a member of the group, after the work asked
  // before it. Requests wait in the cache's own list, and one block on the
  // work queue runs all that are waiting: a run of calls costs one hop, not
  // one each. The request stays one member of the group until its completion
  // has run: the work's membership passes to the completion it asks for.
  template <class Work>
  void submit(Work&& work) {
    group_->enter();
    queuedWork_.fetch_add(1, std::memory_order_relaxed);
    bool schedule;
    {
      platform::MutexLock lock(workMutex_);
      work_.emplace_back(std::forward<Work>(work));
      schedule = !workScheduled_;
      workScheduled_ = true;
    }
    // The block keeps the cache alive until the list is empty. It holds a
    // plain pointer to its reference, which the block stores in place rather
    // than on the heap.
    if (schedule) {
      queue_->async([self = platform::Ref<QVTObjectDataCache>(this).leak()] {
        const auto owner = platform::Ref<QVTObjectDataCache>::adopt(self);
        self->runWork();
      });
    }
  }
  // On the work queue: runs the waiting requests in order until none is left.
  void runWork();
  // Runs the part of a request that may throw (the find test and the date
  // provider are the caller's code); false when it threw. A request that
  // throws fails alone: its completion gets the request's failure value and
  // the requests after it run as usual.
  template <class Body>
  bool attempt(Body&& body);
  // Inside a handler of what a request threw: reports it, drops the changes
  // the request left unsaved and reads the index afresh, so that the index
  // names only what the store holds.
  void recoverFromThrow();
  // On the callback queue, as a member of the group, in the order asked.
  // Called by work on the work queue only.
  void complete(std::function<void()> block);
  // Hands the completions collected so far to the callback queue in one
  // block: at once when `now`, when no more work is queued, or when the
  // first of them has waited long enough. Completions of a run of queued work go as one hop rather than
  // one each.
  void flushCompletions(bool now);
  struct GroupLeave {
    platform::DispatchGroup* group;
    ~GroupLeave() { group->leave(); }
  };
  // Work-queue state below.
  void start(const StartHandler& completion);
  bool openContext();
  // False when the store is gone (its files were deleted).
  bool rebuildIndex(platform::Error* failure = nullptr);
  void wipeRecords();
  void runDeferredWipeCompletions();
  void indexFront(Record record);
  void unindex(Index::Entry* entry);
  void clearIndex();
  void prune();
  // Stores one record of a request (the save comes after); false when it
  // could not be written.
  bool storeRecord(const std::string& name, std::int32_t version, const platform::Bytes& data);
  // After a failed save the store holds what it held before it: so does the index.
  bool saveOrResync();
  std::optional<std::vector<platform::ObjectStore::Record>> fetch(bool newestFirst, platform::Error* failure = nullptr);
  platform::Date now();

  const platform::Ref<platform::DispatchQueue> queue_;
  const platform::Ref<platform::DispatchQueue> callbackQueue_;
  const platform::Ref<platform::DispatchGroup> group_;
  Index index_;
  std::atomic<std::int32_t> pendingWipes_{0};
  mutable platform::Mutex mutex_;  // against the accessors
  platform::Ref<QVTDateProvider> dateProvider_ PLATFORM_GUARDED_BY(mutex_);
  std::atomic<bool> tuning_{false};
  const std::int32_t objectType_;
  const platform::Ref<QVTCacheStorageDescriptor> descriptor_;
  // Changed on the work queue under mutex_; the work queue reads it without
  // the lock (it is the only writer), other threads with it. The analysis
  // cannot say "one writer", so it carries no annotation.
  platform::Ref<platform::ObjectStore> context_;
  const std::string cacheName_;
  std::atomic<std::uint64_t> maxCount_{0};
  std::atomic<std::uint64_t> hitCounter_{0};
  std::atomic<std::uint64_t> missCounter_{0};
  std::atomic<std::uint64_t> ejectCounter_{0};
  std::atomic<std::size_t> count_{0};
  bool startAttempted_ = false;
  bool wipeAtStart_ = false;
  std::vector<std::function<void()>> wipeCompletionsAtStart_;
  // Work submitted and not yet started.
  std::atomic<std::int64_t> queuedWork_{0};
  platform::Mutex workMutex_;
  std::vector<std::function<void(QVTObjectDataCache*)>> work_ PLATFORM_GUARDED_BY(workMutex_);
  std::vector<std::function<void(QVTObjectDataCache*)>> running_;  // work-queue only: the requests of a run
  bool workScheduled_ PLATFORM_GUARDED_BY(workMutex_) = false;  // a runWork block is queued or running
  // Whether more requests wait behind the one running; work-queue only.
  bool followed_ = false;
  // Completions not yet handed to the callback queue, and since when the
  // first of them waits; work-queue only.
  std::vector<std::function<void()>> completions_;
  std::chrono::steady_clock::time_point heldSince_;
};

#include "base/object_data_cache.h"

#include <cmath>

#include "base/diagnostics.h"
#include "platform/application.h"
#include "platform/class_info.h"
#include "platform/notification_center.h"

PLATFORM_DEFINE_PROTOCOL(QVTObjectDataCache)
PLATFORM_DEFINE_CLASS(QVTObjectDataCache, QVTObjectDataCacheProtocol)

namespace {

constexpr const char* kWorkQueueLabel = "com.quenlo.Vusk.ObjectDataCacheQueue";

bool storeIsGone(const platform::Error& error) {
  return error.domain() == platform::kObjectStoreErrorDomain &&
         (error.code() == platform::kObjectStoreErrorFileRemoved || error.code() == platform::kObjectStoreErrorClosed);
}

// SQLite found the file damaged (or not a database) while reading it.
bool storeIsDamaged(const platform::Error& error) {
  if (error.domain() != platform::kObjectStoreErrorDomain) return false;
  auto it = error.userInfo().find("SQLiteResultCode");
  if (it == error.userInfo().end() || !it->second.integerValue()) return false;
  const std::int64_t primary = *it->second.integerValue() & 0xff;
  return primary == 11 /* SQLITE_CORRUPT */ || primary == 26 /* SQLITE_NOTADB */;
}

}  // namespace

void QVTObjectDataCacheProtocol::deleteObjectDataCaches() {
  platform::NotificationCenter::defaultCenter()->post(kQVTObjectDataCacheDeleteCaches);
}

platform::Ref<QVTObjectDataCache> QVTObjectDataCache::cacheWithCacheStorageDescriptor(
    platform::Ref<QVTCacheStorageDescriptor> descriptor, std::int32_t objectType,
    platform::Ref<platform::DispatchQueue> callbackQueue, std::string cacheName) {
  if (!callbackQueue) return nullptr;
  platform::Ref<QVTObjectDataCache> cache(
      new QVTObjectDataCache(std::move(descriptor), objectType, std::move(callbackQueue), std::move(cacheName)));
  // Tied to the cache (held weakly): they end when it goes.
  auto* center = platform::NotificationCenter::defaultCenter();
  QVTObjectDataCache* raw = cache.get();
  center->addObserver(raw, kQVTObjectDataCacheDeleteCaches, nullptr,
                      [raw](const platform::Notification&) { raw->deleteObjectDataCacheWithCompletionHandler(nullptr); });
  center->addObserver(raw, platform::kApplicationDidReceiveMemoryWarningNotification, nullptr,
                      [raw](const platform::Notification&) {
                        // Records hold no data in memory here; what can go is
                        // SQLite's page cache of the connection.
                        raw->submit([](QVTObjectDataCache* self) {
                          if (self->context_) self->context_->releaseMemory();
                        });
                      });
  return cache;
}

QVTObjectDataCache::QVTObjectDataCache(platform::Ref<QVTCacheStorageDescriptor> descriptor, std::int32_t objectType,
                                       platform::Ref<platform::DispatchQueue> callbackQueue, std::string cacheName)
    : queue_(platform::DispatchQueue::serial(kWorkQueueLabel)),
      callbackQueue_(std::move(callbackQueue)),
      group_(platform::DispatchGroup::create()),
      dateProvider_(QVTSystemDateProvider::systemDateProvider()),
      objectType_(objectType),
      descriptor_(std::move(descriptor)),
      cacheName_(std::move(cacheName)) {}

QVTObjectDataCache::~QVTObjectDataCache() { platform::NotificationCenter::defaultCenter()->removeObserver(this); }

void QVTObjectDataCache::runWork() {
  // The two lists trade places, so that neither is allocated anew per run.
  std::vector<std::function<void(QVTObjectDataCache*)>>& batch = running_;
  for (;;) {
    {
      platform::MutexLock lock(workMutex_);
      if (work_.empty()) {
        workScheduled_ = false;
        return;
      }
      batch.swap(work_);
    }
    for (auto& work : batch) {
      // So that the completions of the last request are run by this thread
      // as soon as the run ends, without waking another.
      platform::DispatchQueue::pieceOfWorkBegins();
      followed_ = queuedWork_.fetch_sub(1, std::memory_order_relaxed) > 1;
      const std::size_t before = completions_.size();
      std::function<void(QVTObjectDataCache*)> run = std::move(work);
      try {
        run(this);
      } catch (...) {
        // Whatever attempt() did not cover (the completion's own copy, say):
        // the request failed, and the rest of the run goes on.
        recoverFromThrow();
      }
      const std::size_t added = completions_.size() - before;
      if (added == 0) group_->leave();
      for (std::size_t i = 1; i < added; ++i) group_->enter();
      flushCompletions(false);
    }
    batch.clear();
    // Loads in a row share one read transaction (a change ends it); it
    // ends with the run.
    if (context_) context_->endReading();
  }
}

void QVTObjectDataCache::complete(std::function<void()> block) {
  if (completions_.empty()) heldSince_ = std::chrono::steady_clock::now();
  completions_.push_back(std::move(block));
}

template <class Body>
bool QVTObjectDataCache::attempt(Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    recoverFromThrow();
    return false;
  }
}

void QVTObjectDataCache::recoverFromThrow() {
  std::string what = "an exception";
  try {
    throw;
  } catch (const std::exception& exception) {
    what = exception.what();
  } catch (...) {
  }
  QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Object data cache request threw: %@", what.c_str());
  if (!context_) return;
  context_->rollback();
  if (rebuildIndex() && context_->hasChanges()) context_->save();
}

void QVTObjectDataCache::flushCompletions(bool now) {
  // A bound on how long a completion waits behind the work queued after it.
  // A run shorter than that hands its completions over once, as it ends, to
  // this thread (no other is woken for them, and the data they free was made
  // here); a longer one hands them over in parts.
  constexpr auto kLongestHeld = std::chrono::milliseconds(1);
  if (completions_.empty()) return;
  if (!now && queuedWork_.load(std::memory_order_relaxed) > 0 &&
      std::chrono::steady_clock::now() - heldSince_ < kLongestHeld) {
    return;
  }
  if (completions_.size() == 1) {
    // Queued as it is: no list, no block around it.
    callbackQueue_->asyncEntered(group_, std::move(completions_.front()));
    completions_.clear();
    return;
  }
  callbackQueue_->async([group = group_, blocks = std::move(completions_)]() mutable {
    for (std::function<void()>& block : blocks) {
      GroupLeave leave{group.get()};
      std::function<void()> run = std::move(block);
      run();
    }
  });
  completions_.clear();
}

void QVTObjectDataCache::setDateProvider(platform::Ref<QVTDateProvider> dateProvider) {
  platform::MutexLock lock(mutex_);
  dateProvider_ = std::move(dateProvider);
}

platform::Date QVTObjectDataCache::now() {
  platform::Ref<QVTDateProvider> provider;
  {
    platform::MutexLock lock(mutex_);
    provider = dateProvider_;
  }
  return provider ? provider->currentDate() : QVTSystemDateProvider::systemDateProvider()->currentDate();
}

platform::Ref<platform::ObjectStore> QVTObjectDataCache::managedObjectContext() const {
  platform::MutexLock lock(mutex_);
  return context_;
}

float QVTObjectDataCache::hitRatio() const {
  const std::uint64_t hits = hitCounter(), total = hits + missCounter();
  return total == 0 ? 0.0f : static_cast<float>(hits) / static_cast<float>(total);
}

void QVTObjectDataCache::resetCounters() {
  hitCounter_.store(0, std::memory_order_relaxed);
  missCounter_.store(0, std::memory_order_relaxed);
  ejectCounter_.store(0, std::memory_order_relaxed);
}

// --- index ---

void QVTObjectDataCache::indexFront(Record record) {
  std::string name = *record.name;
  index_.insertYoungest(std::move(name), std::move(record));
  count_.store(index_.size(), std::memory_order_relaxed);
}

void QVTObjectDataCache::unindex(Index::Entry* entry) {
  index_.remove(entry);
  count_.store(index_.size(), std::memory_order_relaxed);
}

void QVTObjectDataCache::clearIndex() {
  index_.clear();
  count_.store(0, std::memory_order_relaxed);
}

void QVTObjectDataCache::prune() {
  const std::uint64_t maxCount = this->maxCount();
  if (maxCount == 0) return;
  while (index_.size() > maxCount) {
    const std::int64_t id = index_.oldest()->value.id;
    unindex(index_.oldest());
    ejectCounter_.fetch_add(1, std::memory_order_relaxed);
    context_->deleteRecord(id);
  }
}

std::optional<std::vector<platform::ObjectStore::Record>> QVTObjectDataCache::fetch(bool newestFirst,
                                                                                    platform::Error* failure) {
  if (!context_) return std::nullopt;
  platform::Error error;
  auto records = context_->fetchRecords(objectType_, newestFirst, &error);
  if (!records && failure) *failure = error;
  if (!records && !storeIsGone(error)) {
    const std::string request = "QVTCachedObject (type == " + std::to_string(objectType_) + ")" +
                                (newestFirst ? " sorted by updatedDate descending" : "");
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Core Data fetch failed: %@ %@",
                           error.description().c_str(), request.c_str());
  }
  return records;
}

bool QVTObjectDataCache::rebuildIndex(platform::Error* failure) {
  clearIndex();
  platform::Error error;
  auto records = fetch(true, &error);
  if (!records && failure) *failure = error;
  if (!records) return !storeIsGone(error);
  const std::uint64_t maxCount = this->maxCount();
  for (platform::ObjectStore::Record& record : *records) {
    const bool keep = (maxCount == 0 || index_.size() < maxCount) && record.name && !index_.find(*record.name);
    if (!keep) {
      // Beyond the maximum, nameless, or an older record of a name.
      context_->deleteRecord(record.id);
      continue;
    }
    // Newest first: each record is older than those before it.
    std::string name = *record.name;
    index_.insertOldest(std::move(name), Record{std::move(record)});
  }
  count_.store(index_.size(), std::memory_order_relaxed);
  return true;
}

bool QVTObjectDataCache::saveOrResync() {
  platform::Error error;
  if (context_->save(&error)) return true;
  // The store rolled the changes back; an index that kept them would name
  // records that are not there (and whose ids the next insert may reuse).
  if (rebuildIndex() && !storeIsGone(error)) context_->save();
  return false;
}

void QVTObjectDataCache::wipeRecords() {
  clearIndex();
  if (auto records = fetch(false)) {
    for (const auto& record : *records) context_->deleteRecord(record.id);
  }
  context_->save();  // a wipe that cannot be saved is not reported
}

// --- start ---

void QVTObjectDataCache::startWithCompletionHandler(StartHandler completion) {
  submit([completion = std::move(completion)](QVTObjectDataCache* self) {
    // Each way through start ends with its completion.
    if (!self->attempt([&] { self->start(completion); }) && completion) {
      self->complete([completion] { completion(std::nullopt); });
    }
  });
}

bool QVTObjectDataCache::openContext() {
  if (context_) return true;
  platform::Ref<QVTCacheStorage> storage = descriptor_ ? descriptor_->cacheStorage() : nullptr;
  platform::Ref<platform::ObjectStoreCoordinator> coordinator =
      storage ? storage->persistentStoreCoordinator() : nullptr;
  platform::Ref<platform::ObjectStore> context = coordinator ? coordinator->newContext() : nullptr;
  if (!context) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Expected non-nil NSPersistentStoreCoordinator");
    return false;
  }
  platform::MutexLock lock(mutex_);
  context_ = std::move(context);
  return true;
}

void QVTObjectDataCache::runDeferredWipeCompletions() {
  std::vector<std::function<void()>> completions = std::move(wipeCompletionsAtStart_);
  wipeCompletionsAtStart_.clear();
  for (auto& completion : completions) complete(std::move(completion));
}

void QVTObjectDataCache::start(const StartHandler& completion) {
  startAttempted_ = true;
  if (!openContext()) {
    // Nothing can hold records of a store that does not open: the wipe is done.
    wipeAtStart_ = false;
    runDeferredWipeCompletions();
    if (completion) complete([completion] { completion(std::nullopt); });
    return;
  }
  if (wipeAtStart_) {
    wipeAtStart_ = false;
    wipeRecords();
    runDeferredWipeCompletions();
  }
  platform::Error failure;
  bool indexed = rebuildIndex(&failure);
  if (indexed && storeIsDamaged(failure)) {
    // Damaged past what opening reads: handled as a store that does not
    // open. The cache starts again on an empty store.
    platform::Ref<QVTCacheStorage> damaged = descriptor_->cacheStorage();
    {
      platform::MutexLock lock(mutex_);
      context_ = nullptr;
    }
    descriptor_->replaceDamagedStorage(damaged);
    indexed = openContext() && rebuildIndex();
    if (!indexed) {
      if (completion) complete([completion] { completion(std::nullopt); });
      return;
    }
  }
  if (!indexed) {
    // The store's files were deleted under the cache: it is closed.
    if (completion) complete([completion] { completion(std::nullopt); });
    return;
  }
  // The records dropped from the index leave the file now, rather than
  // keeping a write transaction open on a store other caches share.
  if (context_->hasChanges()) context_->save();
  if (!completion) return;
  std::vector<std::string> names;
  names.reserve(index_.size());
  index_.forEach([&](const Index::Entry& entry) { names.push_back(entry.key); });
  complete([completion, names = std::move(names)]() mutable { completion(std::move(names)); });
}

// --- load ---

void QVTObjectDataCache::loadObjectDataWithName(std::optional<std::string> name, LoadHandler completion) {
  submit([name = std::move(name), completion = std::move(completion)](QVTObjectDataCache* self) mutable {
    std::optional<platform::Bytes> data;
    std::int32_t version = 0;
    std::optional<platform::Date> updatedDate;
    if (self->context_ && self->pendingWipes_.load() < 1 && name) {
      self->attempt([&] {
        Index::Entry* entry = self->index_.find(*name);
        platform::Error error;
        QVTCachedObjectBlob blob;  // read now, and not kept: the index holds no data
        if (entry) {
          // A lone read is its own transaction; a read transaction around it
          // would cost two more statements.
          if (self->followed_) self->context_->beginReading();
          blob.data = self->context_->blobData(entry->value.id, &error);
        }
        if (blob.data) {
          data = std::move(blob.data);
          version = entry->value.version;
          updatedDate = entry->value.updatedDate;
          self->index_.touch(entry);
          self->hitCounter_.fetch_add(1, std::memory_order_relaxed);
        } else {
          self->missCounter_.fetch_add(1, std::memory_order_relaxed);
          if (storeIsGone(error)) self->clearIndex();
        }
      });
    }
    if (completion) {
      // The request runs once: its completion and the data move on, so the
      // data is not copied again for the call.
      self->complete([completion = std::move(completion), data = std::move(data), version, updatedDate]() mutable {
        completion(std::move(data), version, updatedDate);
      });
    }
  });
}

// --- store ---

void QVTObjectDataCache::storeObjectDataWithName(std::string name, std::int32_t version, platform::Bytes data,
                                                 SuccessHandler completion) {
  submit([name = std::move(name), version, data = std::move(data),
          completion = std::move(completion)](QVTObjectDataCache* self) mutable {
    bool success = false;
    if (self->context_) {
      self->attempt([&] {
        const bool stored = self->storeRecord(name, version, data);
        success = self->saveOrResync() && stored;
      });
    }
    if (completion) self->complete([completion = std::move(completion), success] { completion(success); });
  });
}

void QVTObjectDataCache::storeObjectNamesAndData(std::map<std::string, platform::Bytes> namesAndData,
                                                 std::int32_t version, SuccessHandler completion) {
  submit([namesAndData = std::move(namesAndData), version,
          completion = std::move(completion)](QVTObjectDataCache* self) mutable {
    bool success = true;
    if (namesAndData.empty()) {
      success = true;
    } else if (!self->context_) {
      success = false;
    } else if (!self->attempt([&] {
                 for (const auto& [name, data] : namesAndData) {
                   if (!self->storeRecord(name, version, data)) success = false;
                 }
                 if (!self->saveOrResync()) success = false;
               })) {
      success = false;
    }
    if (completion) self->complete([completion = std::move(completion), success] { completion(success); });
  });
}

bool QVTObjectDataCache::storeRecord(const std::string& name, std::int32_t version, const platform::Bytes& data) {
  const platform::Date date = now();
  if (Index::Entry* entry = index_.find(name)) {
    if (!context_->updateRecord(entry->value.id, version, date, data)) return false;
    entry->value.version = version;
    entry->value.updatedDate = date;
    index_.touch(entry);
  } else {
    Record record{{.name = name, .type = objectType_, .updatedDate = date, .version = version}};
    record.id = context_->insertRecord(record, data);
    if (record.id == 0) return false;
    indexFront(std::move(record));
  }
  prune();
  return true;
}

// --- delete ---

void QVTObjectDataCache::deleteObjectDataWithName(std::string name, SuccessHandler completion) {
  deleteObjectDataWithNames({std::move(name)}, std::move(completion));
}

void QVTObjectDataCache::deleteObjectDataWithNames(std::vector<std::string> names, SuccessHandler completion) {
  submit([names = std::move(names), completion = std::move(completion)](QVTObjectDataCache* self) mutable {
    bool success;
    if (!self->context_) {
      success = false;
    } else if (names.empty()) {
      success = true;
    } else {
      success = false;
      self->attempt([&] {
        for (const std::string& name : names) {
          Index::Entry* entry = self->index_.find(name);
          if (!entry) continue;
          const std::int64_t id = entry->value.id;
          self->unindex(entry);
          self->context_->deleteRecord(id);
        }
        success = self->saveOrResync();
      });
    }
    if (completion) self->complete([completion = std::move(completion), success] { completion(success); });
  });
}

// --- find ---

void QVTObjectDataCache::findObjectDataPassingTest(FindTest test, FindHandler completion) {
  submit([test = std::move(test), completion = std::move(completion)](QVTObjectDataCache* self) mutable {
    std::vector<std::string> names;
    if (test && !self->attempt([&] {
          const std::size_t count = self->index_.size();
          std::size_t index = 0;
          for (const Index::Entry* entry = self->index_.youngest(); entry; entry = entry->older()) {
            const Record& record = entry->value;
            if (test(*record.name, record.updatedDate, static_cast<std::uint32_t>(record.version), index, count)) {
              names.push_back(*record.name);
            }
            ++index;
          }
        })) {
      names.clear();  // a test that threw passes nothing
    }
    if (completion) {
      self->complete(
          [completion = std::move(completion), names = std::move(names)]() mutable { completion(std::move(names)); });
    }
  });
}

// --- wipe ---

void QVTObjectDataCache::deleteObjectDataCacheWithCompletionHandler(std::function<void()> completion) {
  pendingWipes_.fetch_add(1);
  submit([completion = std::move(completion)](QVTObjectDataCache* self) {
    self->pendingWipes_.fetch_sub(1);
    if (!self->context_ && !self->startAttempted_) {
      // Not started: start carries the wipe out before it reads the records.
      self->wipeAtStart_ = true;
      if (completion) self->wipeCompletionsAtStart_.push_back(completion);
      return;
    }
    if (self->context_) self->attempt([&] { self->wipeRecords(); });
    if (completion) self->complete(completion);
  });
}

// --- wait ---

bool QVTObjectDataCache::waitForQueueWithTimeout(double timeoutSeconds) {
  double seconds = std::trunc(timeoutSeconds * 1000.0) / 1000.0;
  if (!(seconds > 0)) seconds = 0;
  return group_->wait(seconds);
}

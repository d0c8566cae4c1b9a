/*
 * Keeps values in a recency-ordered index beside a running cost total, with one mutex guarding
 * both. Hits and writes move an entry to the young end, and trimming takes from the old end until
 * both limits hold. Calls that let values go first collect them in a local that outlives the lock.
 */
#include "platform/cache.h"

#include <utility>

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Cache, Object, "NSCache")

Value Cache::objectForKey(const std::string& key) {
  platform::MutexLock lock(mutex_);
  auto* entry = entries_.find(key);
  if (!entry) return Value();
  entries_.touch(entry);
  return entry->value.value;
}

// The cost is subtracted while the entry still exists; the value is moved out, not destroyed here,
// because the mutex is held.
void Cache::dropLocked(RecencyIndex<Item>::Entry* entry, Dropped& dropped) {
  totalCost_ -= entry->value.cost;
  dropped.push_back(std::move(entries_.remove(entry).value().value));
}

void Cache::setObject(const Value& value, const std::string& key, std::size_t cost) {
  if (value.isNull()) {
    // Delegated before the lock is taken, because that method locks the same mutex itself.
    removeObjectForKey(key);
    return;
  }
  // Declared before the lock: locals are destroyed in reverse order, so the mutex is released
  // before these values die. Swapping the two lines would run destructors under the lock.
  Dropped dropped;
  platform::MutexLock lock(mutex_);
  if (auto* entry = entries_.find(key)) {
    totalCost_ -= entry->value.cost;
    dropped.push_back(std::exchange(entry->value.value, value));
    entry->value.cost = cost;
    entries_.touch(entry);
  } else {
    entries_.insertYoungest(key, Item{value, cost});
  }
  totalCost_ += cost;
  // Trimming follows the insertion, so an entry whose own cost exceeds the total limit is evicted
  // too, after all older ones.
  trimLocked(dropped);
}

void Cache::removeObjectForKey(const std::string& key) {
  Dropped dropped;
  platform::MutexLock lock(mutex_);
  if (auto* entry = entries_.find(key)) dropLocked(entry, dropped);
}

void Cache::removeAllObjects() {
  RecencyIndex<Item> dropped;
  platform::MutexLock lock(mutex_);
  // Swapping empties the index in one step and leaves the old entries to be destroyed after the
  // unlock.
  dropped.swap(entries_);
  totalCost_ = 0;
}

void Cache::trimLocked(Dropped& dropped) {
  while (!entries_.empty() &&
         ((countLimit_ && entries_.size() > countLimit_) || (totalCostLimit_ && totalCost_ > totalCostLimit_))) {
    dropLocked(entries_.oldest(), dropped);
  }
}

std::size_t Cache::countLimit() const {
  platform::MutexLock lock(mutex_);
  return countLimit_;
}

void Cache::setCountLimit(std::size_t limit) {
  Dropped dropped;
  platform::MutexLock lock(mutex_);
  countLimit_ = limit;
  trimLocked(dropped);
}

std::size_t Cache::totalCostLimit() const {
  platform::MutexLock lock(mutex_);
  return totalCostLimit_;
}

void Cache::setTotalCostLimit(std::size_t limit) {
  Dropped dropped;
  platform::MutexLock lock(mutex_);
  totalCostLimit_ = limit;
  trimLocked(dropped);
}

std::string Cache::name() const {
  platform::MutexLock lock(mutex_);
  return name_;
}

void Cache::setName(std::string name) {
  platform::MutexLock lock(mutex_);
  name_ = std::move(name);
}

std::size_t Cache::count() const {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace platform

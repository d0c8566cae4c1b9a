#include "platform/cache.h"

#include <utility>

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Cache, Object, "NSCache")

Value Cache::objectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return Value();
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->value;
}

void Cache::setObject(const Value& value, const std::string& key, std::size_t cost) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  // Values leave the cache outside the lock: dropping the last reference to
  // an object runs its destructor, which may use the cache again.
  std::list<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      totalCost_ -= it->second->cost;
      dropped.splice(dropped.begin(), entries_, it->second);
      index_.erase(it);
    }
    entries_.push_front(Entry{key, value, cost});
    index_[key] = entries_.begin();
    totalCost_ += cost;
    trimLocked(dropped);
  }
}

void Cache::removeObjectForKey(const std::string& key) {
  std::list<Entry> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  totalCost_ -= it->second->cost;
  dropped.splice(dropped.begin(), entries_, it->second);
  index_.erase(it);
}

void Cache::removeAllObjects() {
  std::list<Entry> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(entries_);
  index_.clear();
  totalCost_ = 0;
}

void Cache::trimLocked(std::list<Entry>& dropped) {
  while (!entries_.empty() &&
         ((countLimit_ && entries_.size() > countLimit_) || (totalCostLimit_ && totalCost_ > totalCostLimit_))) {
    auto last = std::prev(entries_.end());
    totalCost_ -= last->cost;
    index_.erase(last->key);
    dropped.splice(dropped.begin(), entries_, last);
  }
}

std::size_t Cache::countLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countLimit_;
}

void Cache::setCountLimit(std::size_t limit) {
  std::list<Entry> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  countLimit_ = limit;
  trimLocked(dropped);
}

std::size_t Cache::totalCostLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalCostLimit_;
}

void Cache::setTotalCostLimit(std::size_t limit) {
  std::list<Entry> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  totalCostLimit_ = limit;
  trimLocked(dropped);
}

std::string Cache::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void Cache::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

std::size_t Cache::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace platform

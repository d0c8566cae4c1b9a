#pragma once

// platform::Cache: the platform's evicting memory cache of values by key.
//
// A thread-safe map from string keys to values (objects or property-list
// values) that drops entries on its own once it holds more than its count
// limit or its total-cost limit (0: no limit), least recently used first.
// Unlike QVTLRUCache it promises nothing about what stays: a caller must be
// able to make any entry again.
//
//   auto cache = platform::Cache::cache();
//   cache->setCountLimit(16);
//   cache->setObject(Value(bytes), url, bytes.size());
//   platform::Value hit = cache->objectForKey(url);   // null when evicted
//
// Threading: every method may be called from any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/recency_index.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"

namespace platform {

class Cache : public Object {
  PLATFORM_OBJECT(Cache, Object)

 public:
  static Ref<Cache> cache() { return Ref<Cache>(new Cache); }

  // The value, or null when absent; a hit becomes the most recently used.
  Value objectForKey(const std::string& key);
  // A null value removes the key.
  void setObject(const Value& value, const std::string& key, std::size_t cost = 0);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();

  std::size_t countLimit() const;
  void setCountLimit(std::size_t limit);
  std::size_t totalCostLimit() const;
  void setTotalCostLimit(std::size_t limit);
  std::string name() const;
  void setName(std::string name);

  std::size_t count() const;

 private:
  Cache() = default;
  struct Item {
    Value value;
    std::size_t cost;
  };
  // Values leave the cache outside the lock: dropping the last reference to
  // an object runs its destructor, which may use the cache again. What a
  // call drops waits here until the lock is let go.
  using Dropped = std::vector<Value>;
  void dropLocked(RecencyIndex<Item>::Entry* entry, Dropped& dropped) PLATFORM_REQUIRES(mutex_);
  // Drops what is over the limits, oldest first.
  void trimLocked(Dropped& dropped) PLATFORM_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  RecencyIndex<Item> entries_ PLATFORM_GUARDED_BY(mutex_);
  std::size_t totalCost_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::size_t countLimit_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::size_t totalCostLimit_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::string name_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace platform

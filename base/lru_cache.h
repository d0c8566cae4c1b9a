#pragma once

// QVTLRUCache: the library's in-memory cache of objects by key, with a
// recency order, a maximum entry count and reservations that pin entries.
//
// When a new key would make the cache too large, the least recently used
// unreserved entries are evicted first. Reserved keys (QVTReservations, one
// key set per client) are never evicted by trimming, so reservations may hold
// the cache above its maximum until they are cancelled. A delegate the host
// supplies hears of every object that leaves the cache, at the moment it
// leaves.
//
//   platform::Ref<QVTLRUCache> cache = QVTLRUCache::cacheWithMaxEntries(64, "Icons");
//   cache->setObject(image, "pin.png");
//   platform::Ref<platform::Object> hit = cache->objectForKey("pin.png");  // now the youngest
//
// Threading: the cache does not lock itself. Its owner serialises every
// call by holding the cache's mutex(), a recursive mutex, for each call;
// the members say so (PLATFORM_REQUIRES), so the clang lock check holds the
// owners to it. The delegate runs on the caller's thread, inside the call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/object.h"
#include "platform/recency_index.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

class QVTLRUCache;

// Implemented by the host; nothing inside the library sets one.
class QVTLRUCacheDelegate {
 public:
  virtual ~QVTLRUCacheDelegate() = default;
  // Called once for every object that leaves the cache; its result is unused.
  virtual void cache(QVTLRUCache* cache, const std::string& removedKey, const platform::Ref<platform::Object>& object) = 0;
};

// The reserved key sets of the cache's clients. A client is identified by its
// address only: it is neither retained nor asked anything.
class QVTReservations : public platform::Object {
  PLATFORM_OBJECT(QVTReservations, platform::Object)

 public:
  using KeySet = std::set<std::string>;

  // The client's reservation becomes a copy of `keys` (replacing any earlier one).
  void reserveSet(const KeySet& keys, const void* client);
  void cancelReservationForClient(const void* client);
  bool isReserved(const std::string& key) const;
  // Indexes of the elements of `keys` that are reserved, ascending.
  std::vector<std::size_t> indexesOfReservedItemsForArray(const std::vector<std::string>& keys) const;
  void removeAllReservations();

 private:
  std::unordered_map<const void*, KeySet> clients_;
  // All clients' keys together, built on demand and dropped on every change,
  // so that a trimming pass asks one set per entry.
  mutable std::optional<KeySet> union_;
};

class QVTLRUCache : public platform::Object {
  PLATFORM_OBJECT(QVTLRUCache, platform::Object)

 public:
  // Null when maxEntries is 0. There is no factory without a maximum.
  static platform::Ref<QVTLRUCache> cacheWithMaxEntries(std::uint64_t maxEntries, std::string cacheName);
  ~QVTLRUCache() override;

  std::size_t count() const PLATFORM_REQUIRES(mutex_) { return entries_.size(); }
  // Oldest to youngest.
  std::vector<std::string> allKeys() const PLATFORM_REQUIRES(mutex_);
  std::vector<platform::Ref<platform::Object>> allObjects() const PLATFORM_REQUIRES(mutex_);

  void setObject(platform::Ref<platform::Object> object, const std::string& key) PLATFORM_REQUIRES(mutex_);
  // On a hit the entry becomes the youngest. The look-ups are inline: they
  // are the cache's hot path, and a call into the shared library costs as
  // much as the promotion.
  platform::Ref<platform::Object> objectForKey(const std::string& key) PLATFORM_REQUIRES(mutex_) {
    Entry* entry = entries_.find(key);
    if (!entry) {
      ++missCounter_;
      return nullptr;
    }
    if (entry != entries_.youngest()) {
      entries_.touch(entry);
      mutations_ += 2;  // out of its place, in at the young end
    }
    ++hitCounter_;
    return entry->value;
  }
  // Counts like objectForKey but leaves the recency order alone.
  platform::Ref<platform::Object> findObjectForKey(const std::string& key) PLATFORM_REQUIRES(mutex_) {
    Entry* entry = entries_.find(key);
    if (!entry) {
      ++missCounter_;
      return nullptr;
    }
    ++hitCounter_;
    return entry->value;
  }
  platform::Ref<platform::Object> removeObjectForKey(const std::string& key) PLATFORM_REQUIRES(mutex_);
  // Remove the entry at that end, reserved or not.
  platform::Ref<platform::Object> removeOldestObject() PLATFORM_REQUIRES(mutex_);
  platform::Ref<platform::Object> removeYoungestObject() PLATFORM_REQUIRES(mutex_);
  void removeAllUnreservedObjects() PLATFORM_REQUIRES(mutex_);
  // Drops every reservation, then every entry.
  void removeAllObjects() PLATFORM_REQUIRES(mutex_);

  void reserveSet(const QVTReservations::KeySet& keys, const void* client) PLATFORM_REQUIRES(mutex_);
  void cancelReservationForClient(const void* client) PLATFORM_REQUIRES(mutex_);
  // Changed only under mutex().
  const platform::Ref<QVTReservations>& reservations() const { return reservations_; }

  void resetCounters() PLATFORM_REQUIRES(mutex_);
  float hitRatio() const PLATFORM_REQUIRES(mutex_);
  // 0 when the structure is consistent, else the code of the first failure.
  std::int32_t integrityCheck() const PLATFORM_REQUIRES(mutex_);
  bool isValid() const PLATFORM_REQUIRES(mutex_) { return integrityCheck() == 0; }

  // Keys from oldest to youngest. `visit` must not change the cache: a change
  // during the walk is a programming error and stops the process.
  void enumerateKeys(const std::function<void(const std::string& key)>& visit) const PLATFORM_REQUIRES(mutex_);

  std::uint64_t maxEntries() const { return maxEntries_; }
  const std::string& cacheName() const { return cacheName_; }
  // Not retained: the host clears it before the delegate goes away.
  QVTLRUCacheDelegate* delegate() const PLATFORM_REQUIRES(mutex_) { return delegate_; }
  void setDelegate(QVTLRUCacheDelegate* delegate) PLATFORM_REQUIRES(mutex_) { delegate_ = delegate; }
  std::uint64_t hitCounter() const PLATFORM_REQUIRES(mutex_) { return hitCounter_; }
  std::uint64_t missCounter() const PLATFORM_REQUIRES(mutex_) { return missCounter_; }
  std::uint64_t ejectCounter() const PLATFORM_REQUIRES(mutex_) { return ejectCounter_; }
  // Stored and reported only; it changes nothing.
  bool tuning() const PLATFORM_REQUIRES(mutex_) { return tuning_; }
  void setTuning(bool tuning) PLATFORM_REQUIRES(mutex_) { tuning_ = tuning; }
  std::uint64_t mutations() const PLATFORM_REQUIRES(mutex_) { return mutations_; }

  // The lock owners hold around each call (every member that reads or
  // changes the cache requires it).
  platform::RecursiveMutex& mutex() const PLATFORM_RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  using Index = platform::RecencyIndex<platform::Ref<platform::Object>>;
  using Entry = Index::Entry;

  QVTLRUCache(std::uint64_t maxEntries, std::string cacheName);
  void trimToTargetSize(std::uint64_t target) PLATFORM_REQUIRES(mutex_);
  void tellDelegate(const std::string& key, const platform::Ref<platform::Object>& object) PLATFORM_REQUIRES(mutex_);
  platform::Ref<platform::Object> removeEntry(Entry* entry) PLATFORM_REQUIRES(mutex_);

  // The entries in recency order; the object of an entry changes in place.
  Index entries_ PLATFORM_GUARDED_BY(mutex_);
  // Every entry linked into or out of the order is one mutation (the
  // enumeration's check and the trimming pass count them); a promotion is two.
  std::uint64_t mutations_ PLATFORM_GUARDED_BY(mutex_) = 0;
  const platform::Ref<QVTReservations> reservations_;
  const std::uint64_t maxEntries_;
  const std::string cacheName_;
  QVTLRUCacheDelegate* delegate_ PLATFORM_GUARDED_BY(mutex_) = nullptr;
  std::uint64_t hitCounter_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::uint64_t missCounter_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::uint64_t ejectCounter_ PLATFORM_GUARDED_BY(mutex_) = 0;
  bool tuning_ PLATFORM_GUARDED_BY(mutex_) = false;
  mutable platform::RecursiveMutex mutex_;
};

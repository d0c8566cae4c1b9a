#include "base/lru_cache.h"

#include "platform/check.h"
#include "platform/class_info.h"

PLATFORM_DEFINE_CLASS(QVTReservations, platform::Object)
PLATFORM_DEFINE_CLASS(QVTLRUCache, platform::Object)
PLATFORM_DEFINE_PROTOCOL(QVTLRUCacheDelegate)

void QVTReservations::reserveSet(const KeySet& keys, const void* client) {
  clients_[client] = keys;
  union_.reset();
}

void QVTReservations::cancelReservationForClient(const void* client) {
  clients_.erase(client);
  union_.reset();
}

bool QVTReservations::isReserved(const std::string& key) const {
  if (clients_.empty()) return false;
  if (!union_) {
    union_.emplace();
    for (const auto& [client, keys] : clients_) union_->insert(keys.begin(), keys.end());
  }
  return union_->count(key) != 0;
}

std::vector<std::size_t> QVTReservations::indexesOfReservedItemsForArray(const std::vector<std::string>& keys) const {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (isReserved(keys[i])) indexes.push_back(i);
  }
  return indexes;
}

void QVTReservations::removeAllReservations() {
  clients_.clear();
  union_.reset();
}

platform::Ref<QVTLRUCache> QVTLRUCache::cacheWithMaxEntries(std::uint64_t maxEntries, std::string cacheName) {
  if (maxEntries == 0) return nullptr;
  return platform::Ref<QVTLRUCache>(new QVTLRUCache(maxEntries, std::move(cacheName)));
}

QVTLRUCache::QVTLRUCache(std::uint64_t maxEntries, std::string cacheName)
    : reservations_(new QVTReservations), maxEntries_(maxEntries), cacheName_(std::move(cacheName)) {}

QVTLRUCache::~QVTLRUCache() = default;

std::vector<std::string> QVTLRUCache::allKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry* e = entries_.oldest(); e; e = e->younger()) keys.push_back(e->key);
  return keys;
}

std::vector<platform::Ref<platform::Object>> QVTLRUCache::allObjects() const {
  std::vector<platform::Ref<platform::Object>> objects;
  objects.reserve(entries_.size());
  for (const Entry* e = entries_.oldest(); e; e = e->younger()) objects.push_back(e->value);
  return objects;
}

void QVTLRUCache::tellDelegate(const std::string& key, const platform::Ref<platform::Object>& object) {
  if (delegate_) delegate_->cache(this, key, object);
}

void QVTLRUCache::setObject(platform::Ref<platform::Object> object, const std::string& key) {
  if (Entry* old = entries_.find(key)) {
    // A replacement neither trims nor counts as an eviction. The entry is
    // out of the order while the delegate hears of its old object.
    platform::Ref<platform::Object> oldObject = std::move(old->value);
    entries_.unlink(old);
    ++mutations_;
    tellDelegate(key, oldObject);
    // The delegate may not change the cache; should it have removed the
    // key all the same, the store below simply inserts it anew (and should
    // it have looked the key up, which links it again, it stays linked once).
    if (Entry* entry = entries_.find(key)) {
      entry->value = std::move(object);
      entries_.touch(entry);
      ++mutations_;
      return;
    }
  } else {
    trimToTargetSize(maxEntries_ - 1);
  }
  entries_.insertYoungest(key, std::move(object));
  ++mutations_;
}

platform::Ref<platform::Object> QVTLRUCache::removeEntry(Entry* entry) {
  // Out of the index but alive until the delegate has seen it.
  Index::Removed removed = entries_.remove(entry);
  ++mutations_;
  tellDelegate(removed.key(), removed.value());
  return std::move(removed.value());
}

platform::Ref<platform::Object> QVTLRUCache::removeObjectForKey(const std::string& key) {
  Entry* entry = entries_.find(key);
  return entry ? removeEntry(entry) : nullptr;
}

platform::Ref<platform::Object> QVTLRUCache::removeOldestObject() {
  return entries_.oldest() ? removeEntry(entries_.oldest()) : nullptr;
}

platform::Ref<platform::Object> QVTLRUCache::removeYoungestObject() {
  return entries_.youngest() ? removeEntry(entries_.youngest()) : nullptr;
}

void QVTLRUCache::trimToTargetSize(std::uint64_t target) {
  Entry* current = entries_.oldest();
  while (current && entries_.size() > target) {
    Entry* next = current->younger();
    if (!reservations_->isReserved(current->key)) {
      const std::uint64_t before = mutations_;
      removeEntry(current);
      ++ejectCounter_;
      // Removing the entry is one mutation; more means the delegate changed
      // the cache, and `next` may be gone: end the pass rather than follow it.
      if (mutations_ != before + 1) break;
    }
    current = next;
  }
}

void QVTLRUCache::removeAllUnreservedObjects() { trimToTargetSize(0); }

void QVTLRUCache::removeAllObjects() {
  reservations_->removeAllReservations();
  trimToTargetSize(0);
}

void QVTLRUCache::reserveSet(const QVTReservations::KeySet& keys, const void* client) {
  reservations_->reserveSet(keys, client);
  trimToTargetSize(maxEntries_);
}

void QVTLRUCache::cancelReservationForClient(const void* client) {
  reservations_->cancelReservationForClient(client);
  trimToTargetSize(maxEntries_);
}

void QVTLRUCache::resetCounters() { hitCounter_ = missCounter_ = ejectCounter_ = 0; }

float QVTLRUCache::hitRatio() const {
  std::uint64_t total = hitCounter_ + missCounter_;
  return total == 0 ? 0.0f : static_cast<float>(hitCounter_) / static_cast<float>(total);
}

std::int32_t QVTLRUCache::integrityCheck() const {
  const std::size_t n = entries_.size();
  if (n > maxEntries_) {
    std::uint64_t reserved = 0;
    entries_.forEach([&](const Entry& entry) { reserved += reservations_->isReserved(entry.key) ? 1 : 0; });
    if (reserved < maxEntries_) return 2;
  }
  const Entry* oldest = entries_.oldest();
  const Entry* youngest = entries_.youngest();
  if (n == 0 && (oldest || youngest)) return 3;
  if (n > 0 && (!oldest || !youngest)) return 4;
  if (n == 1 && oldest != youngest) return 5;
  const Entry* previous = nullptr;
  const Entry* e = oldest;
  for (std::size_t i = 0; i < n; ++i) {
    if (!e) return 6;
    if (previous && previous->younger() != e) return 7;
    if (e->older() != previous) return 8;
    if (entries_.find(e->key) != e) return 9;
    previous = e;
    e = e->younger();
  }
  if (e) return 10;
  if (previous != youngest) return 11;
  return 0;
}

void QVTLRUCache::enumerateKeys(const std::function<void(const std::string& key)>& visit) const {
  const std::uint64_t mutationsAtStart = mutations_;
  for (const Entry* e = entries_.oldest(); e; e = e->younger()) {
    visit(e->key);
    // As the platform's enumeration does: a mutated collection is a
    // programming error of the caller, caught rather than walked.
    PLATFORM_CHECK(mutations_ == mutationsAtStart);
  }
}

#include "base/lru_cache.h"

#include <cstring>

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
  keys.reserve(map_.size());
  for (const Entry* e = oldest_; e; e = e->younger) keys.push_back(e->key);
  return keys;
}

std::vector<platform::Ref<platform::Object>> QVTLRUCache::allObjects() const {
  std::vector<platform::Ref<platform::Object>> objects;
  objects.reserve(map_.size());
  for (const Entry* e = oldest_; e; e = e->younger) objects.push_back(e->object);
  return objects;
}

// Keys are short names (resource paths, tile keys): a word at a time with a
// multiply-and-shift mix, which spreads them well over the prime bucket
// counts of the set and costs less than the general string hash.
std::size_t QVTLRUCache::KeyHash::operator()(std::string_view key) const {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  std::size_t n = key.size();
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9u;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
    h = (h ^ word) * 0x94d049bb133111ebu;
    h ^= h >> 29;
  }
  h *= 0xbf58476d1ce4e5b9u;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

void QVTLRUCache::tellDelegate(const std::string& key, const platform::Ref<platform::Object>& object) {
  if (delegate_) delegate_->cache(this, key, object);
}

namespace {
// The set hands out its elements as const so that no one moves a key; the
// links and the object are ours to change.
template <class Entry>
Entry* mutableEntry(const Entry& entry) {
  return const_cast<Entry*>(&entry);
}
}  // namespace

void QVTLRUCache::setObject(platform::Ref<platform::Object> object, const std::string& key) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    // A replacement neither trims nor counts as an eviction.
    Entry* old = mutableEntry(*it);
    platform::Ref<platform::Object> oldObject = std::move(old->object);
    unlink(old);
    tellDelegate(key, oldObject);
    // The delegate may not change the cache; should it have removed the
    // key all the same, the store below simply inserts it anew.
    it = map_.find(key);
    if (it != map_.end()) {
      Entry* entry = mutableEntry(*it);
      entry->object = std::move(object);
      link(entry);
      return;
    }
  } else {
    trimToTargetSize(maxEntries_ - 1);
  }
  link(mutableEntry(*map_.emplace(key, std::move(object)).first));
}

platform::Ref<platform::Object> QVTLRUCache::objectForKey(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    ++missCounter_;
    return nullptr;
  }
  Entry* entry = mutableEntry(*it);
  if (entry != youngest_) {
    unlink(entry);
    link(entry);
  }
  ++hitCounter_;
  return entry->object;
}

platform::Ref<platform::Object> QVTLRUCache::findObjectForKey(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    ++missCounter_;
    return nullptr;
  }
  ++hitCounter_;
  return it->object;
}

platform::Ref<platform::Object> QVTLRUCache::removeEntry(Entry* entry) {
  // Out of the set but alive until the delegate has seen it.
  auto owned = map_.extract(map_.find(std::string_view(entry->key)));
  Entry& removed = owned.value();
  unlink(&removed);
  tellDelegate(removed.key, removed.object);
  return std::move(removed.object);
}

platform::Ref<platform::Object> QVTLRUCache::removeObjectForKey(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  return removeEntry(mutableEntry(*it));
}

platform::Ref<platform::Object> QVTLRUCache::removeOldestObject() { return oldest_ ? removeEntry(oldest_) : nullptr; }

platform::Ref<platform::Object> QVTLRUCache::removeYoungestObject() {
  return youngest_ ? removeEntry(youngest_) : nullptr;
}

void QVTLRUCache::trimToTargetSize(std::uint64_t target) {
  Entry* current = oldest_;
  while (current && map_.size() > target) {
    Entry* next = current->younger;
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
  const std::size_t n = map_.size();
  if (n > maxEntries_) {
    std::uint64_t reserved = 0;
    for (const Entry& entry : map_) reserved += reservations_->isReserved(entry.key) ? 1 : 0;
    if (reserved < maxEntries_) return 2;
  }
  if (n == 0 && (oldest_ || youngest_)) return 3;
  if (n > 0 && (!oldest_ || !youngest_)) return 4;
  if (n == 1 && oldest_ != youngest_) return 5;
  const Entry* previous = nullptr;
  const Entry* e = oldest_;
  for (std::size_t i = 0; i < n; ++i) {
    if (!e) return 6;
    if (previous && previous->younger != e) return 7;
    if (e->older != previous) return 8;
    auto it = map_.find(std::string_view(e->key));
    if (it == map_.end() || &*it != e) return 9;
    previous = e;
    e = e->younger;
  }
  if (e) return 10;
  if (previous != youngest_) return 11;
  return 0;
}

void QVTLRUCache::enumerateKeys(const std::function<void(const std::string& key)>& visit) const {
  const std::uint64_t mutationsAtStart = mutations_;
  for (const Entry* e = oldest_; e; e = e->younger) {
    visit(e->key);
    // As the platform's enumeration does: a mutated collection is a
    // programming error of the caller, caught rather than walked.
    PLATFORM_CHECK(mutations_ == mutationsAtStart);
  }
}

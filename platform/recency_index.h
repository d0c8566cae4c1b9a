#pragma once

// platform::RecencyIndex: values by string key, kept in the order they were
// last used, for the library's caches. It is the one home of that order: the
// platform cache, the LRU cache and the object data cache each keep their own
// values, limits, counters and side effects (delegates, persistence) and ask
// this index only to find an entry, move it to the young end, and hand out
// the oldest.
//
//   platform::RecencyIndex<Item> index;
//   auto* entry = index.find(key);
//   if (entry) index.touch(entry);                   // now the youngest
//   else entry = index.insertYoungest(key, Item{...});
//   while (index.size() > limit) index.remove(index.oldest());
//
// Every operation is O(1): a look-up or an insertion hashes the key once, a
// touch or a removal not at all. Each entry is one heap block (key, value,
// its hash and three links: two for the order, one for its bucket). Entry
// pointers stay valid until the entry is removed or the index cleared;
// walking from one entry to the next is a pointer step.
//
// Threading: none of its own; the owner serialises every call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/check.h"

namespace platform {

// Keys are short names (resource paths, URLs, tile keys): a word at a time
// with a multiply-and-shift mix. Its last step folds the high half into the
// low one, so the low bits that pick a bucket depend on every byte.
inline std::uint64_t recencyKeyHash(std::string_view key) {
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
  return h ^ (h >> 32);
}

template <class T>
class RecencyIndex {
 public:
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The key places the entry in its bucket: it never changes.
    const std::string key;
    T value;

    Entry* older() const { return older_; }
    Entry* younger() const { return younger_; }

   private:
    friend class RecencyIndex;
    template <class Key>
    Entry(Key&& k, T v, std::uint64_t hash) : key(std::forward<Key>(k)), value(std::move(v)), hash_(hash) {}
    const std::uint64_t hash_;
    Entry* next_ = nullptr;  // in its bucket
    Entry* older_ = nullptr;
    Entry* younger_ = nullptr;
  };

  // An entry taken out of the index; it owns the entry (key and value) until
  // it goes, so a caller can look at what left before letting it die.
  class Removed {
   public:
    Removed() = default;
    explicit operator bool() const { return entry_ != nullptr; }
    const std::string& key() const { return entry_->key; }
    T& value() const { return entry_->value; }

   private:
    friend class RecencyIndex;
    explicit Removed(Entry* entry) : entry_(entry) {}
    std::unique_ptr<Entry> entry_;
  };

  RecencyIndex() = default;
  RecencyIndex(const RecencyIndex&) = delete;
  RecencyIndex& operator=(const RecencyIndex&) = delete;
  ~RecencyIndex() { deleteEntries(); }

  // Every entry, linked or not.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Entry* find(std::string_view key) const { return find(key, recencyKeyHash(key)); }

  // The key (a string, a view or a C string) must not be in the index yet.
  // It is copied once, into the entry.
  template <class Key>
  Entry* insertYoungest(Key&& key, T value) {
    Entry* entry = add(std::forward<Key>(key), std::move(value));
    link(entry);
    return entry;
  }
  template <class Key>
  Entry* insertOldest(Key&& key, T value) {
    Entry* entry = add(std::forward<Key>(key), std::move(value));
    entry->younger_ = oldest_;
    if (oldest_) oldest_->older_ = entry;
    oldest_ = entry;
    if (!youngest_) youngest_ = entry;
    return entry;
  }

  // The entry becomes the youngest.
  void touch(Entry* entry) {
    if (entry == youngest_) return;
    unlink(entry);
    link(entry);
  }

  // Takes the entry out of the order but leaves it findable (and counted)
  // until it is linked again or removed: a cache can act on an entry while
  // the walk of its order no longer meets it. Unlinking an unlinked entry
  // does nothing.
  void unlink(Entry* entry) {
    if (entry->older_) entry->older_->younger_ = entry->younger_;
    if (entry->younger_) entry->younger_->older_ = entry->older_;
    if (oldest_ == entry) oldest_ = entry->younger_;
    if (youngest_ == entry) youngest_ = entry->older_;
    entry->older_ = entry->younger_ = nullptr;
  }
  // The entry, unlinked, becomes the youngest.
  void linkYoungest(Entry* entry) {
    // Linking a linked entry would make a loop of the order.
    PLATFORM_CHECK(!entry->older_ && !entry->younger_ && oldest_ != entry);
    link(entry);
  }

  // Out of the order and of the index; `entry` must be one of this index's.
  Removed remove(Entry* entry) {
    Entry** link = &buckets_[entry->hash_ & mask_];
    while (*link != entry) {
      PLATFORM_CHECK(*link);
      link = &(*link)->next_;
    }
    *link = entry->next_;
    entry->next_ = nullptr;
    --size_;
    unlink(entry);
    return Removed(entry);
  }

  // The entries die after the index is empty: a value's destructor may use
  // the index again.
  void clear() {
    RecencyIndex taken;
    swap(taken);
  }
  // Lets an owner take every entry at once and let them go later (outside
  // its lock, say).
  void swap(RecencyIndex& other) noexcept {
    buckets_.swap(other.buckets_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
    std::swap(oldest_, other.oldest_);
    std::swap(youngest_, other.youngest_);
  }

  // The ends of the order (null when nothing is linked); walk it with
  // Entry::younger() from the oldest or Entry::older() from the youngest.
  Entry* oldest() const { return oldest_; }
  Entry* youngest() const { return youngest_; }

  // Every entry, linked or not, in no particular order; `visit` must not
  // change the index.
  template <class Visit>
  void forEach(Visit&& visit) const {
    if (!buckets_) return;
    for (std::size_t b = 0; b <= mask_; ++b) {
      for (const Entry* e = buckets_[b]; e; e = e->next_) visit(*e);
    }
  }

 private:
  Entry* find(std::string_view key, std::uint64_t hash) const {
    if (!buckets_) return nullptr;
    for (Entry* e = buckets_[hash & mask_]; e; e = e->next_) {
      if (e->hash_ == hash && e->key == key) return e;
    }
    return nullptr;
  }
  void link(Entry* entry) {
    entry->older_ = youngest_;
    entry->younger_ = nullptr;
    if (youngest_) youngest_->younger_ = entry;
    youngest_ = entry;
    if (!oldest_) oldest_ = entry;
  }
  template <class Key>
  Entry* add(Key&& key, T value) {
    const std::string_view view(key);
    const std::uint64_t hash = recencyKeyHash(view);
    PLATFORM_CHECK(!find(view, hash));
    // At most one entry a bucket on average: chains stay a step or two.
    if (size_ >= bucketCount()) grow();
    Entry* entry = new Entry(std::forward<Key>(key), std::move(value), hash);
    Entry*& head = buckets_[hash & mask_];
    entry->next_ = head;
    head = entry;
    ++size_;
    return entry;
  }
  std::size_t bucketCount() const { return buckets_ ? mask_ + 1 : 0; }
  void grow() {
    const std::size_t count = buckets_ ? 2 * (mask_ + 1) : 16;
    std::unique_ptr<Entry*[]> buckets(new Entry*[count]());
    const std::size_t mask = count - 1;
    if (buckets_) {
      for (std::size_t b = 0; b <= mask_; ++b) {
        for (Entry* e = buckets_[b]; e;) {
          Entry* next = e->next_;
          e->next_ = buckets[e->hash_ & mask];
          buckets[e->hash_ & mask] = e;
          e = next;
        }
      }
    }
    buckets_ = std::move(buckets);
    mask_ = mask;
  }
  void deleteEntries() {
    if (!buckets_) return;
    for (std::size_t b = 0; b <= mask_; ++b) {
      for (Entry* e = buckets_[b]; e;) {
        Entry* next = e->next_;
        delete e;
        e = next;
      }
    }
  }

  std::unique_ptr<Entry*[]> buckets_;  // null until the first entry
  std::size_t mask_ = 0;               // bucket count - 1 (a power of two)
  std::size_t size_ = 0;
  Entry* oldest_ = nullptr;
  Entry* youngest_ = nullptr;
};

}  // namespace platform

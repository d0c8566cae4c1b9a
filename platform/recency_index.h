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
// Every operation is O(1) (a look-up is one hash). Each entry is one heap
// block: the key, the value and the two links, in a node of the hash set that
// finds it. Entry pointers stay valid until the entry is removed or the
// index cleared; walking from one entry to the next is a pointer step.
//
// Threading: none of its own; the owner serialises every call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/check.h"

namespace platform {

// Keys are short names (resource paths, URLs, tile keys): a word at a time
// with a multiply-and-shift mix, which spreads them well over the prime
// bucket counts of the set and costs less than the general string hash.
// Deliberately not noexcept: the set then keeps each key's hash in its node
// and compares hashes before keys.
struct RecencyKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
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
};

template <class T>
class RecencyIndex {
 public:
  class Entry {
   public:
    Entry(std::string k, T v) : key(std::move(k)), value(std::move(v)) {}
    // The key places the entry in the set: it never changes.
    const std::string key;
    // Set elements are const to the set's users so that no one moves a key;
    // the value and the links are not part of what the set orders by.
    mutable T value;

    Entry* older() const { return older_; }
    Entry* younger() const { return younger_; }

   private:
    friend class RecencyIndex;
    mutable Entry* older_ = nullptr;
    mutable Entry* younger_ = nullptr;
  };

 private:
  struct Hash : RecencyKeyHash {
    using RecencyKeyHash::operator();
    std::size_t operator()(const Entry& entry) const { return (*this)(std::string_view(entry.key)); }
  };
  // Entries are looked up by their key alone, as a string or a view.
  struct Equal {
    using is_transparent = void;
    static std::string_view keyOf(std::string_view key) { return key; }
    static std::string_view keyOf(const Entry& entry) { return entry.key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return keyOf(a) == keyOf(b);
    }
  };
  using Set = std::unordered_set<Entry, Hash, Equal>;

 public:
  // An entry taken out of the index; it owns the entry (key and value) until
  // it goes, so a caller can look at what left before letting it die.
  class Removed {
   public:
    Removed() = default;
    explicit operator bool() const { return !node_.empty(); }
    const std::string& key() const { return node_.value().key; }
    T& value() const { return node_.value().value; }

   private:
    friend class RecencyIndex;
    explicit Removed(typename Set::node_type node) : node_(std::move(node)) {}
    typename Set::node_type node_;
  };

  RecencyIndex() = default;
  RecencyIndex(const RecencyIndex&) = delete;
  RecencyIndex& operator=(const RecencyIndex&) = delete;

  // Every entry, linked or not.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  Entry* find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : const_cast<Entry*>(&*it);
  }

  // The key must not be in the index yet.
  Entry* insertYoungest(std::string key, T value) {
    Entry* entry = add(std::move(key), std::move(value));
    link(entry);
    return entry;
  }
  Entry* insertOldest(std::string key, T value) {
    Entry* entry = add(std::move(key), std::move(value));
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
    auto it = entries_.find(std::string_view(entry->key));
    PLATFORM_CHECK(it != entries_.end() && &*it == entry);
    unlink(entry);
    return Removed(entries_.extract(it));
  }

  void clear() {
    entries_.clear();
    oldest_ = youngest_ = nullptr;
  }
  // Lets an owner take every entry at once and let them go later (outside
  // its lock, say).
  void swap(RecencyIndex& other) noexcept {
    entries_.swap(other.entries_);
    std::swap(oldest_, other.oldest_);
    std::swap(youngest_, other.youngest_);
  }

  // The ends of the order (null when nothing is linked); walk it with
  // Entry::younger() from the oldest or Entry::older() from the youngest.
  Entry* oldest() const { return oldest_; }
  Entry* youngest() const { return youngest_; }

  // Every entry, linked or not, in no particular order.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  void link(Entry* entry) {
    entry->older_ = youngest_;
    entry->younger_ = nullptr;
    if (youngest_) youngest_->younger_ = entry;
    youngest_ = entry;
    if (!oldest_) oldest_ = entry;
  }
  Entry* add(std::string key, T value) {
    auto [it, added] = entries_.emplace(std::move(key), std::move(value));
    PLATFORM_CHECK(added);
    return const_cast<Entry*>(&*it);
  }

  Set entries_;
  Entry* oldest_ = nullptr;
  Entry* youngest_ = nullptr;
};

}  // namespace platform

// The LRU cache against the textbook reference: std::list for the recency
// order and std::unordered_map from key to list position.

#include <benchmark/benchmark.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lru_cache.h"

namespace {

constexpr std::size_t kCapacity = 1024;

// The keys are distinct for any n up to 100003, because 7919 shares no factor with it. Key 1 is
// "resource/7919" and key 13 is "resource/2944", from 102947 - 100003.
std::vector<std::string> keys(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("resource/" + std::to_string(i * 7919 % 100003));
  return out;
}

// The list runs from the least recently used entry at the front to the newest at the back, and the
// map holds an iterator to each list node. Both must always change together, or the map would
// point at a freed node.
class ReferenceLRU {
 public:
  // The capacity must be at least 1, as set() on an empty cache would otherwise take the front of
  // an empty list.
  explicit ReferenceLRU(std::size_t capacity) : capacity_(capacity) {}
  void set(const std::string& key, platform::Ref<platform::Object> value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      // Replacing a key frees its own slot, so nothing else is evicted, and the entry is added
      // again as the newest.
      order_.erase(it->second);
      map_.erase(it);
    } else if (map_.size() >= capacity_) {
      // The map entry goes first because its key is read from the front node, which pop_front
      // destroys.
      map_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(key, std::move(value));
    map_[key] = std::prev(order_.end());
  }
  platform::Ref<platform::Object> get(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // Splicing relinks the node without copying or allocating, and the iterator kept in the map
    // stays valid.
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

 private:
  using Order = std::list<std::pair<std::string, platform::Ref<platform::Object>>>;
  std::size_t capacity_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> map_;
};

// A mix of hits, misses (that insert) and evictions: 4096 keys over 1024 slots.
void mixOurs(benchmark::State& state) {
  auto ks = keys(4096);
  // One object is shared by all keys, so the loop does not time the making of values.
  platform::Ref<platform::Object> value(new platform::Object);
  auto cache = QVTLRUCache::cacheWithMaxEntries(kCapacity, "bench");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& k = ks[(i * 2654435761u) % ks.size()];
    if (!cache->objectForKey(k)) cache->setObject(value, k);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void mixReference(benchmark::State& state) {
  auto ks = keys(4096);
  platform::Ref<platform::Object> value(new platform::Object);
  ReferenceLRU cache(kCapacity);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& k = ks[(i * 2654435761u) % ks.size()];
    if (!cache.get(k)) cache.set(k, value);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// Look-ups of present keys only: promotion cost.
void hitsOurs(benchmark::State& state) {
  auto ks = keys(kCapacity);
  platform::Ref<platform::Object> value(new platform::Object);
  auto cache = QVTLRUCache::cacheWithMaxEntries(kCapacity, "bench");
  for (const auto& k : ks) cache->setObject(value, k);
  std::size_t i = 0;
  // The multiplier is odd and the key count a power of two, so 1024 look-ups visit each key once
  // in scattered order: 0, 433, 866, 275 and so on.
  for (auto _ : state) benchmark::DoNotOptimize(cache->objectForKey(ks[(i++ * 2654435761u) % ks.size()]));
}

void hitsReference(benchmark::State& state) {
  auto ks = keys(kCapacity);
  platform::Ref<platform::Object> value(new platform::Object);
  ReferenceLRU cache(kCapacity);
  for (const auto& k : ks) cache.set(k, value);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(ks[(i++ * 2654435761u) % ks.size()]));
}

}  // namespace

BENCHMARK(mixOurs)->Name("lru_cache.mixed/ours");
BENCHMARK(mixReference)->Name("lru_cache.mixed/reference");
BENCHMARK(hitsOurs)->Name("lru_cache.hits/ours");
BENCHMARK(hitsReference)->Name("lru_cache.hits/reference");

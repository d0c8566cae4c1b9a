/*
 * Exercises eviction by count and by cost, re-entrant use from a destructor, and concurrent
 * access. The eviction test is one running scenario: each step relies on the entries and limits
 * left by the step before.
 */
#include "platform/cache.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Cache, EvictsTheLeastRecentlyUsedOverEitherLimit) {
  Ref<Cache> cache = Cache::cache();
  cache->setCountLimit(2);
  cache->setObject("a", "a");
  cache->setObject("b", "b");
  EXPECT_EQ(cache->objectForKey("a"), Value("a"));  // now b is the oldest
  cache->setObject("c", "c");
  EXPECT_TRUE(cache->objectForKey("b").isNull());
  EXPECT_EQ(cache->count(), 2u);

  cache->setCountLimit(0);
  cache->setTotalCostLimit(10);
  cache->setObject("big", "d", 8);  // a (0) and c (0) and d (8) fit
  EXPECT_EQ(cache->count(), 3u);
  // The total becomes 13. Dropping a and c frees nothing, as both cost 0, so d must go as well,
  // leaving 5.
  cache->setObject("bigger", "e", 5);  // over 10: drops a, c, then d
  EXPECT_EQ(cache->count(), 1u);
  EXPECT_EQ(cache->objectForKey("e"), Value("bigger"));
  cache->setObject("smaller", "e", 1);  // replacing gives back the old cost
  // The total is now 1 + 9 = 10, which is not over the limit. Had the old cost of 5 stayed
  // counted, it would be 15 and e would be evicted.
  cache->setObject("x", "f", 9);
  EXPECT_EQ(cache->count(), 2u);

  cache->setObject(Value(), "e");
  EXPECT_TRUE(cache->objectForKey("e").isNull());
  cache->removeAllObjects();
  EXPECT_EQ(cache->count(), 0u);
}

TEST(Cache, ObjectsMayUseTheCacheWhileTheyAreDropped) {
  struct Reentrant : Object {
    Ref<Cache> cache;
    // Takes the cache's mutex again on the thread that is dropping the object.
    ~Reentrant() override { cache->objectForKey("other"); }
  };
  Ref<Cache> cache = Cache::cache();
  auto object = make<Reentrant>();
  object->cache = cache;
  cache->setObject(Value(Ref<Object>(object)), "k");
  // Leaves the cache holding the last reference, so the removal below is what runs the destructor.
  object = nullptr;
  cache->removeObjectForKey("k");  // would deadlock if the value died under the lock
  SUCCEED();
}

TEST(Cache, IsSafeFromSeveralThreads) {
  Ref<Cache> cache = Cache::cache();
  cache->setCountLimit(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Yields 20 distinct keys shared by all threads, more than the limit of 8, so insertions,
        // replacements and evictions overlap.
        std::string key = std::to_string((i * 7 + t) % 20);
        cache->setObject(i, key);
        cache->objectForKey(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(cache->count(), 8u);
}

}  // namespace
}  // namespace platform

/*
 * Drives the cache through its public calls with small integer items and judges it by its key
 * order, counters, delegate record and integrity check. The fixture hands out caches wired to one
 * recording delegate, so what leaves a cache can be compared as pairs of key and value. Key lists
 * are expected from oldest to youngest. Reservations are made in the name of the address of a
 * local int, whose value is not read. The last test uses the reservations object without a cache.
 */
#include "base/lru_cache.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using platform::Object;
using platform::Ref;

class Item : public Object {
 public:
  explicit Item(int v) : value(v) {}
  int value;
};

Ref<Object> item(int v) { return Ref<Object>(new Item(v)); }
// A null reference reads as -1, which no test stores, so a missing object cannot pass for item 0.
// The cast is unchecked and holds because only Item objects go into these caches.
int valueOf(const Ref<Object>& o) { return o ? static_cast<Item*>(o.get())->value : -1; }

class RecordingDelegate : public QVTLRUCacheDelegate {
 public:
  void cache(QVTLRUCache*, const std::string& key, const Ref<Object>& object) override {
    // Keeps the number rather than the reference, so the record does not prolong the life of a
    // removed object.
    removed.emplace_back(key, valueOf(object));
  }
  std::vector<std::pair<std::string, int>> removed;
};

struct LRUCacheTest : ::testing::Test {
  Ref<QVTLRUCache> make(std::uint64_t max) {
    Ref<QVTLRUCache> c = QVTLRUCache::cacheWithMaxEntries(max, "test");
    // Passed by address: the delegate is a fixture member and so outlives the caches that the test
    // bodies hold in locals.
    c->setDelegate(&delegate);
    return c;
  }
  RecordingDelegate delegate;
};

TEST_F(LRUCacheTest, ZeroCapacityMakesNoCache) { EXPECT_FALSE(QVTLRUCache::cacheWithMaxEntries(0, "none")); }

TEST_F(LRUCacheTest, EvictsOldestUnlessReserved) {
  auto c = make(1);
  c->setObject(item(1), "a");
  c->setObject(item(2), "b");
  EXPECT_EQ(c->allKeys(), std::vector<std::string>{"b"});
  EXPECT_EQ(c->ejectCounter(), 1u);
  ASSERT_EQ(delegate.removed.size(), 1u);
  EXPECT_EQ(delegate.removed[0], std::make_pair(std::string("a"), 1));

  int client = 0;
  c->reserveSet({"b"}, &client);
  // "b" is the oldest entry but reserved, so storing "c" gives two entries with a maximum of one.
  // Once the reservation is cancelled, "b" is the one to go.
  c->setObject(item(3), "c");
  EXPECT_EQ(c->count(), 2u);  // the reservation holds the cache above its maximum
  EXPECT_EQ(c->integrityCheck(), 0);
  c->cancelReservationForClient(&client);
  EXPECT_EQ(c->allKeys(), std::vector<std::string>{"c"});  // trimmed at once
  EXPECT_EQ(c->integrityCheck(), 0);
}

TEST_F(LRUCacheTest, ReplacementKeepsCountPromotesAndTellsOfOldObject) {
  auto c = make(3);
  c->setObject(item(1), "a");
  c->setObject(item(2), "b");
  // Storing "a" again moves it to the young end, from a, b to b, a. The delegate hears of the old
  // value 1, yet this does not count as an ejection.
  c->setObject(item(9), "a");
  EXPECT_EQ(c->count(), 2u);
  EXPECT_EQ(c->allKeys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(valueOf(c->findObjectForKey("a")), 9);
  EXPECT_EQ(c->ejectCounter(), 0u);
  ASSERT_EQ(delegate.removed.size(), 1u);
  EXPECT_EQ(delegate.removed[0], std::make_pair(std::string("a"), 1));
}

// The replaced entry is out of the order while the delegate runs; a
// delegate that looks the key up puts it back, and the store after it must
// not link it a second time (that made the entry its own neighbour).
TEST_F(LRUCacheTest, ADelegateLookingUpTheReplacedKeyLeavesTheOrderSound) {
  struct LookingUp : QVTLRUCacheDelegate {
    void cache(QVTLRUCache* c, const std::string& key, const Ref<Object>&) override { c->objectForKey(key); }
  } lookingUp;
  // Declared after the delegate, so the cache is destroyed first and its delegate pointer stays
  // valid for its whole life.
  auto c = make(3);
  c->setDelegate(&lookingUp);
  c->setObject(item(1), "a");
  c->setObject(item(2), "b");
  c->setObject(item(9), "a");
  ASSERT_EQ(c->integrityCheck(), 0);  // a broken order would not end a walk of it
  EXPECT_EQ(c->allKeys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(valueOf(c->findObjectForKey("a")), 9);
}

TEST_F(LRUCacheTest, LookupPromotesButFindDoesNot) {
  for (bool promote : {true, false}) {
    SCOPED_TRACE(promote);
    auto c = make(2);
    c->setObject(item(1), "a");
    c->setObject(item(2), "b");
    if (promote) {
      EXPECT_EQ(valueOf(c->objectForKey("a")), 1);
    } else {
      EXPECT_EQ(valueOf(c->findObjectForKey("a")), 1);
    }
    // The cache is full with "a" older than "b". A promoting lookup makes the order b, a, so "c"
    // pushes out "b"; otherwise it pushes out "a". Hence "a" survives exactly when promote is
    // true.
    c->setObject(item(3), "c");
    EXPECT_EQ(c->findObjectForKey("a") != nullptr, promote);
    EXPECT_EQ(c->integrityCheck(), 0);
  }
}

TEST_F(LRUCacheTest, CountersAndHitRatio) {
  auto c = make(4);
  // With no lookups yet the ratio is defined as 0, not the result of 0 / 0.
  EXPECT_EQ(c->hitRatio(), 0.0f);
  c->setObject(item(1), "a");
  c->objectForKey("a");
  c->objectForKey("a");
  c->findObjectForKey("a");
  c->findObjectForKey("zz");
  // Both kinds of lookup count: two by objectForKey and one by findObjectForKey make 3 hits, and
  // "zz" is the one miss, so the ratio is 3 / 4.
  EXPECT_EQ(c->hitCounter(), 3u);
  EXPECT_EQ(c->missCounter(), 1u);
  EXPECT_FLOAT_EQ(c->hitRatio(), 0.75f);
  c->resetCounters();
  EXPECT_EQ(c->hitCounter() + c->missCounter() + c->ejectCounter(), 0u);
}

TEST_F(LRUCacheTest, RemovalAtEndsAndRemoveAll) {
  auto c = make(5);
  for (int i = 0; i < 4; ++i) c->setObject(item(i), std::string(1, char('a' + i)));
  int client = 0;
  c->reserveSet({"a", "c"}, &client);
  EXPECT_EQ(valueOf(c->removeOldestObject()), 0);  // reserved, removed all the same
  EXPECT_EQ(valueOf(c->removeYoungestObject()), 3);
  EXPECT_EQ(c->removeObjectForKey("zz"), nullptr);
  c->setObject(item(7), "e");
  // The removals took "a" and "d", leaving b, c, e. Only "c" is reserved, so "b" and "e" go.
  c->removeAllUnreservedObjects();
  EXPECT_EQ(c->allKeys(), std::vector<std::string>{"c"});
  c->removeAllObjects();
  EXPECT_EQ(c->count(), 0u);
  EXPECT_FALSE(c->reservations()->isReserved("c"));
  EXPECT_EQ(c->integrityCheck(), 0);
  EXPECT_EQ(c->removeOldestObject(), nullptr);
}

TEST_F(LRUCacheTest, RandomOperationsKeepStructureConsistent) {
  auto c = make(8);
  // The fixed seed repeats the same run, so a failing step can be reproduced. Unsigned arithmetic
  // wraps by definition, and the result leaves out the low 16 bits, which have short periods in
  // such a generator.
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  int clients[3];
  for (int step = 0; step < 5000; ++step) {
    // Sixteen possible keys against a maximum of eight keep evictions and replacements frequent.
    std::string key(1, char('a' + next() % 16));
    switch (next() % 7) {
      case 0: case 1: c->setObject(item(step), key); break;
      case 2: c->objectForKey(key); break;
      case 3: c->removeObjectForKey(key); break;
      case 4: c->reserveSet({key, std::string(1, char('a' + next() % 16))}, &clients[next() % 3]); break;
      case 5: c->cancelReservationForClient(&clients[next() % 3]); break;
      // The extra draw makes this rare, about one step in 350, so the cache has time to fill
      // between clearings.
      case 6: if (next() % 50 == 0) c->removeAllUnreservedObjects(); break;
    }
    ASSERT_EQ(c->integrityCheck(), 0) << "after step " << step;
  }
}

TEST_F(LRUCacheTest, EnumerationVisitsOldestToYoungestAndCatchesMutation) {
  auto c = make(4);
  c->setObject(item(1), "a");
  c->setObject(item(2), "b");
  std::vector<std::string> seen;
  c->enumerateKeys([&](const std::string& k) { seen.push_back(k); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The death test runs its statement in a child process, so this cache is unchanged. Looking up
  // "a", the oldest key, moves it and so alters the order being walked.
  EXPECT_DEATH(c->enumerateKeys([&](const std::string&) { c->objectForKey("a"); }), "check failed");
}

TEST(ReservationsTest, IndexesOfReservedItems) {
  Ref<QVTReservations> r(new QVTReservations);
  EXPECT_FALSE(r->isReserved("x"));
  int a = 0, b = 0;
  r->reserveSet({"x"}, &a);
  r->reserveSet({"y", "z"}, &b);
  // The result holds positions in the given array, not keys: "y" is at 1 and "x" at 2, whichever
  // client reserved them.
  EXPECT_EQ(r->indexesOfReservedItemsForArray({"q", "y", "x", "w"}), (std::vector<std::size_t>{1, 2}));
  r->reserveSet({"w"}, &a);  // a client's new set replaces its old one
  EXPECT_FALSE(r->isReserved("x"));
  EXPECT_TRUE(r->isReserved("w"));
}

}  // namespace

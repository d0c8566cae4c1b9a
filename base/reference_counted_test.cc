/*
 * Checks the count through a subclass whose destructor adds to a counter kept outside the object,
 * so destruction can still be observed once the memory is gone. One test walks the count from 1 to
 * 2 and back down on a single thread; the other lets owners on several threads race to release.
 */
#include "base/reference_counted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Counted : qvtcore::base::ReferenceCounted {
  explicit Counted(std::atomic<int>* destroyed) : destroyed(destroyed) {}
  ~Counted() override { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

TEST(ReferenceCounted, LastUnrefDestroysOnce) {
  std::atomic<int> destroyed{0};
  auto* object = new Counted(&destroyed);
  EXPECT_TRUE(object->RefIsUnique());
  object->Ref();
  EXPECT_FALSE(object->RefIsUnique());
  EXPECT_FALSE(object->Unref());
  EXPECT_TRUE(object->RefIsUnique());
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_TRUE(object->Unref());
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCounted, OwnersOnManyThreadsDestroyExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<int> destroyers{0};
    auto* object = new Counted(&destroyed);
    constexpr int kOwners = 4;
    // The creator already holds one reference, so starting at 1 adds three more: a count of 4 for
    // four Unref calls.
    for (int i = 1; i < kOwners; ++i) object->Ref();
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwners; ++i) {
      owners.emplace_back([&] {
        if (object->Unref()) destroyers.fetch_add(1);
      });
    }
    for (std::thread& t : owners) t.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(destroyers.load(), 1);
  }
}

}  // namespace

// The per-thread cache of small blocks: reuse, its bound, and blocks that
// cross threads.

#include "protobuf/runtime/small_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using pb_detail::allocateSmallBlock;
using pb_detail::cachedSmallBlockBytes;
using pb_detail::freeSmallBlock;

TEST(SmallBlocksTest, AFreedBlockServesTheNextRequestOfItsSizeOnTheSameThread) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "sanitizer builds cache nothing";
  // Earlier work on this thread may have left blocks of this size cached:
  // count from after the allocation.
  void* a = allocateSmallBlock(100);
  std::memset(a, 0xAB, 100);
  const std::size_t held = cachedSmallBlockBytes();
  freeSmallBlock(a);
  EXPECT_GT(cachedSmallBlockBytes(), held);
  void* b = allocateSmallBlock(97);  // the same size class
  EXPECT_EQ(b, a);
  EXPECT_EQ(cachedSmallBlockBytes(), held);
  freeSmallBlock(b);

  // Large blocks go straight back to malloc.
  const std::size_t cached = cachedSmallBlockBytes();
  freeSmallBlock(allocateSmallBlock(pb_detail::kSmallBlockLimit * 4));
  EXPECT_EQ(cachedSmallBlockBytes(), cached);
  freeSmallBlock(nullptr);
}

// What the cache says it holds is subtracted from the allocator's statistics
// to get the memory in use, so both must count a block at the same size.
TEST(SmallBlocksTest, CachedBytesCountEachBlockAsTheAllocatorsStatisticsDo) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "sanitizer builds cache nothing";
  // A fresh thread: its arena has no freed blocks yet, and freed blocks in
  // malloc's own caches would count as in use before they are taken.
  std::thread([] {
    std::vector<std::size_t> taken, cached;
    taken.reserve(8);
    cached.reserve(8);
    freeSmallBlock(allocateSmallBlock(8));  // the thread's arena and cache exist from here on
    for (std::size_t size : {1u, 24u, 25u, 100u, 500u}) {
      const std::size_t before = mallinfo2().uordblks;
      void* block = std::malloc(size);
      taken.push_back(mallinfo2().uordblks - before);
      const std::size_t cachedBefore = cachedSmallBlockBytes();
      freeSmallBlock(block);  // kept by the cache: still in use for malloc
      cached.push_back(cachedSmallBlockBytes() - cachedBefore);
    }
    EXPECT_EQ(cached, taken);
  }).join();
}

TEST(SmallBlocksTest, EachThreadKeepsNoMoreThanItsBoundAndAFullCacheMakesRoomForNewWork) {
  std::thread([] {
    auto churn = [](std::size_t size, std::size_t bytes) {
      std::vector<void*> blocks;
      for (std::size_t i = 0; i < bytes / size; ++i) blocks.push_back(allocateSmallBlock(size));
      for (void* b : blocks) freeSmallBlock(b);
      EXPECT_LE(cachedSmallBlockBytes(), pb_detail::kSmallBlockCacheBytes);
    };
    churn(256, 2 * pb_detail::kSmallBlockCacheBytes);
    if (!pb_detail::kSmallBlocksCached) return;
    // Blocks of one size fill the cache; blocks of another size freed later
    // must still find room, or later work would never be cached.
    churn(256, pb_detail::kSmallBlockCacheBytes);
    churn(100, pb_detail::kSmallBlockCacheBytes / 4);
    void* a = allocateSmallBlock(100);
    const std::size_t held = cachedSmallBlockBytes();
    freeSmallBlock(a);
    EXPECT_GT(cachedSmallBlockBytes(), held);
    EXPECT_EQ(allocateSmallBlock(100), a);
    freeSmallBlock(a);
  }).join();
}

// A tree dropped into a cache that already holds earlier work must come back
// block for block when it is made again: a cache that gave everything back
// once full would send part of the tree to malloc, and the next tree would
// get those blocks back in malloc's order.
TEST(SmallBlocksTest, ATreeDroppedIntoACacheHoldingEarlierWorkIsMadeAgainFromItsOwnBlocksInOrder) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "sanitizer builds cache nothing";
  std::thread([] {
    // Room reserved first: a growing list would leave holes in the heap for
    // the blocks to fall into, and a tree laid out all over the heap is not
    // kept (see below).
    std::vector<void*> earlier(pb_detail::kSmallBlockCacheBytes * 3 / 4 / 112);
    constexpr std::size_t kTreeBlocks = 40000;  // about 3 MB
    std::vector<void*> first, second;
    first.reserve(kTreeBlocks);
    second.reserve(kTreeBlocks);
    for (void*& b : earlier) b = allocateSmallBlock(100);
    for (void* b : earlier) freeSmallBlock(b);
    // The tree's blocks, made in order and dropped in the reverse order.
    auto make = [](std::vector<void*>& tree) {
      for (std::size_t i = 0; i < kTreeBlocks; ++i) tree.push_back(allocateSmallBlock(i % 3 ? 70 : 40));
    };
    make(first);
    for (auto b = first.rbegin(); b != first.rend(); ++b) freeSmallBlock(*b);
    make(second);
    std::size_t inPlace = 0;
    for (std::size_t i = 0; i < kTreeBlocks; ++i) inPlace += first[i] == second[i];
    EXPECT_EQ(inPlace, kTreeBlocks);
    for (void* b : second) freeSmallBlock(b);
    EXPECT_LE(cachedSmallBlockBytes(), pb_detail::kSmallBlockCacheBytes);
  }).join();
}

// Blocks that would serve each request far from the one before go back to
// malloc; blocks that lie together stay cached.
TEST(SmallBlocksTest, ACacheServingRequestsAllOverTheHeapGivesItsBlocksBack) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "sanitizer builds cache nothing";
  constexpr std::size_t kCached = 400;
  // In a fresh thread: kCached blocks cached, each made `every` blocks after
  // the one before (the others stay in use meanwhile); answers how many
  // bytes the cache held before and after half of them were asked for again.
  auto cachedBeforeAndAfterTakingHalf = [](std::size_t every) {
    std::pair<std::size_t, std::size_t> held;
    std::thread([&] {
      std::vector<void*> blocks(kCached * every), taken;
      taken.reserve(kCached);
      for (void*& b : blocks) b = allocateSmallBlock(100);
      const std::size_t before = cachedSmallBlockBytes();
      for (std::size_t i = 0; i < blocks.size(); i += every) freeSmallBlock(std::exchange(blocks[i], nullptr));
      held.first = cachedSmallBlockBytes() - before;
      for (std::size_t i = 0; i < kCached / 2; ++i) taken.push_back(allocateSmallBlock(100));
      held.second = cachedSmallBlockBytes() - before;
      for (void* b : taken) std::free(b);
      for (void* b : blocks) std::free(b);
    }).join();
    return held;
  };
  const auto together = cachedBeforeAndAfterTakingHalf(1);
  EXPECT_GE(together.first, kCached * 112);
  EXPECT_GE(together.second, together.first / 2);
  // 1,000 blocks of 112 bytes apart.
  const auto apart = cachedBeforeAndAfterTakingHalf(1000);
  EXPECT_GE(apart.first, kCached * 112);
  EXPECT_EQ(apart.second, 0u);
}

TEST(SmallBlocksTest, BlocksMadeOnOneThreadMayBeFreedOnAnotherWhichGivesThemBackWhenItEnds) {
  std::vector<void*> blocks;
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t size = static_cast<std::size_t>(16 + i % 400);
    blocks.push_back(allocateSmallBlock(size));
    std::memset(blocks.back(), i & 0xFF, size);
    total += size;
  }
  const std::size_t before = mallinfo2().uordblks;
  std::thread([&] {
    for (void* b : blocks) freeSmallBlock(b);
    freeSmallBlock(allocateSmallBlock(32));
  }).join();
  // Sanitizer builds cache nothing, and their allocators keep no statistics.
  if (pb_detail::kSmallBlocksCached) {
    EXPECT_LT(mallinfo2().uordblks + total / 2, before);
  }
}

}  // namespace

// The per-thread cache of small blocks: reuse, its bound, and blocks that
// cross threads.

#include "protobuf/runtime/small_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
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

// The small-block allocator: blocks that keep their contents, the order a new
// tree is laid out in after earlier work, honest counts, blocks that cross
// threads, and memory going back when the work shrinks.

#include "protobuf/runtime/small_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/pb_objects.h"

namespace {

using pb_detail::allocateSmallBlock;
using pb_detail::freeSmallBlock;
using pb_detail::kSmallBlockLimit;
using pb_detail::smallBlockBytesInUse;

static_assert(alignof(QVTx_PBGeneratedMessage) <= pb_detail::kSmallBlockAlignment);
static_assert(alignof(QVTx_PBMutableArray) <= pb_detail::kSmallBlockAlignment);
static_assert(alignof(PBStringObject) <= pb_detail::kSmallBlockAlignment);
static_assert(alignof(PBDataObject) <= pb_detail::kSmallBlockAlignment);

struct Block {
  std::uint8_t* at;
  std::size_t size;
  std::uint8_t fill;
};

void fillBlock(const Block& b) { std::memset(b.at, b.fill, b.size); }
bool keptItsFill(const Block& b) {
  return std::all_of(b.at, b.at + b.size, [&](std::uint8_t byte) { return byte == b.fill; });
}

TEST(SmallBlocksTest, BlocksOfEverySizeKeepTheirContentsThroughFreesAndMovesInAnyOrder) {
  std::mt19937 random(7);
  std::vector<Block> live;
  for (int round = 0; round < 40000; ++round) {
    const unsigned pick = random() % 8;
    if (live.empty() || pick < 4) {
      // Every small size, the limit's neighbours and a few larger ones.
      const std::size_t size = pick == 0 ? kSmallBlockLimit + random() % 3 - 1 : random() % (kSmallBlockLimit + 40);
      Block b{static_cast<std::uint8_t*>(allocateSmallBlock(size)), size, static_cast<std::uint8_t>(round)};
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.at) % pb_detail::kSmallBlockAlignment, 0u);
      fillBlock(b);
      live.push_back(b);
      continue;
    }
    const std::size_t i = random() % live.size();
    ASSERT_TRUE(keptItsFill(live[i])) << "a block of " << live[i].size << " bytes was overwritten";
    if (pick < 6) {
      // Grown, shrunk or moved past the limit, keeping what it held.
      const std::size_t size = random() % (2 * kSmallBlockLimit);
      void* moved = pb_detail::tryReallocateSmallBlock(live[i].at, size);
      ASSERT_NE(moved, nullptr);
      Block b{static_cast<std::uint8_t*>(moved), std::min(size, live[i].size), live[i].fill};
      ASSERT_TRUE(keptItsFill(b));
      b.size = size;
      b.fill = static_cast<std::uint8_t>(round);
      fillBlock(b);
      live[i] = b;
    } else {
      freeSmallBlock(live[i].at);
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const Block& b : live) {
    ASSERT_TRUE(keptItsFill(b));
    freeSmallBlock(b.at);
  }
  freeSmallBlock(nullptr);
}

TEST(SmallBlocksTest, ATreeMadeAfterEarlierWorkWasDroppedIsLaidOutInTheOrderItIsMade) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "this build takes every block from malloc";
  // Earlier work of mixed sizes, dropped in an order unlike the one it was
  // made in: a cache of freed blocks would hand the new work these blocks in
  // that order.
  std::mt19937 random(11);
  std::vector<void*> earlier;
  for (int i = 0; i < 30000; ++i) earlier.push_back(allocateSmallBlock(72 + 8 * (random() % 3)));
  std::shuffle(earlier.begin(), earlier.end(), random);
  for (void* b : earlier) freeSmallBlock(b);

  constexpr std::size_t kSize = 80;
  constexpr int kBlocks = 10000;
  std::vector<std::uintptr_t> tree;
  for (int i = 0; i < kBlocks; ++i) tree.push_back(reinterpret_cast<std::uintptr_t>(allocateSmallBlock(kSize)));
  int outOfOrder = 0;
  for (int i = 1; i < kBlocks; ++i) outOfOrder += tree[i] != tree[i - 1] + kSize;
  // A new chunk now and then, and what other work left in use around holes.
  EXPECT_LT(outOfOrder, kBlocks / 10);
  for (std::uintptr_t b : tree) freeSmallBlock(reinterpret_cast<void*>(b));
}

// Where earlier work still holds some blocks, the new work takes the freed
// ones around them, and takes them in address order, not in the order they
// were freed.
TEST(SmallBlocksTest, FreedBlocksAmongBlocksStillInUseAreHandedOutInAddressOrder) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "this build takes every block from malloc";
  std::thread([] {
    constexpr std::size_t kSize = 80;
    std::mt19937 random(13);
    std::vector<void*> earlier, kept;
    for (int i = 0; i < 4000; ++i) earlier.push_back(allocateSmallBlock(kSize));
    for (std::size_t i = 0; i < earlier.size(); i += 10) kept.push_back(earlier[i]);
    std::vector<void*> freed;
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      if (i % 10) freed.push_back(earlier[i]);
    }
    std::shuffle(freed.begin(), freed.end(), random);
    for (void* b : freed) freeSmallBlock(b);

    std::vector<std::uintptr_t> tree;
    for (std::size_t i = 0; i < freed.size(); ++i) {
      tree.push_back(reinterpret_cast<std::uintptr_t>(allocateSmallBlock(kSize)));
    }
    int backwards = 0;  // a new chunk now and then may lie below the last
    for (std::size_t i = 1; i < tree.size(); ++i) backwards += tree[i] < tree[i - 1];
    EXPECT_LT(backwards, static_cast<int>(tree.size() / 50));
    for (std::uintptr_t b : tree) freeSmallBlock(reinterpret_cast<void*>(b));
    for (void* b : kept) freeSmallBlock(b);
  }).join();
}

TEST(SmallBlocksTest, BlocksInUseAreCountedAtTheirBlockSizes) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "this build takes every block from malloc";
  const std::size_t base = smallBlockBytesInUse();
  const struct {
    std::size_t size, counted;
  } cases[] = {
      {0, 8}, {1, 8}, {8, 8}, {9, 16}, {100, 104}, {kSmallBlockLimit, kSmallBlockLimit}, {kSmallBlockLimit + 1, 0}};
  for (const auto& c : cases) {
    void* b = allocateSmallBlock(c.size);
    EXPECT_EQ(smallBlockBytesInUse(), base + c.counted) << c.size << " bytes";
    freeSmallBlock(b);
    EXPECT_EQ(smallBlockBytesInUse(), base) << c.size << " bytes";
  }
}

TEST(SmallBlocksTest, BlocksCrossingThreadsAreTakenBackWhileTheirMakersRunAndAfterTheyEnd) {
  // Each thread makes blocks and hands them to the next one, which checks
  // and frees them; half the threads end before their last blocks are freed.
  constexpr int kThreads = 4;
  constexpr int kBlocksEach = 20000;
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Block> blocks;
    bool closed = false;
  } boxes[kThreads];
  std::vector<Block> leftOver[kThreads];
  const std::size_t base = smallBlockBytesInUse();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Mailbox& out = boxes[(t + 1) % kThreads];
      Mailbox& in = boxes[t];
      std::mt19937 random(t);
      for (int i = 0; i < kBlocksEach; ++i) {
        const std::size_t size = random() % kSmallBlockLimit;
        Block b{static_cast<std::uint8_t*>(allocateSmallBlock(size)), size, static_cast<std::uint8_t>(i + t)};
        fillBlock(b);
        {
          std::lock_guard<std::mutex> lock(out.mutex);
          out.blocks.push_back(b);
        }
        out.ready.notify_one();
        std::deque<Block> got;
        {
          std::lock_guard<std::mutex> lock(in.mutex);
          got.swap(in.blocks);
        }
        for (const Block& g : got) {
          EXPECT_TRUE(keptItsFill(g));
          freeSmallBlock(g.at);
        }
      }
      {
        std::lock_guard<std::mutex> lock(out.mutex);
        out.closed = true;
      }
      out.ready.notify_one();
      if (t % 2) return;  // the rest of its mail is freed after it ended
      std::unique_lock<std::mutex> lock(in.mutex);
      in.ready.wait(lock, [&] { return in.closed; });
      for (const Block& g : in.blocks) freeSmallBlock(g.at);
      in.blocks.clear();
    });
  }
  for (std::thread& t : threads) t.join();
  for (Mailbox& box : boxes) {
    for (const Block& b : box.blocks) {
      EXPECT_TRUE(keptItsFill(b));
      freeSmallBlock(b.at);
    }
  }
  EXPECT_EQ(smallBlockBytesInUse(), base);
  // A new thread takes over an ended one's chunks and works as any other.
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(allocateSmallBlock(48));
    for (void* b : blocks) freeSmallBlock(b);
  }).join();
  EXPECT_EQ(smallBlockBytesInUse(), base);
}

TEST(SmallBlocksTest, EmptyChunksPastTheKeptBoundGoBackToTheSystem) {
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "this build takes every block from malloc";
  const std::size_t before = pb_detail::smallBlockBytesKept();
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::size_t bytes = 0; bytes < 3 * pb_detail::kSmallBlockKeptBytes; bytes += 64)
      blocks.push_back(allocateSmallBlock(64));
    for (void* b : blocks) freeSmallBlock(b);
    EXPECT_LE(pb_detail::smallBlockBytesKept(), before + pb_detail::kSmallBlockKeptBytes);
  }).join();
  // And an ended thread keeps none.
  EXPECT_LE(pb_detail::smallBlockBytesKept(), before);
}

}  // namespace

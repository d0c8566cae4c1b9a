/*
 * Drives the blocking byte source and the reply object by hand, with the test thread or a helper
 * thread in the fetcher's place and no network. The provider tests add chunks on one side, read
 * through JavaDataInput on the other, and check the values read or the console line of a read that
 * cannot be filled. The reply test passes chunks and the end of the transfer straight to the
 * reply, then reads its provider. Threads are joined before the final checks.
 */
#include "server/streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/console_capture.h"
#include "transport/session_fetcher.h"

namespace {

using qvtcore::utils::DataInputProvider;
using qvtcore::utils::JavaDataInput;

platform::Bytes bytes(std::initializer_list<std::uint8_t> list) {
  std::vector<std::uint8_t> v(list);
  return platform::Bytes(v.data(), v.size());
}

TEST(ZOMADataInputProviderTest, AReadThatSpansTwoChunksWaitsForTheSecond) {
  ZOMADataInputProvider provider;
  JavaDataInput input(&provider);
  provider.AddData(bytes({0x00, 0x18, 0x12, 0x34}));
  // 0x00 0x18 read big-endian is 24; that leaves 0x12 0x34 as the first two bytes of the long.
  EXPECT_EQ(input.ReadUnsignedShort(), 24);
  std::atomic<bool> done{false};
  std::int64_t value = 0;
  std::thread reader([&] {
    value = input.ReadLong();  // two bytes here, six still to come
    done = true;
  });
  // A reader that waits correctly cannot fail here however slow the machine is, because the
  // missing six bytes are added only after the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  provider.AddData(bytes({0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}));
  reader.join();
  EXPECT_EQ(value, 0x123456789abcdef0);
  // An empty buffer is not the end while more chunks may come; DoneAdding makes it one. The ten
  // bytes consumed are two for the short and eight for the long.
  EXPECT_FALSE(provider.IsAtEnd());
  provider.DoneAdding();
  EXPECT_TRUE(provider.IsAtEnd());
  EXPECT_EQ(provider.BytesConsumed(), 10u);
}

TEST(ZOMADataInputProviderTest, AFailedFetchFailsTheNextShortReadEvenWithBytesBuffered) {
  testing_support::ConsoleCapture console;
  struct Case {
    const char* name;
    bool error;
    const char* line;
  } cases[] = {
      {"the transfer failed", true, "Needed 8 bytes, only 0 left"},
      {"the reply ended early", false, "Needed 8 bytes, only 3 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    ZOMADataInputProvider provider;
    JavaDataInput input(&provider);
    provider.AddData(bytes({1, 2, 3}));
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The error has to be set before DoneAdding, or the waiting reader could wake to a plain
      // early end and print 3 left instead of 0.
      if (c.error) provider.SetError();
      provider.DoneAdding();
    });
    EXPECT_THROW(input.ReadLong(), DataInputProvider::NotEnoughDataException);
    ender.join();
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
  }
}

TEST(ZOMADataInputProviderTest, HoldsABoundedWindowYetLetsALargerReadThrough) {
  ZOMADataInputProvider provider(/*window=*/1024);
  JavaDataInput input(&provider);
  const std::vector<std::uint8_t> chunk(512, 7);
  std::atomic<int> added{0};
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) {  // 32 KiB through a 1 KiB window
      provider.AddData(platform::Bytes(chunk.data(), chunk.size()));
      ++added;
    }
    provider.DoneAdding();
  });
  // The writer runs ahead only by the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Two chunks of 512 fill the window of 1024 and the third waits inside AddData, so 2 is expected
  // and 3 leaves slack.
  EXPECT_LE(added.load(), 3);
  EXPECT_LE(provider.BytesLeft(), 1024u + 512u);
  // A read larger than the window still completes: the writer is let in.
  const platform::Bytes big = input.ReadDataOfLength(4096);
  EXPECT_EQ(big.size(), 4096u);
  std::size_t total = big.size();
  // The 32768 bytes less the 4096 already read take 56 skips of 512, which empties the stream
  // exactly.
  while (total < 64u * 512u) {
    provider.SkipBytes(512);
    total += 512;
    EXPECT_LE(provider.BytesLeft(), 4096u + 512u);
  }
  writer.join();
  EXPECT_TRUE(provider.IsAtEnd());
}

TEST(ZOMADataInputProviderTest, ChunksAfterTheReaderFinishedAreDropped) {
  ZOMADataInputProvider provider(/*window=*/16);
  provider.AddData(bytes({1, 2, 3}));
  // The three unread bytes count as gone too: the 0 expected below covers them and the 65536 added
  // later.
  provider.ReaderFinished();
  const std::vector<std::uint8_t> big(1 << 16, 1);
  provider.AddData(platform::Bytes(big.data(), big.size()));  // would block on the window otherwise
  EXPECT_EQ(provider.BytesLeft(), 0u);
}

}  // namespace

namespace {

TEST(QVTZOMAStreamingReplyTest, ABodyRestartAfterTheReaderBeganFailsTheTransfer) {
  testing_support::ConsoleCapture console;
  struct Case {
    const char* name;
    bool restartAfterData;
    const char* line;
  } cases[] = {
      {"restart after data", true, "Needed 8 bytes, only 0 left"},
      {"restart before any data", false, "Needed 8 bytes, only 4 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    auto reply = QVTZOMAStreamingReply::initWithDispatchGroup(platform::DispatchGroup::create(), nullptr);
    if (!c.restartAfterData) reply->accumulateFetchedData(std::nullopt);  // nothing read yet: ignored
    reply->accumulateFetchedData(bytes({1, 2, 3, 4}));
    // An empty optional reports a body restart. After data it fails the reply, so the four
    // buffered bytes no longer count and the line says 0 left.
    if (c.restartAfterData) reply->accumulateFetchedData(std::nullopt);
    reply->fetchEnded(std::nullopt);
    JavaDataInput input(&reply->provider());
    EXPECT_THROW(input.ReadLong(), DataInputProvider::NotEnoughDataException);
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(reply->dataLength(), 4u);
    // A timeout of 0 means no limit, so this returns only because fetchEnded has already completed
    // the reply.
    EXPECT_TRUE(reply->waitForCompletionWithTimeout(0));
  }
}

}  // namespace

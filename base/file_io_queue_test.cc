/*
 * Drives the file queue through its two public functions and watches the grants it takes through
 * the shared application's list of open background tasks. Blocks capture locals of the test by
 * reference, so each test waits for the queue to drain before those locals go out of scope. The
 * queue is one for the whole process, so a block left running would also hold up the next test.
 */
#include "base/file_io_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/dispatch.h"

namespace {

std::size_t openFileIOTasks() {
  std::size_t n = 0;
  for (const auto& name : platform::Application::shared()->openBackgroundTaskNames()) n += name == "FileIOBlock";
  return n;
}

TEST(FileIOQueueTest, BlocksRunInOrderOneAtATimeAtBackgroundPriority) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false}, onMain{false};
  std::string label;
  for (int i = 0; i < 50; ++i) {
    QVTScheduleFileIOBlock([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another block is
      // still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (platform::isMainThread()) onMain = true;
      std::lock_guard<std::mutex> lock(mutex);
      if (i == 0) label = platform::DispatchQueue::currentLabel();
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onMain);
  EXPECT_EQ(label, "com.quenlo.Vusk.FileIO");
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  // The grant ends inside the queued work, before the group counts it as done, so none can still
  // be open when the wait returns.
  EXPECT_EQ(openFileIOTasks(), 0u);  // every grant ended with its work
}

TEST(FileIOQueueTest, WaitTimesOutWhileABlockRunsAndTruncatesToMilliseconds) {
  // Nothing queued: true at once, whatever the time-out.
  for (double timeout : {0.0, 0.0009, -1.0, 5.0}) EXPECT_TRUE(QVTWaitForFileIOQueueWithTimeout(timeout)) << timeout;

  auto release = platform::DispatchSemaphore::create(0);
  std::atomic<bool> finished{false};
  QVTScheduleFileIOBlock([&] {
    release->wait();
    finished = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QVTWaitForFileIOQueueWithTimeout(0.0009));  // 0 ms: no wait at all
  EXPECT_FALSE(QVTWaitForFileIOQueueWithTimeout(0.02));
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_FALSE(finished);

  // Expiry ends the grant; the work goes on and finishes, and does not end
  // the task a second time (a new task keeps its grant).
  EXPECT_EQ(openFileIOTasks(), 1u);
  EXPECT_GE(platform::Application::shared()->expireBackgroundTasks(), 1u);
  EXPECT_EQ(openFileIOTasks(), 0u);
  auto other = platform::Application::shared()->beginBackgroundTask("Other", nullptr);
  release->signal();
  EXPECT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  EXPECT_TRUE(finished);
  auto names = platform::Application::shared()->openBackgroundTaskNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Other"), 1);
  platform::Application::shared()->endBackgroundTask(other);
}

TEST(FileIOQueueTest, AWaitFromInsideABlockWaitsForItself) {
  // -1 is neither answer, so a block that never ran would show.
  std::atomic<int> answer{-1};
  QVTScheduleFileIOBlock([&] { answer = QVTWaitForFileIOQueueWithTimeout(0.01) ? 1 : 0; });
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  EXPECT_EQ(answer, 0);
}

}  // namespace

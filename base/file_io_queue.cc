#include "base/file_io_queue.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/application.h"
#include "platform/check.h"
#include "platform/dispatch.h"

namespace {

platform::DispatchQueue* fileIOQueue() {
  static platform::DispatchQueue* queue =
      platform::DispatchQueue::serial("com.quenlo.Vusk.FileIO", platform::QueuePriority::Background).leak();
  return queue;
}

platform::DispatchGroup* fileIOGroup() {
  static platform::DispatchGroup* group = platform::DispatchGroup::create().leak();
  return group;
}

// One per queued block, shared by the work and the grant's expiration
// handler; whichever comes first ends the task, the other finds it ended.
struct Grant {
  std::atomic<platform::BackgroundTaskIdentifier> identifier{platform::kInvalidBackgroundTask};

  void end() {
    platform::BackgroundTaskIdentifier taken = identifier.exchange(platform::kInvalidBackgroundTask);
    if (taken != platform::kInvalidBackgroundTask) platform::Application::shared()->endBackgroundTask(taken);
  }
};

}  // namespace

void QVTScheduleFileIOBlock(std::function<void()> block) {
  PLATFORM_CHECK(block != nullptr);
  auto grant = std::make_shared<Grant>();
  platform::BackgroundTaskIdentifier identifier =
      platform::Application::shared()->beginBackgroundTask("FileIOBlock", [grant] { grant->end(); });
  // A handler that ran before this store found nothing to end; the task is
  // then ended by the work as usual.
  grant->identifier.store(identifier);
  platform::Ref<platform::DispatchGroup> group(fileIOGroup());
  fileIOQueue()->async(group, [grant, block = std::move(block)] {
    block();
    grant->end();
  });
}

bool QVTWaitForFileIOQueueWithTimeout(double timeout) {
  double millis = std::trunc(timeout * 1000.0);
  if (std::isnan(millis) || millis < 0) millis = 0;
  // Beyond what a 64-bit count of milliseconds holds: no limit.
  if (millis >= 9.2e18) return fileIOGroup()->wait(-1);
  return fileIOGroup()->wait(millis / 1000.0);
}

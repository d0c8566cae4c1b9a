// Test-block simulation of a fetch. Until the simulated callbacks exist, a
// test block only decides to let the real request run.

#include "transport/session_fetcher.h"

void QVTx_PLWSessionFetcher::simulateFetchForTestBlock() {
  platform::Ref<QVTx_PLWSessionFetcher> self(this);
  TestBlock block = testBlock();
  auto passThrough = [self] {
    platform::Ref<platform::URLSessionTask> task;
    {
      std::lock_guard<std::recursive_mutex> lock(self->lock());
      self->testBlock_ = nullptr;
      self->isUsingTestBlock_ = false;
      task = self->sessionTask_;
    }
    if (task) task->resume();
  };
  if (!block) {
    passThrough();
    return;
  }
  block(this, [passThrough](platform::Ref<platform::HTTPURLResponse>, std::optional<platform::Bytes>,
                            std::optional<platform::Error>) { passThrough(); });
}

#pragma once

// Pumping the main run loop from a test's own thread (the process's main
// thread), where main-queue completions arrive. Every wait is bounded in
// real time, so a frozen test clock cannot park a test.
//
//   EXPECT_TRUE(testing_support::pumpMainUntil([&] { return outcome.calls == 1; }));
//   EXPECT_TRUE(testing_support::drainMainQueue());  // nothing else is pending

#include <functional>
#include <memory>

#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace testing_support {

// Runs the main run loop until `condition` holds; false when `seconds` of
// real time passed first.
inline bool pumpMainUntil(const std::function<bool()>& condition, double seconds = 10.0) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

// Runs the main queue until every block posted to it before this call has
// run, so that "nothing else arrives" can be asserted; false on time-out.
inline bool drainMainQueue(double seconds = 10.0) {
  auto done = std::make_shared<bool>(false);
  platform::DispatchQueue::main()->async([done] { *done = true; });
  return pumpMainUntil([done] { return *done; }, seconds);
}

}  // namespace testing_support

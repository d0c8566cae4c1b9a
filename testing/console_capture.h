#pragma once

// Collects the console's lines for the life of the object, then puts the
// previous sink back.
//
//   testing_support::ConsoleCapture console;
//   ...
//   EXPECT_EQ(console.lines(), (std::vector<std::string>{"expected line"}));
//
// Threading: lines may arrive from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace testing_support {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    previous_ = platform::setConsoleSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ConsoleCapture() { platform::setConsoleSink(std::move(previous_)); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::ConsoleSink previous_;
};

}  // namespace testing_support

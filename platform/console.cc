#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
ConsoleSink& sinkSlot() {
  static ConsoleSink* sink = new ConsoleSink;
  return *sink;
}

}  // namespace

void consoleWriteLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (ConsoleSink& sink = sinkSlot()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

ConsoleSink setConsoleSink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  ConsoleSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

namespace detail {
[[noreturn]] void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  __builtin_trap();
}
}  // namespace detail

}  // namespace platform

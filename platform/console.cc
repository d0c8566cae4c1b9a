/*
 * Writes each diagnostic line to a replaceable sink, or to stderr when none is set; writing and
 * replacing take the same mutex, so a replacement returns only after a running call to the old
 * sink ends, while a failed check prints straight to stderr and traps.
 */
#include "platform/console.h"

#include <cstdio>

#include "platform/thread_annotations.h"

namespace platform {
namespace {

struct SinkSlot {
  platform::Mutex mutex;
  ConsoleSink sink PLATFORM_GUARDED_BY(mutex);
};
SinkSlot& sinkSlot() {
  // Allocated once and not deleted, so the console still works while static destructors run.
  static SinkSlot* slot = new SinkSlot;
  return *slot;
}

}  // namespace

void consoleWriteLine(std::string_view line) {
  SinkSlot& slot = sinkSlot();
  platform::MutexLock lock(slot.mutex);
  if (ConsoleSink& sink = slot.sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

ConsoleSink setConsoleSink(ConsoleSink sink) {
  SinkSlot& slot = sinkSlot();
  platform::MutexLock lock(slot.mutex);
  ConsoleSink previous = std::move(slot.sink);
  slot.sink = std::move(sink);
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

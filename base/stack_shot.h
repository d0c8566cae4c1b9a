#pragma once

// A captured call stack, turned into text only when someone asks.
//
// Capturing is cheap (return addresses only); symbolizing is done once, on
// the first call of backtraceSymbols() or description(), and kept.
//
//   auto shot = QVTx_WBLQStackShot::create();   // here, on this thread
//   ...
//   QVTCLog("%s", shot->description().c_str()); // later, anywhere
//
// Frames have names only for symbols the dynamic linker can see: functions of
// the shared libraries, and of an executable linked with -rdynamic.
//
// Threading: create() captures the calling thread's stack. A shot may be
// shared between threads; its symbols are made once under its lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

class QVTx_WBLQStackShot : public platform::Object {
  PLATFORM_OBJECT(QVTx_WBLQStackShot, platform::Object)

 public:
  static constexpr int kMaxFrames = 128;

  // Captures up to 128 return addresses of the calling thread, innermost
  // first.
  static platform::Ref<QVTx_WBLQStackShot> create();

  std::int32_t frameCount() const { return frameCount_; }
  // One line per captured frame, in capture order; "Failed to get stack." or
  // "Failed to get symbols." alone when there is nothing to show.
  std::vector<std::string> backtraceSymbols() const;
  // The symbol lines joined with "\n".
  std::string description() const override;

 private:
  QVTx_WBLQStackShot();

  std::array<void*, kMaxFrames> callstack_{};
  std::int32_t frameCount_ = 0;
  mutable platform::Mutex mutex_;
  mutable std::optional<std::vector<std::string>> backtraceSymbols_ PLATFORM_GUARDED_BY(mutex_);
};

#include "base/stack_shot.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "platform/utf.h"

PLATFORM_DEFINE_CLASS(QVTx_WBLQStackShot, platform::Object)

namespace {

// The first backtrace() of a process loads libgcc_s (which allocates and takes
// the loader's lock); doing it at load time keeps that out of whatever code
// first takes a stack shot, which may be a crash or memory-pressure path.
[[maybe_unused]] const int kBacktraceWarmedUp = [] {
  void* frame[1];
  return backtrace(frame, 1);
}();

}  // namespace

platform::Ref<QVTx_WBLQStackShot> QVTx_WBLQStackShot::create() { return platform::Ref<QVTx_WBLQStackShot>(new QVTx_WBLQStackShot()); }

QVTx_WBLQStackShot::QVTx_WBLQStackShot() { frameCount_ = backtrace(callstack_.data(), kMaxFrames); }

std::vector<std::string> QVTx_WBLQStackShot::backtraceSymbols() const {
  platform::MutexLock lock(mutex_);
  if (backtraceSymbols_) return *backtraceSymbols_;
  std::vector<std::string> lines;
  if (frameCount_ < 1) {
    lines.push_back("Failed to get stack.");
  } else if (char** symbols = backtrace_symbols(callstack_.data(), frameCount_); !symbols) {
    lines.push_back("Failed to get symbols.");
  } else {
    lines.reserve(static_cast<std::size_t>(frameCount_));
    for (int i = 0; i < frameCount_; ++i) {
      if (symbols[i] && platform::isValidUTF8(symbols[i])) {
        lines.emplace_back(symbols[i]);
      } else {
        char text[64];
        std::snprintf(text, sizeof text, "<< %p >>", callstack_[static_cast<std::size_t>(i)]);
        lines.emplace_back(text);
      }
    }
    std::free(symbols);
  }
  backtraceSymbols_ = std::move(lines);
  return *backtraceSymbols_;
}

std::string QVTx_WBLQStackShot::description() const {
  const std::vector<std::string> lines = backtraceSymbols();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

/*
 * Turns failures and developer messages into single console lines, and decides once per process
 * whether that process runs under test. The variadic report functions each open a va_list and hand
 * it to reportV, which asks for the test state, builds the text and answers that state.
 * Verification follows its report with a trap. Developer messages take another path: the handler
 * is copied out of a mutex-guarded slot, called with the mutex free, and the console gets what it
 * does not take. Class errors carry the class's name in their domain, which is how they are
 * recognised later.
 */
#include "base/diagnostics.h"

#include <cstdarg>
#include <cstdlib>
#include <utility>

#include "base/device_facts.h"
#include "platform/console.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"
#include "platform/utf.h"

namespace {

const char* orNull(const char* text) { return text ? text : "(null)"; }

// Reads `args` at most once, and not at all when the report is suppressed or `format` is null. The
// caller still owns the list and must end it.
bool reportV(bool suppressWhenTesting, const char* function, const char* file, long line, const char* condition,
             const char* format, va_list args) {
  const bool testing = QVTx_WBLQIsTesting();
  if (testing && suppressWhenTesting) return true;
  const std::string message = format ? platform::stringWithObjectFormatV(format, args) : std::string();
  std::string text;
  // Without a file, the function and line are dropped even when given. A null condition prints as
  // "(null)" here, whereas with a file it selects the shorter form without "was false".
  if (!file) {
    text = platform::stringWithFormat("(%s) was false: %s", orNull(condition), message.c_str());
  } else if (condition) {
    text = platform::stringWithFormat("%s:%ld: (%s) was false: %s { in function %s }", file, line, condition,
                                      message.c_str(), orNull(function));
  } else {
    text = platform::stringWithFormat("%s:%ld: %s { in function %s }", file, line, message.c_str(), orNull(function));
  }
  platform::consoleWriteLine(text);
  // Tells the test state, not whether a line went out: an ordinary process gets false although the
  // line was printed.
  return testing;
}

// Never destroyed: a message may be logged while the process exits.
struct HandlerSlot {
  platform::Mutex mutex;
  QVTDeveloperMessageTestingHandler handler PLATFORM_GUARDED_BY(mutex);
};
HandlerSlot& handlerSlot() {
  // C++ makes concurrent first calls wait for this initialisation, so all threads share one mutex.
  static HandlerSlot* slot = new HandlerSlot;
  return *slot;
}

std::string classNameText(const platform::ClassInfo* cls) { return cls ? cls->name() : "(null)"; }

}  // namespace

bool QVTReportErrorInternal(bool suppressWhenTesting, const char* function, const char* file, long line,
                            const char* condition, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool result = reportV(suppressWhenTesting, function, file, line, condition, format, args);
  va_end(args);
  return result;
}

bool QVTCReportErrorInternal(bool suppressWhenTesting, const char* function, const char* file, long line,
                             const char* condition, const char* format, ...) {
  // Bytes that do not decode as UTF-8 make no string, and a missing format
  // reports an empty message.
  if (format && !platform::isValidUTF8(format)) format = nullptr;
  // Clearing `format` above does no harm to the list, since reportV reads no arguments when the
  // format is null.
  va_list args;
  va_start(args, format);
  bool result = reportV(suppressWhenTesting, function, file, line, condition, format, args);
  va_end(args);
  return result;
}

bool QVTx_WBLQReportErrorInternal(bool suppressWhenTesting, const char* function, const char* file, long line,
                                  const char* condition, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool result = reportV(suppressWhenTesting, function, file, line, condition, format, args);
  va_end(args);
  return result;
}

bool QVTx_WBLQVerifyConditionInternal(bool condition, bool suppressWhenTesting, const char* function, const char* file,
                                      long line, const char* conditionText, const char* format, ...) {
  if (condition) return true;
  va_list args;
  va_start(args, format);
  // The answer is ignored: the trap below must follow whether or not the line was printed.
  reportV(suppressWhenTesting, function, file, line, conditionText, format, args);
  va_end(args);
  QVTx_WBLQCrashInternal();
}

void QVTCLog(const char* format, ...) {
  if (format && !platform::isValidUTF8(format)) format = nullptr;
  va_list args;
  va_start(args, format);
  // A missing format still writes a line, an empty one.
  std::string line = format ? platform::stringWithObjectFormatV(format, args) : std::string();
  va_end(args);
  platform::consoleWriteLine(line);
}

void QVTCrashInternal() { __builtin_trap(); }
void QVTx_WBLQCrashInternal() { __builtin_trap(); }

void QVTDebugBreakInDebugger() {}
bool QVTDebugBreakInDebuggerTestable() { return QVTx_WBLQIsTesting(); }

bool QVTIsOnQueue(const platform::Ref<platform::DispatchQueue>& queue) {
  const std::string current = platform::DispatchQueue::currentLabel();
  // For a null queue the label is compared with itself, so the answer is true even on a thread
  // outside any queue.
  return current == (queue ? queue->label() : current);
}

void QVTLogDeveloperMessageImpl(const std::string& message) {
  QVTDeveloperMessageTestingHandler handler;
  {
    HandlerSlot& slot = handlerSlot();
    platform::MutexLock lock(slot.mutex);
    // The copy keeps the handler callable after the lock is gone, even if another thread replaces
    // it in the meantime.
    handler = slot.handler;
  }
  // Called outside the guard, so that a handler may log or replace itself.
  if (handler && handler(message)) return;
  platform::consoleWriteLine(message);
}

void QVTLogDeveloperMessageSetTestingHandler(QVTDeveloperMessageTestingHandler handler) {
  QVTDeveloperMessageTestingHandler previous;
  {
    HandlerSlot& slot = handlerSlot();
    platform::MutexLock lock(slot.mutex);
    previous = std::exchange(slot.handler, std::move(handler));
  }
  // `previous` is released here, outside the guard: what it captured may log.
}

bool QVTx_WBLQIsTestbedEnvironment() {
  // The first call fixes the answer, so the variable must be set before anything asks for the test
  // state, a report included.
  static const bool testbed = [] {
    const char* value = std::getenv("WBLQ_IS_TEST_ENVIRONMENT");
    return value && platform::stringBoolValue(value);
  }();
  return testbed;
}

bool QVTx_WBLQIsUnitTesting() {
  static const bool unitTesting = [] {
    const platform::ClassInfo* probe = QVT_NSClassFromString("XCTestProbe");
    if (!probe) return false;
    // An answer that holds no boolean counts as not testing.
    return probe->callClassMethod("isTesting").boolValue().value_or(false);
  }();
  return unitTesting;
}

bool QVTx_WBLQIsTesting() { return QVTx_WBLQIsTestbedEnvironment() || QVTx_WBLQIsUnitTesting(); }

std::string QVTCreateDomainForClass(const platform::ClassInfo* cls) { return "com.quenlo.Vusk." + classNameText(cls); }

platform::Error QVTMakeClassError(const platform::ClassInfo* cls, std::int64_t code, platform::Dictionary userInfo) {
  return platform::Error(QVTCreateDomainForClass(cls), code, std::move(userInfo));
}

bool QVTIsErrorFromClass(const platform::Error& error, const platform::ClassInfo* cls) {
  // An exact text match: an error made for a subclass does not match its base class, and one from
  // QVTx_WBLQMakeClassError does not match either, because its domain lacks "Vusk.".
  return error.domain() == QVTCreateDomainForClass(cls);
}

platform::Error QVTx_WBLQMakeClassError(const platform::ClassInfo* cls, std::int64_t code,
                                        platform::Dictionary userInfo) {
  return platform::Error("com.quenlo." + classNameText(cls), code, std::move(userInfo));
}

bool QVTIsOfflineError(const platform::Error& error) {
  return error.code() == kQVTNetworkConnectionLostErrorCode || error.code() == kQVTNotConnectedToInternetErrorCode;
}

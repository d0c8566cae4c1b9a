#pragma once

// Internal failure reports and developer messages: the library's only output,
// one console line each (platform/console.h), with no levels and no files.
//
// Two families of reports behave alike: the product family
// (QVTReportErrorInternal, QVTCReportErrorInternal) and the shared-client
// family (QVTx_WBLQReportErrorInternal, QVTx_WBLQVerifyConditionInternal).
// A report chosen to be silent under test prints nothing while the process
// runs under test (QVTx_WBLQIsTesting). The library's own call sites pass no
// function, no file and line 0, so their line reads
// "((null)) was false: <message>":
//
//   QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Cannot open %@", path.c_str());
//
// Formats are printf formats in which "%@" takes the `const char*` text of an
// object (platform/format.h); the compiler does not check their arguments.
//
// Developer messages (QVTLogDeveloperMessageImpl) go to the console unless a
// testing handler installed with QVTLogDeveloperMessageSetTestingHandler
// swallows them.
//
// Threading: everything may be called from any thread. The test flags are
// computed once, on first use; the testing handler is guarded, and runs on
// the thread that logs, outside the guard.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/class_info.h"
#include "platform/dispatch.h"
#include "platform/error.h"

// Reports a failure. With no file the line is "(%s) was false: %@" (condition,
// message); with a file and a condition
// "%s:%zd: (%s) was false: %@ { in function %s }"; with a file and no
// condition "%s:%zd: %@ { in function %s }". A missing text prints as
// "(null)", a missing format as the empty message. Answers whether the
// process is under test; prints nothing when it is and `suppressWhenTesting`
// is set.
bool QVTReportErrorInternal(bool suppressWhenTesting, const char* function, const char* file, long line,
                            const char* condition, const char* format, ...);
// The same with the format as raw UTF-8 bytes; a format that is not valid
// UTF-8 counts as missing.
bool QVTCReportErrorInternal(bool suppressWhenTesting, const char* function, const char* file, long line,
                             const char* condition, const char* format, ...);
bool QVTx_WBLQReportErrorInternal(bool suppressWhenTesting, const char* function, const char* file, long line,
                                  const char* condition, const char* format, ...);

// Answers true when `condition` holds; otherwise reports (the report may be
// silent under test) and stops the process.
bool QVTx_WBLQVerifyConditionInternal(bool condition, bool suppressWhenTesting, const char* function, const char* file,
                                      long line, const char* conditionText, const char* format, ...);

// One console line, formatted, with no prefix.
void QVTCLog(const char* format, ...);

// Stop the process at once (a trap), with no message of their own.
[[noreturn]] void QVTCrashInternal();
[[noreturn]] void QVTx_WBLQCrashInternal();

// Does nothing; kept for the SDKs that call it.
void QVTDebugBreakInDebugger();
// Answers QVTx_WBLQIsTesting().
bool QVTDebugBreakInDebuggerTestable();

// True when the label of the queue the caller runs on equals `queue`'s label
// (byte for byte; a thread outside any queue has the label ""). A null queue
// stands for the caller's own queue.
bool QVTIsOnQueue(const platform::Ref<platform::DispatchQueue>& queue);

// Writes `message` as one console line unless the testing handler takes it.
void QVTLogDeveloperMessageImpl(const std::string& message);
// Answers true to swallow the message.
using QVTDeveloperMessageTestingHandler = std::function<bool(const std::string& message)>;
// Replaces the testing handler; an empty handler removes it.
void QVTLogDeveloperMessageSetTestingHandler(QVTDeveloperMessageTestingHandler handler);

// The environment variable WBLQ_IS_TEST_ENVIRONMENT read as a boolean
// (platform::stringBoolValue), once per process; false when it is not set.
bool QVTx_WBLQIsTestbedEnvironment();
// Once per process: the class method "isTesting" of the class "XCTestProbe"
// (looked up with QVT_NSClassFromString), or false when there is no such class.
bool QVTx_WBLQIsUnitTesting();
// The test-bed flag, else the unit-test flag (looked up only then).
bool QVTx_WBLQIsTesting();

// "com.quenlo.Vusk." followed by the class's name.
std::string QVTCreateDomainForClass(const platform::ClassInfo* cls);
platform::Error QVTMakeClassError(const platform::ClassInfo* cls, std::int64_t code,
                                  platform::Dictionary userInfo = {});
// Compares domains only, never codes.
bool QVTIsErrorFromClass(const platform::Error& error, const platform::ClassInfo* cls);
// The shared-client family's domain: "com.quenlo." followed by the class's name.
platform::Error QVTx_WBLQMakeClassError(const platform::ClassInfo* cls, std::int64_t code,
                                        platform::Dictionary userInfo = {});

// The network-connection-lost and not-connected codes, in any domain.
inline constexpr std::int64_t kQVTNetworkConnectionLostErrorCode = -1005;
inline constexpr std::int64_t kQVTNotConnectedToInternetErrorCode = -1009;
bool QVTIsOfflineError(const platform::Error& error);

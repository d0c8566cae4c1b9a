/*
 * Checks the exact console lines, answers and traps of the diagnostics functions, along with their
 * class errors and queue test. Output is captured in this process when it is not under test. Cases
 * that depend on the test flags run in a fresh process, because the flags are computed once and
 * would otherwise keep their first value. Environment variables are set in the parent before such
 * a child starts, and removed afterwards so that they do not reach later tests.
 */
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/format.h"
#include "testing/console_capture.h"
#include "testing/fresh_process.h"

namespace {

using testing_support::ConsoleCapture;
using Lines = std::vector<std::string>;

// This test binary runs outside any test bed unless its caller says so.
struct DiagnosticsTest : ::testing::Test {
  // Skipping here keeps the test body from running. The bodies expect reports to print and to
  // answer false, which holds only when the process is not under test.
  void SetUp() override {
    if (QVTx_WBLQIsTesting()) GTEST_SKIP() << "the process runs as a test bed";
  }
};

using ReportFunction = bool (*)(bool, const char*, const char*, long, const char*, const char*, ...);

// One set of report arguments and the whole line it must give. The variable arguments are not
// listed, because all cases share "a.db" and 3.
struct ReportCase {
  const char* function;
  const char* file;
  long line;
  const char* condition;
  const char* format;
  const char* expected;
};

TEST_F(DiagnosticsTest, EveryReportFamilyWritesOneLineOfTheFormItsArgumentsPick) {
  const ReportCase cases[] = {
      {nullptr, nullptr, 0, nullptr, "Cannot open %@ (%d)", "((null)) was false: Cannot open a.db (3)"},
      {nullptr, nullptr, 0, "x > 0", "Cannot open %@ (%d)", "(x > 0) was false: Cannot open a.db (3)"},
      {"void f()", "f.cc", 12, nullptr, "%@ %d", "f.cc:12: a.db 3 { in function void f() }"},
      {"void f()", "f.cc", -4, "ok", "%@ %d", "f.cc:-4: (ok) was false: a.db 3 { in function void f() }"},
      {nullptr, "f.cc", 7, "ok", "%@", "f.cc:7: (ok) was false: a.db { in function (null) }"},
      {nullptr, nullptr, 0, nullptr, nullptr, "((null)) was false: "},
      {nullptr, nullptr, 0, nullptr, "100%% of %@", "((null)) was false: 100% of a.db"},
  };
  const ReportFunction families[] = {QVTReportErrorInternal, QVTCReportErrorInternal, QVTx_WBLQReportErrorInternal};
  for (ReportFunction report : families) {
    for (const ReportCase& c : cases) {
      // Outside a test `suppress` must change nothing, so both values expect the same line. With
      // seven cases and three functions that makes 42 reports.
      for (bool suppress : {true, false}) {
        // A new capture for each report, so that the comparison also proves that exactly one line
        // was written.
        ConsoleCapture console;
        // Formats that use fewer arguments leave the rest unread, which printf-style calls allow.
        // "100%% of %@" takes only the text, and a null format takes nothing.
        EXPECT_FALSE(report(suppress, c.function, c.file, c.line, c.condition, c.format, "a.db", 3));
        EXPECT_EQ(console.lines(), Lines{c.expected}) << c.expected;
      }
    }
  }
}

TEST_F(DiagnosticsTest, FormatThatIsNotUTF8CountsAsMissingInTheCVariantAndLog) {
  ConsoleCapture console;
  // The byte 0xFF never occurs in UTF-8, and 0xC0 0x80 in the next call is an overlong form of
  // NUL, which UTF-8 forbids. Each time the whole format is dropped, its valid "%@" included.
  QVTCReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "\xff\xfe %@", "x");
  QVTCLog("\xc0\x80%@", "x");
  QVTCLog("%@ has %d rows", "table", 2);
  EXPECT_EQ(console.lines(), (Lines{"((null)) was false: ", "", "table has 2 rows"}));
}

TEST_F(DiagnosticsTest, DeveloperMessagesReachTheConsoleUnlessTheHandlerTakesThem) {
  ConsoleCapture console;
  std::vector<std::string> seen;
  QVTLogDeveloperMessageImpl("before any handler");
  // Holds `seen` by reference, so it must be out of the slot before this test returns. The second
  // handler below replaces it.
  QVTLogDeveloperMessageSetTestingHandler([&](const std::string& m) {
    seen.push_back(m);
    return m.find("swallow") != std::string::npos;
  });
  QVTLogDeveloperMessageImpl("please swallow me");
  // The percent signs must come out unchanged: a developer message is finished text and is not
  // formatted again.
  QVTLogDeveloperMessageImpl("100% printed, %@ kept as given");
  QVTLogDeveloperMessageSetTestingHandler([](const std::string&) { return true; });
  QVTLogDeveloperMessageImpl("replaced handler takes this");
  // A null pointer makes an empty std::function, which the logger tests for before calling.
  QVTLogDeveloperMessageSetTestingHandler(nullptr);
  QVTLogDeveloperMessageImpl("after removal");
  EXPECT_EQ(console.lines(), (Lines{"before any handler", "100% printed, %@ kept as given", "after removal"}));
  EXPECT_EQ(seen, (Lines{"please swallow me", "100% printed, %@ kept as given"}));
}

// Races 2000 messages against 4000 handler changes. How many messages are swallowed depends on
// timing, so the test checks the text of the lines and not their number.
TEST_F(DiagnosticsTest, HandlerMayBeReplacedWhileMessagesFlow) {
  ConsoleCapture console;
  std::thread logger([] {
    for (int i = 0; i < 2000; ++i) QVTLogDeveloperMessageImpl("flowing");
  });
  for (int i = 0; i < 2000; ++i) {
    QVTLogDeveloperMessageSetTestingHandler([](const std::string&) { return true; });
    QVTLogDeveloperMessageSetTestingHandler(nullptr);
  }
  // The logger must finish before the lines are read and before the capture goes out of scope.
  logger.join();
  for (const std::string& line : console.lines()) EXPECT_EQ(line, "flowing");
}

TEST(Queues, OnQueueComparesLabels) {
  platform::Ref<platform::DispatchQueue> tiles = platform::DispatchQueue::serial("com.test.tiles");
  platform::Ref<platform::DispatchQueue> namesake = platform::DispatchQueue::serial("com.test.tiles");
  platform::Ref<platform::DispatchQueue> other = platform::DispatchQueue::serial("com.test.other");
  // Each flag starts as the opposite of what is expected, so a block that did not run would fail
  // the test.
  bool onTiles = false, onNamesake = false, onOther = true, onSelf = false;
  // sync returns after the block has run, which makes it valid to capture the locals by reference
  // and read them below.
  tiles->sync([&] {
    onTiles = QVTIsOnQueue(tiles);
    onNamesake = QVTIsOnQueue(namesake);
    onOther = QVTIsOnQueue(other);
    onSelf = QVTIsOnQueue(nullptr);
  });
  EXPECT_TRUE(onTiles);
  EXPECT_TRUE(onNamesake);
  EXPECT_FALSE(onOther);
  EXPECT_TRUE(onSelf);
  bool nested = false;
  // Inside the inner block the current label is that of `other`, although the block on `tiles` is
  // still waiting around it.
  tiles->sync([&] { other->sync([&] { nested = QVTIsOnQueue(other) && !QVTIsOnQueue(tiles); }); });
  EXPECT_TRUE(nested);
  // `onTiles` is still true from the first block, so the check below passes only if this thread,
  // which is on no queue, overwrites it.
  std::thread outside([&] { onTiles = QVTIsOnQueue(tiles); });
  outside.join();
  EXPECT_FALSE(onTiles);
}

TEST(TestDetection, StringToBoolRuleOfTheTestBedVariable) {
  // The cases fit one rule: skip leading blanks, a sign and zeros, then answer true if the next
  // character is Y, T or a digit from 1 to 9. "+007" reaches the 7, while "0.5" stops at the point
  // and "x1" at the x.
  const std::pair<const char*, bool> cases[] = {
      {"YES", true},  {"yes", true}, {"true", true}, {"T", true},   {"1", true},   {"  Y", true},
      {"+007", true}, {"-1", true},  {"9", true},    {"0", false},  {"no", false}, {"NO", false},
      {"", false},    {"00", false}, {"0.5", false}, {"x1", false}, {"+", false},  {" \t", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(platform::stringBoolValue(text), expected) << text;
}

// Everything under test is decided once per process, so these run in fresh
// processes with the environment set for them.
struct FreshProcessTest : ::testing::Test {
  // Removes the variable instead of restoring an earlier value, so later tests start without it.
  void TearDown() override { unsetenv("WBLQ_IS_TEST_ENVIRONMENT"); }
};

TEST_F(FreshProcessTest, UnderATestBedSuppressedReportsAreSilentAndAllAnswerTrue) {
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "YES", 1);
  // The pattern is anchored at the start, so any output from the silent report would break the
  // match. The first 1 shows that a suppressed report still answers true.
  QVT_EXPECT_IN_FRESH_PROCESS("^\\(\\(null\\)\\) was false: loud\n1 1 1 1\n$", {
    bool silent = QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "silent");
    bool loud = QVTx_WBLQReportErrorInternal(false, nullptr, nullptr, 0, nullptr, "loud");
    std::fprintf(stderr, "%d %d %d %d\n", silent, loud, QVTx_WBLQIsTestbedEnvironment(),
                 QVTDebugBreakInDebuggerTestable());
  });
}

TEST_F(FreshProcessTest, TestBedVariableIsReadWithTheBoolRule) {
  // Being set is not enough: both values must read as false. Each needs its own process because
  // the answer is kept.
  for (const char* value : {"0", "no"}) {
    setenv("WBLQ_IS_TEST_ENVIRONMENT", value, 1);
    QVT_EXPECT_IN_FRESH_PROCESS("^0$", std::fprintf(stderr, "%d", QVTx_WBLQIsTesting()));
  }
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "true", 1);
  QVT_EXPECT_IN_FRESH_PROCESS("^1$", std::fprintf(stderr, "%d", QVTx_WBLQIsTesting()));
}

// The class is defined before the first question about testing, since a lookup that found no class
// would fix the answer at false. The leading 0 needs the environment variable to be unset, which
// shows that the probe alone turns the last flag on.
TEST_F(FreshProcessTest, ProbeClassDecidesUnitTesting) {
  QVT_EXPECT_IN_FRESH_PROCESS("^0 1 1$", {
    const platform::ClassInfo* probe =
        platform::ClassRegistry::shared().defineClass("XCTestProbe", platform::Object::staticClassInfo());
    const_cast<platform::ClassInfo*>(probe)->addClassMethod("isTesting",
                                                            [](const auto&) { return platform::Value(true); });
    std::fprintf(stderr, "%d %d %d", QVTx_WBLQIsTestbedEnvironment(), QVTx_WBLQIsUnitTesting(), QVTx_WBLQIsTesting());
  });
}

TEST(Stopping, CrashEntryPointsTrap) {
  // This style runs the binary again for the child instead of only forking. Googletest restores
  // its flags after each test, so each death test sets it for itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGILL is what the trap raises where it compiles to an illegal instruction, as on x86.
  EXPECT_EXIT(QVTCrashInternal(), ::testing::KilledBySignal(SIGILL), "");
  EXPECT_EXIT(QVTx_WBLQCrashInternal(), ::testing::KilledBySignal(SIGILL), "");
}

TEST(Stopping, FailedVerificationReportsAndTraps) {
  // A condition that holds returns before the format is read or the test state is asked for.
  EXPECT_TRUE(QVTx_WBLQVerifyConditionInternal(true, false, "f", "f.cc", 1, "c", "never printed"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(QVTx_WBLQVerifyConditionInternal(false, false, "void g()", "g.cc", 9, "n > 0", "n is %d", -1),
              ::testing::KilledBySignal(SIGILL),
              "g.cc:9: \\(n > 0\\) was false: n is -1 \\{ in function void g\\(\\) \\}");
  // Under test the line may be suppressed, the stop is not.
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "1", 1);
  // The child inherits the variable and computes its own flags. If verification returned, the text
  // and the exit code 0 would both fail the expectation, which wants the signal and an empty
  // stderr.
  EXPECT_EXIT(
      {
        QVTx_WBLQVerifyConditionInternal(false, true, nullptr, nullptr, 0, nullptr, "suppressed");
        std::fprintf(stderr, "returned");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGILL), "^$");
  unsetenv("WBLQ_IS_TEST_ENVIRONMENT");
}

class QVTZOMAConnectionProbe : public platform::Object {
  PLATFORM_OBJECT(QVTZOMAConnectionProbe, platform::Object)
};
// The registered name differs from the C++ name, so the domains checked below show that the
// registered one is used.
PLATFORM_DEFINE_CLASS_NAMED(QVTZOMAConnectionProbe, platform::Object, "QVTZOMAConnection")

TEST(ClassErrors, DomainsNameTheClassAndOnlyDomainsAreCompared) {
  const platform::ClassInfo* connection = QVTZOMAConnectionProbe::staticClassInfo();
  platform::Error error = QVTMakeClassError(connection, 100, {{"k", "v"}});
  EXPECT_EQ(error.domain(), "com.quenlo.Vusk.QVTZOMAConnection");
  EXPECT_EQ(error.code(), 100);
  EXPECT_EQ(error.userInfo().at("k"), platform::Value("v"));
  EXPECT_EQ(QVTCreateDomainForClass(connection), error.domain());
  EXPECT_TRUE(QVTIsErrorFromClass(error, connection));
  EXPECT_TRUE(QVTIsErrorFromClass(QVTMakeClassError(connection, 101), connection));
  // The probe derives from Object, yet its error does not count as one of Object's.
  EXPECT_FALSE(QVTIsErrorFromClass(error, platform::Object::staticClassInfo()));
  platform::Error shared = QVTx_WBLQMakeClassError(connection, 7);
  EXPECT_EQ(shared.domain(), "com.quenlo.QVTZOMAConnection");
  EXPECT_FALSE(QVTIsErrorFromClass(shared, connection));
}

TEST(ClassErrors, OfflineErrorsAreKnownByCodeInAnyDomain) {
  // 1009 is there to show that the sign matters. Each code is tried in two domains, which must not
  // change the answer.
  const std::pair<std::int64_t, bool> cases[] = {
      {-1009, true}, {-1005, true}, {-1001, false}, {0, false}, {1009, false}};
  for (const auto& [code, offline] : cases) {
    for (const char* domain : {"NSURLErrorDomain", "com.quenlo.Vusk.QVTZOMAConnection"}) {
      EXPECT_EQ(QVTIsOfflineError(platform::Error(domain, code)), offline) << code << " " << domain;
    }
  }
}

}  // namespace

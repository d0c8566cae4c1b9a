/*
 * Runs the uploader against a loopback collection service and checks three things: what the
 * service decoded, which event files remain, and when the next send is due. A typical case logs
 * events, starts a cycle by a flush or a timer, and pumps the main loop, because fetches begin
 * there. Cases about delays replace the clock and advance it by hand. Enabling the identifier
 * store lasts for the whole process, so tests can't assume that it is off. The restart case starts
 * its own service after a first process has ended.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/application.h"
#include "platform/digest.h"
#include "platform/time_source.h"
#include "telemetry/event_log_test_support.h"
#include "telemetry/event_log_uploader.h"
#include "testing/fresh_process.h"

namespace {

using event_log_testing::CollectionServer;
using event_log_testing::EventLogTest;
using event_log_testing::field;
using event_log_testing::number;
using event_log_testing::pumpUntil;
using event_log_testing::taggedEvent;
using event_log_testing::tags;
using event_log_testing::text;
using platform::Bytes;
using platform::Dictionary;
using platform::Ref;

// The length prefix as hex, for building expected bytes as text.
std::string varintHex(std::uint64_t v) {
  std::string bytes;
  telemetry::appendRecordLength(&bytes, v);
  return platform::hexString(Bytes::fromString(bytes));
}

// The count is atomic because a flush notifies delegates from the logger's queue while the test
// reads it on its own thread.
class RecordingDelegate : public RZNTrellowLoggerDelegate, public RZNTrellowLoggerDelegateWillSendLogs {
 public:
  void trellowLoggerWillSendLogs(QVTx_RZNTrellowLogger*) override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// Authorizes within the call itself: it sets the header and reports success to the delegate at
// once. No request is ever pending, so the stop methods have nothing to do.
class BearerAuthorizer : public PLWFetcherAuthorizationProtocol {
 public:
  explicit BearerAuthorizer(std::string token) : token_(std::move(token)) {}
  void authorizeRequest(const Ref<platform::URLRequest>& request, const Ref<platform::Object>& delegate,
                        const std::string&) override {
    request->setValue("Bearer " + token_, "Authorization");
    if (auto* d = dynamic_cast<PLWFetcherAuthorizationDelegate*>(delegate.get())) d->authorizer(this, request, std::nullopt);
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const Ref<platform::URLRequest>&) override {}
  bool isAuthorizingRequest(const Ref<platform::URLRequest>&) override { return false; }
  bool isAuthorizedRequest(const Ref<platform::URLRequest>&) override { return false; }
  std::string userEmail() override { return ""; }

 private:
  std::string token_;
};

class EventLogUploadTest : public EventLogTest {
 protected:
  void SetUp() override {
    EventLogTest::SetUp();
    // A fatal failure here makes the framework skip the test body, so no case runs without a
    // service.
    ASSERT_TRUE(server_.running());
  }
  // Made without observers, so entering the background does not start a send in tests that use it.
  Ref<QVTx_RZNTrellowLogger> uploader(const std::string& directory = "") {
    auto logger = makeLogger(directory);
    logger->setServerURL(platform::URL::URLWithString(server_.url()));
    return logger;
  }
  // One event file per tag, in this order of names.
  void logFiles(const Ref<QVTx_RZNTrellowLogger>& logger, const std::vector<std::string>& tagsInOrder,
                const std::string& account = "a@example.com") {
    for (const auto& tag : tagsInOrder) {
      logger->logEvent(taggedEvent(tag), 17, account);
      // The sync waits for the queued log call and then ends the current file, so the next tag
      // opens a new one.
      logger->queue()->sync([&] { logger->flushWriters(); });
    }
  }
  // Flattens the requests in the order they arrived, and the events within each in file order.
  std::vector<std::string> uploadedTags() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      for (const auto& t : tags(r)) out.push_back(t);
    }
    return out;
  }

  CollectionServer server_;
};

TEST_F(EventLogUploadTest, OneFileIsOneGzippedRequestTheServiceDecodes) {
  platform::TestTimeSource time(1700000000.0, 50.0);  // up for 50 s
  auto logger = uploader();
  auto delegate = Ref<RecordingDelegate>(new RecordingDelegate);
  auto additional = Ref<RecordingDelegate>(new RecordingDelegate);
  logger->setDelegate(delegate);
  logger->addAdditionalDelegate(additional);
  logger->addAdditionalDelegate(Ref<platform::Object>(new platform::Object));  // cannot be told: ignored
  logger->setInstallIdentifier("install-9");
  logger->logEvent(taggedEvent("one"), 17, "a@example.com");
  logger->logEvent(taggedEvent("two"), 17, "a@example.com");
  ASSERT_TRUE(flush(logger));
  // One flush is one cycle, and a cycle tells each delegate once.
  EXPECT_EQ(delegate->calls.load(), 1);
  EXPECT_EQ(additional->calls.load(), 1);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Dictionary& r = requests[0];
  EXPECT_EQ(text(field(r, "error")), "(null)");
  EXPECT_EQ(text(field(r, "method")), "POST");
  EXPECT_EQ(text(field(r, "path")), "/log");
  EXPECT_EQ(number(field(r, "log_source")), 17);
  EXPECT_EQ(number(field(r, "num_serialized")), 1);  // the whole file as one element
  EXPECT_EQ(tags(r), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(number(field(r, "request_time_ms")), 1700000000000);
  EXPECT_EQ(number(field(r, "request_uptime_ms")), 50000);
  const Dictionary& info = *field(r, "client_info").dictionary();
  EXPECT_EQ(number(field(info, "client_type")), 3);
  EXPECT_EQ(text(field(info, "application_build")), "4711");
  EXPECT_EQ(text(field(info, "logging_id")), "install-9");
  const Dictionary& headers = *field(r, "headers").dictionary();
  auto header = [&](const char* name) {
    // A header counts only when it appears exactly once, so a repeated one fails the comparison as
    // well as a missing one.
    auto* values = field(headers, name).array();
    return values && values->size() == 1 ? text(values->at(0)) : std::string("(absent or repeated)");
  };
  EXPECT_EQ(header("content-encoding"), "gzip");
  EXPECT_EQ(header("cache-control"), "no-cache");
  // Only the store's cookie, and none while the store is off (enable() lasts
  // for the process, so an earlier test may have switched it on).
  if (QVTx_RZNPseudonymousIDStore::isEnabled()) {
    // Searching backwards from position 0 is a test for the prefix.
    EXPECT_EQ(header("cookie").rfind("ZUV=", 0), 0u);
  } else {
    EXPECT_TRUE(field(headers, "cookie").isNull());
  }
  EXPECT_TRUE(eventFiles().empty());
  EXPECT_TRUE(list(tree() + "/logs").empty());  // the cleanup took the empty directory
}

TEST_F(EventLogUploadTest, EachAccountsUploadsAreSignedByItsAuthorizer) {
  auto logger = uploader();
  std::vector<std::string> asked;
  // The block runs on the logger's queue and writes to a local vector; reading that vector is in
  // order because the flush has completed by then.
  logger->setAccountToAuthorizerBlock([&](const std::string& account) -> Ref<PLWFetcherAuthorizationProtocol> {
    asked.push_back(account);
    return Ref<BearerAuthorizer>(new BearerAuthorizer("token-of-" + account));
  });
  logFiles(logger, {"anonymous"}, "");
  logFiles(logger, {"signed"}, "a@example.com");
  ASSERT_TRUE(flush(logger));
  EXPECT_EQ(asked, std::vector<std::string>{"a@example.com"});  // never for "none"
  // Keyed by tag because the order of the two uploads depends on how the directories are listed.
  std::map<std::string, std::string> authorization;
  for (const auto& r : server_.requests()) {
    auto* values = field(*field(r, "headers").dictionary(), "authorization").array();
    authorization[tags(r).at(0)] = values ? text(values->at(0)) : "(none)";
  }
  EXPECT_EQ(authorization, (std::map<std::string, std::string>{{"anonymous", "(none)"},
                                                               {"signed", "Bearer token-of-a@example.com"}}));
}

TEST_F(EventLogUploadTest, FilesOfTheOlderLayoutGoWithAFreshClientDescription) {
  auto logger = uploader();
  // The older layout puts the escaped account and the log source into the path and has no context
  // file, so these two are all that is known about its events.
  std::string directory = tree() + "/a%20b/17";
  platform::FileManager::defaultManager()->createDirectoryAtPath(directory, true);
  std::string records;
  for (const char* t : {"old1", "old2"}) {
    std::string data = taggedEvent(t)->data().toString();
    // Same framing as the current layout: the length, then the message bytes.
    telemetry::appendRecordLength(&records, data.size());
    records += data;
  }
  ASSERT_TRUE(platform::writeFileAtomically(directory + "/1500000000000", Bytes::fromString(records), 0600));
  ASSERT_TRUE(flush(logger));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(number(field(requests[0], "log_source")), 17);
  EXPECT_EQ(tags(requests[0]), (std::vector<std::string>{"old1", "old2"}));
  // With no stored client info the request describes the running bundle, whose version the fixture
  // sets to 4711.
  EXPECT_EQ(text(field(*field(requests[0], "client_info").dictionary(), "application_build")), "4711");
  // The file goes; the directories of the older layout stay.
  EXPECT_TRUE(list(directory).empty());
}

TEST_F(EventLogUploadTest, AnUploaderWithObserversSendsOnEnteringTheBackgroundAndEveryCycle) {
  platform::TestTimeSource time;
  // Unlike makeLogger, create also registers the observers. The logger is added to loggers_ by
  // hand so that TearDown drains its queue too.
  auto logger = QVTx_RZNTrellowLogger::create();
  loggers_.push_back(logger);
  logger->setLogDirectory(tree());
  logger->setServerURL(platform::URL::URLWithString(server_.url()));
  logFiles(logger, {"first"});
  EXPECT_TRUE(logger->sendScheduledForTesting());  // the first send, 15 minutes on
  // 900 seconds is the default delay of 900000 ms, so the timer armed by logging becomes due.
  time.advance(900);
  // Waits for the file to disappear as well, since the service can record a request before the
  // uploader has handled the reply and removed the file.
  ASSERT_TRUE(pumpUntil([&] { return server_.requests().size() == 1 && eventFiles().empty(); }));
  logFiles(logger, {"backgrounded"});
  platform::Application::shared()->enterBackground();
  ASSERT_TRUE(pumpUntil([&] { return server_.requests().size() == 2 && eventFiles().empty(); }));
  EXPECT_EQ(uploadedTags(), (std::vector<std::string>{"first", "backgrounded"}));
  // The application object is shared by the process, so later tests need it active again.
  platform::Application::shared()->becomeActive();
}

TEST_F(EventLogUploadTest, RepliesDecideTheFileTheWaitAndTheErrorRecord) {
  const std::string junk = "ffffffff";  // not a LogResponse: a tag of field 0 that never ends
  // 5000 bytes in hex. Two digits make one byte, which is why the expected body is cut at twice
  // the byte limit.
  const std::string bigJunk = std::string(10000, 'f');
  struct Case {
    const char* name;
    std::string reply;
    bool kept;
    std::int64_t wait;
    std::string errorBodyHex;  // the parse-error record's body, "" for none
  };
  // The 500 row offers a wait of 60000 and still expects the default, because the wait is read
  // from successful replies alone. The long junk uses 202 so that the recorded status is seen to
  // come from the reply and is not a constant.
  const Case cases[] = {
      {"a wait", R"({"status": 200, "wait": 60000})", false, 60000, ""},
      {"no wait set", R"({"status": 200})", false, 900000, ""},
      {"wait 0", R"({"status": 200, "wait": 0})", false, 900000, ""},
      {"negative wait", R"({"status": 200, "wait": -5})", false, 900000, ""},
      {"a ten-day wait is cut to a day", R"({"status": 200, "wait": 864000000})", false, 86400000, ""},
      {"empty body", R"({"status": 200, "body_hex": ""})", false, 900000, ""},
      {"junk", R"({"status": 200, "body_hex": ")" + junk + R"("})", false, 900000, junk},
      {"long junk is cut", R"({"status": 202, "body_hex": ")" + bigJunk + R"("})", false, 900000,
       bigJunk.substr(0, 2 * kRZNTrellowMaxParseErrorBodyBytes)},
      {"400 deletes", R"({"status": 400})", false, 900000, ""},
      {"500 keeps", R"({"status": 500, "wait": 60000})", true, 900000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree for each case keeps files left by one row out of the next. The service is shared, so
    // requests are counted from before.
    testing_support::ScopedTempDir treeDir;
    auto logger = uploader(treeDir.path());
    // The second entry answers the upload of the error record in the rows that produce one.
    server_.setReplies("[" + c.reply + R"(, {"status": 200}])");
    std::size_t before = server_.requests().size();
    logger->logEvent(taggedEvent(c.name), 17, "a@example.com");
    ASSERT_TRUE(flush(logger));
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(logger->sendDelayMillisForTesting(), c.wait);

    // What is left: the kept file, or the error record waiting for the next cycle.
    std::vector<std::string> leftTags;
    std::vector<int> leftSources;
    // Scans the tree again without sending, on the logger's queue, to show what the next cycle
    // would pick up.
    logger->queue()->sync([&] { logger->updatePendingRequests(); });
    for (const auto& p : logger->pendingRequestsForTesting()) leftSources.push_back(p->logContext()->logSource());
    std::vector<int> expectedSources;
    if (c.kept) expectedSources.push_back(17);
    if (!c.errorBodyHex.empty()) expectedSources.push_back(kRZNTrellowParseErrorLogSource);
    EXPECT_EQ(leftSources, expectedSources);
    if (c.errorBodyHex.empty()) continue;
    // The error record goes out with the next cycle, as the service decodes it.
    ASSERT_TRUE(flush(logger));
    auto last = server_.requests().back();
    EXPECT_EQ(number(field(last, "log_source")), kRZNTrellowParseErrorLogSource);
    auto* events = field(last, "events").array();
    ASSERT_TRUE(events && events->size() == 1);
    std::string extension = text(field(*events->at(0).dictionary(), "source_extension_hex"));
    std::size_t bodyBytes = c.errorBodyHex.size() / 2;
    // The status as a varint: 202 is 74 + 1 * 128, so 0x4a with the continuation bit gives ca,
    // then 01; 200 gives c8 01.
    std::string statusHex = c.reply.find("202") != std::string::npos ? "ca01" : "c801";
    std::string inner = "08" + statusHex + "12" + varintHex(bodyBytes) + c.errorBodyHex;
    // The inner text is hex, so half its length is the number of bytes that the outer prefix must
    // announce.
    EXPECT_EQ(extension, "12" + varintHex(inner.size() / 2) + inner);
  }
}

TEST_F(EventLogUploadTest, NewestFileFirstAndARefusedOneDoesNotStopTheCycle) {
  auto logger = uploader();
  logFiles(logger, {"first", "second", "third"});
  // The order the scan finds them in is the directory listing's.
  std::vector<std::string> newestFirst;
  for (const auto& file : eventFiles()) {
    auto data = platform::FileManager::defaultManager()->contentsAtPath(tree() + "/logs/" + file);
    // A first byte below 0x80 is the whole length prefix, so the event starts at the second byte.
    ASSERT_TRUE(data && data->size() > 1 && (*data)[0] < 0x80);  // one short record
    // Inserting at the front reverses the listing, which matches the uploader taking requests from
    // the back.
    newestFirst.insert(newestFirst.begin(), QVTx_LogEvent::parseFromData(Bytes(data->data() + 1, (*data)[0]))->tag());
  }
  ASSERT_EQ(newestFirst, (std::vector<std::string>{"third", "second", "first"}));
  // The replies are used in order: the third file gets 400 and is deleted, the second gets 500 and
  // stays, and the first still goes out with 200.
  server_.setReplies(R"([{"status": 400}, {"status": 500}, {"status": 200}])");
  ASSERT_TRUE(flush(logger));
  EXPECT_EQ(uploadedTags(), newestFirst);
  // Only the 500 one stays.
  auto files = eventFiles();
  ASSERT_EQ(files.size(), 1u);
  server_.setReplies(R"([{"status": 200}])");
  ASSERT_TRUE(flush(logger));
  // The kept file is sent once more by the next cycle and then removed.
  EXPECT_EQ(uploadedTags().back(), "second");
  EXPECT_TRUE(eventFiles().empty());
}

TEST_F(EventLogUploadTest, AnAnonymousUploaderSendsOnlyAnonymousFilesAndNoCookie) {
  QVTx_RZNPseudonymousIDStore::enable();
  auto logger = uploader();
  logger->setPseudonymousIDStore(QVTx_RZNPseudonymousIDStore::create());
  // A stored identifier makes the later checks meaningful: it exists, and still must not leave
  // with an anonymous request.
  logger->pseudonymousIDStore()->setPseudonymousID("known");
  logFiles(logger, {"named"}, "a@example.com");
  // Switched between the two log calls, so the named file is already on disk when the uploader
  // turns anonymous.
  logger->setIsAnonymous(true);
  logFiles(logger, {"anonymous"}, "");
  ASSERT_TRUE(flush(logger));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(tags(requests[0]), std::vector<std::string>{"anonymous"});
  // An absent value would read "(null)", so this shows the id was sent and empty.
  EXPECT_EQ(text(field(requests[0], "hamsel")), "");
  EXPECT_TRUE(field(*field(requests[0], "headers").dictionary(), "cookie").isNull());
  EXPECT_EQ(eventFiles().size(), 1u);  // the named file waits
}

TEST_F(EventLogUploadTest, TheServiceSetsTheIdentifierAndOnlyItGoesBack) {
  QVTx_RZNPseudonymousIDStore::enable();
  auto logger = uploader();
  logger->setPseudonymousIDStore(QVTx_RZNPseudonymousIDStore::create());
  // Clears whatever an earlier test stored, so the first request starts without an identifier.
  logger->pseudonymousIDStore()->setPseudonymousID(std::nullopt);
  // Of two cookies with the right name the later one wins. The name is matched with its case, so
  // "zuv" is passed over, as is the unrelated SID.
  server_.setReplies(R"([{"status": 200, "headers": [["Set-Cookie", "ZUV=first"], ["Set-Cookie", "ZUV=second"],
                                                      ["Set-Cookie", "zuv=lower"], ["Set-Cookie", "SID=other"]]},
                         {"status": 200}])");
  logFiles(logger, {"before"});
  ASSERT_TRUE(flush(logger));
  EXPECT_EQ(logger->pseudonymousIDStore()->pseudonymousID(), "second");
  logFiles(logger, {"after"});
  ASSERT_TRUE(flush(logger));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto cookies = [](const Dictionary& r) {
    auto* values = field(*field(r, "headers").dictionary(), "cookie").array();
    std::vector<std::string> out;
    if (values) for (const auto& v : *values) out.push_back(text(v));
    return out;
  };
  // An enabled store with no identifier still sends its cookie, with an empty value.
  EXPECT_EQ(cookies(requests[0]), std::vector<std::string>{"ZUV="});
  EXPECT_EQ(text(field(requests[0], "hamsel")), "(null)");  // logged while none was stored
  // No cookie of the reply but the identifier comes back.
  EXPECT_EQ(cookies(requests[1]), std::vector<std::string>{"ZUV=second"});
  // The second event was logged after the first reply, so its context already carries the new
  // identifier.
  EXPECT_EQ(text(field(requests[1], "hamsel")), "second");
}

TEST_F(EventLogUploadTest, AFlushDuringAnUploadCompletesWhenTheChainEnds) {
  auto logger = uploader();
  logFiles(logger, {"slow"});
  // The delay of one second holds the first upload open long enough for the second flush to arrive
  // during it.
  server_.setReplies(R"([{"status": 200, "delay": 1.0}, {"status": 200}])");
  std::atomic<int> first{0}, second{0};
  logger->flushWithCompletionHandler([&] { first.fetch_add(1); });
  ASSERT_TRUE(pumpUntil([&] { return server_.requests().size() == 1; }));
  logFiles(logger, {"during"});
  logger->flushWithCompletionHandler([&] { second.fetch_add(1); });
  ASSERT_TRUE(pumpUntil([&] { return first.load() > 0 && second.load() > 0; }));
  // The second flush's file went out with the running chain, before either
  // completion ran; each ran once.
  EXPECT_EQ(uploadedTags(), (std::vector<std::string>{"slow", "during"}));
  // The condition is never true, so this just pumps for 0.2 seconds and gives a duplicate
  // completion time to show up.
  pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_TRUE(eventFiles().empty());
}

TEST_F(EventLogUploadTest, ExpiryStopsTheUploadKeepsTheFileAndStillSchedulesTheNextSend) {
  platform::TestTimeSource time;
  auto logger = uploader();
  logFiles(logger, {"cut short"});
  // The 30 second delay outlasts the 20 second limit of pumpUntil, so the reply can't come before
  // the expiry.
  server_.setReplies(R"([{"status": 200, "delay": 30}, {"status": 200}])");
  std::atomic<int> calls{0}, joined{0};
  logger->flushWithCompletionHandler([&] { calls.fetch_add(1); });
  ASSERT_TRUE(pumpUntil([&] { return server_.requests().size() == 1; }));
  // A second flush finds the upload in flight and waits for its chain.
  logger->flushWithCompletionHandler([&] { joined.fetch_add(1); });
  // Waits until the second flush has run its block and queued the start of its cycle. The expiry
  // enters the same queue later, so that flush's completion is already waiting in the chain when
  // the chain is ended.
  logger->queue()->sync([] {});
  EXPECT_EQ(joined.load(), 0);
  // The next send is scheduled when a chain ends, and this chain is still waiting for its reply.
  EXPECT_FALSE(logger->sendScheduledForTesting());
  platform::Application::shared()->expireBackgroundTasks();
  // Checked without pumping: the expiry handler runs the completions before it returns.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(joined.load(), 1);
  EXPECT_TRUE(logger->sendScheduledForTesting());
  EXPECT_EQ(eventFiles().size(), 1u);
  EXPECT_TRUE(platform::Application::shared()->openBackgroundTaskNames().empty() ||
              std::count(platform::Application::shared()->openBackgroundTaskNames().begin(),
                         platform::Application::shared()->openBackgroundTaskNames().end(),
                         kRZNTrellowBackgroundTaskName) == 0);
  // The scheduled cycle sends the file 15 minutes on.
  time.advance(900);
  ASSERT_TRUE(pumpUntil([&] { return server_.requests().size() == 2 && eventFiles().empty(); }));
  // Pumps on after the second upload to show that neither completion is called again by the
  // scheduled cycle.
  pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(joined.load(), 1);
}

TEST_F(EventLogUploadTest, TheNextCycleStartsAfterTheWaitTheServiceSet) {
  platform::TestTimeSource time;
  auto logger = uploader();
  server_.setReplies(R"([{"status": 200, "wait": 60000}, {"status": 200}])");
  logFiles(logger, {"now"});
  ASSERT_TRUE(flush(logger));
  logFiles(logger, {"later"});
  // One second short of the 60 the service asked for. The pump runs in real time and gives a send
  // that came too early the chance to appear.
  time.advance(59);
  pumpUntil([] { return false; }, 0.3);
  EXPECT_EQ(server_.requests().size(), 1u);
  time.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return server_.requests().size() == 2; }));
  EXPECT_EQ(uploadedTags().back(), "later");
}

TEST_F(EventLogUploadTest, TwoUploadersOnOneTreeLoseNoEvent) {
  auto a = uploader();
  auto b = uploader();
  constexpr int kEach = 150;
  // Both log (the same contexts) and send at once.
  auto work = [&](const Ref<QVTx_RZNTrellowLogger>& logger, const std::string& name) {
    for (int i = 0; i < kEach; ++i) {
      // Alternating accounts make two contexts, so both uploaders keep writing to the same two
      // directories.
      logger->logEvent(taggedEvent(name + std::to_string(i)), 17, i % 2 ? "x" : "y");
      // Starts a cycle after each 25 events, six for each thread, so sending overlaps with logging
      // on both sides.
      if (i % 25 == 24) logger->sendLogsWithCompletionHandler(nullptr);
    }
  };
  std::thread ta(work, a, "a"), tb(work, b, "b");
  ta.join();
  // Both threads must end before the drain, since it relies on no new events being logged.
  tb.join();
  // Drain: flush both until nothing is left on disk.
  for (int round = 0; round < 10 && !(eventFiles().empty() && round > 0); ++round) {
    ASSERT_TRUE(flush(a));
    ASSERT_TRUE(flush(b));
  }
  EXPECT_TRUE(eventFiles().empty());
  std::map<std::string, int> seen;
  for (const auto& t : uploadedTags()) seen[t]++;
  // 300 distinct tags means nothing was lost, and a count of one means that no file was sent by
  // both uploaders.
  EXPECT_EQ(seen.size(), 2u * kEach);
  for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
  for (const auto& r : server_.requests()) EXPECT_EQ(text(field(r, "error")), "(null)");
}

// No collection service in the fixture: the first run (another process)
// would start one of its own.
class EventLogRestartTest : public EventLogTest {};

TEST_F(EventLogRestartTest, AWriterKilledMidRecordLosesOnlyThatRecord) {
  // The first run is another process, which runs this test's body up to
  // the expectation again: it finds this tree in the environment it
  // inherits (and does not replace it with its own).
  ::setenv("QVT_TEST_EVENT_LOG_TREE", tree().c_str(), 0);
  // The first run writes three events and half of a fourth, then dies.
  auto firstRun = [&] {
    // No server is set, as this process only writes.
    auto logger = QVTx_RZNTrellowLogger::initWithoutRegisteringObservers();
    logger->setLogDirectory(std::getenv("QVT_TEST_EVENT_LOG_TREE"));
    for (const char* t : {"r1", "r2", "r3"}) logger->logEvent(taggedEvent(t), 17, "a");
    // Runs behind the three queued log calls and on the queue that owns the writers.
    logger->queue()->sync([&] {
      auto context = QVTx_RZNLogRequestContext::initWithAccount("a", 17, std::nullopt, logger->createClientInfo().get());
      // Equal to the context of the logged events, so it yields their writer and the torn bytes
      // land right after r3.
      auto writer = logger->writerForContext(context.get());
      std::string record = taggedEvent("r4-torn")->data().toString();
      // The record is 9 bytes: two of overhead and the seven of the tag. The length byte promises
      // 9 and 4 follow, so 5 bytes reach the file.
      std::string half = std::string(1, static_cast<char>(record.size())) + record.substr(0, record.size() / 2);
      ssize_t n = ::write(writer->fd(), half.data(), half.size());
      std::fprintf(stderr, "%s", n == static_cast<ssize_t>(half.size()) ? "written" : "failed");
    });
    std::filesystem::remove_all(dir_.path());  // its own fixture's directory: it ends without destructors
  };
  // The child reports through its output, and the parent goes on once that matches.
  QVT_EXPECT_IN_FRESH_PROCESS("^written$", firstRun());
  ::unsetenv("QVT_TEST_EVENT_LOG_TREE");
  CollectionServer server;
  ASSERT_TRUE(server.running());
  // A second uploader on the same tree. The lock of the first process went away with it, so the
  // file can be opened and locked here.
  auto logger = makeLogger();
  logger->setServerURL(platform::URL::URLWithString(server.url()));
  ASSERT_TRUE(flush(logger));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text(field(requests[0], "error")), "(null)");
  // The three whole records arrive without a decoding error, and the torn tail is cut off before
  // sending. The file is then removed together with that tail.
  EXPECT_EQ(tags(requests[0]), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_TRUE(eventFiles().empty());
}

}  // namespace

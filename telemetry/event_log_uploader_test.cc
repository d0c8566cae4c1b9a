/*
 * Drives the uploader's local half, from logged events to files, contexts, the scan for pending
 * files and the cleanup, without uploading anything. Each test logs through a logger from the
 * fixture, lets the queue finish with settle, then reads the tree back from disk with eventsIn and
 * logRequestContextFromFile. Methods that belong to the queue (flushWriters,
 * updatePendingRequests, cleanupEmptyDirectories, writerForContext) are run inside queue()->sync.
 * File paths from eventFiles are relative to the logs directory and start with the 32-character
 * context hash, followed by a slash and the file name.
 */
#include "telemetry/event_log_uploader.h"

#include <gtest/gtest.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/time_source.h"
#include "platform/time_zone.h"
#include "telemetry/event_log_test_support.h"

namespace {

using event_log_testing::EventLogTest;
using event_log_testing::taggedEvent;
using platform::Bytes;
using platform::Ref;

// Records each call as text and changes the event, so a test can check both what the decorator was
// told and that its change reached the file. The calls arrive on the logger's queue, so the list
// is read only after settle.
class TestDecorator : public platform::Object, public RZNTrellowDecorator {
 public:
  void decorateLogEvent(QVTx_LogEvent* event, std::int32_t logSource, const std::string& account,
                        QVTx_RZNTrellowLogger*, bool isAnonymousLog) override {
    calls.push_back(event->tag() + " " + std::to_string(logSource) + " " + account + (isAnonymousLog ? " anon" : ""));
    event->setEventCode(99);
  }
  std::vector<std::string> calls;
};

// The events of a file, parsed back.
std::vector<Ref<QVTx_LogEvent>> eventsIn(const std::string& path) {
  std::vector<Ref<QVTx_LogEvent>> out;
  auto data = platform::FileManager::defaultManager()->contentsAtPath(path);
  if (!data) return out;
  const std::uint8_t* p = data->data();
  std::size_t size = data->size(), position = 0;
  // The file must consist of whole records only, with no partial one at its end.
  EXPECT_EQ(telemetry::completeRecordsLength(p, size), size) << path;
  while (position < size) {
    // Each record is preceded by its length as a varint: seven bits per byte, lowest group first,
    // with the high bit set on every byte but the last. The comma expression advances shift and
    // yields its previous value. Bytes AC 02 give 0x2C << 0 = 44, then 2 << 7 = 256, together 300.
    std::uint64_t length = 0;
    int shift = 0;
    while (p[position] & 0x80) length |= static_cast<std::uint64_t>(p[position++] & 0x7F) << (shift += 7, shift - 7);
    length |= static_cast<std::uint64_t>(p[position++]) << shift;
    out.push_back(QVTx_LogEvent::parseFromData(Bytes(p + position, length)));
    position += length;
  }
  return out;
}

class EventLogUploaderTest : public EventLogTest {};

TEST_F(EventLogUploaderTest, AnEventIsCompletedAndWrittenToItsContextsFile) {
  // Boot time is wall time less uptime, so an uptime 400 seconds short of the wall time puts the
  // boot at 400000 ms. The clock is replaced before the logger is made, so the logger takes its
  // boot time from it.
  platform::TestTimeSource time(1700000000.123, 1700000000.123 - 400.0);
  auto logger = makeLogger();
  EXPECT_EQ(logger->bootTimeMillis(), 400000);
  auto given = taggedEvent("given");
  // An event that already has a time keeps it, and its uptime is counted from that time rather
  // than from now: 1000000 - 400000 = 600000.
  given->setEventTimeMs(1000000);
  logger->logEvent(given, 17, std::nullopt);
  auto fresh = taggedEvent("fresh");
  logger->logEvent(fresh, 17, "");
  settle(logger);
  // Events are completed in place, so the test's own references show the filled-in fields, and the
  // parsed records can be compared with them below.
  EXPECT_EQ(given->eventTimeMs(), 1000000);
  EXPECT_EQ(given->eventUptimeMs(), 600000);
  EXPECT_EQ(fresh->eventTimeMs(), 1700000000123);
  EXPECT_EQ(fresh->eventUptimeMs(), 1700000000123 - 400000);
  EXPECT_EQ(fresh->timezoneOffsetSeconds(), platform::defaultTimeZoneSecondsFromGMT());

  // Both under the anonymous account's context, in one file named by the time.
  auto files = eventFiles();
  ASSERT_EQ(files.size(), 1u);
  // Characters 0 to 31 are the hash and 32 is the slash, so the file name starts at 33.
  std::string hash = files[0].substr(0, 32);
  EXPECT_EQ(files[0].substr(33), "1700000000123");
  auto context = logger->logRequestContextFromFile(tree() + "/logs/" + hash + "/context");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->account(), "none");
  EXPECT_EQ(context->logSource(), 17);
  EXPECT_EQ(context->hashForFilePath(), hash);
  ASSERT_TRUE(context->clientInfo());
  const auto* ios = context->clientInfo()->iosClientInfo();
  EXPECT_EQ(context->clientInfo()->clientType(), 3);
  EXPECT_EQ(ios->applicationBuild(), "4711");
  EXPECT_EQ(ios->model(), platform::deviceMachine());
  EXPECT_EQ(ios->osFullVersion(), "12.0");
  EXPECT_EQ(ios->osMajorVersion(), "12");
  // No install identifier was set on this logger, so the logging id has to be absent.
  EXPECT_FALSE(ios->hasLoggingId());
  EXPECT_EQ(ios->languageCode(), "en");
  auto events = eventsIn(tree() + "/logs/" + files[0]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]->isEqual(given.get()));
  EXPECT_TRUE(events[1]->isEqual(fresh.get()));
  struct stat st {};
  ASSERT_EQ(::stat((tree() + "/logs/" + hash + "/context").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogUploaderTest, WhatIsDroppedAndWhereTheRestGoes) {
  auto logger = makeLogger();
  logger->setDisableLogging(true);
  logger->logEvent(taggedEvent("disabled"), 1, "a@example.com");
  logger->setDisableLogging(false);
  logger->setIsAnonymous(true);
  logger->logEvent(taggedEvent("named while anonymous"), 1, "a@example.com");
  logger->logEvent(taggedEvent("anonymous"), 1, std::nullopt);
  logger->setIsAnonymous(false);
  logger->logEvent(taggedEvent("named"), 1, "a@example.com");
  settle(logger);  // the client info is made on the queue
  logger->setInstallIdentifier("install-1");
  logger->logEvent(taggedEvent("named, new client info"), 1, "a@example.com");
  settle(logger);

  // A dropped event shows up as a missing tag, so one comparison of the whole map checks which
  // events survive and where they went.
  std::map<std::string, std::string> byTag;  // tag -> account/id/logging id
  for (const auto& file : eventFiles()) {
    auto context = logger->logRequestContextFromFile(tree() + "/logs/" + file.substr(0, 32) + "/context");
    ASSERT_TRUE(context);
    for (const auto& e : eventsIn(tree() + "/logs/" + file)) {
      byTag[e->tag()] = *context->account() + "|" + context->pseudonymousID().value_or("(nil)") + "|" +
                        context->clientInfo()->iosClientInfo()->loggingId();
    }
  }
  std::map<std::string, std::string> expected = {
      {"anonymous", "none||"},  // an anonymous uploader's id is empty, not missing
      {"named", "a@example.com|(nil)|"},
      {"named, new client info", "a@example.com|(nil)|install-1"},
  };
  EXPECT_EQ(byTag, expected);
  // One directory per context: the last two events share account and log source, but the new
  // install identifier changes the client info and so gives them separate directories.
  EXPECT_EQ(list(tree() + "/logs").size(), 3u);
}

TEST_F(EventLogUploaderTest, AFileEndsAtTheRecordThatPassesTheLimit) {
  auto logger = makeLogger();
  logger->setMaxRequestNumBytes(100);
  for (int i = 0; i < 3; ++i) {
    // The tag has 2 + 56 = 58 characters, and its field header takes 2 more bytes. One record
    // leaves the file at 61 bytes, below the limit of 100; the second takes it to 122 and ends it,
    // so the third starts a new file.
    auto event = taggedEvent("e" + std::to_string(i) + std::string(56, 'x'));  // 60 bytes, 61 with its length
    ASSERT_EQ(event->data().size(), 60u);
    logger->logEvent(event, 5, "a");
    settle(logger);
    platform::TestTimeSource later(platform::timeNow(platform::TimeBase::Wall) + 1);  // a new name for a new file
  }
  auto files = eventFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(eventsIn(tree() + "/logs/" + files[0]).size(), 2u);
  EXPECT_EQ(eventsIn(tree() + "/logs/" + files[1]).size(), 1u);
}

TEST_F(EventLogUploaderTest, ANewFileInTheSameMillisecondTakesTheNextName) {
  // The clock stands still, so all three files ask for the name 1700000000500 and the later two
  // have to move on to 501 and 502.
  platform::TestTimeSource time(1700000000.5);
  auto logger = makeLogger();
  for (int i = 0; i < 3; ++i) {
    logger->logEvent(taggedEvent("e" + std::to_string(i)), 5, "a");
    // The event is on disk before this block runs, since its write was queued first. Closing the
    // writer then forces the next event into a new file.
    logger->queue()->sync([&] { logger->flushWriters(); });
  }
  auto files = eventFiles();
  ASSERT_EQ(files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(files[i].substr(33), std::to_string(1700000000500 + i));
    auto events = eventsIn(tree() + "/logs/" + files[i]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->tag(), "e" + std::to_string(i));
  }
}

TEST_F(EventLogUploaderTest, DecoratorsSeeEveryEventOnTheQueue) {
  auto logger = makeLogger();
  auto decorator = platform::Ref<TestDecorator>(new TestDecorator);
  logger->addLogEventDecorator(Ref<platform::Object>(new platform::Object));  // not a decorator: ignored
  logger->addLogEventDecorator(decorator);
  // Adding the same decorator again has no effect: it is called once for the first event, and a
  // single removal is enough to stop it.
  logger->addLogEventDecorator(decorator);
  logger->logEvent(taggedEvent("one"), 7, "a");
  // Removal waits for the queue, where the write of the first event is already waiting, so that
  // event is still decorated and the second is not.
  logger->removeLogEventDecorator(decorator);
  logger->logEvent(taggedEvent("two"), 7, "a");
  settle(logger);
  EXPECT_EQ(decorator->calls, std::vector<std::string>{"one 7 a"});
  auto files = eventFiles();
  ASSERT_EQ(files.size(), 1u);
  auto events = eventsIn(tree() + "/logs/" + files[0]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->eventCode(), 99);  // written after the decorator changed it
  EXPECT_FALSE(events[1]->hasEventCode());
}

TEST_F(EventLogUploaderTest, ScanTakesOnlyWhatTheTreeLayoutNames) {
  auto logger = makeLogger();
  auto* fm = platform::FileManager::defaultManager().get();
  auto put = [&](const std::string& path) {
    std::string full = tree() + "/" + path;
    fm->createDirectoryAtPath(full.substr(0, full.rfind('/')), true);
    ASSERT_TRUE(platform::writeFileAtomically(full, Bytes::fromString("\x01x"), 0600));
  };
  // The older layout.
  put("a%20b/17/1600000000000");
  put("a%20b/17/sub/deeper");       // a directory where a file belongs
  put("a%20b/notes/1");             // not a log source
  put("a%20b/99999999999/1");       // beyond 32 bits
  put("%ZZ/17/1");                  // not an escaped account
  put("Documents/report.txt");      // other data under the log directory
  ::symlink((tree() + "/Documents/report.txt").c_str(), (tree() + "/a%20b/17/link").c_str());
  // The current layout: one context with two files and a stray file.
  logger->logEvent(taggedEvent("x"), 3, "c");
  settle(logger);
  logger->queue()->sync([&] { logger->flushWriters(); });
  // Read before anything else is put below logs, while the logged event's directory is the only
  // one there; later the first entry could belong to another directory.
  std::string h = eventFiles()[0].substr(0, 32);
  put("logs/" + h + "/1600000000001");
  put("logs/" + h + "/notes.txt");
  // A directory whose context does not decode goes; one without a context
  // (a writer that is still making it) stays.
  put("logs/0123456789abcdef0123456789abcdef/context");
  put("logs/0123456789abcdef0123456789abcdef/1");
  put("logs/fedcba9876543210fedcba9876543210/1");
  // A context that exists but cannot be opened now (a socket stands in for
  // a passing failure such as EMFILE or EIO: open fails with ENXIO) is not
  // damage: its directory stays.
  std::string busy = tree() + "/logs/00000000000000000000000000000000";
  // This also creates the directory, which must exist before bind can make the socket file in it.
  put("logs/00000000000000000000000000000000/1");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string socketPath = busy + "/context";
  // A socket path has a small fixed capacity, and the copy below includes the terminating zero, so
  // the path must be strictly shorter than the array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  logger->queue()->sync([&] { logger->updatePendingRequests(); });
  std::vector<std::string> listed;
  for (const auto& r : logger->pendingRequestsForTesting()) {
    listed.push_back(r->path().substr(tree().size() + 1) + " " + r->logContext()->account().value_or("(nil)") + " " +
                     std::to_string(r->logContext()->logSource()) + (r->logContext()->clientInfo() ? " info" : ""));
  }
  std::vector<std::string> files = list(tree() + "/logs/" + h);
  // In the older layout the account and log source come from the path itself: the listed path
  // stays escaped while the account is unescaped to "a b", and there is no client info because no
  // context file exists.
  std::vector<std::string> expected = {"a%20b/17/1600000000000 a b 17"};
  for (const auto& f : files) {
    if (f != "context" && f != "notes.txt") expected.push_back("logs/" + h + "/" + f + " c 3 info");
  }
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(fm->fileExistsAtPath(tree() + "/logs/0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(fm->fileExistsAtPath(tree() + "/logs/fedcba9876543210fedcba9876543210/1"));
  EXPECT_TRUE(fm->fileExistsAtPath(busy + "/1"));
  ::close(sock);
  EXPECT_TRUE(fm->fileExistsAtPath(tree() + "/Documents/report.txt"));

  // A scan adds to what is pending; it does not start over.
  logger->queue()->sync([&] { logger->updatePendingRequests(); });
  // Files already pending are listed again, not merged: the three files found by the first scan
  // become six entries.
  EXPECT_EQ(logger->pendingRequestsForTesting().size(), 2 * expected.size());
}

// A damaged context does not cost a directory its events when logging comes first: the next write
// restores the context, whereas a scan would delete the directory.
TEST_F(EventLogUploaderTest, ACorruptContextIsReplacedByTheNextWrite) {
  auto logger = makeLogger();
  logger->logEvent(taggedEvent("first"), 3, "c");
  settle(logger);
  logger->queue()->sync([&] { logger->flushWriters(); });
  std::string h = eventFiles()[0].substr(0, 32);
  std::string contextPath = tree() + "/logs/" + h + "/context";
  ASSERT_TRUE(platform::writeFileAtomically(contextPath, Bytes::fromString("garbage"), 0600));
  EXPECT_FALSE(logger->logRequestContextFromFile(contextPath));
  logger->logEvent(taggedEvent("second"), 3, "c");
  settle(logger);
  auto context = logger->logRequestContextFromFile(contextPath);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->account(), "c");
  // The first event's file survived the repair, and the second event went to a file of its own
  // because the first writer had been closed.
  EXPECT_EQ(eventFiles().size(), 2u);
}

TEST_F(EventLogUploaderTest, CleanupRemovesOnlyDirectoriesWithNothingLeftToSend) {
  auto logger = makeLogger();
  logger->logEvent(taggedEvent("open"), 1, "open");
  logger->logEvent(taggedEvent("closed"), 2, "closed");
  settle(logger);
  // The directory names are hashes, so the contexts are read to learn which directory belongs to
  // which account.
  std::map<std::string, std::string> dirs;  // account -> hash
  for (const auto& h : list(tree() + "/logs")) {
    dirs[*logger->logRequestContextFromFile(tree() + "/logs/" + h + "/context")->account()] = h;
  }
  ASSERT_EQ(dirs.size(), 2u);
  // Everything runs in one block, so no other work on the queue can open or close a writer between
  // these steps.
  logger->queue()->sync([&] {
    // Every writer closed, then "open" gets one again; no event file is left.
    logger->flushWriters();
    logger->writerForContext(logger->logRequestContextFromFile(tree() + "/logs/" + dirs["open"] + "/context").get());
    // With every event file gone, both directories hold at most a context file, and the open
    // writer is the only difference left between them.
    for (const auto& [account, h] : dirs) {
      for (const auto& f : list(tree() + "/logs/" + h)) {
        if (f != "context") ::unlink((tree() + "/logs/" + h + "/" + f).c_str());
      }
    }
    logger->cleanupEmptyDirectories();
  });
  auto remaining = list(tree() + "/logs");
  // A leftover context file alone does not keep a directory, but an open writer does, since its
  // next event still needs the place.
  EXPECT_EQ(remaining, std::vector<std::string>{dirs["open"]});
}

}  // namespace

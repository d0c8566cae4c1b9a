/*
 * Checks the on-disk side of event logging: comparing, hashing and archiving a request context,
 * naming its directory, framing events into a file, and finding where the complete records of a
 * file end. Byte layouts are compared with what a separate script computes: add queues an input
 * and returns an id, run executes the queue, and output is then read by that id. Tests that write
 * files each work in their own temporary directory and share no state.
 */
#include "telemetry/event_log_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/digest.h"
#include "platform/file_manager.h"
#include "testing/codec_oracle.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bytes;
using platform::Ref;

// Each call builds a new message, so two infos with the same build are equal by value and not by
// identity.
Ref<QVTx_ClientInfo> clientInfo(const std::string& build) {
  auto info = QVTx_ClientInfo::message();
  info->setClientType(3);
  auto ios = QVTx_IosClientInfo::message();
  ios->setApplicationBuild(build);
  info->setIosClientInfo(ios.get());
  return info;
}

// Reaches a serialized size by padding the tag with x. A one-byte length covers strings up to 127
// bytes, so 129 is the largest total with two bytes of overhead; a two-byte length covers 16383,
// so 16386 is the largest with three. Size 5 with prefix "e5" gives 5 - 2 - 2 = 1 filler, the tag
// "e5x". The size must be at least overhead plus prefix, or the unsigned subtraction wraps.
Ref<QVTx_LogEvent> eventOfSize(std::size_t size, const std::string& tagPrefix = "t") {
  auto event = QVTx_LogEvent::message();
  // Field 2 costs a tag byte and one or two length bytes.
  std::size_t overhead = size > 16386 ? 4 : size > 129 ? 3 : 2;
  event->setTag(tagPrefix + std::string(size - overhead - tagPrefix.size(), 'x'));
  return event;
}

// A file that can't be read gives the same empty string as an empty one, so callers compare
// against contents that are not empty.
std::string readFile(const std::string& path) {
  auto bytes = platform::FileManager::defaultManager()->contentsAtPath(path);
  return bytes ? bytes->toString() : std::string();
}

TEST(LogRequestContextTest, EqualityHashCopyAndArchive) {
  auto info = clientInfo("7");
  auto base = QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, "pid", info.get());
  struct Case {
    const char* name;
    Ref<QVTx_RZNLogRequestContext> other;
    bool equal;
  };
  // Each row after the first changes one argument of base, so the name of a failing row tells
  // which field was ignored. The client info row must stay at index 1, because the hash check
  // after the loop picks it by position.
  const Case cases[] = {
      {"same values", QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, "pid", clientInfo("7").get()), true},
      {"client info", QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, "pid", clientInfo("8").get()), false},
      {"no client info", QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, "pid", nullptr), false},
      {"log source", QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 18, "pid", info.get()), false},
      {"missing id", QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, std::nullopt, info.get()), false},
      {"empty id", QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, "", info.get()), false},
      {"account", QVTx_RZNLogRequestContext::initWithAccount("none", 17, "pid", info.get()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base->isEqual(c.other.get()), c.equal) << c.name;
    // Directory names must differ exactly when contexts do, or events of two contexts would land
    // under one context.
    EXPECT_EQ(base->hashForFilePath() == c.other->hashForFilePath(), c.equal) << c.name;
  }
  // The hash leaves the client info out.
  EXPECT_EQ(base->hash(), cases[1].other->hash());
  // Pins the order of mixing: account, then log source, then id, multiplying by 31 between them.
  // The unsigned arithmetic wraps on overflow, so the result is well defined.
  std::uint64_t expected = (std::hash<std::string>()("a@example.com") * 31 + 17) * 31 + std::hash<std::string>()("pid");
  EXPECT_EQ(base->hash(), static_cast<std::size_t>(expected));
  // The context holds a copy of the client info.
  info->setClientType(5);
  EXPECT_EQ(base->clientInfo()->clientType(), 3);
  EXPECT_TRUE(base->copy()->isEqual(base.get()));

  // The second context covers a negative log source together with a missing id and missing client
  // info.
  for (const auto& context : {base, QVTx_RZNLogRequestContext::initWithAccount("none", -1, std::nullopt, nullptr)}) {
    platform::Error error;
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(context.get(), true, &error);
    ASSERT_TRUE(data) << error.description();
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTx_RZNLogRequestContext>(*data, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_TRUE(back->isEqual(context.get()));
    // Compared as optionals, so a missing id that came back as an empty string would show here.
    EXPECT_EQ(back->pseudonymousID(), context->pseudonymousID());
  }
}

TEST(LogRequestContextTest, DirectoryNameIsTheDigestPythonComputesFromTheLayout) {
  auto info = clientInfo("42");
  const std::vector<Ref<QVTx_RZNLogRequestContext>> contexts = {
      QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, std::nullopt, info.get()),
      QVTx_RZNLogRequestContext::initWithAccount("a@example.com", 17, "", info.get()),
      QVTx_RZNLogRequestContext::initWithAccount("ab", 17, "c", nullptr),
      QVTx_RZNLogRequestContext::initWithAccount("a", 17, "bc", nullptr),
      QVTx_RZNLogRequestContext::initWithAccount("none", -1, "", nullptr),
      QVTx_RZNLogRequestContext::initWithAccount(std::nullopt, 443, std::nullopt, info.get()),
  };
  auto hex = [](const std::string& s) { return platform::hexString(Bytes::fromString(s)); };
  // A missing value is sent as the bare key and an empty one as the key with "=", so the script
  // can tell them apart. Hex keeps a newline or "=" inside a value from breaking the line format:
  // account "ab" becomes "account=6162".
  auto part = [&](const char* key, const std::optional<std::string>& value) {
    return value ? std::string(key) + "=" + hex(*value) + "\n" : std::string(key) + "\n";
  };
  testing_support::CodecOracle oracle("event_log_oracle.py");
  std::vector<std::size_t> ids;
  for (const auto& c : contexts) {
    std::optional<std::string> infoBytes;
    if (c->clientInfo()) infoBytes = c->clientInfo()->data().toString();
    // The script gets the separate parts, not a digest, so its result is independent of the C++
    // layout code.
    ids.push_back(oracle.add("context_md5", part("account", c->account()) +
                                                part("log_source", std::to_string(c->logSource())) +
                                                part("pseudonymous_id", c->pseudonymousID()) +
                                                part("client_info", infoBytes)));
  }
  ASSERT_TRUE(oracle.run());
  std::set<std::string> names;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    ASSERT_FALSE(oracle.failed(ids[i]));
    EXPECT_EQ(contexts[i]->hashForFilePath(), oracle.output(ids[i])) << contexts[i]->description();
    EXPECT_EQ(contexts[i]->hashForFilePath(), platform::hexString(contexts[i]->md5hash()));
    names.insert(contexts[i]->hashForFilePath());
  }
  // A missing and an empty id, and bytes moved between parts, stay apart.
  EXPECT_EQ(names.size(), contexts.size());
}

TEST(TrellowWriterTest, RecordsAreWhatTheProtobufLibraryReads) {
  testing_support::ScopedTempDir dir;
  std::string path = dir.file("logs/abc/1700000000000");
  auto writer = QVTx_RZNTrellowWriter::initWithPath(path);  // makes the parent directories
  ASSERT_GE(writer->fd(), 0);
  // Chosen around the widths of the length prefix: 127 is the last size with one byte, 128 the
  // first with two, and 20000 needs three.
  const std::size_t sizes[] = {5, 127, 128, 200, 20000};
  std::uint64_t total = 0;
  for (std::size_t size : sizes) {
    auto event = eventOfSize(size, "e" + std::to_string(size));
    ASSERT_EQ(event->data().size(), size);
    EXPECT_TRUE(writer->writeLogEvent(event.get()));
    // The byte count includes the length prefixes: 6 after the first event, 6 + 128 = 134 after
    // the second, 134 + 130 = 264 after the third.
    total += size + (size < 128 ? 1 : size < 16384 ? 2 : 3);
    EXPECT_EQ(writer->numBytes(), total);
  }
  writer->close();
  EXPECT_EQ(writer->fd(), -1);
  // A write after close is refused, and the file size checked below shows that it added nothing.
  EXPECT_FALSE(writer->writeLogEvent(eventOfSize(5).get()));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), total);

  testing_support::CodecOracle oracle("event_log_oracle.py");
  std::size_t id = oracle.add("records", readFile(path));
  ASSERT_TRUE(oracle.run());
  std::string expected;
  // The expected prefixes, low seven bits first. 200 is 72 + 1 * 128, so 0x48 with the
  // continuation bit gives c8, then 01. 20000 is 32 + 28 * 128 + 1 * 16384, which gives a0, 9c,
  // 01.
  const char* prefixes[] = {"05", "7f", "8001", "c801", "a09c01"};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto tag = eventOfSize(sizes[i], "e" + std::to_string(sizes[i]))->tag();
    expected += std::string(i ? "\n" : "") + prefixes[i] + " " + std::to_string(sizes[i]) + " " + tag;
  }
  EXPECT_EQ(oracle.output(id), expected);
}

TEST(TrellowWriterTest, ANameThatExistsIsNotTakenOver) {
  testing_support::ScopedTempDir dir;
  std::string path = dir.file("1700000000000");
  ASSERT_TRUE(platform::writeFileAtomically(path, Bytes::fromString("old"), 0600));
  auto writer = QVTx_RZNTrellowWriter::initWithPath(path);
  EXPECT_EQ(writer->fd(), -1);
  // The reason for the failed open stays readable, so a name already in use can be told from other
  // failures.
  EXPECT_EQ(writer->openError(), EEXIST);
  EXPECT_FALSE(writer->writeLogEvent(eventOfSize(5).get()));
  EXPECT_EQ(readFile(path), "old");
  // Nothing else is left behind in the directory.
  EXPECT_EQ(platform::FileManager::defaultManager()->contentsOfDirectoryAtPath(dir.path())->size(), 1u);
}

// Runs in a process of its own because the size limit would also hit later tests. SIGXFSZ is
// ignored so that exceeding the limit shows up in the write's result instead of killing the
// process. Each record is 100 bytes plus one length byte; at a limit of 150 the second gets 49 of
// its 101 bytes, and both the count and the file must return to 101.
TEST(TrellowWriterTest, AShortWriteLeavesNoTornRecord) {
  testing_support::ScopedTempDir dir;
  std::string path = dir.file("1700000000000");
  // The file-size limit makes the kernel write only part of the second
  // record; the writer must cut the file back to the first.
  QVT_EXPECT_IN_FRESH_PROCESS("^ok 101 101$", {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {150, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto writer = QVTx_RZNTrellowWriter::initWithPath(path);
    bool first = writer->writeLogEvent(eventOfSize(100).get());
    bool second = writer->writeLogEvent(eventOfSize(100).get());
    struct stat st {};
    ::stat(path.c_str(), &st);
    std::fprintf(stderr, "%s %llu %lld", first && !second ? "ok" : "bad",
                 static_cast<unsigned long long>(writer->numBytes()), static_cast<long long>(st.st_size));
    std::filesystem::remove_all(dir.path());  // the child ends without destructors
  });
}

TEST(TrellowWriterTest, CompleteRecordsLength) {
  struct Case {
    std::string data;
    std::size_t complete;
  };
  // The expected number is the offset just past the last whole record. In the third row the first
  // record takes 3 bytes, then a length of 3 is followed by a single byte, so the answer stays 3.
  // The explicit string lengths keep zero bytes in the data. In the last row 0x10 shifted by 28
  // bits is 2^32, which drops out and leaves a length of 1.
  const Case cases[] = {
      {"", 0},
      {std::string("\x02" "ab" "\x01" "c", 5), 5},
      {std::string("\x02" "ab" "\x03" "c", 5), 3},            // body cut off
      {std::string("\x02" "ab" "\x80", 4), 3},                // length cut off
      {std::string("\x00\x00", 2), 2},                        // empty events
      {std::string("\x80\x80\x80\x80\x80\x01", 6), 0},        // no varint of five bytes ends here
      {std::string("\x81\x80\x80\x80\x10" "x", 6), 6},        // 2^32 + 1 taken modulo 2^32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(telemetry::completeRecordsLength(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()),
              c.complete)
        << platform::hexString(Bytes::fromString(c.data));
  }
}

TEST(TrellowRequestTest, LegacyRequestsHaveNoIdentifierOrClientInfo) {
  // Account and path are passed separately: the account is already unescaped, while the path keeps
  // its escapes because it must name the file on disk.
  auto request = QVTx_RZNTrellowRequest::initWithLogSource(17, "a b", "/x/a%20b/17/1");
  EXPECT_EQ(request->logContext()->account(), "a b");
  EXPECT_EQ(request->logContext()->logSource(), 17);
  EXPECT_FALSE(request->logContext()->pseudonymousID());
  EXPECT_FALSE(request->logContext()->clientInfo());
  EXPECT_EQ(request->path(), "/x/a%20b/17/1");
}

}  // namespace

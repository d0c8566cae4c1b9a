/*
 * Exercises keyed archives through their public entry points, in three ways: round trips of real
 * objects, hand-built containers with bad contents, and reads that disagree with what was stored.
 * The record classes at the top register themselves during static initialisation, and kChildDone
 * follows them so that the same program can also serve as a separate writing process. Bad payloads
 * are wrapped with a matching size and checksum, so that they get past the header to the checks
 * behind it. Most refusals are judged by the result of the whole archive, since a failed field
 * read merely records an error.
 */
#include "platform/archiver.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_manager.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// Has a field for each kind of encode call except float, plus two ways to nest records: directly
// in `child`, and inside the containers of `extras`. The keys in encodeWithCoder and initWithCoder
// must match, because a key missing on reading gives a default and no error.
class TestRecord : public Object, public Coding {
  PLATFORM_OBJECT(TestRecord, Object)

 public:
  std::optional<std::string> url;
  std::int32_t type = 0;
  std::optional<Bytes> data;
  std::int64_t hash = 0;
  double score = 0;
  bool flag = false;
  Ref<TestRecord> child;
  Value extras;  // may hold records

  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeString(url, "kStringURL");
    coder.encodeInt32(type, "kTypeKey");
    coder.encodeData(data, "kDataKey");
    coder.encodeInt64(hash, "kServerHashKey");
    coder.encodeDouble(score, "score");
    coder.encodeBool(flag, "flag");
    coder.encodeObject(child.get(), "child");
    coder.encodeValue(extras, "extras");
  }
  // Needs no error checks: the first failed read is kept by the coder, and the record answered
  // here is then thrown away.
  static Ref<TestRecord> initWithCoder(KeyedUnarchiver& coder) {
    auto r = make<TestRecord>();
    r->url = coder.decodeStringForKey("kStringURL");
    r->type = coder.decodeInt32ForKey("kTypeKey");
    r->data = coder.decodeDataForKey("kDataKey");
    r->hash = coder.decodeInt64ForKey("kServerHashKey");
    r->score = coder.decodeDoubleForKey("score");
    r->flag = coder.decodeBoolForKey("flag");
    r->child = coder.decodeObjectOfClass<TestRecord>("child");
    // Without the class named here, a secure read would refuse any record stored inside `extras`.
    r->extras = coder.decodeValueForKey("extras", {TestRecord::staticClassInfo()});
    return r;
  }
  bool isEqual(const Object* other) const override {
    auto* o = dynamic_cast<const TestRecord*>(other);
    // `extras` are compared by description, and a record describes itself by its url alone. A
    // changed `type` in a nested record therefore does not show here, and the round-trip test
    // looks at that field separately.
    if (!o || url != o->url || type != o->type || data != o->data || hash != o->hash || score != o->score ||
        flag != o->flag || extras.description() != o->extras.description()) {
      return false;
    }
    // A null on the other side fails the cast in the nested call, so one missing child makes the
    // records unequal.
    return child ? child->isEqual(o->child.get()) : !o->child;
  }
  std::string description() const override { return "TestRecord " + url.value_or("(nil)"); }
};
PLATFORM_DEFINE_CLASS(TestRecord, Object)
PLATFORM_DEFINE_CODING(TestRecord, true)

// Inherits the coding methods but was never registered itself.
class UnregisteredSubrecord : public TestRecord {
  PLATFORM_OBJECT(UnregisteredSubrecord, TestRecord)
};
PLATFORM_DEFINE_CLASS(UnregisteredSubrecord, TestRecord)

// Registered for plain coding only.
class PlainRecord : public Object, public Coding {
  PLATFORM_OBJECT(PlainRecord, Object)

 public:
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeInt32(7, "seven"); }
  static Ref<PlainRecord> initWithCoder(KeyedUnarchiver& coder) {
    // Answers nullptr when the field does not hold 7; for a root object, the unarchiver turns that
    // into an error.
    return coder.decodeInt32ForKey("seven") == 7 ? make<PlainRecord>() : nullptr;
  }
};
PLATFORM_DEFINE_CLASS(PlainRecord, Object)
PLATFORM_DEFINE_CODING(PlainRecord, false)

// Reads its one field as whatever kind the test asks for.
class Reader : public Object, public Coding {
  PLATFORM_OBJECT(Reader, Object)

 public:
  // Static because the registered decoder builds the object itself and offers no way to pass in
  // test state. Both must be set before archiving, since `stored` is read on writing and `read` is
  // called on decoding.
  static inline std::function<void(KeyedUnarchiver&)> read;
  static inline Value stored;
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeValue(stored, "f"); }
  static Ref<Reader> initWithCoder(KeyedUnarchiver& coder) {
    read(coder);
    return make<Reader>();
  }
};
PLATFORM_DEFINE_CLASS(Reader, Object)
PLATFORM_DEFINE_CODING(Reader, true)

Ref<TestRecord> sampleRecord() {
  // The values sit at awkward spots: a negative 32-bit number, the smallest 64-bit one, and 0.25,
  // which a double holds exactly and so can be compared with ==.
  auto r = make<TestRecord>();
  r->url = "https://example.com/icon.png";
  r->type = -2;
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  r->data = Bytes::fromString(std::string("\x00\x01\x02\xff", 4));
  r->hash = INT64_MIN;
  r->score = 0.25;
  r->flag = true;
  r->child = make<TestRecord>();
  r->child->url = "child";
  auto inArray = make<TestRecord>();
  inArray->type = 9;
  // The nested record sits at index 2 of an array within a dictionary, so conversion has to pass
  // through both kinds of container to reach it.
  r->extras = Value(Dictionary{{"list", Array{1, "x", Value(inArray)}}});
  return r;
}

// Run as a child of these tests: writes the sample archive to the file named
// by QVT_ARCHIVE_CHILD and exits before any test runs.
const bool kChildDone = [] {
  // Initialisers in one source file run from top to bottom, so this must stay below the
  // registration of TestRecord; placed above it, the child could not archive the sample.
  const char* path = std::getenv("QVT_ARCHIVE_CHILD");
  if (!path) return false;
  auto data = KeyedArchiver::archivedDataWithRootObject(sampleRecord().get(), true);
  // _Exit leaves at once, without starting main or running exit handlers, and the status tells the
  // parent whether the file was written.
  std::_Exit(data && writeFileAtomically(path, *data, 0600) ? 0 : 1);
}();

// A container with a correct header and checksum around any payload, to
// reach the value reader's own checks.
Bytes container(const char* magic, const std::string& payload, std::uint8_t version = 1) {
  // The header takes 16 bytes: magic at 0, version at 4, payload size at 8 and CRC-32 of the
  // payload at 12, with the rest zero. Both numbers are stored low byte first, so a payload of 300
  // bytes gives 2C 01 00 00.
  std::string out(16, '\0');
  std::memcpy(out.data(), magic, 4);
  out[4] = static_cast<char>(version);
  auto size = static_cast<std::uint32_t>(payload.size());
  auto c = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), size));
  for (int i = 0; i < 4; ++i) {
    out[8 + i] = static_cast<char>(size >> (8 * i));
    out[12 + i] = static_cast<char>(c >> (8 * i));
  }
  return Bytes::fromString(out + payload);
}

// A length-prefixed text, as keys and strings are written.
std::string text(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
// One byte is a whole count or length only below 128. From there on the top bit says that more
// follows, so byte(250) + byte(1) is 122 + 128 = 250.
std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

TEST(KeyedArchive, RoundTripsEveryFieldKindNestedObjectsAndNils) {
  Ref<TestRecord> original = sampleRecord();
  Error error;
  auto data = KeyedArchiver::archivedDataWithRootObject(original.get(), true, &error);
  ASSERT_TRUE(data) << error.description();
  Ref<TestRecord> back = KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>(*data, &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_TRUE(back->isEqual(original.get()));
  EXPECT_FALSE(back->child->data);  // nil stays nil
  // Checked by hand because isEqual does not compare the `type` of records inside `extras`.
  auto inArray = (*back->extras["list"].array())[2].objectAs<TestRecord>();
  ASSERT_TRUE(inArray);
  EXPECT_EQ(inArray->type, 9);
  // Deterministic: the same object gives the same bytes.
  EXPECT_EQ(*KeyedArchiver::archivedDataWithRootObject(back.get(), true), *data);
}

TEST(KeyedArchive, AnArchiveWrittenByAnotherProcessIsRead) {
  testing_support::ScopedTempDir dir;
  std::string path = dir.file("record.archive");
  // The link is resolved here, in the test process; left in the command as /proc/self/exe, it
  // would name whichever process opens it. The assignment in front sets the variable for that
  // command alone.
  std::string command = "QVT_ARCHIVE_CHILD=" + path + " " + std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  testing_support::runCommand(command, &status);
  ASSERT_EQ(status, 0);
  Error error;
  auto back = KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>(
      *FileManager::defaultManager()->contentsAtPath(path), &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_TRUE(back->isEqual(sampleRecord().get()));
}

TEST(KeyedArchive, RefusesEveryTruncationAndEveryFlippedByte) {
  Bytes data = *KeyedArchiver::archivedDataWithRootObject(sampleRecord().get(), true);
  // Covers the empty input at n = 0 and stops one byte short of the full archive, which would
  // decode.
  for (std::size_t n = 0; n < data.size(); ++n) {
    // A fresh Error for each length, so that a code left by the previous round cannot satisfy the
    // check.
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>(data.slice(0, n), &error)) << n;
    EXPECT_EQ(error.code(), kCoderReadCorruptError);
  }
  std::vector<std::uint8_t> bytes = data.toVector();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::vector<std::uint8_t> damaged = bytes;
    // Flips a single bit in each position in turn, header and payload alike. A position that the
    // reader ignored would still decode and fail the test.
    damaged[i] ^= 0x40;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>(Bytes(std::move(damaged)))) << i;
  }
}

TEST(KeyedArchive, RefusesWellSealedContainersWithBadContents) {
  std::string deepArrays;  // arrays of one element, nested 300 deep
  for (int i = 0; i < 300; ++i) deepArrays += "\x08\x01";
  deepArrays += byte(0);
  // A record is its tag, the class name, a field count and then key and value pairs; `fields` has
  // to supply the count as well.
  auto record = [](const std::string& fields) { return byte(10) + text("TestRecord") + fields; };
  // Stands for a field count of zero in some cases and for a null value in others, as both are one
  // zero byte.
  const std::string none = byte(0);
  // Each payload is sealed correctly and breaks one rule. In "count beyond data" the record claims
  // 250 fields and has none. In "varint too long" a text length runs to eleven bytes, while 64
  // bits at seven per byte need at most ten.
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"newer version", container("QVTA", record(none), 2)},
      {"property list magic", container("QVTP", record(none))},
      {"unknown tag", container("QVTA", byte(42))},
      {"length beyond data", container("QVTA", byte(10) + byte(200) + "x")},
      {"count beyond data", container("QVTA", record(byte(250) + byte(1)))},
      {"keys out of order", container("QVTA", record(byte(2) + text("b") + none + text("a") + none))},
      {"repeated key", container("QVTA", record(byte(2) + text("a") + none + text("a") + none))},
      {"invalid UTF-8 key", container("QVTA", record(byte(1) + text("\xff") + none))},
      {"varint too long", container("QVTA", byte(5) + std::string(10, '\xff') + byte(1))},
      {"bytes after the value", container("QVTA", record(none) + none)},
      {"nested too deeply", container("QVTA", record(byte(1) + text("extras") + deepArrays))},
      {"unknown class", container("QVTA", byte(10) + text("NoSuchClassAnywhere") + none)},
      {"root is a value", container("QVTA", byte(5) + text("hello"))},
      {"root is null", container("QVTA", none)},
      {"string field holds a number", container("QVTA", record(byte(1) + text("kStringURL") + byte(3) + std::string(8, '\1')))},
      {"object field holds a value", container("QVTA", record(byte(1) + text("child") + byte(1)))},
  };
  // Failures found in the container and failures found while decoding records must look the same
  // to a caller, so one domain and code is expected for both.
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>(c.data, &error)) << c.what;
    EXPECT_EQ(error.domain(), kCocoaErrorDomain) << c.what;
    EXPECT_EQ(error.code(), kCoderReadCorruptError) << c.what;
  }
  // The same checks guard the property lists of the user defaults.
  EXPECT_FALSE(propertyListWithData(container("QVTP", record(none))));
  // Here the nested arrays are the whole payload, with no record around them.
  EXPECT_FALSE(propertyListWithData(container("QVTP", deepArrays)));
  // The accepted counterpart: tag 8 with a count of two, then true, then tag 5 with a text. It
  // shows that the refusals above are not caused by the way container() builds its header.
  EXPECT_EQ(*propertyListWithData(container("QVTP", byte(8) + byte(2) + byte(2) + byte(5) + text("x"))),
            Value(Array{true, "x"}));
}

// Counts that each fit the remaining bytes, nested: a reader that reserved
// memory from every count would ask for some 14 GB for this 1 MB input. The
// reader runs in a child whose address space allows 1 GB more than it uses.
TEST(KeyedArchive, NestedCountsReserveNoMoreThanTheDataHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space beyond any limit";
#else
  constexpr std::size_t kSize = 1 << 20;
  // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02.
  auto varint = [](std::size_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
    return out + static_cast<char>(v);
  };
  std::string payload;
  // Each level is an array tag and a count eight below the bytes left before it. The first count
  // is 1048568, and tag and count take four bytes, so it still fits in the 1048572 that follow.
  // The 250 levels stay under the 300 that another test expects to be refused for depth.
  for (int depth = 0; depth < 250; ++depth) payload += byte(8) + varint(kSize - payload.size() - 8);
  payload.resize(kSize, '\0');  // nulls: enough for the innermost array, not for the outer ones
  const Bytes data = container("QVTP", payload);
  // The block runs in a child process, so the lowered limit does not reach the other tests.
  EXPECT_EXIT(
      {
        std::size_t pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first number in statm is the total program size in pages. If it cannot be read,
          // the limit is simply 1 GB.
          if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (1ull << 30);
        ::setrlimit(RLIMIT_AS, &limit);
        try {
          Error error;
          bool refused = !propertyListWithData(data, &error) && error.code() == kPropertyListReadCorruptError;
          // 0 means refused with the expected code, and 2 means accepted or refused with another.
          // An exception, such as a failed allocation, ends in 3.
          std::_Exit(refused ? 0 : 2);
        } catch (...) {
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(KeyedArchive, SecureDecodingChecksTheClassOfEveryObject) {
  Bytes record = *KeyedArchiver::archivedDataWithRootObject(sampleRecord().get(), true);
  Error error;
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass(PlainRecord::staticClassInfo(), record, &error));
  EXPECT_EQ(error.code(), kCoderReadCorruptError);
  // Object has no registration of its own and needs none: the stored class is what gets looked up,
  // and the named class only has to be its ancestor.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass(Object::staticClassInfo(), record));  // a superclass

  // A subclass inherits the methods, not the registration.
  auto sub = make<UnregisteredSubrecord>();
  // Secure coding is not required here, so the missing registration alone causes the refusal.
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(sub.get(), false, &error));
  EXPECT_EQ(error.code(), kCoderInvalidValueError);

  // A plain class is written and read only without the secure requirement.
  auto plain = make<PlainRecord>();
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(plain.get(), true));
  Bytes plainData = *KeyedArchiver::archivedDataWithRootObject(plain.get(), false);
  // The class matches, which leaves the secure flag as the reason for this refusal.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<PlainRecord>(plainData));
  EXPECT_TRUE(KeyedUnarchiver::unarchiveTopLevelObjectWithData(plainData));

  // A nested object of a class the decoder did not allow fails the archive.
  auto wrapper = make<TestRecord>();
  wrapper->extras = Value(Array{Value(plain)});
  // Written without the secure requirement, as the PlainRecord inside could not be archived
  // otherwise.
  Bytes wrapped = *KeyedArchiver::archivedDataWithRootObject(wrapper.get(), false);
  // initWithCoder still answers a record after the nested refusal; the shared error is what makes
  // the root fail.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>(wrapped));
}

TEST(KeyedArchive, ReadingAFieldAsTheWrongKindFailsTheArchive) {
  // `ok` says whether the archive as a whole must decode. An integer may be read as a double and a
  // missing key as 0, but 2^40 does not fit in 32 bits and 1.5 is no integer. The last case reads
  // an object without naming an allowed class.
  struct Case {
    Value stored;
    std::function<void(KeyedUnarchiver&)> read;
    bool ok;
  } cases[] = {
      {Value(5), [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeInt32ForKey("f"), 5); }, true},
      {Value(5), [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeDoubleForKey("f"), 5.0); }, true},
      {Value(), [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeInt64ForKey("missing"), 0); }, true},
      {Value(std::int64_t{1} << 40), [](KeyedUnarchiver& c) { c.decodeInt32ForKey("f"); }, false},
      {Value(1.5), [](KeyedUnarchiver& c) { c.decodeInt64ForKey("f"); }, false},
      {Value("5"), [](KeyedUnarchiver& c) { c.decodeInt32ForKey("f"); }, false},
      {Value(5), [](KeyedUnarchiver& c) { c.decodeStringForKey("f"); }, false},
      {Value("x"), [](KeyedUnarchiver& c) { c.decodeDataForKey("f"); }, false},
      {Value("x"), [](KeyedUnarchiver& c) { c.decodeObjectForKey("f"); }, false},  // unchecked read while secure
      {Value(Value(make<PlainRecord>())), [](KeyedUnarchiver& c) { c.decodeValueForKey("f"); }, false},
  };
  for (const Case& c : cases) {
    Reader::stored = c.stored;
    Reader::read = c.read;
    // Not secure on writing, because one case stores a PlainRecord; the read that follows is
    // secure.
    auto data = KeyedArchiver::archivedDataWithRootObject(make<Reader>().get(), false);
    ASSERT_TRUE(data);
    EXPECT_EQ(bool(KeyedUnarchiver::unarchivedObjectOfClass<Reader>(*data)), c.ok) << c.stored.description();
  }
}

TEST(KeyedArchive, RefusesToArchiveWhatCannotBeReadBack) {
  Error error;
  // Object itself is not registered for coding, so there is neither an encoder nor a decoder for
  // it.
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(make<Object>().get(), false, &error));
  EXPECT_EQ(error.code(), kCoderInvalidValueError);
  auto loop = make<TestRecord>();
  // The record is already on the path when its own child is encoded, so the smallest possible
  // cycle is found at the second visit.
  loop->child = loop;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(loop.get(), true, &error));
  loop->child = nullptr;  // break the cycle so the test does not leak
}

}  // namespace
}  // namespace platform

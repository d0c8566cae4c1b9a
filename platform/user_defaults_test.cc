/*
 * Runs the defaults store against real files in a temporary directory, partly from a second
 * process. For that the test binary starts itself again with two environment variables, and the
 * initializer of kChildDone does the requested job and exits. The fixture points storage at its
 * directory before each test and switches to memory only afterwards. Tests check what reached the
 * disk through reopened(), which makes the registry forget its suites so that the next opening
 * reads the file.
 */
#include "platform/user_defaults.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "platform/file_manager.h"
#include "platform/property_list.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace platform {
namespace {

// Run as a child of these tests (the test binary started again with
// QVT_DEFAULTS_CHILD set): does one job on the defaults directory in
// QVT_DEFAULTS_DIR and exits before any test runs.
const bool kChildDone = [] {
  const char* mode = std::getenv("QVT_DEFAULTS_CHILD");
  const char* dir = std::getenv("QVT_DEFAULTS_DIR");
  // An ordinary test run lacks the variables and carries on from here.
  if (!mode || !dir) return false;
  UserDefaults::setStorageDirectory(std::string(dir));
  Ref<UserDefaults> defaults = UserDefaults::initWithSuiteName("group.test");
  std::string job = mode;
  if (job == "write") {
    defaults->setObject("from child", "childKey");
  } else if (job == "read") {
    std::optional<std::string> value = defaults->stringForKey("parentKey");
    std::printf("%s\n", value ? value->c_str() : "(none)");
  } else if (job == "loop") {
    // Each write holds a counter and a large blob derived from it, so a
    // reader can tell a torn file from a whole one.
    for (int i = 1;; ++i) {
      // The letter follows from the counter: 15 gives 'a' + 15, which is 'p'. Number and blob from
      // different writes would therefore almost always disagree.
      defaults->setObject(Dictionary{{"n", i}, {"blob", std::string(200000, static_cast<char>('a' + i % 26))}},
                          "record");
      // Printed only after setObject() has returned, and flushed at once, so a number the parent
      // has read belongs to a write that is already over.
      std::printf("%d\n", i);
      std::fflush(stdout);
    }
  }
  // _Exit neither flushes stdio nor runs destructors, so the output has to be pushed out first.
  std::fflush(stdout);
  std::_Exit(0);
}();

// Linux keeps a link to the running executable here, which works whatever directory the tests were
// started from.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawnChild(const std::string& mode, const std::string& dir) {
  // The child's own settings come first so that a lookup meets them before any inherited entry of
  // the same name.
  std::vector<std::string> env = {"QVT_DEFAULTS_CHILD=" + mode, "QVT_DEFAULTS_DIR=" + dir};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // The pointers are taken only once env is complete, since growing the vector would move the
  // strings. env must also outlive the spawn call.
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = selfPath();
  char* argv[] = {path.data(), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now. While it stayed open, reading would never
  // reach the end of the output, even after the child had exited.
  child.out = ::fdopen(fds[0], "r");
  return child;
}

// Reads to the end before waiting, so a child with much to say cannot block on a full pipe while
// the parent waits for its exit.
std::string runChild(const std::string& mode, const std::string& dir) {
  Child child = spawnChild(mode, dir);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, child.out)) out += buf;
  std::fclose(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { UserDefaults::setStorageDirectory(dir_.path()); }
  void TearDown() override {
    detail::setAtomicWriteFaultHook(nullptr);
    // Leaves later code on memory-only suites, away from the real preferences directory.
    UserDefaults::setStorageDirectory(std::nullopt, false);
  }
  // What a process that opens the suite now would read.
  Ref<UserDefaults> reopened(const std::string& suite = "group.test") {
    // Called for its side effect: setting even the same directory clears the registry, so the next
    // opening builds a new suite from the file. Objects opened earlier keep their old suite and
    // whatever it has pending.
    UserDefaults::setStorageDirectory(dir_.path());
    return UserDefaults::initWithSuiteName(suite);
  }
  std::vector<std::string> filesInDir() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::ScopedTempDir dir_;
};

TEST_F(UserDefaultsTest, ValuesOfEveryKindSurviveReopeningAndObjectsShareTheirSuite) {
  Ref<UserDefaults> a = UserDefaults::initWithSuiteName("group.test");
  Ref<UserDefaults> b = UserDefaults::initWithSuiteName("group.test");
  // Covers the awkward values too: bytes with an embedded NUL and 0xff, an empty array inside an
  // array, and nested dictionaries.
  Dictionary all{
      {"s", "text"},        {"i", -42},           {"d", 2.5},
      {"yes", true},        {"data", Bytes::fromString(std::string("\0\x01\xff", 3))},
      {"when", Date{1.5e9}}, {"list", Array{1, "two", Array{}}},
      {"dict", Dictionary{{"k", Dictionary{{"deep", "x"}}}}},
  };
  for (const auto& [key, value] : all) a->setObject(value, key);
  EXPECT_EQ(b->stringForKey("s"), "text");  // another object on the suite sees it at once

  Ref<UserDefaults> fresh = reopened();
  for (const auto& [key, value] : all) EXPECT_EQ(fresh->objectForKey(key), value) << key;
  EXPECT_EQ(fresh->integerForKey("i"), -42);
  EXPECT_TRUE(fresh->boolForKey("yes"));
  EXPECT_EQ(fresh->dataForKey("data")->size(), 3u);

  fresh->removeObjectForKey("s");
  // The removal must have reached the file, not just the memory of the object that made it.
  EXPECT_TRUE(reopened()->objectForKey("s").isNull());
}

TEST_F(UserDefaultsTest, FileIsOwnerOnlyAndNoTemporaryFileStays) {
  ::umask(0);  // the mode must not depend on the umask
  UserDefaults::initWithSuiteName("group.test")->setObject("secret", "token");
  ::umask(022);
  struct stat st;
  ASSERT_EQ(::stat(UserDefaults::pathForSuite("group.test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file stays in place between writes; apart from it only the data file may remain.
  EXPECT_EQ(filesInDir(), (std::vector<std::string>{"group.test.qvtdefaults", "group.test.qvtdefaults.lock"}));
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheOldFileAndIsRetriedBySynchronize) {
  Ref<UserDefaults> defaults = UserDefaults::initWithSuiteName("group.test");
  defaults->setObject("old", "key");
  // The hook makes each atomic write fail with the errno it returns, here a full disk.
  detail::setAtomicWriteFaultHook([](const std::string&) { return ENOSPC; });
  defaults->setObject("new", "key");
  EXPECT_EQ(defaults->stringForKey("key"), "new");  // the change is kept in memory

  Error error;
  EXPECT_FALSE(defaults->synchronize(&error));
  // The platform's own code is on the outside, and the errno it came from stays available
  // underneath.
  EXPECT_EQ(error.code(), kFileWriteOutOfSpaceError);
  ASSERT_NE(error.underlyingError(), nullptr);
  EXPECT_EQ(error.underlyingError()->code(), ENOSPC);
  EXPECT_EQ(filesInDir().size(), 2u);  // the half-written temporary file is gone
  // The new suite knows only the file, which the failed writes never replaced; the value "new"
  // lives in the first suite's memory.
  EXPECT_EQ(reopened()->stringForKey("key"), "old");

  detail::setAtomicWriteFaultHook(nullptr);
  defaults = UserDefaults::initWithSuiteName("group.test");
  defaults->setObject("new", "key");
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_EQ(reopened()->stringForKey("key"), "new");
}

TEST_F(UserDefaultsTest, AnotherProcessReadsWhatThisOneWroteAndBackWithoutLosingKeys) {
  Ref<UserDefaults> defaults = UserDefaults::initWithSuiteName("group.test");
  defaults->setObject("from parent", "parentKey");
  EXPECT_EQ(runChild("read", dir_.path()), "from parent\n");

  runChild("write", dir_.path());
  EXPECT_FALSE(defaults->stringForKey("childKey"));  // not read until synchronize
  // The child's write changed the file's stamp, so the flush rereads the file before adding
  // "later". Writing straight from memory would drop childKey.
  defaults->setObject(1, "later");                   // a write merges the child's key first
  EXPECT_EQ(defaults->stringForKey("childKey"), "from child");
  Ref<UserDefaults> fresh = reopened();
  EXPECT_EQ(fresh->stringForKey("childKey"), "from child");
  EXPECT_EQ(fresh->stringForKey("parentKey"), "from parent");
  EXPECT_EQ(fresh->integerForKey("later"), 1);
}

TEST_F(UserDefaultsTest, KilledWriterLeavesAWholeFile) {
  Child child = spawnChild("loop", dir_.path());
  char line[64];
  // Waiting for the fifteenth counter means the file has been replaced many times, and the kill
  // can then land at any point of a write.
  int written = 0;
  while (written < 15 && std::fgets(line, sizeof line, child.out)) written = std::atoi(line);
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.out);
  ASSERT_GE(written, 15);

  Bytes data = *FileManager::defaultManager()->contentsAtPath(UserDefaults::pathForSuite("group.test"));
  Error error;
  std::optional<Value> plist = propertyListWithData(data, &error);
  ASSERT_TRUE(plist) << error.description();
  const Value& record = (*plist)["record"];
  std::int64_t n = *record["n"].integerValue();
  // The child may have completed more writes than the parent has read about. With 15 read, the
  // file may hold 17, and the blob must then consist of 'a' + 17, the letter "r".
  EXPECT_GE(n, written);
  EXPECT_EQ(*record["blob"].string(), std::string(200000, static_cast<char>('a' + n % 26)));

  // The killed writer's temporary file goes with the next write.
  reopened()->setObject("after", "key");
  EXPECT_EQ(filesInDir(), (std::vector<std::string>{"group.test.qvtdefaults", "group.test.qvtdefaults.lock"}));
}

// Four threads write ten distinct keys each, so 40 must be left. Every thread opens its own
// object, and a suite opened on the name has no registered values to add to the count.
TEST_F(UserDefaultsTest, ConcurrentWritersOfOneSuiteKeepEveryKey) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Ref<UserDefaults> d = UserDefaults::initWithSuiteName("group.test");
      for (int i = 0; i < 10; ++i) d->setInteger(i, "k" + std::to_string(t) + "_" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reopened()->dictionaryRepresentation().size(), 40u);
}

TEST_F(UserDefaultsTest, RegisteredValuesAnswerOnlyForUnsetKeysAndAreNotStored) {
  Ref<UserDefaults> defaults = UserDefaults::initWithSuiteName("group.test");
  defaults->registerDefaults({{"flag", true}, {"name", "registered"}});
  defaults->setObject("set", "name");
  EXPECT_TRUE(defaults->boolForKey("flag"));
  EXPECT_EQ(defaults->stringForKey("name"), "set");
  // The reopened object has a registration dictionary of its own, so "flag" could only be found if
  // it had been written to the file.
  Ref<UserDefaults> fresh = reopened();
  EXPECT_FALSE(fresh->boolForKey("flag"));
}

TEST_F(UserDefaultsTest, ReadersConvertAsThePlatformDoes) {
  Ref<UserDefaults> d = UserDefaults::inMemoryUserDefaults();
  // Text and numbers convert by different rules. "YES" is true but has no leading digits, so it
  // reads as 0; 3.7 loses its fraction as an integer; " 0" is false after the space and the zero
  // are skipped. Setting the null value removes the key, so it reads like one never set.
  struct Case {
    Value value;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
  } cases[] = {
      {Value("YES"), true, 0, 0}, {Value("no"), false, 0, 0},     {Value("12"), true, 12, 12},
      {Value(3.7), true, 3, 3.7}, {Value(false), false, 0, 0},    {Value(Array{}), false, 0, 0},
      {Value(), false, 0, 0},     {Value(" 0"), false, 0, 0},
  };
  for (const Case& c : cases) {
    d->setObject(c.value, "k");
    EXPECT_EQ(d->boolForKey("k"), c.asBool) << c.value.description();
    EXPECT_EQ(d->integerForKey("k"), c.asInteger) << c.value.description();
    EXPECT_DOUBLE_EQ(d->doubleForKey("k"), c.asDouble) << c.value.description();
  }
  // A number can be read as text, but not as data.
  d->setObject(7, "k");
  EXPECT_EQ(d->stringForKey("k"), "7");
  EXPECT_FALSE(d->dataForKey("k"));
}

TEST_F(UserDefaultsTest, RefusesObjectsAndSuiteNamesThatAreNotFileNames) {
  Ref<UserDefaults> d = UserDefaults::inMemoryUserDefaults();
  // The object sits inside an array, so checking only the outermost value would miss it.
  EXPECT_THROW(d->setObject(Value(Array{Value(make<Object>())}), "k"), Exception);
  // Covers an empty name, a leading dot, a slash and nothing but spaces. "../escape" already fails
  // on its first character.
  for (const char* bad : {"", ".hidden", "../escape", "a/b", "   "}) {
    EXPECT_EQ(UserDefaults::initWithSuiteName(std::string(bad)), nullptr) << bad;
  }
  EXPECT_EQ(UserDefaults::initWithSuiteName(std::nullopt)->suiteName(), UserDefaults::standardSuiteName());
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideOnceAndTheSuiteStartsEmpty) {
  std::string path = UserDefaults::pathForSuite("group.test");
  Bytes good = *dataWithPropertyList(Value(Dictionary{{"old", "value"}}));
  std::vector<std::uint8_t> damaged(good.data(), good.data() + good.size());
  damaged.back() ^= 1;  // fails the checksum
  // One file fails to parse, the other parses but has the wrong kind of root; both must be treated
  // the same way.
  struct Case {
    const char* what;
    Bytes contents;
  } cases[] = {
      {"damaged", Bytes(std::move(damaged))},
      {"not a dictionary", *dataWithPropertyList(Value(Array{1}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts an older damaged copy in place first, so the name ".damaged" is taken and the new one
    // has to become ".damaged-1".
    ASSERT_TRUE(writeFileAtomically(path, Bytes::fromString("older damage"), 0644));
    ASSERT_TRUE(FileManager::defaultManager()->moveItemAtPath(path, path + ".damaged"));
    ASSERT_TRUE(writeFileAtomically(path, c.contents, 0644));
    // Must start before the suite is opened, since opening it moves the file and writes the
    // message.
    testing_support::ConsoleCapture console;
    Ref<UserDefaults> d = reopened();
    EXPECT_TRUE(d->dictionaryRepresentation().empty());
    d->setObject("v", "k");
    EXPECT_EQ(reopened()->stringForKey("k"), "v");
    // One line for two openings and a write: once the bad file has been moved, the later steps
    // find nothing to complain about.
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_NE(console.lines()[0].find(path + ".damaged-1"), std::string::npos) << console.lines()[0];

    // The unread bytes are kept whole and owner-only; an older copy stays too.
    EXPECT_EQ(*FileManager::defaultManager()->contentsAtPath(path + ".damaged-1"), c.contents);
    EXPECT_EQ(FileManager::defaultManager()->contentsAtPath(path + ".damaged")->toString(), "older damage");
    struct stat st;
    ASSERT_EQ(::stat((path + ".damaged-1").c_str(), &st), 0);
    // The file was created with mode 0644, so 0600 shows that keeping it aside narrowed the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Clears both names so that the second case finds ".damaged-1" free again.
    for (const char* name : {".damaged", ".damaged-1"}) std::filesystem::remove(path + name);
  }
}

TEST_F(UserDefaultsTest, MemoryOnlySuitesNeverTouchTheDisk) {
  UserDefaults::setStorageDirectory(dir_.path(), false);
  UserDefaults::initWithSuiteName("group.test")->setObject("v", "k");
  // The object that set the value is already gone. The registry itself holds memory-only suites,
  // so opening the name again finds the same one.
  EXPECT_EQ(UserDefaults::initWithSuiteName("group.test")->stringForKey("k"), "v");
  EXPECT_TRUE(UserDefaults::initWithSuiteName("group.test")->synchronize());
  // Not even a lock file may appear, because a suite without a path returns before any file work.
  EXPECT_TRUE(filesInDir().empty());
}

}  // namespace
}  // namespace platform

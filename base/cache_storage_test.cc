/*
 * Exercises a descriptor and the SQLite-backed storage it opens, against real files in temporary
 * directories. The storage tests build a descriptor from a name, a bundle and a parent directory,
 * then check what lies on disk, what cacheStorage() answers and, where a reset handler is given,
 * how often it ran. They cover a normal opening, a missing model resource, an unusable store file,
 * deletion before and after opening, and a directory that cannot be created. Two of them run the
 * sqlite3 command, so the host needs it on its path.
 */
#include "base/cache_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file_manager.h"
#include "testing/console_capture.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bundle;
using platform::Ref;
using platform::URL;
using testing_support::ConsoleCapture;
using testing_support::runCommand;
using testing_support::ScopedTempDir;

Ref<URL> directoryURL(const std::string& path) { return URL::fileURLWithPath(path + "/"); }

// A bundle directory holding the model resource `modelName`.momd (or none).
Ref<Bundle> modelBundle(const ScopedTempDir& dir, const char* modelName) {
  // The bundle path is fixed, so two calls with the same `dir` share one bundle directory.
  const std::string path = dir.file("Model.bundle");
  std::filesystem::create_directories(path);
  // The resource is a one-word text file, not a real model, and the tests still expect a store to
  // open with it.
  if (modelName) std::ofstream(path + "/" + modelName + ".momd") << "model";
  return Bundle::bundleWithPath(path);
}

TEST(CacheStorageTest, OpensItsStoreInANamedDirectoryOnce) {
  ScopedTempDir dir;
  // No model name is passed here, and the next check expects "QVTCacheStorage" in its place. That
  // name also becomes the first half of the store directory's name, before the descriptor's own
  // name.
  auto descriptor = QVTCacheStorageDescriptor::descriptorWithName("ResourceDiskCache", modelBundle(dir, "QVTCacheStorage"),
                                                                  std::nullopt, directoryURL(dir.file("Caches")));
  EXPECT_EQ(descriptor->modelName(), "QVTCacheStorage");
  EXPECT_EQ(descriptor->persistentStoreDirectory()->path(), dir.file("Caches/QVTCacheStorage-ResourceDiskCache/"));
  EXPECT_EQ(QVTCacheStorageDescriptor::persistentStoreDirectoryWithName("N", URL::fileURLWithPath("/p"))->absoluteString(),
            "file:///p/QVTCacheStorage-N/");
  // Only a file URL can hold a store directory, so an https parent gives no URL.
  EXPECT_FALSE(QVTCacheStorageDescriptor::persistentStoreDirectoryWithName("N", URL::URLWithString("https://h/p")));
  // rfind with position 0 is a prefix test. The object's address follows the prefix and changes
  // from run to run, so only the two ends of the text are compared.
  EXPECT_EQ(descriptor->description().rfind("<QVTCacheStorageDescriptor: 0x", 0), 0u);
  EXPECT_TRUE(descriptor->description().ends_with(" ResourceDiskCache>"));

  Ref<QVTCacheStorage> storage = descriptor->cacheStorage();
  ASSERT_TRUE(storage);
  EXPECT_EQ(descriptor->cacheStorage(), storage);
  EXPECT_TRUE(storage->cacheDirectoryURL()->isEqual(descriptor->persistentStoreDirectory().get()));
  EXPECT_EQ(storage->managedObjectModel(), dir.file("Model.bundle/QVTCacheStorage.momd"));
  const std::string file = dir.file("Caches/QVTCacheStorage-ResourceDiskCache/ResourceDiskCache.sqlite");
  EXPECT_EQ(storage->persistentStoreCoordinator()->path(), file);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(platform::FileManager::defaultManager()->isExcludedFromBackup(storage->cacheDirectoryURL()->path()));
  int status = 0;
  // A separate process reads the file, which proves that the table is really on disk and has no
  // rows.
  EXPECT_EQ(runCommand("sqlite3 '" + file + "' 'SELECT count(*) FROM cached_object'", &status), "0\n");
  EXPECT_EQ(status, 0);
  EXPECT_GT(descriptor->fileSystemFreeSpace(), 0u);
}

// The bundle holds Other.momd while the descriptor asks for "Missing", so the first opening fails.
// Adding the right file afterwards must not change the answer.
TEST(CacheStorageTest, NoStorageWithoutTheModelResourceAndNoRetry) {
  ScopedTempDir dir;
  ConsoleCapture console;
  auto descriptor = QVTCacheStorageDescriptor::descriptorWithName("C", modelBundle(dir, "Other"), "Missing",
                                                                  directoryURL(dir.file("Caches")));
  EXPECT_FALSE(descriptor->cacheStorage());
  std::ofstream(dir.file("Model.bundle/Missing.momd")) << "model";
  EXPECT_FALSE(descriptor->cacheStorage());  // a failed opening is kept
  // The failed opening left the disk untouched: not even the parent directory was made.
  EXPECT_FALSE(std::filesystem::exists(dir.file("Caches")));
  EXPECT_TRUE(console.lines().empty());
}

TEST(CacheStorageTest, UnusableStoreFileIsDeletedAndRecreatedOnce) {
  struct Case {
    const char* name;
    const char* sqlScript;  // null: write garbage bytes
  };
  // Three kinds of bad file: bytes that are no database, a valid database with a strange table,
  // and one that also sets application_id and user_version, which the second leaves at SQLite's
  // default of 0.
  const Case cases[] = {
      {"damaged", nullptr},
      {"foreign", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"},
      {"newer schema", "PRAGMA application_id=1364612163; PRAGMA user_version=99; CREATE TABLE t(x);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    // Declared before the descriptor because the handler holds it by reference and must not
    // outlive it.
    int resets = 0;
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName("C", modelBundle(dir, "QVTCacheStorage"),
                                                                    std::nullopt, directoryURL(dir.path()), [&] { ++resets; });
    const std::string storeDir = descriptor->persistentStoreDirectory()->path();
    std::filesystem::create_directories(storeDir);
    std::ofstream(storeDir + "stray") << "left by the old store";
    if (c.sqlScript) {
      int status = 0;
      // The script is wrapped in single quotes for the shell, so the SQL in the table above must
      // not contain any.
      runCommand("sqlite3 '" + storeDir + "C.sqlite' '" + c.sqlScript + "'", &status);
      ASSERT_EQ(status, 0);
    } else {
      std::ofstream(storeDir + "C.sqlite") << std::string(8192, 'x');
    }
    bool didReset = false;
    // Opening directly reports the reset through `didReset` and does not run the handler. The
    // later check that `resets` is 1, after a second reset through the descriptor, depends on
    // that.
    EXPECT_TRUE(QVTCacheStorage::storageWithCacheStorageDescriptor(descriptor.get(), &didReset));
    EXPECT_TRUE(didReset);
    EXPECT_FALSE(std::filesystem::exists(storeDir + "stray"));  // the whole directory went

    // Through the descriptor: the handler runs once, after the reset.
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    std::ofstream(storeDir + "C.sqlite") << std::string(8192, 'x');
    Ref<QVTCacheStorage> storage = descriptor->cacheStorage();
    ASSERT_TRUE(storage);
    EXPECT_EQ(resets, 1);
    auto context = storage->persistentStoreCoordinator()->newContext();
    ASSERT_TRUE(context);
    // The recreated store must be usable, not merely present: a fetch works and finds nothing.
    EXPECT_TRUE(context->fetchRecords(std::nullopt, false)->empty());
    descriptor->deleteStoreFiles();
    // The handler was already used up by the reset during opening, so a later deletion does not
    // run it again.
    EXPECT_EQ(resets, 1);
  }
}

// The storage is never opened here. Round one deletes the directory and runs the handler; round
// two deletes a newly made directory, yet the count stays at 1.
TEST(CacheStorageTest, DeleteStoreFilesBeforeOpeningRunsTheHandlerOnce) {
  ScopedTempDir dir;
  int resets = 0;
  auto descriptor = QVTCacheStorageDescriptor::descriptorWithName("C", modelBundle(dir, "QVTCacheStorage"),
                                                                  std::nullopt, directoryURL(dir.path()), [&] { ++resets; });
  const std::string storeDir = descriptor->persistentStoreDirectory()->path();
  for (int round = 0; round < 2; ++round) {
    std::filesystem::create_directories(storeDir);
    std::ofstream(storeDir + "C.sqlite") << "old";
    descriptor->deleteStoreFiles();
    EXPECT_FALSE(std::filesystem::exists(storeDir));
    EXPECT_EQ(resets, 1);
  }
}

TEST(CacheStorageTest, DeletedStoreRefusesEveryConnection) {
  ScopedTempDir dir;
  auto descriptor = QVTCacheStorageDescriptor::descriptorWithName("C", modelBundle(dir, "QVTCacheStorage"),
                                                                  std::nullopt, directoryURL(dir.path()));
  Ref<QVTCacheStorage> storage = descriptor->cacheStorage();
  ASSERT_TRUE(storage);
  auto context = storage->persistentStoreCoordinator()->newContext();
  ASSERT_TRUE(context);
  // Leaves an unsaved record in the context, so that the save after the deletion has something to
  // write.
  ASSERT_NE(context->insertRecord({.name = "a", .type = 1}, platform::Bytes::fromString("1")), 0);

  descriptor->deleteStoreFiles();
  EXPECT_FALSE(std::filesystem::exists(storage->cacheDirectoryURL()->path()));
  platform::Error error;
  EXPECT_FALSE(context->save(&error));
  EXPECT_EQ(error.code(), platform::kObjectStoreErrorFileRemoved);
  EXPECT_FALSE(context->fetchRecords(1, false));
  EXPECT_FALSE(storage->persistentStoreCoordinator()->newContext());
  // The descriptor keeps the storage; it is not reopened behind the caller's back.
  EXPECT_EQ(descriptor->cacheStorage(), storage);
  // Neither the refused save, fetch and connection nor the repeated cacheStorage() call may bring
  // the directory back.
  EXPECT_FALSE(std::filesystem::exists(storage->cacheDirectoryURL()->path()));
}

TEST(CacheStorageTest, DirectoryThatCannotBeMadeIsReported) {
  ScopedTempDir dir;
  // A regular file stands where the parent directory should be, so no directory can be created
  // below it.
  std::ofstream(dir.file("file")) << "not a directory";
  ConsoleCapture console;
  auto descriptor = QVTCacheStorageDescriptor::descriptorWithName("C", modelBundle(dir, "QVTCacheStorage"),
                                                                  std::nullopt, directoryURL(dir.file("file")));
  EXPECT_FALSE(descriptor->cacheStorage());
  ASSERT_EQ(console.lines().size(), 1u);
  // Only the start of the message is compared, since the error text after "Error Domain=" depends
  // on the system.
  EXPECT_EQ(console.lines()[0].rfind("((null)) was false: QVTCacheStorage failed to create directory " +
                                         dir.file("file/QVTCacheStorage-C") + " -- Error Domain=",
                                     0),
            0u)
      << console.lines()[0];
}

TEST(CacheStorageTest, DirectoryThatCannotBeMadeIsSilentUnderTest) {
  ScopedTempDir dir;
  std::ofstream(dir.file("file")) << "not a directory";
  // Set before the fresh process starts, so that the child inherits it. The child prints "0 0"
  // when it got no storage and captured no console line.
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "YES", 1);
  QVT_EXPECT_IN_FRESH_PROCESS("^0 0$", {
    ConsoleCapture console;
    auto storage = QVTCacheStorageDescriptor::descriptorWithName("C", modelBundle(dir, "QVTCacheStorage"),
                                                                 std::nullopt, directoryURL(dir.file("file")))
                       ->cacheStorage();
    std::fprintf(stderr, "%d %zu", bool(storage), console.lines().size());
  });
  // Removed again so that later tests in this process do not run with it.
  unsetenv("WBLQ_IS_TEST_ENVIRONMENT");
}

TEST(CacheStorageTest, EntitiesDescribeThemselves) {
  QVTCachedObject record;
  record.type = 3;
  EXPECT_EQ(record.stringValue(), "(3:(null))");
  record.name = "https://h/a.png";
  EXPECT_EQ(record.stringValue(), "(3:https://h/a.png)");
  // A blob without data differs from one holding zero bytes: the first prints "<fault>", the
  // second "(0 bytes)".
  EXPECT_EQ(QVTCachedObjectBlob{}.stringValue(), "<fault>");
  EXPECT_EQ(QVTCachedObjectBlob{platform::Bytes()}.stringValue(), "(0 bytes)");
  EXPECT_EQ(QVTCachedObjectBlob{platform::Bytes::fromString("abc")}.stringValue(), "(3 bytes)");
}

}  // namespace

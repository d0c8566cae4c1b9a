/*
 * Runs the SQLite store against real database files in temporary directories and checks success,
 * refusal and undo through its public calls. Changes gather in one open transaction, so a test
 * must save before another connection or a reopened store can see them. Several tests then read
 * the file with the sqlite3 command-line tool, which must be installed, so that a second reader
 * judges what was written.
 */
#include "platform/object_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace {

using platform::Bytes;
using platform::Date;
using platform::Error;
using platform::ObjectStore;
using testing_support::runCommand;
using testing_support::ScopedTempDir;

TEST(ObjectStoreTest, RecordsAndBlobsPersistAcrossReopenNewestFirst) {
  ScopedTempDir dir;
  const std::string path = dir.file("Cache.sqlite");
  {
    // The block ends this store's life and its destructor closes the connection, so the checks
    // after it read only what save() committed.
    auto store = ObjectStore::openAtPath(path);
    ASSERT_TRUE(store);
    ObjectStore::Record a{.name = "a", .type = 3, .updatedDate = Date{100}, .version = 1};
    ObjectStore::Record b{.name = "b", .type = 3, .updatedDate = Date{200}, .version = 2};
    // With type 4 and the latest date, this record would come first if the type filter failed. Its
    // version stays at the default 0, which the tool prints below.
    ObjectStore::Record other{.name = "x", .type = 4, .updatedDate = Date{300}};
    std::int64_t ida = store->insertRecord(a, Bytes::fromString("alpha"));
    ASSERT_NE(ida, 0);
    ASSERT_NE(store->insertRecord(b, Bytes()), 0);
    ASSERT_NE(store->insertRecord(other, Bytes::fromString("x")), 0);
    // The first insert opened the transaction; this update and the two inserts before it each run
    // inside a savepoint, and one save() commits all four changes.
    ASSERT_TRUE(store->updateRecord(ida, 7, Date{250}, Bytes::fromString("ALPHA")));
    EXPECT_TRUE(store->hasChanges());
    ASSERT_TRUE(store->save());
  }
  auto store = ObjectStore::openAtPath(path);
  ASSERT_TRUE(store);
  auto records = store->fetchRecords(3, true);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->at(0).name, "a");  // updated to 250, now the newest
  EXPECT_EQ(records->at(0).version, 7);
  EXPECT_EQ(store->blobData(records->at(0).id)->toString(), "ALPHA");
  // A blob stored as NULL would come back as nullopt, which does not equal an empty Bytes.
  EXPECT_EQ(store->blobData(records->at(1).id), Bytes());  // empty data stays empty data
  EXPECT_EQ(store->fetchRecords(std::nullopt, false)->size(), 3u);

  // The command-line tool reads what we wrote.
  int status = 0;
  std::string out = runCommand("sqlite3 '" + path + "' 'SELECT name, version FROM cached_object ORDER BY name'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "a|7\nb|2\nx|0\n");
}

TEST(ObjectStoreTest, UnsavedChangesRollBackAndDeletesCascade) {
  ScopedTempDir dir;
  auto store = ObjectStore::openAtPath(dir.file("s.sqlite"));
  ASSERT_TRUE(store);
  std::int64_t id = store->insertRecord({.name = "n", .type = 1}, Bytes::fromString("d"));
  // The insert opened this transaction itself, so the rollback drops both its record row and its
  // blob row.
  store->rollback();
  EXPECT_TRUE(store->fetchRecords(1, false)->empty());
  id = store->insertRecord({.name = "n", .type = 1}, Bytes::fromString("d"));
  ASSERT_TRUE(store->save());
  // This deletes only the cached_object row. The blob row goes through ON DELETE CASCADE, which
  // works because migrate() turns foreign keys on for the connection.
  ASSERT_TRUE(store->deleteRecord(id));
  ASSERT_TRUE(store->save());
  // nullopt can also mean a failed read, so the row count below is what proves that the blob row
  // is gone.
  EXPECT_EQ(store->blobData(id), std::nullopt);
  int status = 0;
  EXPECT_EQ(runCommand("sqlite3 '" + dir.file("s.sqlite") + "' 'SELECT count(*) FROM cached_object_blob'", &status), "0\n");
}

TEST(ObjectStoreTest, RefusesFilesItCannotUse) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    std::string setup;  // sqlite3 script, or empty for garbage bytes
    std::int64_t code;
  };
  // migrate() checks ownership before version. The foreign file has a table but no matching
  // application id, so it stops at the first check; without a table it would count as new and be
  // given the schema. The third file carries the right id, passes that check, and fails because 99
  // is above kSchemaVersion, 1.
  const Case cases[] = {
      {"garbage bytes", "", platform::kObjectStoreErrorCannotOpen},
      {"foreign database", "CREATE TABLE t(x);", platform::kObjectStoreErrorCannotOpen},
      {"newer schema", "PRAGMA application_id=1364612163; PRAGMA user_version=99; CREATE TABLE t(x);",
       platform::kObjectStoreErrorIncompatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".sqlite");
    if (c.setup.empty()) {
      // The file must not be empty, since SQLite takes an empty file for a new database. These
      // bytes are no SQLite header, so the first query in migrate() fails.
      std::ofstream(path) << std::string(4096, 'Z');
    } else {
      int status = 0;
      runCommand("sqlite3 '" + path + "' '" + c.setup + "'", &status);
      ASSERT_EQ(status, 0);
    }
    Error error;
    EXPECT_FALSE(ObjectStore::openAtPath(path, &error));
    EXPECT_EQ(error.domain(), platform::kObjectStoreErrorDomain);
    EXPECT_EQ(error.code(), c.code);
  }
}

TEST(ObjectStoreTest, RefusesWritesOnceItsFileIsDeletedOrReplaced) {
  const struct {
    const char* name;
    void (*lose)(const std::string& dir, const std::string& path);
    bool pathLeftFree = true;  // a new store there starts from nothing
  } cases[] = {
      {"deleted", [](const std::string&, const std::string& path) { std::filesystem::remove(path); }},
      {"replaced by a rename onto its path",
       [](const std::string& dir, const std::string& path) {
         // The temporary store closes at the end of this statement, so no connection is open on
         // the file when it is renamed.
         ASSERT_TRUE(ObjectStore::openAtPath(dir + "/other.sqlite"));
         std::filesystem::rename(dir + "/other.sqlite", path);
       },
       false},
      {"its directory deleted", [](const std::string& dir, const std::string&) { std::filesystem::remove_all(dir); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir temp;
    const std::string dir = temp.file("store");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/gone.sqlite";
    auto store = ObjectStore::openAtPath(path);
    ASSERT_TRUE(store);
    ASSERT_NE(store->insertRecord({.name = "a", .type = 1}, Bytes::fromString("1")), 0);
    ASSERT_TRUE(store->save());
    // This change keeps a transaction open while the file is lost. Without it save() would return
    // true at once and never look at the file.
    ASSERT_NE(store->insertRecord({.name = "b", .type = 1}, Bytes::fromString("2")), 0);
    c.lose(dir, path);
    Error error;
    EXPECT_FALSE(store->save(&error));
    EXPECT_EQ(error.code(), platform::kObjectStoreErrorFileRemoved);
    // The refused save set fileRemoved_, so this insert fails before it opens a transaction.
    EXPECT_EQ(store->insertRecord({.name = "c", .type = 1}, Bytes()), 0);
    if (!c.pathLeftFree) continue;
    // SQLite creates a missing file but not a missing directory, which matters for the last case.
    std::filesystem::create_directories(dir);
    auto fresh = ObjectStore::openAtPath(path);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->fetchRecords(1, false)->empty());
  }
}

// A change whose second row fails leaves nothing of itself: undone with the
// transaction when it is the first change, with a savepoint when changes
// before it must stay.
TEST(ObjectStoreTest, AHalfWrittenChangeLeavesNothingAndKeepsTheChangesBeforeIt) {
  const struct {
    const char* name;
    bool after;  // another change is in the transaction before it
  } cases[] = {{"first change", false}, {"after another", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir.file("half.sqlite");
    // Creates the schema and closes again, so that the trigger below has a table to attach to.
    ASSERT_TRUE(ObjectStore::openAtPath(path));
    int status = 0;
    // X'21' is the single byte "!", so only that blob is refused, after its cached_object row has
    // been inserted. ABORT undoes just the failing statement and leaves the transaction open, so
    // the store has to remove the first row itself.
    runCommand("sqlite3 '" + path + "' \"CREATE TRIGGER refuse BEFORE INSERT ON cached_object_blob WHEN NEW.data = X'21' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;\"", &status);
    ASSERT_EQ(status, 0);
    auto store = ObjectStore::openAtPath(path);
    ASSERT_TRUE(store);
    if (c.after) {
      ASSERT_NE(store->insertRecord({.name = "kept", .type = 1}, Bytes::fromString("k")), 0);
    }
    Error error;
    EXPECT_EQ(store->insertRecord({.name = "half", .type = 1}, Bytes::fromString("!"), &error), 0);
    EXPECT_EQ(error.code(), platform::kObjectStoreErrorStatement);
    // As the first change, the failed insert rolls back the whole transaction and nothing is
    // pending. After "kept", only the savepoint is undone and the transaction stays open.
    EXPECT_EQ(store->hasChanges(), c.after);
    ASSERT_NE(store->insertRecord({.name = "later", .type = 1}, Bytes::fromString("l")), 0);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(runCommand("sqlite3 '" + path + "' 'SELECT name, data FROM cached_object JOIN cached_object_blob "
                                              "ON id = object_id ORDER BY id'"),
              std::string(c.after ? "kept|k\n" : "") + "later|l\n");
  }
}

// Reads held in one transaction see the file as it was at the first of them;
// a change of this store ends the transaction and is written as usual, and
// reads after endReading() see what others committed.
TEST(ObjectStoreTest, ReadsHeldTogetherSeeOneStateAndAChangeEndsThem) {
  ScopedTempDir dir;
  const std::string path = dir.file("read.sqlite");
  auto reader = ObjectStore::openAtPath(path);
  auto writer = ObjectStore::openAtPath(path);
  ASSERT_TRUE(reader && writer);
  const std::int64_t a = writer->insertRecord({.name = "a", .type = 1}, Bytes::fromString("1"));
  ASSERT_TRUE(writer->save());

  reader->beginReading();
  // BEGIN alone takes no snapshot; this first read fixes the state that the later reads see.
  EXPECT_EQ(reader->blobData(a), Bytes::fromString("1"));
  ASSERT_TRUE(writer->updateRecord(a, 2, Date{5}, Bytes::fromString("2")));
  // WAL mode lets this commit go through while the reader still holds its older snapshot.
  ASSERT_TRUE(writer->save());
  EXPECT_EQ(reader->blobData(a), Bytes::fromString("1"));  // the state the reads began with
  EXPECT_FALSE(reader->hasChanges());
  reader->endReading();
  EXPECT_EQ(reader->blobData(a), Bytes::fromString("2"));

  reader->beginReading();
  EXPECT_EQ(reader->fetchRecords(1, false)->size(), 1u);
  Error error;
  // The insert must end the held read before its own BEGIN IMMEDIATE, because SQLite refuses a
  // BEGIN inside an open transaction.
  ASSERT_NE(reader->insertRecord({.name = "b", .type = 1}, Bytes::fromString("3"), &error), 0) << error.description();
  ASSERT_TRUE(reader->save(&error)) << error.description();
  EXPECT_EQ(writer->fetchRecords(1, false)->size(), 2u);
  reader->endReading();  // nothing held: nothing to end
  reader->beginReading();
  reader->close();  // ends what it holds
  EXPECT_FALSE(reader->blobData(a));
}

TEST(ObjectStoreTest, UpdateNeedsItsRecordAndKeepsOneBlob) {
  ScopedTempDir dir;
  auto store = ObjectStore::openAtPath(dir.file("u.sqlite"));
  ASSERT_TRUE(store);
  std::int64_t id = store->insertRecord({.name = "a", .type = 1}, Bytes::fromString("1"));
  ASSERT_TRUE(store->updateRecord(id, 2, Date{5}, Bytes::fromString("2")));
  Error error;
  // An UPDATE that matches no row succeeds in SQLite; the store turns its change count of 0 into
  // an error. Only this change's savepoint is undone, so the earlier insert and update are still
  // there to save.
  EXPECT_FALSE(store->updateRecord(id + 1, 2, Date{5}, Bytes::fromString("x"), &error));
  EXPECT_EQ(error.code(), platform::kObjectStoreErrorStatement);
  ASSERT_TRUE(store->save());
  // A single row holding "2" shows that the update rewrote the existing blob and that the failed
  // one added none.
  EXPECT_EQ(runCommand("sqlite3 '" + dir.file("u.sqlite") + "' 'SELECT object_id, data FROM cached_object_blob'"),
            std::to_string(id) + "|2\n");
}

}  // namespace

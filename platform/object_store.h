#pragma once

// platform::ObjectStore: the embedded persistent store behind the library's
// disk caches, an SQLite database file holding cached-object records and
// their blobs.
//
// Records (name, type, update date, version) live in one table and their
// data in another, so the index of a cache loads without its data. Changes
// are collected in an open transaction and reach the file with save(), like
// the changes of an object context; rollback() drops them. Every statement is
// prepared with bound parameters.
//
//   platform::Error error;
//   auto store = platform::ObjectStore::openAtPath(dir + "/Cache.sqlite", &error);
//   if (!store) { /* delete the directory and open again: the file is lost */ }
//   std::int64_t id = store->insertRecord({.name = "a", .type = 3}, data);
//   store->save(&error);
//
// A file that is not a database, belongs to something else, or was written by
// a newer schema cannot be opened (an error): the caller deletes and
// recreates it. An older schema is migrated when opened. Once its file has
// been deleted or replaced underneath it (it has no name left: deleted, its
// directory deleted, or another file renamed onto its path), a store refuses
// its next save (the changes are rolled back) and every write and save after
// that, instead of writing into a file nobody will read again; the file is
// looked at once per commit, not at each change. A file moved elsewhere keeps
// its store.
//
// Threading: one store is used from one queue at a time (its owner's serial
// queue); it is not safe for concurrent use.
//
// ObjectStoreCoordinator hands out stores ("contexts") on one file, one per
// queue that works on it, and takes them all back when the file is to be
// deleted: from then on each of them refuses reads, writes and saves, and a
// save that was committing has finished before removeStores() returns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

namespace detail {
// Shared by a coordinator and the stores it made.
struct ObjectStoreGate {
  std::mutex commitMutex;  // held by a commit and by removal
  std::atomic<bool> removed{false};
};
}  // namespace detail

inline constexpr const char* kObjectStoreErrorDomain = "platform.ObjectStore";

enum ObjectStoreErrorCode : std::int64_t {
  kObjectStoreErrorCannotOpen = 1,     // not a database, unreadable, or not ours
  kObjectStoreErrorIncompatible = 2,   // written by a newer schema
  kObjectStoreErrorStatement = 3,      // a statement failed (the SQLite code is in the user info)
  kObjectStoreErrorFileRemoved = 4,    // the file was deleted or replaced after opening
  kObjectStoreErrorClosed = 5,
};

class ObjectStore : public Object {
  PLATFORM_OBJECT(ObjectStore, Object)

 public:
  // The schema version this build writes.
  static constexpr int kSchemaVersion = 1;

  struct Record {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::int32_t type = 0;
    std::optional<Date> updatedDate;
    std::int32_t version = 0;
  };

  // Opens the database at `path`, creating it when missing.
  static Ref<ObjectStore> openAtPath(const std::string& path, Error* error = nullptr);
  ~ObjectStore() override;

  const std::string& path() const { return path_; }

  // Records of one type (or of every type), optionally newest first; nullopt
  // on failure. Unsaved changes of this store are visible.
  std::optional<std::vector<Record>> fetchRecords(std::optional<std::int32_t> type, bool newestFirst,
                                                  Error* error = nullptr);
  // The blob of a record; nullopt when the record has none or on failure.
  std::optional<Bytes> blobData(std::int64_t recordId, Error* error = nullptr);

  // Changes, collected until save(). Each answers false (or 0) on failure.
  std::int64_t insertRecord(const Record& record, const Bytes& data, Error* error = nullptr);
  bool updateRecord(std::int64_t recordId, std::int32_t version, Date updatedDate, const Bytes& data,
                    Error* error = nullptr);
  bool deleteRecord(std::int64_t recordId, Error* error = nullptr);

  bool hasChanges() const { return inTransaction_; }

  // Holds one read transaction across the reads that follow, so that each
  // does not take and release the file's read lock itself; the reads see the
  // file as it was when the first of them ran. Does nothing while changes
  // are collected (they are one transaction already). The first change ends
  // it, as does endReading() or close(); hold it for a short run of reads.
  void beginReading();
  void endReading();
  bool save(Error* error = nullptr);
  void rollback();

  // Closes the database; every later call fails with kObjectStoreErrorClosed.
  void close();
  bool isOpen() const { return db_ != nullptr; }

  // Gives back the memory SQLite holds for this connection's page cache.
  void releaseMemory();

 private:
  friend class ObjectStoreCoordinator;
  ObjectStore(std::string path, sqlite3* db);
  bool removedByCoordinator(Error* error) const;
  bool runPrepared(const char* sql, Error* error);
  bool beginChange(Error* error, bool* savepoint);
  void endChange(bool keep, bool savepoint);
  // BEGIN, COMMIT or ROLLBACK, prepared once like every other statement.
  bool control(const char* sql, Error* error);
  std::int64_t insertRows(const Record& record, const Bytes& data, Error* error);
  bool updateRows(std::int64_t recordId, std::int32_t version, Date updatedDate, const Bytes& data, Error* error);
  bool migrate(Error* error);
  bool exec(const char* sql, Error* error);
  bool ensureWritable(Error* error);
  bool fileStillOurs() const;
  bool statementError(Error* error, const char* what);
  sqlite3_stmt* prepare(const char* sql, Error* error);

  std::string path_;
  sqlite3* db_;
  bool inTransaction_ = false;
  bool reading_ = false;  // a read transaction of beginReading() is open
  bool fileRemoved_ = false;
  int fileDescriptor_ = -1;  // of the database file, opened O_PATH; -1: none
  // Prepared once per statement text (the keys are string literals).
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  // Set when a coordinator made this store.
  std::shared_ptr<detail::ObjectStoreGate> gate_;
};

// The stores of one file. Threading: every operation may be called from any
// thread; each store it hands out belongs to one queue.
class ObjectStoreCoordinator : public Object {
  PLATFORM_OBJECT(ObjectStoreCoordinator, Object)

 public:
  // Opens the file once (creating or migrating it) to learn that it can be
  // used; nullptr and the store's error when it cannot.
  static Ref<ObjectStoreCoordinator> coordinatorWithPath(const std::string& path, Error* error = nullptr);

  const std::string& path() const { return path_; }
  // A new store on the file; nullptr once the stores were removed, or when
  // the file cannot be opened any more.
  Ref<ObjectStore> newContext(Error* error = nullptr);
  // Every store made so far refuses further work (kObjectStoreErrorFileRemoved),
  // and newContext fails. The file itself is left to the caller to delete.
  void removeStores();
  bool storesRemoved() const { return gate_->removed.load(); }

 private:
  explicit ObjectStoreCoordinator(std::string path);
  const std::string path_;
  const std::shared_ptr<detail::ObjectStoreGate> gate_;
};

}  // namespace platform

#include "platform/object_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "platform/class_info.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(ObjectStore, Object, "PLATFORMObjectStore")
PLATFORM_DEFINE_CLASS_NAMED(ObjectStoreCoordinator, Object, "PLATFORMObjectStoreCoordinator")

namespace {

// Marks a database as one of ours, so that a foreign SQLite file at the
// store's path is refused rather than written into.
constexpr int kApplicationId = 0x51565443;  // "QVTC"

Error makeError(std::int64_t code, const std::string& text, int sqliteCode = 0) {
  Dictionary info{{kLocalizedDescriptionKey, text}};
  if (sqliteCode) info["SQLiteResultCode"] = sqliteCode;
  return Error(kObjectStoreErrorDomain, code, std::move(info));
}

// Resets a cached statement when the scope ends, so it can run again.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() {
    if (stmt) sqlite3_reset(stmt), sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

Ref<ObjectStore> ObjectStore::openAtPath(const std::string& path, Error* error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    setError(error, makeError(kObjectStoreErrorCannotOpen, "cannot open store file " + path, rc));
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 2000);
  Ref<ObjectStore> store(new ObjectStore(path, db));
  if (!store->migrate(error)) {
    store->close();
    return nullptr;
  }
  // O_PATH: the descriptor only names the file. Closing it leaves the POSIX
  // locks SQLite's connections hold on the file alone, which closing any
  // other descriptor of the file in this process would drop.
  store->fileDescriptor_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  return store;
}

ObjectStore::ObjectStore(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

ObjectStore::~ObjectStore() { close(); }

void ObjectStore::close() {
  if (!db_) return;
  endReading();
  if (inTransaction_) rollback();
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
  if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
  fileDescriptor_ = -1;
}

bool ObjectStore::exec(const char* sql, Error* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  std::int64_t code = (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT ? kObjectStoreErrorCannotOpen
                                                                                      : kObjectStoreErrorStatement;
  setError(error, makeError(code, text, rc));
  return false;
}

bool ObjectStore::removedByCoordinator(Error* error) const {
  if (!gate_ || !gate_->removed.load(std::memory_order_acquire)) return false;
  setError(error, makeError(kObjectStoreErrorFileRemoved, "store was removed: " + path_));
  return true;
}

void ObjectStore::releaseMemory() {
  if (db_) sqlite3_db_release_memory(db_);
}

sqlite3_stmt* ObjectStore::prepare(const char* sql, Error* error) {
  if (!db_) {
    setError(error, makeError(kObjectStoreErrorClosed, "store is closed"));
    return nullptr;
  }
  if (removedByCoordinator(error)) return nullptr;
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    setError(error, makeError(kObjectStoreErrorStatement, sqlite3_errmsg(db_), rc));
    return nullptr;
  }
  statements_[sql] = stmt;
  return stmt;
}

bool ObjectStore::statementError(Error* error, const char* what) {
  int rc = sqlite3_extended_errcode(db_);
  setError(error, makeError(kObjectStoreErrorStatement, std::string(what) + ": " + sqlite3_errmsg(db_), rc));
  return false;
}

bool ObjectStore::migrate(Error* error) {
  // Reading the header is what tells a damaged or foreign file apart.
  sqlite3_stmt* stmt = nullptr;
  int appId = 0, version = 0, tables = 0;
  for (auto [sql, out] : {std::pair<const char*, int*>{"PRAGMA application_id", &appId},
                          {"PRAGMA user_version", &version},
                          {"SELECT count(*) FROM sqlite_master", &tables}}) {
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      setError(error, makeError(kObjectStoreErrorCannotOpen, "store file is not a readable database: " + path_,
                                sqlite3_extended_errcode(db_)));
      sqlite3_finalize(stmt);
      return false;
    }
    *out = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  if (tables > 0 && appId != kApplicationId) {
    setError(error, makeError(kObjectStoreErrorCannotOpen, "store file belongs to another program: " + path_));
    return false;
  }
  if (version > kSchemaVersion) {
    setError(error, makeError(kObjectStoreErrorIncompatible, "store file was written by a newer schema: " + path_));
    return false;
  }
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", error)) return false;
  if (version == kSchemaVersion) return true;
  // Version 0 is a new file; later versions add their steps here, in order.
  static const char kSchemaV1[] =
      "BEGIN;"
      "CREATE TABLE cached_object ("
      "  id INTEGER PRIMARY KEY,"
      "  name TEXT,"
      "  type INTEGER NOT NULL,"
      "  updated_date REAL,"
      "  version INTEGER NOT NULL DEFAULT 0);"
      // By type only: an index holding the date would be rewritten by every store.
      "CREATE INDEX cached_object_by_type ON cached_object(type);"
      "CREATE TABLE cached_object_blob ("
      "  object_id INTEGER PRIMARY KEY REFERENCES cached_object(id) ON DELETE CASCADE,"
      "  data BLOB);"
      "PRAGMA application_id=1364612163;"
      "PRAGMA user_version=1;"
      "COMMIT;";
  static_assert(kApplicationId == 1364612163);
  if (!exec(kSchemaV1, error)) {
    exec("ROLLBACK", nullptr);
    return false;
  }
  return true;
}

// Asked of the descriptor, not the path: no walk of the path per commit. A
// file that has lost its last name (deleted, its directory deleted, another
// file renamed onto its path) has no links left, and what is written to it
// is lost. A file that was moved keeps a name, and its changes with it.
bool ObjectStore::fileStillOurs() const {
  struct stat st;
  return fileDescriptor_ >= 0 && ::fstat(fileDescriptor_, &st) == 0 && st.st_nlink > 0;
}

bool ObjectStore::control(const char* sql, Error* error) {
  Statement s{prepare(sql, error)};
  if (!s.stmt) return false;
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_DONE) return true;
  const int code = sqlite3_extended_errcode(db_);
  setError(error, makeError((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT
                                ? kObjectStoreErrorCannotOpen
                                : kObjectStoreErrorStatement,
                            std::string(sql) + ": " + sqlite3_errmsg(db_), code));
  return false;
}

bool ObjectStore::ensureWritable(Error* error) {
  if (!db_) {
    setError(error, makeError(kObjectStoreErrorClosed, "store is closed"));
    return false;
  }
  if (removedByCoordinator(error)) return false;
  // The file is looked at when a transaction commits, not at each change: a
  // change reaches the file only through that commit, which refuses a file
  // that is no longer ours and rolls the change back.
  if (fileRemoved_) {
    fileRemoved_ = true;
    setError(error, makeError(kObjectStoreErrorFileRemoved, "store file was removed: " + path_));
    return false;
  }
  if (!inTransaction_) {
    endReading();
    if (!control("BEGIN IMMEDIATE", error)) return false;
    inTransaction_ = true;
  }
  return true;
}

std::optional<std::vector<ObjectStore::Record>> ObjectStore::fetchRecords(std::optional<std::int32_t> type,
                                                                          bool newestFirst, Error* error) {
  static const char kAllByDate[] =
      "SELECT id, name, type, updated_date, version FROM cached_object ORDER BY updated_date DESC, id DESC";
  static const char kAll[] = "SELECT id, name, type, updated_date, version FROM cached_object";
  static const char kTypeByDate[] =
      "SELECT id, name, type, updated_date, version FROM cached_object WHERE type = ?1 "
      "ORDER BY updated_date DESC, id DESC";
  static const char kType[] = "SELECT id, name, type, updated_date, version FROM cached_object WHERE type = ?1";
  const char* sql = type ? (newestFirst ? kTypeByDate : kType) : (newestFirst ? kAllByDate : kAll);
  Statement s{prepare(sql, error)};
  if (!s.stmt) return std::nullopt;
  if (type) sqlite3_bind_int(s.stmt, 1, *type);
  std::vector<Record> records;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    Record r;
    r.id = sqlite3_column_int64(s.stmt, 0);
    if (sqlite3_column_type(s.stmt, 1) != SQLITE_NULL) {
      r.name = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
    }
    r.type = sqlite3_column_int(s.stmt, 2);
    if (sqlite3_column_type(s.stmt, 3) != SQLITE_NULL) r.updatedDate = Date{sqlite3_column_double(s.stmt, 3)};
    r.version = sqlite3_column_int(s.stmt, 4);
    records.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    statementError(error, "fetch failed");
    return std::nullopt;
  }
  return records;
}

std::optional<Bytes> ObjectStore::blobData(std::int64_t recordId, Error* error) {
  Statement s{prepare("SELECT data FROM cached_object_blob WHERE object_id = ?1", error)};
  if (!s.stmt) return std::nullopt;
  sqlite3_bind_int64(s.stmt, 1, recordId);
  int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    statementError(error, "blob read failed");
    return std::nullopt;
  }
  if (sqlite3_column_type(s.stmt, 0) == SQLITE_NULL) return std::nullopt;
  const void* p = sqlite3_column_blob(s.stmt, 0);
  int n = sqlite3_column_bytes(s.stmt, 0);
  return Bytes(p, static_cast<std::size_t>(n));
}

static void bindBlob(sqlite3_stmt* stmt, int index, const Bytes& data) {
  // An empty blob stays a blob (not NULL), so empty data reads back as empty data.
  static const std::uint8_t kEmpty = 0;
  sqlite3_bind_blob64(stmt, index, data.empty() ? &kEmpty : data.data(), data.size(), SQLITE_TRANSIENT);
}

bool ObjectStore::runPrepared(const char* sql, Error* error) {
  Statement s{prepare(sql, error)};
  if (!s.stmt) return false;
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return statementError(error, sql);
  return true;
}

// A change writes two rows; a half-written one must not stay in the
// transaction when the second statement fails. The first change of a
// transaction is undone by rolling the transaction back; a later one needs a
// savepoint, to keep the changes before it.
bool ObjectStore::beginChange(Error* error, bool* savepoint) {
  *savepoint = inTransaction_;
  if (!ensureWritable(error)) return false;
  return !*savepoint || runPrepared("SAVEPOINT record_change", error);
}

void ObjectStore::endChange(bool keep, bool savepoint) {
  if (!savepoint) {
    if (!keep) rollback();
    return;
  }
  if (!keep) runPrepared("ROLLBACK TO record_change", nullptr);
  runPrepared("RELEASE record_change", nullptr);
}

std::int64_t ObjectStore::insertRecord(const Record& record, const Bytes& data, Error* error) {
  bool savepoint;
  if (!beginChange(error, &savepoint)) return 0;
  std::int64_t id = insertRows(record, data, error);
  endChange(id != 0, savepoint);
  return id;
}

std::int64_t ObjectStore::insertRows(const Record& record, const Bytes& data, Error* error) {
  Statement s{prepare("INSERT INTO cached_object (name, type, updated_date, version) VALUES (?1, ?2, ?3, ?4)",
                      error)};
  if (!s.stmt) return 0;
  if (record.name) {
    sqlite3_bind_text(s.stmt, 1, record.name->data(), static_cast<int>(record.name->size()), SQLITE_TRANSIENT);
  }
  sqlite3_bind_int(s.stmt, 2, record.type);
  if (record.updatedDate) sqlite3_bind_double(s.stmt, 3, record.updatedDate->secondsSince1970);
  sqlite3_bind_int(s.stmt, 4, record.version);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return statementError(error, "insert failed"), 0;
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  Statement b{prepare("INSERT INTO cached_object_blob (object_id, data) VALUES (?1, ?2)", error)};
  if (!b.stmt) return 0;
  sqlite3_bind_int64(b.stmt, 1, id);
  bindBlob(b.stmt, 2, data);
  if (sqlite3_step(b.stmt) != SQLITE_DONE) return statementError(error, "blob insert failed"), 0;
  return id;
}

bool ObjectStore::updateRecord(std::int64_t recordId, std::int32_t version, Date updatedDate, const Bytes& data,
                               Error* error) {
  bool savepoint;
  if (!beginChange(error, &savepoint)) return false;
  bool ok = updateRows(recordId, version, updatedDate, data, error);
  endChange(ok, savepoint);
  return ok;
}

bool ObjectStore::updateRows(std::int64_t recordId, std::int32_t version, Date updatedDate, const Bytes& data,
                             Error* error) {
  Statement s{prepare("UPDATE cached_object SET version = ?2, updated_date = ?3 WHERE id = ?1", error)};
  if (!s.stmt) return false;
  sqlite3_bind_int64(s.stmt, 1, recordId);
  sqlite3_bind_int(s.stmt, 2, version);
  sqlite3_bind_double(s.stmt, 3, updatedDate.secondsSince1970);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return statementError(error, "update failed");
  if (sqlite3_changes(db_) == 0) {
    setError(error, makeError(kObjectStoreErrorStatement, "no record " + std::to_string(recordId) + " to update"));
    return false;
  }
  // An UPDATE rewrites the blob in place; a REPLACE would delete and insert
  // it, with the foreign-key work of both.
  Statement b{prepare("UPDATE cached_object_blob SET data = ?2 WHERE object_id = ?1", error)};
  if (!b.stmt) return false;
  sqlite3_bind_int64(b.stmt, 1, recordId);
  bindBlob(b.stmt, 2, data);
  if (sqlite3_step(b.stmt) != SQLITE_DONE) return statementError(error, "blob update failed");
  if (sqlite3_changes(db_) > 0) return true;
  Statement i{prepare("INSERT INTO cached_object_blob (object_id, data) VALUES (?1, ?2)", error)};
  if (!i.stmt) return false;
  sqlite3_bind_int64(i.stmt, 1, recordId);
  bindBlob(i.stmt, 2, data);
  if (sqlite3_step(i.stmt) != SQLITE_DONE) return statementError(error, "blob insert failed");
  return true;
}

bool ObjectStore::deleteRecord(std::int64_t recordId, Error* error) {
  if (!ensureWritable(error)) return false;
  Statement s{prepare("DELETE FROM cached_object WHERE id = ?1", error)};
  if (!s.stmt) return false;
  sqlite3_bind_int64(s.stmt, 1, recordId);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return statementError(error, "delete failed");
  return true;
}

void ObjectStore::beginReading() {
  if (!db_ || inTransaction_ || reading_) return;
  reading_ = control("BEGIN", nullptr);
}

void ObjectStore::endReading() {
  if (!reading_) return;
  reading_ = false;
  // Ends the read transaction; a store the coordinator took back refuses
  // its prepared statements, so it is ended without one.
  if (!control("COMMIT", nullptr)) exec("ROLLBACK", nullptr);
}

bool ObjectStore::save(Error* error) {
  if (!db_) {
    setError(error, makeError(kObjectStoreErrorClosed, "store is closed"));
    return false;
  }
  if (!inTransaction_) return true;
  // Removal waits for a commit under way, and a commit after it is refused.
  std::unique_lock<std::mutex> gateLock;
  if (gate_) gateLock = std::unique_lock<std::mutex>(gate_->commitMutex);
  if (removedByCoordinator(error)) {
    rollback();
    return false;
  }
  if (fileRemoved_ || !fileStillOurs()) {
    fileRemoved_ = true;
    rollback();
    setError(error, makeError(kObjectStoreErrorFileRemoved, "store file was removed: " + path_));
    return false;
  }
  if (!control("COMMIT", error)) {
    rollback();
    return false;
  }
  inTransaction_ = false;
  return true;
}

void ObjectStore::rollback() {
  if (!inTransaction_) return;
  if (!control("ROLLBACK", nullptr)) exec("ROLLBACK", nullptr);
  inTransaction_ = false;
}

Ref<ObjectStoreCoordinator> ObjectStoreCoordinator::coordinatorWithPath(const std::string& path, Error* error) {
  if (!ObjectStore::openAtPath(path, error)) return nullptr;
  return Ref<ObjectStoreCoordinator>(new ObjectStoreCoordinator(path));
}

ObjectStoreCoordinator::ObjectStoreCoordinator(std::string path)
    : path_(std::move(path)), gate_(std::make_shared<detail::ObjectStoreGate>()) {}

Ref<ObjectStore> ObjectStoreCoordinator::newContext(Error* error) {
  if (gate_->removed.load(std::memory_order_acquire)) {
    setError(error, makeError(kObjectStoreErrorFileRemoved, "store was removed: " + path_));
    return nullptr;
  }
  Ref<ObjectStore> store = ObjectStore::openAtPath(path_, error);
  if (store) store->gate_ = gate_;
  return store;
}

void ObjectStoreCoordinator::removeStores() {
  std::lock_guard<std::mutex> lock(gate_->commitMutex);
  gate_->removed.store(true, std::memory_order_release);
}

}  // namespace platform

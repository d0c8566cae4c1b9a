// The object data cache against direct SQLite statements with the same
// durability (WAL journal, synchronous=NORMAL, foreign keys on, one
// transaction per store call) on the same schema: the store's own tables and
// index, and the statements it runs (insert a record and its blob, or update
// both; read a blob by record id). The reference keeps the ids of its names
// in a hash map, as the cache keeps its index. Ours pays for the work queue,
// the completion on the callback queue and the recency order; the reference
// does only the statements.
//
// "writes" and "reads" make a batch of calls, then wait once; "write_one" and
// "read_one" make one call and wait for it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/object_data_cache.h"
#include "platform/bundle.h"

namespace {

// Times storing and loading 2 KB values through an asynchronous cache and through plain
// synchronous SQLite. For each run a temporary directory is made, one of the two stores is opened
// inside it, and runBatches feeds it names from a fixed list, calling a settle step after each
// batch so queued work falls inside the measured time. Write runs start with an empty store, so
// the first pass over the names inserts and later passes update. Read runs fill the store with all
// names before timing starts. The directory object must be declared before the store, so that the
// store is destroyed first.
constexpr int kNames = 512;
constexpr int kBatch = 64;  // calls per measured iteration, then a wait

const platform::Bytes& payload() {
  static const platform::Bytes bytes(std::string(2048, 'p').data(), 2048);
  return bytes;
}

// The names are distinct because 10007 is prime and i stays below it: 0, 1, 2 give 0, 7919, 5831.
// A repeated name would turn an insert into an update and shrink the map that readsOurs fills.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < kNames; ++i) out.push_back("https://example.invalid/resource/" + std::to_string(i * 7919 % 10007));
  return out;
}

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvt-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the real directory name is in pattern after
    // the call; path_ is set only when that succeeded.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing a
    // filesystem_error out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct OurCache {
  explicit OurCache(const BenchDir& dir) {
    std::filesystem::create_directories(dir.path() + "/Model.bundle");
    // The temporary stream is destroyed at the end of this statement, so the model file is written
    // and closed before the descriptor below refers to its bundle.
    std::ofstream(dir.path() + "/Model.bundle/QVTCacheStorage.momd") << "model";
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
        "Bench", platform::Bundle::bundleWithPath(dir.path() + "/Model.bundle"), std::nullopt,
        platform::URL::fileURLWithPath(dir.path()));
    cache = QVTObjectDataCache::cacheWithCacheStorageDescriptor(descriptor, 3,
                                                                platform::DispatchQueue::serial("bench.callbacks"),
                                                                "Bench");
    cache->startWithCompletionHandler(nullptr);
  }
  platform::Ref<QVTObjectDataCache> cache;
};

// Expects a directory without an earlier reference.sqlite, as the tables are created
// unconditionally and ids_ starts empty. Statements are prepared once and reused, so the timed
// calls do not pay for parsing SQL.
class ReferenceStore {
 public:
  explicit ReferenceStore(const BenchDir& dir) {
    // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use this store
    // at the same time.
    sqlite3_open_v2((dir.path() + "/reference.sqlite").c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Runs before the prepare calls because SQLite compiles a statement against the existing
    // schema. foreign_keys is a setting of the connection, not of the file, so it has to be set on
    // this one.
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                 "CREATE TABLE cached_object (id INTEGER PRIMARY KEY, name TEXT, type INTEGER NOT NULL,"
                 "  updated_date REAL, version INTEGER NOT NULL DEFAULT 0);"
                 "CREATE INDEX cached_object_by_type ON cached_object(type);"
                 "CREATE TABLE cached_object_blob ("
                 "  object_id INTEGER PRIMARY KEY REFERENCES cached_object(id) ON DELETE CASCADE, data BLOB);",
                 nullptr, nullptr, nullptr);
    prepare("INSERT INTO cached_object (name, type, updated_date, version) VALUES (?1, 3, ?2, ?3)", &insert_);
    prepare("INSERT INTO cached_object_blob (object_id, data) VALUES (?1, ?2)", &insertBlob_);
    // The parameter order differs from the insert: here ?2 is the version and ?3 the date, there
    // ?2 is the date and ?3 the version.
    prepare("UPDATE cached_object SET version = ?2, updated_date = ?3 WHERE id = ?1", &update_);
    prepare("UPDATE cached_object_blob SET data = ?2 WHERE object_id = ?1", &updateBlob_);
    prepare("SELECT data FROM cached_object_blob WHERE object_id = ?1", &select_);
    prepare("BEGIN IMMEDIATE", &begin_);
    prepare("COMMIT", &commit_);
  }
  ~ReferenceStore() {
    // Statements go first, since sqlite3_close refuses to close a connection that still has
    // unfinalized ones. Finalizing a null statement does nothing.
    for (sqlite3_stmt* s : {insert_, insertBlob_, update_, updateBlob_, select_, begin_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Updates the rows of a name found in ids_, otherwise inserts a record and its blob. The result
  // is true only if both statements and the commit succeed.
  bool store(const std::string& name, const platform::Bytes& data, double date) {
    run(begin_);
    bool ok;
    auto it = ids_.find(name);
    if (it != ids_.end()) {
      sqlite3_bind_int64(update_, 1, it->second);
      sqlite3_bind_int(update_, 2, 1);
      sqlite3_bind_double(update_, 3, date);
      // An UPDATE that matches no row also ends with SQLITE_DONE, so the change count is what
      // shows that the record existed.
      ok = run(update_) && sqlite3_changes(db_) == 1;
      sqlite3_bind_int64(updateBlob_, 1, it->second);
      sqlite3_bind_blob64(updateBlob_, 2, data.data(), data.size(), SQLITE_TRANSIENT);
      // run stands left of && so that the blob statement executes even when the record update
      // failed.
      ok = run(updateBlob_) && ok;
    } else {
      sqlite3_bind_text(insert_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert_, 2, date);
      sqlite3_bind_int(insert_, 3, 1);
      ok = run(insert_);
      // id is an INTEGER PRIMARY KEY and therefore the rowid, which makes this the new record's
      // id. The blob row needs it to satisfy its foreign key.
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
      sqlite3_bind_int64(insertBlob_, 1, id);
      sqlite3_bind_blob64(insertBlob_, 2, data.data(), data.size(), SQLITE_TRANSIENT);
      ok = run(insertBlob_) && ok;
      if (ok) ids_.emplace(name, id);
    }
    return run(commit_) && ok;
  }

  // Returns nullopt for a name this object has not stored, without running SQL, and also when the
  // select yields no row.
  std::optional<platform::Bytes> load(const std::string& name) {
    auto it = ids_.find(name);
    if (it == ids_.end()) return std::nullopt;
    sqlite3_bind_int64(select_, 1, it->second);
    std::optional<platform::Bytes> data;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      // The column pointer is valid only until the statement is stepped, reset or finalized, so
      // the Bytes is built before the reset below.
      data.emplace(sqlite3_column_blob(select_, 0), static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    }
    sqlite3_reset(select_);
    return data;
  }

 private:
  void prepare(const char* sql, sqlite3_stmt** out) { sqlite3_prepare_v2(db_, sql, -1, out, nullptr); }
  // Runs a statement that returns no rows and makes it ready for reuse. Without the reset, the
  // next bind would be refused; reset alone keeps the old bindings, hence the separate clear.
  static bool run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *insertBlob_ = nullptr, *update_ = nullptr, *updateBlob_ = nullptr,
               *select_ = nullptr, *begin_ = nullptr, *commit_ = nullptr;
  std::unordered_map<std::string, sqlite3_int64> ids_;
};

// Calls `op` with kBatch names per iteration, then `settle` (which waits for
// asynchronous work), so both sides are timed over the same amount of work.
template <class Op, class Settle>
void runBatches(benchmark::State& state, std::size_t stride, Op op, Settle settle, int batch = kBatch) {
  const auto ns = names();
  std::size_t i = 0;
  for (auto _ : state) {
    // i carries on across batches, so successive batches move through the list. Stride 31 shares
    // no factor with 512, so 512 calls still reach each name once, but out of order: 0, 31, 62,
    // and after 496 comes 15.
    for (int b = 0; b < batch; ++b) op(ns[(i++ * stride) % ns.size()]);
    settle();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void writesOurs(benchmark::State& state, int batch) {
  BenchDir dir;
  OurCache ours(dir);
  runBatches(
      state, 1,
      [&](const std::string& name) {
        ours.cache->storeObjectDataWithName(name, 1, payload(), [](bool ok) { benchmark::DoNotOptimize(ok); });
      },
      [&] { ours.cache->waitForQueueWithTimeout(60); }, batch);
}

void writesReference(benchmark::State& state, int batch) {
  BenchDir dir;
  ReferenceStore reference(dir);
  // Incremented before each store, so the first record gets 1001 and an update always writes a new
  // date.
  double date = 1000;
  runBatches(
      state, 1, [&](const std::string& name) { benchmark::DoNotOptimize(reference.store(name, payload(), date += 1)); },
      [] {}, batch);
}

void readsOurs(benchmark::State& state, int batch) {
  BenchDir dir;
  OurCache ours(dir);
  std::map<std::string, platform::Bytes> all;
  for (const auto& n : names()) all.emplace(n, payload());
  ours.cache->storeObjectNamesAndData(all, 1, nullptr);
  // Waits for the bulk store before timing starts, so that the filling is not measured with the
  // lookups.
  ours.cache->waitForQueueWithTimeout(60);
  runBatches(
      state, 31,
      [&](const std::string& name) {
        ours.cache->loadObjectDataWithName(name, [](auto data, auto, auto) { benchmark::DoNotOptimize(data); });
      },
      [&] { ours.cache->waitForQueueWithTimeout(60); }, batch);
}

void readsReference(benchmark::State& state, int batch) {
  BenchDir dir;
  ReferenceStore reference(dir);
  for (const auto& n : names()) reference.store(n, payload(), 1000);
  runBatches(
      state, 31, [&](const std::string& name) { benchmark::DoNotOptimize(reference.load(name)); }, [] {}, batch);
}

}  // namespace

// Wall time is used because the cache works on queues; the CPU time of the benchmark's own thread
// would leave out work done on other threads.
BENCHMARK_CAPTURE(writesOurs, batch, kBatch)->Name("object_data_cache.writes/ours")->UseRealTime();
BENCHMARK_CAPTURE(writesReference, batch, kBatch)->Name("object_data_cache.writes/reference")->UseRealTime();
BENCHMARK_CAPTURE(readsOurs, batch, kBatch)->Name("object_data_cache.reads/ours")->UseRealTime();
BENCHMARK_CAPTURE(readsReference, batch, kBatch)->Name("object_data_cache.reads/reference")->UseRealTime();
BENCHMARK_CAPTURE(writesOurs, one, 1)->Name("object_data_cache.write_one/ours")->UseRealTime();
BENCHMARK_CAPTURE(writesReference, one, 1)->Name("object_data_cache.write_one/reference")->UseRealTime();
BENCHMARK_CAPTURE(readsOurs, one, 1)->Name("object_data_cache.read_one/ours")->UseRealTime();
BENCHMARK_CAPTURE(readsReference, one, 1)->Name("object_data_cache.read_one/reference")->UseRealTime();

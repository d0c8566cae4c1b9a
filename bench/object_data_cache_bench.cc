// The object data cache against direct SQLite statements with the same
// durability (WAL journal, synchronous=NORMAL, one transaction per store
// call, records and blobs in two tables). Ours pays for the work queue, the
// completion on the callback queue and the index; the reference does only
// the statements.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/object_data_cache.h"
#include "platform/bundle.h"

namespace {

constexpr int kNames = 512;
constexpr int kBatch = 64;  // calls per measured iteration, then a wait

const platform::Bytes& payload() {
  static const platform::Bytes bytes(std::string(2048, 'p').data(), 2048);
  return bytes;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < kNames; ++i) out.push_back("https://example.invalid/resource/" + std::to_string(i * 7919 % 10007));
  return out;
}

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvt-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct OurCache {
  explicit OurCache(const BenchDir& dir) {
    std::filesystem::create_directories(dir.path() + "/Model.bundle");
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

class ReferenceStore {
 public:
  explicit ReferenceStore(const BenchDir& dir) {
    sqlite3_open((dir.path() + "/reference.sqlite").c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE record (id INTEGER PRIMARY KEY, name TEXT UNIQUE, type INTEGER,"
                 "  updated_date REAL, version INTEGER);"
                 "CREATE TABLE blob (object_id INTEGER PRIMARY KEY, data BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO record (name, type, updated_date, version) VALUES (?1, 3, ?2, ?3) "
                       "ON CONFLICT(name) DO UPDATE SET updated_date = ?2, version = ?3 RETURNING id",
                       -1, &upsert_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO blob (object_id, data) VALUES (?1, ?2)", -1, &blob_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT data FROM record JOIN blob ON id = object_id WHERE name = ?1", -1, &select_,
                       nullptr);
    sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
  }
  ~ReferenceStore() {
    for (sqlite3_stmt* s : {upsert_, blob_, select_, begin_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void store(const std::string& name, const platform::Bytes& data, double date) {
    run(begin_);
    sqlite3_bind_text(upsert_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_double(upsert_, 2, date);
    sqlite3_bind_int(upsert_, 3, 1);
    sqlite3_step(upsert_);
    const sqlite3_int64 id = sqlite3_column_int64(upsert_, 0);
    sqlite3_reset(upsert_);
    sqlite3_bind_int64(blob_, 1, id);
    sqlite3_bind_blob64(blob_, 2, data.data(), data.size(), SQLITE_STATIC);
    run(blob_);
    run(commit_);
  }

  std::size_t load(const std::string& name) {
    sqlite3_bind_text(select_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    std::size_t n = 0;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      platform::Bytes data(sqlite3_column_blob(select_, 0), static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
      n = data.size();
    }
    sqlite3_reset(select_);
    return n;
  }

 private:
  static void run(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *upsert_ = nullptr, *blob_ = nullptr, *select_ = nullptr, *begin_ = nullptr, *commit_ = nullptr;
};

// Calls `op` with kBatch names per iteration, then `settle` (which waits for
// asynchronous work), so both sides are timed over the same amount of work.
template <class Op, class Settle>
void runBatches(benchmark::State& state, std::size_t stride, Op op, Settle settle) {
  const auto ns = names();
  std::size_t i = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatch; ++b) op(ns[(i++ * stride) % ns.size()]);
    settle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void writesOurs(benchmark::State& state) {
  BenchDir dir;
  OurCache ours(dir);
  runBatches(
      state, 1,
      [&](const std::string& name) {
        ours.cache->storeObjectDataWithName(name, 1, payload(), [](bool ok) { benchmark::DoNotOptimize(ok); });
      },
      [&] { ours.cache->waitForQueueWithTimeout(60); });
}

void writesReference(benchmark::State& state) {
  BenchDir dir;
  ReferenceStore reference(dir);
  double date = 1000;
  runBatches(state, 1, [&](const std::string& name) { reference.store(name, payload(), date += 1); }, [] {});
}

void readsOurs(benchmark::State& state) {
  BenchDir dir;
  OurCache ours(dir);
  std::map<std::string, platform::Bytes> all;
  for (const auto& n : names()) all.emplace(n, payload());
  ours.cache->storeObjectNamesAndData(all, 1, nullptr);
  ours.cache->waitForQueueWithTimeout(60);
  runBatches(
      state, 31,
      [&](const std::string& name) {
        ours.cache->loadObjectDataWithName(name, [](auto data, auto, auto) { benchmark::DoNotOptimize(data); });
      },
      [&] { ours.cache->waitForQueueWithTimeout(60); });
}

void readsReference(benchmark::State& state) {
  BenchDir dir;
  ReferenceStore reference(dir);
  for (const auto& n : names()) reference.store(n, payload(), 1000);
  runBatches(state, 31, [&](const std::string& name) { benchmark::DoNotOptimize(reference.load(name)); }, [] {});
}

}  // namespace

BENCHMARK(writesOurs)->Name("object_data_cache.writes/ours")->UseRealTime();
BENCHMARK(writesReference)->Name("object_data_cache.writes/reference")->UseRealTime();
BENCHMARK(readsOurs)->Name("object_data_cache.reads/ours")->UseRealTime();
BENCHMARK(readsReference)->Name("object_data_cache.reads/reference")->UseRealTime();

// The server resource manager's two cache hits against the plainest code that
// does the same work.
//
// Memory hit: the lookup's memory step (the cache's recursive lock, the LRU
// find that makes the entry most recent, the staleness check) against an
// std::unordered_map lookup under an std::mutex with the same staleness
// check.
//
// Disk hit: whole lookups that miss memory and find a fresh record on disk
// (the work queue, the object data cache's queue and store, unarchiving, the
// callback on its queue) against a direct SQLite select of the same row from
// the same store file, unarchived the same way and checked for staleness.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "platform/bundle.h"
#include "server/connection_fake.h"
#include "server/server_resource_manager.h"
#include "testing/temp_dir.h"

namespace {

using platform::Ref;

constexpr int kNames = 512;
constexpr int kBatch = 64;  // disk lookups per measured iteration, then a wait

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < kNames; ++i) out.push_back("https://maps.invalid/icons/" + std::to_string(i * 7919 % 10007) + ".png");
  return out;
}

Ref<QVTServerResource> recordFor(const std::string& url, std::int64_t now) {
  return QVTServerResource::initWithURLString(url, nullptr, platform::Bytes(std::string(1500, 'i').data(), 1500),
                                              QVTServerResourceTypeImage, 12345, now);
}

// A private directory with the model bundle the cache storage looks for.
class BenchDir : public testing_support::ScopedTempDir {
 public:
  BenchDir() {
    std::filesystem::create_directories(path() + "/Model.bundle");
    std::ofstream(path() + "/Model.bundle/QVTCacheStorage.momd") << "model";
  }
  std::string storeFile() const { return path() + "/QVTCacheStorage-ResourceDiskCache/ResourceDiskCache.sqlite"; }
};

Ref<QVTServerResourceManager> makeManager(const BenchDir& dir, std::uint64_t capacity, Ref<QVTTimingClock> clock) {
  auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
      "ResourceDiskCache", platform::Bundle::bundleWithPath(dir.path() + "/Model.bundle"), std::nullopt,
      platform::URL::fileURLWithPath(dir.path()));
  auto manager = QVTServerResourceManager::initWithConnection(qvt_testing::FakeZOMAConnection::create(), nullptr,
                                                              descriptor, std::move(clock), capacity, 0);
  manager->startWithCompletionHandler(nullptr);
  return manager;
}

void memoryHitOurs(benchmark::State& state) {
  BenchDir dir;
  auto clock = QVTSystemClock::create();
  auto manager = makeManager(dir, kNames, clock);
  const auto ns = names();
  const std::int64_t now = clock->currentTimeMillis();
  {
    platform::RecursiveMutexLock lock(manager->memoryCache()->mutex());
    for (const auto& n : ns) manager->memoryCache()->setObject(recordFor(n, now), n);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    Ref<QVTServerResource> hit = manager->resourceFromMemCacheForKey(ns[(i++ * 31) % ns.size()]);
    benchmark::DoNotOptimize(manager->isResourceStale(hit.get()));
  }
}

void memoryHitReference(benchmark::State& state) {
  auto clock = QVTSystemClock::create();
  const auto ns = names();
  const std::int64_t now = clock->currentTimeMillis();
  std::mutex mutex;
  std::unordered_map<std::string, Ref<QVTServerResource>> map;
  for (const auto& n : ns) map.emplace(n, recordFor(n, now));
  std::size_t i = 0;
  for (auto _ : state) {
    Ref<QVTServerResource> hit;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = map.find(ns[(i++ * 31) % ns.size()]);
      if (it != map.end()) hit = it->second;
    }
    benchmark::DoNotOptimize(hit && hit->isStaleWithClock(clock.get()));
  }
}

// Fills the manager's disk cache with every name.
void fillDisk(QVTServerResourceManager* manager, std::int64_t now) {
  std::map<std::string, platform::Bytes> all;
  for (const auto& n : names()) all.emplace(n, *recordFor(n, now)->archivedData());
  manager->diskCache()->storeObjectNamesAndData(all, 0, nullptr);
  manager->waitForCompletionWithTimeout(60);
}

void diskHitOurs(benchmark::State& state) {
  BenchDir dir;
  auto clock = QVTSystemClock::create();
  // One memory entry: each lookup of another name misses memory.
  auto manager = makeManager(dir, 1, clock);
  fillDisk(manager.get(), clock->currentTimeMillis());
  const auto ns = names();
  auto queue = platform::DispatchQueue::serial("bench.resource.callbacks");
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answered = 0;
    }
    for (int b = 0; b < kBatch; ++b) {
      manager->requestResourceWithURLString(ns[(i++ * 31) % ns.size()], queue, [&](Ref<QVTServerResource> record) {
        benchmark::DoNotOptimize(record.get());
        std::lock_guard<std::mutex> lock(mutex);
        if (++answered == kBatch) done.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return answered == kBatch; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void diskHitReference(benchmark::State& state) {
  BenchDir dir;
  auto clock = QVTSystemClock::create();
  {
    auto manager = makeManager(dir, 1, clock);
    fillDisk(manager.get(), clock->currentTimeMillis());
  }
  sqlite3* db = nullptr;
  sqlite3_open(dir.storeFile().c_str(), &db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT data FROM cached_object JOIN cached_object_blob ON id = object_id "
                     "WHERE type = 3 AND name = ?1",
                     -1, &select, nullptr);
  const auto ns = names();
  std::size_t i = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatch; ++b) {
      const std::string& name = ns[(i++ * 31) % ns.size()];
      sqlite3_bind_text(select, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      Ref<QVTServerResource> record;
      if (sqlite3_step(select) == SQLITE_ROW) {
        platform::Bytes data(sqlite3_column_blob(select, 0), static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        record = QVTServerResource::resourceWithArchivedData(data);
      }
      sqlite3_reset(select);
      benchmark::DoNotOptimize(record && record->isStaleWithClock(clock.get()));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(memoryHitOurs)->Name("server_resource.memory_hit/ours");
BENCHMARK(memoryHitReference)->Name("server_resource.memory_hit/reference");
BENCHMARK(diskHitOurs)->Name("server_resource.disk_hit/ours")->UseRealTime();
BENCHMARK(diskHitReference)->Name("server_resource.disk_hit/reference")->UseRealTime();

/*
 * Drives a persistent object cache end to end against a real SQLite file in a temporary directory.
 * The fixture builds a descriptor and caches over it, and its helpers turn each asynchronous call
 * into a blocking one by waiting for the completion. Tests then compare three views of the same
 * state: what the completions answer, what the counters say, and what the sqlite3 tool reads from
 * the file. A cache has to be started before it stores or loads normally, and a restart is
 * imitated by building a new cache, mostly over a new descriptor, on the same directory.
 */
#include "base/object_data_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/application.h"
#include "testing/console_capture.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bytes;
using platform::Date;
using platform::Ref;
using testing_support::ConsoleCapture;
using testing_support::runCommand;
using testing_support::ScopedTempDir;
using Names = std::vector<std::string>;
using Loaded = std::tuple<std::optional<Bytes>, std::int32_t, std::optional<Date>>;

// Each reading is one second after the last, so every store is newer.
class SteppingDateProvider : public QVTDateProvider {
 public:
  // Advances the clock before answering, while the interval methods below read it without moving
  // it, so only stores and other direct readings consume a second.
  Date currentDate() override { return Date{now_ += 1}; }
  Date dateWithTimeIntervalSinceNow(double interval) override { return Date{now_ + interval}; }
  double timeIntervalSinceReferenceDate() override { return now_ - kQVTReferenceDateSince1970; }
  Date distantFuture() override { return Date{1e11}; }
  Date distantPast() override { return Date{-1e11}; }

 private:
  // Starts at 1000 and is raised before the first answer, so the first record stored in a test is
  // dated 1001, a value some tests compare against. It is atomic because caches sharing this
  // provider can read it from different threads.
  std::atomic<double> now_{1000};
};

// The SteppingDateProvider's readings, with one that throws when asked for.
class FaultyDateProvider : public SteppingDateProvider {
 public:
  // The `n`th reading from now throws.
  void failAtReading(int n) { readingsLeft_ = n; }
  // The count is taken down before it is tested, so failAtReading(2) lets one reading pass (2
  // becomes 1) and throws on the second (1 becomes 0). The throwing reading does not advance the
  // clock.
  Date currentDate() override {
    if (readingsLeft_.fetch_sub(1) == 1) throw std::runtime_error("no clock");
    return SteppingDateProvider::currentDate();
  }

 private:
  // Zero means no failure is due: the count goes from 0 to negative values and never meets the 1
  // that throws. After one failure it is in that state again, so each failAtReading call causes
  // one throw at most.
  std::atomic<int> readingsLeft_{0};
};

// Runs an asynchronous call and answers what its completion got (bounded wait).
template <class T, class Call>
T await(Call call) {
  // The promise is shared with the completion, so a completion that runs after the wait has timed
  // out still has a live promise to set. The call has to set it once at most, since a second
  // set_value throws.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  call(promise);
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "completion did not run";
    // A timeout marks the test as failed but lets it go on with a default value, so T needs a
    // default constructor and later expectations may fail as a consequence.
    return T();
  }
  return future.get();
}

Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Holds what the tests share. Members are destroyed in reverse order of declaration, so the
// fixture's descriptor reference goes before the temporary directory that contains its store.
class ObjectDataCacheTest : public ::testing::Test {
 protected:
  ObjectDataCacheTest() {
    std::filesystem::create_directories(dir_.file("Model.bundle"));
    // The descriptor looks for its model in this bundle. Tests that need a store that cannot be
    // opened delete this file before they start a cache.
    std::ofstream(dir_.file("Model.bundle/QVTCacheStorage.momd")) << "model";
    descriptor_ = makeDescriptor();
  }

  // Each call gives a separate descriptor for the same directory and name, so a cache built on a
  // new one has to find its records in the file, as after a restart.
  Ref<QVTCacheStorageDescriptor> makeDescriptor() {
    return QVTCacheStorageDescriptor::descriptorWithName("ResourceDiskCache",
                                                         platform::Bundle::bundleWithPath(dir_.file("Model.bundle")),
                                                         std::nullopt, platform::URL::fileURLWithPath(dir_.path()));
  }
  std::string storeFile() const { return dir_.file("QVTCacheStorage-ResourceDiskCache/ResourceDiskCache.sqlite"); }

  // Without a descriptor argument the cache uses the fixture's own, so two such caches share one
  // store and are told apart by their type. A maxCount of 0 sets no limit here: the tests using
  // the default keep all they store.
  Ref<QVTObjectDataCache> makeCache(std::uint64_t maxCount = 0, std::int32_t type = 3,
                                    Ref<QVTCacheStorageDescriptor> descriptor = nullptr) {
    auto cache = QVTObjectDataCache::cacheWithCacheStorageDescriptor(descriptor ? descriptor : descriptor_, type,
                                                                     callbackQueue_, "ResourceDiskCache");
    cache->setDateProvider(dates_);
    cache->setMaxCount(maxCount);
    return cache;
  }

  // Absence means the store could not be opened, while an empty list means it opened and held
  // nothing of this type. The names are sorted so that tests need not depend on the order in which
  // start reports them.
  std::optional<Names> start(QVTObjectDataCache* cache) {
    auto names = await<std::optional<Names>>([&](auto p) {
      cache->startWithCompletionHandler([p](std::optional<Names> names) { p->set_value(std::move(names)); });
    });
    if (names) *names = sorted(*names);
    return names;
  }
  bool store(QVTObjectDataCache* cache, const std::string& name, const std::string& data, std::int32_t version = 1) {
    return await<bool>([&](auto p) {
      cache->storeObjectDataWithName(name, version, Bytes::fromString(data), [p](bool ok) { p->set_value(ok); });
    });
  }
  bool storeMany(QVTObjectDataCache* cache, std::map<std::string, Bytes> entries) {
    return await<bool>([&](auto p) {
      cache->storeObjectNamesAndData(std::move(entries), 1, [p](bool ok) { p->set_value(ok); });
    });
  }
  // Answers data, version and date together; a miss is the triple of no data, version 0 and no
  // date. Passing no name is allowed and also gives that triple.
  Loaded load(QVTObjectDataCache* cache, std::optional<std::string> name) {
    return await<Loaded>([&](auto p) {
      cache->loadObjectDataWithName(std::move(name), [p](std::optional<Bytes> data, std::int32_t version,
                                                         std::optional<Date> date) {
        p->set_value({std::move(data), version, date});
      });
    });
  }
  // Goes through an ordinary load, so it counts as a hit or a miss and makes a found record the
  // most recently used. Tests rely on that side effect to change the order of pruning.
  std::optional<std::string> loadText(QVTObjectDataCache* cache, const std::string& name) {
    auto data = std::get<0>(load(cache, name));
    return data ? std::optional<std::string>(data->toString()) : std::nullopt;
  }
  bool remove(QVTObjectDataCache* cache, Names names) {
    return await<bool>([&](auto p) {
      cache->deleteObjectDataWithNames(std::move(names), [p](bool ok) { p->set_value(ok); });
    });
  }
  // Uses a find whose test accepts each record, which yields the names in recency order, newest
  // first. Unlike start, the result is left unsorted so that tests can check that order.
  Names all(QVTObjectDataCache* cache) {
    return await<Names>([&](auto p) {
      cache->findObjectDataPassingTest([](auto&&...) { return true; }, [p](Names names) { p->set_value(std::move(names)); });
    });
  }
  // Reads the file from another process, so it sees committed data and not what a cache holds in
  // memory. The query sits inside single quotes for the shell and therefore must contain none
  // itself. Columns come back separated by a bar and rows by a newline.
  std::string sql(const std::string& query) {
    int status = 0;
    std::string out = runCommand("sqlite3 '" + storeFile() + "' '" + query + "'", &status);
    EXPECT_EQ(status, 0) << query;
    return out;
  }

  ScopedTempDir dir_;
  Ref<SteppingDateProvider> dates_{new SteppingDateProvider};
  Ref<platform::DispatchQueue> callbackQueue_ = platform::DispatchQueue::serial("test.callbacks");
  Ref<QVTCacheStorageDescriptor> descriptor_;
};

TEST_F(ObjectDataCacheTest, StoresAndLoadsOnTheCallbackQueueWithCounters) {
  // A cache cannot be made without a callback queue; the factory answers null instead.
  EXPECT_FALSE(QVTObjectDataCache::cacheWithCacheStorageDescriptor(descriptor_, 3, nullptr, "x"));
  auto cache = makeCache();
  EXPECT_EQ(start(cache.get()), Names{});
  EXPECT_TRUE(cache->managedObjectContext());

  ASSERT_TRUE(store(cache.get(), "a", "alpha", 7));
  ASSERT_TRUE(storeMany(cache.get(), {{"b", Bytes()}, {"c", Bytes::fromString("gamma")}}));
  auto [data, version, date] = load(cache.get(), "a");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->toString(), "alpha");
  EXPECT_EQ(version, 7);
  EXPECT_EQ(date, Date{1001});
  EXPECT_EQ(std::get<0>(load(cache.get(), "b")), Bytes());  // empty data is data, not absence
  EXPECT_EQ(load(cache.get(), "zzz"), Loaded(std::nullopt, 0, std::nullopt));
  EXPECT_EQ(load(cache.get(), std::nullopt), Loaded(std::nullopt, 0, std::nullopt));  // not counted
  // The hits are "a" and "b", whose empty data still counts as found, and the miss is "zzz". The
  // load without a name changes neither counter, so the ratio is 2 out of 3.
  EXPECT_EQ(cache->hitCounter(), 2u);
  EXPECT_EQ(cache->missCounter(), 1u);
  EXPECT_FLOAT_EQ(cache->hitRatio(), 2.0f / 3.0f);
  EXPECT_EQ(cache->count(), 3u);

  // Replacing keeps one record per name.
  ASSERT_TRUE(store(cache.get(), "a", "ALPHA", 8));
  EXPECT_EQ(loadText(cache.get(), "a"), "ALPHA");
  // The join shows that replacing "a" left one object row with one blob row, not a second pair.
  // The hex text is the new data, "ALPHA", and the blank column after "b" is its empty data.
  EXPECT_EQ(sql("SELECT name, version, hex(data) FROM cached_object JOIN cached_object_blob ON id = object_id "
                "WHERE type = 3 ORDER BY name"),
            "a|8|414C504841\nb|1|\nc|1|67616D6D61\n");

  std::atomic<bool> onCallbackQueue{false};
  cache->loadObjectDataWithName("a", [&](auto&&...) { onCallbackQueue = callbackQueue_->isCurrent(); });
  // The completion writes to a local by reference, so the wait must succeed before the value is
  // read or the test returns.
  ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  EXPECT_TRUE(onCallbackQueue);
  cache->resetCounters();
  EXPECT_EQ(cache->hitCounter() + cache->missCounter() + cache->ejectCounter(), 0u);
  // With no look-ups counted the ratio is defined as 0, not the result of dividing zero by zero.
  EXPECT_EQ(cache->hitRatio(), 0.0f);
}

TEST_F(ObjectDataCacheTest, PrunesTheLeastRecentlyUsed) {
  auto cache = makeCache(2);
  start(cache.get());
  for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(store(cache.get(), name, name));
  // Storing the third name exceeds the limit of 2, so "one", the oldest, is ejected and counted.
  EXPECT_EQ(sorted(all(cache.get())), (Names{"three", "two"}));
  EXPECT_EQ(cache->ejectCounter(), 1u);
  // This load moves "two" ahead of "three". Without it "two" would be the oldest and the next
  // store would eject it instead.
  EXPECT_EQ(loadText(cache.get(), "two"), "two");
  ASSERT_TRUE(store(cache.get(), "four", "four"));
  EXPECT_EQ(all(cache.get()), (Names{"four", "two"}));  // most recently used first
  EXPECT_EQ(cache->ejectCounter(), 2u);
  // Ejection removes the records from the file as well as from the cache's own index.
  EXPECT_EQ(sql("SELECT name FROM cached_object ORDER BY name"), "four\ntwo\n");
}

TEST_F(ObjectDataCacheTest, CapacityAndRecencyHoldAcrossARestart) {
  {
    auto cache = makeCache();
    start(cache.get());
    for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(store(cache.get(), name, name));
    ASSERT_TRUE(store(cache.get(), "b", "b2"));  // now the newest
  }
  // A second type in the same store, with a name that also exists under type 3, shows that neither
  // the limit nor the start of the type 3 cache touches other types.
  auto other = makeCache(0, 4);
  start(other.get());
  ASSERT_TRUE(store(other.get(), "a", "other type"));

  // The limit now applies to records stored without one. Dates decide what stays: "b" was
  // rewritten last and "e" just before it, so "a", "c" and "d" are dropped during start.
  auto cache = makeCache(2, 3, makeDescriptor());
  EXPECT_EQ(start(cache.get()), (Names{"b", "e"}));
  EXPECT_EQ(all(cache.get()), (Names{"b", "e"}));
  EXPECT_EQ(loadText(cache.get(), "b"), "b2");
  // The dropped records left the file; the other type's record stayed.
  EXPECT_EQ(sql("SELECT type, name FROM cached_object ORDER BY type, name"), "3|b\n3|e\n4|a\n");
}

TEST_F(ObjectDataCacheTest, StartKeepsTheNewestOfDuplicatesAndASecondStartKeepsEverything) {
  {
    // Writes records straight through a storage context, because storing through the cache keeps
    // one record per name and could not produce duplicates.
    auto context = descriptor_->cacheStorage()->persistentStoreCoordinator()->newContext();
    ASSERT_TRUE(context);
    // The newest date is inserted in the middle, so keeping either the first or the last inserted
    // record would give version 10 or 20 and fail the check for 30.
    for (double when : {10.0, 30.0, 20.0}) {
      context->insertRecord({.name = "dup", .type = 3, .updatedDate = Date{when}, .version = int(when)},
                            Bytes::fromString(std::to_string(int(when))));
    }
    // A record without a name cannot be looked up. It is dropped by start although it carries the
    // newest date of all.
    context->insertRecord({.name = std::nullopt, .type = 3, .updatedDate = Date{40}}, Bytes());
    context->insertRecord({.name = "single", .type = 3, .updatedDate = Date{5}}, Bytes::fromString("s"));
    ASSERT_TRUE(context->save());
  }
  auto cache = makeCache();
  EXPECT_EQ(start(cache.get()), (Names{"dup", "single"}));
  EXPECT_EQ(std::get<1>(load(cache.get(), "dup")), 30);
  // Five records went in; the two older duplicates and the nameless one are gone from the file,
  // not just skipped in memory.
  EXPECT_EQ(sql("SELECT count(*) FROM cached_object"), "2\n");

  EXPECT_EQ(start(cache.get()), (Names{"dup", "single"}));
  EXPECT_EQ(loadText(cache.get(), "single"), "s");
  EXPECT_EQ(sql("SELECT name, version FROM cached_object ORDER BY name"), "dup|30\nsingle|0\n");
}

TEST_F(ObjectDataCacheTest, WipesAnswerAbsentAtOnceAndRemoveTheRecords) {
  auto cache = makeCache();
  start(cache.get());
  ASSERT_TRUE(store(cache.get(), "a", "1"));

  // Hold the work queue so that the load is queued before the wipe is asked for.
  auto gate = platform::DispatchSemaphore::create(0);
  // The find test runs on the work queue, and the stored record makes sure that it is called, so
  // its wait blocks the queue until the signal. Answering false leaves the record out of the
  // result but does not delete it.
  cache->findObjectDataPassingTest(
      [gate](auto&&...) {
        gate->wait(10);
        return false;
      },
      nullptr);
  auto queuedLoad = std::make_shared<std::promise<Loaded>>();
  cache->loadObjectDataWithName("a", [queuedLoad](auto data, auto version, auto date) {
    queuedLoad->set_value({data, version, date});
  });
  std::atomic<bool> wiped{false};
  cache->deleteObjectDataCacheWithCompletionHandler([&] { wiped = true; });
  gate->signal();
  auto future = queuedLoad->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The load was queued before the wipe, yet it answers absent: a wipe takes effect for readers
  // when it is asked for, not when its turn on the queue comes.
  EXPECT_EQ(future.get(), Loaded(std::nullopt, 0, std::nullopt));
  ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  EXPECT_TRUE(wiped);
  EXPECT_EQ(load(cache.get(), "a"), Loaded(std::nullopt, 0, std::nullopt));
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM cached_object"), "0\n");

  // The process-wide wipe reaches every cache, here two sharing one store.
  auto other = makeCache(0, 9);
  start(other.get());
  ASSERT_TRUE(store(cache.get(), "b", "2"));
  ASSERT_TRUE(store(other.get(), "c", "3"));
  QVTObjectDataCache::deleteObjectDataCaches();
  EXPECT_EQ(all(cache.get()), Names{});
  EXPECT_EQ(all(other.get()), Names{});
  EXPECT_TRUE(other->waitForQueueWithTimeout(10));
  EXPECT_EQ(sql("SELECT count(*) FROM cached_object"), "0\n");
}

TEST_F(ObjectDataCacheTest, WipeBeforeStartIsCarriedOutByStart) {
  {
    auto cache = makeCache();
    start(cache.get());
    ASSERT_TRUE(store(cache.get(), "old", "1"));
  }
  // A new cache over the old file holds "old" in its store but has not opened it, so the wipe
  // below has nothing to act on yet.
  auto cache = makeCache(0, 3, makeDescriptor());
  std::atomic<int> wipes{0};
  cache->deleteObjectDataCacheWithCompletionHandler([&] { ++wipes; });
  // A wipe waiting for start does not hold up the wait, which succeeds while the completion is
  // still outstanding.
  ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  EXPECT_EQ(wipes, 0);  // nothing has been wiped yet
  // Start carries out the pending wipe before it answers, so "old" is not reported even though it
  // was in the file.
  EXPECT_EQ(start(cache.get()), Names{});
  ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  EXPECT_EQ(wipes, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM cached_object"), "0\n");
  // The wipe is no longer pending: loads answer normally.
  ASSERT_TRUE(store(cache.get(), "new", "2"));
  EXPECT_EQ(loadText(cache.get(), "new"), "2");
}

TEST_F(ObjectDataCacheTest, AMissingStoreIsSilentUnderTest) {
  std::filesystem::remove(dir_.file("Model.bundle/QVTCacheStorage.momd"));
  // Set before the fresh process is made so that the child sees it, and unset afterwards so that
  // later tests in this process report a missing store as usual.
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "YES", 1);
  // The child prints how many console lines starting a cache without a model produced, and the
  // pattern accepts exactly zero.
  QVT_EXPECT_IN_FRESH_PROCESS("^0$", {
    ConsoleCapture console;
    start(makeCache().get());
    std::fprintf(stderr, "%zu", console.lines().size());
  });
  unsetenv("WBLQ_IS_TEST_ENVIRONMENT");
}

TEST_F(ObjectDataCacheTest, ClosedCacheAnswersItsFailureValues) {
  std::filesystem::remove(dir_.file("Model.bundle/QVTCacheStorage.momd"));
  ConsoleCapture console;
  auto cache = makeCache();
  EXPECT_EQ(start(cache.get()), std::nullopt);
  EXPECT_EQ(console.lines(), Names{"((null)) was false: Expected non-nil NSPersistentStoreCoordinator"});
  EXPECT_FALSE(cache->managedObjectContext());
  // With a closed store an empty batch still succeeds, since there is nothing to write, whereas
  // deleting an empty list of names fails. On an open store that same empty deletion succeeds.
  EXPECT_TRUE(storeMany(cache.get(), {}));
  EXPECT_FALSE(store(cache.get(), "a", "1"));
  EXPECT_FALSE(remove(cache.get(), {}));
  EXPECT_FALSE(remove(cache.get(), {"a"}));
  EXPECT_EQ(load(cache.get(), "a"), Loaded(std::nullopt, 0, std::nullopt));
  EXPECT_EQ(all(cache.get()), Names{});
  std::atomic<bool> wiped{false};
  cache->deleteObjectDataCacheWithCompletionHandler([&] { wiped = true; });
  ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  // The wipe still calls its completion without a store, so a caller waiting for it is not left
  // hanging.
  EXPECT_TRUE(wiped);
}

TEST_F(ObjectDataCacheTest, DeletesByNameAndFindsInRecencyOrder) {
  auto cache = makeCache();
  start(cache.get());
  // The version is the character code of the name, 97 for "a", so the find test can be checked for
  // passing each record's own version.
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(store(cache.get(), name, name, name[0]));
  EXPECT_TRUE(remove(cache.get(), {}));
  // An unknown name among those to delete does not make the call fail. Deleting on request is not
  // counted as an ejection either.
  EXPECT_TRUE(remove(cache.get(), {"b", "unknown"}));
  EXPECT_EQ(cache->ejectCounter(), 0u);
  loadText(cache.get(), "a");

  // What the find test was passed for one record, plus the queue it ran on. Filling the vector
  // from the work queue is sound because the test reads it only after the find has completed.
  struct Seen {
    std::string name;
    std::optional<Date> date;
    std::uint32_t version;
    std::size_t index, count;
    bool onWorkQueue;
  };
  std::vector<Seen> seen;
  auto kept = await<Names>([&](auto p) {
    cache->findObjectDataPassingTest(
        [&](const std::string& name, const std::optional<Date>& date, std::uint32_t version, std::size_t index,
            std::size_t count) {
          seen.push_back({name, date, version, index, count,
                          platform::DispatchQueue::currentLabel() == "com.quenlo.Vusk.ObjectDataCacheQueue"});
          return name != "c";
        },
        [p](Names names) { p->set_value(std::move(names)); });
  });
  EXPECT_EQ(kept, (Names{"a", "d"}));
  ASSERT_EQ(seen.size(), 3u);
  const char* order[] = {"a", "d", "c"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, order[i]);
    EXPECT_EQ(seen[i].version, std::uint32_t(order[i][0]));
    EXPECT_EQ(seen[i].index, i);
    EXPECT_EQ(seen[i].count, 3u);
    EXPECT_TRUE(seen[i].onWorkQueue);
  }
  // Loading "a" moved it to the front of the order but left its stored date alone: 1001 is still
  // the reading taken when it was stored.
  EXPECT_EQ(seen[0].date, Date{1001});
  EXPECT_EQ(sql("SELECT name FROM cached_object ORDER BY name"), "a\nc\nd\n");
}

TEST_F(ObjectDataCacheTest, DeletedOrDamagedStoreIsNeverWrittenAsIfItWereThere) {
  auto cache = makeCache();
  start(cache.get());
  ASSERT_TRUE(store(cache.get(), "a", "1"));
  descriptor_->deleteStoreFiles();
  // After the files are deleted the open cache fails both writes and reads, and even a new start
  // does not create the file again. Creating one silently would hide the loss.
  EXPECT_FALSE(store(cache.get(), "b", "2"));
  EXPECT_EQ(load(cache.get(), "a"), Loaded(std::nullopt, 0, std::nullopt));
  EXPECT_EQ(start(cache.get()), std::nullopt);
  EXPECT_EQ(all(cache.get()), Names{});
  EXPECT_FALSE(std::filesystem::exists(storeFile()));

  // A damaged file is replaced by an empty store on the next opening.
  std::filesystem::create_directories(std::filesystem::path(storeFile()).parent_path());
  // These bytes do not begin with SQLite's header text, so the file is rejected as a database when
  // it is opened.
  std::ofstream(storeFile()) << std::string(8192, 'x');
  auto fresh = makeCache(0, 3, makeDescriptor());
  EXPECT_EQ(start(fresh.get()), Names{});
  ASSERT_TRUE(store(fresh.get(), "c", "3"));
  EXPECT_EQ(sql("SELECT name FROM cached_object"), "c\n");
}

// Opening reads only the first pages: a store damaged past them opens, and
// is found damaged by the first fetch. It is then reset like one that does
// not open, once, and the next launch finds a healthy store.
TEST_F(ObjectDataCacheTest, AStoreDamagedPastItsHeaderIsResetOnce) {
  {
    auto cache = makeCache();
    start(cache.get());
    std::map<std::string, Bytes> many;
    // Together the 200 records fill enough pages that some remain beyond the two left intact
    // below.
    for (int i = 0; i < 200; ++i) many.emplace("n" + std::to_string(i), Bytes::fromString(std::string(100, 'x')));
    ASSERT_TRUE(storeMany(cache.get(), std::move(many)));
    ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  }
  // The cache is gone with its scope; the fixture's descriptor must go too, or the store would
  // stay open.
  descriptor_ = nullptr;
  // The store closes on the cache's queue after the last reference goes;
  // closing folds the write-ahead log back into the file, which would undo
  // the damage below. The log's file goes when the store has closed.
  for (int i = 0; i < 1000 && std::filesystem::exists(storeFile() + "-wal"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(std::filesystem::exists(storeFile() + "-wal"));
  {
    std::fstream file(storeFile(), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[18];
    file.read(reinterpret_cast<char*>(header), sizeof header);
    // SQLite keeps the page size as two bytes at offset 16, high byte first: 0x10 and 0x00 give
    // 4096.
    const std::size_t pageSize = header[16] << 8 | header[17];
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(storeFile()));
    ASSERT_GT(size, 3 * pageSize);
    // Keeps the first two pages and zeroes the rest. Exactly the remaining size is written, so the
    // file keeps its length and the damage is in the contents alone.
    file.seekp(static_cast<std::streamoff>(2 * pageSize));
    file << std::string(size - 2 * pageSize, '\0');
  }
  // Builds a cache over its own descriptor, whose last argument is called when the store is reset.
  // The counter is held by pointer, so it must outlive the cache.
  auto launch = [&](int* resets) {
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
        "ResourceDiskCache", platform::Bundle::bundleWithPath(dir_.file("Model.bundle")), std::nullopt,
        platform::URL::fileURLWithPath(dir_.path()), [resets] { ++*resets; });
    return makeCache(0, 3, descriptor);
  };
  int resets = 0;
  auto cache = launch(&resets);
  EXPECT_EQ(start(cache.get()), Names{});
  EXPECT_EQ(resets, 1);
  ASSERT_TRUE(store(cache.get(), "after", "1"));
  EXPECT_EQ(loadText(cache.get(), "after"), "1");
  ASSERT_TRUE(cache->waitForQueueWithTimeout(10));
  cache = nullptr;

  int nextResets = 0;
  auto next = launch(&nextResets);
  // Finding "after" shows that the reset store was usable and persistent; a second reset would
  // have emptied it and raised the counter.
  EXPECT_EQ(start(next.get()), Names{"after"});
  EXPECT_EQ(nextResets, 0);
}

TEST_F(ObjectDataCacheTest, MemoryWarningChangesNoResult) {
  auto cache = makeCache();
  start(cache.get());
  ASSERT_TRUE(store(cache.get(), "a", "kept"));
  // Whatever the cache releases on the warning has to be recoverable from the store, so the load
  // gives the same data as before.
  platform::Application::shared()->receiveMemoryWarning();
  EXPECT_EQ(loadText(cache.get(), "a"), "kept");
}

TEST_F(ObjectDataCacheTest, WaitIsFalseWhileACompletionWaitsForTheCallbackQueue) {
  auto cache = makeCache();
  start(cache.get());
  auto release = platform::DispatchSemaphore::create(0);
  // The callback queue is serial, so this block keeps the load's completion from running until the
  // signal. The work itself can finish, which shows that the wait covers completions too.
  callbackQueue_->async([release] { release->wait(10); });
  cache->loadObjectDataWithName("a", [](auto&&...) {});
  EXPECT_FALSE(cache->waitForQueueWithTimeout(0.05));
  release->signal();
  EXPECT_TRUE(cache->waitForQueueWithTimeout(10));
}

// Completions of work queued behind other work go to the callback queue
// together; each still runs there, in the order asked, before the wait ends.
TEST_F(ObjectDataCacheTest, CompletionsOfQueuedWorkRunInTheOrderAskedOnTheCallbackQueue) {
  auto cache = makeCache();
  start(cache.get());
  ASSERT_TRUE(store(cache.get(), "a", "alpha"));
  auto release = platform::DispatchSemaphore::create(0);
  // Holds the work queue while the calls below queue up behind it.
  cache->findObjectDataPassingTest([release](auto&&...) { return release->wait(10); }, nullptr);
  std::mutex mutex;
  std::vector<int> order;
  bool allOnCallbackQueue = true;
  // Called from the completions, which refer to these locals; the wait further down must succeed
  // before they go out of scope.
  const auto done = [&](int i) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(i);
    allOnCallbackQueue = allOnCallbackQueue && callbackQueue_->isCurrent();
  };
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    switch (i % 3) {
      case 0:
        // The index is captured by value because the loop has moved on by the time the completion
        // runs.
        cache->storeObjectDataWithName("n" + std::to_string(i), 1, Bytes::fromString("x"), [&, i](bool ok) {
          EXPECT_TRUE(ok);
          done(i);
        });
        break;
      case 1:
        cache->loadObjectDataWithName("a", [&, i](auto data, auto, auto) {
          EXPECT_TRUE(data);
          done(i);
        });
        break;
      default:
        cache->deleteObjectDataWithName("none", [&, i](bool) { done(i); });
    }
  }
  cache->loadObjectDataWithName("a", nullptr);  // work without a completion comes last
  release->signal();
  ASSERT_TRUE(cache->waitForQueueWithTimeout(20));
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(allOnCallbackQueue);
}

// The find test and the date provider are the caller's code. A request in
// which one throws fails alone: its completion gets the failure value, what
// it wrote and did not save is gone from the store and the index, and the
// requests queued behind it in the same run, and later ones, go on.
TEST_F(ObjectDataCacheTest, ARequestThatThrowsFailsAloneAndTheRestOfTheRunGoesOn) {
  auto cache = makeCache();
  Ref<FaultyDateProvider> dates(new FaultyDateProvider);
  cache->setDateProvider(dates);
  start(cache.get());
  ASSERT_TRUE(store(cache.get(), "a", "alpha"));
  auto release = platform::DispatchSemaphore::create(0);
  // Holds the work queue, so that the calls below run as one run.
  cache->findObjectDataPassingTest([release](auto&&...) { return release->wait(10); }, nullptr);
  // Optionals tell a completion that did not run (no value) from one that reported failure, so
  // comparing with false below also proves that the completion was called.
  std::optional<bool> storedMany, storedLater;
  std::optional<Names> found;
  std::optional<std::string> loaded;
  dates->failAtReading(2);  // that of "c", after "b" was written
  cache->storeObjectNamesAndData({{"b", Bytes::fromString("beta")}, {"c", Bytes::fromString("gamma")}}, 1,
                                 [&](bool ok) { storedMany = ok; });
  cache->findObjectDataPassingTest([](auto&&...) -> bool { throw std::runtime_error("test failed"); },
                                   [&](Names names) { found = std::move(names); });
  cache->loadObjectDataWithName("a", [&](auto data, auto, auto) { loaded = data ? data->toString() : "absent"; });
  cache->storeObjectDataWithName("d", 1, Bytes::fromString("delta"), [&](bool ok) { storedLater = ok; });
  release->signal();
  ASSERT_TRUE(cache->waitForQueueWithTimeout(20));
  EXPECT_EQ(storedMany, false);
  EXPECT_EQ(found, Names{});
  EXPECT_EQ(loaded, "alpha");
  EXPECT_EQ(storedLater, true);
  // "b" had been written before the reading for "c" threw, so its absence here and in the file
  // shows that the whole batch was undone. "d" is first because it was stored after "a" was
  // loaded.
  EXPECT_EQ(all(cache.get()), (Names{"d", "a"}));
  EXPECT_EQ(cache->count(), 2u);
  EXPECT_EQ(sql("SELECT name FROM cached_object ORDER BY name"), "a\nd\n");

  // Storing the name from the failed batch again works, so no trace of it was left behind to clash
  // with.
  ASSERT_TRUE(store(cache.get(), "b", "beta"));
  EXPECT_EQ(loadText(cache.get(), "b"), "beta");
  EXPECT_TRUE(cache->waitForQueueWithTimeout(10));
}

TEST_F(ObjectDataCacheTest, CachesSharingAStoreWriteAtTheSameTime) {
  Ref<QVTObjectDataCache> caches[] = {makeCache(0, 1), makeCache(0, 2)};
  for (auto& cache : caches) start(cache.get());
  std::atomic<int> succeeded{0};
  std::vector<std::thread> writers;
  for (auto& cache : caches) {
    // Capturing the loop reference is valid after the iteration, because it refers to the array
    // element, which outlives the threads.
    writers.emplace_back([&cache, &succeeded] {
      for (int i = 0; i < 40; ++i) {
        cache->storeObjectDataWithName("n" + std::to_string(i), i, Bytes::fromString(std::to_string(i)),
                                       [&succeeded](bool ok) { succeeded += ok; });
      }
    });
  }
  // Joining only means that the stores have been asked for; the waits after it make sure they have
  // been carried out and answered.
  for (auto& writer : writers) writer.join();
  for (auto& cache : caches) ASSERT_TRUE(cache->waitForQueueWithTimeout(30));
  EXPECT_EQ(succeeded, 80);
  // Each type has 40 rows whose versions run from 0 to 39, which sum to 780. A lost or mixed-up
  // write would change a count or a sum.
  EXPECT_EQ(sql("SELECT type, count(*), sum(version) FROM cached_object GROUP BY type"), "1|40|780\n2|40|780\n");
}

}  // namespace

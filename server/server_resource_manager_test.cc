/*
 * Runs the manager against a fake connection, a fake offline loader and a clock moved by hand, and
 * checks where each answer comes from. A typical test starts a lookup, takes the outgoing request
 * from the connection, inspects its referer and hash, answers it and waits for the callbacks. That
 * no further request goes out is the proof that a lookup was merged or answered locally. Queries
 * on the database show which records reached the disk. Tests that do not call start() leave the
 * disk cache unopened, so their records live in memory alone.
 */
#include "server/server_resource_manager.h"

#include <gtest/gtest.h>

#include "base/string_encoding.h"
#include "platform/application.h"
#include "server/server_resource_test_support.h"
#include "testing/image_fixtures.h"

namespace resource_test {
namespace {

const std::string kURL = "https://maps.test/icons/pin.png";

// Encoded anew on each call and compared byte for byte with stored data, so the encoder must give
// the same bytes every time.
Bytes pngBytes() { return testing_support::encodePNG(1, 1, 6, {0, 0, 255, 255}); }

// Needs no fixture, as nothing is requested. The second manager has the smallest memory capacity
// allowed and no descriptor, so it exists without a disk cache.
TEST(ServerResourceManagerCreation, NeedsMemoryCapacity) {
  auto connection = qvt_testing::FakeZOMAConnection::create();
  auto clock = QVTSystemClock::create();
  EXPECT_FALSE(QVTServerResourceManager::initWithConnection(connection, nullptr, nullptr, clock, 0, 10));
  auto manager = QVTServerResourceManager::initWithConnection(connection, nullptr, nullptr, clock, 1, 0);
  ASSERT_TRUE(manager);
  // False here comes from the missing disk cache and not from the second running out.
  EXPECT_FALSE(manager->waitForCompletionWithTimeout(1)) << "no disk cache";
}

TEST_F(ResourceManagerTest, FirstLookupGoesToTheNetworkAndMergesCallers) {
  ASSERT_TRUE(start());
  Answers answers;
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  // The third caller uses another queue to show that merging goes by URL alone.
  auto other = platform::DispatchQueue::serial("test.other");
  manager_->requestResourceWithURLString(kURL, other, answers.callback());

  auto request = nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requestID(), 39);
  auto* message = messageOf(request);
  EXPECT_EQ(message->url(), kURL);
  EXPECT_EQ(message->referer(), "serverResManInitial");
  // Nothing was found in memory or on disk, so there is no copy whose hash could be sent.
  EXPECT_FALSE(message->hasHash_p());
  // The second and third lookups joined the first fetch, which is in flight
  // until its reply.
  EXPECT_TRUE(noFurtherRequest());

  // Read before the answer is given, because the record must carry the time of the reply. The
  // clock stands still unless a test advances it, so exact equality can be expected.
  const std::int64_t replyTime = nowMillis();
  // The hash has its top bit set, which checks that the unsigned value survives being stored as a
  // signed one.
  answer(request, Entry{200, "image/png", pngBytes(), 0xFEDCBA9876543210ULL});
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_TRUE(noFurtherRequest());
  auto records = answers.records();
  ASSERT_EQ(records.size(), 3u) << "each caller once";
  // Compares addresses: the callers share one record and do not get equal copies.
  for (const auto& record : records) EXPECT_EQ(record.get(), records[0].get());
  EXPECT_EQ(records[0]->type(), QVTServerResourceTypeImage);
  EXPECT_EQ(records[0]->data(), pngBytes());
  EXPECT_EQ(records[0]->serverHash(), static_cast<std::int64_t>(0xFEDCBA9876543210ULL));
  EXPECT_EQ(records[0]->requestTime(), replyTime);
  EXPECT_TRUE(records[0]->image());

  // Now from memory: no request.
  EXPECT_EQ(fetch(kURL).get(), records[0].get());
  EXPECT_TRUE(noFurtherRequest());
}

// One reply and the type it must lead to. The entries are a list so that a reply with none or with
// two can be written as well.
struct ReplyCase {
  const char* name;
  std::vector<Entry> entries;
  std::int32_t type;
};

TEST_F(ResourceManagerTest, RepliesAreClassifiedByCodeAndExactContentType) {
  ASSERT_TRUE(start());
  // The body is not an image, yet the image cases below expect an image record, since the type
  // follows from the header and not from the bytes.
  const Bytes body = Bytes::fromString("<b>body</b>");
  const ReplyCase cases[] = {
      {"png", {{200, "image/png", body, 1}}, QVTServerResourceTypeImage},
      {"any image type", {{200, "image/x-anything", body, 1}}, QVTServerResourceTypeImage},
      {"binary", {{200, "application/binary", body, 1}}, QVTServerResourceTypeData},
      {"octet-stream", {{200, "application/octet-stream", body, 1}}, QVTServerResourceTypeData},
      {"compressible", {{200, "application/vnd.quenlo.octet-stream-compressible", body, 1}},
       QVTServerResourceTypeData},
      {"html", {{200, "text/html", body, 1}}, QVTServerResourceTypeHTML},
      {"html with a charset", {{200, "text/html; charset=utf-8", body, 1}}, QVTServerResourceTypeError},
      {"upper-case html", {{200, "Text/HTML", body, 1}}, QVTServerResourceTypeError},
      {"upper-case image", {{200, "IMAGE/png", body, 1}}, QVTServerResourceTypeError},
      {"other type", {{200, "text/plain", body, 1}}, QVTServerResourceTypeError},
      {"no content type", {{200, std::nullopt, body, 1}}, QVTServerResourceTypeError},
      {"not found", {{404, "image/png", body, 1}}, QVTServerResourceTypeError},
      {"no response code", {{std::nullopt, "image/png", body, 1}}, QVTServerResourceTypeError},
      {"not modified without a copy", {{304, "image/png", std::nullopt, 1}}, QVTServerResourceTypeError},
      {"no entries", {}, QVTServerResourceTypeError},
      {"only the first entry counts", {{404, "image/png", body, 1}, {200, "image/png", body, 1}},
       QVTServerResourceTypeError},
  };
  int n = 0;
  for (const ReplyCase& c : cases) {
    // Each case gets its own URL; with a shared one, the first answer would be served from memory
    // and no second request would go out.
    const std::string url = "https://maps.test/r/" + std::to_string(n++);
    Answers answers;
    manager_->requestResourceWithURLString(url, queue_, answers.callback());
    answer(nextRequest(), c.entries);
    ASSERT_TRUE(answers.waitFor(1)) << c.name;
    auto record = answers.at(0);
    EXPECT_EQ(record->type(), c.type) << c.name;
    EXPECT_EQ(record->URLString(), url) << c.name;
    EXPECT_EQ(record->requestTime(), nowMillis()) << c.name;
    // The error cases send a hash of 1 and mostly a body too, so this shows that an error record
    // drops both.
    if (c.type == QVTServerResourceTypeError) {
      EXPECT_FALSE(record->data()) << c.name;
      EXPECT_EQ(record->serverHash(), 0) << c.name;
    } else {
      EXPECT_EQ(record->data(), body) << c.name;
      EXPECT_EQ(record->serverHash(), 1) << c.name;
    }
  }
  // A transport failure is an error record too.
  Answers answers;
  manager_->requestResourceWithURLString("https://maps.test/failed", queue_, answers.callback());
  // Here the connection itself reports failure, so no reply is parsed at all.
  connection_->fail(nextRequest(), platform::Error(QVTZOMAConnectionErrorDomain, 100));
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_FALSE(answers.at(0)->isValid());
  // Only valid records reach the disk.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM cached_object WHERE type = 3"), "6\n");
}

TEST_F(ResourceManagerTest, ErrorRecordsAnswerFromMemoryForFiveMinutes) {
  ASSERT_TRUE(start());
  // The reply carries the hash 9 although it is a 404, so the check further down that no hash is
  // sent has something to catch.
  auto error = fetch(kURL, Entry{404, "image/png", std::nullopt, 9});
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->isValid());

  // Tests the limit from both sides: at exactly 300 seconds the record still answers, and one
  // millisecond later it is stale.
  time_.advance(300);
  EXPECT_EQ(fetch(kURL).get(), error.get());
  EXPECT_TRUE(noFurtherRequest());

  time_.advance(0.001);
  Answers answers;
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  auto request = nextRequest();
  ASSERT_TRUE(request);
  // The referer says refresh although the first fetch failed, because what counts is that a record
  // was in memory, not that it was valid.
  EXPECT_EQ(messageOf(request)->referer(), "serverResManRefresh");
  EXPECT_FALSE(messageOf(request)->hasHash_p()) << "an error record has no hash to send";
  answer(request, Entry{200, "image/png", pngBytes(), 5});
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_TRUE(answers.at(0)->isValid());
  // The single row comes from the second reply; the first was an error and was not written.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM cached_object"), "1\n");
}

TEST_F(ResourceManagerTest, StaleCopyIsRefetchedWithItsHashAndRenewedByNotModified) {
  auto first = fetch(kURL, Entry{200, "image/png", pngBytes(), 77});
  ASSERT_TRUE(first);

  // One millisecond more than a day, after which a valid record is stale.
  time_.advance(86'400.001);
  Answers answers;
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  auto request = nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(messageOf(request)->referer(), "serverResManRefresh");
  ASSERT_TRUE(messageOf(request)->hasHash_p());
  EXPECT_EQ(messageOf(request)->hash_p(), 77u);
  // The reply has no content type, no body and the hash 0. What the renewed record holds must
  // therefore come from the old copy, except for its time.
  answer(request, Entry{304, std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(answers.waitFor(1));
  auto renewed = answers.at(0);
  EXPECT_EQ(renewed->type(), QVTServerResourceTypeImage);
  EXPECT_EQ(renewed->data(), pngBytes());
  EXPECT_EQ(renewed->serverHash(), 77);
  EXPECT_EQ(renewed->requestTime(), nowMillis());
  // The renewed record has to replace the stale one in memory, or the next lookup would fetch
  // again.
  EXPECT_EQ(manager_->resourceFromMemCacheForKey(kURL).get(), renewed.get());
}

TEST_F(ResourceManagerTest, OfflineImagesAndImageDataURLsAnswerWithoutFetching) {
  ASSERT_TRUE(start());
  auto image = platform::Image::imageWithData(pngBytes());
  loader_->setImage("offline://pin", image);
  auto offline = fetch("offline://pin");
  ASSERT_TRUE(offline);
  // The very image object given to the loader comes back, so it was not encoded and decoded on the
  // way.
  EXPECT_EQ(offline->image().get(), image.get());
  // An offline record has no fetch time. The lookup two days later shows that -1 keeps it from
  // going stale.
  EXPECT_EQ(offline->requestTime(), -1);
  ASSERT_EQ(loader_->calls().size(), 1u);
  // The false is the layer flag, which the shorter form of the lookup fills in.
  EXPECT_EQ(loader_->calls()[0], std::make_pair(std::string("offline://pin"), false));
  // For good: a day later it is still answered from memory, loader not asked.
  time_.advance(2 * 86'400);
  EXPECT_EQ(fetch("offline://pin").get(), offline.get());
  // The count is still one, so the second answer came from memory and the loader was not asked
  // again.
  EXPECT_EQ(loader_->calls().size(), 1u);

  const std::string dataURL =
      "data:image/png;base64," + *QVTx_PLWStringEncoding::rfc4648Base64StringEncoding()->encode(pngBytes());
  auto fromData = fetch(dataURL);
  ASSERT_TRUE(fromData);
  EXPECT_EQ(fromData->data(), pngBytes());
  EXPECT_TRUE(noFurtherRequest());

  // A data URL of another media type is fetched like any URL.
  Answers text;
  // Neither the loader nor the data URL step, which takes images, has an answer, so the string
  // goes to the server unchanged.
  manager_->requestResourceWithURLString("data:text/plain,hello", queue_, text.callback());
  auto request = nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(messageOf(request)->url(), "data:text/plain,hello");
  answer(request, Entry{404, std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(text.waitFor(1));

  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM cached_object"), "0\n") << "offline and data records stay off the disk";
}

TEST_F(ResourceManagerTest, DiskStoreIsReadBackAfterRestart) {
  ASSERT_TRUE(start());
  auto first = fetch(kURL, Entry{200, "image/png", pngBytes(), 31});
  ASSERT_TRUE(first);
  // The row holds the resource type number, the version 0 passed by finishFetch and the URL as the
  // name.
  EXPECT_EQ(sqlite("SELECT type, version, name FROM cached_object"), "3|0|" + kURL + "\n");
  // The callbacks do not wait for the disk write, so the queue is drained before the manager is
  // dropped and the store opened again.
  manager_->waitForCompletionWithTimeout(10);
  manager_ = nullptr;

  // A new process: a fresh disk hit sends nothing and enters memory.
  time_.advance(3600);
  manager_ = makeManager();
  // The promise is shared because a std::function must be copyable and a promise is not.
  auto names = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto future = names->get_future();
  manager_->startWithCompletionHandler([names](auto stored) { names->set_value(std::move(stored)); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto stored = future.get();
  ASSERT_TRUE(stored);
  // The start handler reports the names found in the store, here the one URL written before the
  // restart.
  EXPECT_EQ(*stored, std::vector<std::string>{kURL});

  auto fromDisk = fetch(kURL);
  ASSERT_TRUE(fromDisk);
  EXPECT_TRUE(noFurtherRequest());
  EXPECT_EQ(fromDisk->data(), pngBytes());
  EXPECT_EQ(fromDisk->serverHash(), 31);
  // The age counts from the original fetch. Reading a record from disk does not make it younger.
  EXPECT_EQ(fromDisk->requestTime(), first->requestTime());
  EXPECT_TRUE(manager_->resourceFromMemCacheForKey(kURL));

  // A stale disk copy is refetched with its hash.
  manager_->clearMemCache();
  // Together with the hour above, 90,000 seconds have passed since the fetch, more than the 86,400
  // of a day. Memory was emptied first, so the stale copy and its hash must come from the disk.
  time_.advance(86'400);
  Answers answers;
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  auto request = nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(messageOf(request)->referer(), "serverResManRefresh");
  EXPECT_EQ(messageOf(request)->hash_p(), 31u);
  answer(request, Entry{304, std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.at(0)->requestTime(), nowMillis());
  // The renewed record is written under the same name and replaces the old row instead of adding
  // one.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM cached_object"), "1\n");
}

TEST_F(ResourceManagerTest, DamagedDiskRecordCountsAsMissing) {
  ASSERT_TRUE(start());
  auto stored = std::make_shared<std::promise<bool>>();
  auto done = stored->get_future();
  // Written straight through the disk cache, past the manager, so that a record which cannot be
  // unarchived lies under a URL that is then looked up.
  manager_->diskCache()->storeObjectDataWithName(kURL, 0, Bytes::fromString("QVTA but not really"),
                                                 [stored](bool ok) { stored->set_value(ok); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(done.get());
  Answers answers;
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  auto request = nextRequest();
  ASSERT_TRUE(request);
  // The initial referer shows that the damaged data was dropped and not taken for a stale copy.
  EXPECT_EQ(messageOf(request)->referer(), "serverResManInitial");
  answer(request, Entry{200, "image/png", pngBytes(), 1});
  ASSERT_TRUE(answers.waitFor(1));
}

TEST_F(ResourceManagerTest, SkippingCachesAlwaysFetchesAndReplacesTheCopy) {
  auto cached = fetch(kURL, Entry{200, "image/png", pngBytes(), 1});
  ASSERT_TRUE(cached);

  Answers skip;
  // A fresh copy is in memory at this point, so a normal lookup would send nothing.
  manager_->requestResourceSkippingCachesWithURLString(kURL, queue_, skip.callback());
  manager_->requestResourceSkippingCachesWithURLString(kURL, queue_, skip.callback());
  auto request = nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(messageOf(request)->referer(), "serverResManSkipCache");
  // The cached copy has a hash, but it is deliberately not used: the server must send the resource
  // in full.
  EXPECT_FALSE(messageOf(request)->hasHash_p());
  EXPECT_TRUE(noFurtherRequest()) << "skip-cache lookups of one URL merge";

  // A normal lookup in the meantime is answered from memory, not merged.
  EXPECT_EQ(fetch(kURL).get(), cached.get());

  // Type and body differ from the cached image, so the checks below can tell the new record from
  // the old one.
  answer(request, Entry{200, "application/binary", Bytes::fromString("new"), 2});
  ASSERT_TRUE(skip.waitFor(2));
  EXPECT_EQ(skip.at(0).get(), skip.at(1).get());
  auto now = manager_->resourceFromMemCacheForKey(kURL);
  ASSERT_TRUE(now);
  // Although the lookup bypassed the caches, its result was stored and now answers normal lookups.
  EXPECT_EQ(now.get(), skip.at(0).get());
  EXPECT_EQ(now->type(), QVTServerResourceTypeData);
}

TEST_F(ResourceManagerTest, NormalAndSkippingFetchesOfOneURLAreSeparate) {
  Answers answers;
  manager_->requestResourceWithURLString(kURL, queue_, answers.callback());
  // Taken before the second lookup starts, so it is certain which request belongs to which kind.
  auto normal = nextRequest();
  manager_->requestResourceSkippingCachesWithURLString(kURL, queue_, answers.callback());
  auto skipping = nextRequest();
  ASSERT_TRUE(normal);
  ASSERT_TRUE(skipping);
  // Answered in reverse order. If both kinds shared a table, the second lookup would have joined
  // the first and no second request would exist.
  answer(skipping, Entry{200, "text/html", Bytes::fromString("s"), 2});
  answer(normal, Entry{200, "text/html", Bytes::fromString("n"), 1});
  ASSERT_TRUE(answers.waitFor(2));
  // The two callbacks may arrive in either order, so the test asks only that the records are
  // different objects.
  EXPECT_NE(answers.at(0).get(), answers.at(1).get());
}

TEST_F(ResourceManagerTest, MemoryWarningAndClearingEmptyTheMemoryCache) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(fetch(kURL, Entry{200, "image/png", pngBytes(), 1}));
  ASSERT_TRUE(manager_->resourceFromMemCacheForKey(kURL));
  // Sent through the application object, so the observer registered at creation is tested along
  // with the clearing.
  platform::Application::shared()->receiveMemoryWarning();
  EXPECT_FALSE(manager_->resourceFromMemCacheForKey(kURL));

  // The disk still has it.
  ASSERT_TRUE(fetch(kURL));
  // The lookup above was answered from disk: a memory warning leaves the stored records alone.
  EXPECT_TRUE(noFurtherRequest());

  auto cleared = std::make_shared<std::promise<void>>();
  auto done = cleared->get_future();
  manager_->clearCachesWithCompletionHandler([cleared] { cleared->set_value(); });
  // The wipe runs on another queue, so the rows are counted after its handler has reported.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(manager_->resourceFromMemCacheForKey(kURL));
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM cached_object"), "0\n");
}

TEST_F(ResourceManagerTest, CallbackWithoutQueueIsRefused) {
  // The callback fails the test if it ever runs. Nothing may be sent either, since the refusal
  // comes before any step of the lookup.
  manager_->requestResourceWithURLString(kURL, nullptr, [](Ref<QVTServerResource>) { FAIL(); });
  manager_->requestResourceSkippingCachesWithURLString(kURL, nullptr, [](Ref<QVTServerResource>) { FAIL(); });
  EXPECT_TRUE(noFurtherRequest());
  // Without a callback a lookup still fetches (and fills the caches).
  manager_->requestResourceWithURLString(kURL, nullptr, nullptr);
  answer(nextRequest(), Entry{200, "image/png", pngBytes(), 1});
  // Without a callback nothing signals the end of the fetch, so memory is polled, up to 1000 times
  // at 10 milliseconds, about ten seconds.
  for (int i = 0; i < 1000 && !manager_->resourceFromMemCacheForKey(kURL); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(manager_->resourceFromMemCacheForKey(kURL));
}

TEST_F(ResourceManagerTest, ImagesBeyondTheDecoderLimitsOrDamagedAreInvalidNotFatal) {
  // 100000 x 1 declared, beyond the default width limit of 16384.
  const Bytes oversized = testing_support::encodePNG(1, 1, 6, {1, 2, 3, 4}, 100000u, 1u);
  Bytes damaged = pngBytes();
  // A PNG file ends with a 12-byte end chunk, so cutting 20 bytes also takes 8 from the chunk
  // before it.
  damaged = damaged.slice(0, damaged.size() - 20);
  for (const Bytes& body : {oversized, damaged}) {
    // Both bodies use the same URL; without this the second lookup would be answered with the
    // first record.
    manager_->clearMemCache();
    auto record = fetch(kURL, Entry{200, "image/png", body, 1});
    ASSERT_TRUE(record);
    // The type still says image, because the content type decides it. Decoding fails separately,
    // and the record then has no image and is marked as having bad data.
    EXPECT_EQ(record->type(), QVTServerResourceTypeImage);
    EXPECT_FALSE(record->image());
    EXPECT_TRUE(record->imageDataInvalid());
  }
}

}  // namespace
}  // namespace resource_test

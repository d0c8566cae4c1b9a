/*
 * Pins down what a server resource record promises: how long it counts as fresh, what survives
 * archiving, when its image is decoded and which inputs give no record. Records are built through
 * the factory functions from bytes made in memory, and staleness is read against a fake clock, so
 * real time plays no part. The decode limits are shared state outside the records, so the test
 * that lowers them also puts them back.
 */
#include "server/server_resource.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/string_encoding.h"
#include "platform/image.h"
#include "testing/fake_timing_clock.h"
#include "testing/image_fixtures.h"

using platform::Bytes;
using platform::Ref;

namespace {

// Two opaque red pixels side by side, four bytes each. The size matters: 2 by 1 is enough to
// exceed the lowered decode limits used further down.
Bytes redPNG() { return testing_support::encodePNG(2, 1, 6, {255, 0, 0, 255, 255, 0, 0, 255}); }

struct StaleCase {
  const char* name;
  std::int32_t type;
  std::int64_t requestTime;
  std::int64_t now;
  bool stale;
};

TEST(ServerResource, StalenessByTypeAndTime) {
  // The limits are inclusive. A valid record from time 1000 is 86,400,000 ms old at 86,401,000,
  // exactly one day, and still fresh; one more millisecond makes it stale. Error records last
  // 300,000 ms, five minutes. The last two rows guard the arithmetic: adding a day to INT64_MAX -
  // 10 would overflow although the age is just 10 ms, and a clock behind the request gives a
  // negative age, which counts as fresh.
  const StaleCase cases[] = {
      {"valid, last fresh ms", QVTServerResourceTypeImage, 1000, 86'401'000, false},
      {"valid, first stale ms", QVTServerResourceTypeImage, 1000, 86'401'001, true},
      {"data type as valid", QVTServerResourceTypeData, 1000, 86'401'001, true},
      {"error, last fresh ms", QVTServerResourceTypeError, 1000, 301'000, false},
      {"error, first stale ms", QVTServerResourceTypeError, 1000, 301'001, true},
      {"no time never stale", QVTServerResourceTypeImage, -1, INT64_MAX, false},
      {"error without time never stale", QVTServerResourceTypeError, -1, INT64_MAX, false},
      {"time near the end of the range", QVTServerResourceTypeImage, INT64_MAX - 10, INT64_MAX, false},
      {"clock before the request", QVTServerResourceTypeError, 5'000'000, 0, false},
  };
  auto clock = testing_support::FakeTimingClock::create();
  for (const StaleCase& c : cases) {
    auto record = QVTServerResource::initWithURLString("u", nullptr, std::nullopt, c.type, 0, c.requestTime);
    clock->setCurrentTimeMillis(c.now);
    EXPECT_EQ(record->isStaleWithClock(clock.get()), c.stale) << c.name;
  }
}

TEST(ServerResource, ArchiveKeepsFieldsAndImageIsDecodedAgain) {
  const Bytes png = redPNG();
  auto record = QVTServerResource::initWithURLString("https://h/icon.png", nullptr, png, QVTServerResourceTypeImage,
                                                     -5'000'000'000LL, 1'700'000'000'123LL);
  // Asking for the image first means the archive is taken from a record that already holds a
  // decoded one.
  ASSERT_TRUE(record->image());
  std::optional<Bytes> archive = record->archivedData();
  ASSERT_TRUE(archive);

  auto back = QVTServerResource::resourceWithArchivedData(*archive);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->URLString(), "https://h/icon.png");
  EXPECT_EQ(back->type(), QVTServerResourceTypeImage);
  EXPECT_EQ(back->data(), png);
  EXPECT_EQ(back->serverHash(), -5'000'000'000LL);
  EXPECT_EQ(back->requestTime(), 1'700'000'000'123LL);
  Ref<platform::Image> image = back->image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 2u);
  EXPECT_EQ(image->pixelAt(1, 0)[0], 255);

  // The image is not part of the archive: an offline record comes back without it.
  auto offline = QVTServerResource::offlineResourceWithURLString("offline", image);
  auto offlineBack = QVTServerResource::resourceWithArchivedData(*offline->archivedData());
  ASSERT_TRUE(offlineBack);
  EXPECT_EQ(offlineBack->requestTime(), -1);
  EXPECT_FALSE(offlineBack->data());
  EXPECT_FALSE(offlineBack->image());
}

TEST(ServerResource, DataThatIsNoRecordGivesNone) {
  auto record = QVTServerResource::initWithURLString("https://h/a", nullptr, Bytes::fromString("body"),
                                                     QVTServerResourceTypeData, 7, 1000);
  const Bytes archive = *record->archivedData();
  // Stops one byte short of the full size, so each strict prefix, the empty one included, must be
  // refused rather than read as a record with missing fields.
  for (std::size_t length = 0; length < archive.size(); ++length) {
    EXPECT_FALSE(QVTServerResource::resourceWithArchivedData(archive.slice(0, length))) << "prefix " << length;
  }
  EXPECT_FALSE(QVTServerResource::resourceWithArchivedData(Bytes::fromString("not an archive at all")));
  // Records with these types can be built and archived; it is reading the archive back that
  // refuses them.
  for (std::int32_t type : {0, 5, -1}) {
    auto foreign = QVTServerResource::initWithURLString("https://h/a", nullptr, std::nullopt, type, 0, 1000);
    EXPECT_FALSE(QVTServerResource::resourceWithArchivedData(*foreign->archivedData())) << "type " << type;
  }
}

TEST(ServerResource, ImageIsDecodedOnceAndOnlyForImageRecords) {
  auto notImage = QVTServerResource::initWithURLString("u", nullptr, Bytes::fromString("GIF89a?"),
                                                       QVTServerResourceTypeImage, 0, 0);
  // The flag stays false until image() has tried the bytes, so this check must come before the
  // first image() call. The bytes begin like a GIF but hold no picture.
  EXPECT_FALSE(notImage->imageDataInvalid());
  EXPECT_FALSE(notImage->image());
  EXPECT_TRUE(notImage->imageDataInvalid());
  EXPECT_FALSE(notImage->image());

  auto noData = QVTServerResource::initWithURLString("u", nullptr, std::nullopt, QVTServerResourceTypeImage, 0, 0);
  EXPECT_FALSE(noData->image());
  EXPECT_TRUE(noData->imageDataInvalid());

  // PNG bytes served as data are data, not an image.
  auto data = QVTServerResource::initWithURLString("u", nullptr, redPNG(), QVTServerResourceTypeData, 0, 0);
  EXPECT_FALSE(data->image());
  EXPECT_FALSE(data->imageDataInvalid());

  // Beyond the decode limits: no image, and the record says so.
  const platform::ImageDecodeLimits saved = platform::Image::decodeLimits();
  // The limits belong to the image class, so later tests in this process would see them too. The
  // checks before the restore are EXPECTs, which let the test go on and reach it even when they
  // fail.
  platform::Image::setDecodeLimits({1, 1, 1});
  auto large = QVTServerResource::initWithURLString("u", nullptr, redPNG(), QVTServerResourceTypeImage, 0, 0);
  EXPECT_FALSE(large->image());
  EXPECT_TRUE(large->imageDataInvalid());
  platform::Image::setDecodeLimits(saved);
  EXPECT_FALSE(large->image()) << "a failed decode is not tried again";
}

TEST(ServerResource, ImageDataURLs) {
  const Bytes png = redPNG();
  auto base64 = QVTx_PLWStringEncoding::rfc4648Base64StringEncoding()->encode(png);
  ASSERT_TRUE(base64);
  auto record = QVTServerResource::resourceWithImageDataURLString("data:image/png;base64," + *base64);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type(), QVTServerResourceTypeImage);
  EXPECT_EQ(record->data(), png);
  // No request was made for a data URL, so the record carries -1, the time that keeps it from
  // going stale.
  EXPECT_EQ(record->requestTime(), -1);
  EXPECT_EQ(record->serverHash(), 0);
  EXPECT_TRUE(record->image());

  // Refused in turn: a type that is no image, two image URLs with an empty payload, a prefix that
  // is not at the start, and an upper-case scheme, as the match is case sensitive.
  for (const char* text : {"data:text/plain;base64,aGVsbG8=", "data:image/png;base64,", "data:image/png,",
                           "https://h/data:image/png,x", "DATA:image/png,x"}) {
    EXPECT_FALSE(QVTServerResource::resourceWithImageDataURLString(text)) << text;
  }
}

TEST(ServerResource, RefreshedKeepsEverythingButTheTime) {
  auto image = platform::Image::imageWithData(redPNG());
  // The bytes "b" are no picture, so getting the same image pointer after the refresh shows that
  // the image was handed on and not decoded again.
  auto record = QVTServerResource::initWithURLString("u", image, Bytes::fromString("b"), QVTServerResourceTypeImage,
                                                     42, 1000);
  auto refreshed = record->refreshedResourceWithTime(9000);
  EXPECT_EQ(refreshed->URLString(), "u");
  EXPECT_EQ(refreshed->image().get(), image.get());
  EXPECT_EQ(refreshed->data(), Bytes::fromString("b"));
  EXPECT_EQ(refreshed->serverHash(), 42);
  EXPECT_EQ(refreshed->requestTime(), 9000);

  // A refresh must not turn an error into a valid record; it just restarts the five minutes.
  auto error = QVTServerResource::errorResourceWithURLString("e", 1000)->refreshedResourceWithTime(2000);
  EXPECT_FALSE(error->isValid());
  EXPECT_EQ(error->requestTime(), 2000);
}

}  // namespace

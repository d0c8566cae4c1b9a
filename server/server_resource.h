#pragma once

// QVTServerResource: the immutable record of one server resource (an icon
// image, binary data or an HTML text) as the resource manager hands it to its
// callers and keeps it in its memory and disk caches.
//
// A record knows when it was fetched and decides its own staleness: a valid
// record is fresh for one day, an error record (a failed fetch or
// composition) for five minutes, and a record with a negative request time
// (offline images, image data URLs, icons composed from such layers) never
// grows stale. The image of an image record is decoded from its data on the
// first image() call; data that does not decode (damaged, or beyond the
// platform's decode limits) marks the record, and it is never tried again.
//
//   auto record = QVTServerResource::initWithURLString(url, nullptr, body, QVTServerResourceTypeImage, hash, now);
//   if (!record->isStaleWithClock(clock.get())) draw(record->image());
//   platform::Bytes archive = *record->archivedData();          // for the disk cache
//   auto back = QVTServerResource::resourceWithArchivedData(archive);
//
// The disk form is a keyed archive (platform/archiver.h): the URL string,
// type, data, hash and request time. Bytes that are not such an archive, or
// that name a type outside the four below or carry no URL string, give no
// record.
//
// Threading: records may be shared across threads; only the lazily decoded
// image changes, under the record's own lock.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "platform/archiver.h"
#include "platform/bytes.h"
#include "platform/image.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

// A closed set; 0 is not used.
enum QVTServerResourceType : std::int32_t {
  QVTServerResourceTypeError = 1,
  QVTServerResourceTypeImage = 2,
  QVTServerResourceTypeData = 3,
  QVTServerResourceTypeHTML = 4,
};

class QVTServerResource : public platform::Object, public platform::Coding {
  PLATFORM_OBJECT(QVTServerResource, platform::Object)

 public:
  // Milliseconds a record stays fresh.
  static std::int64_t validResourceUpdateInterval() { return 86'400'000; }
  static std::int64_t errorResourceUpdateInterval() { return 300'000; }

  static platform::Ref<QVTServerResource> initWithURLString(std::string URLString, platform::Ref<platform::Image> image,
                                                            std::optional<platform::Bytes> data, std::int32_t type,
                                                            std::int64_t serverHash, std::int64_t requestTime);
  static platform::Ref<QVTServerResource> errorResourceWithURLString(std::string URLString, std::int64_t requestTime);
  // An image record that never grows stale.
  static platform::Ref<QVTServerResource> offlineResourceWithURLString(std::string URLString,
                                                                       platform::Ref<platform::Image> image);
  // A "data:image/..." URL answered from its own bytes (never stale); nullptr
  // for any other string, a malformed data URL or one without bytes.
  static platform::Ref<QVTServerResource> resourceWithImageDataURLString(const std::string& URLString);
  // nullptr when the bytes are not the archive of a record.
  static platform::Ref<QVTServerResource> resourceWithArchivedData(const platform::Bytes& data);
  std::optional<platform::Bytes> archivedData() const;

  // Keyed coding (secure).
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::Ref<QVTServerResource> initWithCoder(platform::KeyedUnarchiver& coder);

  bool isValid() const { return type_ != QVTServerResourceTypeError; }
  bool isStaleWithClock(QVTTimingClock* clock) const;
  // The same record fetched again at `requestTime` (after a not-modified reply).
  platform::Ref<QVTServerResource> refreshedResourceWithTime(std::int64_t requestTime) const;

  // The image given at creation, or the one decoded from the data of an image
  // record; nullptr otherwise or when the data is no image within the limits.
  platform::Ref<platform::Image> image() const;
  // Set once decoding the data as an image has failed.
  bool imageDataInvalid() const;

  const std::string& URLString() const { return URLString_; }
  std::int32_t type() const { return type_; }
  const std::optional<platform::Bytes>& data() const { return data_; }
  std::int64_t requestTime() const { return requestTime_; }
  std::int64_t serverHash() const { return serverHash_; }

  std::string description() const override;

 private:
  QVTServerResource(std::string URLString, platform::Ref<platform::Image> image, std::optional<platform::Bytes> data,
                    std::int32_t type, std::int64_t serverHash, std::int64_t requestTime);

  mutable platform::Mutex mutex_;
  mutable platform::Ref<platform::Image> image_ PLATFORM_GUARDED_BY(mutex_);
  mutable bool imageDataInvalid_ PLATFORM_GUARDED_BY(mutex_) = false;
  const std::int32_t type_;
  const std::string URLString_;
  const std::optional<platform::Bytes> data_;
  const std::int64_t requestTime_;
  const std::int64_t serverHash_;
};

/*
 * Builds resource records, turns them into keyed archives and back, and judges their age. The
 * error, offline, data-URL, decoding and refresh paths all end in initWithURLString, the one place
 * that calls the private constructor. Staleness comes from the stored request time and a lifetime
 * chosen by isValid(), measured with a clock the caller passes in. Encoding leaves the image out,
 * so a record read back from an archive decodes it again from its data when image() is first
 * called.
 */
#include "server/server_resource.h"

#include <string_view>

#include "platform/format.h"
#include "platform/url.h"

using platform::Bytes;
using platform::Image;
using platform::Ref;

PLATFORM_DEFINE_CLASS(QVTServerResource, platform::Object)
PLATFORM_DEFINE_CODING(QVTServerResource, /*secure=*/true)

namespace {
// Encoder and decoder share these names, and archives already on disk carry them. With a changed
// URL key, older archives no longer yield a record.
constexpr const char* kStringURLKey = "kStringURL";
constexpr const char* kTypeKey = "kTypeKey";
constexpr const char* kDataKey = "kDataKey";
constexpr const char* kServerHashKey = "kServerHashKey";
constexpr const char* kLastRequestKey = "kLastRequestKey";

// Relies on the enumerators being contiguous: 1 to 4 pass, while 0 and 5 fail. A new type beyond
// HTML has to move the upper bound, or its records cannot be read back.
bool isKnownType(std::int32_t type) { return type >= QVTServerResourceTypeError && type <= QVTServerResourceTypeHTML; }
}  // namespace

QVTServerResource::QVTServerResource(std::string URLString, Ref<Image> image, std::optional<Bytes> data,
                                     std::int32_t type, std::int64_t serverHash, std::int64_t requestTime)
    : image_(std::move(image)),
      type_(type),
      URLString_(std::move(URLString)),
      data_(std::move(data)),
      requestTime_(requestTime),
      serverHash_(serverHash) {}

Ref<QVTServerResource> QVTServerResource::initWithURLString(std::string URLString, Ref<Image> image,
                                                            std::optional<Bytes> data, std::int32_t type,
                                                            std::int64_t serverHash, std::int64_t requestTime) {
  return Ref<QVTServerResource>(
      new QVTServerResource(std::move(URLString), std::move(image), std::move(data), type, serverHash, requestTime));
}

// The time of the failed attempt is kept so that the shorter error lifetime runs from it: an error
// at 1,000,000 ms is stale from 1,300,001 ms on.
Ref<QVTServerResource> QVTServerResource::errorResourceWithURLString(std::string URLString, std::int64_t requestTime) {
  return initWithURLString(std::move(URLString), nullptr, std::nullopt, QVTServerResourceTypeError, 0, requestTime);
}

Ref<QVTServerResource> QVTServerResource::offlineResourceWithURLString(std::string URLString, Ref<Image> image) {
  return initWithURLString(std::move(URLString), std::move(image), std::nullopt, QVTServerResourceTypeImage, 0,
                           kQVTTimingClock_InvalidTime);
}

Ref<QVTServerResource> QVTServerResource::resourceWithImageDataURLString(const std::string& URLString) {
  // The match is case-sensitive and comes before parsing, so an ordinary URL is turned away after
  // a short comparison.
  if (!std::string_view(URLString).starts_with("data:image/")) return nullptr;
  Ref<platform::URL> url = platform::URL::URLWithString(URLString);
  if (!url) return nullptr;
  std::optional<platform::URL::DataContents> contents = url->dataURLContents();
  if (!contents || contents->bytes.empty()) return nullptr;
  // The bytes are stored undecoded. A payload that is no image therefore still gives a record, and
  // the failure shows only when image() returns nullptr.
  return initWithURLString(URLString, nullptr, std::move(contents->bytes), QVTServerResourceTypeImage, 0,
                           kQVTTimingClock_InvalidTime);
}

// An offline record holds an image but no data, so its archive comes back as an image record whose
// image() is nullptr.
void QVTServerResource::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString(URLString_, kStringURLKey);
  coder.encodeInt32(type_, kTypeKey);
  coder.encodeData(data_, kDataKey);
  coder.encodeInt64(serverHash_, kServerHashKey);
  coder.encodeInt64(requestTime_, kLastRequestKey);
}

Ref<QVTServerResource> QVTServerResource::initWithCoder(platform::KeyedUnarchiver& coder) {
  std::optional<std::string> url = coder.decodeStringForKey(kStringURLKey);
  const std::int32_t type = coder.decodeInt32ForKey(kTypeKey);
  std::optional<Bytes> data = coder.decodeDataForKey(kDataKey);
  const std::int64_t hash = coder.decodeInt64ForKey(kServerHashKey);
  const std::int64_t time = coder.decodeInt64ForKey(kLastRequestKey);
  // A record without its URL or of a type we do not know is not one of ours
  // to hand out: it would be cached under a name it does not carry, or be
  // taken for valid.
  if (!url || !isKnownType(type)) {
    // The coder is given an error as well as the null result, so the failure is recorded as a
    // corrupt archive.
    coder.failWithError(platform::Error(platform::kCocoaErrorDomain, platform::kCoderReadCorruptError));
    return nullptr;
  }
  return initWithURLString(std::move(*url), nullptr, std::move(data), type, hash, time);
}

Ref<QVTServerResource> QVTServerResource::resourceWithArchivedData(const Bytes& data) {
  // Exceptions thrown while unarchiving end here, so callers have a single failure result to test
  // for.
  try {
    return platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTServerResource>(data);
  } catch (...) {
    return nullptr;
  }
}

std::optional<Bytes> QVTServerResource::archivedData() const {
  return platform::KeyedArchiver::archivedDataWithRootObject(this, /*requiringSecureCoding=*/true);
}

// A valid record requested at 1,000 ms is still fresh at 86,401,000, where its age equals the
// lifetime, and stale one millisecond later. If the clock has been set back to before the request
// time, the record counts as fresh.
bool QVTServerResource::isStaleWithClock(QVTTimingClock* clock) const {
  if (requestTime_ < 0) return false;
  const std::int64_t now = clock->currentTimeMillis();
  const std::int64_t lifetime = isValid() ? validResourceUpdateInterval() : errorResourceUpdateInterval();
  // now - requestTime cannot overflow with requestTime >= 0, whereas
  // requestTime + lifetime can for a time read back from disk.
  return now > requestTime_ && now - requestTime_ > lifetime;
}

// The new record takes over an already decoded image and so avoids a second decode. The failure
// mark is not carried over: undecodable data is tried once more in the new record.
Ref<QVTServerResource> QVTServerResource::refreshedResourceWithTime(std::int64_t requestTime) const {
  Ref<Image> image;
  {
    platform::MutexLock lock(mutex_);
    image = image_;
  }
  return initWithURLString(URLString_, std::move(image), data_, type_, serverHash_, requestTime);
}

Ref<Image> QVTServerResource::image() const {
  // The lock is held through the decode, so threads that ask at the same time wait for one result
  // instead of each decoding the data.
  platform::MutexLock lock(mutex_);
  if (imageDataInvalid_) return nullptr;
  if (!image_ && type_ == QVTServerResourceTypeImage) {
    if (data_) image_ = Image::imageWithData(*data_);
    // An image record with neither image nor data is marked here too, although no decode was
    // attempted.
    if (!image_) imageDataInvalid_ = true;
  }
  return image_;
}

bool QVTServerResource::imageDataInvalid() const {
  platform::MutexLock lock(mutex_);
  return imageDataInvalid_;
}

std::string QVTServerResource::description() const {
  // Reads only const members, so it needs no lock and never triggers a decode.
  return platform::stringWithFormat("<%s %p: %s type %d, %zu bytes, hash %lld, time %lld>", className().c_str(),
                                    static_cast<const void*>(this), URLString_.c_str(), type_,
                                    data_ ? data_->size() : std::size_t{0}, static_cast<long long>(serverHash_),
                                    static_cast<long long>(requestTime_));
}

/*
 * Turns numbered identifiers into localized text, and names into files or images, all drawn from
 * one bundle. Every string lookup first goes through getKey, which maps the identifier onto a key
 * and a table name; the bundle then supplies the text. Named images go through cachedImageWithKey,
 * and the cache behind it is the only part of the object that changes after construction. The
 * bundle may be null: file and named-image lookups then give nothing.
 */
#include "base/base_resources.h"

#include <mutex>

#include "base/string_utilities.h"
#include "platform/class_info.h"
#include "platform/file_manager.h"
#include "platform/format.h"

PLATFORM_DEFINE_CLASS(QVTBaseResources, platform::Object)

namespace {

std::string outsideTable(std::int32_t stringID) { return platform::stringWithFormat("!%d", stringID); }

}  // namespace

platform::Ref<QVTBaseResources> QVTBaseResources::initWithBundle(platform::Ref<platform::Bundle> bundle,
                                                                 const char* const* stringTable,
                                                                 std::int32_t tableLength, std::int32_t tableOffset,
                                                                 std::string tableName, std::int64_t imageCacheSize) {
  return platform::Ref<QVTBaseResources>(new QVTBaseResources(std::move(bundle), stringTable, tableLength, tableOffset,
                                                              std::move(tableName), imageCacheSize));
}

// A cache size of zero or less is passed on as 0, because casting a negative number to unsigned
// would give a huge limit: -1 would become 2^64 - 1.
QVTBaseResources::QVTBaseResources(platform::Ref<platform::Bundle> bundle, const char* const* stringTable,
                                   std::int32_t tableLength, std::int32_t tableOffset, std::string tableName,
                                   std::int64_t imageCacheSize)
    : bundle_(std::move(bundle)),
      stringTable_(stringTable),
      stringTableLength_(tableLength),
      stringTableOffset_(tableOffset),
      stringTableName_(std::move(tableName)),
      imageCache_(QVTLRUCache::cacheWithMaxEntries(imageCacheSize > 0 ? static_cast<std::uint64_t>(imageCacheSize) : 0,
                                                   "QVTResourcesImageCache")) {}

// The outputs are written only on success, and either pointer may be null when the caller does not
// need that part.
bool QVTBaseResources::getKey(std::string* key, std::string* table, std::int32_t stringID) const {
  // In 64 bits: offset + length may pass the end of the 32-bit range.
  const std::int64_t first = stringTableOffset_;
  const std::int64_t end = first + stringTableLength_;
  // The range is half-open: offset 1000 with length 3 accepts 1000 to 1002 and refuses 1003. A
  // length of zero or less makes it empty, so the array is not read.
  if (!stringTable_ || stringID < first || stringID >= end) return false;
  const char* entry = stringTable_[static_cast<std::int64_t>(stringID) - first];
  // A null entry becomes an empty key, since building a std::string from a null pointer is
  // undefined.
  if (key) *key = entry ? entry : "";
  if (table) *table = stringTableName_;
  return true;
}

std::string QVTBaseResources::stringForID(std::int32_t stringID) const {
  std::string key, table;
  if (!getKey(&key, &table, stringID)) return outsideTable(stringID);
  return bundle_ ? bundle_->localizedStringForKey(key, key, table) : key;
}

std::string QVTBaseResources::stringForID(std::int32_t stringID, const std::optional<std::string>& defaultValue) const {
  std::string key, table;
  // The default stands in for a key without text, not for an identifier outside the table: -5 with
  // default "x" still gives "!-5".
  if (!getKey(&key, &table, stringID)) return outsideTable(stringID);
  return bundle_ ? bundle_->localizedStringForKey(key, defaultValue, table) : defaultValue.value_or(key);
}

std::string QVTBaseResources::formatStringForID(std::int32_t stringID, std::uint64_t quantity,
                                                const std::optional<std::string>& defaultValue) const {
  std::string key, table;
  if (!getKey(&key, &table, stringID)) return outsideTable(stringID);
  std::string text = bundle_ ? QVTx_rzn_localizedQuantityStringForKey(*bundle_, key, quantity, table) : key;
  // The quantity lookup answers the key itself when it finds no form, so equality here means "not
  // found".
  if (text == key) return defaultValue.value_or("");
  return text;
}

platform::Ref<platform::URL> QVTBaseResources::URLForResource(const std::string& name, const std::string& extension,
                                                              const std::string& subdirectory) const {
  if (!bundle_) return nullptr;
  auto path = bundle_->pathForResource(name, extension, subdirectory);
  return path ? platform::URL::fileURLWithPath(*path) : nullptr;
}

std::optional<platform::Bytes> QVTBaseResources::dataForResource(const std::string& name,
                                                                 const std::string& extension) const {
  if (!bundle_) return std::nullopt;
  auto path = bundle_->pathForResource(name, extension);
  if (!path) return std::nullopt;
  return platform::FileManager::defaultManager()->contentsAtPath(*path);
}

platform::Ref<platform::Image> QVTBaseResources::cachedImageWithKey(const std::string& key,
                                                                    const ImageProducer& producer) {
  // Held from the lookup to the store, so two threads asking for one key do not both run the
  // producer. The lock has to be recursive: the producer of a tinted image calls imageNamed, which
  // enters this method again on the same thread.
  platform::RecursiveMutexLock lock(imageCache_->mutex());
  if (auto cached = platform::dynamicCast<platform::Image>(imageCache_->objectForKey(key))) return cached;
  platform::Ref<platform::Image> image = producer ? producer() : nullptr;
  imageCache_->setObject(image, key);
  return image;
}

platform::Ref<platform::Image> QVTBaseResources::imageNamed(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  // The producer runs before cachedImageWithKey returns and is not kept, so it can capture the
  // name by reference.
  return cachedImageWithKey(*name, [this, &name]() -> platform::Ref<platform::Image> {
    return bundle_ ? platform::Image::imageNamed(*name, *bundle_) : nullptr;
  });
}

platform::Ref<platform::Image> QVTBaseResources::imageNamed(const std::optional<std::string>& name,
                                                            const platform::Color* tintColor) {
  if (!tintColor) return imageNamed(name);
  if (!name) return nullptr;
  // The key uses the colour's text rather than its address, so equal colours in different objects
  // share one entry.
  const std::string key = platform::stringWithFormat("%s/tinted:%s", name->c_str(), QVTHexStringForColorRef(tintColor).c_str());
  // The plain image is fetched through the cache as well, so a first tinted request for "pin" can
  // fill two entries: "pin" and its tinted key.
  return cachedImageWithKey(key, [this, &name, tintColor] { return QVTTintedImage(imageNamed(name), tintColor); });
}

std::string QVTBaseResources::description() const {
  return platform::stringWithFormat("%s %p: %s", className().c_str(), static_cast<const void*>(this),
                                    bundle_ ? bundle_->bundlePath().c_str() : "(null)");
}

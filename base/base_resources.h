#pragma once

// Resource objects of the SDKs: numbered strings, quantity strings, files and
// cached (and tinted) images of one resource bundle.
//
// A resource object maps numbered string identifiers onto the keys of a
// strings table the SDK owns:
//
//   static const char* const kKeys[] = {"ZOOM_IN", "ZOOM_OUT", "PLACES_COUNT"};
//   auto resources = QVTBaseResources::initWithBundle(bundle, kKeys, 3, 1000, "Strings", 20);
//   resources->stringForID(1001);                    // "ZOOM_OUT"'s text
//   resources->formatStringForID(1002, 21, "%d");    // "PLACES_COUNT.other" in English
//
// Quantity strings follow the plural rules of the current locale's language:
// a key K is looked up as K plus the suffix of the value's plural category
// (".one", ".few", ... or ".oneOrd", ... for ordinals), with ".zero" tried
// first for a cardinal 0 and ".other" as the fallback.
//
// Threading: strings and files may be read from any thread. The image cache
// is locked by its cache object; an image producer runs inside that lock and
// must not call back into the same resources object from another thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/lru_cache.h"
#include "base/plural_rules.h"
#include "platform/bundle.h"
#include "platform/bytes.h"
#include "platform/graphics.h"
#include "platform/image.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/url.h"

class QVTBaseResources : public platform::Object {
  PLATFORM_OBJECT(QVTBaseResources, platform::Object)

 public:
  using ImageProducer = std::function<platform::Ref<platform::Image>()>;

  // `stringTable` is the caller's: it is not copied and must outlive the
  // object. Identifiers stringTableOffset ... offset + length - 1 name its
  // keys in order. There is no plain initializer.
  static platform::Ref<QVTBaseResources> initWithBundle(platform::Ref<platform::Bundle> bundle,
                                                        const char* const* stringTable, std::int32_t tableLength,
                                                        std::int32_t tableOffset, std::string tableName,
                                                        std::int64_t imageCacheSize);

  const platform::Ref<platform::Bundle>& bundle() const { return bundle_; }

  // The localized text of the identifier's key (the key itself when the
  // table lacks it, or `defaultValue` when given); "!<id>" for an identifier
  // outside the table.
  std::string stringForID(std::int32_t stringID) const;
  std::string stringForID(std::int32_t stringID, const std::optional<std::string>& defaultValue) const;
  // The quantity string of the identifier's key; when none is found,
  // `defaultValue` (the empty text without one); "!<id>" outside the table.
  std::string formatStringForID(std::int32_t stringID, std::uint64_t quantity,
                                const std::optional<std::string>& defaultValue = std::nullopt) const;
  // The key and table name of an identifier inside the table.
  bool getKey(std::string* key, std::string* table, std::int32_t stringID) const;

  platform::Ref<platform::URL> URLForResource(const std::string& name, const std::string& extension,
                                              const std::string& subdirectory = "") const;
  std::optional<platform::Bytes> dataForResource(const std::string& name, const std::string& extension) const;

  // The bundle's image of that name, cached under the name.
  platform::Ref<platform::Image> imageNamed(const std::optional<std::string>& name);
  // With a colour, the image's silhouette in that colour, cached under
  // "<name>/tinted:<colour's hex text>".
  platform::Ref<platform::Image> imageNamed(const std::optional<std::string>& name, const platform::Color* tintColor);
  // The cached image of the key, else what `producer` makes (stored even
  // when it is nothing, so a later call produces again).
  platform::Ref<platform::Image> cachedImageWithKey(const std::string& key, const ImageProducer& producer);

  std::string description() const override;

 private:
  QVTBaseResources(platform::Ref<platform::Bundle> bundle, const char* const* stringTable, std::int32_t tableLength,
                   std::int32_t tableOffset, std::string tableName, std::int64_t imageCacheSize);

  const platform::Ref<platform::Bundle> bundle_;
  const char* const* const stringTable_;
  const std::int32_t stringTableLength_;
  const std::int32_t stringTableOffset_;
  const std::string stringTableName_;
  const platform::Ref<QVTLRUCache> imageCache_;
};

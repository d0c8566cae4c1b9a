/*
 * Decides which SDKs are present by looking up marker class names, and builds the display names
 * from the answers; function-local statics freeze each flag and the joined name at first use. The
 * bundle search gathers candidate directories, accepts one by its identifier, and only then falls
 * back to bundles already opened. The license reader resolves a resource path, takes the
 * compressed bytes from a mutex-guarded map or from disk, and inflates them after the lock is
 * released.
 */
#include "base/sdk_identity.h"

#include <map>

#include "base/device_facts.h"
#include "base/diagnostics.h"
#include "base/zlib_data.h"
#include "platform/class_info.h"
#include "platform/file_manager.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"
#include "platform/utf.h"

PLATFORM_DEFINE_CLASS(QVTResourceUtils, platform::Object)
PLATFORM_DEFINE_CLASS(QVTLicensesCache, platform::Object)

namespace {

bool classExists(const char* name) { return QVT_NSClassFromString(name) != nullptr; }

}  // namespace

std::string QVTCoreSDKVersion() { return "4.27.0"; }
std::string QVTSDKVersion() { return "2.2.30010"; }

bool QVTIsEnterpriseSDK() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the result. A false answer is kept just like a true one.
  static const bool present = classExists("QVTEnterpriseMarker");
  return present;
}

bool QVTIsVuskSDK() {
  static const bool present = classExists("QVTMapView");
  return present;
}

bool QVTIsTolvrinSDK() {
  static const bool present = classExists("QVTTolvrinClient");
  return present;
}

std::string QVTVuskSDKName() {
  return QVTIsEnterpriseSDK() ? "Quenlo Vusk SDK for iOS (X9T)" : "Quenlo Vusk SDK for iOS";
}

std::string QVTTolvrinSDKName() { return "Quenlo Tolvrin API for iOS"; }

std::optional<std::string> QVTNameForSDKs(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return names.front();
  std::string joined;
  // Joins all names but the last: for A, B, C the loop leaves "A, B", and the return adds " and
  // C". The early returns above guarantee at least two names here.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return joined + " and " + names.back();
}

std::string QVTAllSDKName() {
  static const std::string name = [] {
    std::vector<std::string> names;
    // The enterprise flag matters only inside QVTVuskSDKName, so an enterprise marker without the
    // map view class adds no name.
    if (QVTIsVuskSDK()) names.push_back(QVTVuskSDKName());
    if (QVTIsTolvrinSDK()) names.push_back(QVTTolvrinSDKName());
    return QVTNameForSDKs(names).value_or("");
  }();
  return name;
}

platform::Ref<platform::Bundle> QVTResourceUtils::findBundleWithName(const std::string& name,
                                                                     const std::string& identifier,
                                                                     const platform::Ref<platform::Bundle>& libraryBundle,
                                                                     const std::string& productName) {
  std::vector<std::string> candidates;
  for (const platform::Ref<platform::Bundle>& base : {libraryBundle, platform::Bundle::mainBundle()}) {
    if (!base) continue;
    candidates.push_back(base->resourcePath() + "/" + name);
    candidates.push_back(base->resourcePath());
  }
  for (const std::string& path : candidates) {
    platform::Ref<platform::Bundle> bundle = platform::Bundle::bundleWithPath(path);
    // The identifier decides, not the directory name. That is why a bundle's plain resource
    // directory can be a candidate too without a wrong bundle being returned.
    if (bundle && bundle->bundleIdentifier() == identifier) return bundle;
  }
  if (platform::Ref<platform::Bundle> loaded = platform::Bundle::bundleWithIdentifier(identifier)) return loaded;

  QVTLogDeveloperMessageImpl(platform::stringWithFormat(
      "WARNING: Unable to find and load '%s' for %s. This may be a sign that you've forgotten to include a resources "
      "bundle in your 'Copy Bundle Resources' build phase. As this bundle contains important resources, you may "
      "encounter missing images, translations and other incorrect behavior.",
      name.c_str(), productName.c_str()));
  return nullptr;
}

namespace {

// Compressed attribution texts by resource path. They are a few small files
// per SDK, read once each; the cache keeps them for the life of the process.
struct LicenseBytes {
  platform::Mutex mutex;
  std::map<std::string, platform::Bytes> byPath PLATFORM_GUARDED_BY(mutex);
};

LicenseBytes& licenseBytes() {
  // Never deleted, so the cache stays usable for code that still runs while static objects are
  // destroyed at process exit.
  static LicenseBytes* cache = new LicenseBytes();
  return *cache;
}

}  // namespace

std::optional<std::string> QVTLicensesCache::licenseWithName(const std::string& name,
                                                             const platform::Ref<platform::Bundle>& bundle) {
  if (!bundle) return std::nullopt;
  const std::optional<std::string> path = bundle->pathForResource(name, "gz");
  if (!path) return std::nullopt;

  platform::Bytes compressed;
  {
    LicenseBytes& cache = licenseBytes();
    // Held across the file read as well, so two threads asking for the same path cannot both read
    // it; callers for other paths wait meanwhile.
    platform::MutexLock lock(cache.mutex);
    auto it = cache.byPath.find(*path);
    if (it != cache.byPath.end()) {
      compressed = it->second;
    } else {
      std::optional<platform::Bytes> read = platform::FileManager::defaultManager()->contentsAtPath(*path);
      // Returns before anything is stored, so a failed read is tried again on the next call.
      if (!read) return std::nullopt;
      compressed = *read;
      cache.byPath.emplace(*path, compressed);
    }
  }
  std::optional<platform::Bytes> text = QVTx_plw_dataByInflatingData(compressed);
  if (!text || !platform::isValidUTF8(text->view())) return std::nullopt;
  return text->toString();
}

#pragma once

// Which SDKs the library was loaded with, and what they are called.
//
// The library ships inside the map SDK (standard or business edition), the
// places SDK, or both. It tells them apart by marker classes the SDKs
// register by name: "QVTEnterpriseMarker" (business edition), "QVTMapView"
// (map SDK), "QVTTolvrinClient" (places SDK). Each flag, and the joined
// display name, is decided once, on first use, and never changes afterwards:
// a marker class registered after the first question does not count.
//
//   QVTAllSDKName();   // "Quenlo Vusk SDK for iOS and Quenlo Tolvrin API for iOS"
//
// Also here: finding an SDK's resource bundle (with a developer warning when
// it is missing) and reading the gzip-compressed attribution texts of a
// bundle through a process-wide cache of their compressed bytes.
//
// Threading: every function may be called from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/object.h"
#include "platform/ref.h"

std::string QVTCoreSDKVersion();
// The version the SDK update check compares.
std::string QVTSDKVersion();

bool QVTIsEnterpriseSDK();
bool QVTIsVuskSDK();
bool QVTIsTolvrinSDK();

// The map SDK's name carries " (X9T)" in the business edition.
std::string QVTVuskSDKName();
std::string QVTTolvrinSDKName();

// "A", "A and B", "A, B and C"; nullopt for no names.
std::optional<std::string> QVTNameForSDKs(const std::vector<std::string>& names);
// The names of the SDKs present, map SDK first, joined as above; empty when
// neither is present.
std::string QVTAllSDKName();

class QVTResourceUtils : public platform::Object {
  PLATFORM_OBJECT(QVTResourceUtils, platform::Object)

 public:
  // The bundle whose identifier is `identifier`, looked for in this order:
  // the directory `name` in the library bundle's resources, the library
  // bundle's resources themselves, the same two in the main bundle, and last
  // the bundles already opened. When none matches, writes a developer
  // warning naming the bundle and the product and answers nullptr.
  static platform::Ref<platform::Bundle> findBundleWithName(const std::string& name, const std::string& identifier,
                                                            const platform::Ref<platform::Bundle>& libraryBundle,
                                                            const std::string& productName);
};

class QVTLicensesCache : public platform::Object {
  PLATFORM_OBJECT(QVTLicensesCache, platform::Object)

 public:
  // The text of the bundle's resource "<name>.gz" (a gzip or zlib stream of
  // UTF-8 text). The compressed bytes are read once per resource and kept;
  // inflation happens on every call. nullopt when there is no such resource
  // or it does not inflate to UTF-8 text.
  static std::optional<std::string> licenseWithName(const std::string& name, const platform::Ref<platform::Bundle>& bundle);
};

#pragma once

// Small answers about the device and the process: the screen's scale and size
// with the buckets the server protocol sends, the device model, the idiom and
// interface orientations, the operating-system version tests (with a fake
// version for tests), the location-service status, a scope that runs a block
// when it ends, and the class lookup that tries the library's private class
// prefix "QVTx_" first.
//
// Each answer comes from one platform fact (platform/device.h). Many are read
// once and kept for the life of the process, so a host sets the facts before
// the library starts: the display facts, the idiom, the version tests and the
// application-extension flag.
//
//   if (const platform::ClassInfo* cls = QVT_NSClassFromString("HTTPFetcher")) ...
//   // finds "QVTx_HTTPFetcher" when it exists, else "HTTPFetcher"
//
// Threading: everything may be called from any thread. The fake version of
// QVTSetFakeIOSVersionForTesting is meant to be set in a test's set-up.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/bundle.h"
#include "platform/class_info.h"
#include "platform/device.h"
#include "platform/graphics.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/user_defaults.h"

namespace qvtcore::system {

// The main screen, read once per process.
class DisplayInfo {
 public:
  static double DisplayScale();
  // In points; zero when there is no main screen.
  static platform::Size DisplayLogicalSize();
  static platform::Size DisplayPixelSize();
  // The buckets of the server protocol: 4 or 1; 3, 2 or 1; 3 or 1.
  static int ClientPropertiesScreenPixelDensity();
  static int ClientInformationIosScreenScale();
  static int MapTileRequestTextSize();
};

}  // namespace qvtcore::system

class QVTSystemInfo : public platform::Object {
  PLATFORM_OBJECT(QVTSystemInfo, platform::Object)

 public:
  static std::string deviceModel();
};

class QVTUserDefaults : public platform::Object {
  PLATFORM_OBJECT(QVTUserDefaults, platform::Object)

 public:
  // The process's standard user defaults.
  static platform::Ref<platform::UserDefaults> sharedUserDefaults();
};

// The main screen's scale, read once.
double QVTScreenScale();
platform::Point QVTRectCenter(const platform::Rect& rect);

// The product family's interface idiom, read once per process.
platform::UserInterfaceIdiom QVTUIIdiom();
bool QVTIsiPadIdiom();
bool QVTIsiPhoneIdiom();
bool QVTx_WBLQIsiPadIdiom();
// Pads show the full copyright texts.
bool QVTNeedFullCopyrights();

// Whether the main bundle's path contains ".appex"; read once.
bool QVTIsAppExtension();

bool QVTIsLandscapeOrientation(platform::InterfaceOrientation orientation);
bool QVTIsLandscapePhoneOrientation(platform::InterfaceOrientation orientation);
bool QVTIsLandscapeiPadOrientation(platform::InterfaceOrientation orientation);
platform::InterfaceOrientationMask QVTSupportedInterfaceOrientations();
platform::InterfaceOrientationMask QVTSupportedInterfaceOrientationsPhonePortrait();
bool QVTHasSetNeedsStatusBarAppearanceUpdate();
// There is no telephony information here: always null.
platform::Ref<platform::Object> QVTEternalTelephonyInfo();

bool QVTx_IsLocationServiceStatusAvailable(platform::LocationAuthorizationStatus status);
// Reads the location-service status on a global queue (denied while location
// services are off) and hands it to `handler`, when given, on the main queue.
void QVTx_GetCLAuthorizationStatusWithHandler(
    std::function<void(platform::LocationAuthorizationStatus status)> handler);

// Each test is answered once per process.
bool QVTIsIOS8OrLater();
bool QVTIsIOS82OrLater();
bool QVTIsIOS9OrLater();
bool QVTIsIOS10OrLater();
bool QVTIsIOS102OrLater();
bool QVTIsIOS8Before802();
bool QVTIsIOS93OrLaterBefore932();
// Not cached: under test, a fake version set below (major above 0) is
// compared with 10.0.0 instead of the real one.
bool QVTIsIOS10OrLaterTestable();
void QVTSetFakeIOSVersionForTesting(std::int64_t major, std::int64_t minor, std::int64_t patch);
void QVTResetFakeIOSVersionForTesting();

// Runs its completion block once, when the last reference goes, on the thread
// that drops it. The block must not throw.
class QVTScope : public platform::Object {
  PLATFORM_OBJECT(QVTScope, platform::Object)

 public:
  explicit QVTScope(std::function<void()> completionHandler) : completionHandler_(std::move(completionHandler)) {}
  static platform::Ref<QVTScope> scopeWithCompletionHandler(std::function<void()> completionHandler);
  ~QVTScope() override;

 private:
  std::function<void()> completionHandler_;
};

// Class and protocol lookup. A name that starts with "QVT" is looked up as it
// stands; any other is first tried as "QVTx_" followed by the name. A null
// name finds nothing.
const platform::ClassInfo* QVT_objc_lookUpClass(const char* name);
const platform::ClassInfo* QVT_objc_getClass(const char* name);
const platform::ProtocolInfo* QVT_objc_getProtocol(const char* name);
const platform::ClassInfo* QVT_NSClassFromString(const std::string& name);

/*
 * Answers questions about the screen, the idiom, the system version, location permission and class
 * names by asking the platform layer and reducing its reply to a number, a flag or a pointer.
 * Function-local statics keep the screen facts, the idioms, the extension flag and the plain
 * version tests, so the first call fixes the answer and the platform settings must be in place
 * before it. The orientation helpers build on the idiom tests, and the location check on the iOS 8
 * test, so they inherit those kept answers. The testable version check reads its atomics on each
 * call instead.
 */
#include "base/device_facts.h"

#include <atomic>
#include <string_view>

#include "base/diagnostics.h"
#include "platform/dispatch.h"

namespace qvtcore::system {
namespace {

struct ScreenFacts {
  double scale;
  platform::Size logicalSize;
};

// Scale and size are read together on the first call, so the getters of DisplayInfo work from one
// snapshot. C++ runs the initialiser of a local static once even when threads race to it.
const ScreenFacts& screenFacts() {
  static const ScreenFacts facts{platform::mainScreenScale(), platform::mainScreenBoundsSize()};
  return facts;
}

}  // namespace

double DisplayInfo::DisplayScale() { return screenFacts().scale; }

platform::Size DisplayInfo::DisplayLogicalSize() { return screenFacts().logicalSize; }

// Points times scale, from the same snapshot: 414 by 896 at scale 3 gives 1242 by 2688.
platform::Size DisplayInfo::DisplayPixelSize() {
  const ScreenFacts& facts = screenFacts();
  return {facts.logicalSize.width * facts.scale, facts.logicalSize.height * facts.scale};
}

int DisplayInfo::ClientPropertiesScreenPixelDensity() { return DisplayScale() >= 2.0 ? 4 : 1; }

// Rounds down to a whole scale and keeps the result within 1 to 3: 2.99 gives 2, and 4.0 gives 3.
int DisplayInfo::ClientInformationIosScreenScale() {
  const double scale = DisplayScale();
  if (scale >= 3.0) return 3;
  return scale >= 2.0 ? 2 : 1;
}

int DisplayInfo::MapTileRequestTextSize() { return DisplayScale() >= 2.0 ? 3 : 1; }

}  // namespace qvtcore::system

PLATFORM_DEFINE_CLASS(QVTSystemInfo, platform::Object)
PLATFORM_DEFINE_CLASS(QVTScope, platform::Object)
PLATFORM_DEFINE_CLASS(QVTUserDefaults, platform::Object)

namespace {

platform::UserInterfaceIdiom productIdiom() { return QVTUIIdiom(); }

// This static is separate from the one in QVTUIIdiom. Each is fixed by its own first call, so
// changing the device between those calls leaves the two with different answers.
platform::UserInterfaceIdiom sharedClientIdiom() {
  static const platform::UserInterfaceIdiom idiom = platform::userInterfaceIdiom();
  return idiom;
}

bool atLeast(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  return platform::isOperatingSystemAtLeastVersion({major, minor, patch});
}

// The fake version is set in test set-up while other threads may read it.
std::atomic<std::int64_t> fakeMajor{-1};
std::atomic<std::int64_t> fakeMinor{-1};
std::atomic<std::int64_t> fakePatch{-1};

// substr shortens the count for names under three characters, so they simply compare unequal.
// "QVTx_" itself starts with "QVT", which keeps an already prefixed name from being prefixed
// twice.
bool hasLibraryPrefix(std::string_view name) { return name.substr(0, 3) == "QVT"; }

template <class Info, class Lookup>
const Info* lookUpWithPrefix(std::string_view name, Lookup lookup) {
  if (!hasLibraryPrefix(name)) {
    if (const Info* prefixed = lookup("QVTx_" + std::string(name))) return prefixed;
  }
  return lookup(std::string(name));
}

}  // namespace

std::string QVTSystemInfo::deviceModel() { return platform::deviceModel(); }

platform::Ref<platform::UserDefaults> QVTUserDefaults::sharedUserDefaults() {
  return platform::UserDefaults::standardUserDefaults();
}

// Negative means not read yet. This cache is independent of ScreenFacts, so the two can differ if
// the device changes between their first reads.
double QVTScreenScale() {
  // Cached once per process; an atomic rather than a plain static makes the
  // first concurrent reads defined without changing what they answer.
  static std::atomic<double> scale{-1.0};
  double value = scale.load(std::memory_order_relaxed);
  if (value < 0) {
    value = platform::mainScreenScale();
    scale.store(value, std::memory_order_relaxed);
  }
  return value;
}

platform::Point QVTRectCenter(const platform::Rect& rect) { return {rect.midX(), rect.midY()}; }

platform::UserInterfaceIdiom QVTUIIdiom() {
  static const platform::UserInterfaceIdiom idiom = platform::userInterfaceIdiom();
  return idiom;
}

bool QVTIsiPadIdiom() { return productIdiom() == platform::kUserInterfaceIdiomPad; }
bool QVTIsiPhoneIdiom() { return productIdiom() == platform::kUserInterfaceIdiomPhone; }
bool QVTx_WBLQIsiPadIdiom() { return sharedClientIdiom() == platform::kUserInterfaceIdiomPad; }
bool QVTNeedFullCopyrights() { return QVTIsiPadIdiom(); }

bool QVTIsAppExtension() {
  static const bool extension = [] {
    platform::Ref<platform::Bundle> main = platform::Bundle::mainBundle();
    // Without a main bundle the answer is false. The match may fall anywhere in the path, not just
    // at its end.
    return main && main->bundlePath().find(".appex") != std::string::npos;
  }();
  return extension;
}

bool QVTIsLandscapeOrientation(platform::InterfaceOrientation orientation) {
  return orientation == platform::kInterfaceOrientationLandscapeRight ||
         orientation == platform::kInterfaceOrientationLandscapeLeft;
}
bool QVTIsLandscapePhoneOrientation(platform::InterfaceOrientation orientation) {
  return QVTIsLandscapeOrientation(orientation) && QVTIsiPhoneIdiom();
}
bool QVTIsLandscapeiPadOrientation(platform::InterfaceOrientation orientation) {
  return QVTIsLandscapeOrientation(orientation) && QVTIsiPadIdiom();
}

platform::InterfaceOrientationMask QVTSupportedInterfaceOrientations() {
  // Any idiom other than pad takes the second branch, not just phones.
  return QVTIsiPadIdiom() ? platform::kInterfaceOrientationMaskAll
                          : platform::kInterfaceOrientationMaskAllButUpsideDown;
}
platform::InterfaceOrientationMask QVTSupportedInterfaceOrientationsPhonePortrait() {
  return QVTIsiPadIdiom() ? platform::kInterfaceOrientationMaskAll : platform::kInterfaceOrientationMaskPortrait;
}

bool QVTHasSetNeedsStatusBarAppearanceUpdate() { return true; }
platform::Ref<platform::Object> QVTEternalTelephonyInfo() { return nullptr; }

bool QVTx_IsLocationServiceStatusAvailable(platform::LocationAuthorizationStatus status) {
  if (status == platform::kLocationAuthorizationAlways) return true;
  // The when-in-use status came with iOS 8, so it counts only from that version on. The remaining
  // statuses give false.
  return status == platform::kLocationAuthorizationWhenInUse && QVTIsIOS8OrLater();
}

void QVTx_GetCLAuthorizationStatusWithHandler(
    std::function<void(platform::LocationAuthorizationStatus status)> handler) {
  // The lambda is mutable so that the handler can be moved on into the second task; in a const
  // closure that move would become a copy.
  platform::DispatchQueue::global()->async([handler = std::move(handler)]() mutable {
    const platform::LocationAuthorizationStatus status = platform::locationServicesEnabled()
                                                             ? platform::locationAuthorizationStatus()
                                                             : platform::kLocationAuthorizationDenied;
    // An empty std::function throws when called, so nothing is queued on the main queue for it.
    if (!handler) return;
    platform::DispatchQueue::main()->async([handler = std::move(handler), status] { handler(status); });
  });
}

bool QVTIsIOS8OrLater() {
  static const bool answer = atLeast(8, 0, 0);
  return answer;
}
bool QVTIsIOS82OrLater() {
  static const bool answer = atLeast(8, 2, 0);
  return answer;
}
bool QVTIsIOS9OrLater() {
  static const bool answer = atLeast(9, 0, 0);
  return answer;
}
bool QVTIsIOS10OrLater() {
  static const bool answer = atLeast(10, 0, 0);
  return answer;
}
bool QVTIsIOS102OrLater() {
  static const bool answer = atLeast(10, 2, 0);
  return answer;
}
bool QVTIsIOS8Before802() {
  // True for 8.0.0 and 8.0.1, false from 8.0.2 on.
  static const bool answer = atLeast(8, 0, 0) && !atLeast(8, 0, 2);
  return answer;
}
bool QVTIsIOS93OrLaterBefore932() {
  static const bool answer = atLeast(9, 3, 0) && !atLeast(9, 3, 2);
  return answer;
}

bool QVTIsIOS10OrLaterTestable() {
  const std::int64_t major = fakeMajor.load(std::memory_order_relaxed);
  // Both conditions must hold; a fake major of 0 or -1 falls through to the real version.
  if (QVTx_WBLQIsTesting() && major > 0) {
    if (major > 10) return true;
    if (major != 10) return false;
    // Only a major of exactly 10 gets this far, and then the first non-zero field decides: 10.1.-1
    // is true, 10.-1.5 is false, and 10.0.-1 is false on its patch.
    const std::int64_t minor = fakeMinor.load(std::memory_order_relaxed);
    if (minor > 0) return true;
    if (minor < 0) return false;
    return fakePatch.load(std::memory_order_relaxed) >= 0;
  }
  return atLeast(10, 0, 0);
}

void QVTSetFakeIOSVersionForTesting(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  fakeMajor.store(major, std::memory_order_relaxed);
  fakeMinor.store(minor, std::memory_order_relaxed);
  fakePatch.store(patch, std::memory_order_relaxed);
}

void QVTResetFakeIOSVersionForTesting() { QVTSetFakeIOSVersionForTesting(-1, -1, -1); }

// The caller has to hold the returned reference for as long as the scope should last, since
// dropping it runs the block.
platform::Ref<QVTScope> QVTScope::scopeWithCompletionHandler(std::function<void()> completionHandler) {
  return platform::Ref<QVTScope>(new QVTScope(std::move(completionHandler)));
}

QVTScope::~QVTScope() {
  if (completionHandler_) completionHandler_();
}

const platform::ClassInfo* QVT_objc_lookUpClass(const char* name) {
  // Building a string_view from a null pointer is undefined, so this test has to precede the
  // lookup.
  if (!name) return nullptr;
  return lookUpWithPrefix<platform::ClassInfo>(
      name, [](const std::string& n) { return platform::ClassRegistry::shared().lookUpClass(n); });
}

const platform::ClassInfo* QVT_objc_getClass(const char* name) {
  if (!name) return nullptr;
  return lookUpWithPrefix<platform::ClassInfo>(
      name, [](const std::string& n) { return platform::ClassRegistry::shared().getClass(n); });
}

const platform::ProtocolInfo* QVT_objc_getProtocol(const char* name) {
  if (!name) return nullptr;
  return lookUpWithPrefix<platform::ProtocolInfo>(
      name, [](const std::string& n) { return platform::ClassRegistry::shared().getProtocol(n); });
}

const platform::ClassInfo* QVT_NSClassFromString(const std::string& name) {
  return lookUpWithPrefix<platform::ClassInfo>(
      name, [](const std::string& n) { return platform::ClassRegistry::shared().classFromString(n); });
}

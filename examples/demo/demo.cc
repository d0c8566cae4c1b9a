// The library's main road, as a new user first meets it. Each step prints
// what it did.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/device_facts.h"
#include "base/diagnostics.h"
#include "base/value_helpers.h"
#include "platform/class_info.h"
#include "platform/console.h"
#include "platform/device.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace {

void step(const char* what) { std::printf("demo: %s\n", what); }

}  // namespace

int main() {
  // The library's console lines go to stderr; the demo shows them in order
  // with its own lines.
  platform::setConsoleSink(
      [](std::string_view line) { std::printf("  console: %.*s\n", static_cast<int>(line.size()), line.data()); });

  const platform::ClassInfo* root = platform::ClassRegistry::shared().lookUpClass("NSObject");
  std::printf("demo: class registry answers %s\n", root ? root->name().c_str() : "(none)");

  std::printf("demo: under test: %s\n", QVTx_WBLQIsTesting() ? "yes" : "no");
  step("reporting an internal failure the way the library does");
  QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Cannot read %@ (%d bytes)", "cache.db", 12);
  step("reporting with a file, a line and a condition");
  QVTReportErrorInternal(false, "int main()", "demo.cc", 42, "count > 0", "count is %d", 0);
  step("writing a developer message");
  QVTLogDeveloperMessageImpl("WARNING: this is what a developer message looks like.");
  step("writing a developer message that a testing handler swallows");
  QVTLogDeveloperMessageSetTestingHandler([](const std::string&) { return true; });
  QVTLogDeveloperMessageImpl("never printed");
  QVTLogDeveloperMessageSetTestingHandler(nullptr);
  platform::Error error = QVTMakeClassError(QVTSystemInfo::staticClassInfo(), 100);
  std::printf("demo: class error domain %s, code %lld, offline: %s\n", error.domain().c_str(),
              static_cast<long long>(error.code()), QVTIsOfflineError(error) ? "yes" : "no");

  using qvtcore::system::DisplayInfo;
  std::printf("demo: device model %s, machine %s\n", QVTSystemInfo::deviceModel().c_str(),
              platform::deviceMachine().c_str());
  platform::Size pixels = DisplayInfo::DisplayPixelSize();
  std::printf("demo: screen scale %.1f, %g x %g pixels, density bucket %d, scale bucket %d, text size %d\n",
              DisplayInfo::DisplayScale(), pixels.width, pixels.height,
              DisplayInfo::ClientPropertiesScreenPixelDensity(), DisplayInfo::ClientInformationIosScreenScale(),
              DisplayInfo::MapTileRequestTextSize());
  std::printf("demo: phone idiom %s, supported orientations mask %lu\n", QVTIsiPhoneIdiom() ? "yes" : "no",
              QVTSupportedInterfaceOrientations());
  std::printf("demo: OS at least 8.0: %s, 10.2: %s\n", QVTIsIOS8OrLater() ? "yes" : "no",
              QVTIsIOS102OrLater() ? "yes" : "no");
  std::printf("demo: running as an application extension: %s\n", QVTIsAppExtension() ? "yes" : "no");
  int locationStatus = -1;
  bool onMainQueue = false;
  QVTx_GetCLAuthorizationStatusWithHandler([&](platform::LocationAuthorizationStatus status) {
    locationStatus = status;
    onMainQueue = QVTIsOnQueue(platform::DispatchQueue::main());
  });
  platform::RunLoop::main()->runUntil([&] { return locationStatus >= 0; }, 5.0);
  std::printf("demo: location status %d (2: denied, location services are off here), delivered on the main queue: %s\n",
              locationStatus, onMainQueue ? "yes" : "no");
  std::uint64_t peak = 0;
  std::uint64_t resident = QVTGetMemoryUsage(&peak);
  std::printf("demo: resident memory %llu KiB, peak %llu KiB\n", static_cast<unsigned long long>(resident >> 10),
              static_cast<unsigned long long>(peak >> 10));
  std::printf("demo: client instance id of (\"device\", \"account\") is %s\n",
              QVTx_WBLQComputeClientInstanceId("device", "account").c_str());
  std::printf("demo: image URL sized for this screen: %s\n",
              QVTx_WBLQStringBySettingSizeInImageURLString("https://images.invalid/pin.png", 32, 32).c_str());
  const platform::ClassInfo* scope = QVT_NSClassFromString("QVTScope");
  std::printf("demo: class lookup of \"QVTScope\" finds %s\n", scope ? scope->name().c_str() : "(none)");
  {
    platform::Ref<QVTScope> ending =
        QVTScope::scopeWithCompletionHandler([] { step("a scope ended and ran its block"); });
  }
  platform::setConsoleSink(nullptr);
  return 0;
}

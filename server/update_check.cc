/*
 * Downloads the published version text over HTTPS and reports it against the version in use,
 * through a logger and an optional completion. The once-only entry point passes the console and
 * the SDK's own name and version to the Impl function, which builds the URL and gives the fetcher
 * one closure that does all the reporting. The host is shared state behind a mutex and is read
 * once per check, so changing it affects only later checks.
 */
#include "server/update_check.h"

#include <optional>
#include <utility>

#include "base/sdk_identity.h"
#include "platform/bytes.h"
#include "platform/check.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/http_header_fields.h"
#include "platform/thread_annotations.h"
#include "platform/utf.h"
#include "transport/session_fetcher.h"

#ifndef QVT_SDK_DOWNLOAD_HOST
#define QVT_SDK_DOWNLOAD_HOST "dl.example.com"
#endif

namespace {

struct HostSetting {
  platform::Mutex mutex;
  std::string host PLATFORM_GUARDED_BY(mutex) = QVT_SDK_DOWNLOAD_HOST;
};

HostSetting& hostSetting() {
  static HostSetting setting;
  return setting;
}

// The body as the published version: UTF-8 text, trimmed; anything else
// reads as 0.0.0.0.
platform::Ref<QVTVersion> publishedVersionFromBody(const std::optional<platform::Bytes>& body) {
  std::string text = body ? body->toString() : std::string();
  if (!platform::isValidUTF8(text)) return QVTVersion::versionWithString(std::nullopt);
  return QVTVersion::versionWithString(platform::trimmedWhitespace(text));
}

}  // namespace

std::string QVTSDKDownloadHost() {
  HostSetting& setting = hostSetting();
  platform::MutexLock lock(setting.mutex);
  // The returned copy is made while the lock is still held.
  return setting.host;
}

void QVTSetSDKDownloadHost(std::string host) {
  HostSetting& setting = hostSetting();
  platform::MutexLock lock(setting.mutex);
  setting.host = std::move(host);
}

void QVTAllSDKCheckForUpdates() {
  // The flag is spent by the first call even if its download fails, so there is no second attempt
  // in the process.
  static platform::OnceFlag checked;
  platform::once(checked, [] {
    QVTAllSDKCheckForUpdatesImpl([](const std::string& message) { platform::consoleWriteLine(message); },
                                 QVTCoreSDKVersion(), QVTSDKVersion(), QVTAllSDKName(), nullptr);
  });
}

void QVTAllSDKCheckForUpdatesImpl(QVTAllSDKUpdateLogger logger, std::string_view /*coreVersion*/,
                                  std::string_view sdkVersion, std::string_view sdkName,
                                  QVTAllSDKUpdateCompletion completion) {
  PLATFORM_CHECK(logger);
  const char* path = QVTIsEnterpriseSDK() ? kQVTSDKLatestVersionBusinessPath : kQVTSDKLatestVersionPath;
  const std::string url = "https://" + QVTSDKDownloadHost() + path;

  // The version and name are copied into strings because the caller's views may no longer be valid
  // when the closure runs.
  auto finish = [logger = std::move(logger), version = std::string(sdkVersion), name = std::string(sdkName),
                 completion = std::move(completion)](std::optional<platform::Bytes> data,
                                                     std::optional<platform::Error> error) {
    logger(name + " version: " + QVTVersion::versionWithString(version)->stringValue());
    if (error) {
      // A null version tells a failed download apart from an unreadable body, which arrives as
      // 0.0.0.0.
      if (completion) completion(nullptr);
      return;
    }
    platform::Ref<QVTVersion> published = publishedVersionFromBody(data);
    if (QVTVersion::versionWithString(version)->compare(published.get()) == QVTVersion::kOrderedAscending) {
      logger("New version of " + name + " available: " + published->stringValue());
    }
    if (completion) completion(published);
  };

  // A host setting that makes no URL gives a fetcher without a request,
  // which fails like any download.
  QVTx_PLWSessionFetcher::fetcherWithURLString(url)->beginFetchWithCompletionHandler(std::move(finish));
}

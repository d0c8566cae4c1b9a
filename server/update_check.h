#pragma once

// The SDK update check: once per process, on an SDK's request, the library
// downloads a short text naming the latest published SDK version, prints the
// version in use on the console and, when the published one is newer, a
// second line saying so. It changes nothing else.
//
//   QVTAllSDKCheckForUpdates();   // later calls in the process do nothing
//
// prints, for example,
//
//   Quenlo Vusk SDK for iOS version: 2.2.30010.0
//   New version of Quenlo Vusk SDK for iOS available: 2.2.30011.0
//
// The text comes from "https://<download host>/ravfen/ios-latest" (with
// "-x9t" appended in the business edition). The download host is a setting:
// the build's QVT_SDK_DOWNLOAD_HOST (a placeholder under example.com unless
// a deployment defines it), replaceable at run time with
// QVTSetSDKDownloadHost (a host name, optionally with ":port").
//
// The version line is printed whatever the download gives; a failed
// download (any error, an HTTP status of 300 or more) prints nothing more.
// A body that is not UTF-8 or not a version reads as 0.0.0.0, never newer.
//
// Threading: every function may be called from any thread. The logger and
// the completion run on the main queue, after the call has returned.

#include <functional>
#include <string>
#include <string_view>

#include "base/version.h"
#include "platform/ref.h"

inline constexpr const char* kQVTSDKLatestVersionPath = "/ravfen/ios-latest";
inline constexpr const char* kQVTSDKLatestVersionBusinessPath = "/ravfen/ios-latest-x9t";

// Takes one message line.
using QVTAllSDKUpdateLogger = std::function<void(const std::string& message)>;
// Takes the published version, or nullptr when the download failed.
using QVTAllSDKUpdateCompletion = std::function<void(platform::Ref<QVTVersion> publishedVersion)>;

// On the first call in the process, checks with the console as logger, the
// SDK version QVTSDKVersion(), the name QVTAllSDKName() and no completion.
void QVTAllSDKCheckForUpdates();

// One check, every call (no once-only guard here). `logger` is required;
// `coreVersion` is accepted and not used; `sdkVersion` is the version text
// in use and `sdkName` the name printed; `completion` may be empty.
void QVTAllSDKCheckForUpdatesImpl(QVTAllSDKUpdateLogger logger, std::string_view coreVersion,
                                  std::string_view sdkVersion, std::string_view sdkName,
                                  QVTAllSDKUpdateCompletion completion);

// The download server's host (and port, when not the default one).
std::string QVTSDKDownloadHost();
void QVTSetSDKDownloadHost(std::string host);

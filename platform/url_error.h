#pragma once

// The URL error domain: the codes URL sessions fail with, and the user-info
// keys that carry the failing URL.
//
// Every task error is built with urlError(), which puts the failing URL
// under kURLErrorFailingURLErrorKey (the URL object) and
// kURLErrorFailingURLStringErrorKey (its text), as callers read them.
//
// Threading: plain values.

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/url.h"

namespace platform {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
inline constexpr const char* kURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
// Under this user-info key a failed or cancelled download carries the data
// to resume it with.
inline constexpr const char* kURLSessionDownloadTaskResumeData = "NSURLSessionDownloadTaskResumeData";

enum URLErrorCode : std::int64_t {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorBadServerResponse = -1011,
  kURLErrorUserCancelledAuthentication = -1012,
  kURLErrorCannotDecodeContentData = -1016,
  kURLErrorAppTransportSecurityRequiresSecureConnection = -1022,
  kURLErrorFileDoesNotExist = -1100,
  kURLErrorNoPermissionsToReadFile = -1102,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorCannotCreateFile = -3000,
  kURLErrorCannotWriteToFile = -3003,
};

Error urlError(std::int64_t code, const Ref<URL>& failingURL, const std::string& description = {});

}  // namespace platform

#pragma once

// Small exported helpers for files and directories, telephone and web URLs,
// layer geometry and the parameters of a panorama problem report.
//
// The cache storage uses the backup exclusion, the file protection and the
// free-space query; the client parameters exclude their file from backup.
// Directories are those of platform::FileManager (the application home's);
// Linux records backup exclusion and file protection without acting on them.
//
//   auto dir = QVTCreateDirectoryInDirectory(platform::SearchPathDirectory::Caches, "Tiles", &error);
//   std::string url = QVTURLStringBySettingParamsInURLString(
//       {{"hl", "de"}}, "https://example.com/p?a=1#top", /*replace=*/true, /*escape=*/true);
//   // "https://example.com/p?a=1&hl=de#top"
//
// Threading: every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/file_manager.h"
#include "platform/graphics.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/url.h"
#include "platform/value.h"

// Files and directories (file URLs).
bool QVTSetSkipBackupAttribute(const platform::Ref<platform::URL>& url);
// Under test, does nothing and answers true.
bool QVTSetProtectFileUntilFirstUserAuthentication(const platform::Ref<platform::URL>& url);
// The directory of the kind, created when missing; nullptr on failure.
platform::Ref<platform::URL> QVTDirectoryURL(platform::SearchPathDirectory kind);
// The directory `name` inside the directory of the kind (nullopt: the main
// bundle's identifier; empty: the directory of the kind itself), created
// with its parents. The URL is answered also when the creation failed; the
// error then tells why.
platform::Ref<platform::URL> QVTCreateDirectoryInDirectory(platform::SearchPathDirectory kind,
                                                           const std::optional<std::string>& name,
                                                           platform::Error* error = nullptr);
// Deletes everything directly inside the directory, hidden items included;
// false when it cannot be listed or any deletion failed (the others are
// still deleted).
bool QVTDeleteDirectoryContents(const platform::Ref<platform::URL>& directoryURL);
// Free bytes of the file system holding the path (nullopt: the documents
// directory); 0 when unknown.
std::uint64_t QVTFileSystemFreeSpaceInBytes(const std::optional<std::string>& path);

// URLs and text.
// "tel://" and the text's characters among "+-0123456789"; nullptr for no
// or empty text.
platform::Ref<platform::URL> QVTPhoneNumberURL(const std::optional<std::string>& text);
bool QVTIsPhoneURL(const platform::Ref<platform::URL>& url);
// Percent-encodes everything but A-Z, a-z, 0-9 and "-._~" (UTF-8 bytes,
// upper-case hexadecimal), for use as a query value.
std::string QVTNSStringByEscapingForURL(std::string_view text);
// The URL text with the parameters set in its query. A parameter already in
// the query keeps its place, and takes the new value when `replace` is set;
// the others are appended in the dictionary's order. Values (by their text)
// are escaped when `escape` is set; names never are. The fragment stays
// after the query.
std::string QVTURLStringBySettingParamsInURLString(const platform::Dictionary& params, const std::string& urlString,
                                                   bool replace, bool escape);

class QVTURLUtils : public platform::Object {
  PLATFORM_OBJECT(QVTURLUtils, platform::Object)

 public:
  QVTURLUtils() = delete;
  // Yaw and pitch in radians.
  static platform::Dictionary reportProblemParamsForPanoramaID(const std::optional<std::string>& panoramaID,
                                                               float yaw, float pitch, float zoom);
};

// Layer geometry: the content-gravity constant (platform/graphics.h) whose
// anchor point the two rectangles share, or nullptr.
const char* QVTInferContentsGravityFromFrames(const platform::Rect& a, const platform::Rect& b);

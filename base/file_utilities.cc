/*
 * Implements the file, URL and layer helpers as functions that keep no state of their own. The
 * file helpers turn a URL into a path, refusing null and non-file URLs, or ask the shared file
 * manager for a known directory. The query function cuts a URL text into base, query and fragment,
 * edits the query piece by piece and joins the parts again. The gravity function compares the
 * anchor points of two rectangles in a fixed order.
 */
#include "base/file_utilities.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/diagnostics.h"
#include "base/url_arguments.h"
#include "platform/bundle.h"
#include "platform/locale.h"

PLATFORM_DEFINE_CLASS(QVTURLUtils, platform::Object)

namespace {

std::optional<std::string> filePath(const platform::Ref<platform::URL>& url) {
  if (!url || !url->isFileURL()) return std::nullopt;
  return url->path();
}

// The closing slash marks the URL as a directory; a path that already has one does not get a
// second.
platform::Ref<platform::URL> directoryURL(const std::string& path) {
  return platform::URL::fileURLWithPath(path.ends_with("/") ? path : path + "/");
}

// A parameter value as text: strings as they are, numbers by their digits.
std::string valueText(const platform::Value& value) {
  if (const std::string* s = value.string()) return *s;
  if (value.type() == platform::Value::Type::Integer) return std::to_string(*value.integerValue());
  if (value.type() == platform::Value::Type::Bool) return *value.boolValue() ? "1" : "0";
  if (value.type() == platform::Value::Type::Double) {
    char buf[32];
    // to_chars writes the shortest digits that read back as the same number, whatever the locale,
    // so 2.5 gives "2.5". It adds no terminating zero, hence the string built from two pointers.
    auto result = std::to_chars(buf, buf + sizeof buf, *value.doubleValue());
    if (result.ec == std::errc()) return std::string(buf, result.ptr);
  }
  return value.description();
}

}  // namespace

bool QVTSetSkipBackupAttribute(const platform::Ref<platform::URL>& url) {
  std::optional<std::string> path = filePath(url);
  return path && platform::FileManager::defaultManager()->setExcludedFromBackup(*path, true);
}

bool QVTSetProtectFileUntilFirstUserAuthentication(const platform::Ref<platform::URL>& url) {
  // Asked before the URL is looked at, so under test even a null URL answers true.
  if (QVTx_WBLQIsTesting()) return true;
  std::optional<std::string> path = filePath(url);
  return path && platform::FileManager::defaultManager()->setFileProtection(
                     *path, platform::kFileProtectionCompleteUntilFirstUserAuthentication);
}

platform::Ref<platform::URL> QVTDirectoryURL(platform::SearchPathDirectory kind) {
  std::optional<std::string> path = platform::FileManager::defaultManager()->directoryPath(kind, true);
  return path ? directoryURL(*path) : nullptr;
}

platform::Ref<platform::URL> QVTCreateDirectoryInDirectory(platform::SearchPathDirectory kind,
                                                           const std::optional<std::string>& name,
                                                           platform::Error* error) {
  std::optional<std::string> base = platform::FileManager::defaultManager()->directoryPath(kind, true);
  if (!base) return nullptr;
  std::optional<std::string> component = name ? name : platform::Bundle::mainBundle()->bundleIdentifier();
  // Also taken when the main bundle has no identifier, not only for an empty name.
  if (!component || component->empty()) return directoryURL(*base);
  std::string path = *base + "/" + *component;
  // Callers learn of a failed creation from `error` alone, since the URL comes back either way.
  platform::FileManager::defaultManager()->createDirectoryAtPath(path, true, error);
  return directoryURL(path);
}

bool QVTDeleteDirectoryContents(const platform::Ref<platform::URL>& directoryURL) {
  std::optional<std::string> path = filePath(directoryURL);
  if (!path) return false;
  auto fm = platform::FileManager::defaultManager();
  std::optional<std::vector<std::string>> names = fm->contentsOfDirectoryAtPath(*path);
  // An unlistable directory answers false; an empty one yields an empty list and so true.
  if (!names) return false;
  bool allRemoved = true;
  for (const std::string& name : *names) {
    if (!fm->removeItemAtPath(*path + "/" + name)) allRemoved = false;
  }
  return allRemoved;
}

std::uint64_t QVTFileSystemFreeSpaceInBytes(const std::optional<std::string>& path) {
  auto fm = platform::FileManager::defaultManager();
  std::optional<std::string> target = path ? path : fm->directoryPath(platform::SearchPathDirectory::Documents, true);
  if (!target) return 0;
  std::optional<platform::Dictionary> attributes = fm->attributesOfFileSystemForPath(*target);
  if (!attributes) return 0;
  return static_cast<std::uint64_t>((*attributes)[platform::kFileSystemFreeSize].integerValue().value_or(0));
}

platform::Ref<platform::URL> QVTPhoneNumberURL(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  std::string number;
  for (char c : *text) {
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') number += c;
  }
  return platform::URL::URLWithString("tel://" + number);
}

bool QVTIsPhoneURL(const platform::Ref<platform::URL>& url) { return url && url->scheme() == "tel"; }

std::string QVTNSStringByEscapingForURL(std::string_view text) { return QVTx_plw_stringByEscapingForURLArgument(text); }

std::string QVTURLStringBySettingParamsInURLString(const platform::Dictionary& params, const std::string& urlString,
                                                   bool replace, bool escape) {
  // The generic URL syntax: the query runs from the first "?" to the first
  // "#" after it, the fragment from that "#" on; rebuilding from these parts
  // keeps a "=" in the path and the fragment where they belong.
  std::size_t hash = urlString.find('#');
  // Without a "#", hash is npos and substr takes the whole text. Looking for "?" only in this part
  // keeps a "?" of the fragment from starting a query.
  std::string beforeFragment = urlString.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : urlString.substr(hash);
  std::size_t question = beforeFragment.find('?');
  bool hadQuery = question != std::string::npos;
  std::string base = beforeFragment.substr(0, question);
  std::string query = hadQuery ? beforeFragment.substr(question + 1) : "";

  auto assignment = [escape](const std::string& name, const platform::Value& value) {
    std::string text = valueText(value);
    return name + "=" + (escape ? QVTNSStringByEscapingForURL(text) : text);
  };
  // Holds what the query has not shown yet. Names are looked up in params, not here, so a repeated
  // name is met each time: x=1 turns "x=0&x=2" into "x=1&x=1".
  platform::Dictionary pending = params;
  std::vector<std::string> pieces;
  // For "p?" the loop would make one empty piece and the result would begin "p?&".
  if (!query.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t amp = query.find('&', start);
      // At the last piece amp is npos; the huge count is cut by substr to what is left.
      std::string piece = query.substr(start, amp - start);
      std::string name = piece.substr(0, piece.find('='));
      auto it = params.find(name);
      if (it != params.end()) {
        pieces.push_back(replace ? assignment(name, it->second) : piece);
        // Erased also when the old value stays, or the parameter would be appended a second time.
        pending.erase(name);
      } else {
        pieces.push_back(piece);
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  // Nothing to add and no query: returning here avoids a stray "?".
  if (!hadQuery && pending.empty()) return urlString;
  for (const auto& [name, value] : pending) pieces.push_back(assignment(name, value));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "&" : "") + pieces[i];
  return base + "?" + out + fragment;
}

platform::Dictionary QVTURLUtils::reportProblemParamsForPanoramaID(const std::optional<std::string>& panoramaID,
                                                                   float yaw, float pitch, float zoom) {
  const float kDegreesPerRadian = 57.29578f;
  float yawDegrees = yaw * kDegreesPerRadian;
  // Each doubling of the zoom adds one level: 1 gives 0, 2 gives 1.
  float zoomLevel = std::log2(zoom);
  float pitchDegrees = -(pitch * kDegreesPerRadian);
  // Enough for the largest floats: yaw and pitch take up to 47 characters each, the level up to
  // 11, 110 in all with the "1" and the commas.
  char cbp[160];
  std::snprintf(cbp, sizeof cbp, "%d,%f,%s,%f,%f", 1, static_cast<double>(yawDegrees), "",
                static_cast<double>(zoomLevel), static_cast<double>(pitchDegrees));
  return {
      {"cb_client", "vdw.iphone"},
      {"output", "report"},
      {"panoid", panoramaID.value_or("INVALID_PANO_ID")},
      {"cbp", std::string(cbp)},
      {"hl", platform::Locale::preferredLanguages().front()},
  };
}

const char* QVTInferContentsGravityFromFrames(const platform::Rect& a, const platform::Rect& b) {
  struct Anchor {
    double (*x)(const platform::Rect&);
    double (*y)(const platform::Rect&);
    const char* gravity;
  };
  // Sizes may be negative, so the smaller of the two ends is taken: origin 100 with width -10 runs
  // from 90 to 100.
  auto minX = [](const platform::Rect& r) { return std::fmin(r.origin.x, r.origin.x + r.size.width); };
  auto maxX = [](const platform::Rect& r) { return std::fmax(r.origin.x, r.origin.x + r.size.width); };
  auto minY = [](const platform::Rect& r) { return std::fmin(r.origin.y, r.origin.y + r.size.height); };
  auto maxY = [](const platform::Rect& r) { return std::fmax(r.origin.y, r.origin.y + r.size.height); };
  auto midX = [](const platform::Rect& r) { return r.midX(); };
  auto midY = [](const platform::Rect& r) { return r.midY(); };
  // The first match wins, so the order ranks the answers: equal rectangles share all nine points
  // and give the centre, and an edge's middle comes before its corners.
  const Anchor anchors[] = {
      {midX, midY, platform::kCAGravityCenter},     {minX, midY, platform::kCAGravityLeft},
      {maxX, midY, platform::kCAGravityRight},      {midX, minY, platform::kCAGravityTop},
      {midX, maxY, platform::kCAGravityBottom},     {minX, minY, platform::kCAGravityTopLeft},
      {maxX, minY, platform::kCAGravityTopRight},   {minX, maxY, platform::kCAGravityBottomLeft},
      {maxX, maxY, platform::kCAGravityBottomRight},
  };
  // The tolerance is the single-precision 0.0001 the comparison was made with.
  const double kTolerance = static_cast<double>(0.0001f);
  for (const Anchor& anchor : anchors) {
    // 0.0001f as a double is a little below 0.0001, so a gap of exactly 0.0001 does not match.
    if (std::fabs(anchor.x(a) - anchor.x(b)) < kTolerance && std::fabs(anchor.y(a) - anchor.y(b)) < kTolerance) {
      return anchor.gravity;
    }
  }
  return nullptr;
}

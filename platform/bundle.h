#pragma once

// platform::Bundle: a directory of resources with an information dictionary,
// and the main bundle of the running application.
//
// A bundle on disk is a directory holding
//   Info.json                  the information dictionary (a JSON object)
//   <name>.<ext>               resources that are the same in every language
//   <lang>.lproj/<name>.<ext>  localized resources
//   <lang>.lproj/<Table>.strings   localized-string tables
// Strings tables use the text form `"key" = "value";` (UTF-8, with // and
// /* */ comments and the escapes \" \\ \n \t \r \UXXXX). Resources are looked
// up outside the .lproj folders first, then in the bundle's preferred
// localizations, then in its development localization and "Base.lproj".
//
// The main bundle is what the host configures (setMainBundle): until then it
// is the directory of the executable, with its Info.json when it has one.
// Tests set a bundle made from a dictionary:
//
//   platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
//       "/apps/Demo.app", {{"CFBundleIdentifier", "com.example.demo"}}));
//   platform::Bundle::mainBundle()->bundleIdentifier();   // "com.example.demo"
//
// Threading: bundles are immutable apart from their cache of parsed strings
// tables, which is locked; every function may be called from any thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"

namespace platform {

inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kBundleShortVersionStringKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kBundleDevelopmentRegionKey = "CFBundleDevelopmentRegion";

class Bundle : public Object {
  PLATFORM_OBJECT(Bundle, Object)

 public:
  static Ref<Bundle> mainBundle();
  // nullptr restores the default main bundle (the executable's directory).
  static void setMainBundle(Ref<Bundle> bundle);

  // The bundle at a directory, nullptr when there is no directory there.
  // One path gives one bundle object for the life of the process, as long as
  // its directory exists.
  static Ref<Bundle> bundleWithPath(const std::string& path);
  // A bundle with the given information dictionary in place of Info.json;
  // its resources are still looked up under `path`, which need not exist.
  static Ref<Bundle> bundleWithInfoDictionary(const std::string& path, Dictionary info);
  // The main bundle or an already opened bundle with that identifier.
  static Ref<Bundle> bundleWithIdentifier(const std::string& identifier);

  const std::string& bundlePath() const { return path_; }
  // Bundles here are flat: the resources live in the bundle directory itself.
  const std::string& resourcePath() const { return path_; }
  const Dictionary& infoDictionary() const { return info_; }
  // The information dictionary's value for the key (the null value if none).
  Value objectForInfoDictionaryKey(const std::string& key) const;
  // "CFBundleIdentifier" when it is a non-empty string.
  std::optional<std::string> bundleIdentifier() const;
  std::optional<std::string> shortVersionString() const { return infoString(kBundleShortVersionStringKey); }
  std::optional<std::string> bundleVersion() const { return infoString(kBundleVersionKey); }

  // The path of an existing resource file "name.ext" ("name" alone when the
  // extension is empty), or nullopt.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& extension,
                                             const std::string& subdirectory = "") const;
  // Every existing file of that extension directly in the subdirectory (not
  // localized), sorted by name.
  std::vector<std::string> pathsForResourcesOfType(const std::string& extension,
                                                   const std::string& subdirectory = "") const;

  // The string for the key in the table ("Localizable" when empty) of the
  // best localization that has it. Missing: `value` when given and not
  // empty, else the key.
  std::string localizedStringForKey(const std::string& key, const std::optional<std::string>& value,
                                    const std::string& table = "") const;

  // The names of the bundle's .lproj folders ("Base" excluded), sorted.
  std::vector<std::string> localizations() const;
  // "CFBundleDevelopmentRegion" of the information dictionary.
  std::optional<std::string> developmentLocalization() const { return infoString(kBundleDevelopmentRegionKey); }
  // The bundle's localization that best fits the user's preferred languages
  // (a list of one), else its development localization, else empty.
  std::vector<std::string> preferredLocalizations() const;

  // The best of `localizations` for `preferences`, as a list of one (empty
  // when nothing fits): each preference in turn, first exactly (ignoring case
  // and "_" against "-"), then with its trailing parts dropped one by one
  // ("zh-Hant-HK", "zh-Hant", "zh"), then any localization of the same
  // language.
  static std::vector<std::string> preferredLocalizationsFromArray(const std::vector<std::string>& localizations,
                                                                  const std::vector<std::string>& preferences);

  // "NSBundle <path> (loaded)" in the manner of the platform.
  std::string description() const override;

 private:
  Bundle(std::string path, Dictionary info) : path_(std::move(path)), info_(std::move(info)) {}
  std::optional<std::string> infoString(const char* key) const;
  // The search order of localized resources: preferred, development, Base.
  std::vector<std::string> localizationSearchOrder() const;
  const std::map<std::string, std::string>* stringsTable(const std::string& localization,
                                                         const std::string& table) const PLATFORM_REQUIRES(mutex_);

  const std::string path_;
  const Dictionary info_;
  mutable platform::Mutex mutex_;
  // Parsed tables by "<localization>/<table>"; nullopt for a missing table.
  mutable std::map<std::string, std::optional<std::map<std::string, std::string>>> tables_ PLATFORM_GUARDED_BY(mutex_);
};

namespace detail {
// Parses the text form of a strings table; nullopt when it is malformed.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view text);
// Parses JSON into property-list values (objects become dictionaries, whole
// numbers integers); nullopt when it is malformed or nested too deeply.
std::optional<Value> parseJSON(std::string_view text);
}  // namespace detail

}  // namespace platform

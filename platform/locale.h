#pragma once

// platform::Locale: locale identifiers and the user's language preferences.
//
// A locale is an identifier such as "en_GB", "zh_Hant_TW" or
// "en_GB@calendar=buddhist"; it answers its language, script and country
// (region) codes. The current locale and the preferred-languages list are
// seeded from the process environment the way POSIX programs read it
// (LANGUAGE, then LC_ALL, LC_MESSAGES and LANG; "de_AT.UTF-8" becomes the
// locale "de_AT" and the language "de-AT"), and a host or a test may set
// either one.
//
// The preferred languages are the "AppleLanguages" entry of the standard user
// defaults: a value stored there by the application wins; otherwise the
// list set with setPreferredLanguages, otherwise the environment's.
//
//   platform::Locale::setCurrentLocale(platform::Locale::localeWithLocaleIdentifier("pt_PT"));
//   platform::Locale::currentLocale()->countryCode();   // "PT"
//
// Threading: every function may be called from any thread; a Locale is
// immutable.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

inline constexpr const char* kAppleLanguagesKey = "AppleLanguages";

class Locale : public Object {
  PLATFORM_OBJECT(Locale, Object)

 public:
  static Ref<Locale> localeWithLocaleIdentifier(std::string identifier);

  // The locale a host or test set, else the one of the environment.
  static Ref<Locale> currentLocale();
  // Follows setCurrentLocale (there are no system settings to follow here).
  static Ref<Locale> autoupdatingCurrentLocale() { return currentLocale(); }
  // nullptr restores the environment's locale.
  static void setCurrentLocale(Ref<Locale> locale);

  // The user's languages as language tags ("de-AT", "en"), most preferred
  // first; never empty.
  static std::vector<std::string> preferredLanguages();
  // nullopt restores the environment's list. Stored in the standard user
  // defaults' registration domain, so it is not persisted.
  static void setPreferredLanguages(std::optional<std::vector<std::string>> languages);

  // What the environment says, read through `getenv` (std::getenv when empty).
  using EnvironmentReader = std::function<const char*(const char* name)>;
  static std::string localeIdentifierFromEnvironment(const EnvironmentReader& getenv = {});
  static std::vector<std::string> preferredLanguagesFromEnvironment(const EnvironmentReader& getenv = {});

  const std::string& localeIdentifier() const { return identifier_; }
  // "en" for "en_GB"; the first component of the identifier.
  std::string languageCode() const;
  // "Hant" for "zh_Hant_TW"; nullopt when there is none.
  std::optional<std::string> scriptCode() const;
  // "GB" for "en_GB", "419" for "es_419"; nullopt when there is none.
  std::optional<std::string> countryCode() const;

  std::string description() const override { return identifier_; }
  bool isEqual(const Object* other) const override;
  std::size_t hash() const override;

 private:
  explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

}  // namespace platform

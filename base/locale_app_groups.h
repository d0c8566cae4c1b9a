#pragma once

// The maker's shared application group, and the language, locale and
// country codes its services expect.
//
// QVTx_RZNAppGroups names the application group in which the maker's
// applications and SDKs on one device keep common data: the production group
// unless the main bundle's identifier marks an internal build. Only the two
// group names below are ever used.
//
// QVTx_RZNLocale turns the user's preferred languages (the standard user
// defaults' "AppleLanguages") and the current locale into the service's
// codes. Its values are computed when it is made; call recalculateLocale()
// after the settings change.
//
//   QVTx_RZNLocale::quenloLocale()->language();      // "zh-TW" for [zh-Hant]
//   QVTx_RZNLocale::countryCodeForLocale("en_GB");    // "uk"
//
// Threading: everything may be called from any thread. The shared instances
// are made once; the current locale of the class is guarded by a class-wide
// lock.

#include <optional>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/locale.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"
#include "platform/user_defaults.h"
#include "platform/value.h"

extern const char* const QVTx_kRZNSharedAppGroupProd;        // "group.com.quenlo.common"
extern const char* const QVTx_kRZNSharedAppGroupEnterprise;  // "group.com.quenlo.common.enterprise"

class QVTx_RZNAppGroupsHolder : public platform::Object {
  PLATFORM_OBJECT(QVTx_RZNAppGroupsHolder, platform::Object)

 public:
  // Made once, with the guessed group.
  static platform::Ref<QVTx_RZNAppGroupsHolder> sharedInstance();
  // The internal group when the main bundle's identifier contains
  // ".vanskoe", ".enterprise" or ".plovetta"; else the production group.
  static std::string guessApplicationGroup();

  std::string sharedAppGroupName() const;
  // Takes only one of the two group names; anything else is ignored.
  void setSharedAppGroupName(const std::optional<std::string>& name);

 private:
  QVTx_RZNAppGroupsHolder() : name_(guessApplicationGroup()) {}
  mutable platform::Mutex mutex_;
  std::string name_ PLATFORM_GUARDED_BY(mutex_);
};

// Class operations over the shared holder.
class QVTx_RZNAppGroups {
 public:
  QVTx_RZNAppGroups() = delete;
  static std::string sharedAppGroupName() { return QVTx_RZNAppGroupsHolder::sharedInstance()->sharedAppGroupName(); }
  static void setSharedAppGroupName(const std::optional<std::string>& name) {
    QVTx_RZNAppGroupsHolder::sharedInstance()->setSharedAppGroupName(name);
  }
};

// The container directory of the shared group (a file URL), or nullptr when
// the application may not use that group.
platform::Ref<platform::URL> QVTx_quenloSharedAppGroupContainer();

// New user defaults of the shared group's suite (the group named when it is
// called), where the group's applications keep values they all read.
platform::Ref<platform::UserDefaults> QVTx_quenloCommonDefaults();

class QVTx_RZNLocale : public platform::Object {
  PLATFORM_OBJECT(QVTx_RZNLocale, platform::Object)

 public:
  // One shared instance, made once with the default mapping.
  static platform::Ref<QVTx_RZNLocale> quenloLocale();
  static platform::Ref<QVTx_RZNLocale> create() { return initWithLanguageMappings(defaultAppleToQuenloMapping()); }
  // Platform language codes to service codes (copied).
  static platform::Ref<QVTx_RZNLocale> initWithLanguageMappings(const platform::Dictionary& mapping);

  static platform::Dictionary defaultAppleToQuenloMapping();
  // The 61 languages of the legal documents, in their fixed order.
  static const std::vector<std::string>& legalDocsLanguages();
  // The legal-document language that best matches the preferences; "en"
  // when none does.
  static std::string legalDocsLanguageForPreferences(const std::vector<std::string>& preferences);

  // The platform locale used for country look-ups; nullptr restores the
  // current locale of the platform (following its changes).
  static platform::Ref<platform::Locale> currentLocale();
  static void setCurrentLocale(platform::Ref<platform::Locale> locale);
  static std::optional<std::string> currentLocaleCountryCode();

  static std::string countryCodeForLocale(const std::optional<std::string>& locale);
  static std::string countryCodeForRegion(const std::optional<std::string>& region);
  static std::string countryCodeForLanguage(const std::optional<std::string>& language);

  // language, locale and countryCode, computed again in that order.
  void recalculateLocale();

  std::string quenloLanguageWithAppleLanguages(const std::optional<std::vector<std::string>>& appleLanguages) const;
  std::string currentQuenloLanguage() const;
  std::string quenloLocaleWithQuenloLanguage(const std::string& quenloLanguage, const std::string& appleLocale) const;
  std::string currentQuenloLocale() const;
  std::string currentQuenloCountryCode() const;

  const platform::Dictionary& appleLanguageToQuenloLanguage() const { return mapping_; }
  std::string language() const;
  void setLanguage(std::string language);
  std::string locale() const;
  void setLocale(std::string locale);
  std::string countryCode() const;
  void setCountryCode(std::string countryCode);

 private:
  explicit QVTx_RZNLocale(platform::Dictionary mapping) : mapping_(std::move(mapping)) {}

  const platform::Dictionary mapping_;
  mutable platform::Mutex mutex_;
  std::string language_ PLATFORM_GUARDED_BY(mutex_);
  std::string locale_ PLATFORM_GUARDED_BY(mutex_);
  std::string countryCode_ PLATFORM_GUARDED_BY(mutex_);
};

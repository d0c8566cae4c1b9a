/*
 * Chooses which of two application groups the process shares data through, and derives a service's
 * language, locale and country strings from the platform's settings. One process-wide holder keeps
 * the group name; the container and defaults functions read it at each call, so a new name affects
 * later calls only. The locale values form a chain: the first preferred language gives the
 * language, that and the current locale's identifier give the locale string, and that string gives
 * the country code. Each instance stores the three results under its own mutex, while the locale
 * override is shared by the class.
 */
#include "base/locale_app_groups.h"

#include <cctype>

#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/user_defaults.h"

const char* const QVTx_kRZNSharedAppGroupProd = "group.com.quenlo.common";
const char* const QVTx_kRZNSharedAppGroupEnterprise = "group.com.quenlo.common.enterprise";

PLATFORM_DEFINE_CLASS(QVTx_RZNAppGroupsHolder, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_RZNLocale, platform::Object)

// ---------------------------------------------------------------------------
// Application groups

platform::Ref<QVTx_RZNAppGroupsHolder> QVTx_RZNAppGroupsHolder::sharedInstance() {
  // The guess runs in the constructor, on the first call, so a main bundle changed later does not
  // alter the stored name.
  static const platform::Ref<QVTx_RZNAppGroupsHolder> holder(new QVTx_RZNAppGroupsHolder);
  return holder;
}

std::string QVTx_RZNAppGroupsHolder::guessApplicationGroup() {
  std::optional<std::string> identifier = platform::Bundle::mainBundle()->bundleIdentifier();
  if (identifier) {
    // A marker matches anywhere in the identifier, case-sensitively: "com.example.enterprises"
    // also contains ".enterprise".
    for (const char* marker : {".vanskoe", ".enterprise", ".plovetta"}) {
      if (identifier->find(marker) != std::string::npos) return QVTx_kRZNSharedAppGroupEnterprise;
    }
  }
  return QVTx_kRZNSharedAppGroupProd;
}

std::string QVTx_RZNAppGroupsHolder::sharedAppGroupName() const {
  platform::MutexLock lock(mutex_);
  return name_;
}

void QVTx_RZNAppGroupsHolder::setSharedAppGroupName(const std::optional<std::string>& name) {
  // The empty optional must be ruled out first, because the comparisons dereference it.
  if (!name || (*name != QVTx_kRZNSharedAppGroupProd && *name != QVTx_kRZNSharedAppGroupEnterprise)) return;
  platform::MutexLock lock(mutex_);
  name_ = *name;
}

platform::Ref<platform::URL> QVTx_quenloSharedAppGroupContainer() {
  std::optional<std::string> path =
      platform::FileManager::defaultManager()->containerPathForApplicationGroup(QVTx_RZNAppGroups::sharedAppGroupName());
  return path ? platform::URL::fileURLWithPath(*path + "/") : nullptr;
}

platform::Ref<platform::UserDefaults> QVTx_quenloCommonDefaults() {
  return platform::UserDefaults::initWithSuiteName(QVTx_RZNAppGroups::sharedAppGroupName());
}

// ---------------------------------------------------------------------------
// Locale

namespace {

// The locale set for the class; nullptr follows the platform's.
struct ClassLocale {
  platform::Mutex mutex;
  platform::Ref<platform::Locale> locale PLATFORM_GUARDED_BY(mutex);
};

ClassLocale& classLocale() {
  static ClassLocale state;
  return state;
}

// Keeps empty pieces and returns at least one element, even for empty text, so callers may read
// parts[0] unchecked. "en_" gives "en" and "".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t next = text.find(separator, start);
    // Without a further separator next is npos, and the oversized count makes substr stop at the
    // end of the text.
    parts.push_back(text.substr(start, next - start));
    if (next == std::string::npos) return parts;
    start = next + 1;
  }
}

std::string lowercased(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

platform::Ref<QVTx_RZNLocale> QVTx_RZNLocale::quenloLocale() {
  static const platform::Ref<QVTx_RZNLocale> shared = create();
  return shared;
}

platform::Ref<QVTx_RZNLocale> QVTx_RZNLocale::initWithLanguageMappings(const platform::Dictionary& mapping) {
  platform::Ref<QVTx_RZNLocale> locale(new QVTx_RZNLocale(mapping));
  // The constructor stores only the mapping; until this call the three strings are empty.
  locale->recalculateLocale();
  return locale;
}

platform::Dictionary QVTx_RZNLocale::defaultAppleToQuenloMapping() {
  return {{"zh-Hant", "zh-TW"}, {"zh-Hans", "zh-CN"}, {"nb", "no"}, {"he", "iw"}};
}

const std::vector<std::string>& QVTx_RZNLocale::legalDocsLanguages() {
  static const std::vector<std::string> languages = {
      "en", "ar", "zh-CN", "zh-TW", "nl", "en-GB", "fr", "de", "it", "ja", "ko", "pl", "pt-BR", "ru", "es", "th",
      "tr", "es-419", "bg", "ca", "hr", "cs", "da", "fil", "fi", "el", "iw", "hi", "hu", "id", "lv", "lt", "no",
      "pt-PT", "ro", "sr", "sk", "sl", "sv", "uk", "vi", "fa", "af", "bn", "et", "is", "ms", "mr", "sw", "ta",
      "am", "gu", "kn", "ml", "te", "ur", "eu", "gl", "zu", "zh-HK", "fr-CA",
  };
  return languages;
}

std::string QVTx_RZNLocale::legalDocsLanguageForPreferences(const std::vector<std::string>& preferences) {
  // Available languages go first and preferences second; both are the same type, so the compiler
  // would not catch a swap.
  std::vector<std::string> match = platform::Bundle::preferredLocalizationsFromArray(legalDocsLanguages(), preferences);
  return match.empty() ? "en" : match.front();
}

platform::Ref<platform::Locale> QVTx_RZNLocale::currentLocale() {
  {
    // The inner block drops the lock before the platform is asked for its own locale.
    ClassLocale& state = classLocale();
    platform::MutexLock lock(state.mutex);
    if (state.locale) return state.locale;
  }
  return platform::Locale::autoupdatingCurrentLocale();
}

void QVTx_RZNLocale::setCurrentLocale(platform::Ref<platform::Locale> locale) {
  ClassLocale& state = classLocale();
  platform::MutexLock lock(state.mutex);
  state.locale = std::move(locale);
}

std::optional<std::string> QVTx_RZNLocale::currentLocaleCountryCode() { return currentLocale()->countryCode(); }

std::string QVTx_RZNLocale::countryCodeForLocale(const std::optional<std::string>& locale) {
  if (!locale) return "us";
  std::vector<std::string> parts = split(*locale, '_');
  // Needs exactly two pieces: "en_GB" gives "uk" and "es_419" gives "419", but "zh_Hant_TW" has
  // three and "en_U" too short a region, so both end as "us".
  if (parts.size() == 2 && parts[1].size() >= 2) return countryCodeForRegion(parts[1]);
  return countryCodeForLanguage(parts[0]);
}

std::string QVTx_RZNLocale::countryCodeForRegion(const std::optional<std::string>& region) {
  if (!region) return "us";
  std::string code = lowercased(*region);
  return code == "gb" ? "uk" : code;
}

std::string QVTx_RZNLocale::countryCodeForLanguage(const std::optional<std::string>&) { return "us"; }

void QVTx_RZNLocale::recalculateLocale() {
  // Each value is derived afresh from the settings, not from the field stored before it. The three
  // stores lock separately, so they are not one atomic update.
  setLanguage(currentQuenloLanguage());
  setLocale(currentQuenloLocale());
  setCountryCode(currentQuenloCountryCode());
}

std::string QVTx_RZNLocale::quenloLanguageWithAppleLanguages(
    const std::optional<std::vector<std::string>>& appleLanguages) const {
  std::string code = appleLanguages && !appleLanguages->empty() ? appleLanguages->front() : "en";
  std::optional<std::string> country = currentLocaleCountryCode();
  // Must precede the mapping, which by default would turn "zh-Hant" into "zh-TW". With no country
  // the comparison is false and the mapping applies.
  if (code == "zh-Hant" && country == "HK") return "zh-HK";
  if (code == "pt") return country == "PT" ? "pt-PT" : "pt-BR";
  // Looks up the whole code, so "zh-Hant-HK" or "de-AT" finds no default entry and is returned
  // unchanged.
  auto it = mapping_.find(code);
  if (it != mapping_.end()) {
    if (const std::string* mapped = it->second.string()) return *mapped;
  }
  return code;
}

std::string QVTx_RZNLocale::currentQuenloLanguage() const {
  std::optional<platform::Array> stored =
      platform::UserDefaults::standardUserDefaults()->arrayForKey(platform::kAppleLanguagesKey);
  if (!stored) return quenloLanguageWithAppleLanguages(std::nullopt);
  std::vector<std::string> languages;
  for (const platform::Value& v : *stored) {
    // Elements that are not strings are skipped; if none remain, the empty list yields "en".
    if (const std::string* s = v.string()) languages.push_back(*s);
  }
  return quenloLanguageWithAppleLanguages(languages);
}

std::string QVTx_RZNLocale::quenloLocaleWithQuenloLanguage(const std::string& quenloLanguage,
                                                           const std::string& appleLocale) const {
  // A language too short to give a two-letter prefix leaves the platform identifier as it is,
  // keywords included.
  if (quenloLanguage.size() < 2) return appleLocale;
  std::string cut = appleLocale.substr(0, appleLocale.find('@'));
  std::vector<std::string> parts = split(cut, '_');
  // Only two letters of the language survive: "fil" with "en_PH" gives "fi_PH", and "zh-TW" with
  // "zh_TW" gives "zh_TW".
  if (parts.size() >= 2) return quenloLanguage.substr(0, 2) + "_" + parts[1];
  return cut;
}

std::string QVTx_RZNLocale::currentQuenloLocale() const {
  return quenloLocaleWithQuenloLanguage(currentQuenloLanguage(), currentLocale()->localeIdentifier());
}

std::string QVTx_RZNLocale::currentQuenloCountryCode() const { return countryCodeForLocale(currentQuenloLocale()); }

// Returns a copy, since a reference would be read after the lock is released.
std::string QVTx_RZNLocale::language() const {
  platform::MutexLock lock(mutex_);
  return language_;
}
// A value set by hand lasts until the next recalculateLocale() and does not change the stored
// locale or country code.
void QVTx_RZNLocale::setLanguage(std::string language) {
  platform::MutexLock lock(mutex_);
  language_ = std::move(language);
}
std::string QVTx_RZNLocale::locale() const {
  platform::MutexLock lock(mutex_);
  return locale_;
}
void QVTx_RZNLocale::setLocale(std::string locale) {
  platform::MutexLock lock(mutex_);
  locale_ = std::move(locale);
}
std::string QVTx_RZNLocale::countryCode() const {
  platform::MutexLock lock(mutex_);
  return countryCode_;
}
void QVTx_RZNLocale::setCountryCode(std::string countryCode) {
  platform::MutexLock lock(mutex_);
  countryCode_ = std::move(countryCode);
}

/*
 * Works out which locale and which languages apply, and splits identifiers into language, script
 * and region codes. Environment text goes through posixToIdentifier, which drops the encoding and
 * modifier, and then through identifierToLanguageTag where a language list is wanted. A locale set
 * by the host sits behind a mutex and goes ahead of an environment locale that is computed once.
 * The preferred languages travel through the user defaults instead, so setting one does not change
 * the other.
 */
#include "platform/locale.h"

#include <cctype>
#include <cstdlib>
#include <functional>

#include "platform/thread_annotations.h"
#include "platform/user_defaults.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Locale, Object, "NSLocale")

namespace {

// The locale set in place of the environment's; nullptr when none is.
struct CurrentOverride {
  platform::Mutex mutex;
  Ref<Locale> locale PLATFORM_GUARDED_BY(mutex);
};

CurrentOverride& currentOverride() {
  // Built on first use, so static initialisers elsewhere can call in here whatever order they run
  // in.
  static CurrentOverride state;
  return state;
}

const char* readEnv(const Locale::EnvironmentReader& getenv, const char* name) {
  const char* value = getenv ? getenv(name) : std::getenv(name);
  // A variable set to the empty string counts as unset, so an empty LC_ALL lets LC_MESSAGES
  // decide.
  return value && *value ? value : nullptr;
}

// "de_AT.UTF-8@euro" -> "de_AT"; nullopt for the C and POSIX locales and for
// text that does not start like a language code.
std::optional<std::string> posixToIdentifier(std::string_view posix) {
  std::size_t end = posix.find_first_of(".@");
  // With no "." or "@", end is npos and the whole text is kept; "C.UTF-8" is cut to "C" and
  // rejected below.
  std::string_view base = posix.substr(0, end);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(base[0]))) return std::nullopt;
  for (char c : base) {
    // The cast matters because the ctype functions are undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return std::nullopt;
  }
  return std::string(base);
}

std::string identifierToLanguageTag(std::string identifier) {
  for (char& c : identifier) {
    if (c == '_') c = '-';
  }
  return identifier;
}

// The identifier without its "@key=value" options, split at "_" or "-".
std::vector<std::string> components(const std::string& identifier) {
  std::string base = identifier.substr(0, identifier.find('@'));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The "<=" gives a last, possibly empty, part: "en_" yields "en" and "", and an empty identifier
  // yields one empty part, so the result is never empty.
  while (start <= base.size()) {
    std::size_t next = base.find_first_of("_-", start);
    if (next == std::string::npos) next = base.size();
    parts.push_back(base.substr(start, next - start));
    start = next + 1;
  }
  return parts;
}

bool allOf(const std::string& s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Ref<Locale> Locale::localeWithLocaleIdentifier(std::string identifier) {
  return Ref<Locale>(new Locale(std::move(identifier)));
}

Ref<Locale> Locale::currentLocale() {
  {
    CurrentOverride& current = currentOverride();
    platform::MutexLock lock(current.mutex);
    // The reference is copied under the lock, so the caller's locale survives a setCurrentLocale
    // that follows at once.
    if (current.locale) return current.locale;
  }
  // The environment does not change under a running process in practice;
  // read it once.
  static const Ref<Locale> environmentLocale = localeWithLocaleIdentifier(localeIdentifierFromEnvironment());
  return environmentLocale;
}

void Locale::setCurrentLocale(Ref<Locale> locale) {
  CurrentOverride& current = currentOverride();
  platform::MutexLock lock(current.mutex);
  current.locale = std::move(locale);
}

std::vector<std::string> Locale::preferredLanguages() {
  Value stored = UserDefaults::standardUserDefaults()->objectForKey(kAppleLanguagesKey);
  std::vector<std::string> languages;
  if (const Array* array = stored.array()) {
    for (const Value& v : *array) {
      if (const std::string* s = v.string(); s && !s->empty()) languages.push_back(*s);
    }
  }
  // Reached when the entry is absent, is not an array or holds no non-empty string. The
  // environment's list has at least one tag, which keeps the result non-empty.
  if (languages.empty()) languages = preferredLanguagesFromEnvironment();
  return languages;
}

void Locale::setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
  Value value;
  if (languages) {
    // An empty list is registered as it is, and preferredLanguages then falls back to the
    // environment.
    Array array(languages->begin(), languages->end());
    value = Value(std::move(array));
  } else {
    // Restoring registers the environment's list as read now; it does not remove the entry.
    Array array;
    for (const std::string& s : preferredLanguagesFromEnvironment()) array.emplace_back(s);
    value = Value(std::move(array));
  }
  UserDefaults::standardUserDefaults()->registerDefaults({{kAppleLanguagesKey, value}});
}

std::string Locale::localeIdentifierFromEnvironment(const EnvironmentReader& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = readEnv(getenv, name)) {
      // The first variable that is set decides, as for setlocale(); a C
      // locale there means the default.
      if (auto identifier = posixToIdentifier(value)) return *identifier;
      break;
    }
  }
  return "en_US";
}

std::vector<std::string> Locale::preferredLanguagesFromEnvironment(const EnvironmentReader& getenv) {
  std::vector<std::string> languages;
  // Keeps the first position of a repeated tag: "pt_PT:pt:pt-PT" gives "pt-PT", "pt".
  auto add = [&](std::string tag) {
    for (const std::string& have : languages) {
      if (have == tag) return;
    }
    languages.push_back(std::move(tag));
  };
  if (const char* list = readEnv(getenv, "LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      // Empty, C and malformed entries are skipped one by one, so a bad entry does not discard the
      // rest of the list.
      if (auto identifier = posixToIdentifier(rest.substr(0, colon))) add(identifierToLanguageTag(*identifier));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (languages.empty()) add(identifierToLanguageTag(localeIdentifierFromEnvironment(getenv)));
  return languages;
}

// front() is valid even for an empty identifier, whose language code is the empty string.
std::string Locale::languageCode() const { return components(identifier_).front(); }

std::optional<std::string> Locale::scriptCode() const {
  std::vector<std::string> parts = components(identifier_);
  if (parts.size() >= 2 && parts[1].size() == 4 && allOf(parts[1], std::isalpha)) return parts[1];
  return std::nullopt;
}

std::optional<std::string> Locale::countryCode() const {
  std::vector<std::string> parts = components(identifier_);
  // For "zh_Hant_TW", "Hant" is no region but passes as a script, so the loop goes on to "TW". For
  // "ca_valencia_ES" it stops at "valencia" and answers nullopt.
  for (std::size_t i = 1; i < parts.size() && i <= 2; ++i) {
    const std::string& p = parts[i];
    if ((p.size() == 2 && allOf(p, std::isalpha)) || (p.size() == 3 && allOf(p, std::isdigit))) return p;
    if (!(i == 1 && p.size() == 4 && allOf(p, std::isalpha))) break;  // only a script may come before it
  }
  return std::nullopt;
}

bool Locale::isEqual(const Object* other) const {
  auto* o = dynamic_cast<const Locale*>(other);
  // The text is compared as written, so "en_GB" and "en-GB" are different locales.
  return o && o->identifier_ == identifier_;
}

// Hashes the same string that isEqual compares, so equal locales have equal hashes.
std::size_t Locale::hash() const { return std::hash<std::string>()(identifier_); }

}  // namespace platform

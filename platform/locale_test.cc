/*
 * Checks environment parsing and identifier splitting with tables of cases, and the process-wide
 * settings with one sequential test. The table cases read a map through an injected reader, so the
 * machine's own variables do not affect them. The settings test changes shared state and undoes
 * each change before it relies on the environment's values again, so the order of its steps
 * matters.
 */
#include "platform/locale.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/user_defaults.h"

namespace platform {
namespace {

Locale::EnvironmentReader environment(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the c_str() pointers it returns stay valid while the reader
  // lives.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(Locale, ReadsTheEnvironmentAsPosixProgramsDo) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string locale;
    std::vector<std::string> languages;
  } cases[] = {
      {{}, "en_US", {"en-US"}},
      {{{"LANG", "de_AT.UTF-8"}}, "de_AT", {"de-AT"}},
      {{{"LANG", "de_AT.UTF-8"}, {"LC_MESSAGES", "fr_CA"}}, "fr_CA", {"fr-CA"}},
      {{{"LANG", "de_AT"}, {"LC_ALL", "C"}}, "en_US", {"en-US"}},
      {{{"LC_ALL", "sr_RS@latin"}}, "sr_RS", {"sr-RS"}},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", "pt_PT:pt:C:en"}}, "pt_BR", {"pt-PT", "pt", "en"}},
      {{{"LANGUAGE", ":"}, {"LANG", "ja_JP"}}, "ja_JP", {"ja-JP"}},
  };
  for (const Case& c : cases) {
    auto env = environment(c.env);
    EXPECT_EQ(Locale::localeIdentifierFromEnvironment(env), c.locale);
    // In the pt_BR case LANGUAGE changes the languages but not the locale, and its "C" entry is
    // dropped from the list.
    EXPECT_EQ(Locale::preferredLanguagesFromEnvironment(env), c.languages);
  }
}

TEST(Locale, SplitsIdentifiersIntoLanguageScriptAndCountry) {
  struct Case {
    const char* identifier;
    const char* language;
    std::optional<std::string> script;
    std::optional<std::string> country;
  } cases[] = {
      {"en_GB", "en", std::nullopt, "GB"},
      {"en_GB@calendar=buddhist", "en", std::nullopt, "GB"},
      {"zh_Hant_TW", "zh", "Hant", "TW"},
      {"zh-Hans", "zh", "Hans", std::nullopt},
      {"es_419", "es", std::nullopt, "419"},
      {"de", "de", std::nullopt, std::nullopt},
      {"en_US_POSIX", "en", std::nullopt, "US"},
  };
  for (const Case& c : cases) {
    Ref<Locale> locale = Locale::localeWithLocaleIdentifier(c.identifier);
    EXPECT_EQ(locale->languageCode(), c.language) << c.identifier;
    EXPECT_EQ(locale->scriptCode(), c.script) << c.identifier;
    // "en_US_POSIX" answers "US" because the search stops at the first region it finds and does
    // not look at "POSIX".
    EXPECT_EQ(locale->countryCode(), c.country) << c.identifier;
  }
}

TEST(Locale, CurrentLocaleAndPreferredLanguagesAreSettable) {
  UserDefaults::setStorageDirectory(std::nullopt, false);
  // Taken before any override is set here, to compare with what nullptr brings back.
  Ref<Locale> environmentLocale = Locale::currentLocale();
  Locale::setCurrentLocale(Locale::localeWithLocaleIdentifier("pt_PT"));
  EXPECT_EQ(Locale::currentLocale()->countryCode(), "PT");
  Locale::setCurrentLocale(nullptr);
  EXPECT_TRUE(Locale::currentLocale()->isEqual(environmentLocale.get()));

  Locale::setPreferredLanguages(std::vector<std::string>{"he", "en"});
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"he", "en"}));
  // The application's own "AppleLanguages" setting wins over the registered list.
  UserDefaults::standardUserDefaults()->setObject(Array{"fr"}, kAppleLanguagesKey);
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"fr"}));
  // The stored value has to go first; while it is there it hides the registered list, and the last
  // check would still see "fr".
  UserDefaults::standardUserDefaults()->removeObjectForKey(kAppleLanguagesKey);
  Locale::setPreferredLanguages(std::nullopt);
  // Both sides read the real environment, so no fixed list can be expected here.
  EXPECT_EQ(Locale::preferredLanguages(), Locale::preferredLanguagesFromEnvironment());
}

}  // namespace
}  // namespace platform

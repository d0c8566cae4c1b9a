/*
 * Tests the choice of application group and the derivation of language, locale and country codes,
 * mostly through tables of inputs and expected strings. The code under test reads process-wide
 * state: the main bundle, the preferred languages, the class locale and the shared group holder.
 * Tests therefore set what they need, and the fixture or the test itself puts it back.
 */
#include "base/locale_app_groups.h"

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "testing/temp_dir.h"
#include "platform/user_defaults.h"

namespace {

using platform::Bundle;
using platform::Locale;

class LocaleAppGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::UserDefaults::setStorageDirectory(std::nullopt, false); }
  // These three settings outlive a test, so leaving one set would change what the next test
  // derives. The group name is not among them.
  void TearDown() override {
    Bundle::setMainBundle(nullptr);
    QVTx_RZNLocale::setCurrentLocale(nullptr);
    Locale::setPreferredLanguages(std::nullopt);
  }
  // A null identifier removes the override, so the platform's current locale applies again.
  static void setCountry(const char* identifier) {
    QVTx_RZNLocale::setCurrentLocale(identifier ? Locale::localeWithLocaleIdentifier(identifier) : nullptr);
  }
};

TEST_F(LocaleAppGroupsTest, GuessesTheGroupFromTheBundleIdentifier) {
  struct Case {
    std::optional<std::string> identifier;
    const char* group;
  } cases[] = {
      {"com.example.app.plovetta", QVTx_kRZNSharedAppGroupEnterprise},
      {"com.example.enterprise.app", QVTx_kRZNSharedAppGroupEnterprise},
      {"vanskoe.app", QVTx_kRZNSharedAppGroupProd},  // the marker includes its dot
      {"com.x.vanskoe", QVTx_kRZNSharedAppGroupEnterprise},
      {"com.example.app", QVTx_kRZNSharedAppGroupProd},
      {std::nullopt, QVTx_kRZNSharedAppGroupProd},
  };
  for (const Case& c : cases) {
    platform::Dictionary info;
    // The case without an identifier leaves the key out, which exercises the fallback to the
    // production group.
    if (c.identifier) info[platform::kBundleIdentifierKey] = *c.identifier;
    Bundle::setMainBundle(Bundle::bundleWithInfoDictionary("/apps/A.app", info));
    // Calls the guess directly, because the shared holder guesses only once and would not notice
    // the bundle changing between cases.
    EXPECT_EQ(QVTx_RZNAppGroupsHolder::guessApplicationGroup(), c.group) << c.identifier.value_or("(none)");
  }
}

TEST_F(LocaleAppGroupsTest, TheGroupNameTakesOnlyTheTwoGroups) {
  // Read rather than assumed, since the holder may already have been made or changed earlier in
  // the process.
  std::string before = QVTx_RZNAppGroups::sharedAppGroupName();
  QVTx_RZNAppGroups::setSharedAppGroupName(std::string("group.com.other"));
  QVTx_RZNAppGroups::setSharedAppGroupName(std::nullopt);
  EXPECT_EQ(QVTx_RZNAppGroups::sharedAppGroupName(), before);
  QVTx_RZNAppGroups::setSharedAppGroupName(std::string(QVTx_kRZNSharedAppGroupEnterprise));
  EXPECT_EQ(QVTx_RZNAppGroups::sharedAppGroupName(), QVTx_kRZNSharedAppGroupEnterprise);
  // Doubles as clean-up: the holder outlives this test and is left on the production group.
  QVTx_RZNAppGroups::setSharedAppGroupName(std::string(QVTx_kRZNSharedAppGroupProd));
  EXPECT_EQ(QVTx_RZNAppGroups::sharedAppGroupName(), QVTx_kRZNSharedAppGroupProd);
}

TEST_F(LocaleAppGroupsTest, TheGroupContainerIsTheOneTheHostDeclared) {
  testing_support::ScopedTempDir dir;
  std::string group = QVTx_RZNAppGroups::sharedAppGroupName();
  EXPECT_EQ(QVTx_quenloSharedAppGroupContainer(), nullptr);
  platform::FileManager::setContainerPathForApplicationGroup(group, dir.file("shared"));
  platform::Ref<platform::URL> url = QVTx_quenloSharedAppGroupContainer();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), dir.file("shared") + "/");
  // The declaration is process-wide too, so it is withdrawn before the temporary directory goes
  // out of scope.
  platform::FileManager::setContainerPathForApplicationGroup(group, std::nullopt);
}

TEST_F(LocaleAppGroupsTest, ServiceLanguageFromPlatformLanguagesAndCountry) {
  struct Case {
    std::optional<std::vector<std::string>> languages;
    const char* locale;
    const char* expected;
  } cases[] = {
      {std::vector<std::string>{"zh-Hant"}, "zh_HK", "zh-HK"},
      {std::vector<std::string>{"zh-Hant"}, "zh_TW", "zh-TW"},
      {std::vector<std::string>{"zh-Hans", "en"}, "zh_HK", "zh-CN"},
      {std::vector<std::string>{"pt"}, "pt_PT", "pt-PT"},
      {std::vector<std::string>{"pt"}, "pt_BR", "pt-BR"},
      {std::vector<std::string>{"pt"}, "pt", "pt-BR"},
      {std::vector<std::string>{"he"}, "he_IL", "iw"},
      {std::vector<std::string>{"nb"}, "nb_NO", "no"},
      {std::vector<std::string>{"de-AT"}, "de_AT", "de-AT"},
      {std::vector<std::string>{"zh-Hant-HK"}, "zh_HK", "zh-Hant-HK"},
      {std::vector<std::string>{}, "en_US", "en"},
      {std::nullopt, "en_US", "en"},
  };
  // One instance serves all cases: the method uses its fixed mapping and asks for the class
  // locale's country at each call, ignoring the stored strings.
  auto locale = QVTx_RZNLocale::create();
  for (const Case& c : cases) {
    // The country matters only for "zh-Hant" and "pt": "zh-Hans" stays "zh-CN" under zh_HK, and
    // "pt" without a country becomes "pt-BR".
    setCountry(c.locale);
    EXPECT_EQ(locale->quenloLanguageWithAppleLanguages(c.languages), c.expected) << c.locale;
  }
}

TEST_F(LocaleAppGroupsTest, LocaleStringsAndCountryCodes) {
  auto locale = QVTx_RZNLocale::create();
  struct LocaleCase {
    const char* language;
    const char* identifier;
    const char* expected;
  } locales[] = {
      {"zh-TW", "zh_TW", "zh_TW"},
      {"fil", "en_PH", "fi_PH"},
      {"en", "en_GB@calendar=buddhist", "en_GB"},
      {"de", "de", "de"},
      {"x", "en_US", "en_US"},
      {"en", "zh_Hant_TW", "en_Hant"},
  };
  for (const LocaleCase& c : locales) {
    // The second piece is taken whatever it holds, so "zh_Hant_TW" with "en" gives "en_Hant";
    // keywords from '@' on are cut first.
    EXPECT_EQ(locale->quenloLocaleWithQuenloLanguage(c.language, c.identifier), c.expected) << c.identifier;
  }
  struct CountryCase {
    std::optional<std::string> locale;
    const char* country;
  } countries[] = {
      {"en_GB", "uk"}, {"de", "us"}, {"es_419", "419"}, {"zh_Hant_TW", "us"},
      {"en_U", "us"},  {std::nullopt, "us"}, {"fr_CA", "ca"},
  };
  for (const CountryCase& c : countries) {
    EXPECT_EQ(QVTx_RZNLocale::countryCodeForLocale(c.locale), c.country) << c.locale.value_or("(nil)");
  }
  EXPECT_EQ(QVTx_RZNLocale::countryCodeForRegion(std::nullopt), "us");
}

TEST_F(LocaleAppGroupsTest, ValuesComeFromTheSettingsWhenMadeAndWhenRecalculated) {
  Locale::setPreferredLanguages(std::vector<std::string>{"en"});
  // The keyword part is cut before the country is derived: "en_GB" remains, its region lowercases
  // to "gb", and that becomes "uk".
  setCountry("en_GB@calendar=buddhist");
  auto locale = QVTx_RZNLocale::create();
  EXPECT_EQ(locale->language(), "en");
  EXPECT_EQ(locale->locale(), "en_GB");
  EXPECT_EQ(locale->countryCode(), "uk");

  Locale::setPreferredLanguages(std::vector<std::string>{"zh-Hant"});
  setCountry("zh_HK");
  EXPECT_EQ(locale->language(), "en");  // nothing recalculates on its own
  // "zh-Hant" with country HK gives "zh-HK"; its first two letters and the region form "zh_HK",
  // whose region gives "hk".
  locale->recalculateLocale();
  EXPECT_EQ(locale->language(), "zh-HK");
  EXPECT_EQ(locale->locale(), "zh_HK");
  EXPECT_EQ(locale->countryCode(), "hk");
}

TEST_F(LocaleAppGroupsTest, LegalDocumentLanguages) {
  ASSERT_EQ(QVTx_RZNLocale::legalDocsLanguages().size(), 61u);
  struct Case {
    std::vector<std::string> preferences;
    const char* expected;
  } cases[] = {
      {{"xx", "yy"}, "en"}, {{}, "en"},          {{"pt-PT"}, "pt-PT"}, {{"pt"}, "pt-BR"},
      {{"fr-CA"}, "fr-CA"}, {{"fr-BE"}, "fr"},   {{"xx", "de-CH"}, "de"}, {{"zh-HK"}, "zh-HK"},
  };
  for (const Case& c : cases) {
    // Covers an exact match, a fall back from region to plain language ("fr-BE" to "fr"), a later
    // preference used when the first is unknown, and no match at all.
    EXPECT_EQ(QVTx_RZNLocale::legalDocsLanguageForPreferences(c.preferences), c.expected);
  }
}

}  // namespace

/*
 * Checks the plural category function against two references: ICU's rules over a sweep of sampled
 * numbers, and a hand-written table of expected categories. The sweep collects the pairs of
 * language and kind that disagree with ICU and compares them with the listed exceptions in both
 * directions, so a new disagreement fails and so does one that has gone away. The table then pins
 * exact values, among them some for each excepted pair, where ICU cannot serve as the reference.
 */
#include "base/plural_rules.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The codes swept against ICU, each as cardinal and as ordinal. A language added to the rules gets
// no comparison until its code is listed here too.
constexpr const char* kLanguages[] = {"en", "ja", "fr", "ru", "de", "pt", "es", "th", "it", "ar", "zh", "tr", "ca",
                                      "hi", "nl", "id", "sv", "ko", "vi", "ms", "da", "nb", "he", "pl", "fi", "ro",
                                      "el", "uk", "hu", "hr", "cs", "sk", "af", "bn", "et", "eu", "fa", "gl", "gu",
                                      "is", "kn", "lt", "lv", "ml", "mr", "sl", "sr", "sw", "ta", "te", "ur", "zu"};

// Turns ICU's keyword into the number the tested function returns. A keyword outside the six makes
// `at` throw, so it fails the test instead of passing as some default category.
int icuCategory(const icu::PluralRules& rules, std::uint64_t n) {
  static const std::map<std::string, int> kCategories = {{"zero", 0}, {"one", 1}, {"two", 2},
                                                         {"few", 3},  {"many", 4}, {"other", 5}};
  std::string keyword;
  // ICU takes a double here; the sampled numbers are far below 2^53, so the conversion is exact.
  // toUTF8String appends to its argument, which is why `keyword` has to start empty.
  rules.select(static_cast<double>(n)).toUTF8String(keyword);
  return kCategories.at(keyword);
}

// The run from 0 to 1200 meets every pair of last two digits at least twelve times, and round
// hundreds such as 800. The larger numbers add cases the run cannot reach: 100011 ends in 11, and
// 1000000 is where es, it and ca part from ICU.
std::vector<std::uint64_t> sampleValues() {
  std::vector<std::uint64_t> values;
  for (std::uint64_t n = 0; n <= 1200; ++n) values.push_back(n);
  for (std::uint64_t n : {10001ull, 100011ull, 1000000ull, 1000001ull, 2000000ull, 123456789ull}) values.push_back(n);
  return values;
}

// ICU 72 agrees with the table for every language and value sampled, but
// for these, where the table keeps its own, simpler rules: ICU counts 0 as
// "one" in fr, pt, hi, gu, bn, fa, kn and zu, has "one" where the table has
// none (tr, hu, fa, kn; is for 21, 31, ...), "two" in he, no "many" in hr
// and sr, "zero" for 10-20 in lv, "many" for a million in es, it and ca
// (and fr and pt), and Ukrainian ordinals "few" for 3, 23, ...
// Their values are pinned to the table in EachRuleOnItsEdges.
const std::set<std::pair<std::string, bool>> kDifferFromICU = {
    {"fr", false}, {"pt", false}, {"tr", false}, {"hi", false}, {"he", false}, {"hu", false},
    {"hr", false}, {"bn", false}, {"fa", false}, {"gu", false}, {"is", false}, {"kn", false},
    {"lv", false}, {"sr", false}, {"zu", false}, {"es", false}, {"it", false}, {"ca", false},
    {"uk", true}};

TEST(PluralRulesTest, AgreeWithICUWhereTheTableFollowsIt) {
  const std::vector<std::uint64_t> values = sampleValues();
  std::set<std::pair<std::string, bool>> differing;
  for (const char* language : kLanguages) {
    for (bool ordinal : {false, true}) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::PluralRules> rules(
          icu::PluralRules::forLocale(icu::Locale(language), ordinal ? UPLURAL_TYPE_ORDINAL : UPLURAL_TYPE_CARDINAL, status));
      ASSERT_TRUE(U_SUCCESS(status)) << language;
      for (std::uint64_t n : values) {
        if (QVTx_RZNCLDRPluralRuleForValue(n, language, ordinal) != icuCategory(*rules, n)) {
          differing.insert({language, ordinal});
          // One mismatch settles the pair, so this test does not tell which or how many numbers
          // differ.
          break;
        }
      }
    }
  }
  std::vector<std::string> unexpected;
  for (const auto& [language, ordinal] : differing) {
    if (!kDifferFromICU.count({language, ordinal})) unexpected.push_back(language + (ordinal ? " ordinal" : ""));
  }
  std::vector<std::string> nowAgreeing;
  // The reverse check: an exception that no sampled value bears out fails too, which keeps the
  // list from going stale. Different ICU data can therefore call for an edit here.
  for (const auto& [language, ordinal] : kDifferFromICU) {
    if (!differing.count({language, ordinal})) nowAgreeing.push_back(language + (ordinal ? " ordinal" : ""));
  }
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
  EXPECT_TRUE(nowAgreeing.empty()) << ::testing::PrintToString(nowAgreeing);
}

TEST(PluralRulesTest, EachRuleOnItsEdges) {
  struct Row {
    const char* language;
    bool ordinal;
    std::vector<std::pair<std::uint64_t, int>> cases;
  };
  // Categories are the header's numbers, 0 for zero up to 5 for other. Russian 21 ends in 1 and is
  // "one", but 111 ends in 11 and is "many"; Arabic 105 leaves 5 after the hundreds and is "few",
  // while 102 leaves 2 and is "other".
  const Row rows[] = {
      {"en", false, {{0, 5}, {1, 1}, {2, 5}, {21, 5}}},
      {"en", true, {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {11, 5}, {12, 5}, {13, 5}, {21, 1}, {22, 2}, {112, 5}, {123, 3}}},
      {"ja", false, {{0, 5}, {1, 5}}},
      {"fr", false, {{0, 5}, {1, 1}, {2, 5}, {1000000, 5}}},
      {"fr", true, {{1, 1}, {2, 5}}},
      {"ru", false, {{1, 1}, {3, 3}, {5, 4}, {11, 4}, {12, 4}, {14, 4}, {21, 1}, {22, 3}, {111, 4}, {0, 4}}},
      {"hr", false, {{1, 1}, {2, 3}, {5, 4}, {11, 4}}},
      {"ar", false, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 3}, {11, 4}, {99, 4}, {100, 5}, {102, 5}, {105, 3}, {111, 4}}},
      {"pl", false, {{1, 1}, {2, 3}, {5, 4}, {12, 4}, {21, 4}, {22, 3}}},
      {"ro", false, {{0, 3}, {1, 1}, {2, 3}, {19, 3}, {20, 5}, {101, 3}, {120, 5}}},
      {"ro", true, {{1, 1}, {2, 5}}},
      {"cs", false, {{1, 1}, {2, 3}, {4, 3}, {5, 5}, {22, 5}}},
      {"lt", false, {{1, 1}, {2, 3}, {9, 3}, {10, 5}, {11, 5}, {19, 5}, {21, 1}, {29, 3}}},
      {"lv", false, {{0, 0}, {1, 1}, {10, 5}, {11, 5}, {21, 1}, {111, 5}}},
      {"sl", false, {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 5}, {101, 1}, {102, 2}, {104, 3}}},
      {"it", true, {{8, 4}, {11, 4}, {80, 4}, {800, 4}, {88, 5}}},
      {"ca", true, {{1, 1}, {2, 2}, {3, 1}, {4, 3}, {5, 5}}},
      {"hi", true, {{0, 5}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {6, 4}, {7, 5}}},
      {"hi", false, {{0, 5}, {1, 1}}},
      {"sv", true, {{1, 1}, {2, 1}, {3, 5}, {11, 5}, {12, 5}, {21, 1}, {22, 1}}},
      {"hu", true, {{1, 1}, {5, 1}, {2, 5}}},
      {"bn", true, {{1, 1}, {5, 1}, {10, 1}, {2, 2}, {3, 2}, {4, 3}, {6, 4}, {11, 5}}},
      {"mr", true, {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {6, 5}}},
      {"vi", true, {{1, 1}, {2, 5}}},
      {"ms", false, {{1, 5}}},
      // Where ICU differs (see above).
      {"pt", false, {{0, 5}, {1, 1}}},
      {"tr", false, {{1, 5}}},
      {"es", false, {{1, 1}, {1000000, 5}}},
      {"it", false, {{1000000, 5}}},
      {"ca", false, {{1000000, 5}}},
      {"he", false, {{1, 1}, {2, 5}}},
      {"uk", true, {{3, 5}, {23, 5}}},
      {"hu", false, {{1, 5}}},
      {"sr", false, {{5, 4}, {0, 4}}},
      {"bn", false, {{0, 5}, {1, 1}}},
      {"fa", false, {{1, 5}}},
      {"kn", false, {{1, 5}}},
      {"gu", false, {{0, 5}}},
      {"is", false, {{1, 1}, {21, 5}}},
      {"zu", false, {{0, 5}}},
      {"xx", false, {{1, 5}, {0, 5}}},
      {"en-GB", false, {{1, 5}}},  // only exact codes match
      {"", true, {{1, 5}}},
  };
  for (const Row& row : rows) {
    for (const auto& [n, category] : row.cases) {
      EXPECT_EQ(QVTx_RZNCLDRPluralRuleForValue(n, row.language, row.ordinal), category)
          << row.language << (row.ordinal ? " ordinal " : " ") << n;
    }
  }
  // The largest input, 18446744073709551615, ends in 15, which is "many" in Russian.
  EXPECT_EQ(QVTx_RZNCLDRPluralRuleForValue(UINT64_MAX, "ru", false), 4);  // ...615: u = 5
}

}  // namespace

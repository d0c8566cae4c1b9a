/*
 * Chooses the wording that fits a number in the current language and fetches it from a bundle's
 * string table. The language code selects a row of rules, the rule turns the number into a
 * category, and the category picks the suffix added to the key. If that text is missing, the
 * look-up falls back to the general form and at last to the key itself. The number only selects
 * the text; it is not inserted into it.
 */
#include "base/plural_rules.h"

#include <optional>

#include "platform/locale.h"

// The plural rules as data: each language row names its cardinal and
// ordinal rule, and each rule is one small function of the value.

namespace {

using Rule = int (*)(std::uint64_t n);

int Plural_other(std::uint64_t) { return kQVTPluralCategoryOther; }
int Plural_one_other(std::uint64_t n) { return n == 1 ? kQVTPluralCategoryOne : kQVTPluralCategoryOther; }
// Decided by the last digit u and the last two digits h: 21 is one, 22 is few and 25 is many. The
// teens are exceptions, so 11 to 14 are many, as are 111 to 114. Zero is many as well.
int Plural_hr_uk_ru(std::uint64_t n) {
  const std::uint64_t u = n % 10, h = n % 100;
  if (u == 1 && h != 11) return kQVTPluralCategoryOne;
  if (u >= 2 && u <= 4 && !(h >= 12 && h <= 14)) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryMany;
}
int Plural_ar(std::uint64_t n) {
  const std::uint64_t h = n % 100;
  // Returns the number itself as the category, which relies on zero, one and two being numbered 0,
  // 1 and 2. From 3 on the last two digits decide: 103 is few, 111 is many, and 100 to 102 are
  // other.
  if (n < 3) return static_cast<int>(n);
  if (h >= 3 && h <= 10) return kQVTPluralCategoryFew;
  if (h >= 11) return kQVTPluralCategoryMany;
  return kQVTPluralCategoryOther;
}
// Differs from the rule for hr, uk and ru in that one is the number 1 alone: 21 is many here. The
// few range is the same, so 22 is few and 12 is many.
int Plural_pl(std::uint64_t n) {
  const std::uint64_t u = n % 10, h = n % 100;
  if (n == 1) return kQVTPluralCategoryOne;
  if (u >= 2 && u <= 4 && !(h >= 12 && h <= 14)) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryMany;
}
// Zero is few, and 1 is tested before the range so that it stays one. 101 and 119 are few through
// their last two digits, while 20, 100 and 120 are other.
int Plural_ro(std::uint64_t n) {
  const std::uint64_t h = n % 100;
  if (n == 0) return kQVTPluralCategoryFew;
  if (n == 1) return kQVTPluralCategoryOne;
  if (h >= 1 && h <= 19) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}
int Plural_cs_sk(std::uint64_t n) {
  if (n == 1) return kQVTPluralCategoryOne;
  if (n >= 2 && n <= 4) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}
// All of 11 to 19 count as teens and are other, as are numbers ending in 0. So 21 is one and 22 is
// few, but 11, 12 and 30 are other.
int Plural_lt(std::uint64_t n) {
  const std::uint64_t u = n % 10, h = n % 100;
  const bool teen = h >= 11 && h <= 19;
  if (u == 1 && !teen) return kQVTPluralCategoryOne;
  if (u >= 2 && !teen) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}
// Only 0 itself is zero; 10 and 20 are other. 21 is one, while 11 and 111 are other.
int Plural_lv(std::uint64_t n) {
  if (n == 0) return kQVTPluralCategoryZero;
  if (n % 10 == 1 && n % 100 != 11) return kQVTPluralCategoryOne;
  return kQVTPluralCategoryOther;
}
// Looks at the last two digits alone, so 101 is one, 102 is two and 104 is few, just like 1, 2 and
// 4. Zero and 5 are other.
int Plural_sl(std::uint64_t n) {
  const std::uint64_t h = n % 100;
  if (h == 1) return kQVTPluralCategoryOne;
  if (h == 2) return kQVTPluralCategoryTwo;
  if (h == 3 || h == 4) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}

int Ordinal_other(std::uint64_t) { return kQVTPluralCategoryOther; }
int Ordinal_one_other(std::uint64_t n) { return n == 1 ? kQVTPluralCategoryOne : kQVTPluralCategoryOther; }
// The categories stand for the endings in 1st, 2nd, 3rd and 4th. 21, 22 and 23 follow their last
// digit, while 11, 12 and 13, also after a hundred, are other.
int Ordinal_en(std::uint64_t n) {
  const std::uint64_t u = n % 10, h = n % 100;
  if (u == 1 && h != 11) return kQVTPluralCategoryOne;
  if (u == 2 && h != 12) return kQVTPluralCategoryTwo;
  if (u == 3 && h != 13) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}
// Tests four whole numbers, not their endings: 11 is many but 111 is other.
int Ordinal_it(std::uint64_t n) {
  return (n == 8 || n == 11 || n == 80 || n == 800) ? kQVTPluralCategoryMany : kQVTPluralCategoryOther;
}
int Ordinal_ca(std::uint64_t n) {
  if (n == 1 || n == 3) return kQVTPluralCategoryOne;
  if (n == 2) return kQVTPluralCategoryTwo;
  if (n == 4) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}
int Ordinal_gu_hi(std::uint64_t n) {
  if (n == 1) return kQVTPluralCategoryOne;
  if (n == 2 || n == 3) return kQVTPluralCategoryTwo;
  if (n == 4) return kQVTPluralCategoryFew;
  if (n == 6) return kQVTPluralCategoryMany;
  return kQVTPluralCategoryOther;
}
// 1, 2, 21 and 22 share one form, while 11 and 12 are excluded by their last two digits, so 111 is
// other too.
int Ordinal_sv(std::uint64_t n) {
  const std::uint64_t u = n % 10, h = n % 100;
  return ((u == 1 || u == 2) && h != 11 && h != 12) ? kQVTPluralCategoryOne : kQVTPluralCategoryOther;
}
int Ordinal_hu(std::uint64_t n) { return (n == 1 || n == 5) ? kQVTPluralCategoryOne : kQVTPluralCategoryOther; }
// Takes in the values named by the rule for gu and hi and adds 5 and 7 to 10 as one. From 11 on,
// and for 0, the answer is other.
int Ordinal_bn(std::uint64_t n) {
  if (n == 1 || n == 5 || n == 7 || n == 8 || n == 9 || n == 10) return kQVTPluralCategoryOne;
  if (n == 2 || n == 3) return kQVTPluralCategoryTwo;
  if (n == 4) return kQVTPluralCategoryFew;
  if (n == 6) return kQVTPluralCategoryMany;
  return kQVTPluralCategoryOther;
}
// The rule for gu and hi without its case for 6, which is other here.
int Ordinal_mr(std::uint64_t n) {
  if (n == 1) return kQVTPluralCategoryOne;
  if (n == 2 || n == 3) return kQVTPluralCategoryTwo;
  if (n == 4) return kQVTPluralCategoryFew;
  return kQVTPluralCategoryOther;
}

// Both rules are called without a null check, so a row must name a function for each.
struct LanguageRules {
  const char* language;
  Rule cardinal;
  Rule ordinal;
};

// Searched in this order for an exact match.
constexpr LanguageRules kLanguageRules[] = {
    {"en", Plural_one_other, Ordinal_en},   {"ja", Plural_other, Ordinal_other},
    {"fr", Plural_one_other, Ordinal_one_other}, {"ru", Plural_hr_uk_ru, Ordinal_other},
    {"de", Plural_one_other, Ordinal_other}, {"pt", Plural_one_other, Ordinal_other},
    {"es", Plural_one_other, Ordinal_other}, {"th", Plural_other, Ordinal_other},
    {"it", Plural_one_other, Ordinal_it},   {"ar", Plural_ar, Ordinal_other},
    {"zh", Plural_other, Ordinal_other},    {"tr", Plural_other, Ordinal_other},
    {"ca", Plural_one_other, Ordinal_ca},   {"hi", Plural_one_other, Ordinal_gu_hi},
    {"nl", Plural_one_other, Ordinal_other}, {"id", Plural_other, Ordinal_other},
    {"sv", Plural_one_other, Ordinal_sv},   {"ko", Plural_other, Ordinal_other},
    {"vi", Plural_other, Ordinal_one_other}, {"ms", Plural_other, Ordinal_one_other},
    {"da", Plural_one_other, Ordinal_other}, {"nb", Plural_one_other, Ordinal_other},
    {"he", Plural_one_other, Ordinal_other}, {"pl", Plural_pl, Ordinal_other},
    {"fi", Plural_one_other, Ordinal_other}, {"ro", Plural_ro, Ordinal_one_other},
    {"el", Plural_one_other, Ordinal_other}, {"uk", Plural_hr_uk_ru, Ordinal_other},
    {"hu", Plural_other, Ordinal_hu},       {"hr", Plural_hr_uk_ru, Ordinal_other},
    {"cs", Plural_cs_sk, Ordinal_other},    {"sk", Plural_cs_sk, Ordinal_other},
    {"af", Plural_one_other, Ordinal_other}, {"bn", Plural_one_other, Ordinal_bn},
    {"et", Plural_one_other, Ordinal_other}, {"eu", Plural_one_other, Ordinal_other},
    {"fa", Plural_other, Ordinal_other},    {"gl", Plural_one_other, Ordinal_other},
    {"gu", Plural_one_other, Ordinal_gu_hi}, {"is", Plural_one_other, Ordinal_other},
    {"kn", Plural_other, Ordinal_other},    {"lt", Plural_lt, Ordinal_other},
    {"lv", Plural_lv, Ordinal_other},       {"ml", Plural_one_other, Ordinal_other},
    {"mr", Plural_one_other, Ordinal_mr},   {"sl", Plural_sl, Ordinal_other},
    {"sr", Plural_hr_uk_ru, Ordinal_other}, {"sw", Plural_one_other, Ordinal_other},
    {"ta", Plural_one_other, Ordinal_other}, {"te", Plural_one_other, Ordinal_other},
    {"ur", Plural_one_other, Ordinal_other}, {"zu", Plural_one_other, Ordinal_other},
};
// Adding or removing a row stops the build until this count is changed with it, which catches a
// row lost by accident.
static_assert(sizeof(kLanguageRules) / sizeof(kLanguageRules[0]) == 52);

}  // namespace

// The code must equal a row's exactly: "pt" matches, but a code with a region such as "pt-BR" does
// not. An unlisted language gets other for any value, including 1.
int QVTx_RZNCLDRPluralRuleForValue(std::uint64_t value, const std::string& language, bool ordinal) {
  for (const LanguageRules& row : kLanguageRules) {
    if (language == row.language) return ordinal ? row.ordinal(value) : row.cardinal(value);
  }
  return kQVTPluralCategoryOther;
}

namespace {

// What a look-up answers when the table lacks the key.
constexpr const char* kMissingSentinel = "kqz$$DummyValue#@zq";

// Indexed by category number, so the order of both arrays must follow the numbering of the
// categories. Reordering one would silently select the wrong text.
constexpr const char* kCardinalSuffixes[] = {".zero", ".one", ".two", ".few", ".many", ".other"};
constexpr const char* kOrdinalSuffixes[] = {".zeroOrd", ".oneOrd", ".twoOrd", ".fewOrd", ".manyOrd", ".otherOrd"};

}  // namespace

// Tries up to three keys, most specific first. For a value of 1 in English with the key "items"
// these are "items.one", then "items.other", then the bare "items" as the answer.
std::string QVTx_rzn_localizedValueStringForKey(const platform::Bundle& bundle, const std::string& key,
                                                std::uint64_t value, const std::string& table, bool ordinal) {
  // A cardinal zero may have its own text in any language, even where the rule has no zero
  // category: in English 0 would otherwise go straight to ".other". Ordinals skip this step.
  if (!ordinal && value == 0) {
    std::string zero = bundle.localizedStringForKey(key + ".zero", kMissingSentinel, table);
    // The sentinel marks a missing entry, so an empty translation counts as found and is returned.
    if (zero != kMissingSentinel) return zero;
  }
  const std::string language = platform::Locale::currentLocale()->languageCode();
  const int category = QVTx_RZNCLDRPluralRuleForValue(value, language, ordinal);
  const char* const* suffixes = ordinal ? kOrdinalSuffixes : kCardinalSuffixes;
  std::string text = bundle.localizedStringForKey(key + suffixes[category], kMissingSentinel, table);
  if (text != kMissingSentinel) return text;
  // The last look-up passes the key as its default, so a caller sees the plain key and never the
  // sentinel when the general form is missing too.
  return bundle.localizedStringForKey(key + suffixes[kQVTPluralCategoryOther], key, table);
}

// For amounts: uses the cardinal rules and suffixes, with the special text for zero.
std::string QVTx_rzn_localizedQuantityStringForKey(const platform::Bundle& bundle, const std::string& key,
                                                   std::uint64_t quantity, const std::string& table) {
  return QVTx_rzn_localizedValueStringForKey(bundle, key, quantity, table, false);
}

// For positions in a sequence: uses the ordinal rules and the suffixes ending in "Ord", so one key
// can have both kinds of text in the same table.
std::string QVTx_rzn_localizedOrdinalStringForKey(const platform::Bundle& bundle, const std::string& key,
                                                  std::uint64_t ordinal, const std::string& table) {
  return QVTx_rzn_localizedValueStringForKey(bundle, key, ordinal, table, true);
}

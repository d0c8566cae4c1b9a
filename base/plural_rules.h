#pragma once

// The plural and ordinal rules of the quantity strings: which plural
// category (zero, one, two, few, many, other) a whole number takes in a
// language, for 52 languages, and the bundle look-ups of quantity strings
// built on them.
//
// A quantity string of key K is looked up as K plus the category's suffix
// (".zero", ".one", ".two", ".few", ".many", ".other"; ordinals ".zeroOrd"
// ... ".otherOrd"), in the current locale's language; a cardinal 0 tries
// ".zero" first, and ".other" is the fallback.
//
//   QVTx_rzn_localizedQuantityStringForKey(*bundle, "PLACES_COUNT", 21, "Strings");
//   // Russian: "PLACES_COUNT.one"; English: "PLACES_COUNT.other"
//
// Threading: everything may be called from any thread.

#include <cstdint>
#include <string>

#include "platform/bundle.h"

// Plural categories.
enum : int {
  kQVTPluralCategoryZero = 0,
  kQVTPluralCategoryOne = 1,
  kQVTPluralCategoryTwo = 2,
  kQVTPluralCategoryFew = 3,
  kQVTPluralCategoryMany = 4,
  kQVTPluralCategoryOther = 5,
};

// The plural (or, with `ordinal`, the ordinal) category of `value` in the
// language of the ISO 639 code `language`; "other" (5) for a language the
// rules do not cover.
int QVTx_RZNCLDRPluralRuleForValue(std::uint64_t value, const std::string& language, bool ordinal);

// Quantity strings of a bundle's strings table `table` (see above); a string
// that is missing in every form gives `key` itself.
std::string QVTx_rzn_localizedValueStringForKey(const platform::Bundle& bundle, const std::string& key,
                                                std::uint64_t value, const std::string& table, bool ordinal);
std::string QVTx_rzn_localizedQuantityStringForKey(const platform::Bundle& bundle, const std::string& key,
                                                   std::uint64_t quantity, const std::string& table);
std::string QVTx_rzn_localizedOrdinalStringForKey(const platform::Bundle& bundle, const std::string& key,
                                                  std::uint64_t ordinal, const std::string& table);

/*
 * Runs both name functions over a table of signatures, then over text the compiler itself produced
 * for a member function. The table holds the edge cases: free functions, a global "::" prefix, a
 * qualified return type, and text that is empty, null or has no argument list.
 */
#include "base/class_names.h"

#include <gtest/gtest.h>

namespace qvtcore::zoma {
struct Reader {
  static const char* Read() { return __PRETTY_FUNCTION__; }
};
}  // namespace qvtcore::zoma

namespace {

using qvtcore::base::detail::FullClassName;
using qvtcore::base::detail::ShortClassName;

TEST(ClassNames, FromFunctionSignatures) {
  struct Case {
    const char* signature;
    const char* full;
    const char* shortName;
  };
  const Case cases[] = {
      {"void qvtcore::zoma::Reader::Read()", "qvtcore::zoma::Reader", "Reader"},
      {"static bool qvtcore::zoma::Reader::Read(int, const char*)", "qvtcore::zoma::Reader", "Reader"},
      {"void Tile::Draw(int)", "Tile", "Tile"},
      {"int main()", "", ""},
      {"main()", "", ""},
      {"void ::Draw()", "", ""},
      // A qualified return type before an unqualified function name.
      {"std::string Describe()", "Describe", "Describe"},
      {"no argument list", "<UnknownClassMemberFormat>", "<UnknownClassMemberFormat>"},
      {"", "<UnknownClassMemberFormat>", "<UnknownClassMemberFormat>"},
      {nullptr, "<UnknownClassMemberFormat>", "<UnknownClassMemberFormat>"},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, so the null case gets a printable label.
    const char* label = c.signature ? c.signature : "(null)";
    EXPECT_EQ(FullClassName(c.signature), c.full) << label;
    EXPECT_EQ(ShortClassName(c.signature), c.shortName) << label;
  }
  // The exact __PRETTY_FUNCTION__ text varies between compilers, so only the extracted names are
  // compared.
  EXPECT_EQ(FullClassName(qvtcore::zoma::Reader::Read()), "qvtcore::zoma::Reader");
  EXPECT_EQ(ShortClassName(qvtcore::zoma::Reader::Read()), "Reader");
}

}  // namespace

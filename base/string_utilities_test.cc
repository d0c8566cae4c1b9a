#include "base/string_utilities.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

using qvtcore::utils::qvtutils::QVTx_StringPrintf;

TEST(StringPrintfTest, FormatsLikePrintfAtAnyLength) {
  EXPECT_EQ(QVTx_StringPrintf("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(QVTx_StringPrintf("%s", ""), "");
  EXPECT_EQ(QVTx_StringPrintf("%05.1f|%x|%%", 3.14159, 255u), "003.1|ff|%");
  // Well past any fixed buffer a formatter might start with.
  const std::string longText(100000, 'q');
  EXPECT_EQ(QVTx_StringPrintf("<%s>", longText.c_str()), "<" + longText + ">");
  // An embedded NUL written by %c is kept: the length comes from the formatter.
  EXPECT_EQ(QVTx_StringPrintf("a%cb", 0), std::string("a\0b", 3));
}

TEST(StringPrintfTest, FailedFormattingGivesEmptyText) {
  // A wide character that the C locale cannot encode makes the formatter fail.
  const wchar_t unencodable[] = {0x20AC, 0};
  EXPECT_EQ(QVTx_StringPrintf("x%ls", unencodable), "");
}

}  // namespace

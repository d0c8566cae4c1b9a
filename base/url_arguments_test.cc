/*
 * Compares escaping with the output of a separate reference encoder, and checks unescaping,
 * parsing and writing on fixed cases. A final round trip ties the writer and the parser together.
 */
#include "base/url_arguments.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "testing/codec_oracle.h"

namespace {

using platform::Dictionary;

TEST(URLArgumentsTest, EscapingMatchesPythonQuoteWithNothingSafe) {
  std::vector<std::string> inputs = {"a b&c=d/é", "!*'();:@&=+$,/?%#[]", "-._~AZaz09", "tab\there\n", "日本 🗺", ""};
  // The fixed seed yields the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int n = 0; n < 20; ++n) {
    std::string s;
    for (int i = 0; i < 12; ++i) {
      // Mostly ASCII punctuation and letters, some multi-byte code points.
      const char32_t cp = rng() % 4 ? 0x20 + rng() % 0x5f : 0xa0 + rng() % 0x2000;
      // The two ranges end at 0x7E and 0x209F, well below the surrogates, so each code point is
      // valid UTF-8 of one to three bytes. The unescaping check below relies on that.
      platform::appendUTF8(s, cp);
    }
    inputs.push_back(s);
  }
  // Inputs are queued and run as one batch; output(i) belongs to the i-th add, so both loops must
  // walk `inputs` in the same order.
  testing_support::CodecOracle oracle;
  for (const std::string& s : inputs) oracle.add("quote", s);
  ASSERT_TRUE(oracle.run());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(QVTx_plw_stringByEscapingForURLArgument(inputs[i]), oracle.output(i)) << inputs[i];
    EXPECT_EQ(QVTx_plw_stringByUnescapingFromURLArgument(oracle.output(i)), inputs[i]);
  }
  EXPECT_EQ(QVTx_plw_stringByEscapingForURLArgument("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// "+" becomes a space while "%2b" becomes a literal plus, in either letter case. The failing cases
// cover bad digits, cut-off escapes and invalid UTF-8.
TEST(URLArgumentsTest, Unescaping) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a+b%20c", "a b c"}, {"%2b%2B", "++"}, {"%C3%A9", "é"}, {"", ""},
      {"%zz", std::nullopt}, {"%C3", std::nullopt},  // a lone lead byte is not UTF-8
      {"abc%", std::nullopt}, {"abc%4", std::nullopt}, {"%4g", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(QVTx_plw_stringByUnescapingFromURLArgument(text), expected) << text;
}

// In the fourth case "%zz" fails to unescape as a name and "%C3" as a value; each turns into the
// empty string while the rest of its pair is kept.
TEST(URLArgumentsTest, ParsingArgumentText) {
  const std::pair<const char*, Dictionary> cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}}},
      {"x&&y=", {{"x", ""}, {"y", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"q=caf%C3%A9+cr%C3%A8me&%zz=1&bad=%C3", {{"q", "café crème"}, {"", "1"}, {"bad", ""}}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(QVTx_plw_dictionaryWithHttpArgumentsString(text), expected) << text;
}

TEST(URLArgumentsTest, WritingArgumentTextRoundTrips) {
  EXPECT_EQ(QVTx_plw_httpArgumentsString({}), "");
  EXPECT_EQ(QVTx_plw_httpArgumentsString({{"n", 5}}), "n=5");
  EXPECT_EQ(QVTx_plw_httpArgumentsString({{"a b", "x&y"}, {"r", 0.25}}), "a%20b=x%26y&r=0.25");

  // The values contain the separators themselves, so one left unescaped would split a pair. The
  // empty name is written as "=v", which is not an empty piece and so survives parsing.
  const Dictionary args = {{"name", "Zoë & co"}, {"q", "a=b+c"}, {"empty", ""}, {"path", "/x/y?z#w"}, {"", "v"}};
  EXPECT_EQ(QVTx_plw_dictionaryWithHttpArgumentsString(QVTx_plw_httpArgumentsString(args)), args);
}

}  // namespace

/*
 * Checks how a FeatureID, a cell id and a fingerprint of 64 bits each, is printed, parsed, taken
 * from a URL, reduced to a derived key and compared. Fixed tables cover the accepted and refused
 * texts. A further test prints random pairs and parses them back, taking the expected text and
 * keys from a Python script instead of from the C++ code. The tests share no state, so each can
 * run alone.
 */
#include "base/feature_id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/codec_oracle.h"

namespace {

using qvtcore::model::FeatureID;
using qvtcore::model::GetCellIdAndFingerprintFromString;
using qvtcore::model::MakeFeatureIDWithURLString;

TEST(FeatureIDTest, PrintsBothForms) {
  const FeatureID pair(0x12, 0x34);
  EXPECT_EQ(pair.ServerString(), "0x12:0x34");
  EXPECT_EQ(pair.StringValue(), "0x12:0x34");
  // Without a cell id the server form is the bare fingerprint in decimal, while StringValue keeps
  // both halves in hexadecimal: 1234 is 0x4d2.
  const FeatureID fingerprintOnly(1234ull);
  EXPECT_EQ(fingerprintOnly.ServerString(), "1234");
  EXPECT_EQ(fingerprintOnly.StringValue(), "0x0:0x4d2");
  const FeatureID none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.ServerString(), "");
  EXPECT_EQ(none.StringValue(), "");
  EXPECT_EQ(FeatureID(0xABCDEF0123456789ull, ~0ull).StringValue(), "0xabcdef0123456789:0xffffffffffffffff");
}

TEST(FeatureIDTest, ParsesOnlyTheTwoForms) {
  const struct {
    const char* text;
    bool ok;
    unsigned long long cell, fp;
  } cases[] = {
      {"0x1a:0x2b", true, 0x1a, 0x2b},
      {"0x1A:0xFf", true, 0x1a, 0xff},
      {"0xffffffffffffffff:0x0", true, ~0ull, 0},
      {"42", true, 0, 42},
      {" 42", true, 0, 42},
      {"a,b,42", true, 0, 42},
      {",,18446744073709551615", true, 0, ~0ull},
      {"0X1a:0x2b", false},
      {"0x1a:0X2b", false},
      {"0x1a:0x2b ", false},
      {"0x1a:0x", false},
      {"0x:0x2b", false},
      {"0x1a", false},  // no colon: read as decimal, and "0x1a" is no number
      {"0x10000000000000000:0x1", false},
      {"0x1a:0x0x2b", false},
      {"0x-1:0x2", false},
      {"18446744073709551616", false},
      {"100000000000000000000", false},  // 21 digits above the 64-bit range
      {"0000000000000000000042", false},  // 22 characters
      {"-1", false},
      {"+1", false},
      {"42 ", false},
      {"4 2", false},
      {"a,42", false},  // exactly one comma
      {"a,b,", false},
      {"a,b,c,42", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 77 and 88 occur in no row, so finding them again proves that the parser did not write there.
    // A refused text must leave both outputs alone.
    unsigned long long cell = 77, fp = 88;
    EXPECT_EQ(GetCellIdAndFingerprintFromString(c.text, &cell, &fp), c.ok);
    const FeatureID id(c.text);
    EXPECT_EQ(id.IsValid(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id.CellID(), c.cell);
      EXPECT_EQ(id.Fingerprint(), c.fp);
      EXPECT_EQ(fp, c.fp);
      EXPECT_EQ(cell, c.text[1] == 'x' ? c.cell : 77u);  // the decimal form leaves the cell id alone
    } else {
      EXPECT_EQ(id.CellID(), 0u);
      EXPECT_EQ(id.Fingerprint(), 0u);
      EXPECT_EQ(id.DerivedKey(), 0u);
      EXPECT_EQ(cell, 77u);
      EXPECT_EQ(fp, 88u);
    }
  }
  // Null text is refused before the output pointers are used, which are null here too.
  EXPECT_FALSE(GetCellIdAndFingerprintFromString(nullptr, nullptr, nullptr));
  EXPECT_FALSE(FeatureID(static_cast<const char*>(nullptr)).IsValid());
}

TEST(FeatureIDTest, FormsAndKeysAgreeWithPythonAndRoundTrip) {
  // The fixed seed makes a failing pair come back on the next run.
  std::mt19937_64 random(25);
  std::vector<std::pair<unsigned long long, unsigned long long>> pairs = {
      {0, 0}, {0, ~0ull}, {~0ull, ~0ull}, {1ull << 63, 1}, {0xFFFF, 0xFFFFFFFF00000000ull}, {0x12, 0x34}};
  // The shifts vary the lengths, from 64 bits down to 1 for the cell and down to 4 for the
  // fingerprint. Each fifth pair has cell 0, which brings in the decimal server form.
  for (int i = 0; i < 300; ++i) pairs.push_back({i % 5 == 0 ? 0 : random() >> (i % 64), random() >> (i % 61)});

  testing_support::CodecOracle oracle("feature_id_oracle.py");
  std::vector<std::size_t> forms, parses;
  for (const auto& [cell, fp] : pairs) {
    // add returns the position under which the answer is read after run, so forms and parses stay
    // in step with pairs.
    forms.push_back(oracle.add("forms", std::to_string(cell) + " " + std::to_string(fp)));
    parses.push_back(oracle.add("parse", FeatureID(cell, fp).ServerString()));
  }
  ASSERT_TRUE(oracle.run());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [cell, fp] = pairs[i];
    const FeatureID id(cell, fp);
    SCOPED_TRACE(id.StringValue());
    EXPECT_EQ(id.StringValue() + "|" + id.ServerString() + "|" + std::to_string(id.DerivedKey()), oracle.output(forms[i]));
    ASSERT_FALSE(oracle.failed(parses[i]));
    EXPECT_EQ(oracle.output(parses[i]), std::to_string(cell) + " " + std::to_string(fp));
    for (const std::string& text : {id.StringValue(), id.ServerString()}) {
      const FeatureID back(text.c_str());
      EXPECT_TRUE(back.IsValid());
      EXPECT_EQ(back, id);
      EXPECT_EQ(back.DerivedKey(), id.DerivedKey());
    }
  }
  // The zero-cell reduction of the key.
  const unsigned long long fp = 0x123456789ABCDEF0ull;
  // The high half 0x12345678 shifted left by 4 is 0x123456780; xor with the low half 0x9abcdef0
  // gives 0x1b9f9b970. That takes 33 bits, so a key cut to 32 bits would fail.
  EXPECT_EQ(FeatureID(fp).DerivedKey(), ((fp >> 32) << 4) ^ (fp & 0xFFFFFFFF));
}

TEST(FeatureIDTest, ParsesTheParameterOfAURL) {
  const struct {
    const char* url;
    bool ok;
    unsigned long long cell, fp;
  } cases[] = {
      {"https://maps.example/place?x=1&ftid=0x1:0x2&y=3", true, 1, 2},
      {"https://maps.example/place?cid=42&z=1", true, 0, 42},
      {"https://maps.example/place?cid=42", true, 0, 42},
      {"https://maps.example/place?cid=7&ftid=0x3:0x4", true, 3, 4},  // ftid wins wherever it stands
      {"https://maps.example/place?srcid=5", false},
      {"https://maps.example/place?srcid=5&cid=6", true, 0, 6},
      {"https://maps.example/place?aftid=0x1:0x2&cid=9", true, 0, 9},
      {"https://maps.example/place?ftid=zz&cid=9", false},  // the ftid value decides
      {"https://maps.example/cid=42", false},
      {"https://maps.example/place?q=1", false},
      {"https://maps.example/place?ftid=", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A parameter counts only by its whole name: srcid is not cid and aftid is not ftid. When ftid
    // is present but unreadable, a good cid does not stand in for it.
    const FeatureID id = MakeFeatureIDWithURLString(c.url);
    EXPECT_EQ(id.IsValid(), c.ok);
    EXPECT_EQ(id.CellID(), c.ok ? c.cell : 0);
    EXPECT_EQ(id.Fingerprint(), c.ok ? c.fp : 0);
  }
  EXPECT_FALSE(MakeFeatureIDWithURLString(nullptr).IsValid());
}

TEST(FeatureIDTest, ComparesByNumbers) {
  const unsigned long long f = 0xDEADBEEF12345678ull;
  FeatureID invalid;
  EXPECT_EQ(invalid, FeatureID(0, 0));  // validity takes no part
  EXPECT_EQ(FeatureID(f), FeatureID(0, f));
  EXPECT_NE(FeatureID(1, f), FeatureID(2, f));
  EXPECT_TRUE(FeatureID(1, ~0ull) < FeatureID(2, 0));
  // The fingerprints compare as unsigned numbers; read as signed, ~0 would be -1 and sort before
  // 1.
  EXPECT_TRUE(FeatureID(1, 1) < FeatureID(1, ~0ull));
  EXPECT_FALSE(FeatureID(1, 1) < FeatureID(1, 1));

  // A zero cell on either side leaves the decision to the fingerprints.
  EXPECT_TRUE(FeatureID(0, f).IsEqualWithAllowedZeroCellID(FeatureID(5, f)));
  EXPECT_TRUE(FeatureID(5, f).IsEqualWithAllowedZeroCellID(FeatureID(0, f)));
  EXPECT_FALSE(FeatureID(0, f).IsEqualWithAllowedZeroCellID(FeatureID(5, f + 1)));
  EXPECT_FALSE(FeatureID(5, f).IsEqualWithAllowedZeroCellID(FeatureID(6, f)));
  // Both with a cell: only the derived keys count, so two different
  // identities whose keys agree (256 for both) compare equal this way.
  const FeatureID a(0x10000, 0), b(0x20000, 768);
  ASSERT_EQ(a.DerivedKey(), 256u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.IsEqualWithAllowedZeroCellID(b));
  // Same cell as b but another fingerprint: the key is no longer 256, so the fingerprint enters
  // the key.
  EXPECT_FALSE(a.IsEqualWithAllowedZeroCellID(FeatureID(0x20000, 0)));
}

}  // namespace

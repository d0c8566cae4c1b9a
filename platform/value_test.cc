/*
 * Exercises the variant type, byte buffers, errors, UTF conversion and text formatting through
 * their public functions. The tests share no fixture or state, so they can run in any order.
 * Besides results, the buffer tests compare addresses to show where bytes are shared or moved
 * rather than copied, and the UTF test runs one table through validation, both conversions and
 * unit counting.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "platform/value.h"

namespace {

using platform::Bytes;
using platform::Value;

TEST(ValueTest, NumbersConvertAndCompareAcrossKinds) {
  // Neither side is a double, so both are read as integers and true counts as 1.
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(2), Value(2.0));
  EXPECT_NE(Value(2), Value("2"));
  EXPECT_EQ(Value(2.9).integerValue(), 2);
  EXPECT_EQ(Value("x").integerValue(), std::nullopt);
  EXPECT_TRUE(Value(nullptr).isNull());
  // Without the const char* constructor a literal would pick the bool one, since pointer to bool
  // is a built-in conversion and beats the user-defined one to std::string.
  EXPECT_EQ(Value("text").type(), Value::Type::String);  // not bool
  EXPECT_EQ(Value(platform::Ref<platform::Object>()).type(), Value::Type::Null);
}

TEST(ValueTest, DictionaryLookupAndDescription) {
  Value v(platform::Dictionary{{"a", 1}, {"b", platform::Array{Value("x"), Value(2.5)}}});
  EXPECT_EQ(v["a"], Value(1));
  EXPECT_TRUE(v["missing"].isNull());
  // Looking up a key in a number gives null instead of failing.
  EXPECT_TRUE(Value(3)["a"].isNull());
  EXPECT_EQ(v.description(), "{\"a\" = 1; \"b\" = (\"x\", 2.5)}");
}

TEST(BytesTest, SlicesShareAndClamp) {
  Bytes b = Bytes::fromString("hello world");
  // Eleven bytes minus the offset 6 leaves 5, so the requested 100 is cut down to "world".
  Bytes s = b.slice(6, 100);
  EXPECT_EQ(s.toString(), "world");
  // Equal addresses prove that the slice points into the parent's storage.
  EXPECT_EQ(s.data(), b.data() + 6);
  // An offset at the end or past it yields an empty slice, not an error.
  EXPECT_TRUE(b.slice(11).empty());
  EXPECT_TRUE(b.slice(50, 2).empty());
  EXPECT_EQ(Bytes::fromString("\x01\xab").description(), "<01ab>");
  EXPECT_EQ(Bytes(), Bytes::fromString(""));
}

TEST(BytesTest, BuiltInPlaceOrTakenFromAVectorWithoutCopying) {
  std::vector<std::uint8_t> v{1, 2, 3};
  // The address is taken before the move, because v no longer owns the buffer afterwards.
  const std::uint8_t* held = v.data();
  Bytes moved(std::move(v));
  EXPECT_EQ(moved.data(), held);
  EXPECT_EQ(moved.slice(1).toVector(), (std::vector<std::uint8_t>{2, 3}));

  const std::uint8_t* first = nullptr;
  Bytes filled = Bytes::filledBy(4, [&](std::uint8_t* p) {
    // Remembers where the callback wrote, to show below that the result kept that same memory.
    first = p;
    std::memcpy(p, "wxyz", 4);
  });
  EXPECT_EQ(filled.data(), first);
  EXPECT_EQ(filled.toString(), "wxyz");
  EXPECT_EQ(filled.slice(2, 1).toString(), "y");
  bool called = false;
  // For length zero the callback must not run at all.
  EXPECT_TRUE(Bytes::filledBy(0, [&](std::uint8_t*) { called = true; }).empty());
  EXPECT_FALSE(called);
  EXPECT_EQ(Bytes("ab", 2), Bytes::fromString("ab"));
}

TEST(ErrorTest, CarriesUnderlyingErrorAndDescribesItself) {
  platform::Error inner("inner.domain", -5);
  platform::Error outer("outer.domain", 100, {{platform::kLocalizedDescriptionKey, "broken"}}, inner);
  ASSERT_NE(outer.underlyingError(), nullptr);
  EXPECT_EQ(outer.underlyingError()->code(), -5);
  EXPECT_EQ(outer.localizedDescription(), "broken");
  // Without a description in the user info, the text is built from the domain and the code.
  EXPECT_EQ(inner.localizedDescription(), "The operation couldn't be completed. (inner.domain error -5.)");
  // Domain, code and user info all match; only the underlying error is missing, and that alone
  // must make the two unequal.
  EXPECT_FALSE(outer == platform::Error("outer.domain", 100, {{platform::kLocalizedDescriptionKey, "broken"}}));
}

// utf8 is a std::string so that a row can hold an embedded NUL. For invalid rows utf16Units is not
// looked at.
struct UtfCase {
  const char* name;
  std::string utf8;
  bool valid;
  size_t utf16Units;
};

TEST(UtfTest, ValidatesAndConvertsTable) {
  // The bad rows fail for different reasons: ED A0 80 decodes to 0xD800, F4 90 80 80 to 0x110000,
  // and 80 matches no lead byte pattern.
  const UtfCase cases[] = {
      {"ascii", "abc", true, 3},
      {"two-byte", "\xc3\xa9", true, 1},
      {"astral", "\xf0\x9f\x98\x80", true, 2},
      {"embedded NUL", std::string("a\0b", 3), true, 3},
      {"overlong slash", "\xc0\xaf", false, 0},
      {"encoded surrogate", "\xed\xa0\x80", false, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, 0},
      {"truncated", "\xe2\x82", false, 0},
      {"lone continuation", "\x80", false, 0},
  };
  for (const UtfCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::isValidUTF8(c.utf8), c.valid);
    auto units = platform::utf8ToUTF16(c.utf8);
    // An ASSERT, because units is dereferenced below and going on after a mismatch could read an
    // empty optional.
    ASSERT_EQ(units.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(units->size(), c.utf16Units);
    EXPECT_EQ(platform::utf16Length(c.utf8), c.utf16Units);
    // Converting back must restore the exact bytes, which works because each code point has just
    // one accepted UTF-8 form.
    EXPECT_EQ(platform::utf16ToUTF8(*units), c.utf8);
  }
  // The high surrogate fails for want of a partner, the low one because nothing precedes it.
  EXPECT_EQ(platform::utf16ToUTF8(std::u16string(1, char16_t(0xD800))), std::nullopt);
  EXPECT_EQ(platform::utf16ToUTF8(std::u16string(1, char16_t(0xDC00))), std::nullopt);
}

TEST(FormatTest, ObjectPlaceholderTakesTextAndNullPrintsNull) {
  // A null %s argument prints as "(null)", which the parentheses of the format then enclose.
  EXPECT_EQ(platform::stringWithObjectFormat("(%s) was false: %@", static_cast<const char*>(nullptr), "msg"),
            "((null)) was false: msg");
  EXPECT_EQ(platform::stringWithObjectFormat("100%% %@ %d", "sure", 7), "100% sure 7");
  // Long enough to show that the result is not cut to a small fixed buffer: 1000 characters plus
  // the exclamation mark.
  std::string longText(1000, 'x');
  EXPECT_EQ(platform::stringWithFormat("%s!", longText.c_str()).size(), 1001u);
}

}  // namespace

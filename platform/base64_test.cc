/*
 * Exercises Base64 through its public encode and decode. Tables of short cases pin down one rule
 * per row, a caller's own tables are tried next, and pseudo-random bytes then give texts long
 * enough for the many-at-a-time steps, which run where the processor has AVX2. Codecs are built
 * from Options presets, adjusted one field at a time by small helpers, or from Custom. Fixed seeds
 * make the random bytes the same on every run, so a failure repeats.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace platform {
namespace {

using Options = Base64::Options;
using Fault = Base64::Fault;

// Works on its own copy, so a preset can be passed straight in and a named one stays as it was.
// Without padding, a last group of one byte takes two characters and one of two bytes takes three.
Options unpadded(Options options) {
  options.pad = false;
  return options;
}

Options zeroFinalBits(Options options) {
  options.finalBits = Base64::FinalBits::zero;
  return options;
}

Options eitherAlphabet(Options options) {
  options.eitherAlphabet = true;
  return options;
}

// The bytes fb ff show where the alphabets differ: their bits split into 62, 63 and 60, giving
// "+/8=" or "-_8=". The zero bytes are built with an explicit length, since a plain literal would
// end at the first NUL.
TEST(Base64, EncodesWithTheChosenAlphabetAndPadding) {
  struct Case {
    Options options;
    std::string bytes;
    std::string text;
  } cases[] = {
      {Options::strict(), "", ""},
      {Options::strict(), "A", "QQ=="},
      {Options::strict(), "AB", "QUI="},
      {Options::strict(), "ABC", "QUJD"},
      {Options::strict(), "ABCD", "QUJDRA=="},
      {unpadded(Options::strict()), "A", "QQ"},
      {unpadded(Options::strict()), "AB", "QUI"},
      {unpadded(Options::strict()), "ABC", "QUJD"},
      {Options::strict(), "\xfb\xff", "+/8="},
      {Options::strict(Base64::Alphabet::webSafe), "\xfb\xff", "-_8="},
      {Options::lenient(Base64::Alphabet::webSafe), "\xfb\xff", "-_8="},
      {Options::strict(), std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64(c.options).encode(c.bytes), c.text) << c.bytes;
}

// What each option accepts and refuses, and where a refusal points.
TEST(Base64, DecodesOrRefusesAsEachOptionSays) {
  const Options strict = Options::strict();
  const Options webSafe = Options::strict(Base64::Alphabet::webSafe);
  const Options lenient = Options::lenient();
  // Differs from lenient only in the leftover bits. In "QR" the values 16 and 17 make the byte
  // 0x41 and leave 0001, which is dropped by one and refused by the other.
  const Options lenientZero = zeroFinalBits(Options::lenient());
  // These texts are all under the 48 characters the vector loop needs, so they test the group and
  // character steps alone.
  struct Case {
    const char* name;
    Options options;
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused with fault at index
    // Compared for refusals only; rows that decode leave both fields at their defaults. Faults of
    // the text's end carry its length as index, hence 5 for "QQ===".
    Fault fault = Fault::none;
    std::size_t index = 0;
  } cases[] = {
      {"strict: nothing", strict, "", ""},
      {"strict: whole groups", strict, "QUJDRA==", "ABCD"},
      {"strict: padding may be left out", strict, "QUI", "AB"},
      {"strict: or given in part", strict, "QQ=", "A"},
      {"strict: unused bits are dropped", strict, "QR==", "A"},
      {"strict: padding beyond the group", strict, "QQ===", std::nullopt, Fault::excessPadding, 5},
      {"strict: padding after whole groups", strict, "QUJD=", std::nullopt, Fault::excessPadding, 5},
      {"strict: padding alone", strict, "=", std::nullopt, Fault::excessPadding, 1},
      {"strict: a lone character", strict, "QUJDR", std::nullopt, Fault::loneCharacter, 5},
      {"strict: data after padding", strict, "QQ==QQ==", std::nullopt, Fault::dataAfterPadding, 4},
      {"strict: nothing is skipped", strict, "QU JD", std::nullopt, Fault::badCharacter, 2},
      {"strict: a NUL is a character", strict, std::string("QUJD\0", 5), std::nullopt, Fault::badCharacter, 4},
      {"strict: non-ASCII", strict, "QUJD\xc3\xa9", std::nullopt, Fault::badCharacter, 4},
      {"strict: the other alphabet", strict, "-_8=", std::nullopt, Fault::badCharacter, 0},
      {"web-safe: its own alphabet", webSafe, "-_-_", "\xfb\xff\xbf"},
      {"web-safe: the standard one", webSafe, "+/+/", std::nullopt, Fault::badCharacter, 0},
      {"web-safe, either alphabet: a mix", eitherAlphabet(webSafe), "+_-/", "\xfb\xff\xbf"},
      {"lenient: both alphabets", lenient, "+/-_", "\xfb\xff\xbf"},
      {"lenient: white space anywhere", lenient, " QU\tJD\r\nQQ = \n", "ABCA"},
      {"lenient: padding repeats", lenient, "QQ=====", "A"},
      {"lenient: padding after whole groups", lenient, "QUJD==", "ABC"},
      {"lenient: padding alone", lenient, "==", ""},
      {"lenient: data after padding", lenient, "QQ== QQ", std::nullopt, Fault::dataAfterPadding, 5},
      {"lenient: a lone character", lenient, "QUJDR", std::nullopt, Fault::loneCharacter, 5},
      {"lenient: other punctuation", lenient, "QUJD.", std::nullopt, Fault::badCharacter, 4},
      {"zero bits: unused bits must be zero", lenientZero, "QR==", std::nullopt, Fault::nonZeroFinalBits, 4},
      {"zero bits: a lone zero character adds nothing", lenientZero, "QUJDA", "ABC"},
      {"zero bits: a lone character with bits", lenientZero, "QUJDR", std::nullopt, Fault::nonZeroFinalBits, 5},
  };
  for (const Case& c : cases) {
    Base64::DecodeError error;
    std::optional<Bytes> bytes = Base64(c.options).decode(c.text, &error);
    if (c.bytes) {
      // Must stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(bytes->toString(), *c.bytes) << c.name;
    } else {
      EXPECT_FALSE(bytes) << c.name;
      EXPECT_EQ(error.fault, c.fault) << c.name;
      EXPECT_EQ(error.index, c.index) << c.name;
    }
  }
}

TEST(Base64, CustomTablesDecideEveryCharacter) {
  std::int8_t values[256];
  std::fill(std::begin(values), std::end(values), Base64::kUnknown);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  values[static_cast<unsigned char>('.')] = Base64::kPadding;
  // Has to follow the loop, which gave Q the value 16.
  values[static_cast<unsigned char>('Q')] = Base64::kIgnored;  // even an alphabet character
  values[static_cast<unsigned char>('q')] = 16;                // a synonym of Q
  // Fields not named keep Custom's defaults: padding is written, any amount of it is accepted, and
  // the final bits must be zero.
  Base64 codec(Base64::Custom{.alphabet = alphabet, .values = values, .padding = '.'});
  // Encoding follows the alphabet and not the values: 0x41 splits into 16 and 16, so Q is written
  // although decoding skips it.
  EXPECT_EQ(codec.encode(std::string_view("A")), "QQ..");
  EXPECT_EQ(codec.decode("qqQ..")->toString(), "A");
  Base64::DecodeError error;
  // This table marks only the dot as padding, so "=" is unknown.
  EXPECT_FALSE(codec.decode("qq==", &error));
  EXPECT_EQ(error.fault, Fault::badCharacter);
  EXPECT_EQ(error.index, 2u);

  // Long text goes many characters at a time, still by this table: q is 16
  // there, not its standard 42, and Q is skipped.
  std::mt19937 rng(5);
  // 200 bytes encode to 268 characters, the last one padding.
  std::string bytes(200, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  std::string text = codec.encode(bytes);
  // Left as Q, each 16 would be skipped and lost. Now both 16 and 42 are spelled q, and both read
  // back as 16.
  std::replace(text.begin(), text.end(), 'Q', 'q');
  // The same values spelled for the standard codec: Q is 16 there, as q is in the custom table.
  std::string standard = text;
  std::replace(standard.begin(), standard.end(), 'q', 'Q');
  std::replace(standard.begin(), standard.end(), '.', '=');
  // Position 134 is two characters into a group, so the character loop must finish that group
  // before whole groups can resume.
  text.insert(text.size() / 2, "Q");
  std::optional<Bytes> decoded = codec.decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->toString(), Base64(Options::strict()).decode(standard)->toString());
  // Holds because encoded 42s come back as 16; equality would mean the standard value of q had
  // been used.
  EXPECT_NE(decoded->toString(), bytes);
}

// A fault inside a long text is found at its place, whichever way of
// decoding the text around it took.
TEST(Base64, FaultsInLongTextAreFoundWhereTheyAre) {
  std::mt19937 rng(3);
  // A multiple of three, so the 120 characters hold no padding and every position is data. With
  // AVX2 the first 96 go through the vector loop and the rest in smaller groups.
  std::string bytes(90, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  const Base64 strict(Options::strict()), lenient(Options::lenient());
  const std::string text = strict.encode(bytes);
  for (std::size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    for (char bad : {'.', '\x80', '\0', '='}) {
      std::string faulty = text;
      faulty[at] = bad;
      // Padding in place of the last character is no fault.
      if (bad == '=' && at + 1 == text.size()) continue;
      Base64::DecodeError error;
      EXPECT_FALSE(strict.decode(faulty, &error));
      // The "=" itself is accepted as padding; the data character after it is what gets refused,
      // one place further on.
      EXPECT_EQ(error.fault, bad == '=' ? Fault::dataAfterPadding : Fault::badCharacter);
      EXPECT_EQ(error.index, bad == '=' ? at + 1 : at);
    }
    std::string padded = text;
    // Inserting moves the character at this position up by one, and it becomes the data after
    // padding, even when the padding opens the text.
    padded.insert(at, "=");
    Base64::DecodeError error;
    EXPECT_FALSE(lenient.decode(padded, &error));
    EXPECT_EQ(error.fault, Fault::dataAfterPadding);
    EXPECT_EQ(error.index, at + 1);
  }
}

// Lengths around the decoder's steps (two groups, and many characters at a
// time), with and without a skipped character at every position, in every
// alphabet and padding.
TEST(Base64, DecodingWhatWasEncodedGivesTheBytesBack) {
  std::mt19937 rng(7);
  const Options optionsList[] = {Options::strict(), unpadded(Options::strict(Base64::Alphabet::webSafe)),
                                 Options::lenient(), zeroFinalBits(Options::lenient(Base64::Alphabet::webSafe))};
  for (const Options& options : optionsList) {
    const Base64 codec(options);
    // The sizes cross the thresholds of both vector loops: 28 bytes to encode and 48 characters to
    // decode.
    for (std::size_t size = 0; size < 100; ++size) {
      std::string bytes(size, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      const std::string text = codec.encode(bytes);
      std::optional<Bytes> decoded = codec.decode(text);
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(decoded->toString(), bytes) << text;
      // Strict codecs skip nothing and would refuse the newline inserted below.
      if (options.ignored.empty()) continue;
      // Runs up to and including the text's length, so the newline also lands between padding
      // characters and after the end.
      for (std::size_t at = 0; at <= text.size(); ++at) {
        std::string spaced = text;
        spaced.insert(at, "\n");
        decoded = codec.decode(spaced);
        ASSERT_TRUE(decoded) << spaced;
        EXPECT_EQ(decoded->toString(), bytes) << spaced;
      }
    }
  }
}

}  // namespace
}  // namespace platform

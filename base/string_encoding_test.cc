/*
 * Checks the string encoder against fixed vectors, against Python's codecs through an oracle, and
 * against hand-worked errors and alphabets. Two helpers turn the optional results into plain
 * strings, with "<nullopt>" standing for failure, so that one EXPECT_EQ covers both value and
 * success. Encoders are configured before they encode or decode. Those whose configuration a test
 * changes are made inside that test, since a setting stays with its encoder.
 */
#include "base/string_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/codec_oracle.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::Ref;
using Encoding = QVTx_PLWStringEncoding;

std::string encoded(const Ref<Encoding>& e, std::string_view bytes) {
  return e->encode(Bytes(bytes.data(), bytes.size())).value_or("<nullopt>");
}
// With the default null `error` only the outcome is checked; tests that care about the code pass
// their own Error.
std::string decoded(const Ref<Encoding>& e, std::string_view text, Error* error = nullptr) {
  std::optional<Bytes> b = e->decode(text, error);
  return b ? b->toString() : "<nullopt>";
}

TEST(StringEncodingTest, RFC4648Vectors) {
  struct Case {
    Ref<Encoding> encoding;
    std::vector<std::string> expected;  // for "", "f", "fo", ..., "foobar"
  };
  const Case cases[] = {
      {Encoding::rfc4648Base64StringEncoding(), {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}},
      {Encoding::rfc4648Base64WebsafeStringEncoding(), {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}},
      {Encoding::rfc4648Base32StringEncoding(),
       {"", "MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTB", "MZXW6YTBOI======"}},
      {Encoding::rfc4648Base32HexStringEncoding(),
       {"", "CO======", "CPNG====", "CPNMU===", "CPNMUOG=", "CPNMUOJ1", "CPNMUOJ1E8======"}},
      {Encoding::hexStringEncoding(), {"", "66", "666F", "666F6F", "666F6F62", "666F6F6261", "666F6F626172"}},
  };
  const std::string foobar = "foobar";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding->description());
    // n is both the prefix length and the index into `expected`, so each row needs seven entries.
    // For "f" in base 32, 8 bits need two characters, and the block of eight adds six '='.
    for (std::size_t n = 0; n <= foobar.size(); ++n) {
      EXPECT_EQ(encoded(c.encoding, foobar.substr(0, n)), c.expected[n]);
      EXPECT_EQ(decoded(c.encoding, c.expected[n]), foobar.substr(0, n));
    }
  }
  // The two base 64 alphabets part at the last two digits.
  EXPECT_EQ(encoded(Encoding::rfc4648Base64StringEncoding(), "\xfb\xff\xbf"), "+/+/");
  // The bits of FB FF BF split into 62, 63, 62, 63, so both differing digits appear twice.
  EXPECT_EQ(encoded(Encoding::rfc4648Base64WebsafeStringEncoding(), "\xfb\xff\xbf"), "-_-_");
}

TEST(StringEncodingTest, AgreesWithPythonBase64BothWays) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::string> inputs;
  // Lengths 1 to 24 meet every remainder of the 3-byte base 64 group and the 5-byte base 32 group.
  // The long ones reach the 32-byte hexadecimal blocks and leave a tail: 4099 is 128 blocks and 3
  // bytes.
  for (std::size_t n = 1; n <= 24; ++n) inputs.emplace_back(n, '\0');
  for (std::size_t n : {255, 1000, 4099}) inputs.emplace_back(n, '\0');
  for (std::string& s : inputs) {
    for (char& c : s) c = static_cast<char>(rng());
  }
  struct Codec {
    Ref<Encoding> encoding;
    const char* encodeOp;
    const char* decodeOp;
  };
  const Codec codecs[] = {
      {Encoding::hexStringEncoding(), "b16encode", "b16decode"},
      {Encoding::rfc4648Base32StringEncoding(), "b32encode", "b32decode"},
      {Encoding::rfc4648Base32HexStringEncoding(), "b32hexencode", "b32hexdecode"},
      {Encoding::rfc4648Base64StringEncoding(), "b64encode", "b64decode"},
      {Encoding::rfc4648Base64WebsafeStringEncoding(), "urlsafe_b64encode", "urlsafe_b64decode"},
  };
  testing_support::CodecOracle oracle;
  struct Request {
    // `codec` and `input` index the arrays above; the other two are the oracle's handles, good for
    // reading results after run().
    std::size_t codec, input, pythonEncoded, pythonDecoded;
  };
  std::vector<Request> requests;
  for (std::size_t c = 0; c < std::size(codecs); ++c) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Everything is queued first, so one run() serves all 135 pairs of codec and input. Our own
      // encoding is made here, because Python has to be given it to decode.
      requests.push_back({c, i, oracle.add(codecs[c].encodeOp, inputs[i]),
                          oracle.add(codecs[c].decodeOp, encoded(codecs[c].encoding, inputs[i]))});
    }
  }
  ASSERT_TRUE(oracle.run());
  for (const Request& r : requests) {
    const Codec& codec = codecs[r.codec];
    SCOPED_TRACE(std::string(codec.encodeOp) + " of " + std::to_string(inputs[r.input].size()) + " bytes");
    ASSERT_FALSE(oracle.failed(r.pythonEncoded));
    EXPECT_EQ(encoded(codec.encoding, inputs[r.input]), oracle.output(r.pythonEncoded));
    // Decodes Python's text rather than ours, so matching mistakes in our two directions cannot
    // cancel out.
    EXPECT_EQ(decoded(codec.encoding, oracle.output(r.pythonEncoded)), inputs[r.input]);
    ASSERT_FALSE(oracle.failed(r.pythonDecoded)) << "Python refused our text";
    EXPECT_EQ(oracle.output(r.pythonDecoded), inputs[r.input]);
  }
}

TEST(StringEncodingTest, PaddingIsOptionalOnInputAndSwitchableOnOutput) {
  Ref<Encoding> b64 = Encoding::rfc4648Base64StringEncoding();
  EXPECT_EQ(encoded(b64, "abc"), "YWJj");
  EXPECT_EQ(encoded(b64, "ab"), "YWI=");
  // Changing the padding rebuilds the base 64 codec inside the encoder, so the next encode already
  // follows it.
  b64->setDoPad(false);
  EXPECT_FALSE(b64->doPad());
  EXPECT_EQ(encoded(b64, "ab"), "YWI");
  // Every factory call answers a fresh encoder.
  EXPECT_TRUE(Encoding::rfc4648Base64StringEncoding()->doPad());

  b64->ignoreCharacters(" \n");
  // Each text carries the same three digits, 18 bits: two bytes and two zero bits left over.
  // Ignored characters may fall between digits, before padding or between padding characters.
  for (const char* text : {"YWI", "YWI=", "YWI===", "Y W\nI = ", "YWI= \n="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decoded(b64, text), "ab");
  }
  // Empty text is a success with no bytes, unlike the absent text that DecodingErrors refuses with
  // 1024.
  std::optional<Bytes> empty = b64->decode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(b64->encode(Bytes()), std::optional<std::string>(""));
}

TEST(StringEncodingTest, DecodingErrors) {
  Ref<Encoding> b64 = Encoding::rfc4648Base64StringEncoding();
  auto atIndex = [](std::int64_t code, std::uint64_t index) {
    return Error(QVTx_PLWStringEncodingErrorDomain, code,
                 platform::Dictionary{{QVTx_PLWStringEncodingBadCharacterIndexKey, index}});
  };
  struct Case {
    std::string text;
    Error error;
  };
  // In "YWJ=" the J is 9, 001001, whose last two bits are left over and not zero, hence 1028. The
  // last text has its first unknown byte at index 2, but a failed decode is searched for non-ASCII
  // bytes and 1024 replaces the 1026.
  const Case cases[] = {
      {"YWJ=", Error(QVTx_PLWStringEncodingErrorDomain, 1028)},
      {"YW=I", atIndex(1027, 3)},
      {"YW*I", atIndex(1026, 2)},
      {std::string("YW\0I", 4), atIndex(1026, 2)},  // the whole text counts, NUL included
      {"YWI=\n", atIndex(1026, 4)},                  // white space is not ignored unless asked
      {"YW\xc3\xa9", Error(QVTx_PLWStringEncodingErrorDomain, 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error error;
    EXPECT_EQ(decoded(b64, c.text, &error), "<nullopt>");
    EXPECT_EQ(error, c.error);
  }
  Error error;
  EXPECT_FALSE(b64->decode(std::nullopt, &error));
  EXPECT_EQ(error, Error(QVTx_PLWStringEncodingErrorDomain, 1024));
}

TEST(StringEncodingTest, HexCrockfordAndBinaryAlphabets) {
  Ref<Encoding> hex = Encoding::hexStringEncoding();
  EXPECT_EQ(encoded(hex, "\xab\xcd\xef"), "ABCDEF");
  // Six digits are too few for the vector loops, so the table decodes these, with lower case
  // coming from the synonyms.
  EXPECT_EQ(decoded(hex, "abCDeF"), "\xab\xcd\xef");
  // Long input goes many bytes at a time, still in the encoding's own alphabet.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  // The reversed alphabet shows that encoding looks digits up instead of computing them: byte 1F
  // must give "e0". The 256 bytes are exactly eight 32-byte blocks.
  const std::string text = encoded(Encoding::stringEncodingWithString("fedcba9876543210"), bytes);
  ASSERT_EQ(text.size(), 512u);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(text.substr(2 * b, 2), std::string({"fedcba9876543210"[b >> 4], "fedcba9876543210"[b & 15]})) << b;
  }

  Ref<Encoding> crockford = Encoding::crockfordBase32StringEncoding();
  EXPECT_FALSE(crockford->doPad());
  // 0x66 is 01100 110, filled with zeros to 01100 11000: digits 12 and 24, C and R.
  EXPECT_EQ(encoded(crockford, "f"), "CR");  // no padding
  // 0 and 1 look-alikes, and lower case, all decode.
  const std::string zeroOne = decoded(crockford, "01ABCDEFGHJKMNPQRSTVWXYZ");
  // Each spelling has 24 characters, 120 bits, so it fills 15 bytes exactly and leaves no bits
  // over.
  for (const char* text : {"oiabcdefghjkmnpqrstvwxyz", "OIABCDEFGHJKMNPQRSTVWXYZ", "0lABCDEFGHJKMNPQRSTVWXYZ",
                           "OLabcdefghjkmnpqrstvwxyz"}) {
    EXPECT_EQ(decoded(crockford, text), zeroOne) << text;
  }
  Error error;
  EXPECT_FALSE(crockford->decode("U0", &error));  // U is left out of the alphabet
  EXPECT_EQ(error.code(), 1026);

  Ref<Encoding> binary = Encoding::binaryStringEncoding();
  EXPECT_EQ(encoded(binary, "\xa5\x01"), "1010010100000001");
  EXPECT_EQ(decoded(binary, "1010010100000001"), "\xa5\x01");
}

// Long hexadecimal text takes a path of its own through runs of digits: a
// fault, a skipped character or a digit the table was told to read otherwise
// must be seen wherever it falls in such a run.
TEST(StringEncodingTest, LongHexTextDecodesAsTheTableSaysAtEveryPosition) {
  // The 106 digits pass through every stage: 96 in vector blocks, then 10 through the table as
  // four, four and two.
  const std::string text =
      "0123456789abcdefABCDEF0123456789aBcDeF01230123456789abcdefABCDEF0123456789aBcDeF0123FEDCBA9876543210FEDCBA";
  const std::string bytes = decoded(Encoding::hexStringEncoding(), text);
  ASSERT_EQ(bytes.size(), text.size() / 2);
  Ref<Encoding> skipsDashes = Encoding::hexStringEncoding();
  // The dash leaves every digit its plain value, so this encoder keeps the vector path and must
  // stop it at the dash.
  skipsDashes->ignoreCharacters("-");
  // Its lower-case e (four times in the text) is skipped, its upper-case E is a digit.
  Ref<Encoding> skipsE = Encoding::hexStringEncoding();
  // Overwriting the entry for e means the digits are no longer all plain, which turns the vector
  // path off. Otherwise e would still be read as 14.
  skipsE->ignoreCharacters("e");
  const std::string withoutE = decoded(skipsE, text);
  // Four skipped digits are two bytes fewer: 51 instead of 53.
  ASSERT_EQ(withoutE.size(), text.size() / 2 - 2);
  for (std::size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    Error error;
    std::string bad = text;
    bad[at] = 'g';
    EXPECT_EQ(decoded(Encoding::hexStringEncoding(), bad, &error), "<nullopt>");
    EXPECT_EQ(error.code(), 1026);
    EXPECT_EQ(error.userInfo().at(QVTx_PLWStringEncodingBadCharacterIndexKey).description(), std::to_string(at));
    // Replaces the 'g' at the same position; a non-ASCII byte is reported as 1024, without an
    // index.
    bad[at] = '\xc3';
    EXPECT_EQ(decoded(Encoding::hexStringEncoding(), bad, &error), "<nullopt>");
    EXPECT_EQ(error.code(), 1024);

    std::string dashed = text;
    // At an odd position the dash splits a pair, so the decoder has to hold four bits across it
    // before whole pairs can resume.
    dashed.insert(at, "-");
    EXPECT_EQ(decoded(skipsDashes, dashed), bytes);
    std::string withE = text;
    withE.insert(at, "e");
    EXPECT_EQ(decoded(skipsE, withE), withoutE);
  }
}

TEST(StringEncodingTest, AlphabetLengthFixesBitsAndPaddingBlock) {
  std::string alphabet128;
  // Takes in every ASCII character, '=' included. Setting '=' as padding would overwrite its digit
  // entry, which is why this alphabet's case has block 0.
  for (int c = 0; c < 128; ++c) alphabet128 += static_cast<char>(c);
  const std::string alphabet4 = "ACGT", alphabet8 = "01234567";
  struct Case {
    std::string alphabet;
    int bitsPerChar;
    std::size_t block;  // 0: every character is a digit, so no padding
  };
  // The block is lcm(8, bits) / bits: 3 bits per character give 24 / 3 = 8.
  const Case cases[] = {{alphabet4, 2, 4}, {alphabet8, 3, 8}, {"0123456789abcdef", 4, 2}, {alphabet128, 7, 0}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    Ref<Encoding> e = Encoding::stringEncodingWithString(c.alphabet);
    ASSERT_TRUE(e) << c.alphabet.size();
    if (c.block) {
      e->setPaddingChar('=');
      e->setDoPad(true);
    }
    // Nine bytes go past a whole group for every width here, the longest being 7 bytes for 7-bit
    // characters.
    for (std::size_t n = 1; n <= 9; ++n) {
      SCOPED_TRACE(std::to_string(c.alphabet.size()) + " " + std::to_string(n));
      std::string in(n, '\0');
      for (char& ch : in) ch = static_cast<char>(rng());
      const std::string text = encoded(e, in);
      if (c.block) {
        EXPECT_EQ(text.size() % c.block, 0u);
      } else {
        // Without padding the length is the bit count rounded up: 9 bytes are 72 bits, so 11
        // characters of 7 bits.
        EXPECT_EQ(text.size(), (n * 8 + c.bitsPerChar - 1) / c.bitsPerChar);
      }
      EXPECT_EQ(decoded(e, text), in);
    }
  }
  EXPECT_EQ(encoded(Encoding::stringEncodingWithString(alphabet4), "\x1b"), "ACGT");
  // The last two bits get a zero on the right: 111 111 110.
  EXPECT_EQ(encoded(Encoding::stringEncodingWithString(alphabet8), "\xff"), "776");

  // One case for each rule: too short, not a power of two, too long, a repeated character, not
  // ASCII. The last is four bytes long, so its length passes; the literal is split because the hex
  // escape would otherwise take in the 1.
  for (const std::string& bad : {std::string("0"), std::string("012"), std::string(256, 'a'), std::string("0120"),
                                std::string("0\xc3\xa9") + "1"}) {
    EXPECT_FALSE(Encoding::stringEncodingWithString(bad)) << bad.size();
  }
  EXPECT_EQ(Encoding::stringEncodingWithString("ABCD")->description(), "<Base4 StringEncoder: <41424344>>");
}

TEST(StringEncodingTest, StringFormsCheckUTF8) {
  Ref<Encoding> b64 = Encoding::rfc4648Base64StringEncoding();
  EXPECT_EQ(b64->encodeString("é"), std::optional<std::string>("w6k="));
  EXPECT_EQ(b64->stringByDecoding("w6k="), std::optional<std::string>("é"));

  // Starts with a recognisable value, so the test can tell an error left alone from one that was
  // set.
  Error error("untouched", 1);
  EXPECT_FALSE(b64->stringByDecoding("/w==", &error));  // the byte FF is not UTF-8: no error
  EXPECT_EQ(error, Error("untouched", 1));
  EXPECT_FALSE(b64->encodeString("\xff", &error));
  EXPECT_EQ(error, Error(QVTx_PLWStringEncodingErrorDomain, 1025));

  b64->setPaddingChar('\xff');  // a padding character that cannot be ASCII text
  // Two bytes need one padding character, which triggers the refusal; three bytes would need none
  // and not meet that check.
  EXPECT_FALSE(b64->encode(Bytes::fromString("ab"), &error));
  EXPECT_EQ(error, Error(QVTx_PLWStringEncodingErrorDomain, 1024));
}

}  // namespace

/*
 * Compares digests and HMACs with fixed vectors, with each other and with the openssl command-line
 * tool. One-shot and incremental calls get the same input and must agree, which covers both ways
 * into the code. The tool comparison needs openssl to be runnable on the test machine.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include "platform/file_manager.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

TEST(Digest, KnownVectorsOfEveryAlgorithm) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string input;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexString(digest(c.algorithm, c.input.data(), c.input.size())), c.hex) << c.input;
    // Two hex digits stand for one byte, so MD5's 32 characters must match a length of 16.
    EXPECT_EQ(digestLength(c.algorithm) * 2, std::string(c.hex).size());
  }
  // 0x0a shows that a leading zero digit survives, and the letters show the upper-case table is
  // used.
  EXPECT_EQ(hexString(Bytes::fromString("\x0a\xff"), true), "0AFF");
}

TEST(Digest, PiecesHashAsTheirConcatenationAndAgreeWithTheOpensslTool) {
  testing_support::ScopedTempDir dir;
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. The 70000-byte
  // piece spans many hash blocks, and its neighbours leave block boundaries inside pieces.
  std::string pieces[] = {"first", std::string("\0\x01", 2), std::string(70000, 'z'), "KRVPAccountMarkHash"};
  std::string all;
  Digest d(DigestAlgorithm::SHA256);
  for (const std::string& p : pieces) {
    d.update(p);
    all += p;
  }
  Bytes incremental = d.finish();
  EXPECT_EQ(incremental, sha256(Bytes::fromString(all)));

  ASSERT_TRUE(writeFileAtomically(dir.file("in"), Bytes::fromString(all), 0600));
  for (const char* algorithm : {"md5", "sha1", "sha256"}) {
    // With -r the tool prints the digest first, then a space and the file name, so the text before
    // the first space is the hex.
    std::string tool = testing_support::runCommand(std::string("openssl dgst -") + algorithm + " -r " + dir.file("in"));
    // Only "md5" has 'd' at index 1; index 3 then tells "sha1" from "sha256".
    DigestAlgorithm a = algorithm[1] == 'd' ? DigestAlgorithm::MD5
                        : algorithm[3] == '1' ? DigestAlgorithm::SHA1
                                              : DigestAlgorithm::SHA256;
    EXPECT_EQ(tool.substr(0, tool.find(' ')), hexString(digest(a, all.data(), all.size()))) << algorithm;
  }
}

TEST(Hmac, RFC2202VectorsAndPiecesAgree) {
  // The 80-byte key exceeds SHA-1's 64-byte block, so HMAC hashes it down first. The last case has
  // neither key nor data and exercises the substitute pointer for an empty key.
  struct Case {
    Bytes key;
    std::string data;
    const char* hex;
  } cases[] = {
      {Bytes::fromString(std::string(20, '\x0b')), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes::fromString("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes::fromString(std::string(80, '\xaa')), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(), "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexString(hmacSHA1(c.key, Bytes::fromString(c.data))), c.hex) << c.data;
    Hmac h(DigestAlgorithm::SHA1, c.key);
    // One byte per update is the finest split possible. For the empty message the loop does not
    // run, so finish must work without an earlier update.
    for (char ch : c.data) h.update(&ch, 1);
    EXPECT_EQ(hexString(h.finish()), c.hex) << c.data;
  }
  // RFC 4231 case 2 for SHA-256.
  EXPECT_EQ(hexString(hmac(DigestAlgorithm::SHA256, Bytes::fromString("Jefe"),
                           Bytes::fromString("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace platform

/*
 * Tests the compression helpers against independent references. Compressed output is compared byte
 * for byte with streams from a codec oracle, and those streams are inflated back; the gzip command
 * supplies further input, including two members joined together. The remaining tests pin down the
 * failure contract: which inputs leave the caller's error alone, and which codes and details
 * broken streams store. Fixed seeds make the generated inputs repeatable.
 */
#include "base/zlib_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/codec_oracle.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bytes;
using platform::Error;

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on each platform.
// Such data hardly compresses, which exercises output about as large as the input.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Compressible but not trivially so: words drawn at random.
std::string randomText(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"tile ", "road ", "label ", "zoom ", "vector ", "\n", "42 ", "é "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 8];
  // Cuts the last word to reach exactly n bytes, possibly in the middle of a multi-byte character;
  // the codecs work on bytes, so this does not matter.
  s.resize(n);
  return s;
}

// A failed call becomes visible text in a mismatch instead of a dereference of an empty optional.
std::string str(const std::optional<Bytes>& b) { return b ? b->toString() : "<nullopt>"; }

// A recognisable starting value: an error still equal to it after a call was not written to.
const Error kUntouched("untouched", 7);

TEST(ZlibDataTest, CompressesByteForByteLikePythonAtEveryLevelAndMode) {
  // The sizes run from a single byte to 150,000 bytes, which needs many output steps to inflate
  // because the first step is 1 KiB.
  const std::vector<std::string> inputs = {"a", randomText(1024, 1), randomText(150000, 2), randomBytes(5000, 3)};
  // Our level, and the level Python must be given for the same output.
  const std::vector<std::pair<int, int>> levels = {{-1, -1}, {0, 1}, {-7, 1}, {5, 5}, {9, 9}, {12, 9}};
  // The last three fields are the oracle's handles for the expected streams, which are read once
  // run() has succeeded.
  struct Case {
    std::size_t input;
    int level;
    std::size_t gzip, zlib, raw;
  };
  testing_support::CodecOracle oracle;
  std::vector<Case> cases;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (auto [ours, python] : levels) {
      cases.push_back({i, ours, oracle.add("gzip", inputs[i], python), oracle.add("zlib", inputs[i], python),
                       oracle.add("raw", inputs[i], python)});
    }
  }
  ASSERT_TRUE(oracle.run());

  for (const Case& c : cases) {
    SCOPED_TRACE("input " + std::to_string(c.input) + " level " + std::to_string(c.level));
    const std::string& in = inputs[c.input];
    std::string gz = str(QVTx_plw_dataByGzippingBytes(in.data(), in.size(), c.level));
    std::string expected = oracle.output(c.gzip);
    // The tenth byte is accessed below, so a shorter result must stop the test here; the size
    // comparison then guarantees the same for the expected stream.
    ASSERT_GT(gz.size(), 10u);
    ASSERT_EQ(expected.size(), gz.size());
    expected[9] = gz[9];  // the header's OS byte names the writer's system
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gz, expected);
    EXPECT_EQ(str(QVTx_plw_dataByDeflatingData(Bytes::fromString(in), c.level)), oracle.output(c.zlib));
    EXPECT_EQ(str(QVTx_plw_dataByRawDeflatingData(Bytes::fromString(in), c.level)), oracle.output(c.raw));

    // And back: both inflate families read what the reference wrote.
    EXPECT_EQ(str(QVTx_plw_dataByInflatingData(Bytes::fromString(oracle.output(c.gzip)))), in);
    EXPECT_EQ(str(QVTx_plw_dataByInflatingData(Bytes::fromString(oracle.output(c.zlib)))), in);
    EXPECT_EQ(str(QVTx_plw_dataByRawInflatingData(Bytes::fromString(oracle.output(c.raw)))), in);
  }
  // The forms without a level use zlib's default.
  const std::string& in = inputs[2];
  // Each input has six level entries, so index 2 * 6 + 0 = 12 is the 150,000-byte text at level
  // -1, zlib's default.
  EXPECT_EQ(str(QVTx_plw_dataByDeflatingBytes(in.data(), in.size())), oracle.output(cases[12].zlib));
  EXPECT_EQ(str(QVTx_plw_dataByRawDeflatingBytes(in.data(), in.size())), oracle.output(cases[12].raw));
  std::string gz = str(QVTx_plw_dataByGzippingData(Bytes::fromString(in))), expected = oracle.output(cases[12].gzip);
  ASSERT_EQ(gz.size(), expected.size());
  expected[9] = gz[9];
  EXPECT_EQ(gz, expected);
}

TEST(ZlibDataTest, InflatesGzipCommandOutputAndReportsConcatenatedMembers) {
  testing_support::ScopedTempDir dir;
  const std::string first = randomText(70000, 4), second = "second member\n";
  // The temporary streams close at the end of their statements, so the files are complete before
  // gzip reads them.
  std::ofstream(dir.file("a"), std::ios::binary) << first;
  std::ofstream(dir.file("b"), std::ios::binary) << second;
  std::ofstream(dir.file("empty"), std::ios::binary).flush();
  int status = -1;
  // -n keeps the file name and time out of the header.
  const std::string a = testing_support::runCommand("gzip -c -n '" + dir.file("a") + "'", &status);
  ASSERT_EQ(status, 0);
  const std::string b = testing_support::runCommand("gzip -c -n -9 '" + dir.file("b") + "'", &status);
  ASSERT_EQ(status, 0);
  const std::string empty = testing_support::runCommand("gzip -c -n '" + dir.file("empty") + "'", &status);
  ASSERT_EQ(status, 0);

  Error error = kUntouched;
  EXPECT_EQ(str(QVTx_plw_dataByInflatingBytes(a.data(), a.size(), &error)), first);
  std::optional<Bytes> none = QVTx_plw_dataByInflatingData(Bytes::fromString(empty), &error);
  // An empty file still gzips to a non-empty stream, so the answer is a present but empty buffer,
  // not the nullopt given for empty input.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(error, kUntouched);

  const std::string both = a + b;
  // The first member decodes completely, yet its text is not returned; the whole second member is
  // reported as left over.
  EXPECT_FALSE(QVTx_plw_dataByInflatingBytes(both.data(), both.size(), &error));
  EXPECT_EQ(error.domain(), QVTx_PLWNSDataZlibErrorDomain);
  EXPECT_EQ(error.code(), 1026);
  EXPECT_EQ(error.userInfo(), (platform::Dictionary{{QVTx_PLWNSDataZlibRemainingBytesKey, b.size()}}));
}

TEST(ZlibDataTest, EmptyOrAbsentInputIsASilentNullopt) {
  const char byte = 'x';
  Error error = kUntouched;
  EXPECT_FALSE(QVTx_plw_dataByGzippingBytes(nullptr, 10, &error));
  EXPECT_FALSE(QVTx_plw_dataByGzippingBytes(&byte, 0, 9, &error));
  EXPECT_FALSE(QVTx_plw_dataByDeflatingData(Bytes(), &error));
  EXPECT_FALSE(QVTx_plw_dataByRawDeflatingData(Bytes(), 3, &error));
  EXPECT_FALSE(QVTx_plw_dataByInflatingBytes(nullptr, 4, &error));
  EXPECT_FALSE(QVTx_plw_dataByRawInflatingData(Bytes(), &error));
  // zlib's counters are 32-bit: the length is refused before any byte is read.
  EXPECT_FALSE(QVTx_plw_dataByInflatingBytes(&byte, 0x100000000ull, &error));
  EXPECT_EQ(error, kUntouched);

  // The length is 4,294,967,296, one more than the limit. Compression reports it as 1024, while
  // inflation above stays silent.
  EXPECT_FALSE(QVTx_plw_dataByDeflatingBytes(&byte, 0x100000000ull, &error));
  EXPECT_EQ(error, Error(QVTx_PLWNSDataZlibErrorDomain, 1024));
}

TEST(ZlibDataTest, BrokenStreamsReportZlibsResult) {
  const std::string text = randomText(4000, 5);
  const std::string gz = str(QVTx_plw_dataByGzippingData(Bytes::fromString(text)));
  const std::string raw = str(QVTx_plw_dataByRawDeflatingData(Bytes::fromString(text)));
  struct Case {
    const char* name;
    std::string input;
    bool rawInflate;
    int zlibResult;
  };
  // -3 is Z_DATA_ERROR and -5 is Z_BUF_ERROR, the result when input runs out before the stream
  // ends. Losing 3 bytes of the 8-byte gzip trailer is enough for -5 although the text itself is
  // complete. The raw inflater rejects gzip at its first byte: 0x1f has the block type bits 11,
  // which deflate does not allow.
  const Case cases[] = {
      {"no gzip or zlib header", "plain text, not compressed", false, -3},
      {"truncated gzip", gz.substr(0, gz.size() / 2), false, -5},
      {"gzip trailer cut off", gz.substr(0, gz.size() - 3), false, -5},
      {"raw stream to the detecting inflater", raw, false, -3},
      {"gzip stream to the raw inflater", gz, true, -3},
      {"truncated raw", raw.substr(0, raw.size() - 10), true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new error for each case keeps details of the previous failure from satisfying the checks.
    Error error;
    std::optional<Bytes> out = c.rawInflate ? QVTx_plw_dataByRawInflatingData(Bytes::fromString(c.input), &error)
                                            : QVTx_plw_dataByInflatingData(Bytes::fromString(c.input), &error);
    EXPECT_FALSE(out);
    EXPECT_EQ(error.domain(), QVTx_PLWNSDataZlibErrorDomain);
    EXPECT_EQ(error.code(), 1025);
    EXPECT_EQ(platform::Value(error.userInfo())[QVTx_PLWNSDataZlibErrorKey], platform::Value(c.zlibResult));
    // A data error carries zlib's explanation; a short stream has none to give.
    EXPECT_EQ(error.userInfo().count(platform::kLocalizedDescriptionKey), c.zlibResult == -3 ? 1u : 0u);
  }
}

}  // namespace

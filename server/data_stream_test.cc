/*
 * The tests pin down, byte for byte, the format that JavaDataOutput appends to its buffer and that
 * JavaDataInput decodes again. Most build an expected byte vector by hand, compare it with the
 * written buffer, then read the bytes back and check both the values and how many bytes were
 * consumed. The read position belongs to the provider, so a test can mix calls on the provider and
 * on the input that wraps it, and both move through the same stream. Failure tests check the
 * exception or error, and also what must stay unchanged: the read position, the output buffer or
 * the file on disk.
 */
#include "server/data_stream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/file_manager.h"
#include "platform/url.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"

namespace qvtcore::utils {
namespace {

using ByteVector = std::vector<std::uint8_t>;

using testing_support::ConsoleCapture;

// Makes a copy, so a snapshot taken before a failing write can still be compared with the buffer
// afterwards.
ByteVector bytesOf(const JavaDataOutput& out) { return {out.buffer().begin(), out.buffer().end()}; }

// The first vector is taken by value, so the caller's own copy is not extended.
ByteVector concat(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Varints and zigzag integers

TEST(JavaDataStreamVarint, WritesTheValuesThirtyTwoBitsInOneToFiveBytes) {
  // Each byte carries seven bits, lowest group first, and its high bit says that another byte
  // follows. 0x80 has seven zero bits and then a 1, giving 80 01. Four bytes hold 28 bits, so the
  // fifth holds the remaining four: 07 for INT_MAX and 0F for -1. The values sit on both sides of
  // each change in length.
  const struct {
    int value;
    ByteVector bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {0x7F, {0x7F}},
      {0x80, {0x80, 0x01}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x80, 0x80, 0x01}},
      {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x200000, {0x80, 0x80, 0x80, 0x01}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x10000000, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {INT_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {INT_MIN, {0x80, 0x80, 0x80, 0x80, 0x08}},
  };
  for (const auto& c : cases) {
    JavaDataOutput out;
    out.WriteVarInt32(c.value);
    EXPECT_EQ(bytesOf(out), c.bytes) << c.value;

    // Decodes the expected bytes rather than the written ones, so the reader is checked
    // independently of the writer.
    PtrDataInputProvider provider(c.bytes.data(), c.bytes.size());
    JavaDataInput in(&provider);
    EXPECT_EQ(in.ParseVarInt32(), c.value);
    // Being at the end shows that the reader took the whole varint and did not stop early.
    EXPECT_TRUE(provider.IsAtEnd());
  }
}

TEST(JavaDataStreamVarint, ReadsOnlyFourBitsFromTheFifthByteAndDiscardsLongerForms) {
  // In the first row the fifth byte is 7F, but only its low four bits fit above bit 27, giving
  // F0000000. Bytes past the fifth add nothing to the value, yet they must be consumed up to the
  // one with a clear high bit, or the next read would start in the middle of a number. In the last
  // row 96 01 is 22 + 128 = 150, and 55 stays unread.
  const struct {
    ByteVector bytes;
    std::uint32_t value;
    std::size_t consumed;
  } cases[] = {
      {{0x80, 0x80, 0x80, 0x80, 0x7F}, 0xF0000000u, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x80, 0x01}, 0xFFFFFFFFu, 7},
      // A negative number written as a 64-bit varint: ten bytes.
      {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0xFFFFFFFEu, 10},
      {{0x96, 0x01, 0x55}, 150, 2},
  };
  for (const auto& c : cases) {
    PtrDataInputProvider provider(c.bytes.data(), c.bytes.size());
    JavaDataInput in(&provider);
    // The cast lets patterns above INT_MAX be compared as written, without a signed conversion.
    EXPECT_EQ(static_cast<std::uint32_t>(in.ParseVarInt32()), c.value);
    EXPECT_EQ(provider.BytesConsumed(), c.consumed);
  }
}

TEST(JavaDataStreamVarint, ZigZagMapsSignedValuesToSmallUnsignedOnes) {
  // Zigzag doubles a non-negative n and turns a negative n into -2n - 1, so small magnitudes of
  // either sign stay short. -64 becomes 127 and fits in one byte, while 64 becomes 128 and needs
  // two. INT_MIN becomes FFFFFFFF, the largest unsigned value, so no input overflows.
  const struct {
    int value;
    ByteVector bytes;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {INT_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {INT_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    JavaDataOutput out;
    out.WriteZigZag32(c.value);
    EXPECT_EQ(bytesOf(out), c.bytes) << c.value;
    PtrDataInputProvider provider(c.bytes.data(), c.bytes.size());
    JavaDataInput in(&provider);
    EXPECT_EQ(in.ParseZigZag32(), c.value);
  }
}

TEST(JavaDataStreamVarint, AnUnfinishedVarintRunsOutOfData) {
  ConsoleCapture console;
  // The high bit is set in all six bytes, so the varint never ends. It is read byte by byte and
  // the bytes already taken are not given back, which is why the position finishes at the end.
  // Fixed-width reads that fail leave the position alone.
  const ByteVector bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  PtrDataInputProvider provider(bytes.data(), bytes.size());
  JavaDataInput in(&provider);
  EXPECT_THROW(in.ParseVarInt32(), DataInputProvider::NotEnoughDataException);
  EXPECT_EQ(provider.BytesConsumed(), bytes.size());
}

// ---------------------------------------------------------------------------
// Fixed-width values, raw bytes and counted arrays

TEST(JavaDataStreamValues, RoundTripsAMixedRecordAndKeepsCount) {
  // One value of each fixed-width kind, with negative numbers and distinct bytes so that a wrong
  // byte order or a lost sign shows up.
  JavaDataOutput out(64);
  out.WriteBoolean(true);
  out.WriteByte(-2);
  out.WriteChar(0xFEDC);
  out.WriteShort(-2);
  out.WriteInt(-0x789ABCDF);
  out.WriteLong(0x0102030405060708LL);
  out.WriteFloat(1.5f);
  out.WriteDouble(-0.25);
  out.WriteData(platform::Bytes::fromString("xyz"));
  // A null pointer with a zero length is accepted and adds nothing, so the expected bytes stop at
  // the z.
  out.WriteBytes(nullptr, 0);
  // Multi-byte values go out highest byte first. -0x789ABCDF is 87654321 in two's complement, 1.5f
  // is 3FC00000 and -0.25 is BFD0 followed by six zero bytes. The three raw bytes at the end carry
  // no count.
  const ByteVector expected = {
      0x01, 0xFE, 0xFE, 0xDC, 0xFF, 0xFE, 0x87, 0x65, 0x43, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x08, 0x3F, 0xC0, 0x00, 0x00, 0xBF, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'x',  'y', 'z'};
  ASSERT_EQ(bytesOf(out), expected);
  EXPECT_EQ(out.data(), platform::Bytes(expected));

  // Kept in a local for the whole read, so the bytes outlast the provider that reads them.
  platform::Bytes kept = out.data();
  PtrDataInputProvider source(kept);
  JavaDataInput in(&source);
  EXPECT_EQ(source.ReadUnsignedByte(), 1);
  // The provider hands out single bytes unsigned. FE arrives as 254 and becomes -2 only through
  // the cast.
  EXPECT_EQ(static_cast<signed char>(source.ReadUnsignedByte()), -2);
  EXPECT_EQ(in.ReadUnsignedShort(), 0xFEDC);
  EXPECT_EQ(in.ReadShort(), -2);
  EXPECT_EQ(in.ReadInt(), -0x789ABCDF);
  EXPECT_EQ(in.ReadLong(), 0x0102030405060708LL);
  EXPECT_EQ(in.ReadFloat(), 1.5f);
  EXPECT_EQ(in.ReadDouble(), -0.25);
  // The fixed-width part is 1 + 1 + 2 + 2 + 4 + 8 + 4 + 8 = 30 bytes.
  EXPECT_EQ(source.BytesConsumed(), 30u);
  EXPECT_EQ(in.ReadDataOfLength(2), platform::Bytes::fromString("xy"));
  source.SkipBytes(1);
  EXPECT_TRUE(source.IsAtEnd());
  // Reading zero bytes at the end of the data gives an empty result and does not throw.
  EXPECT_EQ(in.ReadDataOfLength(0), platform::Bytes());
}

TEST(JavaDataStreamValues, ProviderReadsKeepStreamOrderAndHandOutBytesInPlace) {
  const ByteVector bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
  PtrDataInputProvider provider(bytes.data(), bytes.size());
  // Despite its name, this call does not convert to host order: the result holds the two bytes
  // just as they lie in the stream. Comparing memory instead of a number keeps the check
  // independent of the host. Turning the bytes into a host value is left to JavaDataInput, whose
  // ReadUnsignedShort does return the converted number.
  const std::uint16_t raw = provider.ReadBEUnsignedShort();
  EXPECT_EQ(std::memcmp(&raw, bytes.data(), 2), 0);
  const void* seen = nullptr;
  provider.ReadBytesRaw(2, [&](const void* p) {
    seen = p;
    // The position moves only after the consumer returns: it is still 2 in here and 4 after the
    // call.
    EXPECT_EQ(provider.BytesConsumed(), 2u);
  });
  // The consumer gets a pointer into the caller's own array, not into a copy.
  EXPECT_EQ(seen, bytes.data() + 2);
  EXPECT_EQ(provider.BytesConsumed(), 4u);
  EXPECT_FALSE(provider.IsAtEnd());
}

TEST(JavaDataStreamValues, ReadsCountedArraysAndFillsCallersArrays) {
  JavaDataOutput out;
  // A counted array is a varint count followed by big-endian elements. The third array is just a
  // count of zero. The last two shorts have no count, because they are read by the overload that
  // is told how many to expect.
  out.WriteVarInt32(3);
  for (short v : {short(1), short(-2), short(0x1234)}) out.WriteShort(v);
  out.WriteVarInt32(0);
  out.WriteVarInt32(2);
  out.WriteInt(-1);
  out.WriteInt(0x01020304);
  out.WriteShort(-3);
  out.WriteShort(7);
  platform::Bytes kept = out.data();
  PtrDataInputProvider source(kept);
  JavaDataInput in(&source);
  EXPECT_EQ(in.ReadShorts(), (std::vector<std::int16_t>{1, -2, 0x1234}));
  EXPECT_TRUE(in.ReadShorts().empty());
  EXPECT_EQ(in.ReadUnsignedInts(), (std::vector<std::uint32_t>{0xFFFFFFFFu, 0x01020304u}));
  short pair[2] = {};
  // This overload reads no count from the stream and fills exactly the number of elements it is
  // given.
  in.ReadShorts(pair, 2);
  EXPECT_EQ(pair[0], -3);
  EXPECT_EQ(pair[1], 7);
  EXPECT_TRUE(source.IsAtEnd());
}

// A count or length read from the input never sizes a buffer before the bytes
// are known to be there: these would otherwise ask for gigabytes.
TEST(JavaDataStreamValues, CountsPastTheDataRaiseWithoutAllocating) {
  ConsoleCapture console;
  // These five-byte counts decode to -1 and to INT_MAX, and only two bytes of data follow each.
  const ByteVector negativeCount = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x01};
  const ByteVector hugeCount = {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x01};
  for (const ByteVector* bytes : {&negativeCount, &hugeCount}) {
    {
      PtrDataInputProvider provider(bytes->data(), bytes->size());
      JavaDataInput in(&provider);
      EXPECT_THROW(in.ReadShorts(), DataInputProvider::NotEnoughDataException);
      // The count itself has been consumed when the check fails, but none of the elements.
      EXPECT_EQ(provider.BytesConsumed(), 5u);
    }
    {
      PtrDataInputProvider provider(bytes->data(), bytes->size());
      JavaDataInput in(&provider);
      EXPECT_THROW(in.ReadUnsignedInts(), DataInputProvider::NotEnoughDataException);
    }
  }
  const ByteVector two = {1, 2};
  PtrDataInputProvider provider(two.data(), two.size());
  JavaDataInput in(&provider);
  // The length comes from the caller here, not from the stream, so the failed read leaves the
  // position at zero.
  EXPECT_THROW(in.ReadDataOfLength(SIZE_MAX / 2), DataInputProvider::NotEnoughDataException);
  EXPECT_EQ(provider.BytesConsumed(), 0u);
}

TEST(JavaDataStreamValues, ShortDataLogsThrowsAndConsumesNothing) {
  const ByteVector three = {0xAA, 0xBB, 0xCC};
  // One byte is skipped before each read, so two are left and every case asks for more than that.
  // The line gives the needed and remaining bytes for the whole request: two shorts report 4
  // bytes, which shows that the array is checked as a unit and not element by element.
  const struct {
    const char* name;
    std::function<void(JavaDataInput&, DataInputProvider&)> read;
    const char* line;
  } cases[] = {
      {"ReadBytes", [](JavaDataInput&, DataInputProvider& p) { char d[3]; p.ReadBytes(d, 3); },
       "Needed 3 bytes, only 2 left"},
      {"ReadInt", [](JavaDataInput& in, DataInputProvider&) { in.ReadInt(); }, "Needed 4 bytes, only 2 left"},
      {"ReadDouble", [](JavaDataInput& in, DataInputProvider&) { in.ReadDouble(); }, "Needed 8 bytes, only 2 left"},
      {"SkipBytes", [](JavaDataInput&, DataInputProvider& p) { p.SkipBytes(5); }, "Needed 5 bytes, only 2 left"},
      {"ReadBytesRaw",
       [](JavaDataInput&, DataInputProvider& p) { p.ReadBytesRaw(3, [](const void*) { FAIL() << "consumer ran"; }); },
       "Needed 3 bytes, only 2 left"},
      {"ReadShorts", [](JavaDataInput& in, DataInputProvider&) { short s[2]; in.ReadShorts(s, 2); },
       "Needed 4 bytes, only 2 left"},
  };
  for (const auto& c : cases) {
    ConsoleCapture console;
    PtrDataInputProvider provider(three.data(), three.size());
    JavaDataInput in(&provider);
    provider.SkipBytes(1);
    try {
      c.read(in, provider);
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const DataInputProvider::NotEnoughDataException& e) {
      // The exception text is fixed. The numbers go only to the console line.
      EXPECT_STREQ(e.what(), "DataInputProviderNotEnoughDataException");
    }
    // Still 1, the byte skipped above, so the failed read took nothing.
    EXPECT_EQ(provider.BytesConsumed(), 1u) << c.name;
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.line}) << c.name;
    // The bytes BB CC come back in stream order, which reads as 0xCCBB on a little-endian host.
    EXPECT_EQ(provider.ReadBEUnsignedShort(), 0xCCBB) << c.name;  // still readable after the failure
  }
  // A null pointer is allowed when the length is zero, and such a provider starts at its end.
  PtrDataInputProvider empty(nullptr, 0);
  EXPECT_TRUE(empty.IsAtEnd());
}

// Reads through the virtual interface only: JavaDataInput reads a memory
// provider directly, and must read any other the same way.
class ForwardingProvider : public DataInputProvider {
 public:
  explicit ForwardingProvider(const platform::Bytes& bytes) : inner_(bytes) {}
  bool IsAtEnd() const override { return inner_.IsAtEnd(); }
  // Every call goes to the same inner provider, so the position that the reads move is the one
  // that BytesConsumed and IsAtEnd report.
  std::uint8_t ReadUnsignedByte() override { return inner_.ReadUnsignedByte(); }
  std::uint16_t ReadBEUnsignedShort() override { return inner_.ReadBEUnsignedShort(); }
  std::uint32_t ReadBEInt() override { return inner_.ReadBEInt(); }
  std::uint64_t ReadBELong() override { return inner_.ReadBELong(); }
  void ReadBytes(void* destination, std::size_t count) override { inner_.ReadBytes(destination, count); }
  void ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) override {
    inner_.ReadBytesRaw(count, std::move(consumer));
  }
  void SkipBytes(std::size_t count) override { inner_.SkipBytes(count); }
  std::size_t BytesConsumed() const override { return inner_.BytesConsumed(); }

 private:
  PtrDataInputProvider inner_;
};

// Output grown from nothing, copied and moved keeps every byte; both kinds of
// provider read it back alike, up to the short read at the end.
TEST(JavaDataStreamValues, GrownCopiedAndMovedOutputReadsBackThroughEitherProvider) {
  JavaDataOutput grown;
  for (int i = 0; i < 300; ++i) {
    grown.WriteInt(i * 7919);
    grown.WriteVarInt32(i * 97);
    // Every third name has accented letters, so the loop covers strings that are plain ASCII and
    // strings that are not.
    grown.WriteUTF(i % 3 ? "name-" + std::to_string(i) : "\xC3\xA9t\xC3\xA9-" + std::to_string(i));
    // This count and the two shorts after it form one array, which is read back below with a
    // single ReadShorts call.
    grown.WriteVarInt32(2);
    grown.WriteShort(static_cast<short>(-i));
    grown.WriteShort(static_cast<short>(i));
    grown.WriteDouble(i / 4.0);
  }
  grown.WriteShort(1);  // a long cut short
  JavaDataOutput copy(grown);
  JavaDataOutput assigned(8);
  // Gives the target some content first: assignment has to replace it, not append to it.
  assigned.WriteLong(1);
  assigned = copy;
  JavaDataOutput moved(std::move(copy));
  for (const JavaDataOutput* out : {&assigned, &moved}) ASSERT_EQ(bytesOf(*out), bytesOf(grown));
  // The moved output must still accept writes, and the size check shows that its growth does not
  // reach the buffer it was copied from.
  moved.WriteByte(9);
  EXPECT_EQ(bytesOf(moved).size(), bytesOf(grown).size() + 1);

  const platform::Bytes kept = grown.data();
  PtrDataInputProvider memory(kept);
  ForwardingProvider forwarding(kept);
  // The list type is spelled out because the two pointers have different types and no common one
  // would be deduced.
  for (DataInputProvider* provider : std::initializer_list<DataInputProvider*>{&memory, &forwarding}) {
    JavaDataInput in(provider);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(in.ReadInt(), i * 7919);
      ASSERT_EQ(in.ParseVarInt32(), i * 97);
      ASSERT_EQ(in.ReadUTF8(), i % 3 ? "name-" + std::to_string(i) : "\xC3\xA9t\xC3\xA9-" + std::to_string(i));
      ASSERT_EQ(in.ReadShorts(), (std::vector<std::int16_t>{static_cast<std::int16_t>(-i), static_cast<std::int16_t>(i)}));
      ASSERT_EQ(in.ReadDouble(), i / 4.0);
    }
    ConsoleCapture console;
    // A long needs eight bytes and only the two of the last short are left. They stay unread,
    // hence the size minus 2 below.
    EXPECT_THROW(in.ReadLong(), DataInputProvider::NotEnoughDataException);
    EXPECT_EQ(provider->BytesConsumed(), kept.size() - 2);
  }
}

// ---------------------------------------------------------------------------
// Counted strings in modified UTF-8

TEST(JavaDataStreamUTF, WritesModifiedUTF8WithABigEndianCount) {
  // The count is in encoded bytes, not characters. NUL becomes C0 80, so no zero byte appears
  // inside the text. A character beyond U+FFFF is split into two surrogates of three bytes each:
  // U+1F600 is D83D DE00 and takes six bytes instead of four. Text that is not valid UTF-8 is
  // written exactly like the empty string, so a reader cannot tell the two apart.
  const struct {
    std::string text;
    ByteVector bytes;
  } cases[] = {
      {"", {0x00, 0x00}},
      {std::string(1, '\0'), {0x00, 0x02, 0xC0, 0x80}},
      {"A\xC3\xA9", {0x00, 0x03, 'A', 0xC3, 0xA9}},
      {"\xE2\x82\xAC", {0x00, 0x03, 0xE2, 0x82, 0xAC}},
      {"\xF0\x9F\x98\x80", {0x00, 0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
      // Not UTF-8, so not a string: written as a missing one.
      {"\xFF\xFE", {0x00, 0x00}},
      {"\xED\xA0\x80", {0x00, 0x00}},
  };
  for (const auto& c : cases) {
    JavaDataOutput out;
    out.WriteUTF(c.text);
    EXPECT_EQ(bytesOf(out), c.bytes);
  }
}

TEST(JavaDataStreamUTF, RefusesEncodingsLongerThanTheCountAndAppendsNothing) {
  std::string text;
  // 21,845 times three is 65,535, the largest length that a two-byte count can hold.
  for (int i = 0; i < 21845; ++i) text += "\xE0\xA0\x80";  // U+0800: three bytes each
  JavaDataOutput out;
  out.WriteByte(7);
  out.WriteUTF(text);
  ASSERT_EQ(out.buffer().size(), 1u + 2u + 65535u);
  // The count starts at index 1, after the leading 7, and both of its bytes are FF.
  EXPECT_EQ(out.buffer()[1], 0xFF);
  EXPECT_EQ(out.buffer()[2], 0xFF);

  const ByteVector before = bytesOf(out);
  // The limit applies to the encoded size. 32,768 NULs are well under it as input, but double to
  // 65,536 when written.
  const struct {
    std::string text;
    const char* reason;
  } tooLong[] = {
      {text + "\xE0\xA0\x80", "String generated 65538 bytes, 65535 is the limit"},
      {std::string(32768, '\0'), "String generated 65536 bytes, 65535 is the limit"},
      {std::string(65536, 'a'), "String generated 65536 bytes, 65535 is the limit"},
  };
  for (const auto& c : tooLong) {
    try {
      out.WriteUTF(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "JavaDataOutput_Error_StringTooLong");
      EXPECT_EQ(e.reason(), c.reason);
    }
    // The length is settled before anything is appended, so neither a count nor part of the text
    // is left behind.
    EXPECT_EQ(bytesOf(out), before);
  }
}

// Each input is counted, then followed by the marker byte 0x5A, which must be
// the next byte whatever the string's fate.
TEST(JavaDataStreamUTF, ReadsModifiedUTF8AndRefusesWhatIsNotText) {
  // No value in the utf column means that ReadUTF refuses the string, while ReadUTF8 can only
  // answer with an empty one. The last two rows separate the readers: C1 81 is a two-byte form of
  // the letter A, which ReadUTF8 copies unchanged and ReadUTF rejects.
  const struct {
    const char* name;
    ByteVector input;
    std::optional<std::string> utf;  // ReadUTF
    std::string utf8;                // ReadUTF8
  } cases[] = {
      {"empty", {}, std::string(), ""},
      {"two-byte NUL", {0xC0, 0x80}, std::string(1, '\0'), std::string(1, '\0')},
      {"raw NUL", {'a', 0x00}, std::string("a\0", 2), std::string("a\0", 2)},
      {"BMP", {'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, "A\xC3\xA9\xE2\x82\xAC", "A\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone low surrogate", {0xED, 0xB0, 0x80}, std::nullopt, ""},
      {"high surrogate at end", {'a', 0xED, 0xA0, 0xBD}, std::nullopt, ""},
      {"high surrogate then text", {0xED, 0xA0, 0xBD, 'a', 'b', 'c'}, std::nullopt, ""},
      {"two high surrogates", {0xED, 0xA0, 0xBD, 0xED, 0xA0, 0xBD}, std::nullopt, ""},
      {"four-byte lead", {0xF0, 0x9F, 0x98, 0x80}, std::nullopt, ""},
      {"bad continuation", {0xC3, 'A'}, std::nullopt, ""},
      {"bad third byte", {0xE2, 0x82, 'A'}, std::nullopt, ""},
      {"truncated sequence", {'a', 0xE2, 0x82}, std::nullopt, ""},
      // Passed through by the conversion, but no valid text.
      {"stray continuation", {'a', 0x80}, std::nullopt, "a\x80"},
      {"overlong pair", {0xC1, 0x81}, std::nullopt, "\xC1\x81"},
  };
  for (const auto& c : cases) {
    // Every input is shorter than 256 bytes, so the high byte of the count is zero.
    const ByteVector input = concat({0x00, static_cast<std::uint8_t>(c.input.size())}, concat(c.input, {0x5A}));
    const bool bad = !c.utf;
    {
      ConsoleCapture console;
      PtrDataInputProvider provider(input.data(), input.size());
      JavaDataInput in(&provider);
      EXPECT_EQ(in.ReadUTF(), c.utf) << c.name;
      // A refused string is still consumed in full, so the stream stays in step for the next read.
      EXPECT_EQ(provider.ReadUnsignedByte(), 0x5A) << c.name;
      EXPECT_EQ(console.lines(), bad ? std::vector<std::string>{"Bad UTF 8 String"} : std::vector<std::string>{})
          << c.name;
    }
    {
      ConsoleCapture console;
      PtrDataInputProvider provider(input.data(), input.size());
      JavaDataInput in(&provider);
      EXPECT_EQ(in.ReadUTF8(), c.utf8) << c.name;
      EXPECT_EQ(provider.ReadUnsignedByte(), 0x5A) << c.name;
      // ReadUTF8 logs only when the conversion itself fails. The empty string also gives an empty
      // result, but it is not bad and logs nothing.
      const bool badUTF8 = bad && c.utf8.empty();
      EXPECT_EQ(console.lines().size(), badUTF8 ? 1u : 0u) << c.name;
    }
  }
}

// Strings are scanned for bytes that need work several bytes at a time: one
// such byte anywhere in strings of every length up to three words must be
// found, in writing and in both readers.
TEST(JavaDataStreamUTF, FindsTheOneByteThatNeedsWorkAtAnyPosition) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // Different letters before and after the special byte reveal a result that is shifted or cut
      // at the wrong place.
      const std::string head(at, 'a'), tail(length - at - 1, 'b');
      // Builds the count by hand, high byte first, so the expected bytes do not depend on the
      // writer under test.
      const auto counted = [](const std::string& bytes) {
        ByteVector out = {static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
      };
      const std::string where = " at " + std::to_string(at) + " of " + std::to_string(length);
      // Written: NUL takes two bytes, a two-byte letter is kept, a byte that
      // is not UTF-8 makes the string a missing one.
      const struct {
        std::string text;
        ByteVector bytes;
      } writes[] = {
          {head + std::string(1, '\0') + tail, counted(head + "\xC0\x80" + tail)},
          {head + "\xC3\xA9" + tail, counted(head + "\xC3\xA9" + tail)},
          {head + "\xFF" + tail, counted("")},
          {head + "c" + tail, counted(head + "c" + tail)},
      };
      for (const auto& w : writes) {
        JavaDataOutput out;
        out.WriteUTF(w.text);
        EXPECT_EQ(bytesOf(out), w.bytes) << where;
      }
      // Read: C0 80 is NUL; a stray continuation byte passes ReadUTF8 but is
      // no text for ReadUTF; a raw NUL is text for both.
      const struct {
        std::string bytes;
        std::optional<std::string> utf;
        std::string utf8;
      } reads[] = {
          {head + "\xC0\x80" + tail, head + std::string(1, '\0') + tail, head + std::string(1, '\0') + tail},
          {head + "\x80" + tail, std::nullopt, head + "\x80" + tail},
          {head + std::string(1, '\0') + tail, head + std::string(1, '\0') + tail, head + std::string(1, '\0') + tail},
          {head + "\xC3\xA9" + tail, head + "\xC3\xA9" + tail, head + "\xC3\xA9" + tail},
      };
      for (const auto& r : reads) {
        ConsoleCapture console;
        // The string is stored twice so that each reader gets its own copy from one stream. The
        // second read works only if the first stopped exactly at the end of its string, even when
        // it refused it.
        const platform::Bytes input(concat(counted(r.bytes), counted(r.bytes)));
        PtrDataInputProvider provider(input);
        JavaDataInput in(&provider);
        EXPECT_EQ(in.ReadUTF(), r.utf) << where;
        EXPECT_EQ(in.ReadUTF8(), r.utf8) << where;
        EXPECT_TRUE(provider.IsAtEnd());
      }
    }
  }
}

TEST(JavaDataStreamUTF, ConvertsInPlaceAndReportsFailureAsAllBitsSet) {
  // Eight convertible bytes, a NUL and a surrogate pair, followed by three bytes of a lone low
  // surrogate.
  const ByteVector input = {0xC0, 0x80, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 0xED, 0xB0, 0x80};
  PtrDataInputProvider provider(input.data(), input.size());
  JavaDataInput in(&provider);
  char out[8] = {};
  // The length is the number of input bytes, and no count is read from the stream. Two bytes
  // become one and six become four, so 8 in gives 5 out.
  ASSERT_EQ(in.ReadModifiedJavaUTF8AndConvertToUTF8(out, 8), 5u);
  // The length is passed explicitly because the text begins with a NUL, which would otherwise end
  // it.
  EXPECT_EQ(std::string(out, 5), std::string("\0\xF0\x9F\x98\x80", 5));
  // The bad bytes are consumed even though the conversion fails, so the provider is at its end
  // afterwards.
  EXPECT_EQ(in.ReadModifiedJavaUTF8AndConvertToUTF8(out, 3), SIZE_MAX);
  EXPECT_TRUE(provider.IsAtEnd());
}

TEST(JavaDataStreamUTF, LongStringsRoundTripAndShortCountsFail) {
  std::string text;
  // Mixes characters of four, two and one bytes. The four-byte ones grow to six when written, so
  // the count differs from the size of the text.
  for (int i = 0; text.size() < 5000; ++i) text += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : (i % 3 == 1) ? "\xC3\xA9" : "z";
  JavaDataOutput out;
  out.WriteUTF(text);
  out.WriteUTF(std::string(150, 'q'));
  out.WriteUTF(std::string(151, 'r'));
  const platform::Bytes written = out.data();
  {
    PtrDataInputProvider provider(written);
    JavaDataInput in(&provider);
    EXPECT_EQ(in.ReadUTF(), text);
    EXPECT_EQ(in.ReadUTF8(), std::string(150, 'q'));
    EXPECT_EQ(in.ReadUTF(), std::string(151, 'r'));
    EXPECT_TRUE(provider.IsAtEnd());
  }
  ConsoleCapture console;
  // The count still promises the whole first string, 6,432 bytes, but only 98 follow it. The read
  // fails after taking just the two count bytes.
  const platform::Bytes cut = written.slice(0, 100);
  PtrDataInputProvider provider(cut);
  JavaDataInput in(&provider);
  EXPECT_THROW(in.ReadUTF(), DataInputProvider::NotEnoughDataException);
  EXPECT_EQ(provider.BytesConsumed(), 2u);
}

// ---------------------------------------------------------------------------
// Writing the buffer to files

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JavaDataStreamFiles, AppendsToFileURLsAndCreatesMissingOnes) {
  testing_support::ScopedTempDir dir;
  JavaDataOutput out;
  // Written high byte first, these four bytes spell ABCD, so the file can be compared as text.
  out.WriteInt(0x41424344);
  const auto url = platform::URL::fileURLWithPath(dir.file("out.bin"));

  // Starts with an old error in place, to show that a successful write clears it.
  platform::Error error("stale", 1);
  EXPECT_TRUE(out.WriteToURL(url, true, &error));
  EXPECT_EQ(error, platform::Error());  // cleared on the way to the plain write
  EXPECT_EQ(fileContents(dir.file("out.bin")), "ABCD");
  // The error argument may be left out.
  EXPECT_TRUE(out.WriteToURL(url, true));
  EXPECT_EQ(fileContents(dir.file("out.bin")), "ABCDABCD");
  EXPECT_TRUE(out.WriteToURL(url, false));
  EXPECT_EQ(fileContents(dir.file("out.bin")), "ABCD");
  // Writing to a file does not drain the buffer, so one output can be written several times.
  EXPECT_EQ(bytesOf(out), (ByteVector{'A', 'B', 'C', 'D'}));
}

TEST(JavaDataStreamFiles, AReplaceThatFailsPartWayKeepsTheOldFile) {
  testing_support::ScopedTempDir dir;
  const std::string path = dir.file("out.bin");
  { std::ofstream(path, std::ios::binary) << std::string(1000, 'o'); }
  ::chmod(path.c_str(), 0640);
  JavaDataOutput out;
  for (int i = 0; i < 2500; ++i) out.WriteInt(i);  // 10,000 bytes

  // A file-size limit stands in for a full disk: writes past 4,096 bytes fail.
  struct rlimit saved;
  // The limit applies to the whole process, so the old one is saved and put back right after the
  // write.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  // Only the soft limit is lowered. With the hard limit unchanged, the process may raise it again
  // without special rights.
  limit.rlim_cur = 4096;
  // By default this signal ends the process when a write crosses the limit. Ignoring it makes the
  // write return an error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  platform::Error error;
  // The result is kept and checked only after the limit and the signal handler are restored, so
  // the checks do not run under them.
  const bool written = out.WriteToURL(platform::URL::fileURLWithPath(path), false, &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
  EXPECT_EQ(fileContents(path), std::string(1000, 'o'));
  // The directory holds nothing but the old file, so the failed replace leaves no partial file
  // beside it.
  EXPECT_EQ(*platform::FileManager::defaultManager()->contentsOfDirectoryAtPath(dir.path()),
            std::vector<std::string>{"out.bin"});

  // A replace that succeeds keeps the file's mode.
  ASSERT_TRUE(out.WriteToURL(platform::URL::fileURLWithPath(path), false));
  EXPECT_EQ(fileContents(path).size(), 10000u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions set by chmod above.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(JavaDataStreamFiles, ReportsWhatItCannotWrite) {
  testing_support::ScopedTempDir dir;
  JavaDataOutput out;
  out.WriteUTF("payload");
  const auto web = platform::URL::URLWithString("https://example.com/upload");
  const auto noDirectory = platform::URL::fileURLWithPath(dir.file("missing/out.bin"));
  const auto full = platform::URL::fileURLWithPath("/dev/full");
  // Each row gives the expected error code and says whether the URL must appear in the error's
  // user info. Web URLs are refused whether appending or not. A missing directory is reported with
  // the same code in both modes.
  const struct {
    const char* name;
    platform::Ref<platform::URL> url;
    bool append;
    std::int64_t code;
    bool urlInUserInfo;
  } cases[] = {
      {"web URL", web, false, 518, true},
      {"web URL, append", web, true, 518, true},
      {"no directory", noDirectory, false, platform::kFileNoSuchFileError, false},
      {"no directory, append", noDirectory, true, platform::kFileNoSuchFileError, false},
      {"device full, append", full, true, 512, true},
  };
  // The always-full device makes an append fail part-way; without it (a
  // bare container) those cases are left out rather than creating a file.
  struct stat device {};
  // Requires a character device, so an ordinary file with that name does not count.
  const bool haveFullDevice = ::stat("/dev/full", &device) == 0 && S_ISCHR(device.st_mode);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.url) << c.name;
    if (c.url == full && !haveFullDevice) continue;
    platform::Error error;
    EXPECT_FALSE(out.WriteToURL(c.url, c.append, &error)) << c.name;
    EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code(), c.code) << c.name;
    if (c.urlInUserInfo) {
      EXPECT_EQ(error.userInfo().at("NSURLErrorKey").object(), platform::Ref<platform::Object>(c.url)) << c.name;
    }
  }
  if (haveFullDevice) {
    platform::Error error;
    ASSERT_FALSE(out.WriteToURL(full, true, &error));
    // For a failed append, the description carries an exception name and the reason carries the
    // system's text for a full device.
    EXPECT_EQ(error.userInfo().at(platform::kLocalizedDescriptionKey),
              platform::Value("NSFileHandleOperationException"));
    EXPECT_EQ(error.userInfo().at(platform::kLocalizedFailureReasonKey), platform::Value(std::strerror(ENOSPC)));
  }

  try {
    // A null URL raises an exception, whereas the failures above return false and fill in the
    // error.
    out.WriteToURL(nullptr, true);
    ADD_FAILURE() << "a missing URL must throw";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), platform::kInvalidArgumentException);
    EXPECT_EQ(e.reason(), "*** -[QVTJavaDataOutput writeToURL:append:error:]: nil URL argument");
  }
  // Two count bytes and the seven of the text: none of the failed writes changed the buffer.
  EXPECT_EQ(out.buffer().size(), 9u);
}

}  // namespace
}  // namespace qvtcore::utils

#include "protobuf/runtime/coded_output_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protobuf/runtime/pb_objects.h"
#include "testing/raised.h"

using platform::Bytes;
using platform::Ref;

namespace {

using testing_support::raised;

using ByteList = std::vector<std::uint8_t>;

// Everything written through `body` into a roomy stream-mode writer.
ByteList written(const std::function<void(QVTx_PBCodedOutputStream&)>& body) {
  auto sink = platform::MemoryOutputStream::outputStreamToMemory();
  {
    // The inner scope destroys the writer, and so closes the sink, before the bytes are read back.
    QVTx_PBCodedOutputStream out(sink);
    body(out);
    // Flushed explicitly because the destructor never throws, so a failed write would otherwise go
    // unnoticed.
    out.flush();
  }
  return sink->data().toVector();
}

// A message of known bytes.
class Blob : public PBWireMessage {
 public:
  explicit Blob(ByteList bytes) : bytes_(std::move(bytes)) {}
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream*, QVTx_PBExtensionRegistry*) override {}
  // Must equal the number of bytes written below, since the writer puts this value in the length
  // prefix before the payload.
  std::size_t serializedSize() const override { return bytes_.size(); }
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream* out) const override {
    out->writeRawPtr(bytes_.data(), 0, bytes_.size());
  }

 private:
  ByteList bytes_;
};

// Adds nothing to Blob. The tests create it with new and hold it in a Ref so that it can be an
// array element, while Blob itself is used as a local variable.
class BlobObject : public Blob {
 public:
  using Blob::Blob;
};

// Its body is field 1 as a varint with value 5, the bytes 08 05, so the fixed size of 2 has to
// change along with the write call.
class UnknownBlob : public platform::Object, public PBWireUnknownFieldSet {
 public:
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream*) override {}
  std::size_t serializedSize() const override { return 2; }
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream* out) const override { out->writeInt32(1, 5); }
};

// Records each write call; accepts at most `chunk` bytes a call, and nothing
// once `capacity` bytes are in.
class RecordingStream : public platform::OutputStream {
 public:
  RecordingStream(std::size_t chunk, std::size_t capacity) : chunk_(chunk), capacity_(capacity) {}
  void open() override { events.push_back("open"); }
  void close() override { events.push_back("close"); }
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override {
    // The smallest of the three limits wins. Since n never exceeds the room left, data.size()
    // stays at or below capacity_ and the subtraction cannot wrap. Once the stream is full, n is
    // 0, which the writer takes as a failure.
    std::size_t n = std::min({length, chunk_, capacity_ - data.size()});
    // Logs the length asked for, not the number of bytes accepted, so the events show how the
    // writer splits its output.
    events.push_back("write " + std::to_string(length));
    data.insert(data.end(), bytes, bytes + n);
    return static_cast<std::ptrdiff_t>(n);
  }
  std::vector<std::string> events;
  ByteList data;

 private:
  std::size_t chunk_, capacity_;
};

TEST(CodedOutputStreamTest, EachWriterMatchesItsSizeFunction) {
  // The bytes of three are field 1 as a varint: 0x96 0x01 gives 0x16 + (1 << 7) = 150.
  Blob empty({}), three({0x08, 0x96, 0x01});
  // Two characters but three UTF-8 bytes; the length prefix counts bytes, so 3 is expected.
  const std::string text = "h\xC3\xA9";
  const Bytes data = Bytes::fromString("xyz");
  // One row per encoding. The size is computed while the table is built, and for fixed-width types
  // it is asked for value 0 because the width does not depend on the value. Tags are field number
  // × 8 + wire type: a group in field 2 opens with 0x13 (16 + 3) and closes with 0x14 (16 + 4).
  struct Case {
    const char* what;
    std::function<void(QVTx_PBCodedOutputStream&)> write;
    std::size_t size;
    ByteList expected;
  } cases[] = {
      {"int32 -1: ten bytes", [](auto& o) { o.writeInt32(1, -1); }, QVTx_PBComputeInt32Size(1, -1),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"enum -1: five bytes", [](auto& o) { o.writeEnum(1, -1); }, QVTx_PBComputeEnumSize(1, -1),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"sint32 -1", [](auto& o) { o.writeSInt32NoTag(-1); }, QVTx_PBComputeSInt32SizeNoTag(-1), {0x01}},
      {"sint32 1", [](auto& o) { o.writeSInt32NoTag(1); }, QVTx_PBComputeSInt32SizeNoTag(1), {0x02}},
      {"sint32 min", [](auto& o) { o.writeSInt32(2, INT32_MIN); }, QVTx_PBComputeSInt32Size(2, INT32_MIN),
       {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"sint64 min", [](auto& o) { o.writeSInt64(1, INT64_MIN); }, QVTx_PBComputeSInt64Size(1, INT64_MIN),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"uint64 max", [](auto& o) { o.writeUInt64(1, UINT64_MAX); }, QVTx_PBComputeUInt64Size(1, UINT64_MAX),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"int64 2^35", [](auto& o) { o.writeInt64(1, 1ll << 35); }, QVTx_PBComputeInt64Size(1, 1ll << 35),
       {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"uint32 max", [](auto& o) { o.writeUInt32(1, UINT32_MAX); }, QVTx_PBComputeUInt32Size(1, UINT32_MAX),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"bool", [](auto& o) { o.writeBool(1, true); }, QVTx_PBComputeBoolSize(1, true), {0x08, 0x01}},
      {"fixed32", [](auto& o) { o.writeFixed32(1, 0x12345678); }, QVTx_PBComputeFixed32Size(1, 0),
       {0x0D, 0x78, 0x56, 0x34, 0x12}},
      {"sfixed32", [](auto& o) { o.writeSFixed32(1, -2); }, QVTx_PBComputeSFixed32Size(1, 0),
       {0x0D, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"fixed64", [](auto& o) { o.writeFixed64(1, 1); }, QVTx_PBComputeFixed64Size(1, 0),
       {0x09, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"sfixed64", [](auto& o) { o.writeSFixed64(1, -1); }, QVTx_PBComputeSFixed64Size(1, 0),
       {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float", [](auto& o) { o.writeFloat(1, 1.5f); }, QVTx_PBComputeFloatSize(1, 0), {0x0D, 0x00, 0x00, 0xC0, 0x3F}},
      {"double", [](auto& o) { o.writeDouble(1, -0.0); }, QVTx_PBComputeDoubleSize(1, 0),
       {0x09, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"string", [&](auto& o) { o.writeString(1, text); }, QVTx_PBComputeStringSize(1, text), {0x0A, 0x03, 'h', 0xC3, 0xA9}},
      {"empty string", [](auto& o) { o.writeString(1, ""); }, QVTx_PBComputeStringSize(1, ""), {0x0A, 0x00}},
      {"data", [&](auto& o) { o.writeData(1, data); }, QVTx_PBComputeDataSize(1, data), {0x0A, 0x03, 'x', 'y', 'z'}},
      {"message", [&](auto& o) { o.writeMessage(2, &three); }, QVTx_PBComputeMessageSize(2, &three),
       {0x12, 0x03, 0x08, 0x96, 0x01}},
      {"group", [&](auto& o) { o.writeGroup(2, &three); }, QVTx_PBComputeGroupSize(2, &three),
       {0x13, 0x08, 0x96, 0x01, 0x14}},
      {"unknown group", [](auto& o) { UnknownBlob u; o.writeUnknownGroup(2, &u); },
       QVTx_PBComputeUnknownGroupSize(2, Ref<UnknownBlob>(new UnknownBlob).get()), {0x13, 0x08, 0x05, 0x14}},
      {"field 16 takes a two-byte tag", [](auto& o) { o.writeInt32(16, 1); }, QVTx_PBComputeInt32Size(16, 1),
       {0x80, 0x01, 0x01}},
      {"message-set item", [&](auto& o) { o.writeMessageSetExtension(1, &empty); },
       QVTx_PBComputeMessageSetExtensionSize(1, &empty), {0x0B, 0x10, 0x01, 0x1A, 0x00, 0x0C}},
      {"raw message-set item", [&](auto& o) { o.writeRawMessageSetExtension(300, data); },
       QVTx_PBComputeRawMessageSetExtensionSize(300, data), {0x0B, 0x10, 0xAC, 0x02, 0x1A, 0x03, 'x', 'y', 'z', 0x0C}},
      {"size_t as 32 bits", [](auto& o) { o.writeRawVarintSizeTAs32((std::size_t{1} << 32) + 1); },
       QVTx_PBComputeRawVarint32SizeForInteger((std::int64_t{1} << 32) + 1), {0x01}},
  };
  for (const Case& c : cases) {
    ByteList bytes = written(c.write);
    EXPECT_EQ(bytes, c.expected) << c.what;
    // Compared with the expected bytes rather than the written ones, so a mistake shared by writer
    // and size function still shows.
    EXPECT_EQ(c.size, c.expected.size()) << c.what;
  }
  EXPECT_EQ(QVTx_PBComputeMessageSetExtensionSize(1, &empty), 6u);
  // Field 16 gives tag 16 × 8 = 128, the first that needs two bytes, and a group counts both start
  // and end tags: 2 × 2 = 4. The field type here is also 16, which is unrelated to the field
  // number.
  EXPECT_EQ(QVTx_PBComputeWireFormatTagSize(16, kPBFieldTypeGroup), 4u);
  EXPECT_EQ(QVTx_PBComputeWireFormatTagSize(16, 7), 2u);
  // The cast to int32 turns 0xFFFFFFFF into -1, which is sized as a sign-extended ten-byte varint.
  EXPECT_EQ(QVTx_PBComputeSizeTSizeAsInt32NoTag(0xFFFFFFFFu), 10u);
}

TEST(CodedOutputStreamTest, VarintSizesAtEveryBoundary) {
  for (int bits = 0; bits <= 64; ++bits) {
    // The largest value with this many bits. 64 is handled apart because shifting a 64-bit value
    // by 64 is undefined.
    std::uint64_t v = bits == 64 ? UINT64_MAX : (bits == 0 ? 0 : (std::uint64_t{1} << bits) - 1);
    // Bits divided by 7, rounded up, but zero still takes one byte. The size function agrees at
    // the step from 7 to 8 bits: highest bit index 6 gives (54 + 73) / 64 = 1, index 7 gives (63 +
    // 73) / 64 = 2.
    std::size_t expected64 = bits <= 7 ? 1 : static_cast<std::size_t>((bits + 6) / 7);
    ByteList bytes = written([&](auto& o) { o.writeRawVarint64(static_cast<std::int64_t>(v)); });
    EXPECT_EQ(bytes.size(), expected64) << bits;
    EXPECT_EQ(QVTx_PBComputeRawVarint64Size(static_cast<std::int64_t>(v)), expected64) << bits;
    // At 32 bits the cast gives -1, yet the raw 32-bit writer treats it as unsigned and uses 5
    // bytes, not the 10 of a negative int32 field.
    if (bits <= 32) {
      ByteList bytes32 = written([&](auto& o) { o.writeRawVarint32(static_cast<std::int32_t>(v)); });
      EXPECT_EQ(bytes32.size(), expected64) << bits;
      EXPECT_EQ(QVTx_PBComputeRawVarint32Size(static_cast<std::int32_t>(v)), expected64) << bits;
    }
  }
}

TEST(CodedOutputStreamTest, RepeatedFieldsPackedAndUnpacked) {
  auto ints = QVTx_PBArray::arrayWithInt32s({1, -1});
  // 0x0A is 1 × 8 + 2, and the run length 0x0B is 1 byte for 1 plus 10 for -1.
  EXPECT_EQ(written([&](auto& o) { o.writeInt32s(1, ints.get(), 0x0A); }),
            (ByteList{0x0A, 0x0B, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(written([&](auto& o) { o.writeInt32s(1, ints.get(), 0); }),
            (ByteList{0x08, 0x01, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  // The same array written as enums needs only 1 + 5 = 6 bytes, because negative values are not
  // sign-extended to 64 bits.
  EXPECT_EQ(written([&](auto& o) { o.writeEnums(1, ints.get(), 0x0A); }),
            (ByteList{0x0A, 0x06, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // Zigzag maps 1 to 2 and -1 to 1, so each takes one byte.
  EXPECT_EQ(written([&](auto& o) { o.writeSInt32s(1, ints.get(), 0x0A); }), (ByteList{0x0A, 0x02, 0x02, 0x01}));

  // Even the packed form writes no tag and no zero length for an empty array.
  auto empty = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
  EXPECT_TRUE(written([&](auto& o) {
                o.writeInt32s(1, empty.get(), 0x0A);
                o.writeInt32s(1, empty.get(), 0);
                o.writeInt32s(1, nullptr, 0x0A);
                o.writeStrings(1, nullptr);
              }).empty());

  float floats[] = {1.5f, -2.0f};
  auto floatArray = QVTx_PBArray::arrayWithValues(floats, 2, PBArrayValueTypeFloat);
  EXPECT_EQ(written([&](auto& o) { o.writeFloats(3, floatArray.get(), 0x1A); }),
            (ByteList{0x1A, 0x08, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(written([&](auto& o) { o.writeFloats(3, floatArray.get(), 0); }),
            (ByteList{0x1D, 0x00, 0x00, 0xC0, 0x3F, 0x1D, 0x00, 0x00, 0x00, 0xC0}));
  bool flags[] = {true, false, true};
  auto boolArray = QVTx_PBArray::arrayWithValues(flags, 3, PBArrayValueTypeBool);
  EXPECT_EQ(written([&](auto& o) { o.writeBools(2, boolArray.get(), 0x12); }), (ByteList{0x12, 0x03, 0x01, 0x00, 0x01}));
  std::uint64_t big[] = {UINT64_MAX};
  auto fixed64s = QVTx_PBArray::arrayWithValues(big, 1, PBArrayValueTypeUInt64);
  EXPECT_EQ(written([&](auto& o) { o.writeFixed64s(1, fixed64s.get(), 0x0A); }),
            (ByteList{0x0A, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The same array as varints: tag, length and ten bytes for UINT64_MAX make 12.
  EXPECT_EQ(written([&](auto& o) { o.writeUInt64s(1, fixed64s.get(), 0x0A); }).size(), 12u);

  // An empty string still gets its tag and a zero length, which keeps the element count intact for
  // a reader.
  auto strings = QVTx_PBArray::arrayWithObjects({PBStringObject::make("a").get(), PBStringObject::make("").get()});
  EXPECT_EQ(written([&](auto& o) { o.writeStrings(1, strings.get()); }), (ByteList{0x0A, 0x01, 'a', 0x0A, 0x00}));
  auto datas = QVTx_PBArray::arrayWithObject(PBDataObject::make(Bytes::fromString("b")).get());
  EXPECT_EQ(written([&](auto& o) { o.writeDatas(2, datas.get()); }), (ByteList{0x12, 0x01, 'b'}));
  Ref<BlobObject> blob(new BlobObject({0x08, 0x01}));
  auto messages = QVTx_PBArray::arrayWithObjects({blob.get(), blob.get()});
  EXPECT_EQ(written([&](auto& o) { o.writeMessages(1, messages.get()); }),
            (ByteList{0x0A, 0x02, 0x08, 0x01, 0x0A, 0x02, 0x08, 0x01}));
  // Each group is a start tag, two payload bytes and an end tag: 2 × 4 = 8.
  EXPECT_EQ(written([&](auto& o) { o.writeGroups(1, messages.get()); }).size(), 8u);
  Ref<UnknownBlob> unknown(new UnknownBlob);
  auto unknowns = QVTx_PBArray::arrayWithObject(unknown.get());
  EXPECT_EQ(written([&](auto& o) { o.writeUnknownGroups(3, unknowns.get()); }), (ByteList{0x1B, 0x08, 0x05, 0x1C}));
}

TEST(CodedOutputStreamTest, DataModeFillsTheBufferExactly) {
  std::vector<std::uint8_t> exact(4), oneShort(3);
  {
    QVTx_PBCodedOutputStream out{std::span(exact)};
    // One length byte and three characters fill the four bytes with nothing left over.
    out.writeStringNoTag("abc");
    EXPECT_EQ(out.position(), 4u);
    out.flush();  // nothing to do in data mode
  }
  EXPECT_EQ(exact, (ByteList{0x03, 'a', 'b', 'c'}));
  auto out = QVTx_PBCodedOutputStream::streamWithData(oneShort);
  // The length byte fits, but the three characters then find only two bytes free.
  EXPECT_EQ(raised([&] { out->writeStringNoTag("abc"); }), "OutOfSpace: ");

  // Each row reaches the end by a different path: ten varint bytes and eight fixed bytes do not
  // fit in three and go through the spilling functions, while the last row fills the buffer
  // exactly and fails on the next single byte.
  struct Case {
    const char* what;
    std::function<void(QVTx_PBCodedOutputStream&)> write;
  } overflows[] = {
      {"varint", [](auto& o) { o.writeRawVarint64(-1); }},
      {"fixed", [](auto& o) { o.writeRawLittleEndian64(1); }},
      {"byte", [](auto& o) {
         o.writeRawPtr("abc", 0, 3);
         o.writeRawByte(1);
       }},
  };
  for (const Case& c : overflows) {
    std::vector<std::uint8_t> small(3);
    QVTx_PBCodedOutputStream o{std::span(small)};
    EXPECT_EQ(raised([&] { c.write(o); }), "OutOfSpace: ") << c.what;
  }
}

TEST(CodedOutputStreamTest, StreamModePassesFullBuffersAndLargeWritesOn) {
  Ref<RecordingStream> stream(new RecordingStream(SIZE_MAX, SIZE_MAX));
  ByteList payload(10000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  {
    auto out = QVTx_PBCodedOutputStream::streamWithOutputStream(stream);
    // The first 4,096 bytes fill the buffer and go out; the remaining 5,904 exceed the buffer size
    // and go to the stream in a single call, leaving nothing buffered.
    out->writeRawPtr(payload.data(), 0, payload.size());
    EXPECT_EQ(out->position(), 0u);
    EXPECT_EQ(stream->events, (std::vector<std::string>{"open", "write 4096", "write 5904"}));
    out->writeRawByte(0xAB);
    // These two bytes join the 0xAB in the buffer, and only the destructor at the end of the scope
    // passes the three on.
    out->writeRawPtr(payload.data(), 10, 2);
  }
  EXPECT_EQ(stream->events, (std::vector<std::string>{"open", "write 4096", "write 5904", "write 3", "close"}));
  payload.insert(payload.end(), {0xAB, payload[10], payload[11]});
  EXPECT_EQ(stream->data, payload);

  // A small buffer: every full buffer goes out before the next byte.
  Ref<RecordingStream> small(new RecordingStream(SIZE_MAX, SIZE_MAX));
  {
    // With two bytes of room, neither the longest varint nor a fixed value fits, so the tag and
    // all the values take the byte-by-byte path.
    QVTx_PBCodedOutputStream out(small, 2);
    out.writeInt32(1, -1);
    // Written low byte first, this yields 1 to 4, and the next value continues with 5 to 12.
    out.writeFixed32NoTag(0x04030201);
    out.writeFixed64NoTag(0x0C0B0A0908070605);
  }
  EXPECT_EQ(small->data, (ByteList{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1,
                                   2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12}));
}

TEST(CodedOutputStreamTest, ShortWritesAreRetriedAndAStalledStreamFails) {
  Ref<RecordingStream> trickle(new RecordingStream(3, SIZE_MAX));
  {
    // The stream takes three bytes a call, so passing on a full buffer of eight needs several
    // calls, each starting where the last one stopped.
    QVTx_PBCodedOutputStream out(trickle, 8);
    out.writeRawPtr("0123456789abcdefghij", 0, 20);
    out.flush();
  }
  EXPECT_EQ(std::string(trickle->data.begin(), trickle->data.end()), "0123456789abcdefghij");

  Ref<RecordingStream> full(new RecordingStream(SIZE_MAX, 5));
  auto out = QVTx_PBCodedOutputStream::streamWithOutputStream(full, 8);
  // Seven bytes fit in the buffer of eight, so the stream is not touched until flush().
  out->writeRawPtr("0123456", 0, 7);
  EXPECT_EQ(raised([&] { out->flush(); }), "WriteFailed: ");
  // The stream took 5 of the 7 bytes before it stalled, so 2 remain and a later flush would not
  // send the first 5 again.
  EXPECT_EQ(out->position(), 2u) << "only the bytes not passed on stay buffered";
  // Only six bytes are free, so this write has to pass the buffer on and meets the same full
  // stream.
  EXPECT_EQ(raised([&] { out->writeRawPtr("0123456789abcdefghij", 0, 20); }), "WriteFailed: ");
  EXPECT_NO_THROW(out = nullptr);  // the destructor swallows the failed flush and still closes
  EXPECT_EQ(full->events.back(), "close");
  EXPECT_EQ(std::string(full->data.begin(), full->data.end()), "01234");
}

}  // namespace

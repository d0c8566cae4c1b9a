// The wire reader and writer against Debian's protocol-buffer library and
// protoc (testing/protobuf_oracle.py, schema testing/protobuf_oracle.proto).
// Until the message classes of that schema exist, these tests drive the
// reader and writer field by field; both sides reduce a message to the
// canonical lines the script describes.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/format.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/pb_objects.h"
#include "testing/codec_oracle.h"
#include "testing/raised.h"

using platform::Bytes;
using platform::Ref;
using testing_support::raised;

namespace {

// Field kinds by the schema's numbering rule (type index t singular at t,
// repeated at 30 + t, packed at 60 + t; extensions at 100 + the same).
enum Kind { kInt32 = 1, kInt64, kUInt32, kUInt64, kSInt32, kSInt64, kFixed32, kFixed64, kSFixed32, kSFixed64,
            // The order of the enumerators matters: allTypesField casts a reduced field number
            // straight to a Kind, so inserting or moving one shifts the later kinds away from
            // their fields. kEnum is 16, kMessage 17 and kGroup 18.
            kFloat, kDouble, kBool, kString, kBytes, kEnum, kMessage, kGroup };

// `kind` describes one element even when the field is repeated. Singular and unpacked repeated
// fields look the same here, because on the wire an unpacked element carries its own tag; `packed`
// marks the form with one tag, a length and bare values.
struct FieldInfo {
  Kind kind;
  bool packed;
};

// Undoes the numbering rule by subtraction. Field 47 gives 17, an unpacked message; field 166 goes
// round once more as 66 and gives a packed sint64. Numbers are not validated: 25 becomes a Kind
// without an enumerator and ends in the default branch of CanonicalReader::value.
FieldInfo allTypesField(std::int32_t number) {
  // 2^29 - 1, the highest number that fits a 32-bit tag beside the three wire-type bits. It lies
  // outside the numbering rule, so it has to be caught before any subtraction.
  if (number == 536870911) return {kInt32, false};
  if (number >= 100 && number < 200) return allTypesField(number - 100);
  // The packed range is tested before the repeated one because its numbers are above 30 too: with
  // the tests swapped, 64 would turn into kind 34 instead of a packed uint64.
  if (number > 60) return {static_cast<Kind>(number - 60), true};
  if (number > 30) return {static_cast<Kind>(number - 30), false};
  return {static_cast<Kind>(number), false};
}

// The groups' own fields: a (int32) = 1, b (string) = 2.
FieldInfo groupField(std::int32_t number) { return {number == 1 ? kInt32 : kString, false}; }

// The loop variable is unsigned on purpose. Where plain char is signed, a byte such as 0xE2 would
// be negative, and c >> 4 would index in front of the digit table.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string join(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? separator : "") + lines[i];
  return out;
}

// Floating-point values are compared by bit pattern, not by decimal text, so rounding in a printer
// cannot hide a difference and -0.0f (80000000) stays distinct from 0.0f (00000000). For example,
// 1.0f gives 3f800000.
std::string floatText(float f) { return platform::stringWithFormat("%08x", std::bit_cast<std::uint32_t>(f)); }
std::string doubleText(double d) {
  return platform::stringWithFormat("%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
}

// Reads a message of the schema with our reader into canonical lines.
class CanonicalReader : public PBWireMessage {
 public:
  // `group` selects the numbering the reader decodes by: field 2 is a string inside a group but an
  // int64 in the schema's message.
  explicit CanonicalReader(bool group) : group_(group) {}

  // Adds a line per value in wire order and merges nothing: a singular field that occurs twice
  // gives two lines, where a real message would keep the last value.
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry*) override {
    // The loop tests for zero, not for a positive tag: the tag of field 536870911 has its top bit
    // set and is negative as an int32.
    while (std::int32_t tag = QVTx_PBReadTag(in)) {
      std::int32_t number = QVTx_PBWireFormatGetTagFieldNumber(tag);
      // This has to come before the field lookup, since an end-group tag carries the number of the
      // group itself: groupField(18) would take it for a string. The tag stays the stream's last
      // tag, where the caller can check it.
      if (QVTx_PBWireFormatGetTagWireType(tag) == PBWireFormatEndGroup) return;
      FieldInfo field = group_ ? groupField(number) : allTypesField(number);
      std::string prefix = std::to_string(number) + "=";
      if (field.kind == kMessage || field.kind == kGroup) {
        // A nested value gets a reader of its own, so its lines stay apart from the parent's until
        // they are wrapped in braces. A sub-message is read by the same numbering as the top
        // level.
        CanonicalReader sub(field.kind == kGroup);
        if (field.kind == kGroup) {
          // A group has no length prefix and ends at a matching end tag, so the call needs the
          // field number; a message is bounded by its length instead.
          in->readGroup(number, &sub, nullptr);
        } else {
          in->readMessage(&sub, nullptr);
        }
        // Nested lines are joined with ";" to keep the whole value on one line, as in
        // 17={16=-2147483648}. An empty message or group gives {}.
        lines.push_back(prefix + "{" + join(sub.lines, ";") + "}");
      } else if (field.packed) {
        // Packed elements have no tags and no count, so the end of the limited range is what stops
        // the loop: 8 payload bytes of a packed fixed32 give two lines. The previous limit must be
        // put back afterwards, or the outer loop could not go on to the next field.
        std::uint64_t old = QVTx_PBPushLimit(in, in->readLength());
        while (in->bytesUntilLimit() != 0) lines.push_back(prefix + value(in, field.kind));
        QVTx_PBPopLimit(in, old);
      } else {
        lines.push_back(prefix + value(in, field.kind));
      }
    }
  }
  // This class is for reading; the size and write functions are here because the interface
  // declares them pure virtual, and nothing in these tests writes a CanonicalReader.
  std::size_t serializedSize() const override { return 0; }
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream*) const override {}

  // The wire does not tell these kinds apart, so the choice of read function decides the value:
  // the varint 5 is 5 as an int32 and -3 as a zigzag sint32.
  static std::string value(QVTx_PBCodedInputStream* in, Kind kind) {
    switch (kind) {
      case kInt32: return std::to_string(in->readInt32());
      case kInt64: return std::to_string(in->readInt64());
      case kUInt32: return std::to_string(in->readUInt32());
      case kUInt64: return std::to_string(in->readUInt64());
      case kSInt32: return std::to_string(in->readSInt32());
      case kSInt64: return std::to_string(in->readSInt64());
      case kFixed32: return std::to_string(in->readFixed32());
      case kFixed64: return std::to_string(in->readFixed64());
      case kSFixed32: return std::to_string(in->readSFixed32());
      case kSFixed64: return std::to_string(in->readSFixed64());
      case kFloat: return floatText(in->readFloat());
      case kDouble: return doubleText(in->readDouble());
      case kBool: return in->readBool() ? "1" : "0";
      // Strings are put in hex like bytes, so a newline, ";" or brace in the text cannot be
      // mistaken for the structure of the canonical lines.
      case kString: return hex(QVTx_PBReadRetainedString(in));
      case kBytes: return hex(QVTx_PBReadRetainedData(in).view());
      case kEnum: return std::to_string(in->readEnum());
      // Messages and groups are taken by the caller before it gets here, so this branch means a
      // field number the numbering rule does not cover. It fails the test but lets the read go on.
      default: ADD_FAILURE() << "not a scalar kind " << kind; return "";
    }
  }

  std::vector<std::string> lines;

 private:
  bool group_;
};

std::string readCanonically(const std::string& bytes) {
  CanonicalReader top(false);
  QVTx_PBCodedInputStream in(Bytes::fromString(bytes));
  top.mergeFromCodedInputStream(&in, nullptr);
  // The merge loop also stops at an end-group tag. At the top level no group is open, so the last
  // tag must be 0 for the input to count as fully read.
  in.checkLastTagWas(0);
  return join(top.lines, "\n");
}

// A message described by writes: each knows its exact size (from the size
// functions) and the canonical lines the reference should see.
class TableMessage : public PBWireMessage {
 public:
  // `size` comes from the size functions and `write` from the writer, independently of each other;
  // that is what lets writeWithOurWriter catch a disagreement. One write may bring several lines,
  // one for each element of a repeated field.
  void add(std::size_t size, std::function<void(QVTx_PBCodedOutputStream&)> write, std::vector<std::string> lines) {
    size_ += size;
    writes_.push_back(std::move(write));
    lines_.insert(lines_.end(), lines.begin(), lines.end());
  }
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream*, QVTx_PBExtensionRegistry*) override {}
  // The running sum is also what a parent's size is computed from, so a nested message has to be
  // complete before it is added to its parent. A later add() would leave the parent's total too
  // small.
  std::size_t serializedSize() const override { return size_; }
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream* out) const override {
    // The writes are replayed for each output, to an array and then to a small-buffered stream, so
    // a closure must not use up or change what it captured.
    for (const auto& write : writes_) write(*out);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::size_t size_ = 0;
  std::vector<std::function<void(QVTx_PBCodedOutputStream&)>> writes_;
  std::vector<std::string> lines_;
};

// T has to be named by the caller, since it cannot be deduced from a braced list, and it must
// match `type`. Enum values are passed as int32.
template <class T>
Ref<QVTx_PBArray> arrayOf(std::vector<T> values, PBArrayValueType type) {
  return QVTx_PBArray::arrayWithValues(values.data(), values.size(), type);
}

// Size of a packed field: tag, length varint, then the payload, which is counted without element
// tags. packedSize(67, 8) is 2 + 1 + 8 = 11 bytes.
std::size_t packedSize(std::int32_t number, std::size_t payload) {
  return QVTx_PBComputeTagSize(number) + QVTx_PBComputeRawVarint32SizeForInteger(static_cast<std::int64_t>(payload)) +
         payload;
}

// Everything our writer can put in the schema's message, in field order.
Ref<TableMessage> writerTable() {
  Ref<TableMessage> m(new TableMessage);
  // `text` is the value alone; the helper puts the field number in front. The number is therefore
  // given three times per call, to the size function, the writer and the helper, and must agree.
  auto scalar = [&](std::int32_t n, std::size_t size, auto write, std::string text) {
    m->add(size, write, {std::to_string(n) + "=" + text});
  };
  scalar(1, QVTx_PBComputeInt32Size(1, INT32_MIN), [](auto& o) { o.writeInt32(1, INT32_MIN); }, "-2147483648");
  scalar(2, QVTx_PBComputeInt64Size(2, -1), [](auto& o) { o.writeInt64(2, -1); }, "-1");
  scalar(3, QVTx_PBComputeUInt32Size(3, 1u << 31), [](auto& o) { o.writeUInt32(3, 1u << 31); }, "2147483648");
  scalar(4, QVTx_PBComputeUInt64Size(4, 1ull << 63), [](auto& o) { o.writeUInt64(4, 1ull << 63); }, "9223372036854775808");
  // Zigzag maps -3 to 5, which fits one byte. The INT64_MAX of the next field maps to 2^64 - 2 and
  // needs the full ten.
  scalar(5, QVTx_PBComputeSInt32Size(5, -3), [](auto& o) { o.writeSInt32(5, -3); }, "-3");
  scalar(6, QVTx_PBComputeSInt64Size(6, INT64_MAX), [](auto& o) { o.writeSInt64(6, INT64_MAX); }, "9223372036854775807");
  // The size of a fixed-width field does not depend on its value, so the size functions for these
  // kinds are given a plain 0 whatever is written.
  scalar(7, QVTx_PBComputeFixed32Size(7, 0), [](auto& o) { o.writeFixed32(7, 0xDEADBEEF); }, "3735928559");
  scalar(8, QVTx_PBComputeFixed64Size(8, 0), [](auto& o) { o.writeFixed64(8, 0); }, "0");
  scalar(9, QVTx_PBComputeSFixed32Size(9, 0), [](auto& o) { o.writeSFixed32(9, INT32_MAX); }, "2147483647");
  scalar(10, QVTx_PBComputeSFixed64Size(10, 0), [](auto& o) { o.writeSFixed64(10, INT64_MIN); }, "-9223372036854775808");
  // Negative zero equals 0.0f in a comparison, so it shows whether the sign bit survives; its text
  // is 80000000.
  scalar(11, QVTx_PBComputeFloatSize(11, 0), [](auto& o) { o.writeFloat(11, -0.0f); }, floatText(-0.0f));
  double inf = std::numeric_limits<double>::infinity();
  scalar(12, QVTx_PBComputeDoubleSize(12, 0), [=](auto& o) { o.writeDouble(12, inf); }, doubleText(inf));
  scalar(13, QVTx_PBComputeBoolSize(13, false), [](auto& o) { o.writeBool(13, false); }, "0");
  // The check mark takes three bytes in UTF-8, so the length prefix must count 6 bytes, not 4
  // characters.
  const std::string text = "\xE2\x9C\x93 ok";
  scalar(14, QVTx_PBComputeStringSize(14, text), [=](auto& o) { o.writeString(14, text); }, hex(text));
  // The explicit length 3 is needed because the data begins with a zero byte; built from the bare
  // literal, the string would be empty.
  const Bytes data = Bytes::fromString(std::string("\x00\x01\xFE", 3));
  scalar(15, QVTx_PBComputeDataSize(15, data), [=](auto& o) { o.writeData(15, data); }, hex(data.view()));
  scalar(16, QVTx_PBComputeEnumSize(16, -2), [](auto& o) { o.writeEnum(16, -2); }, "-2");

  Ref<TableMessage> sub(new TableMessage);
  sub->add(QVTx_PBComputeEnumSize(16, INT32_MIN), [](auto& o) { o.writeEnum(16, INT32_MIN); }, {"16=-2147483648"});
  m->add(QVTx_PBComputeMessageSize(17, sub.get()), [=](auto& o) { o.writeMessage(17, sub.get()); },
         {"17={" + join(sub->lines(), ";") + "}"});
  // Inside the braces the group's own numbering applies, so 1=9 is its field a.
  Ref<TableMessage> group(new TableMessage);
  group->add(QVTx_PBComputeInt32Size(1, 9), [](auto& o) { o.writeInt32(1, 9); }, {"1=9"});
  m->add(QVTx_PBComputeGroupSize(18, group.get()), [=](auto& o) { o.writeGroup(18, group.get()); },
         {"18={" + join(group->lines(), ";") + "}"});

  // The last argument 0 selects the unpacked form, in which both elements carry a tag; the
  // expected size is therefore the sum of two complete fields.
  auto int32s = arrayOf<std::int32_t>({INT32_MIN, 5}, PBArrayValueTypeInt32);
  m->add(QVTx_PBComputeInt32Size(31, INT32_MIN) + QVTx_PBComputeInt32Size(31, 5),
         [=](auto& o) { o.writeInt32s(31, int32s.get(), 0); }, {"31=-2147483648", "31=5"});
  auto doubles = arrayOf<double>({0.25, -1e-300}, PBArrayValueTypeDouble);
  m->add(2 * QVTx_PBComputeDoubleSize(42, 0), [=](auto& o) { o.writeDoubles(42, doubles.get(), 0); },
         {"42=" + doubleText(0.25), "42=" + doubleText(-1e-300)});
  // An empty string is still an element: it costs its tag and a zero length byte and must appear
  // as a line with nothing after the equals sign.
  auto strings = QVTx_PBArray::arrayWithObjects({PBStringObject::make("").get(), PBStringObject::make("s").get()});
  m->add(QVTx_PBComputeStringSize(44, "") + QVTx_PBComputeStringSize(44, "s"),
         [=](auto& o) { o.writeStrings(44, strings.get()); }, {"44=", "44=73"});
  auto datas = QVTx_PBArray::arrayWithObject(PBDataObject::make(Bytes::fromString("\x7F")).get());
  m->add(QVTx_PBComputeDataSize(45, Bytes::fromString("\x7F")), [=](auto& o) { o.writeDatas(45, datas.get()); },
         {"45=7f"});
  auto messages = QVTx_PBArray::arrayWithObjects({sub.get(), sub.get()});
  m->add(2 * QVTx_PBComputeMessageSize(47, sub.get()), [=](auto& o) { o.writeMessages(47, messages.get()); },
         {"47={16=-2147483648}", "47={16=-2147483648}"});
  auto groups = QVTx_PBArray::arrayWithObject(group.get());
  m->add(QVTx_PBComputeGroupSize(48, group.get()), [=](auto& o) { o.writeGroups(48, groups.get()); }, {"48={1=9}"});

  auto uint64s = arrayOf<std::uint64_t>({UINT64_MAX, 0}, PBArrayValueTypeUInt64);
  // The payload is ten bytes for UINT64_MAX plus one for the 0. Passing a length-delimited tag
  // instead of 0 selects the packed form.
  m->add(packedSize(64, QVTx_PBComputeUInt64SizeNoTag(UINT64_MAX) + 1),
         [=](auto& o) { o.writeUInt64s(64, uint64s.get(), QVTx_PBWireFormatMakeTag(64, 2)); },
         {"64=18446744073709551615", "64=0"});
  auto sint32s = arrayOf<std::int32_t>({-1, INT32_MAX}, PBArrayValueTypeInt32);
  // Zigzag turns -1 into 1, one byte, and INT32_MAX into 4294967294, five bytes, so the payload is
  // 6.
  m->add(packedSize(65, QVTx_PBComputeSInt32SizeNoTag(-1) + QVTx_PBComputeSInt32SizeNoTag(INT32_MAX)),
         [=](auto& o) { o.writeSInt32s(65, sint32s.get(), QVTx_PBWireFormatMakeTag(65, 2)); },
         {"65=-1", "65=2147483647"});
  auto fixed32s = arrayOf<std::uint32_t>({7, UINT32_MAX}, PBArrayValueTypeUInt32);
  m->add(packedSize(67, 8), [=](auto& o) { o.writeFixed32s(67, fixed32s.get(), QVTx_PBWireFormatMakeTag(67, 2)); },
         {"67=7", "67=4294967295"});
  auto sfixed64s = arrayOf<std::int64_t>({-9}, PBArrayValueTypeInt64);
  m->add(packedSize(70, 8), [=](auto& o) { o.writeSFixed64s(70, sfixed64s.get(), QVTx_PBWireFormatMakeTag(70, 2)); },
         {"70=-9"});
  auto floats = arrayOf<float>({1.0f, -3.5f}, PBArrayValueTypeFloat);
  m->add(packedSize(71, 8), [=](auto& o) { o.writeFloats(71, floats.get(), QVTx_PBWireFormatMakeTag(71, 2)); },
         {"71=" + floatText(1.0f), "71=" + floatText(-3.5f)});
  // A plain array, because std::vector<bool> packs its bits and offers no pointer to bool values
  // for arrayOf to pass on.
  bool flags[] = {false, true};
  auto bools = QVTx_PBArray::arrayWithValues(flags, 2, PBArrayValueTypeBool);
  m->add(packedSize(73, 2), [=](auto& o) { o.writeBools(73, bools.get(), QVTx_PBWireFormatMakeTag(73, 2)); },
         {"73=0", "73=1"});
  auto enums = arrayOf<std::int32_t>({-2, 1, INT32_MIN}, PBArrayValueTypeInt32);
  // The payload is spelled out to pin the five-byte form of negative enums: -2 and INT32_MIN take
  // five bytes each and 1 takes one. Sign-extended to 64 bits, they would need 10 + 1 + 10.
  m->add(packedSize(76, 5 + 1 + 5), [=](auto& o) { o.writeEnums(76, enums.get(), QVTx_PBWireFormatMakeTag(76, 2)); },
         {"76=-2", "76=1", "76=-2147483648"});

  // Extensions are fields like any other on the wire.
  scalar(101, QVTx_PBComputeInt32Size(101, 3), [](auto& o) { o.writeInt32(101, 3); }, "3");
  auto extensionSInt64s = arrayOf<std::int64_t>({INT64_MIN, 1}, PBArrayValueTypeInt64);
  // Zigzag turns INT64_MIN into UINT64_MAX, ten bytes, and 1 into 2, one byte.
  m->add(packedSize(166, QVTx_PBComputeSInt64SizeNoTag(INT64_MIN) + 1),
         [=](auto& o) { o.writeSInt64s(166, extensionSInt64s.get(), QVTx_PBWireFormatMakeTag(166, 2)); },
         {"166=-9223372036854775808", "166=1"});
  scalar(536870911, QVTx_PBComputeInt32Size(536870911, 42), [](auto& o) { o.writeInt32(536870911, 42); }, "42");
  return m;
}

std::string writeWithOurWriter(const TableMessage& message) {
  std::vector<std::uint8_t> bytes(message.serializedSize());
  QVTx_PBCodedOutputStream out{std::span(bytes)};
  message.writeToCodedOutputStream(&out);
  // The buffer is exactly as long as the sizes promise, so a size function that answers too much
  // shows up here as a position short of the end.
  EXPECT_EQ(out.position(), bytes.size()) << "the size functions and the writer disagree";
  return std::string(bytes.begin(), bytes.end());
}

// Text that protoc --encode turns into the golden bytes of the second set.
const char kGoldenText[] =
    "f_int32: -7\n"
    "f_sint64: -4611686018427387904\n"
    "f_float: -2.5\n"
    "f_string: \"\\303\\251t\\303\\251\"\n"
    "f_enum: LOWEST\n"
    "f_message { f_bool: true r_int32: [1, 2] }\n"
    "FGroup { a: -1 b: \"in group\" }\n"
    "r_bytes: \"\\000\\001\"\n"
    "RGroup { a: 3 }\n"
    "RGroup { }\n"
    "p_fixed64: [1, 18446744073709551615]\n"
    "p_sint32: [-64, 63, -65]\n"
    "p_double: [-0.0, 1e308]\n"
    "[qvt_oracle.e_string]: \"ext\"\n"
    "[qvt_oracle.e_message] { f_sfixed32: -8 }\n"
    "f_highest_number: -1\n";

TEST(WireOracleTest, OurReaderReadsWhatTheReferenceLibraryAndProtocWrite) {
  // Jobs are queued first and run together; add() returns the index by which the result is fetched
  // after run(). The two pairs each hold message bytes and the reference's canonical lines for the
  // same content.
  testing_support::CodecOracle oracle("protobuf_oracle.py");
  std::size_t fixture = oracle.add("fixture", "");
  std::size_t fixtureLines = oracle.add("fixture_lines", "");
  std::size_t encoded = oracle.add("protoc_encode", kGoldenText);
  std::size_t encodedLines = oracle.add("text_lines", kGoldenText);
  std::size_t empty = oracle.add("parse_lines", "");
  ASSERT_TRUE(oracle.run());
  for (std::size_t i : {fixture, fixtureLines, encoded, encodedLines, empty}) ASSERT_FALSE(oracle.failed(i)) << i;

  EXPECT_EQ(readCanonically(oracle.output(fixture)), oracle.output(fixtureLines));
  EXPECT_EQ(readCanonically(oracle.output(encoded)), oracle.output(encodedLines));
  EXPECT_EQ(readCanonically(""), oracle.output(empty));
}

TEST(WireOracleTest, TheReferenceLibraryAndProtocReadWhatOurWriterWrites) {
  Ref<TableMessage> message = writerTable();
  std::string bytes = writeWithOurWriter(*message);

  // Stream mode with a small buffer writes the same bytes.
  auto sink = platform::MemoryOutputStream::outputStreamToMemory();
  {
    // Seven bytes are fewer than a fixed64 or a ten-byte varint, so single values have to cross a
    // buffer boundary. The block destroys the stream before the sink is read, as there is no
    // explicit flush.
    QVTx_PBCodedOutputStream out(sink, 7);
    message->writeToCodedOutputStream(&out);
  }
  EXPECT_EQ(sink->data().toString(), bytes);

  testing_support::CodecOracle oracle("protobuf_oracle.py");
  std::size_t lines = oracle.add("parse_lines", bytes);
  std::size_t decoded = oracle.add("protoc_decode", bytes);
  ASSERT_TRUE(oracle.run());
  ASSERT_FALSE(oracle.failed(lines));
  EXPECT_EQ(oracle.output(lines), join(message->lines(), "\n"));
  ASSERT_FALSE(oracle.failed(decoded));
  // protoc's text form is not canonical here, so it is sampled for names: an enum value, an
  // extension, a group and the highest field.
  for (const char* expected : {"f_enum: NEGATIVE", "[qvt_oracle.e_int32]: 3", "FGroup {", "f_highest_number: 42"}) {
    EXPECT_NE(oracle.output(decoded).find(expected), std::string::npos) << expected;
  }
  // And our reader reads it back.
  EXPECT_EQ(readCanonically(bytes), join(message->lines(), "\n"));
}

// Where this runtime differs from the reference library on purpose.
TEST(WireOracleTest, DeliberateDifferencesFromTheReference) {
  // A negative enum: five bytes from us, ten from the reference; each side
  // reads the other's form as the same value.
  std::string ours;
  {
    std::vector<std::uint8_t> bytes(QVTx_PBComputeEnumSize(16, -2));
    QVTx_PBCodedOutputStream out{std::span(bytes)};
    out.writeEnum(16, -2);
    ours.assign(bytes.begin(), bytes.end());
  }
  // Field 16 is the first whose tag needs two bytes (16 × 8 = 128). The value -2 as 32 bits fills
  // five 7-bit varint groups; as 64 bits it fills ten.
  EXPECT_EQ(ours.size(), 2u + 5u);

  // A bool whose varint has only bit 32 set: false for our 32-bit read.
  const std::string wideBool("\x68\x80\x80\x80\x80\x10", 6);
  // 0x68 is the tag of field 13, dropped here because readBool expects the value alone. Four 0x80
  // bytes contribute 28 zero bits, and bit 4 of the final 0x10 lands on bit 32, which a 32-bit
  // read discards.
  QVTx_PBCodedInputStream boolIn(Bytes::fromString(wideBool.substr(1)));
  EXPECT_FALSE(boolIn.readBool());

  testing_support::CodecOracle oracle("protobuf_oracle.py");
  std::size_t theirs = oracle.add("text_encode", "f_enum: NEGATIVE");
  std::size_t oursParsed = oracle.add("parse_lines", ours);
  std::size_t wideBoolParsed = oracle.add("parse_lines", wideBool);
  std::size_t nested64 = oracle.add("nested", "64");
  std::size_t nested65 = oracle.add("nested", "65");
  std::size_t nested65RoundTrip = oracle.add("nested_round_trip", "65");
  std::size_t zeroTag = oracle.add("protoc_decode", std::string("\x00", 1));
  ASSERT_TRUE(oracle.run());

  ASSERT_FALSE(oracle.failed(theirs));
  EXPECT_EQ(oracle.output(theirs).size(), 2u + 10u);
  EXPECT_EQ(readCanonically(oracle.output(theirs)), "16=-2");
  EXPECT_EQ(oracle.output(oursParsed), "16=-2");
  EXPECT_EQ(oracle.output(wideBoolParsed), "13=1");

  // 64 nested messages read; the 65th is refused here, not by the reference
  // (whose limit is higher).
  EXPECT_NE(readCanonically(oracle.output(nested64)).find("{1=7}"), std::string::npos);
  EXPECT_EQ(raised([&] { readCanonically(oracle.output(nested65)); }),
            "NSParseErrorException: recursionDepth(64) >= 64");
  EXPECT_FALSE(oracle.failed(nested65RoundTrip));

  // A zero tag is refused by both (the reference's C++ library; its Python
  // module only warns).
  EXPECT_TRUE(oracle.failed(zeroTag));
  // The end of input also makes QVTx_PBReadTag answer 0, yet an empty string reads without error;
  // a zero tag that is really in the data must raise instead.
  EXPECT_EQ(raised([] { readCanonically(std::string("\x00", 1)); }), "NSParseErrorException: Invalid last tag 0");
}

}  // namespace

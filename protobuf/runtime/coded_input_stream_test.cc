/*
 * Feeds hand-written byte lists to the wire reader and checks the decoded values, the position it
 * stops at and the exact text of what it throws. Bytes go through bytesOf into a stream, while
 * raised turns a thrown exception into a string that can be compared. Two small receivers, Nested
 * and UnknownGroup, stand in for generated messages: the stream calls their merge loop, which
 * calls back into the stream for tags, values and deeper levels. The loops only stop on an
 * end-group tag; judging whether it was the right one is left to the stream.
 */
#include "protobuf/runtime/coded_input_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testing/raised.h"

using platform::Bytes;

namespace {

using testing_support::raised;

using ByteList = std::vector<std::uint8_t>;

Bytes bytesOf(const ByteList& list) { return Bytes(list); }

ByteList concat(std::initializer_list<ByteList> parts) {
  ByteList out;
  for (const ByteList& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Comparisons against it are exact, so a test that expects just this prefix also requires that no
// reason text follows it.
const std::string kParseError = "NSParseErrorException: ";

// Field 1: a sub-message of the same kind; field 2 (wire type 3): a group of
// the same kind; field 3: a varint it keeps. Anything else is skipped, and an
// end-group tag ends it.
class Nested : public PBWireMessage {
 public:
  // Ends in two ways: readTag answers 0 at the end or the limit, or skipField answers false for an
  // end-group tag. Both return normally and leave the tag in lastTag, which the caller needs to
  // tell a proper end from a wrong one. The tags matched here are 10 (1 << 3 | 2), 19 (2 << 3 | 3)
  // and 24 (3 << 3 | 0).
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry*) override {
    while (std::int32_t tag = QVTx_PBReadTag(in)) {
      if (tag == QVTx_PBWireFormatMakeTag(1, PBWireFormatLengthDelimited)) {
        // A second field 1 or 2 at the same level replaces the earlier child instead of merging
        // into it, so depth() follows the last one read.
        child = std::make_unique<Nested>();
        in->readMessage(child.get(), nullptr);
      } else if (tag == QVTx_PBWireFormatMakeTag(2, PBWireFormatStartGroup)) {
        child = std::make_unique<Nested>();
        in->readGroup(2, child.get(), nullptr);
      } else if (tag == QVTx_PBWireFormatMakeTag(3, PBWireFormatVarint)) {
        values.push_back(in->readInt32());
      } else if (!in->skipField(tag)) {
        return;
      }
    }
  }
  // The write side is a stub: these tests only parse, so no size or output is modelled.
  std::size_t serializedSize() const override { return 0; }
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream*) const override {}

  // Counts the levels below this object: 0 without a child, so 64 nested sub-messages under a top
  // object give 64.
  int depth() const { return child ? 1 + child->depth() : 0; }

  std::unique_ptr<Nested> child;
  std::vector<std::int32_t> values;
};

// `levels` sub-messages (field 1) inside each other, the innermost holding
// field 3 = 7.
ByteList nestedMessages(int levels) {
  // Built from the inside out, because an outer length can only be written once the size of its
  // content is known.
  ByteList inner = {0x18, 0x07};
  for (int i = 0; i < levels; ++i) {
    ByteList outer = {0x0A, static_cast<std::uint8_t>(inner.size())};
    // From 128 bytes on, the length takes two varint bytes: low seven bits with the continuation
    // bit, then the rest. Content starts at 2 bytes and grows by 2 per level, so it reaches 128
    // after 63 levels, and the 64th writes 0x80, 0x01. Two bytes are enough up to 16383.
    if (inner.size() >= 0x80) outer = {0x0A, static_cast<std::uint8_t>(inner.size() | 0x80), static_cast<std::uint8_t>(inner.size() >> 7)};
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = outer;
  }
  return inner;
}

// `levels` groups of field 2 inside each other.
ByteList nestedGroups(int levels) {
  // Groups carry no length, so the starts (0x13, field 2 wire type 3) can simply be lined up
  // before the value and as many ends (0x14, wire type 4) after it.
  ByteList out(levels, 0x13);
  out.push_back(0x18);
  out.push_back(0x07);
  out.insert(out.end(), levels, 0x14);
  return out;
}

// The unchecked decoder runs only with ten or more readable bytes. The short cases therefore take
// the checked path when exact and the fast one when padded; the ten-byte cases are fast both
// times. Worked case: 0x96, 0x01 gives 0x16 + (1 << 7) = 22 + 128 = 150, with two bytes consumed.
TEST(CodedInputStreamTest, VarintsDecodeAlikeOnTheFastAndTheCheckedPath) {
  struct Case {
    ByteList bytes;
    std::uint32_t as32;
    std::uint64_t as64;
    std::size_t consumed;
  } cases[] = {
      {{0x00}, 0, 0, 1},
      {{0x7F}, 127, 127, 1},
      {{0x96, 0x01}, 150, 150, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 0x7FFFFFFF, 0x7FFFFFFF, 5},
      // Byte 5 contributes only its low four bits to 32 bits.
      {{0x80, 0x80, 0x80, 0x80, 0x7F}, 0xF0000000u, 0x7F0000000ull, 5},
      // -1 as a 64-bit varint: ten bytes, read back by the 32-bit reader.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0xFFFFFFFFu, UINT64_MAX, 10},
      // The tenth byte contributes only its lowest bit.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 0, 1ull << 63, 10},
  };
  for (const Case& c : cases) {
    for (bool padded : {false, true}) {
      ByteList bytes = c.bytes;
      // The filler has its continuation bit set, so a decoder that ran past the end of the varint
      // would not stop on the first filler byte, and value or position would give it away.
      if (padded) bytes.insert(bytes.end(), 12, 0xEE);
      SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << (padded ? " padded" : " exact"));
      QVTx_PBCodedInputStream in32(bytesOf(bytes));
      EXPECT_EQ(in32.readUInt32(), c.as32);
      EXPECT_EQ(in32.position(), c.consumed);
      QVTx_PBCodedInputStream in64(bytesOf(bytes));
      EXPECT_EQ(in64.readUInt64(), c.as64);
      EXPECT_EQ(in64.position(), c.consumed);
    }
  }

  // Neither list ends within ten bytes: the first has no final byte at all, the second has it one
  // byte too late.
  ByteList tenContinued(10, 0xFF), elevenBytes = concat({ByteList(10, 0x80), {0x01}});
  for (bool padded : {false, true}) {
    ByteList a = tenContinued, b = elevenBytes;
    // Zero padding offers a valid final byte right after the tenth, so the error has to come from
    // the ten-byte cap and not from running out of input.
    if (padded) a.insert(a.end(), 12, 0x00), b.insert(b.end(), 12, 0x00);
    EXPECT_EQ(raised([&] { QVTx_PBCodedInputStream(bytesOf(a)).readInt32(); }), kParseError + "Unable to read varint32");
    EXPECT_EQ(raised([&] { QVTx_PBCodedInputStream(bytesOf(a)).readInt64(); }), kParseError + "Unable to read varint64");
    EXPECT_EQ(raised([&] { QVTx_PBCodedInputStream(bytesOf(b)).readInt32(); }), kParseError + "Unable to read varint32");
  }
  // A varint cut off by the end of the buffer.
  EXPECT_EQ(raised([] { QVTx_PBCodedInputStream(bytesOf({0x80, 0x80})).readUInt32(); }), kParseError);
  EXPECT_EQ(raised([] { QVTx_PBCodedInputStream(bytesOf({0x80})).readUInt64(); }), kParseError);
}

TEST(CodedInputStreamTest, TypedReadersAndPlainFunctions) {
  ByteList bytes = {
      0x01,                                            // bool
      0x80, 0x80, 0x80, 0x80, 0x10,                    // bool: only the low 32 bits count (2^32 reads NO)
      0x03,                                            // sint32 -2
      0x03,                                            // sint64 -2
      0xFE, 0xFF, 0xFF, 0xFF, 0x0F,                    // enum -2 in five bytes
      0x78, 0x56, 0x34, 0x12,                          // fixed32
      0xFF, 0xFF, 0xFF, 0xFF,                          // sfixed32 -1
      0x00, 0x00, 0xC0, 0x3F,                          // float 1.5
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // double 1.5
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,  // sfixed64 max
  };
  // One stream reads the whole list in order, so a reader that consumed too few or too many bytes
  // would shift the values after it, and the closing end check would catch a slip in the last one.
  QVTx_PBCodedInputStream in(bytesOf(bytes));
  EXPECT_TRUE(in.readBool());
  EXPECT_FALSE(in.readBool());
  // Zigzag 3 decodes as (3 >> 1) ^ -(3 & 1) = 1 ^ 0xFFFFFFFF = 0xFFFFFFFE, which is -2.
  EXPECT_EQ(in.readSInt32(), -2);
  EXPECT_EQ(in.readSInt64(), -2);
  EXPECT_EQ(in.readEnum(), -2);
  EXPECT_EQ(in.readFixed32(), 0x12345678u);
  EXPECT_EQ(in.readSFixed32(), -1);
  EXPECT_EQ(in.readFloat(), 1.5f);
  EXPECT_EQ(in.readDouble(), 1.5);
  EXPECT_EQ(in.readSFixed64(), INT64_MAX);
  EXPECT_TRUE(QVTx_PBIsAtEnd(&in));

  EXPECT_EQ(QVTx_PBDecodeZigZag32(0xFFFFFFFFu), INT32_MIN);
  EXPECT_EQ(QVTx_PBDecodeZigZag32(0xFFFFFFFEu), INT32_MAX);
  EXPECT_EQ(QVTx_PBDecodeZigZag64(UINT64_MAX), INT64_MIN);
  EXPECT_EQ(QVTx_PBDecodeZigZag64(1), -1);
  // The bit pattern is negative zero, which compares equal to 0.0; only the sign bit shows that it
  // survived.
  EXPECT_TRUE(std::signbit(QVTx_PBConvertInt32ToFloat(static_cast<std::int32_t>(0x80000000u))));
  EXPECT_EQ(QVTx_PBConvertInt64ToDouble(0x3FF8000000000000ll), 1.5);
  EXPECT_EQ(QVTx_PBWireFormatMakeTag(16, 2), 130);
  EXPECT_EQ(QVTx_PBWireFormatGetTagWireType(130), 2);
  // The field number must come from an unsigned shift: 0xFFFFFFFF >> 3 is 0x1FFFFFFF, whereas an
  // arithmetic shift of -1 would stay -1.
  EXPECT_EQ(QVTx_PBWireFormatGetTagFieldNumber(-1), 0x1FFFFFFF);
}

TEST(CodedInputStreamTest, TagsAndTheEndOfTheInput) {
  QVTx_PBCodedInputStream empty(Bytes{});
  EXPECT_EQ(QVTx_PBReadTag(&empty), 0);
  EXPECT_TRUE(empty.isAtEnd());
  // Without a limit the answer is the no-limit marker, even when no bytes are left; it is not a
  // count of remaining input.
  EXPECT_EQ(empty.bytesUntilLimit(), UINT64_MAX);

  // The temporary Ref lives until the end of the full expression, so the raw pointer stays valid
  // throughout the read.
  EXPECT_EQ(raised([] { QVTx_PBReadTag(QVTx_PBCodedInputStream::streamWithData(bytesOf({0x00})).get()); }),
            kParseError + "Invalid last tag 0");
  // Field number 0 with a nonzero wire type is not refused by the reader.
  auto in = QVTx_PBCodedInputStream::streamWithData(bytesOf({0x02, 0x00}));
  EXPECT_EQ(QVTx_PBReadTag(in.get()), 2);
  EXPECT_EQ(in->lastTag(), 2);
}

TEST(CodedInputStreamTest, StringsAndBytes) {
  Bytes input = bytesOf(concat({{0x03, 'a', 'b', 'c'},
                                {0x02, 0xC3, 0x28},  // not UTF-8
                                {0x00},
                                {0x02, 0xC3, 0xA9},  // "é"
                                {0x03, 0x01, 0x02, 0x03},
                                {0x00}}));
  QVTx_PBCodedInputStream in(input);
  EXPECT_EQ(QVTx_PBReadRetainedString(&in), "abc");
  EXPECT_EQ(in.readString(), "");
  // 4 bytes for "abc" plus 3 for the refused string: the next read starts at the following field
  // even though the text was dropped.
  EXPECT_EQ(in.position(), 7u);
  EXPECT_EQ(in.readString(), "");
  EXPECT_EQ(in.readString(), "\xC3\xA9");
  Bytes data = QVTx_PBReadRetainedData(&in);
  EXPECT_EQ(data, bytesOf({0x01, 0x02, 0x03}));
  // Offset 12 is 4 + 3 + 1 + 3 for the strings before it, plus the length byte of the run itself.
  EXPECT_EQ(data.data(), input.data() + 12) << "bytes are a slice of the input";
  EXPECT_TRUE(in.readData().empty());
  EXPECT_TRUE(in.isAtEnd());

  // A long ASCII run with one bad byte near its end is still refused.
  ByteList longText(200, 'x');
  longText[190] = 0xFF;
  // The prefix 0xC8, 0x01 is the length 72 + 128 = 200.
  ByteList framed = concat({{0xC8, 0x01}, longText});
  EXPECT_EQ(QVTx_PBCodedInputStream(bytesOf(framed)).readString(), "");
}

TEST(CodedInputStreamTest, NegativeLengthsAreParseErrors) {
  // 0xFFFFFFFF as a length: -1 as a signed 32-bit value.
  ByteList minusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // The readers get the stream placed directly on the length, so the skipped field's tag is passed
  // in by hand. In the packed case readLength throws while the argument is evaluated, before
  // pushLimit runs.
  struct Case {
    const char* what;
    std::function<void(QVTx_PBCodedInputStream&)> read;
  } cases[] = {
      {"string", [](QVTx_PBCodedInputStream& in) { in.readString(); }},
      {"bytes", [](QVTx_PBCodedInputStream& in) { in.readData(); }},
      {"skipped field", [](QVTx_PBCodedInputStream& in) { in.skipField(QVTx_PBWireFormatMakeTag(1, 2)); }},
      {"sub-message", [](QVTx_PBCodedInputStream& in) { Nested m; in.readMessage(&m, nullptr); }},
      {"packed run", [](QVTx_PBCodedInputStream& in) { in.pushLimit(in.readLength()); }},
  };
  for (const Case& c : cases) {
    QVTx_PBCodedInputStream in(bytesOf(concat({minusOne, ByteList(16, 0x08)})));
    EXPECT_EQ(raised([&] { c.read(in); }), kParseError) << c.what;
    // Five is the size of the length varint: it is consumed, and the bogus length moves the
    // position neither back nor forward.
    EXPECT_EQ(in.position(), 5u) << c.what << ": never moves backwards";
  }
}

TEST(CodedInputStreamTest, ReadsStopAtTheBufferEndAndAtTheLimit) {
  // 16 bytes; a limit of 5 leaves enough bytes in the buffer for a fixed64
  // but not before the limit: the position moves to the limit first.
  QVTx_PBCodedInputStream in(Bytes(ByteList(16, 0x01)));
  EXPECT_EQ(QVTx_PBPushLimit(&in, 5), UINT64_MAX);
  EXPECT_EQ(in.bytesUntilLimit(), 5u);
  EXPECT_EQ(raised([&] { in.readFixed64(); }), kParseError);
  EXPECT_EQ(in.position(), 5u);

  QVTx_PBCodedInputStream shortBuffer(bytesOf({1, 2, 3}));
  EXPECT_EQ(raised([&] { shortBuffer.readFixed32(); }), kParseError);
  // With no limit in the way, running out of buffer leaves the position where it was, unlike the
  // limit case above.
  EXPECT_EQ(shortBuffer.position(), 0u);

  // Limits nest; one that reaches past the enclosing one is refused.
  QVTx_PBCodedInputStream nested(Bytes(ByteList(32, 0x08)));
  // Moves the position to 1, so that the relative counts given to pushLimit differ from the
  // absolute ends it stores: 10 becomes 11, 4 becomes 5, and the refused 5 would become 6.
  nested.readTag();
  std::uint64_t outer = nested.pushLimit(10);
  EXPECT_EQ(outer, UINT64_MAX);
  std::uint64_t inner = nested.pushLimit(4);
  EXPECT_EQ(inner, 11u);
  EXPECT_EQ(raised([&] { nested.pushLimit(5); }), "NSInvalidArgumentException: byteLimit > oldLimit: 6 > 5");
  int tags = 0;
  while (nested.readTag()) ++tags;
  // Each 0x08 is a one-byte tag, so the four bytes before the limit give four tags. It also shows
  // that the refused pushLimit left the inner limit in force.
  EXPECT_EQ(tags, 4);
  QVTx_PBPopLimit(&nested, inner);
  // The position is now 5 and the restored end is 11, which leaves 6.
  EXPECT_EQ(nested.bytesUntilLimit(), 6u);
  nested.popLimit(outer);
  EXPECT_EQ(nested.bytesUntilLimit(), UINT64_MAX);
}

TEST(CodedInputStreamTest, SubMessagesCheckTheirEndAndTheDepth) {
  Nested top;
  QVTx_PBCodedInputStream deepest(bytesOf(nestedMessages(64)));
  // The top object is entered directly and not through readMessage, so it uses up no depth; all 64
  // levels are left for its children.
  top.mergeFromCodedInputStream(&deepest, nullptr);
  EXPECT_EQ(top.depth(), 64);
  EXPECT_EQ(deepest.recursionDepth(), 0u);

  QVTx_PBCodedInputStream groups(bytesOf(nestedGroups(64)));
  Nested groupTop;
  groupTop.mergeFromCodedInputStream(&groups, nullptr);
  EXPECT_EQ(groupTop.depth(), 64);

  // In the limit case the outer length 3 read at position 2 ends at 5, and the inner length 5 read
  // at position 4 would end at 9. Tag 0x23 opens field 4, which Nested does not know, so that
  // group is skipped; its 64 inner groups still count toward the same depth. An input cut at a
  // field boundary looks like a normal end to the merge loop, because readTag answers 0 there too,
  // so the declared length has to be checked separately.
  struct Case {
    const char* what;
    ByteList bytes;
    std::string expected;
  } cases[] = {
      {"65 sub-messages", nestedMessages(65), kParseError + "recursionDepth(64) >= 64"},
      {"65 groups", nestedGroups(65), kParseError + "recursionDepth(64) >= 64"},
      {"65 skipped groups", concat({{0x23}, nestedGroups(64), {0x24}}), kParseError + "recursionDepth(64) >= 64"},
      {"longer than the enclosing limit", {0x0A, 0x03, 0x0A, 0x05, 0x18, 0x01, 0x00},
       "NSInvalidArgumentException: byteLimit > oldLimit: 9 > 5"},
      {"past the end of the buffer", {0x0A, 0x05, 0x18, 0x01, 0x18}, kParseError},
      {"cut short at a field boundary", {0x0A, 0x05, 0x18, 0x01}, kParseError},
      {"end-group tag after a complete sub-message", {0x0A, 0x02, 0x18, 0x01, 0x14},
       kParseError + "Last tag: 20 should be 0"},
      {"end-group tag inside a sub-message", {0x0A, 0x01, 0x14}, kParseError + "Last tag: 20 should be 0"},
      {"group closed by another field", {0x13, 0x18, 0x01, 0x1C}, kParseError + "Last tag: 28 should be 20"},
      {"group never closed", {0x13, 0x18, 0x01}, kParseError + "Last tag: 0 should be 20"},
      {"skipped group closed by another field", {0x23, 0x08, 0x01, 0x2C}, kParseError + "Last tag: 44 should be 36"},
      {"wire type 6", {0x0E}, kParseError + "Invalid tag 14"},
      {"wire type 7", {0x87, 0x01}, kParseError + "Invalid tag 135"},
  };
  for (const Case& c : cases) {
    std::string error = raised([&] {
      Nested m;
      QVTx_PBCodedInputStream in(bytesOf(c.bytes));
      m.mergeFromCodedInputStream(&in, nullptr);
      // What the top-level parse checks after the merge.
      in.checkLastTagWas(0);
    });
    EXPECT_EQ(error, c.expected) << c.what;
  }
}

TEST(CodedInputStreamTest, SkippingFields) {
  ByteList bytes = concat({
      {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // varint of 10 bytes
      {0x11, 1, 2, 3, 4, 5, 6, 7, 8},                                      // fixed64
      {0x1A, 0x02, 'h', 'i'},                                              // length-delimited
      {0x23, 0x08, 0x01, 0x2B, 0x2C, 0x24},                                // group holding a group
      {0x2D, 1, 2, 3, 4},                                                  // fixed32
  });
  QVTx_PBCodedInputStream in(bytesOf(bytes));
  std::vector<std::int32_t> seen;
  while (std::int32_t tag = in.readTag()) {
    seen.push_back(tag);
    EXPECT_TRUE(in.skipField(tag));
  }
  // Only the outer tags appear: skipping 0x23 also consumes the inner group and both end tags.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0x08, 0x11, 0x1A, 0x23, 0x2D}));
  EXPECT_TRUE(in.isAtEnd());

  QVTx_PBCodedInputStream endGroup(bytesOf({0x0C, 0x08}));
  std::int32_t tag = endGroup.readTag();
  EXPECT_FALSE(endGroup.skipField(tag));
  // An end-group tag has no value, so refusing it consumes nothing beyond the tag.
  EXPECT_EQ(endGroup.position(), 1u);

  QVTx_PBCodedInputStream skipAll(bytesOf({0x08, 0x01, 0x1A, 0x00, 0x14, 0x08}));
  skipAll.skipMessage();
  EXPECT_EQ(skipAll.lastTag(), 0x14);
  // The end-group tag itself is consumed and kept as lastTag for the caller to check; the 0x08
  // after it is left unread.
  EXPECT_EQ(skipAll.position(), 5u);
}

// Counts the fields of a group while throwing their values away. The end-group tag returns before
// the increment, so it is not counted.
class UnknownGroup : public PBWireUnknownFieldSet {
 public:
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream* in) override {
    while (std::int32_t tag = in->readTag()) {
      if (!in->skipField(tag)) return;
      ++fields;
    }
  }
  std::size_t serializedSize() const override { return 0; }
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream*) const override {}
  int fields = 0;
};

TEST(CodedInputStreamTest, UnknownGroupsEndOnTheirOwnTag) {
  QVTx_PBCodedInputStream in(bytesOf({0x08, 0x01, 0x10, 0x02, 0x3C}));
  UnknownGroup group;
  // The start tag is not in the bytes: the caller is expected to have read it already. The group
  // ends on 0x3C, which is 7 << 3 | 4 = 60; in the failing input below, 0x44 is 68, the end of
  // field 8.
  in.readUnknownGroup(7, &group);
  EXPECT_EQ(group.fields, 2);
  EXPECT_TRUE(in.isAtEnd());
  EXPECT_EQ(raised([] {
              QVTx_PBCodedInputStream wrong(bytesOf({0x08, 0x01, 0x44}));
              UnknownGroup g;
              wrong.readUnknownGroup(7, &g);
            }),
            kParseError + "Last tag: 68 should be 60");
}

}  // namespace

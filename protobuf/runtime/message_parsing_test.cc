// Reading and writing whole messages, and their unknown fields.

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/output_stream.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/small_blocks.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "testing/raised.h"

namespace {

using platform::Bytes;
using platform::Ref;

Bytes bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> v;
  for (int b : values) v.push_back(static_cast<std::uint8_t>(b));
  return Bytes(std::move(v));
}

std::vector<int> ints(const Bytes& b) { return std::vector<int>(b.begin(), b.end()); }

std::vector<std::int32_t> int32s(const QVTx_PBArray* a) {
  std::vector<std::int32_t> out;
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(a); ++i) out.push_back(a->int32AtIndex(i));
  return out;
}

Ref<QVTx_TestAllTypes> filled() {
  auto m = QVTx_TestAllTypes::message();
  m->setOptBool(true);
  m->setOptFixed32(0xFFFFFFFFu);
  m->setOptSfixed32(-5);
  m->setOptFloat(1.25f);
  m->setOptFixed64(UINT64_MAX);
  m->setOptSfixed64(INT64_MIN);
  m->setOptDouble(-1e300);
  m->setOptInt32(-1);
  m->setOptInt64(INT64_MAX);
  m->setOptSint32(INT32_MIN);
  m->setOptSint64(-3);
  m->setOptUint32(300);
  m->setOptUint64(1ULL << 63);
  m->setOptBytes(Bytes::fromString(std::string("\0\xff", 2)));
  m->setOptString("h\xc3\xa9llo");
  m->optMessage()->setValue(7);
  m->optMessage()->child()->numbersArray()->addInt32(-9);
  m->optGroup()->setGroupValue(11);
  m->setOptEnum(3);
  m->setOptForeignEnum(-2);
  m->repInt32Array()->addInt32(1);
  m->repInt32Array()->addInt32(-1);
  m->repStringArray()->addObject(PBStringObject::make("a").get());
  m->repStringArray()->addObject(PBStringObject::make("").get());
  m->repGroupArray()->addObject(QVTx_TestAllTypes_RepGroup::message().get());
  m->repMessageArray()->addObject(QVTx_TestChild::message().get());
  m->packedInt32Array()->addInt32(3);
  m->packedInt32Array()->addInt32(270);
  m->packedDoubleArray()->addDouble(0.5);
  m->packedEnumArray()->addInt32(-2);
  m->repFloatArray()->addFloat(2.5f);
  m->setDefString("");
  return m;
}

TEST(MessageParsingTest, WrittenMessagesReadBackEqualWithExactSizes) {
  for (const Ref<QVTx_TestAllTypes>& m : {filled(), QVTx_TestAllTypes::message()}) {
    Bytes data = m->data();
    EXPECT_EQ(m->serializedSize(), data.size());
    platform::Error error;
    Ref<QVTx_TestAllTypes> back = QVTx_TestAllTypes::parseFromData(data, &error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(m.get()));
    EXPECT_EQ(back->data(), data);
    EXPECT_EQ(back->unknownFields(), nullptr);
  }
  auto back = QVTx_TestAllTypes::parseFromData(filled()->data());
  EXPECT_EQ(int32s(back->optMessage()->child()->numbersArray()), (std::vector<std::int32_t>{-9}));
  EXPECT_EQ(back->optString(), "h\xc3\xa9llo");
  EXPECT_TRUE(QVTx_TestAllTypes::message()->data().empty());
}

TEST(MessageParsingTest, WireCasesReadAsEveryReaderMust) {
  // Fields in descending number order: the wrap-around search finds them.
  auto m = QVTx_TestAllTypes::parseFromData(bytes({0x40, 0x05, 0x08, 0x01}));
  EXPECT_EQ(m->optInt32(), 5);
  EXPECT_TRUE(m->optBool());

  // A packed field accepts unpacked values and an unpacked field a packed
  // run; both are written back in the encoding their field declares.
  m = QVTx_TestAllTypes::parseFromData(bytes({0x90, 0x03, 0x01, 0x90, 0x03, 0x02, 0xB2, 0x02, 0x02, 0x07, 0x08}));
  EXPECT_EQ(int32s(m->packedInt32Array()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(int32s(m->repInt32Array()), (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(m->unknownFields(), nullptr);
  EXPECT_EQ(ints(m->data()), (std::vector<int>{0xB0, 0x02, 0x07, 0xB0, 0x02, 0x08, 0x92, 0x03, 0x02, 0x01, 0x02}));

  // An empty packed run makes the array but leaves the field unset.
  m = QVTx_TestAllTypes::parseFromData(bytes({0x92, 0x03, 0x00}));
  EXPECT_FALSE(m->hasPackedInt32Array());
  EXPECT_EQ(m->data().size(), 0u);

  // Enum values the enum does not define stay out of the field and are kept
  // as varints under its number, negative ones sign-extended to 64 bits.
  m = QVTx_TestAllTypes::parseFromData(
      bytes({0x98, 0x01, 0x02, 0x98, 0x01, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x9A, 0x03,
             0x03, 0x01, 0x04, 0x05}));
  EXPECT_FALSE(m->hasOptEnum());
  EXPECT_EQ(int32s(m->packedEnumArray()), (std::vector<std::int32_t>{1, 5}));
  QVTx_PBField* kept = m->unknownFields()->getField(19);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->varintList()->count(), 2u);
  EXPECT_EQ(kept->varintList()->uint64AtIndex(0), 2u);
  EXPECT_EQ(kept->varintList()->uint64AtIndex(1), static_cast<std::uint64_t>(-5LL));
  EXPECT_EQ(m->unknownFields()->getField(51)->varintList()->uint64AtIndex(0), 4u);

  // A singular message that occurs twice holds the merge of both.
  m = QVTx_TestAllTypes::parseFromData(
      bytes({0x82, 0x01, 0x04, 0x08, 0x01, 0x18, 0x05, 0x82, 0x01, 0x04, 0x08, 0x02, 0x18, 0x06}));
  EXPECT_EQ(m->optMessage()->value(), 2);
  EXPECT_EQ(int32s(m->optMessage()->numbersArray()), (std::vector<std::int32_t>{5, 6}));
}

TEST(MessageParsingTest, RunsOfOneRepeatedFieldStopAtTheirFaultKeepingWhatCameBefore) {
  struct Case {
    Bytes input;
    std::string raised;
    std::vector<std::int32_t> packed;  // packed_int32 (50) after the failure
  };
  const Case cases[] = {
      // The last value of a run cut short by the run's own length.
      {bytes({0x92, 0x03, 0x03, 0x01, 0x02, 0x80}), "NSParseErrorException: ", {1, 2}},
      // Eleven bytes are no varint.
      {bytes({0x92, 0x03, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "NSParseErrorException: Unable to read varint32",
       {5}},
      // A run longer than the input around it.
      {bytes({0x92, 0x03, 0x05, 0x01, 0x02}), "NSParseErrorException: ", {1, 2}},
      // Unpacked values in a run, with another field between two runs.
      {bytes({0x90, 0x03, 0x01, 0x90, 0x03, 0x02, 0x08, 0x01, 0x90, 0x03, 0x03, 0x90, 0x03}),
       "NSParseErrorException: ",
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto m = QVTx_TestAllTypes::message();
    EXPECT_EQ(testing_support::raised([&] { m->mergeFromData(c.input, nullptr); }), c.raised);
    EXPECT_EQ(int32s(m->packedInt32Array()), c.packed);
  }

  // A run that claims more than its enclosing message holds.
  EXPECT_EQ(testing_support::raised([] {
              QVTx_TestAllTypes::parseFromData(bytes({0x82, 0x01, 0x03, 0x1A, 0x05, 0x01}));
            }).rfind("NSInvalidArgumentException: byteLimit > oldLimit", 0),
            0u);

  // Fixed-width runs: whole values only, in both encodings.
  auto m = QVTx_TestAllTypes::message();
  EXPECT_EQ(testing_support::raised([&] {
              m->mergeFromData(bytes({0xA2, 0x03, 0x0B, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 2, 3}), nullptr);
            }),
            "NSParseErrorException: ");
  ASSERT_EQ(QVTx_PBArrayCount(m->packedDoubleArray()), 1u);
  EXPECT_EQ(m->packedDoubleArray()->doubleAtIndex(0), 1.0);
  m = QVTx_TestAllTypes::parseFromData(
      bytes({0xA1, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xA1, 0x03, 0, 0, 0, 0, 0, 0, 0x08, 0x40}));
  ASSERT_EQ(QVTx_PBArrayCount(m->packedDoubleArray()), 2u);
  EXPECT_EQ(m->packedDoubleArray()->doubleAtIndex(1), 3.0);
}

TEST(MessageParsingTest, ARunOfOneRepeatedFieldGetsExactlyTheRoomItNeeds) {
  // Long runs would otherwise grow their arrays in steps, copying each time
  // and holding more than they use.
  auto m = QVTx_TestAllTypes::message();
  for (int i = 0; i < 1000; ++i) {
    m->repMessageArray()->addObject(QVTx_TestChild::message().get());
    m->repStringArray()->addObject(PBStringObject::make("text " + std::to_string(i)).get());
    m->repDoubleArray()->addDouble(i);   // unpacked, two-byte tag
    m->repInt32Array()->addInt32(i * 1000);  // unpacked varints
    m->packedInt32Array()->addInt32(-i);
  }
  m->optMessage()->numbersArray()->addInt32(1);
  auto read = QVTx_TestAllTypes::parseFromData(m->data());
  for (const QVTx_PBArray* a : {static_cast<const QVTx_PBArray*>(read->repMessageArray()),
                                static_cast<const QVTx_PBArray*>(read->repStringArray()),
                                static_cast<const QVTx_PBArray*>(read->repDoubleArray()),
                                static_cast<const QVTx_PBArray*>(read->repInt32Array()),
                                static_cast<const QVTx_PBArray*>(read->packedInt32Array())}) {
    EXPECT_EQ(a->count(), 1000u);
    EXPECT_EQ(a->capacity(), 1000u);
  }
  EXPECT_TRUE(read->isEqual(m.get()));
}

TEST(MessageParsingTest, ATreeDroppedAndReadAgainTakesBackItsBlocksInTheSameOrder) {
  // The tree read again is laid out as before, instead of in reverse (then
  // scattered) every other time.
  if (!pb_detail::kSmallBlocksCached) GTEST_SKIP() << "every block comes from malloc in this build";
  auto m = QVTx_TestAllTypes::message();
  for (int i = 0; i < 4; ++i) {
    auto element = QVTx_TestChild::message();
    element->setText("element text longer than a short string " + std::to_string(i));
    element->child()->setValue(i);
    element->numbersArray()->addInt32(i);
    m->repMessageArray()->addObject(element.get());
    m->repStringArray()->addObject(PBStringObject::make("string " + std::to_string(i)).get());
  }
  const Bytes data = m->data();
  auto layout = [](const QVTx_TestAllTypes* read) {
    std::vector<const void*> at{read, read->repMessageArray(), read->repStringArray()};
    for (platform::Object* o : read->repMessageArray()->objects()) {
      auto* element = static_cast<QVTx_TestChild*>(o);
      at.insert(at.end(), {element, element->child(), element->numbersArray()});
    }
    for (platform::Object* o : read->repStringArray()->objects()) at.push_back(o);
    return at;
  };
  auto first = QVTx_TestAllTypes::parseFromData(data);
  const std::vector<const void*> before = layout(first.get());
  first = nullptr;
  auto second = QVTx_TestAllTypes::parseFromData(data);
  EXPECT_EQ(layout(second.get()), before);
}

TEST(MessageParsingTest, ASubMessageSomeoneElseHoldsIsNotChangedByALaterOccurrence) {
  auto m = QVTx_TestAllTypes::parseFromData(bytes({0x82, 0x01, 0x02, 0x18, 0x05}));
  Ref<QVTx_TestChild> held = m->optMessage();
  m->mergeFromData(bytes({0x82, 0x01, 0x02, 0x18, 0x06}), nullptr);
  EXPECT_EQ(int32s(held->numbersArray()), (std::vector<std::int32_t>{5}));
  EXPECT_EQ(int32s(m->optMessage()->numbersArray()), (std::vector<std::int32_t>{5, 6}));
  EXPECT_NE(m->optMessage(), held.get());
}

TEST(MessageParsingTest, ManyOccurrencesOfOneSubMessageMergeInLinearTime) {
  std::vector<std::uint8_t> input;
  for (int i = 0; i < 20000; ++i) input.insert(input.end(), {0x82, 0x01, 0x02, 0x18, 0x01});
  auto m = QVTx_TestAllTypes::parseFromData(Bytes(std::move(input)));
  EXPECT_EQ(m->optMessage()->numbersArray()->count(), 20000u);
}

TEST(MessageParsingTest, FailuresBecomeErrorsWithTheReaderReason) {
  struct Case {
    Bytes input;
    std::string reason;
  };
  const Case cases[] = {
      {bytes({0x0C}), "Last tag: 12 should be 0"},
      {bytes({0x0E}), "Last tag: 14 should be 0"},  // wire type 6 stops the merge
      {bytes({0x02, 0x00}), "Zero is not a valid field number."},
      {bytes({0x82, 0x01, 0x05, 0x08}), ""},         // cut short
      {bytes({0x80, 0x01, 0x01, 0x0C}), "Last tag: 12 should be 0"},  // a varint under a message field is unknown
  };
  for (const Case& c : cases) {
    platform::Error error;
    EXPECT_FALSE(QVTx_TestAllTypes::parseFromData(c.input, &error)) << c.reason;
    EXPECT_EQ(error.domain(), "QVTx_PBGeneratedMessageErrorDomain");
    EXPECT_EQ(error.code(), -100);
    if (!c.reason.empty()) {
      ASSERT_NE(error.userInfo().at("QVTx_PBErrorReasonKey").string(), nullptr);
      EXPECT_EQ(*error.userInfo().at("QVTx_PBErrorReasonKey").string(), c.reason) << c.reason;
    }
  }
  EXPECT_EQ(testing_support::raised([] { QVTx_TestAllTypes::parseFromData(bytes({0x0C})); }),
            "NSParseErrorException: Last tag: 12 should be 0");

  platform::Error error;
  auto empty = QVTx_TestAllTypes::parseFromData(Bytes(), &error);
  ASSERT_TRUE(empty);
  EXPECT_EQ(error.code(), 0);
}

TEST(MessageParsingTest, DelimitedForms) {
  auto m = QVTx_TestChild::message();
  m->setText(std::string(297, 'x'));  // 300 bytes in all
  ASSERT_EQ(m->serializedSize(), 300u);
  Bytes delimited = m->delimitedData();
  ASSERT_EQ(delimited.size(), 302u);
  EXPECT_EQ(delimited[0], 0xAC);
  EXPECT_EQ(delimited[1], 0x02);

  auto out = platform::MemoryOutputStream::outputStreamToMemory();
  m->writeDelimitedToOutputStream(out);
  m->writeDelimitedToOutputStream(out);
  EXPECT_EQ(out->data().size(), 604u);

  QVTx_PBCodedInputStream input(out->data());
  auto first = QVTx_TestChild::parseDelimitedFromCodedInputStream(&input, nullptr);
  auto second = QVTx_TestChild::parseDelimitedFromCodedInputStream(&input, nullptr);
  EXPECT_TRUE(first->isEqual(m.get()));
  EXPECT_TRUE(second->isEqual(m.get()));
  // At the end of the input nothing is read and the receiver stays as it was.
  second->mergeDelimitedFromCodedInputStream(&input, nullptr);
  EXPECT_TRUE(second->isEqual(m.get()));
}

TEST(MessageSerializationTest, OnlySetFieldsAreWrittenWithTheSizesTheWriterProduces) {
  auto m = QVTx_TestAllTypes::message();
  m->setDefInt32(-7);  // the default, but set
  m->setOptInt64(5);
  m->setHasOptInt64(false);  // stale bits in the slot do not count
  EXPECT_EQ(ints(m->data()), (std::vector<int>{0xF0, 0x03, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  auto packed = QVTx_TestAllTypes::message();
  packed->packedInt32Array()->addInt32(-1);
  EXPECT_EQ(packed->serializedSize(), 2u + 1u + 10u);
  EXPECT_EQ(packed->data().size(), 13u);

  // Reading an unset sub-message chain or an untouched array writes nothing.
  auto touched = QVTx_TestAllTypes::message();
  (void)touched->optMessage()->child()->value();
  (void)touched->repInt32Array();
  EXPECT_EQ(touched->serializedSize(), 0u);
}

// An independent encoding of a TestChild chain: value = depth of the level,
// the innermost level carries `text`.
std::vector<std::uint8_t> encodedChain(int levels, const std::string& text) {
  auto varint = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  std::vector<std::uint8_t> inner{0x22};
  varint(inner, text.size());
  inner.insert(inner.end(), text.begin(), text.end());
  for (int level = levels - 1; level >= 0; --level) {
    std::vector<std::uint8_t> outer{0x08};
    varint(outer, static_cast<std::uint64_t>(level));
    if (level != levels - 1) {  // else `inner` is the text field itself
      outer.push_back(0x12);
      varint(outer, inner.size());
    }
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

TEST(MessageSerializationTest, DeepNestingIsWrittenExactlyAndAChangeBetweenWritesIsWritten) {
  constexpr int kLevels = 60;  // under the reader's nesting limit
  auto root = QVTx_TestChild::message();
  QVTx_TestChild* innermost = root.get();
  for (int level = 0; level < kLevels; ++level) {
    if (level) innermost = innermost->child();
    innermost->setValue(level);
  }
  innermost->setText("x");
  const std::vector<std::uint8_t> before = encodedChain(kLevels, "x");
  ASSERT_EQ(root->serializedSize(), before.size());
  Bytes first = root->data();
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), before);

  // A longer text changes the length prefix at every level (several cross a
  // varint width); each way of writing sizes afresh.
  const std::string text(200, 'y');
  innermost->setText(text);
  const std::vector<std::uint8_t> after = encodedChain(kLevels, text);
  Bytes data = root->data();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), after);
  auto stream = platform::MemoryOutputStream::outputStreamToMemory();
  root->writeToOutputStream(stream);
  Bytes streamed = stream->data();
  EXPECT_EQ(std::vector<std::uint8_t>(streamed.begin(), streamed.end()), after);

  innermost->setText("");
  Bytes delimited = root->delimitedData();
  QVTx_PBCodedInputStream input(delimited);
  auto read = QVTx_TestChild::parseDelimitedFromCodedInputStream(&input, nullptr);
  EXPECT_TRUE(read->isEqual(root.get()));

  // A sub-message written on its own through the writer after the enclosing
  // message was sized with other contents: the root's bytes past its value.
  (void)root->serializedSize();
  innermost->setText("x");
  const std::vector<std::uint8_t> expected(before.begin() + 2, before.end());
  std::vector<std::uint8_t> direct(expected.size());
  {
    QVTx_PBCodedOutputStream out(std::span<std::uint8_t>(direct.data(), direct.size()));
    out.writeMessage(2, root->child());
  }
  EXPECT_EQ(direct, expected);
}

TEST(UnknownFieldsTest, ReadValuesAreKeptAndWrittenBackGroupedInNumberOrder) {
  auto set = QVTx_PBUnknownFieldSet::make();
  // Field 9 varint, 3 bytes "ab", 5 fixed32, 9 bytes, 9 varint, 3 group {1: 1}.
  set->mergeFromData(bytes({0x48, 0x01, 0x1A, 0x02, 'a', 'b', 0x2D, 1, 2, 3, 4, 0x4A, 0x00, 0x48, 0x02,
                            0x1B, 0x08, 0x01, 0x1C}));
  EXPECT_EQ(set->countOfFields(), 3u);
  EXPECT_EQ(set->getField(3)->groupList()->count(), 1u);
  EXPECT_EQ(ints(set->data()), (std::vector<int>{0x1A, 0x02, 'a', 'b', 0x1B, 0x08, 0x01, 0x1C, 0x2D, 1, 2, 3, 4,
                                                  0x48, 0x01, 0x48, 0x02, 0x4A, 0x00}));
  EXPECT_EQ(set->serializedSize(), set->data().size());

  auto one = QVTx_PBUnknownFieldSet::make();
  one->mergeFromData(bytes({0x08, 0x96, 0x01}));
  ASSERT_EQ(one->countOfFields(), 1u);
  EXPECT_EQ(one->getField(1)->varintList()->uint64AtIndex(0), 150u);
  EXPECT_TRUE(QVTx_PBUnknownFieldSet::make()->data().empty());

  // An end-group tag stops the set and is left for the enclosing reader.
  QVTx_PBCodedInputStream input(bytes({0x08, 0x01, 0x0C, 0x08, 0x02}));
  auto partial = QVTx_PBUnknownFieldSet::make();
  partial->mergeFromCodedInputStream(&input);
  EXPECT_EQ(input.lastTag(), 0x0C);
  EXPECT_EQ(partial->getField(1)->varintList()->count(), 1u);

  EXPECT_EQ(testing_support::raised([&] { set->mergeVarintField(0, 1); }),
            "NSInvalidArgumentException: Zero is not a valid field number.");
}

TEST(UnknownFieldsTest, EqualityIgnoresTheOrderAcrossNumbersAndCopiesAreIndependent) {
  auto a = QVTx_PBUnknownFieldSet::make();
  auto b = QVTx_PBUnknownFieldSet::make();
  a->mergeFromData(bytes({0x08, 0x01, 0x10, 0x02}));
  b->mergeFromData(bytes({0x10, 0x02, 0x08, 0x01}));
  EXPECT_TRUE(a->isEqual(b.get()));
  b->mergeVarintField(1, 3);
  EXPECT_FALSE(a->isEqual(b.get()));

  auto copy = a->copy();
  EXPECT_TRUE(copy->isEqual(a.get()));
  copy->mergeVarintField(1, 9);
  copy->getFieldBuilder(2, false)->addFixed32(4);
  EXPECT_EQ(a->getField(1)->varintList()->count(), 1u);
  EXPECT_EQ(a->getField(2)->fixed32List(), nullptr);

  // Messages: a copy's unknown fields, and the set a message keeps, are its own.
  auto m = QVTx_TestChild::parseFromData(bytes({0x28, 0x01}));
  auto c = m->copy();
  c->mutableUnknownFields()->mergeVarintField(5, 2);
  EXPECT_EQ(m->unknownFields()->getField(5)->varintList()->count(), 1u);
  m->setUnknownFields(a.get());
  a->mergeVarintField(7, 1);
  EXPECT_FALSE(m->unknownFields()->hasField(7));
}

TEST(UnknownFieldsTest, AReducedSchemaKeepsWhatItDoesNotKnow) {
  // TestChild knows field 1 (int32) of these; 2, 3 and 4 arrive with other
  // wire types, the rest are numbers it lacks.
  Ref<QVTx_TestAllTypes> full = filled();
  Bytes data = full->data();
  auto reduced = QVTx_TestChild::parseFromData(data);
  ASSERT_TRUE(reduced->unknownFields());
  EXPECT_TRUE(reduced->unknownFields()->hasField(2));
  auto back = QVTx_TestAllTypes::parseFromData(reduced->data());
  EXPECT_TRUE(back->isEqual(full.get()));
  auto empty = QVTx_TestEmpty::parseFromData(data);
  EXPECT_EQ(empty->data(), data);
}

}  // namespace

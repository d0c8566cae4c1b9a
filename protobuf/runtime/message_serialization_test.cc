// The ways of writing a message agree byte for byte: data() and
// delimitedData() (written from the last byte to the first) with the writer
// in stream mode at any buffer size and in data mode (written forwards after
// sizing), before and after the message changes size. The oracle tests check
// the bytes themselves against the reference library.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/output_stream.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "testing/raised.h"

namespace {

using platform::Bytes;
using platform::Ref;
using platform::Value;
using ByteList = std::vector<std::uint8_t>;

ByteList listOf(const Bytes& b) { return ByteList(b.begin(), b.end()); }

// Every field kind, with values at the edges of their encodings.
void fillEveryKind(QVTx_TestAllTypes* m) {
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
  m->setOptUint32(0xFFFFFFFFu);
  m->setOptUint64(1ULL << 63);
  m->setOptBytes(Bytes::fromString(std::string("\0\xff", 2)));
  m->setOptString("h\xc3\xa9llo");
  m->optMessage()->setValue(7);
  m->optMessage()->child()->numbersArray()->addInt32(-9);
  m->optGroup()->setGroupValue(11);
  m->setOptEnum(3);
  m->setOptForeignEnum(-2);
  for (int v : {0, 1, -1, 127, 128, 16383, 16384, INT32_MAX, INT32_MIN}) {
    m->repInt32Array()->addInt32(v);
    m->repSint32Array()->addInt32(v);
    m->repEnumArray()->addInt32(v);
    m->packedInt32Array()->addInt32(v);
    m->packedEnumArray()->addInt32(v);
    m->repSfixed32Array()->addInt32(v);
    m->repUint32Array()->addUInt32(static_cast<std::uint32_t>(v));
    m->repFixed32Array()->addUInt32(static_cast<std::uint32_t>(v));
    m->repInt64Array()->addInt64(static_cast<std::int64_t>(v) << 20);
    m->repSint64Array()->addInt64(-(static_cast<std::int64_t>(v) << 30));
    m->repSfixed64Array()->addInt64(v);
    m->repUint64Array()->addUInt64(static_cast<std::uint64_t>(v) << 33);
    m->repFixed64Array()->addUInt64(static_cast<std::uint64_t>(v));
    m->repBoolArray()->addBool(v & 1);
    m->repFloatArray()->addFloat(static_cast<float>(v) / 3);
    m->repDoubleArray()->addDouble(v * 0.5);
    m->packedDoubleArray()->addDouble(v * -0.25);
  }
  m->repStringArray()->addObject(PBStringObject::make("a").get());
  m->repStringArray()->addObject(PBStringObject::make("").get());
  m->repStringArray()->addObject(PBStringObject::make(std::string(300, 's')).get());
  m->repBytesArray()->addObject(PBDataObject::make(Bytes::fromString(std::string(200, '\0'))).get());
  m->repGroupArray()->addObject(QVTx_TestAllTypes_RepGroup::message().get());
  auto group = QVTx_TestAllTypes_RepGroup::message();
  group->setGroupValue(-4);
  m->repGroupArray()->addObject(group.get());
  m->repMessageArray()->addObject(QVTx_TestChild::message().get());
  m->setDefString("");
  m->setLateLow(1);
  m->setEarlyHigh(2);
}

// Large enough for several growths of a buffer that starts small, with
// sub-messages whose length prefixes take two and three bytes.
void fillLarge(QVTx_TestAllTypes* m) {
  for (int i = 0; i < 300; ++i) {
    auto child = QVTx_TestChild::message();
    child->setValue(i * 7919);
    child->setText(std::string(static_cast<std::size_t>(i % 200), 't'));
    for (int k = 0; k < 12; ++k) child->numbersArray()->addInt32(i * 31 - k * 1000);
    child->child()->setValue(-i);
    m->repMessageArray()->addObject(child.get());
  }
  for (int i = 0; i < 5000; ++i) m->packedInt32Array()->addInt32(i * 97 - 15000);
  m->optMessage()->setText(std::string(20000, 'n'));
}

// The message as every writer writes it; each must equal data().
void expectEveryWriterAgrees(const QVTx_PBGeneratedMessage* m, const std::string& what) {
  SCOPED_TRACE(what);
  const Bytes data = m->data();
  EXPECT_EQ(m->serializedSize(), data.size());
  EXPECT_EQ(listOf(m->data()), listOf(data)) << "a second write, at the size of the first";

  for (std::size_t bufferSize : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
    auto memory = platform::MemoryOutputStream::outputStreamToMemory();
    {
      QVTx_PBCodedOutputStream out(memory, bufferSize);
      m->writeToCodedOutputStream(&out);
      out.flush();
    }
    EXPECT_EQ(listOf(memory->data()), listOf(data)) << "stream mode, buffer of " << bufferSize;
  }

  // Data mode, also starting inside a larger buffer.
  ByteList span(data.size() + 3, 0xEE);
  {
    QVTx_PBCodedOutputStream out(std::span<std::uint8_t>(span.data() + 3, data.size()));
    m->writeToCodedOutputStream(&out);
    EXPECT_EQ(out.position(), data.size());
  }
  EXPECT_EQ(ByteList(span.begin() + 3, span.end()), listOf(data)) << "data mode";

  auto delimitedStream = platform::MemoryOutputStream::outputStreamToMemory();
  m->writeDelimitedToOutputStream(delimitedStream);
  EXPECT_EQ(listOf(m->delimitedData()), listOf(delimitedStream->data()));
  QVTx_PBCodedInputStream input(m->delimitedData());
  EXPECT_EQ(input.readUInt64(), data.size());
}

TEST(MessageSerializationTest, EveryWayOfWritingGivesTheSameBytes) {
  auto every = QVTx_TestAllTypes::message();
  fillEveryKind(every.get());
  expectEveryWriterAgrees(every.get(), "every kind");

  auto large = QVTx_TestAllTypes::message();
  fillLarge(large.get());
  expectEveryWriterAgrees(large.get(), "large");
  // Read back equal: the bytes are a message, not only self-consistent.
  EXPECT_TRUE(QVTx_TestAllTypes::parseFromData(large->data())->isEqual(large.get()));

  // Writes after changes: shorter than the last write, longer, and emptied.
  large->optMessage()->setText("short");
  expectEveryWriterAgrees(large.get(), "shrunk");
  static_cast<QVTx_TestChild*>(large->repMessageArray()->objectAtIndex(7))->setText(std::string(70000, 'L'));
  expectEveryWriterAgrees(large.get(), "grown");
  large->clear();
  expectEveryWriterAgrees(large.get(), "cleared");
  EXPECT_TRUE(large->data().empty());
  EXPECT_EQ(listOf(large->delimitedData()), (ByteList{0x00}));
}

TEST(MessageSerializationTest, SubMessagesWithUnknownFieldsOrExtensionsKeepTheirPlace) {
  // opt_int32 = 3, then opt_message {value = 7, unknown field 99 = 5}, then
  // an unknown field of the root: each set writes after its known fields.
  const ByteList wire{0x40, 0x03, 0x82, 0x01, 0x05, 0x08, 0x07, 0x98, 0x06, 0x05, 0xA8, 0x06, 0x01};
  auto parsed = QVTx_TestAllTypes::parseFromData(Bytes(ByteList(wire)));
  ASSERT_NE(parsed->optMessage()->unknownFields(), nullptr);
  EXPECT_EQ(listOf(parsed->data()), wire);
  expectEveryWriterAgrees(parsed.get(), "unknown fields");

  // An extension of the root, with fields on both sides of its ranges, and
  // one of the child, whose class declares no range: it is written in number
  // order too (it used to be counted by sizing and then not written, which
  // left zeros at the end of the bytes).
  const PBExtensionDescription records[] = {
      {"QVTx_SerializationTest_flag", PBFieldTypeBool, "QVTx_TestChild", 150, {.bits = 0}, nullptr, 0, nullptr},
      {"QVTx_SerializationTest_names", PBFieldTypeString, "QVTx_TestAllTypes", 1001, {.bits = 0}, nullptr,
       PBExtensionOptionRepeated, nullptr},
  };
  auto flag = QVTx_PBExtensionField::initWithDescription(&records[0]);
  auto names = QVTx_PBExtensionField::initWithDescription(&records[1]);
  auto m = QVTx_TestAllTypes::message();
  m->setOptInt32(1);
  m->setIconUrl("u");
  auto child = QVTx_TestChild::message();
  child->setValue(2);
  child->setText("t");
  child->setExtension(flag.get(), Value(true));
  m->repMessageArray()->addObject(child.get());
  m->addExtension(names.get(), Value("n"));
  expectEveryWriterAgrees(m.get(), "extensions");
  // value, text (field 4), then the extension 150 = true.
  const ByteList childBytes{0x08, 0x02, 0x22, 0x01, 't', 0xB0, 0x09, 0x01};
  EXPECT_EQ(listOf(child->data()), childBytes);
  const Bytes bytes = m->data();
  const std::string view(bytes.view());
  EXPECT_LT(view.find("u"), view.find("n")) << "field 84 before extension 1001";
}

TEST(MessageSerializationTest, AWriterWithTooLittleRoomRaisesOutOfSpace) {
  auto m = QVTx_TestAllTypes::message();
  fillEveryKind(m.get());
  const std::size_t size = m->serializedSize();
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, size / 2, size - 1}) {
    ByteList buffer(room);
    QVTx_PBCodedOutputStream out{std::span<std::uint8_t>(buffer)};
    EXPECT_EQ(testing_support::raised([&] { m->writeToCodedOutputStream(&out); }), "OutOfSpace: ") << room;
  }
}

}  // namespace

/*
 * Checks the exact text produced for messages, unknown fields and extensions. Each test fills a
 * message through its generated setters or parses one from wire bytes, then compares the whole
 * output, so spacing, order and line ends count as much as values. The description() tests also
 * cover the header and braces put around that text, while the others call the formatter directly.
 * Null input is expected to give no value rather than an empty string.
 */
#include "protobuf/runtime/text_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/test_schemas/text_format_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using platform::Ref;

// Unwraps the optional without checking it, so `m` must not be null; the null case is tested on
// the formatter itself.
std::string text(const QVTx_PBGeneratedMessage* m, std::string_view indent = "") {
  return *QVTx_PBTextFormatForMessage(m, indent);
}

TEST(TextFormatTest, DescriptionIsHeaderThenFieldsFourSpacesDeep) {
  auto m = QVTx_TestAllTypes::message();
  m->setOptInt32(5);
  // The header contains the object's address, which changes from run to run, so the expected text
  // is built with the same %p conversion. A 64-bit pointer in hex needs about 19 characters with
  // its terminator, well within 32.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(m.get()));
  EXPECT_EQ(m->description(), std::string("<QVTx_TestAllTypes ") + address + ">: {\n    opt_int32: 5\n}");
  EXPECT_FALSE(QVTx_PBTextFormatForMessage(nullptr).has_value());
}

TEST(TextFormatTest, ValuesOfEveryType) {
  struct Case {
    const char* name;
    std::function<void(QVTx_TestAllTypes*)> set;
    const char* line;
  };
  // The bytes and string rows show the two quoting rules side by side: byte 0x7f becomes \177 in
  // bytes but stays as it is in a string, and the two bytes of é pass through a string unescaped.
  // The bytes value needs its length of 8 because it holds a zero. 1/3 is cut to 15 significant
  // digits, and the float prints as 0.1 without the digits that widening to double would show.
  const Case cases[] = {
      {"bool", [](auto* m) { m->setOptBool(true); }, "opt_bool: true\n"},
      {"fixed32", [](auto* m) { m->setOptFixed32(4294967295u); }, "opt_fixed32: 4294967295\n"},
      {"sfixed32", [](auto* m) { m->setOptSfixed32(-2147483647 - 1); }, "opt_sfixed32: -2147483648\n"},
      {"float", [](auto* m) { m->setOptFloat(0.1f); }, "opt_float: 0.1\n"},
      {"fixed64", [](auto* m) { m->setOptFixed64(18446744073709551615ull); }, "opt_fixed64: 18446744073709551615\n"},
      {"sint64", [](auto* m) { m->setOptSint64(-9223372036854775807ll - 1); }, "opt_sint64: -9223372036854775808\n"},
      {"double", [](auto* m) { m->setOptDouble(1.0 / 3.0); }, "opt_double: 0.333333333333333\n"},
      {"bytes", [](auto* m) { m->setOptBytes(platform::Bytes("a\0\xff\t\"\\'\x7f", 8)); },
       "opt_bytes: \"a\\000\\377\\t\\\"\\\\\\'\\177\"\n"},
      {"string", [](auto* m) { m->setOptString("l\nf\x01 \xc3\xa9\x7f\r"); },
       "opt_string: \"l\\nf\\001 \xc3\xa9\x7f\\r\"\n"},
      {"enum name", [](auto* m) { m->setOptEnum(3); }, "opt_enum: KIND_LAST\n"},
      {"foreign enum", [](auto* m) { m->setOptForeignEnum(-2); }, "opt_foreign_enum: NEG\n"},
      {"enum not in the table", [](auto* m) { m->setOptEnum(2); },
       "opt_enum: 2  # EnumValueDescriptor names not generated\n"},
      {"set to its default", [](auto* m) { m->setDefInt32(-7); }, "def_int32: -7\n"},
      {"reserved getter", [](auto* m) { m->setHash_p(9); }, "hash: 9\n"},
  };
  for (const Case& c : cases) {
    // A new message for each row, so the expected text is that one line and nothing left from the
    // row before.
    auto m = QVTx_TestAllTypes::message();
    c.set(m.get());
    EXPECT_EQ(text(m.get()), c.line) << c.name;
  }
}

TEST(TextFormatTest, UnsetAndEmptyWriteNothingButSetEmptySubMessagesShowBraces) {
  auto m = QVTx_TestAllTypes::message();
  // Calling a getter may create the array or sub-message, but that alone does not make the field
  // present, so nothing is written.
  m->repInt32Array();
  m->optMessage()->child();
  EXPECT_EQ(text(m.get(), "  "), "");

  auto child = QVTx_TestChild::message();
  // Assigning the child makes the field present although it holds nothing, hence the braces with
  // no lines between them.
  m->setOptMessage(child.get());
  EXPECT_EQ(text(m.get(), "  "), "  opt_message {\n  }\n");
}

TEST(TextFormatTest, NestingRepeatedFieldsAndGroupsInFieldNumberOrder) {
  auto m = QVTx_TestAllTypes::message();
  m->repStringArray()->addObject(PBStringObject::make("x").get());
  m->repStringArray()->addObject(PBStringObject::make("y").get());
  m->optMessage()->child()->setValue(-3);
  m->optMessage()->numbersArray()->addInt32(4);
  m->optGroup()->setGroupValue(8);
  m->repEnumArray()->addInt32(1);
  // Set last but printed first, since the output follows field numbers and not the order of the
  // calls. The explicit false is printed too: presence decides, not the value.
  m->setOptBool(false);
  // The indent "> " opens every line, and nesting adds its two spaces after it. The group prints
  // under its type name OptGroup, not under a field name.
  EXPECT_EQ(text(m.get(), "> "),
            "> opt_bool: false\n"
            "> opt_message {\n"
            ">   child {\n"
            ">     value: -3\n"
            ">   }\n"
            ">   numbers: 4\n"
            "> }\n"
            "> OptGroup {\n"
            ">   group_value: 8\n"
            "> }\n"
            "> rep_string: \"x\"\n"
            "> rep_string: \"y\"\n"
            "> rep_enum: KIND_FIRST\n");
}

// Without a name table even a valid number can't be shown by name; each element of the repeated
// field carries the note on its own line.
TEST(TextFormatTest, EnumWithoutNamesShowsNumbersWithANote) {
  auto m = QVTx_TextNumberedHolder::message();
  m->setValue(7);
  m->valuesArray()->addInt32(0);
  m->valuesArray()->addInt32(-1);
  EXPECT_EQ(text(m.get()),
            "value: 7  # EnumValueDescriptor names not generated\n"
            "values: 0  # EnumValueDescriptor names not generated\n"
            "values: -1  # EnumValueDescriptor names not generated\n");
}

}  // namespace

namespace {

TEST(TextFormatTest, UnknownFieldsFollowTheFieldsAfterACommentLine) {
  // 1: varint 150; 2: fixed32; 3: fixed64; 4: bytes "a\n"; 5: a group holding 6: varint 1.
  const char wire[] = "\x08\x96\x01\x15\xef\xbe\xad\xde\x19\x01\x00\x00\x00\x00\x00\x00\xff"
                      "\x22\x02\x61\x0a\x2b\x30\x01\x2c";
  // The array has zero bytes inside, so its size comes from sizeof, less one for the literal's
  // terminator. In the first field, 08 is number 1 with wire type 0, and 96 01 is 0x16 + 1 * 128 =
  // 150. The fixed values are little-endian: ef be ad de reads as 0xDEADBEEF.
  auto m = QVTx_TestEmpty::parseFromData(platform::Bytes(wire, sizeof wire - 1));
  ASSERT_TRUE(m);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(m.get()));
  EXPECT_EQ(m->description(), std::string("<QVTx_TestEmpty ") + address +
                                  ">: {\n"
                                  "    # --- Unknown fields ---\n"
                                  "    1: 150\n"
                                  "    2: 0xDEADBEEF\n"
                                  "    3: 0xFF00000000000001\n"
                                  "    4: \"a\\n\"\n"
                                  "    5: {\n"
                                  "      6: 1\n"
                                  "    }\n"
                                  "}");
  // The set's description names its own address, so the buffer is filled again. Its lines start
  // two spaces deep, against four in the message's description.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(m->unknownFields()));
  EXPECT_EQ(m->unknownFields()->description(),
            std::string("<QVTx_PBUnknownFieldSet ") + address + ">: TextFormat: {\n  1: 150\n  2: 0xDEADBEEF\n" +
                "  3: 0xFF00000000000001\n  4: \"a\\n\"\n  5: {\n    6: 1\n  }\n}");
  EXPECT_FALSE(QVTx_PBTextFormatForUnknownFieldSet(nullptr).has_value());
  // Deep nesting makes long lines.
  const std::string deep(200, ' ');
  // 211 is the 200-space indent, the 7 characters of "1: 150\n", and 4 more that show the next
  // line is indented as well.
  EXPECT_EQ(QVTx_PBTextFormatForUnknownFieldSet(m->unknownFields(), deep)->substr(0, 211), deep + "1: 150\n" + deep.substr(0, 4));

  // An empty set writes no comment line.
  auto child = QVTx_TestChild::message();
  child->setValue(1);
  // Asks for the set without adding a field to it.
  child->mutableUnknownFields();
  EXPECT_EQ(*QVTx_PBTextFormatForMessage(child.get()), "value: 1\n");
}

}  // namespace

namespace {

TEST(TextFormatTest, ExtensionsByNumberWithTheirNamesInComments) {
  auto m = QVTx_TestAllTypes::message();
  m->setLateLow(1);
  m->addExtension(QVTx_TextFormatTestRoot::textNumbers(), platform::Value(std::int64_t{1}));
  m->addExtension(QVTx_TextFormatTestRoot::textNumbers(), platform::Value(std::int64_t{2}));
  auto child = QVTx_TestChild::message();
  child->setValue(4);
  m->setExtension(QVTx_TextFormatTestRoot::textChild(), platform::Value(platform::Ref<platform::Object>(child)));
  m->setExtension(QVTx_TextFormatTestRoot::textEnum(), platform::Value(std::int64_t{7}));
  m->setExtension(QVTx_TextFormatTestRoot::textNote(), platform::Value(std::string("n\n")));
  // A repeated extension puts its name on a line above and all values on one line, two spaces
  // apart. Single ones carry the name at the end of the line, or after the opening brace for a
  // message. The enum extension prints as the bare number 7.
  EXPECT_EQ(*QVTx_PBTextFormatForMessage(m.get(), "  "),
            "  late_low: 1\n"
            "  # [QVTx_TextFormatTestRoot_textNumbers]\n"
            "  150: 1  150: 2\n"
            "  151 {  # [QVTx_TextFormatTestRoot_textChild]\n"
            "    value: 4\n"
            "  }\n"
            "  152: 7  # [QVTx_TextFormatTestRoot_textEnum]\n"
            "  1000: \"n\\n\"  # [QVTx_TextFormatTestRoot_textNote]\n");
}

}  // namespace

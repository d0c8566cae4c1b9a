/*
 * Checks the reflection data that generated messages and enums expose: names, selectors, tags,
 * storage slots, default values and enum tables. Some tests build records or byte blobs by hand
 * and pass them straight to the descriptor code, so each naming rule can be tried alone. The
 * others start from a generated class's descriptor() and compare what it reports with literal
 * expectations. Look-ups by name, by number and by position are compared by pointer, since they
 * must lead to one shared object.
 */
#include "protobuf/runtime/descriptor.h"

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "protobuf/runtime/pb_objects.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/test_schemas/protobuf_oracle.pb.h"

namespace {

// Fills in just what the naming rules look at. The parameters come as type then flags, while the
// record stores flags before type, so the two must not be swapped when editing the initializer.
PBMessageFieldDescription record(const char* name, std::int32_t type, std::uint32_t flags) {
  return PBMessageFieldDescription{name, 1, 0, flags, type, 0, nullptr, {.bits = 0}, {.name = nullptr}};
}

// Runs getter names through textFormatName() with no name blob involved. Type and flags matter as
// much as the spelling: "dataArray" loses its suffix only when repeated, and a group keeps its
// words joined with a capital first letter, so "repGroupArray" becomes "RepGroup" and not
// "rep_group".
TEST(DescriptorTest, TextFormatNamesDerivedFromGetters) {
  struct Case {
    const char* getter;
    std::int32_t type;
    std::uint32_t flags;
    const char* expected;
  };
  const Case cases[] = {
      {"parameterGroupArray", PBFieldTypeMessage, PBFieldFlagRepeated, "parameter_group"},
      {"hash_p", PBFieldTypeInt64, PBFieldFlagOptional, "hash"},
      // "Array" goes before "_p"; a singular field keeps its "Array".
      {"hash_pArray", PBFieldTypeInt32, PBFieldFlagRepeated, "hash"},
      {"fooArray_p", PBFieldTypeInt32, PBFieldFlagRepeated, "foo_array"},
      {"dataArray", PBFieldTypeInt32, PBFieldFlagOptional, "data_array"},
      {"optGroup", PBFieldTypeGroup, PBFieldFlagOptional, "OptGroup"},
      {"repGroupArray", PBFieldTypeGroup, PBFieldFlagRepeated, "RepGroup"},
      {"Upper", PBFieldTypeInt32, PBFieldFlagOptional, "Upper"},
      {"a1B2", PBFieldTypeInt32, PBFieldFlagOptional, "a1_b2"},
  };
  for (const Case& c : cases) {
    // The record is declared before the descriptor that receives its address, so it is destroyed
    // after it.
    PBMessageFieldDescription r = record(c.getter, c.type, c.flags);
    QVTx_PBFieldDescriptor f(&r, nullptr);
    EXPECT_EQ(f.textFormatName(), c.expected) << c.getter;
  }
}

TEST(DescriptorTest, DecodesTextFormatNameBlobs) {
  // Two entries: field 1 by instructions, field 2 stored verbatim.
  const std::uint8_t blob[] = {2, 1, 0x06, 0xA2, 0x81, 0x21, 0xA9, 0, 2, 0, 'W', 'h', 'o', 'l', 'e', 0};
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(blob, 1, "openglEs1XSupported"), "opengl_es_1x_supported");
  // A verbatim entry does not depend on the getter text, so "ignored" leaves no trace in the
  // result.
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(blob, 2, "ignored"), "Whole");
  // A key that is absent, a null blob and a null getter all yield nullopt rather than an
  // exception; a malformed blob is the case that throws.
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(blob, 3, "missing"), std::nullopt);
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(nullptr, 1, "x"), std::nullopt);
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(blob, 1, nullptr), std::nullopt);
  // Upper-casing kinds, and counts that run past a short input stop there.
  const std::uint8_t upper[] = {1, 7, 0x43, 0xC3, 0x7F, 0};
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(upper, 7, "abcdefgh"), "Abc_DefGH");
  const std::uint8_t empty[] = {0};
  // With an entry count of 0 there is nothing to match, not even for key 0.
  EXPECT_EQ(QVTx_PBDecodeTextFormatName(empty, 0, "x"), std::nullopt);

  // The key is a varint, which takes at most ten bytes. Here ten bytes in a row have the
  // continuation bit set, so the read fails before any key can be compared.
  const std::uint8_t longKey[] = {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0};
  try {
    QVTx_PBDecodeTextFormatName(longKey, 1, "x");
    // FAIL() returns from the test body, so this line is reached only when the call above did not
    // throw.
    FAIL() << "expected an exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSParseErrorException");
    EXPECT_EQ(e.reason(), "Unable to read varint32");
  }
}

// Looks at a full generated descriptor: unknown names and numbers give null, and known fields
// report the flags, tag and names of their records.
TEST(DescriptorTest, GeneratedFieldsCarryTheirRecords) {
  QVTx_PBDescriptor* d = QVTx_TestAllTypes::descriptor();
  EXPECT_EQ(d->name(), "QVTx_TestAllTypes");
  EXPECT_EQ(d->fieldWithNumber(12345), nullptr);
  EXPECT_EQ(d->fieldWithName("nope"), nullptr);
  EXPECT_EQ(d->extensionWithNumber(100), nullptr);
  EXPECT_EQ(d->extensionWithName("x"), nullptr);
  EXPECT_FALSE(d->isWireFormat());

  // Records are in number order.
  for (std::size_t i = 1; i < d->fields().size(); ++i)
    EXPECT_LT(d->fields()[i - 1]->number(), d->fields()[i]->number());

  struct Case {
    const char* getter;
    std::uint32_t flags;
    // A tag is the field number shifted left by three, plus the wire type. For packedInt32Array
    // that is (50 << 3) | 2 = 402: a packed run is length-delimited although its elements are
    // varints.
    std::uint32_t tag;
    const char* textFormat;
  };
  // Flag bits add up across rows: defEnum's 0x500010 joins the 0x400000 carried by optEnum with
  // the 0x100000 carried by defInt32.
  const Case cases[] = {
      {"optBool", 0x10, (1 << 3) | 0, "opt_bool"},
      {"optFixed32", 0x10, (2 << 3) | 5, "opt_fixed32"},
      {"optDouble", 0x10, (7 << 3) | 1, "opt_double"},
      {"optGroup", 0x10, (17 << 3) | 3, "OptGroup"},
      {"optEnum", 0x400010, (19 << 3) | 0, "opt_enum"},
      {"repInt32Array", 0x4, (38 << 3) | 0, "rep_int32"},
      {"repEnumArray", 0x400004, (49 << 3) | 0, "rep_enum"},
      {"packedInt32Array", 0xC, (50 << 3) | 2, "packed_int32"},
      {"defInt32", 0x100010, (62 << 3) | 0, "def_int32"},
      {"defEnum", 0x500010, (71 << 3) | 0, "def_enum"},
      {"hash_p", 0x10, (80 << 3) | 0, "hash"},
      {"id_p", 0x10, (81 << 3) | 2, "id"},
      {"dataArray", 0x4, (82 << 3) | 0, "data"},
      {"openglEs1XSupported", 0x200010, (83 << 3) | 0, "opengl_es_1x_supported"},
      {"oddNAME", 0x200010, (87 << 3) | 2, "odd_name"},
  };
  for (const Case& c : cases) {
    // Fields are looked up by getter name, suffixes included, and not by text-format name.
    QVTx_PBFieldDescriptor* f = d->fieldWithName(c.getter);
    // Stops the test on a missing field, because the checks below dereference f.
    ASSERT_NE(f, nullptr) << c.getter;
    EXPECT_EQ(f->flags(), c.flags) << c.getter;
    EXPECT_EQ(f->tag(), c.tag) << c.getter;
    EXPECT_EQ(f->textFormatName(), c.textFormat) << c.getter;
    EXPECT_EQ(d->fieldWithNumber(f->number()), f);
  }

  QVTx_PBFieldDescriptor* hash = d->fieldWithName("hash_p");
  // Setters capitalize the first letter after the prefix and end in a colon for their argument;
  // the has-getter takes no argument and so has no colon.
  EXPECT_EQ(hash->getSel(), "hash_p");
  EXPECT_EQ(hash->setSel(), "setHash_p:");
  EXPECT_EQ(hash->hasSel(), "hasHash_p");
  EXPECT_EQ(hash->setHasSel(), "setHasHash_p:");

  // Field options are kept as serialized: deprecated = true is field 3.
  const std::uint8_t* options = d->fieldWithName("openglEs1XSupported")->fieldOptionsBlob();
  ASSERT_NE(options, nullptr);
  // Six bytes are copied because the blob opens with a four-byte big-endian length, here 2,
  // followed by that many payload bytes. The first, 0x18, is (3 << 3) | 0.
  EXPECT_EQ(std::vector<std::uint8_t>(options, options + 6), (std::vector<std::uint8_t>{0, 0, 0, 2, 0x18, 1}));
  EXPECT_EQ(d->fieldWithName("optBool")->fieldOptionsBlob(), nullptr);

  EXPECT_EQ(d->fieldWithName("optMessage")->msgClass(), QVTx_TestChild::messageClass());
  EXPECT_EQ(d->fieldWithName("repGroupArray")->msgClass(), QVTx_TestAllTypes_RepGroup::messageClass());

  ASSERT_EQ(d->extensionRanges().size(), 2u);
  EXPECT_EQ(d->extensionRanges()[0]->start(), 100u);
  EXPECT_EQ(d->extensionRanges()[0]->end(), 200u);
  EXPECT_EQ(d->extensionRanges()[1]->start(), 1000u);
  // Range ends are exclusive: 536870912 is one past 536870911, the highest field number.
  EXPECT_EQ(d->extensionRanges()[1]->end(), 536870912u);
  ASSERT_EQ(d->enums().size(), 1u);
  EXPECT_EQ(d->enumWithName("TestAllTypes_Kind"), d->enums()[0].get());

  // Slots are aligned, inside the block and after the has-bit words.
  for (const auto& f : d->fields()) {
    // Expected slot width in bytes: 8 for pointers, which covers every repeated field, 1 for bool,
    // 8 for 64-bit numbers, whether fixed (wire type 1) or varint, and 4 for the rest.
    std::uint64_t size = f->isRepeated() || QVTx_PBTypeIsObject(f->type()) ? 8
                         : f->type() == PBFieldTypeBool                     ? 1
                         : QVTx_PBWireFormatForType(f->type(), false) == 1 || f->type() == PBFieldTypeInt64 ||
                                 f->type() == PBFieldTypeUInt64 || f->type() == PBFieldTypeSInt64
                             ? 8
                             : 4;
    EXPECT_EQ(f->offset() % size, 0u) << f->name();
    // Allows one has-bit per field, rounded up to whole 32-bit words: 33 fields would need (33 +
    // 31) / 32 = 2 words, or 8 bytes.
    EXPECT_GE(f->offset(), (d->fields().size() + 31) / 32 * 4) << f->name();
    EXPECT_LE(f->offset() + size, d->storageSize()) << f->name();
  }
}

// Covers fields with a declared default, fields without one, and message fields, which have none
// to give.
TEST(DescriptorTest, DefaultValues) {
  QVTx_PBDescriptor* d = QVTx_TestAllTypes::descriptor();
  PBGenericValue bytes = d->fieldWithName("defBytes")->defaultValue();
  EXPECT_EQ(static_cast<PBDataObject*>(bytes.valueObject)->value().size(), 3u);
  // Without a declared default a bytes field returns the shared empty object, so the comparison is
  // by pointer and the next line checks that this pointer is stable.
  EXPECT_EQ(d->fieldWithName("optBytes")->defaultValue().valueObject, QVTx_PBEmptyNSData());
  EXPECT_EQ(QVTx_PBEmptyNSData(), QVTx_PBEmptyNSData());
  EXPECT_EQ(static_cast<PBStringObject*>(d->fieldWithName("optString")->defaultValue().valueObject)->value(), "");
  EXPECT_EQ(static_cast<PBStringObject*>(d->fieldWithName("defString")->defaultValue().valueObject)->value(), "hello");
  EXPECT_EQ(d->fieldWithName("defInt32")->defaultValue().valueInt32, -7);
  EXPECT_EQ(d->fieldWithName("optInt32")->defaultValue().bits, 0u);
  EXPECT_TRUE(d->fieldWithName("defBool")->hasDefaultValue());
  EXPECT_FALSE(d->fieldWithName("optBool")->hasDefaultValue());
  try {
    d->fieldWithName("optMessage")->defaultValue();
    FAIL() << "expected an exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
    EXPECT_EQ(e.reason(), "-defaultValue called for a message field");
  }
}

// Covers look-up by name and number, validity checks, and descriptors built from hand-made tables.
TEST(DescriptorTest, EnumDescriptorsAndVerifiers) {
  QVTx_PBEnumDescriptor* kind = QVTx_PBEnumDescriptor::descriptorForName("TestAllTypes_Kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind, QVTx_TestAllTypes_KindEnumDescriptor::enumDescriptor());
  EXPECT_EQ(QVTx_TestAllTypes::descriptor()->fieldWithName("optEnum")->enumDescriptor(), kind);
  EXPECT_EQ(kind->name(), "TestAllTypes_Kind");
  ASSERT_EQ(kind->values().size(), 4u);
  // With two values of one number the first in the table wins.
  EXPECT_EQ(kind->enumValueWithNumber(1)->name(), "TestAllTypes_KindKindFirst");
  // The alias stays reachable by its own name, at position 2, although look-up by number never
  // reaches it.
  EXPECT_EQ(kind->enumValueWithName("TestAllTypes_KindKindAlias"), kind->values()[2].get());
  EXPECT_EQ(kind->enumValueWithNumber(2), nullptr);
  EXPECT_EQ(kind->textFormatNameForEnumValue(1), "KIND_FIRST");
  EXPECT_EQ(kind->textFormatNameForValue(3), "KIND_LAST");
  EXPECT_EQ(kind->textFormatNameForEnumValue(2), std::nullopt);
  EXPECT_EQ(QVTx_PBEnumDescriptor::descriptorForName("NoSuchEnum"), nullptr);

  struct Case {
    std::int32_t value;
    bool valid;
  };
  // Probes the gaps at -1 and 2 and the number just past 5. The generated function and the field's
  // own check must agree on each.
  for (Case c : {Case{-2, true}, Case{-1, false}, Case{0, true}, Case{1, true}, Case{2, false}, Case{5, true},
                 Case{6, false}}) {
    EXPECT_EQ(QVTx_TestEnumIsValidValue(c.value), c.valid) << c.value;
    EXPECT_EQ(QVTx_TestAllTypes::descriptor()->fieldWithName("optForeignEnum")->isValidEnumValue(c.value), c.valid);
  }
  EXPECT_TRUE(QVTx_TestAllTypes_KindIsValidValue(3));
  EXPECT_FALSE(QVTx_TestAllTypes_KindIsValidValue(2));

  // Value records without names, and a blob keyed by the value's position.
  static const PBMessageEnumValueDescription unnamed[] = {{nullptr, 4}};
  auto anonymous = QVTx_PBEnumDescriptor::allocDescriptorForName("Anon", unnamed, 1, nullptr);
  EXPECT_EQ(anonymous->values()[0]->name(), std::nullopt);
  EXPECT_EQ(anonymous->textFormatNameForEnumValue(4), std::nullopt);
  // The tables are static so that they outlive the descriptors given their addresses.
  static const PBMessageEnumValueDescription named[] = {{"TypeDouble", 1}, {"Odd", 2}};
  static const std::uint8_t blob[] = {1, 1, 0, 'o', 'D', 'd', 0};
  auto custom = QVTx_PBEnumDescriptor::allocDescriptorForName("E", named, 2, nullptr, blob);
  // The blob's single key is 1, meaning the second value, "Odd", whose number is 2. TypeDouble has
  // number 1 but position 0, so no entry matches and its name is derived from the spelling.
  EXPECT_EQ(custom->textFormatNameForEnumValue(1), "TYPE_DOUBLE");
  EXPECT_EQ(custom->textFormatNameForEnumValue(2), "oDd");

  QVTx_PBEnumDescriptor* base = QVTx_PBGeneratedEnumDescriptor::enumDescriptor();
  EXPECT_EQ(base, QVTx_PBGeneratedEnumDescriptor::enumDescriptor());
  EXPECT_EQ(base->name(), "");
  EXPECT_TRUE(base->values().empty());
}

// Uses a schema with extreme numbers to catch overflow and sign errors in tags and enum checks.
TEST(DescriptorTest, WireOracleSchemaReachesTheNumberAndValueLimits) {
  QVTx_PBDescriptor* d = QVTx_AllTypes::descriptor();
  QVTx_PBFieldDescriptor* highest = d->fieldWithNumber(536870911);
  ASSERT_NE(highest, nullptr);
  EXPECT_EQ(highest->name(), "fHighestNumber");
  // The unsigned suffix is needed: the shifted number is 0xFFFFFFF8, which fits in 32 unsigned
  // bits but not in a signed int.
  EXPECT_EQ(QVTx_PBFieldTag(highest), (536870911u << 3) | 0);
  EXPECT_TRUE(QVTx_AllTypes_ColorIsValidValue(INT32_MIN));
  EXPECT_TRUE(QVTx_AllTypes_ColorIsValidValue(-2));
  EXPECT_FALSE(QVTx_AllTypes_ColorIsValidValue(-1));
  EXPECT_FALSE(QVTx_AllTypes_ColorIsValidValue(INT32_MIN + 1));
  auto m = QVTx_AllTypes::message();
  // Writing two levels down must mark the outer field as present, even though the intermediate
  // messages were only fetched and never assigned.
  m->fMessage()->fGroup()->setA(1);
  EXPECT_TRUE(m->hasFMessage());
  EXPECT_EQ(d->fieldWithName("fGroup")->textFormatName(), "FGroup");
}

}  // namespace

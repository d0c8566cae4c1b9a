/*
 * Pins what the generated descriptor schema classes say about themselves at run time, then uses
 * them on real messages. The first tests read descriptors and enum tables and compare them with
 * literal expectations, so a schema change that alters a field count, has-bit order, enum value or
 * default has to be matched here. The later ones follow data through parsing and writing: field
 * options decoded from static records, and an extension carried inside file options with and
 * without a registry. Each test makes its own messages; what they share is the process-wide
 * descriptors, which are read-only once built.
 */
#include <gtest/gtest.h>

#include "protobuf/runtime/descriptor_schema/pbdescriptor.pb.h"
#include "protobuf/runtime/descriptor_schema/pbobjectivecdescriptor.pb.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

TEST(DescriptorSchemaTest, EveryClassHasItsFieldsAndRanges) {
  struct Case {
    const char* name;
    std::size_t fields;
    bool extensionRange;
  };
  // Classes are looked up by string, so a renamed or unregistered class shows up as a failed
  // lookup at run time, not as a compile error.
  const Case cases[] = {
      {"QVTx_PBFileDescriptorSet", 1, false},       {"QVTx_PBFileDescriptorProto", 12, false},
      {"QVTx_PBDescriptorProto", 10, false},        {"QVTx_PBDescriptorProto_ExtensionRange", 2, false},
      {"QVTx_PBDescriptorProto_ReservedRange", 2, false}, {"QVTx_PBFieldDescriptorProto", 10, false},
      {"QVTx_PBOneofDescriptorProto", 1, false},    {"QVTx_PBEnumDescriptorProto", 3, false},
      {"QVTx_PBEnumValueDescriptorProto", 3, false}, {"QVTx_PBServiceDescriptorProto", 4, false},
      {"QVTx_PBMethodDescriptorProto", 6, false},   {"QVTx_PBStreamDescriptorProto", 4, false},
      {"QVTx_PBFileOptions", 34, true},             {"QVTx_PBMessageOptions", 9, true},
      {"QVTx_PBFieldOptions", 11, true},            {"QVTx_PBFieldOptions_UpgradedOption", 2, false},
      {"QVTx_PBEnumOptions", 4, true},              {"QVTx_PBEnumValueOptions", 2, true},
      {"QVTx_PBServiceOptions", 4, true},           {"QVTx_PBMethodOptions", 21, true},
      {"QVTx_PBStreamOptions", 13, true},           {"QVTx_PBUninterpretedOption", 7, false},
      {"QVTx_PBUninterpretedOption_NamePart", 2, false}, {"QVTx_PBSourceCodeInfo", 1, false},
      {"QVTx_PBSourceCodeInfo_Location", 5, false}, {"QVTx_PBObjectiveCFileOptions", 3, false},
  };
  for (const Case& c : cases) {
    const QVTx_PBMessageClass* cls = QVTx_PBMessageClass::forName(c.name);
    // The lookup result is dereferenced next, so a missing class has to end the test here; the
    // remaining cases are then not run.
    ASSERT_NE(cls, nullptr) << c.name;
    QVTx_PBDescriptor* d = cls->descriptor();
    EXPECT_EQ(d->fields().size(), c.fields) << c.name;
    EXPECT_FALSE(d->isWireFormat()) << c.name;
    if (c.extensionRange) {
      // Also guards the [0] accesses below, which would be out of bounds on an empty vector.
      ASSERT_EQ(d->extensionRanges().size(), 1u) << c.name;
      EXPECT_EQ(d->extensionRanges()[0]->start(), 1000u) << c.name;
      // The end is exclusive: 536870912 is 2^29, one past 536870911, the highest field number
      // protobuf allows.
      EXPECT_EQ(d->extensionRanges()[0]->end(), 536870912u) << c.name;
    } else {
      EXPECT_TRUE(d->extensionRanges().empty()) << c.name;
    }
  }
  // Has-bits follow the order the fields were declared in, not their numbers.
  const char* order[] = {"name", "number", "label", "type", "typeName",
                         "extendee", "defaultValue", "oneofIndex", "jsonName", "options"};
  // The position in the list is the expected has-bit index, so "name" must have 0 and "options" 9.
  for (std::uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(QVTx_PBFieldDescriptorProto::descriptor()->fieldWithName(order[i])->hasIndex(), i) << order[i];
}

TEST(DescriptorSchemaTest, VerifiersAndEnumValueNames) {
  struct Case {
    bool (*verifier)(std::int32_t);
    std::int32_t value;
    bool valid;
  };
  // The cases sit on the edges of each value set: 1 and 18 pass while their neighbours 0 and 19 do
  // not. Accepting 50 and 100 but not 51 shows that a verifier tests for declared values, not for
  // a span between the lowest and the highest.
  const Case cases[] = {
      {QVTx_PBFieldDescriptorProto_TypeIsValidValue, 0, false},
      {QVTx_PBFieldDescriptorProto_TypeIsValidValue, 1, true},
      {QVTx_PBFieldDescriptorProto_TypeIsValidValue, 18, true},
      {QVTx_PBFieldDescriptorProto_TypeIsValidValue, 19, false},
      {QVTx_PBFileOptions_CompatibilityLevelIsValidValue, 50, true},
      {QVTx_PBFileOptions_CompatibilityLevelIsValidValue, 51, false},
      {QVTx_PBFileOptions_CompatibilityLevelIsValidValue, 100, true},
      {QVTx_PBFieldOptions_CTypeIsValidValue, -1, false},
      {QVTx_PBMethodOptions_LogLevelIsValidValue, 4, true},
      {QVTx_PBStreamOptions_TokenUnitIsValidValue, 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.verifier(c.value), c.valid) << c.value;

  // The name comes back as an optional, and an empty one compares unequal to the text, so a
  // missing name fails as well.
  EXPECT_EQ(QVTx_PBMethodOptions_LogLevelEnumDescriptor::enumDescriptor()->textFormatNameForEnumValue(2),
            "LOG_HEADER_AND_NON_PRIVATE_PAYLOAD_INTERNAL");
  EXPECT_EQ(QVTx_PBFieldDescriptorProto_TypeEnumDescriptor::enumDescriptor()->textFormatNameForEnumValue(11),
            "TYPE_MESSAGE");
  // The name is given without its prefix: the lookup puts "QVTx_" in front and "EnumDescriptor"
  // behind, which yields the generated class. Comparing pointers proves that both routes reach the
  // one shared descriptor.
  EXPECT_EQ(QVTx_PBEnumDescriptor::descriptorForName("PBStreamOptions_TokenUnit"),
            QVTx_PBStreamOptions_TokenUnitEnumDescriptor::enumDescriptor());
  // A stream's security level is the method options' enumeration.
  EXPECT_EQ(QVTx_PBStreamOptions::descriptor()->fieldWithName("securityLevel")->enumDescriptor(),
            QVTx_PBMethodOptions_SecurityLevelEnumDescriptor::enumDescriptor());
}

TEST(DescriptorSchemaTest, Defaults) {
  auto method = QVTx_PBMethodOptions::message();
  EXPECT_EQ(method->deadline(), -1.0);
  EXPECT_EQ(method->clientLogging(), 256);
  EXPECT_EQ(method->serverLogging(), 256);
  EXPECT_EQ(method->legacyClientInitialTokens(), -1);
  EXPECT_EQ(method->legacyServerInitialTokens(), -1);
  EXPECT_EQ(method->logLevel(), 2);
  // Reading a default does not mark the field as set: the getter above returned 2 from the slot
  // that was filled when the storage was initialised.
  EXPECT_FALSE(method->hasLogLevel());

  auto file = QVTx_PBFileOptions::message();
  EXPECT_EQ(file->ccApiVersion(), 2);
  EXPECT_TRUE(file->javaUseSkellarn2());
  EXPECT_EQ(file->optimizeFor(), 1);
  EXPECT_EQ(file->vqxApiVersion(), 1);
  EXPECT_TRUE(file->javaEnableMapsForProto2());
  // The getter alone could not tell a declared default of false from none, so the flag in the
  // field record is checked instead.
  EXPECT_FALSE(QVTx_PBFileOptions::descriptor()->fieldWithName("javananoUseDeprecatedPackage")->hasDefaultValue());

  auto field = QVTx_PBFieldOptions::message();
  EXPECT_TRUE(field->enforceUtf8());
  EXPECT_FALSE(QVTx_PBFieldOptions::descriptor()->fieldWithName("packed")->hasDefaultValue());
  EXPECT_EQ(QVTx_PBStreamOptions::message()->logLevel(), 2);
  EXPECT_EQ(QVTx_PBServiceOptions::message()->failureDetectionDelay(), -1.0);
  EXPECT_TRUE(QVTx_PBObjectiveCFileOptions::message()->camelcaseOutputFilename());
}

TEST(DescriptorSchemaTest, FieldDescriptorsParseTheirOptions) {
  // 0x10 is the tag of field 2 with wire type 0 (2 * 8 + 0), and 0x01 is the varint for true.
  auto parsed = QVTx_PBFieldOptions::parseFromData(platform::Bytes("\x10\x01", 2));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->packed());
  EXPECT_FALSE(parsed->deprecated());
  EXPECT_FALSE(parsed->hasDeprecated());

  QVTx_PBDescriptor* location = QVTx_PBSourceCodeInfo_Location::descriptor();
  QVTx_PBFieldOptions* packed = location->fieldWithName("pathArray")->fieldOptions();
  ASSERT_NE(packed, nullptr);
  EXPECT_TRUE(packed->hasPacked());
  EXPECT_TRUE(packed->packed());
  // A field whose record has no options blob gives null, not an empty options message, so callers
  // must test before use.
  EXPECT_EQ(location->fieldWithName("leadingComments")->fieldOptions(), nullptr);
  QVTx_PBFieldOptions* deprecated =
      QVTx_PBFileOptions::descriptor()->fieldWithName("javananoUseDeprecatedPackage")->fieldOptions();
  ASSERT_NE(deprecated, nullptr);
  EXPECT_TRUE(deprecated->deprecated());
  EXPECT_FALSE(deprecated->hasPacked());
}

TEST(DescriptorSchemaTest, ObjectiveCFileOptionsTravelAsAnExtensionOfFileOptions) {
  QVTx_PBExtensionField* extension = QVTx_PBObjectivecDescriptorRoot::objectivecFileOptions();
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->fieldNumber(), 1002);
  EXPECT_EQ(extension->singletonName(), "QVTx_PBObjectivecDescriptorRoot_objectivecFileOptions");
  EXPECT_EQ(QVTx_PBDescriptorRoot::extensionRegistry(), nullptr);

  auto options = QVTx_PBFileOptions::message();
  // An ordinary field beside the extension makes the byte comparisons below cover the order of the
  // two as well.
  options->setJavaPackage("j");
  auto objc = QVTx_PBObjectiveCFileOptions::message();
  objc->setClassPrefix("QVT");
  options->setExtension(extension, platform::Value(platform::Ref<platform::Object>(objc)));
  platform::Bytes bytes = options->data();

  // The registry is what lets the parser recognise number 1002 and decode its payload into a typed
  // message.
  auto known = QVTx_PBFileOptions::parseFromData(bytes, QVTx_PBObjectivecDescriptorRoot::extensionRegistry());
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->hasExtension(extension));
  EXPECT_EQ(known->getExtension(extension).objectAs<QVTx_PBObjectiveCFileOptions>()->classPrefix(), "QVT");
  EXPECT_EQ(known->data(), bytes);

  // Without a registry the same field is kept as unknown data, and writing the message back must
  // still reproduce the input exactly, so a reader that lacks the extension loses nothing.
  auto unknown = QVTx_PBFileOptions::parseFromData(bytes);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->hasExtension(extension));
  ASSERT_NE(unknown->unknownFields(), nullptr);
  EXPECT_TRUE(unknown->unknownFields()->hasField(1002));
  EXPECT_EQ(unknown->data(), bytes);
}

}  // namespace

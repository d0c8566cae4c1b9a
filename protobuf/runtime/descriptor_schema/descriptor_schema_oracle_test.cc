// The descriptor schema classes against protoc: the descriptor sets (with
// source info) of the common descriptor schema and of all product schemas
// parse into our classes and are written back byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "protobuf/runtime/descriptor_schema/pbdescriptor.pb.h"
#include "protobuf/runtime/text_format.h"
#include "testing/codec_oracle.h"

namespace {

using platform::Bytes;

TEST(DescriptorSchemaOracleTest, CompilerDescriptorSetRoundTripsByteForByte) {
  testing_support::CodecOracle oracle("descriptor_set_oracle.py");
  std::size_t set = oracle.add("descriptor_set", "google/protobuf/descriptor.proto");
  ASSERT_TRUE(oracle.run());
  ASSERT_FALSE(oracle.failed(set));
  const std::string& theirs = oracle.output(set);

  platform::Error error;
  auto parsed = QVTx_PBFileDescriptorSet::parseFromData(Bytes::fromString(theirs), &error);
  ASSERT_TRUE(parsed) << error.description();
  EXPECT_EQ(parsed->data().toString(), theirs);

  ASSERT_EQ(parsed->fileArray()->count(), 1u);
  auto* file = static_cast<QVTx_PBFileDescriptorProto*>(parsed->fileArray()->objectAtIndex(0));
  EXPECT_EQ(file->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(file->package(), "google.protobuf");
  EXPECT_GT(file->sourceCodeInfo()->locationArray()->count(), 100u);
  auto* first = static_cast<QVTx_PBDescriptorProto*>(file->messageTypeArray()->objectAtIndex(0));
  EXPECT_EQ(first->name(), "FileDescriptorSet");
  auto* field = static_cast<QVTx_PBFieldDescriptorProto*>(first->fieldArray()->objectAtIndex(0));
  EXPECT_EQ(field->type(), 11);
  EXPECT_EQ(field->label(), 3);
  EXPECT_EQ(field->typeName(), ".google.protobuf.FileDescriptorProto");
  // Printing the whole set walks every class and enum name table.
  EXPECT_NE(QVTx_PBTextFormatForMessage(parsed.get())->find("type: TYPE_MESSAGE\n"), std::string::npos);
}

TEST(DescriptorSchemaOracleTest, ProductSchemaDescriptorSetsRoundTripByteForByte) {
  testing_support::CodecOracle oracle("descriptor_set_oracle.py");
  std::size_t set = oracle.add("descriptor_set", std::string("*\n") + QVT_SOURCE_DIR + "/protobuf/schemas");
  ASSERT_TRUE(oracle.run());
  ASSERT_FALSE(oracle.failed(set));
  const std::string& theirs = oracle.output(set);
  platform::Error error;
  auto parsed = QVTx_PBFileDescriptorSet::parseFromData(Bytes::fromString(theirs), &error);
  ASSERT_TRUE(parsed) << error.description();
  EXPECT_GT(parsed->fileArray()->count(), 30u);
  EXPECT_EQ(parsed->data().toString(), theirs);
}

}  // namespace

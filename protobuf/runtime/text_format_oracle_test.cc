// The text form and message files against Debian's protocol-buffer tools:
// protoc --decode prints what we print where the two text forms coincide
// (integers, ASCII strings, bytes, nested messages, groups, enum names), and
// message files pass between us and python3-protobuf in both directions.

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/file_manager.h"
#include "protobuf/runtime/message_file.h"
#include "protobuf/runtime/test_schemas/protobuf_oracle.pb.h"
#include "protobuf/runtime/text_format.h"
#include "testing/codec_oracle.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bytes;

// Builds the message that both tests' shared ground rests on, keeping to values whose text is the
// same in both forms. 1.5 and -0.25 are exact in binary, so neither printer has rounding to
// disagree about. A value added here must also print alike on both sides, or the decode comparison
// fails.
platform::Ref<QVTx_AllTypes> commonSubset() {
  auto m = QVTx_AllTypes::message();
  m->setFInt32(-1);
  m->setFInt64(-9223372036854775807LL - 1);
  m->setFUint32(4294967295u);
  m->setFUint64(18446744073709551615ULL);
  m->setFSint32(-2147483647 - 1);
  m->setFSint64(42);
  m->setFFixed32(7);
  m->setFFixed64(8);
  m->setFSfixed32(-9);
  m->setFSfixed64(-10);
  m->setFFloat(1.5f);
  m->setFDouble(-0.25);
  m->setFBool(true);
  m->setFString("tab\t quote\" apostrophe' backslash\\ lf\n cr\r ctl\x01");
  // The explicit length 5 keeps the leading zero byte, which would otherwise end the string at
  // once and leave the bytes empty.
  m->setFBytes(Bytes::fromString(std::string("\0a\xff\x80\"", 5)));
  m->setFEnum(-2);
  // Setting a value through the getter chain is enough to make each sub-message on the way
  // present.
  m->fMessage()->setFInt32(7);
  m->fMessage()->fMessage()->setFString("deep");
  m->fGroup()->setA(3);
  m->fGroup()->setB("g");
  for (int v : {1, -2, 3}) m->rInt32Array()->addInt32(v);
  // The empty string is still an element, so it takes a line of its own.
  for (const char* s : {"x", ""}) m->rStringArray()->addObject(PBStringObject::make(s).get());
  auto element = QVTx_AllTypes::message();
  element->setFBool(false);
  m->rMessageArray()->addObject(element.get());
  m->rMessageArray()->addObject(QVTx_AllTypes::message().get());
  for (int v : {5, 6}) m->pInt32Array()->addInt32(v);
  return m;
}

TEST(TextFormatOracleTest, CompilerDecodePrintsWhatWePrint) {
  auto m = commonSubset();
  testing_support::CodecOracle oracle("protobuf_oracle.py");
  std::size_t decoded = oracle.add("protoc_decode", m->data().toString());
  ASSERT_TRUE(oracle.run());
  // A failed request has no output worth comparing, so stop here.
  ASSERT_FALSE(oracle.failed(decoded));
  EXPECT_EQ(*QVTx_PBTextFormatForMessage(m.get()), oracle.output(decoded));
}

TEST(TextFormatOracleTest, MessageFilesPassBetweenUsAndTheReferenceLibrary) {
  testing_support::ScopedTempDir dir;
  testing_support::CodecOracle made("protobuf_oracle.py");
  std::size_t theirs = made.add("fixture", "");
  // Both requests go into one run: the encoded fixture and the lines expected from parsing it.
  std::size_t theirLines = made.add("fixture_lines", "");
  ASSERT_TRUE(made.run());
  ASSERT_FALSE(made.failed(theirs));

  // Their bytes in a file, loaded by us, saved by us, read by them.
  const std::string input = dir.file("theirs.pb"), output = dir.file("ours.pb");
  ASSERT_TRUE(platform::writeFileAtomically(input, Bytes::fromString(made.output(theirs)), 0600));
  platform::Error error;
  auto loaded = QVTLoadProto(QVTx_AllTypes::messageClass(), input, &error);
  ASSERT_TRUE(loaded) << error.description();
  ASSERT_TRUE(QVTSaveProto(loaded.get(), output));

  // A second oracle is needed because its input, our saved file, depends on output from the first
  // run.
  testing_support::CodecOracle checked("protobuf_oracle.py");
  std::size_t lines = checked.add("parse_lines",
                                  platform::FileManager::defaultManager()->contentsAtPath(output)->toString());
  ASSERT_TRUE(checked.run());
  ASSERT_FALSE(checked.failed(lines));
  // Compares the parsed listings, not the bytes of the two files.
  EXPECT_EQ(checked.output(lines), made.output(theirLines));
}

}  // namespace

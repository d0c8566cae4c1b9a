// Whole messages against Debian's protocol-buffer library
// (testing/message_oracle.py): random messages of the test schema made by a
// seeded script are read by us, written again, and read back by the
// reference, which compares them with the message it made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "testing/codec_oracle.h"

namespace {

using platform::Bytes;

constexpr int kSeeds = 60;

Bytes asBytes(const std::string& s) { return Bytes(s.data(), s.size()); }
std::string asString(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(MessageOracleTest, RandomMessagesRoundTripThroughTheReferenceLibrary) {
  testing_support::CodecOracle made("message_oracle.py");
  for (int seed = 0; seed < kSeeds; ++seed) made.add("random", "", seed);
  ASSERT_TRUE(made.run());

  testing_support::CodecOracle checked("message_oracle.py");
  std::vector<std::size_t> full, reduced;
  for (int seed = 0; seed < kSeeds; ++seed) {
    ASSERT_FALSE(made.failed(seed)) << seed;
    Bytes theirs = asBytes(made.output(seed));
    platform::Error error;
    auto ours = QVTx_TestAllTypes::parseFromData(theirs, &error);
    ASSERT_TRUE(ours) << seed << ": " << error.description();
    EXPECT_EQ(ours->serializedSize(), ours->data().size()) << seed;
    EXPECT_EQ(ours->unknownFields(), nullptr) << seed;
    full.push_back(checked.add("check", asString(ours->data()), seed));
    // A schema that knows none of the fields keeps them all as unknown
    // fields and writes them back for the full reader.
    auto empty = QVTx_TestEmpty::parseFromData(theirs);
    reduced.push_back(checked.add("check", asString(empty->data()), seed));
  }
  ASSERT_TRUE(checked.run());
  for (int seed = 0; seed < kSeeds; ++seed) {
    ASSERT_FALSE(checked.failed(full[seed])) << seed;
    const std::string& answer = checked.output(full[seed]);
    EXPECT_NE(answer.find("equal=1"), std::string::npos) << seed << "\n" << answer;
    // Our bytes are the reference's, except that we write negative enum
    // values as 5-byte varints where it writes 10.
    if (answer.find("negative_enum=0") != std::string::npos) {
      EXPECT_NE(answer.find("same_bytes=1"), std::string::npos) << seed << "\n" << answer;
    }
    ASSERT_FALSE(checked.failed(reduced[seed])) << seed;
    EXPECT_NE(checked.output(reduced[seed]).find("equal=1"), std::string::npos) << seed;
    EXPECT_NE(checked.output(reduced[seed]).find("same_bytes=1"), std::string::npos) << seed;
  }
}

}  // namespace

// Messages through the platform's keyed archiver: what is archived comes back
// equal under secure decoding, of the class the caller names, and archives
// whose message bytes are damaged or missing are refused with an error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/archiver.h"
#include "platform/error.h"
#include "platform/property_list.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/message_archiving.h"
#include "protobuf/runtime/pb_objects.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using platform::Bytes;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// Sets scalar, string, bytes, sub-message, group and repeated fields, so that one round trip
// covers all these kinds of storage. The sub-message and the group are filled through their
// getters, with no setter call on the parent.
platform::Ref<QVTx_TestAllTypes> fullMessage() {
  auto m = QVTx_TestAllTypes::message();
  m->setOptInt32(-5);
  m->setOptDouble(2.5);
  m->setOptString("caf\u00e9");
  // The length is passed because the first byte is zero; taken as a C string, the literal would
  // end before it began.
  m->setOptBytes(Bytes("\0\xff", 2));
  m->optMessage()->setValue(7);
  m->optGroup()->setGroupValue(9);
  m->repInt32Array()->addInt32(1);
  m->repInt32Array()->addInt32(-2);
  m->repStringArray()->addObject(PBStringObject::make("x").get());
  auto child = QVTx_TestChild::message();
  child->setValue(3);
  m->repMessageArray()->addObject(child.get());
  return m;
}

// A failure is recorded with EXPECT and empty bytes are returned, since ASSERT cannot be used in a
// function that returns a value.
Bytes archive(const platform::Object* root) {
  platform::Error error;
  auto data = KeyedArchiver::archivedDataWithRootObject(root, /*requiringSecureCoding=*/true, &error);
  EXPECT_TRUE(data) << error.description();
  return data ? *data : Bytes();
}

TEST(MessageArchivingTest, ArchivedMessagesUnarchiveEqualUnderSecureDecoding) {
  // A message whose bytes carry a field this schema does not know.
  auto withUnknown = QVTx_TestChild::parseFromData(Bytes("\x08\x03\xa0\x06\x01", 5));
  // Makes sure the parse did keep an unknown field. Otherwise this message would test nothing
  // beyond an ordinary child.
  ASSERT_TRUE(withUnknown && withUnknown->unknownFields());

  const std::vector<platform::Ref<QVTx_PBGeneratedMessage>> messages = {
      fullMessage(), QVTx_TestAllTypes::message(), withUnknown};
  // Each message is archived once and decoded twice from the same bytes, first by its exact class
  // and then by the base class. The default-valued one covers a message with no field set.
  for (const auto& m : messages) {
    SCOPED_TRACE(m->description());
    Bytes data = archive(m.get());
    platform::Error error;
    auto back = KeyedUnarchiver::unarchivedObjectOfClass(m->classInfo(), data, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_EQ(back->classInfo(), m->classInfo());
    EXPECT_TRUE(m->isEqual(back.get()));
    // Naming the base class admits every message class.
    auto asBase = KeyedUnarchiver::unarchivedObjectOfClass<QVTx_PBGeneratedMessage>(data, &error);
    ASSERT_TRUE(asBase) << error.description();
    EXPECT_TRUE(m->isEqual(asBase.get()));
  }
}

// A record as an archive holds it, written without the archiver so that its
// fields can be anything.
Bytes forgedArchive(const std::string& className, platform::Dictionary fields) {
  // The class name and fields are stored as given, so a record can name a real message class, and
  // reach its decoder, while holding fields that encodeWithCoder would not write.
  platform::Ref<platform::Object> record(new platform::detail::ArchivedRecord(className, std::move(fields)));
  platform::Error error;
  auto data = platform::detail::encodeContainer("QVTA", platform::Value(record), true, &error);
  EXPECT_TRUE(data) << error.description();
  return data ? *data : Bytes();
}

TEST(MessageArchivingTest, ArchivesOfTheWrongClassOrWithDamagedBytesAreRefused) {
  const Bytes good = archive(fullMessage().get());
  // Cuts the end off the archive itself, not off the message bytes inside it, so no parse error is
  // expected underneath.
  Bytes truncated(good.data(), good.size() - 3);
  struct Case {
    const char* name;
    Bytes data;
    const platform::ClassInfo* asked;
    // True where the message bytes are present but parseFromData refuses them, so that its error
    // must lie under the coder's. False just skips that check; it does not demand that the
    // underlying error be absent.
    bool parseErrorUnderneath;
  };
  const std::vector<Case> cases = {
      {"another message class than the one asked for", good, QVTx_TestChild::staticClassInfo(), false},
      {"truncated archive", truncated, QVTx_TestAllTypes::staticClassInfo(), false},
      {"message bytes that do not parse", forgedArchive("QVTx_TestAllTypes", {{kPBMessageArchiveDataKey, Bytes("\x0a\x09x", 3)}}),
       QVTx_TestAllTypes::staticClassInfo(), true},
      {"invalid wire type", forgedArchive("QVTx_TestAllTypes", {{kPBMessageArchiveDataKey, Bytes("\x0f\x01", 2)}}),
       QVTx_TestAllTypes::staticClassInfo(), true},
      {"no message bytes", forgedArchive("QVTx_TestAllTypes", {}), QVTx_TestAllTypes::staticClassInfo(), false},
      {"bytes stored as text", forgedArchive("QVTx_TestAllTypes", {{kPBMessageArchiveDataKey, std::string("\x08\x01")}}),
       QVTx_TestAllTypes::staticClassInfo(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new error for each case, so that a code left by one cannot satisfy the checks of the next.
    platform::Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass(c.asked, c.data, &error));
    EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), platform::kCoderReadCorruptError);
    if (c.parseErrorUnderneath) {
      // ASSERT, not EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(error.underlyingError(), nullptr);
      EXPECT_EQ(error.underlyingError()->domain(), kPBGeneratedMessageErrorDomain);
    }
  }
}

}  // namespace

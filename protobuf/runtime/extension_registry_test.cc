// Extension fields, registries and the extension values of messages, on
// hand-made extension records of the test schema's TestAllTypes (ranges
// [100, 200) and [1000, max)).

#include "protobuf/runtime/extension_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "testing/raised.h"

namespace {

using platform::Bytes;
using platform::Ref;
using platform::Value;

// The tests pick these records by index, so a new one belongs at the end: moving one changes which
// extension a test uses. The fifth shares number 150 with the first but extends QVTx_TestChild,
// which lets a test tell lookup by class and number from lookup by number alone. The third is
// repeated and packed, the fourth repeated and unpacked.
const PBExtensionDescription kRecords[] = {
    {"QVTx_MessageTestRoot_answer", PBFieldTypeInt32, "QVTx_TestAllTypes", 150, {.bits = 7}, nullptr, 0, nullptr},
    {"QVTx_MessageTestRoot_child", PBFieldTypeMessage, "QVTx_TestAllTypes", 1000, {.bits = 0}, "QVTx_TestChild", 0,
     nullptr},
    {"QVTx_MessageTestRoot_packed", PBFieldTypeSInt32, "QVTx_TestAllTypes", 160, {.bits = 0}, nullptr,
     PBExtensionOptionRepeated | PBExtensionOptionPacked, nullptr},
    {"QVTx_MessageTestRoot_names", PBFieldTypeString, "QVTx_TestAllTypes", 1001, {.bits = 0}, nullptr,
     PBExtensionOptionRepeated, nullptr},
    {"QVTx_MessageTestRoot_elsewhere", PBFieldTypeBool, "QVTx_TestChild", 150, {.bits = 0}, nullptr, 0, nullptr},
    {"QVTx_MessageTestRoot_required", PBFieldTypeMessage, "QVTx_TestAllTypes", 1002, {.bits = 0}, "QVTx_TestRequired",
     PBExtensionOptionRepeated, nullptr},
};

// Holds field objects for the first five records and a registry that knows them. The Refs keep the
// field objects alive while a test passes their raw pointers around. Members are initialised
// before the constructor body runs, so the pointers it registers already exist. The sixth record
// is left out; the test that needs it makes its own field object.
struct Extensions {
  Ref<QVTx_PBExtensionField> answer = QVTx_PBExtensionField::initWithDescription(&kRecords[0]);
  Ref<QVTx_PBExtensionField> child = QVTx_PBExtensionField::initWithDescription(&kRecords[1]);
  Ref<QVTx_PBExtensionField> packed = QVTx_PBExtensionField::initWithDescription(&kRecords[2]);
  Ref<QVTx_PBExtensionField> names = QVTx_PBExtensionField::initWithDescription(&kRecords[3]);
  Ref<QVTx_PBExtensionField> elsewhere = QVTx_PBExtensionField::initWithDescription(&kRecords[4]);
  Ref<QVTx_PBExtensionRegistry> registry = QVTx_PBExtensionRegistry::make();
  Extensions() {
    for (auto* e : {answer.get(), child.get(), packed.get(), names.get(), elsewhere.get()}) registry->addExtension(e);
  }
};

// Widens the bytes to int so they compare with lists of plain numbers such as 0xB0, and a failed
// comparison prints numbers.
std::vector<int> ints(const Bytes& b) { return std::vector<int>(b.begin(), b.end()); }

// The steps share one message, so the check of the extensions in use depends on what the earlier
// steps left set.
TEST(ExtensionValuesTest, GetSetAddAndClearFollowTheExtensionKind) {
  Extensions x;
  auto m = QVTx_TestAllTypes::message();
  // The record's default of 7 comes back although nothing is stored, and the read does not count
  // as setting the extension.
  EXPECT_EQ(m->getExtension(x.answer.get()), Value(7));
  EXPECT_FALSE(m->hasExtension(x.answer.get()));

  // An unset message extension reads as one pending sub-message until it changes.
  Value pending = m->getExtension(x.child.get());
  // Both reads must give the same object. If the second made a new one, a change made through the
  // first would be lost.
  EXPECT_EQ(pending.object(), m->getExtension(x.child.get()).object());
  EXPECT_FALSE(m->hasExtension(x.child.get()));
  pending.objectAs<QVTx_TestChild>()->setValue(3);
  EXPECT_TRUE(m->hasExtension(x.child.get()));
  EXPECT_EQ(m->getExistingExtension(x.child.get()).object(), pending.object());

  m->addExtension(x.names.get(), Value("a"));
  m->addExtension(x.names.get(), Value("b"));
  // Index 1 replaces "b" in place, so the result is ["a", "c"] and not three values.
  m->setExtension(x.names.get(), 1, Value("c"));
  EXPECT_EQ(m->getExtension(x.names.get()), Value(Value::Array{Value("a"), Value("c")}));

  m->setExtension(x.answer.get(), Value(1));
  // A null value clears a singular extension, so the 1 stored just before is gone.
  m->setExtension(x.answer.get(), Value());
  EXPECT_FALSE(m->hasExtension(x.answer.get()));
  // The order follows field numbers, child at 1000 before names at 1001. The cleared answer, at
  // 150, would otherwise come first.
  EXPECT_EQ(m->sortedExtensionsInUse(),
            (std::vector<const QVTx_PBExtensionField*>{x.child.get(), x.names.get()}));

  struct Case {
    std::function<void()> call;
    std::string raised;
  };
  // The indexed setter shares its text with addExtension(), since both are meant for repeated
  // extensions. In the wrong-class text the message's own class comes first and the class the
  // extension belongs to second.
  const Case cases[] = {
      {[&] { m->setExtension(x.names.get(), Value("x")); },
       "NSInvalidArgumentException: Must call addExtension() for repeated types."},
      {[&] { m->addExtension(x.answer.get(), Value(1)); },
       "NSInvalidArgumentException: Must call setExtension() for singular types."},
      {[&] { m->setExtension(x.answer.get(), 0, Value(1)); },
       "NSInvalidArgumentException: Must call setExtension() for singular types."},
      {[&] { m->getExtension(x.elsewhere.get()); },
       "NSInvalidArgumentException: Extension QVTx_MessageTestRoot_elsewhere used on wrong class "
       "(QVTx_TestAllTypes instead of QVTx_TestChild)"},
      {[&] { x.child->defaultValue(); },
       "NSInternalInconsistencyException: -defaultValue called for a message extension"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing_support::raised(c.call), c.raised);
}

// A tag is the field number times 8 plus the wire type, written in base-128 groups with the low
// one first. So 150 * 8 + 0 = 1200 gives 0xB0 0x09, and 160 * 8 + 2 = 1282 gives 0x82 0x0A. The
// packed values are zigzag coded, -1 as 1 and 1 as 2, after their byte length of 2.
TEST(ExtensionValuesTest, ExtensionsAreWrittenInTheirRangesAndReadBackWithTheRegistry) {
  Extensions x;
  auto m = QVTx_TestAllTypes::message();
  m->setOptInt32(1);
  m->setExtension(x.answer.get(), Value(2));
  m->addExtension(x.packed.get(), Value(-1));
  m->addExtension(x.packed.get(), Value(1));
  // 500 lies outside both extension ranges, so it stays an unknown field with or without the
  // registry.
  m->mutableUnknownFields()->mergeVarintField(500, 4);
  // 8: 1; 150: 2; 160 packed sint32 [-1, 1]; then the unknown field 500.
  EXPECT_EQ(ints(m->data()), (std::vector<int>{0x40, 0x01, 0xB0, 0x09, 0x02, 0x82, 0x0A, 0x02, 0x01, 0x02,
                                                0xA0, 0x1F, 0x04}));
  EXPECT_EQ(m->serializedSize(), m->data().size());

  auto back = QVTx_TestAllTypes::parseFromData(m->data(), x.registry.get());
  EXPECT_TRUE(back->isEqual(m.get()));
  EXPECT_EQ(back->getExtension(x.packed.get()), Value(Value::Array{Value(-1), Value(1)}));

  // Without the registry the extensions stay unknown fields, and are
  // written back unchanged.
  auto plain = QVTx_TestAllTypes::parseFromData(m->data());
  EXPECT_TRUE(plain->unknownFields()->hasField(150));
  EXPECT_EQ(plain->data(), m->data());

  // A registered number arriving with another wire type is not the extension.
  auto other = QVTx_TestAllTypes::parseFromData(Bytes::fromString(std::string("\xb5\x09\x01\x02\x03\x04", 6)),
                                                x.registry.get());
  // 0xB5 0x09 decodes to 1205 = 150 * 8 + 5, which is number 150 with wire type 5 (four fixed
  // bytes), while an int32 extension has wire type 0. The value is kept as an unknown field
  // instead of being dropped.
  EXPECT_FALSE(other->hasExtension(x.answer.get()));
  EXPECT_TRUE(other->unknownFields()->getField(150)->fixed32List());

  // A sub-message extension that occurs twice merges.
  auto twice = QVTx_TestAllTypes::parseFromData(
      Bytes::fromString(std::string("\xc2\x3e\x02\x08\x01\xc2\x3e\x02\x18\x05", 10)), x.registry.get());
  // 0xC2 0x3E is 8002 = 1000 * 8 + 2, the child extension. The first occurrence carries field 1 =
  // 1 and the second field 3 = 5, so replacing instead of merging would lose the value 1.
  auto child = twice->getExtension(x.child.get()).objectAs<QVTx_TestChild>();
  EXPECT_EQ(child->value(), 1);
  EXPECT_EQ(child->numbersArray()->count(), 1u);
}

TEST(ExtensionValuesTest, CopiesMergesAndEqualityCoverExtensions) {
  Extensions x;
  auto m = QVTx_TestAllTypes::message();
  m->addExtension(x.names.get(), Value("a"));
  auto copy = m->copy();
  EXPECT_TRUE(copy->isEqual(m.get()));
  // The copy has its own array: if it shared the one of m, "b" would show up in m as well.
  copy->addExtension(x.names.get(), Value("b"));
  EXPECT_EQ(m->getExtension(x.names.get()), Value(Value::Array{Value("a")}));
  EXPECT_FALSE(copy->isEqual(m.get()));

  // Repeated extensions append on merge and keep duplicates: ["a"] plus ["a", "b"] gives three
  // values.
  m->mergeFrom(copy.get());
  EXPECT_EQ(m->getExtension(x.names.get()), Value(Value::Array{Value("a"), Value("a"), Value("b")}));
  auto child = QVTx_TestChild::message();
  child->setValue(4);
  copy->setExtension(x.child.get(), Value(child));
  // This second merge also appends the names again. What matters here is the message extension,
  // which was unset in m: it must become an equal but separate object, so that later changes to
  // child do not reach m.
  m->mergeFrom(copy.get());
  EXPECT_NE(m->getExtension(x.child.get()).object(), Value(child).object());
  EXPECT_TRUE(m->getExtension(x.child.get()).object()->isEqual(child.get()));
}

TEST(ExtensionRegistryTest, LookUpByClassAndNumberLaterEntriesWin) {
  Extensions x;
  EXPECT_EQ(x.registry->getExtension(QVTx_TestAllTypes::descriptor(), 150), x.answer.get());
  EXPECT_EQ(x.registry->getExtension(QVTx_TestChild::descriptor(), 150), x.elsewhere.get());
  EXPECT_EQ(x.registry->getExtension(QVTx_TestChild::descriptor(), 151), nullptr);

  // A second field object from the same record has the same class and number but another address,
  // so comparing pointers shows which entry won. Merging the other registry replaces that one
  // entry and leaves the one for QVTx_TestChild with number 150 alone.
  auto again = QVTx_PBExtensionField::initWithDescription(&kRecords[0]);
  auto other = QVTx_PBExtensionRegistry::make();
  other->addExtension(again.get());
  x.registry->addExtensions(other.get());
  EXPECT_EQ(x.registry->getExtension(QVTx_TestAllTypes::descriptor(), 150), again.get());
  EXPECT_EQ(x.registry->getExtension(QVTx_TestChild::descriptor(), 150), x.elsewhere.get());

  EXPECT_EQ(x.answer->wireType(), 0u);
  // Packed values travel as one length-delimited block, hence wire type 2, although a lone sint32
  // is a varint.
  EXPECT_EQ(x.packed->wireType(), 2u);
  EXPECT_EQ(x.answer->compareByFieldNumber(x.child.get()), -1);
  EXPECT_EQ(x.answer->containingType(), QVTx_TestAllTypes::descriptor());

  EXPECT_EQ(pb_extensions::singletonNameHash(""), 0u);
  // Pins the hash to a fixed value, so a change in how names are mixed shows up here.
  EXPECT_EQ(pb_extensions::singletonNameHash("a"), 0xCA2E9442u);
  EXPECT_EQ(QVTx_PBRootObject::extensionRegistry(), nullptr);
}

TEST(ExtensionValuesTest, TheRequiredFieldCheckLooksIntoExtensionValues) {
  auto required = QVTx_PBExtensionField::initWithDescription(&kRecords[5]);
  auto m = QVTx_TestAllTypes::message();
  auto element = QVTx_TestRequired::message();
  // Setting a value needs just the field object, not a registry. The array keeps the element
  // itself and no copy, which is why setting its required field afterwards changes the result for
  // m.
  m->addExtension(required.get(), Value(element));
  EXPECT_FALSE(m->isInitialized());
  element->setA(1);
  EXPECT_TRUE(m->isInitialized());
}

// A message made on demand keeps its parent apart from its extension values
// and unknown fields while it holds none; gaining them must not lose it.
TEST(ExtensionValuesTest, PendingMessagesGainingExtensionsOrUnknownFieldsStillReachTheirParent) {
  // A message extension of a class made on demand, whose type is that class.
  static const PBExtensionDescription nestedRecord = {"QVTx_MessageTestRoot_nested",
                                                      PBFieldTypeMessage,
                                                      "QVTx_TestChild",
                                                      152,
                                                      {.bits = 0},
                                                      "QVTx_TestChild",
                                                      0,
                                                      nullptr};
  auto nested = QVTx_PBExtensionField::initWithDescription(&nestedRecord);
  auto elsewhere = QVTx_PBExtensionField::initWithDescription(&kRecords[4]);
  auto m = QVTx_TestAllTypes::message();

  // Reading an unset message extension of a pending message leaves both pending.
  QVTx_TestChild* child = m->optMessage();
  Value pending = child->getExtension(nested.get());
  // The read goes through two pending levels, m to child to pending, and must not turn either into
  // a set field.
  EXPECT_TRUE(child->wasAutocreatedBy(m.get()));
  EXPECT_FALSE(m->hasOptMessage());
  EXPECT_FALSE(child->hasExtension(nested.get()));
  // The change has to travel up both levels: it sets the extension in child, which in turn sets
  // optMessage in m. Once set, child no longer needs its link to the parent, so autocreator() is
  // null.
  pending.objectAs<QVTx_TestChild>()->setValue(4);
  EXPECT_TRUE(child->hasExtension(nested.get()));
  EXPECT_TRUE(m->hasOptMessage());
  EXPECT_EQ(child->autocreator(), nullptr);

  // Unknown fields and extension values set on pending messages make them set.
  child->child()->mutableUnknownFields()->mergeVarintField(99, 1);
  EXPECT_TRUE(child->hasChild());
  child->child()->child()->setExtension(elsewhere.get(), Value(true));
  EXPECT_TRUE(child->child()->hasChild());
  // 0x82 1 is 130 = 16 * 8 + 2, field 16 with 15 bytes. Inside, field 2 holds 8 bytes: its own
  // field 2 with extension 150 = true (0xB0 9 1), then unknown field 99 = 1 (0x98 6 1). Last comes
  // extension 152 (0xC2 9) with 2 bytes, value 4. The lengths add up as 2 + 8 + 5 = 15.
  EXPECT_EQ(ints(m->data()),
            (std::vector<int>{0x82, 1, 15, 0x12, 8, 0x12, 3, 0xB0, 9, 1, 0x98, 6, 1, 0xC2, 9, 2, 8, 4}));

  // Clearing detaches the pending messages it held (here one with extension
  // state of its own): their later changes no longer reach it.
  QVTx_TestChild* grandchild = child->child();
  Value again = grandchild->getExtension(nested.get());
  Value deeper = again.objectAs<QVTx_TestChild>()->getExtension(nested.get());
  grandchild->clear();
  EXPECT_EQ(again.objectAs<QVTx_TestChild>()->autocreator(), nullptr);
  // Clearing cuts the link between grandchild and again but not the one between again and deeper.
  // The change therefore reaches again and stops there.
  deeper.objectAs<QVTx_TestChild>()->setValue(1);
  EXPECT_TRUE(again.objectAs<QVTx_TestChild>()->hasExtension(nested.get()));
  EXPECT_FALSE(grandchild->hasExtension(nested.get()));
  EXPECT_EQ(grandchild->unknownFields(), nullptr);
  EXPECT_EQ(grandchild->data().size(), 0u);
}

// The tag 160 * 8 + 2 = 1282 takes two bytes and the zero length one, which makes 3. An empty
// array is sized like any other value here, not skipped.
TEST(ExtensionRegistryTest, AnEmptyPackedExtensionWritesItsTagAndZeroLength) {
  Extensions x;
  EXPECT_EQ(x.packed->computeSerializedSizeIncludingTag(Value(Value::Array{})), 3u);
}

}  // namespace

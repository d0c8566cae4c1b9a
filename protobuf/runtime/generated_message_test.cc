/*
 * Exercises generated message classes through their accessors, their descriptors and the functions
 * that take a field descriptor. Most tests start from a fresh message, read or change it, then
 * check three things that must agree: the has-bit, the value read back and the link from a child
 * to its parent. The central rule is that reading an unset sub-message or array creates a pending
 * object tied to its parent, and the first change to that object sets the field in each parent up
 * the chain. Replacing, clearing or destroying the parent's side must cut that link, so many tests
 * keep a Ref to the old object and change it afterwards.
 */
#include "protobuf/runtime/generated_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/test_schemas/message_import_test.pb.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "testing/raised.h"

namespace {

using platform::Ref;

// The defaults are chosen to expose a wrong width or sign. For example, 4000000000 is above the
// signed 32-bit maximum of 2147483647, and -8000000000 does not fit in 32 bits at all.
TEST(GeneratedMessageTest, UnsetFieldsReadTheirDefaults) {
  auto m = QVTx_TestAllTypes::message();
  EXPECT_FALSE(m->optBool());
  EXPECT_EQ(m->optInt32(), 0);
  EXPECT_EQ(m->optString(), "");
  EXPECT_TRUE(m->optBytes().empty());
  EXPECT_EQ(m->optEnum(), 0);

  EXPECT_TRUE(m->defBool());
  EXPECT_EQ(m->defInt32(), -7);
  EXPECT_EQ(m->defUint32(), 4000000000u);
  EXPECT_EQ(m->defInt64(), -8000000000LL);
  EXPECT_EQ(m->defUint64(), 18000000000000000000ULL);
  EXPECT_EQ(m->defFloat(), 1.5f);
  EXPECT_EQ(m->defDouble(), -2.25);
  EXPECT_EQ(m->defString(), "hello");
  EXPECT_EQ(m->defEmptyString(), "");
  // The length is passed explicitly because the value has a zero byte in the middle; treated as a
  // C string it would end after "a".
  EXPECT_EQ(m->defBytes(), platform::Bytes("a\0b", 3));
  EXPECT_EQ(m->defEnum(), 3);
  EXPECT_EQ(m->defForeignEnum(), -2);
  // Reading a default must leave the has-bit off, otherwise a plain read would change the message.
  EXPECT_FALSE(m->hasDefInt32());
}

TEST(GeneratedMessageTest, SettersSetHasBitsAndClearingRestoresDefaults) {
  auto m = QVTx_TestAllTypes::message();
  m->setDefInt32(42);
  m->setDefDouble(0.5);
  // The default is true, so storing false has to be recorded as a real value with its has-bit set.
  m->setDefBool(false);
  m->setOptUint64(UINT64_MAX);
  // Negative zero compares equal to 0.0f, so a comparison with zero cannot tell it from an unset
  // field. The check below looks at the sign bit for that reason.
  m->setOptFloat(-0.0f);
  m->setDefString("changed");
  EXPECT_TRUE(m->hasDefInt32());
  EXPECT_EQ(m->defInt32(), 42);
  EXPECT_FALSE(m->defBool());
  EXPECT_TRUE(m->hasDefBool());
  EXPECT_EQ(m->optUint64(), UINT64_MAX);
  EXPECT_TRUE(std::signbit(m->optFloat()));
  EXPECT_EQ(m->defString(), "changed");

  // Turning a has-bit off through its setter also discards the stored value: 42 is gone and the
  // getter answers -7 again.
  m->setHasDefInt32(false);
  m->setHasDefDouble(false);
  m->setHasDefString(false);
  EXPECT_FALSE(m->hasDefInt32());
  EXPECT_EQ(m->defInt32(), -7);
  EXPECT_EQ(m->defDouble(), -2.25);
  EXPECT_EQ(m->defString(), "hello");
  // The default went back into the slot, not only into the getter's answer.
  auto* f = QVTx_TestAllTypes::descriptor()->fieldWithName("defInt32");
  std::int32_t slot;
  // Copies the four raw bytes at the field's offset in the storage, bypassing the getter, so a
  // getter that substituted the default itself would not hide a stale 42.
  std::memcpy(&slot, m->messageStorage() + f->offset(), 4);
  EXPECT_EQ(slot, -7);
}

TEST(GeneratedMessageTest, StringSettersNeverChangeAValueSomeoneElseHolds) {
  auto m = QVTx_TestAllTypes::message();
  auto* field = QVTx_TestAllTypes::descriptor()->fieldWithName("optString");
  m->setOptString("first");
  // Holds the stored string object itself, not a copy of its text. If the next setter rewrote the
  // object in place, this reference would see "second".
  Ref<PBStringObject> held(QVTx_PBGetStringIvarWithField(m.get(), field));
  m->setOptString("second");
  EXPECT_EQ(held->value(), "first");
  EXPECT_EQ(m->optString(), "second");
  // The same object stored in two messages stays as it was in both.
  auto other = QVTx_TestAllTypes::message();
  // Hands the object that m stores to the other message, so m's next setter must put a new object
  // in its own slot for the other message to keep "second".
  QVTx_PBSetStringIvarWithField(other.get(), field, QVTx_PBGetStringIvarWithField(m.get(), field));
  m->setOptString("third");
  EXPECT_EQ(other->optString(), "second");
  m->setOptBytes(platform::Bytes::fromString("a"));
  Ref<PBDataObject> bytes(QVTx_PBGetDataIvarWithField(m.get(), QVTx_TestAllTypes::descriptor()->fieldWithName("optBytes")));
  m->setOptBytes(platform::Bytes::fromString("b"));
  EXPECT_EQ(bytes->value().toString(), "a");
  EXPECT_EQ(m->optBytes().toString(), "b");
  // A setter on a pending sub-message attaches it, in place or not.
  auto parent = QVTx_TestAllTypes::message();
  parent->optMessage()->setText("x");
  parent->setHasOptMessage(false);
  // The clear above dropped the sub-message holding "x", so this read yields a new pending one and
  // "y" attaches it. The "z" that follows goes to a sub-message that is already attached.
  parent->optMessage()->setText("y");
  parent->optMessage()->setText("z");
  EXPECT_TRUE(parent->hasOptMessage());
}

TEST(GeneratedMessageTest, HasBitsFollowDeclarationOrderAndAreDistinct) {
  auto* d = QVTx_TestAllTypes::descriptor();
  EXPECT_LT(d->fieldWithName("lateLow")->hasIndex(), d->fieldWithName("earlyHigh")->hasIndex());
  // One slot per field. Indexes that are all below the field count and never repeat must use each
  // value from 0 to count - 1 exactly once.
  std::vector<bool> seen(d->fields().size());
  for (const auto& f : d->fields()) {
    // This has to be an ASSERT: vector indexing is unchecked, so going on with an index that is
    // too large would read outside the vector.
    ASSERT_LT(f->hasIndex(), seen.size());
    EXPECT_FALSE(seen[f->hasIndex()]) << f->name();
    seen[f->hasIndex()] = true;
  }
  // Setting every field touches only its own has-bit.
  auto m = QVTx_TestAllTypes::message();
  m->setEarlyHigh(1);
  EXPECT_FALSE(m->hasLateLow());
  EXPECT_TRUE(m->hasEarlyHigh());
}

TEST(GeneratedMessageTest, ReadingAnUnsetMessageCreatesItInvisibly) {
  auto m = QVTx_TestAllTypes::message();
  QVTx_TestChild* child = m->optMessage();
  ASSERT_NE(child, nullptr);
  // The second read must return the same object, or changes made through an earlier pointer would
  // be lost.
  EXPECT_EQ(child, m->optMessage());
  EXPECT_FALSE(m->hasOptMessage());
  EXPECT_TRUE(child->wasAutocreatedBy(m.get()));
  EXPECT_EQ(child->classInfo(), QVTx_TestChild::staticClassInfo());

  // A chain read on demand becomes set all the way up at its first change.
  QVTx_TestChild* grandchild = child->child()->child();
  // Three pending levels exist at this point and none is set: the message's child, its child, and
  // the grandchild.
  EXPECT_FALSE(child->hasChild());
  // One change at the bottom travels up the parent links and sets the has-bit at each of the three
  // levels.
  grandchild->setValue(5);
  EXPECT_TRUE(m->hasOptMessage());
  EXPECT_TRUE(child->hasChild());
  EXPECT_TRUE(child->child()->hasChild());
  EXPECT_EQ(m->optMessage()->child()->child()->value(), 5);
  // The link exists only while the child is pending. Once attached, the child no longer names a
  // parent.
  EXPECT_FALSE(child->wasAutocreatedBy(m.get()));
  EXPECT_EQ(grandchild->autocreator(), nullptr);
}

TEST(GeneratedMessageTest, OnlyClassesSomeSingularFieldHasCanBeMadeOnDemand) {
  // The generator marks the classes no singular message field or extension
  // has as its type; their setters then test for no parent.
  EXPECT_EQ(QVTx_TestAllTypes::messageClass()->madeOnDemand(), PBMadeOnDemand::Never);
  EXPECT_EQ(QVTx_TestEmpty::messageClass()->madeOnDemand(), PBMadeOnDemand::Never);
  EXPECT_EQ(QVTx_TestChild::messageClass()->madeOnDemand(), PBMadeOnDemand::Possible);
  EXPECT_EQ(QVTx_TestRequired::messageClass()->madeOnDemand(), PBMadeOnDemand::Possible);
  EXPECT_EQ(QVTx_TestAllTypes_OptGroup::messageClass()->madeOnDemand(), PBMadeOnDemand::Possible);

  // A description the generator never saw cannot make one of them pending:
  // its changes would never reach the parent.
  static const PBExtensionDescription record = {"QVTx_MessageTestRoot_unseen",
                                                PBFieldTypeMessage,
                                                "QVTx_TestAllTypes",
                                                1900,
                                                {.bits = 0},
                                                "QVTx_TestAllTypes",
                                                0,
                                                nullptr};
  // The record gives QVTx_TestAllTypes as the value's class too, and that class is marked Never. A
  // pending value would change without telling its parent, so reading the extension raises instead
  // of creating one.
  auto extension = QVTx_PBExtensionField::initWithDescription(&record);
  auto m = QVTx_TestAllTypes::message();
  EXPECT_EQ(testing_support::raised([&] { m->getExtension(extension.get()); }),
            "NSInternalInconsistencyException: QVTx_TestAllTypes is never made on demand: no generated field or "
            "extension has its type");
  // The failed read must leave no trace of the extension in the message.
  EXPECT_FALSE(m->hasExtension(extension.get()));

  // A message extension whose class is not linked in reads as null, and
  // clearing or dropping the message afterwards finds nothing half-made.
  static const PBExtensionDescription missing = {"QVTx_MessageTestRoot_missing",
                                                 PBFieldTypeMessage,
                                                 "QVTx_TestAllTypes",
                                                 1901,
                                                 {.bits = 0},
                                                 "QVTx_NoSuchClass",
                                                 0,
                                                 nullptr};
  auto unknown = QVTx_PBExtensionField::initWithDescription(&missing);
  EXPECT_TRUE(m->getExtension(unknown.get()).isNull());
  m->clear();
  EXPECT_TRUE(m->getExtension(unknown.get()).isNull());
}

TEST(GeneratedMessageTest, ChangesAfterReplacingAPendingSubMessageNoLongerReachTheParent) {
  auto m = QVTx_TestAllTypes::message();
  // The Ref keeps the first sub-message alive after the setter replaces it, so it can still be
  // changed below.
  Ref<QVTx_TestChild> pending(m->optMessage());
  auto replacement = QVTx_TestChild::message();
  m->setOptMessage(replacement.get());
  EXPECT_EQ(m->optMessage(), replacement.get());
  EXPECT_EQ(pending->autocreator(), nullptr);
  // If the old link were still there, this change would act on a parent that now holds a different
  // sub-message.
  pending->setValue(9);
  EXPECT_EQ(m->optMessage()->value(), 0);
}

TEST(GeneratedMessageTest, StoringAnotherParentsPendingMessageDetachesItFromThatParent) {
  auto first = QVTx_TestAllTypes::message();
  auto second = QVTx_TestAllTypes::message();
  Ref<QVTx_TestChild> child(first->optMessage());
  // Storing the child must cut its link to the first parent. Otherwise the setValue below would
  // set the field in the first message, which the child no longer belongs to.
  second->setOptMessage(child.get());
  EXPECT_EQ(child->autocreator(), nullptr);
  child->setValue(1);
  EXPECT_TRUE(second->hasOptMessage());
  EXPECT_FALSE(first->hasOptMessage());
  // The first parent hands out a fresh sub-message of its own.
  EXPECT_NE(first->optMessage(), child.get());
  EXPECT_EQ(first->optMessage()->value(), 0);

  // The same holds for another field of the same parent.
  auto m = QVTx_TestChild::message();
  // Two pending levels are created here, and the inner one is then moved to another message.
  // Neither level in m may become set when it changes.
  Ref<QVTx_TestChild> nested(m->child()->child());
  auto other = QVTx_TestAllTypes::message();
  other->setOptMessage(nested.get());
  nested->setValue(2);
  EXPECT_FALSE(m->hasChild());
  EXPECT_FALSE(m->child()->hasChild());
}

TEST(GeneratedMessageTest, ClearingAPendingMessageFieldKeepsItPending) {
  auto m = QVTx_TestAllTypes::message();
  Ref<QVTx_TestChild> child(m->optMessage());
  // The field was never set, so there is no value to drop. The pending child stays in place with
  // its link, and its next change still sets the field.
  m->setHasOptMessage(false);
  EXPECT_EQ(m->optMessage(), child.get());
  child->setValue(3);
  EXPECT_TRUE(m->hasOptMessage());

  // This time the field is set, so the same call drops the child, and the next read creates an
  // empty one.
  m->setHasOptMessage(false);
  EXPECT_FALSE(m->hasOptMessage());
  // The Ref still holds the old child, so a new object cannot reuse its address and the pointer
  // comparison is meaningful.
  EXPECT_NE(m->optMessage(), child.get());
  EXPECT_EQ(m->optMessage()->value(), 0);
}

// TestChild's setters learn of a parent from a bit its has-bit word keeps;
// whatever rewrites those words must keep the bit, and it is no field.
TEST(GeneratedMessageTest, APendingMessageClearedStaysPendingAndReadsAsEmpty) {
  auto m = QVTx_TestAllTypes::message();
  // This message is pending two levels down, so its has-bit words carry the extra bit while no
  // field is set. It must still serialize to nothing and equal a fresh message.
  QVTx_TestChild* child = m->optMessage()->child();
  EXPECT_TRUE(child->data().empty());
  EXPECT_TRUE(child->isEqual(QVTx_TestChild::message().get()));
  EXPECT_TRUE(child->copy()->isEqual(child));

  // Clearing resets the has-bit words. If the parent bit were lost with them, the setValue below
  // would no longer reach m.
  child->clear();
  EXPECT_FALSE(m->hasOptMessage());
  child->setValue(4);
  EXPECT_TRUE(m->hasOptMessage());
  EXPECT_TRUE(m->optMessage()->hasChild());
  EXPECT_EQ(m->optMessage()->child()->value(), 4);
  // The value 4 takes one varint byte after a one-byte tag. A larger size would mean something
  // besides the field had been written.
  EXPECT_EQ(child->data().size(), 2u);
}

TEST(GeneratedMessageTest, NullSetterClearsAndGetterStaysNonNull) {
  auto m = QVTx_TestAllTypes::message();
  auto child = QVTx_TestChild::message();
  m->setOptMessage(child.get());
  EXPECT_TRUE(m->hasOptMessage());
  // Null means clear the field. The getter never passes that null on; it creates a new pending
  // sub-message instead.
  m->setOptMessage(nullptr);
  EXPECT_FALSE(m->hasOptMessage());
  EXPECT_NE(m->optMessage(), nullptr);
  EXPECT_NE(m->optMessage(), child.get());
}

TEST(GeneratedMessageTest, ArraysAreCreatedOnDemandAndAttachOnFirstAdd) {
  auto m = QVTx_TestAllTypes::message();
  QVTx_PBMutableArray* values = m->repInt32Array();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values, m->repInt32Array());
  EXPECT_EQ(values->valueType(), PBArrayValueTypeInt32);
  EXPECT_FALSE(m->hasRepInt32Array());
  values->addInt32(4);
  EXPECT_TRUE(m->hasRepInt32Array());
  // Once the first add has attached the array, it has no more need to report, so both its owner
  // and its delegate are gone.
  EXPECT_EQ(values->ownerMessage(), nullptr);
  EXPECT_EQ(values->delegate(), nullptr);

  // Through a sub-message read on demand, the first add sets the chain.
  auto outer = QVTx_TestAllTypes::message();
  // The numbers array is pending in a sub-message that is itself pending, so one add has to set
  // both fields.
  outer->optMessage()->numbersArray()->addInt32(1);
  EXPECT_TRUE(outer->hasOptMessage());
  EXPECT_TRUE(outer->optMessage()->hasNumbersArray());

  struct Case {
    const char* getter;
    PBArrayValueType type;
  };
  // Several wire types share one element type: sfixed32 and enum fields both use Int32 arrays,
  // while strings and groups are held as objects.
  const Case cases[] = {{"repBoolArray", PBArrayValueTypeBool},     {"repFixed32Array", PBArrayValueTypeUInt32},
                        {"repSfixed32Array", PBArrayValueTypeInt32}, {"repFloatArray", PBArrayValueTypeFloat},
                        {"repFixed64Array", PBArrayValueTypeUInt64}, {"repSint64Array", PBArrayValueTypeInt64},
                        {"repDoubleArray", PBArrayValueTypeDouble},  {"repEnumArray", PBArrayValueTypeInt32},
                        {"repStringArray", PBArrayValueTypeObject},  {"repGroupArray", PBArrayValueTypeObject}};
  for (const Case& c : cases) {
    auto* f = QVTx_TestAllTypes::descriptor()->fieldWithName(c.getter);
    ASSERT_NE(f, nullptr) << c.getter;
    // Reading by field descriptor creates the missing array too, and must pick its element type
    // from the field.
    EXPECT_EQ(QVTx_PBGetArrayIvarWithField(m.get(), f)->valueType(), c.type) << c.getter;
  }
}

TEST(GeneratedMessageTest, StoringAnotherMessagesPendingArrayDetachesItFromThatMessage) {
  auto first = QVTx_TestAllTypes::message();
  auto second = QVTx_TestAllTypes::message();
  Ref<QVTx_PBMutableArray> values(first->repInt32Array());
  // An empty array taken from another message's pending field counts as set here at once, and its
  // link to the first message must go, or the add below would set the field in both.
  second->setRepInt32Array(values.get());
  values->addInt32(1);
  EXPECT_TRUE(second->hasRepInt32Array());
  EXPECT_FALSE(first->hasRepInt32Array());
  EXPECT_NE(first->repInt32Array(), values.get());
  EXPECT_EQ(first->repInt32Array()->count(), 0u);

  // Within one message, from one field to another of the same type.
  auto m = QVTx_TestAllTypes::message();
  Ref<QVTx_PBMutableArray> pending(m->repSint32Array());
  // Both fields hold Int32 elements, so the array fits either. After the move, an add must not set
  // the field it came from.
  m->setPackedInt32Array(pending.get());
  pending->addInt32(2);
  EXPECT_TRUE(m->hasPackedInt32Array());
  EXPECT_FALSE(m->hasRepSint32Array());
  EXPECT_NE(m->repSint32Array(), pending.get());
}

TEST(GeneratedMessageTest, ArraySetterSetsEvenEmptyArraysAndDetachesTheOldOne) {
  auto m = QVTx_TestAllTypes::message();
  QVTx_PBMutableArray* created = m->repInt32Array();
  Ref<QVTx_PBMutableArray> keep(created);
  auto empty = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
  // An explicit store sets the field even with zero elements, unlike a read, which creates an
  // empty array and leaves the field unset.
  m->setRepInt32Array(empty.get());
  EXPECT_TRUE(m->hasRepInt32Array());
  EXPECT_EQ(m->repInt32Array(), empty.get());
  // The array we set does not report to the message, and the replaced one
  // no longer does either.
  EXPECT_EQ(empty->ownerMessage(), nullptr);
  EXPECT_EQ(keep->ownerMessage(), nullptr);
  EXPECT_EQ(empty->delegate(), nullptr);
  EXPECT_EQ(keep->delegate(), nullptr);
  m->setRepInt32Array(nullptr);
  EXPECT_FALSE(m->hasRepInt32Array());
  EXPECT_NE(m->repInt32Array(), nullptr);
}

TEST(GeneratedMessageTest, ClearDropsEverythingAndDetachesPendingChildren) {
  auto m = QVTx_TestAllTypes::message();
  m->setOptInt32(1);
  m->setDefInt32(5);
  m->setDefBool(false);
  m->setDefDouble(0.5);
  m->setOptString("x");
  m->repStringArray()->addObject(PBStringObject::make("y").get());
  // These two Refs keep the pending objects alive past the clear, so the test can change them once
  // they are detached.
  Ref<QVTx_TestChild> pending(m->optMessage());
  Ref<QVTx_PBMutableArray> pendingArray(m->repInt64Array());
  m->clear();
  EXPECT_FALSE(m->hasOptInt32());
  // Getters read the slots, so clearing must put every default back.
  EXPECT_EQ(m->optInt32(), 0);
  EXPECT_EQ(m->defInt32(), -7);
  EXPECT_TRUE(m->defBool());
  EXPECT_EQ(m->defDouble(), -2.25);
  // A copy taken after the clear must show the default as well, which fails if 5 is still in the
  // slot.
  EXPECT_EQ(m->copy()->defInt32(), -7);
  EXPECT_FALSE(m->hasOptString());
  EXPECT_FALSE(m->hasRepStringArray());
  EXPECT_EQ(m->repStringArray()->count(), 0u);
  // Late changes to the dropped objects must not set has-bits in the message they came from.
  pending->setValue(1);
  pendingArray->addInt64(1);
  EXPECT_FALSE(m->hasOptMessage());
  EXPECT_FALSE(m->hasRepInt64Array());
}

TEST(GeneratedMessageTest, PendingChildOutlivingItsParentIsDetached) {
  Ref<QVTx_TestChild> child;
  {
    auto m = QVTx_TestAllTypes::message();
    // The child is pending when the block ends and the message is destroyed. This Ref keeps the
    // child alive, so the parent has to clear the child's link as it goes; a stale link would lead
    // the setValue below to freed memory.
    child = m->optMessage();
  }
  EXPECT_EQ(child->autocreator(), nullptr);
  child->setValue(1);  // must not reach the parent that is gone
}

TEST(GeneratedMessageTest, IsInitializedChecksRequiredFieldsThroughSetSubMessages) {
  auto r = QVTx_TestRequired::message();
  EXPECT_FALSE(r->isInitialized());
  r->setA(1);
  EXPECT_TRUE(r->isInitialized());

  // Nested required fields count only in set sub-messages and in arrays.
  auto holder = QVTx_TestAllTypes::message();
  // This read creates a pending sub-message that lacks its required field. Since it is not set,
  // the holder still counts as initialized.
  EXPECT_EQ(holder->optRequired()->hasA(), false);
  EXPECT_TRUE(holder->isInitialized());
  // Setting an optional field attaches the sub-message, and from then on its missing required
  // field makes the holder uninitialized.
  holder->optRequired()->setB(1);
  EXPECT_FALSE(holder->isInitialized());
  holder->optRequired()->setA(1);
  EXPECT_TRUE(holder->isInitialized());
  auto incomplete = QVTx_TestRequired::message();
  holder->repRequiredArray()->addObject(r.get());
  holder->repRequiredArray()->addObject(incomplete.get());
  // The first element is complete and the second is not; one incomplete element is enough to fail
  // the check.
  EXPECT_FALSE(holder->isInitialized());
  // The array holds this same object, so completing it from outside must change the answer. The
  // check has to look at the elements each time.
  incomplete->setA(2);
  EXPECT_TRUE(holder->isInitialized());
}

TEST(GeneratedMessageTest, ConcurrentFirstReadsShareOneSubMessageAndArray) {
  // A message extension of the pending child: reading it gives the child
  // side state while other readers follow the child's parent link.
  static const PBExtensionDescription record = {"QVTx_MessageTestRoot_concurrent",
                                                PBFieldTypeMessage,
                                                "QVTx_TestChild",
                                                153,
                                                {.bits = 0},
                                                "QVTx_TestChild",
                                                0,
                                                nullptr};
  auto extension = QVTx_PBExtensionField::initWithDescription(&record);
  // First reads happen once per message, so each round builds a new one. Repeating gives the
  // threads more chances to collide.
  for (int round = 0; round < 20; ++round) {
    auto m = QVTx_TestAllTypes::message();
    constexpr int kThreads = 8;
    std::vector<QVTx_TestChild*> children(kThreads);
    std::vector<QVTx_TestChild*> grandchildren(kThreads);
    std::vector<platform::Object*> extensionValues(kThreads);
    std::vector<QVTx_PBMutableArray*> arrays(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all eight threads have started, so that their first reads come as close
        // together as possible.
        while (ready.load() < kThreads) {
        }
        const QVTx_TestAllTypes* reader = m.get();
        children[t] = reader->optMessage();
        // Odd threads read the extension before the child and even threads after it, so creating
        // the side state overlaps with creating and linking the grandchild.
        if (t % 2) extensionValues[t] = children[t]->getExtension(extension.get()).object().get();
        grandchildren[t] = children[t]->child();
        if (t % 2 == 0) extensionValues[t] = children[t]->getExtension(extension.get()).object().get();
        arrays[t] = reader->repMessageArray();
      });
    }
    // Joining makes each thread's results visible here. Until then each thread writes only its own
    // slot of the vectors, so the vectors need no lock.
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(children[t], children[0]);
      EXPECT_EQ(grandchildren[t], grandchildren[0]);
      EXPECT_EQ(extensionValues[t], extensionValues[0]);
      EXPECT_EQ(arrays[t], arrays[0]);
    }
    // However many threads read at once, reading alone must not set the field.
    EXPECT_FALSE(m->hasOptMessage());
    // The chain still leads up: a change at the bottom sets every parent.
    static_cast<QVTx_TestChild*>(extensionValues[0])->setValue(1);
    EXPECT_TRUE(children[0]->hasExtension(extension.get()));
    EXPECT_TRUE(m->hasOptMessage());
  }
}

TEST(GeneratedMessageTest, TypedFunctionsByFieldAgreeWithAccessors) {
  auto m = QVTx_TestAllTypes::message();
  auto* d = QVTx_TestAllTypes::descriptor();
  QVTx_PBSetInt32IvarWithField(m.get(), d->fieldWithName("optSint32"), -5);
  EXPECT_EQ(m->optSint32(), -5);
  QVTx_PBSetStringIvarWithField(m.get(), d->fieldWithName("optString"), PBStringObject::make("s").get());
  EXPECT_EQ(m->optString(), "s");
  // A null string clears the field, just as a null sub-message does.
  QVTx_PBSetStringIvarWithField(m.get(), d->fieldWithName("optString"), nullptr);
  EXPECT_FALSE(m->hasOptString());
  // This must come before any read of optMessage on this message. The next line creates the
  // pending sub-message, after which the slot is no longer null.
  EXPECT_EQ(QVTx_PBGetObjectIvarWithFieldNoAutocreate(m.get(), d->fieldWithName("optMessage")), nullptr);
  EXPECT_EQ(QVTx_PBGetObjectIvarWithField(m.get(), d->fieldWithName("optMessage")), m->optMessage());
  // Compares pointers: an unset bytes field answers with the shared empty object, not with a new
  // one.
  EXPECT_EQ(QVTx_PBGetDataIvarWithField(m.get(), d->fieldWithName("optBytes")), QVTx_PBEmptyNSData());

  // A logical shift fills with zeros, so 0xFFFFFFFF shifted by 28 leaves the top four bits, 0xF.
  // An arithmetic shift would give -1.
  EXPECT_EQ(QVTx_PBLogicalRightShift32(-1, 28), 0xF);
  // The count wraps at 32, so 60 acts as 28. In plain C++ a shift by the full width or more is
  // undefined.
  EXPECT_EQ(QVTx_PBLogicalRightShift32(-1, 32 + 28), 0xF);
  EXPECT_EQ(QVTx_PBLogicalRightShift64(-1, 60), 0xF);
}

TEST(GeneratedMessageTest, ClassesOfImportedSchemasAndEmptyClassesWork) {
  auto m = QVTx_ImportingMessage::message();
  // Nothing has been set, so 5 is the default of this enum field.
  EXPECT_EQ(m->choice(), 5);
  m->child()->setValue(1);
  EXPECT_TRUE(m->hasChild());
  m->childrenArray()->addObject(QVTx_TestChild::message().get());
  EXPECT_TRUE(m->hasChildrenArray());
  auto* kind = QVTx_ImportingMessage::descriptor()->fieldWithName("kind");
  // The field must refer to the same enum descriptor object that the other schema's accessor
  // returns, not to an equal copy.
  EXPECT_EQ(kind->enumDescriptor(), QVTx_TestAllTypes_KindEnumDescriptor::enumDescriptor());
  EXPECT_EQ(QVTx_ImportingMessage::descriptor()->fieldWithName("childrenArray")->msgClass(),
            QVTx_TestChild::messageClass());

  auto empty = QVTx_TestEmpty::message();
  // With no fields there is nothing to store, not even has-bits, so the storage pointer is null.
  // Asking for has-bit 0 and clearing must both cope with that.
  EXPECT_EQ(QVTx_TestEmpty::descriptor()->storageSize(), 0u);
  EXPECT_EQ(empty->messageStorage(), nullptr);
  EXPECT_FALSE(QVTx_PBGetHasIvar(empty.get(), 0));
  EXPECT_TRUE(empty->isInitialized());
  empty->clear();
}

TEST(GeneratedMessageTest, EveryClassAnswersOneDescriptor) {
  std::vector<QVTx_PBDescriptor*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads ask at once, each writing its own slot, so a descriptor built twice would show
  // up as two different pointers.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = QVTx_TestRequired::descriptor(); });
  for (auto& th : threads) th.join();
  for (auto* d : seen) EXPECT_EQ(d, seen[0]);
  auto m = QVTx_TestRequired::message();
  EXPECT_EQ(m->messageDescriptor(), QVTx_TestRequired::descriptor());
  EXPECT_EQ(QVTx_TestRequired::descriptor()->messageClass(), QVTx_TestRequired::messageClass());
  // Lookup by name must lead to the same class object as the static accessor.
  EXPECT_EQ(QVTx_PBMessageClass::forName("QVTx_TestRequired"), QVTx_TestRequired::messageClass());
  // The base class has a descriptor too, with no fields and no storage.
  EXPECT_EQ(QVTx_PBGeneratedMessage::descriptor()->fields().size(), 0u);
  EXPECT_EQ(QVTx_PBGeneratedMessage::descriptor()->storageSize(), 0u);
}

}  // namespace

// Merging, equality, copies and hashes of generated messages.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "testing/raised.h"

namespace {

using platform::Ref;

// Copies the elements into a vector so that one assertion can compare the whole array, order
// included.
std::vector<std::int32_t> int32s(const QVTx_PBArray* a) {
  std::vector<std::int32_t> out;
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(a); ++i) out.push_back(a->int32AtIndex(i));
  return out;
}

TEST(MessageMergeTest, MergeOverwritesScalarsConcatenatesArraysAndNeverChangesSubMessagesInPlace) {
  auto a = QVTx_TestAllTypes::message();
  auto b = QVTx_TestAllTypes::message();
  a->repInt32Array()->addInt32(1);
  a->repInt32Array()->addInt32(2);
  b->repInt32Array()->addInt32(3);
  a->setOptInt32(1);
  a->setOptString("a");
  b->setOptInt32(2);
  a->optMessage()->setValue(1);
  b->optMessage()->setValue(2);
  b->optMessage()->numbersArray()->addInt32(9);
  // Holding both old sub-messages keeps their addresses from being reused, so the pointer
  // comparisons after the merge are reliable.
  Ref<QVTx_TestChild> oldA = a->optMessage();
  Ref<QVTx_TestChild> oldB = b->optMessage();

  a->mergeFrom(b.get());
  EXPECT_EQ(int32s(a->repInt32Array()), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(a->optInt32(), 2);
  EXPECT_EQ(a->optString(), "a");  // not set in b
  EXPECT_NE(a->optMessage(), oldA.get());
  EXPECT_NE(a->optMessage(), oldB.get());
  EXPECT_EQ(a->optMessage()->value(), 2);
  // Writing 5 through the merged message while the old ones still read 1 and 2 proves that it
  // holds a third object.
  a->optMessage()->setValue(5);
  EXPECT_EQ(oldA->value(), 1);
  EXPECT_EQ(oldB->value(), 2);
  // The element 9 from b went into the new sub-message, not into the one a had before.
  EXPECT_TRUE(oldA->numbersArray()->count() == 0);

  // Merging into itself doubles the repeated fields.
  a->mergeFrom(a.get());
  EXPECT_EQ(int32s(a->repInt32Array()), (std::vector<std::int32_t>{1, 2, 3, 1, 2, 3}));

  EXPECT_EQ(testing_support::raised([&] { a->mergeFrom(QVTx_TestChild::message().get()); }),
            "NSInvalidArgumentException: Classes must match QVTx_TestAllTypes != QVTx_TestChild");
  EXPECT_EQ(testing_support::raised([&] { a->mergeFrom(nullptr); }),
            "NSInvalidArgumentException: Classes must match QVTx_TestAllTypes != (null)");
}

TEST(MessageMergeTest, MergingAnEmptyMessageMakesAPendingReceiverPartOfItsParent) {
  auto parent = QVTx_TestAllTypes::message();
  // The getter creates a child that the parent does not yet count as set. It is a borrowed
  // pointer, so parent must stay alive.
  QVTx_TestChild* pending = parent->optMessage();
  EXPECT_FALSE(parent->hasOptMessage());
  // No field is copied here, yet the merge itself counts as a change and makes the child present.
  pending->mergeFrom(QVTx_TestChild::message().get());
  EXPECT_TRUE(parent->hasOptMessage());
}

TEST(MessageEqualityTest, FieldsHasBitsFloatsAndUnknownFieldsDecide) {
  auto a = QVTx_TestAllTypes::message();
  auto b = QVTx_TestAllTypes::message();
  a->setOptInt64(5);
  a->setHasOptInt64(false);  // stale slot bits
  (void)b->repInt32Array();  // an empty array equals none
  EXPECT_TRUE(a->isEqual(b.get()));
  // Equal messages must hash alike, even with different leftovers in their slots.
  EXPECT_EQ(a->hash(), b->hash());

  a->setOptInt32(0);
  EXPECT_FALSE(a->isEqual(b.get()));  // set to the default is not unset
  b->setOptInt32(0);
  EXPECT_TRUE(a->isEqual(b.get()));

  a->setOptFloat(0.0f);
  b->setOptFloat(-0.0f);
  // The two zeros differ in their sign bit, so comparing raw bytes would fail here.
  EXPECT_TRUE(a->isEqual(b.get()));
  a->setOptFloat(std::numeric_limits<float>::quiet_NaN());
  b->setOptFloat(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(a->isEqual(b.get()));
  // NaN never equals NaN, so with these fields still set each later expectation of equality would
  // fail.
  a->setHasOptFloat(false);
  b->setHasOptFloat(false);
  a->repFloatArray()->addFloat(std::numeric_limits<float>::quiet_NaN());
  b->repFloatArray()->addFloat(std::numeric_limits<float>::quiet_NaN());
  // Unlike the singular field above, NaN elements match, because arrays compare by their own rule.
  EXPECT_TRUE(a->isEqual(b.get()));

  a->mutableUnknownFields()->mergeVarintField(500, 1);
  // Checked in both directions, since only one side has unknown fields and each order takes a
  // different path in isEqual.
  EXPECT_FALSE(a->isEqual(b.get()));
  EXPECT_FALSE(b->isEqual(a.get()));
  b->mutableUnknownFields()->mergeVarintField(500, 1);
  EXPECT_TRUE(a->isEqual(b.get()));

  // Two separate sub-message objects with the same contents, so equality cannot come from a shared
  // pointer.
  a->optMessage()->setValue(1);
  b->optMessage()->setValue(1);
  EXPECT_TRUE(a->isEqual(b.get()));
  // An unrelated class or null is merely unequal; mergeFrom raises for the same arguments.
  EXPECT_FALSE(a->isEqual(QVTx_TestChild::message().get()));
  EXPECT_FALSE(a->isEqual(nullptr));
}

TEST(MessageCopyTest, ACopyOwnsItsArraysAndSharesItsSubMessages) {
  auto m = QVTx_TestAllTypes::message();
  m->repInt32Array()->addInt32(1);
  m->optMessage()->setValue(1);
  m->setOptString("s");
  m->mutableUnknownFields()->mergeVarintField(500, 1);
  (void)m->optGroup();  // pending: not carried over

  Ref<QVTx_TestAllTypes> copy = m->copy();
  EXPECT_TRUE(copy->isEqual(m.get()));
  EXPECT_FALSE(copy->hasOptGroup());
  // The same object, not an equal one: copying retains sub-messages, so the write through the copy
  // further down is visible in m.
  EXPECT_EQ(copy->optMessage(), m->optMessage());

  copy->repInt32Array()->addInt32(2);
  EXPECT_EQ(int32s(m->repInt32Array()), (std::vector<std::int32_t>{1}));
  copy->optMessage()->setValue(2);
  EXPECT_EQ(m->optMessage()->value(), 2);
  // The setter puts another string into the copy's slot and leaves the shared one alone, so m
  // keeps "s".
  copy->setOptString("t");
  EXPECT_EQ(m->optString(), "s");
  copy->mutableUnknownFields()->mergeVarintField(500, 2);
  // The copy now has two values for field 500 and m still has one, so the unknown fields were
  // copied and not shared.
  EXPECT_EQ(m->unknownFields()->getField(500)->varintList()->count(), 1u);
  // The copy's array reports to nobody: growing it later changes only it.
  EXPECT_TRUE(copy->hasRepInt32Array());
}

}  // namespace

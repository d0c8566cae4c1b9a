/*
 * Builds protocol-buffer arrays of several value types, converts them, and checks the elements,
 * class and independence of the results, and what comes back for a missing array or another value
 * type.
 */
#include "protobuf/runtime/int32_array_conversions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::int32_t> values(const QVTInt32Array* a) { return {a->buffer(), a->buffer() + a->count()}; }

TEST(Int32ArrayConversionsTest, CopiesInt32AndUInt32ArraysBitForBit) {
  auto int32s = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
  for (std::int32_t v : {1, -2, INT32_MAX, INT32_MIN, 5, 6}) int32s->addInt32(v);
  auto uint32s = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeUInt32);
  uint32s->addUInt32(0xFFFFFFFFu);
  uint32s->addUInt32(0x80000000u);
  uint32s->addUInt32(7);

  auto a = QVTInt32ArrayWithPBInt32Array(int32s.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{1, -2, INT32_MAX, INT32_MIN, 5, 6}));
  EXPECT_TRUE(a->isMemberOfClass(QVTInt32Array::staticClassInfo()));
  auto b = QVTMutableInt32ArrayWithPBUInt32Array(uint32s.get());
  ASSERT_TRUE(b);
  // 0xFFFFFFFF has all bits set and so reads as -1 in 32 signed bits; 0x80000000 has just the sign
  // bit and reads as INT32_MIN.
  EXPECT_EQ(values(b.get()), (std::vector<std::int32_t>{-1, INT32_MIN, 7}));
  b->appendInt32(8);  // a mutable array of its own
  // Still three: the appended 8 went into storage that b does not share with its source.
  EXPECT_EQ(uint32s->count(), 3u);

  // No array: empty. An array of another value type holds no 32-bit values.
  EXPECT_EQ(QVTInt32ArrayWithPBUInt32Array(nullptr)->count(), 0u);
  EXPECT_EQ(QVTMutableInt32ArrayWithPBInt32Array(nullptr)->count(), 0u);
  auto bools = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeBool);
  bools->addBool(true);
  // Null, where a missing array gave count 0, so a caller can tell the two cases apart.
  EXPECT_EQ(QVTInt32ArrayWithPBInt32Array(bools.get()), nullptr);
  auto doubles = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeDouble);
  doubles->addDouble(1.0);
  EXPECT_EQ(QVTMutableInt32ArrayWithPBUInt32Array(doubles.get()), nullptr);
}

}  // namespace

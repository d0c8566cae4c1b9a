/*
 * Exercises both array classes through their public interface: where the storage lives and when it
 * moves, zeroing, range and size errors, editing, number conversion, equality, text and archiving.
 * Small helpers turn an array into a vector or tell whether it is stored inline, so content and
 * placement are checked separately. In the table of storage steps each row starts from the state
 * the previous one left, so the order matters. The archive test adds a holder class that feeds the
 * decoder a byte length no int32 array would write.
 */
#include "base/int32_array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "testing/raised.h"

namespace {

using platform::Ref;
using testing_support::raised;

std::vector<std::int32_t> values(const QVTInt32Array* a) { return {a->buffer(), a->buffer() + a->count()}; }

bool isInline(const QVTInt32Array* a) { return a->buffer() == a->internalBuffer(nullptr); }

// A plain object that is not an int32 array, for the failing cast in arrayWithInt32Array.
Ref<platform::Object> holderOfNothing() { return Ref<platform::Object>(new platform::Object); }

TEST(Int32ArrayTest, CapacityFollowsTheCountInSteps) {
  // The temporary vector lives until the end of this statement, by which time its values have been
  // copied.
  Ref<QVTMutableInt32Array> a = QVTMutableInt32Array::arrayWithBuffer(std::vector<std::int32_t>{1, 2, 3, 4}.data(), 4);
  EXPECT_TRUE(isInline(a.get()));
  EXPECT_EQ(a->bufferCapacity(), 4u);
  std::uint64_t capacity = 0;
  a->internalBuffer(&capacity);
  EXPECT_EQ(capacity, 4u);
  EXPECT_EQ(a->internalCapacity(), 4u);

  a->appendInt32(5);
  EXPECT_FALSE(isInline(a.get()));
  EXPECT_EQ(a->bufferCapacity(), 10u);
  EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  a->setCount(3);
  EXPECT_TRUE(isInline(a.get()));
  EXPECT_EQ(a->bufferCapacity(), 4u);
  EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{1, 2, 3}));

  // A block of capacity 40 serves counts 10 to 40.
  a->setCount(20);
  ASSERT_EQ(a->bufferCapacity(), 40u);
  const std::int32_t* block = a->buffer();
  // 9 is below 40 / 4, so the block is cut to 18; 36 exceeds 18 and gives 72; 5 is below 72 / 4 =
  // 18 and gives 10; 4 fits inline again.
  const struct {
    std::uint64_t count, capacity;
    bool sameBlock;
  } steps[] = {{10, 40, true}, {40, 40, true}, {25, 40, true}, {9, 18, false}, {36, 72, false}, {5, 10, false}, {4, 4, false}};
  for (const auto& step : steps) {
    a->setCount(step.count);
    EXPECT_EQ(a->count(), step.count);
    EXPECT_EQ(a->bufferCapacity(), step.capacity) << step.count;
    // Only an unchanged address is checked: realloc may return the same address for a resized
    // block, so a different one cannot be demanded.
    if (step.sameBlock) {
      EXPECT_EQ(a->buffer(), block) << step.count;
    }
  }
  // The first three values have survived each move; the fourth was zeroed when the count went from
  // 3 to 20.
  EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{1, 2, 3, 0}));
}

TEST(Int32ArrayTest, ValuesAGrowthExposesReadAsZero) {
  // Inline, within one heap block, and from a heap block back inline.
  const struct {
    // Each row is filled, shrunk, then grown. In {6, 5, 12} the value 105 is still in the block
    // after the shrink and would come back at index 5 if the growth did not clear it.
    std::uint64_t start, shrinkTo, growTo;
  } cases[] = {{4, 1, 4}, {30, 10, 30}, {8, 2, 8}, {6, 5, 12}};
  for (const auto& c : cases) {
    Ref<QVTMutableInt32Array> a = QVTMutableInt32Array::create();
    // Starting at 100 keeps a stale value distinct from the expected 0.
    for (std::uint64_t i = 0; i < c.start; ++i) a->appendInt32(static_cast<std::int32_t>(i + 100));
    a->setCount(c.shrinkTo);
    a->setCount(c.growTo);
    for (std::uint64_t i = 0; i < c.growTo; ++i) {
      EXPECT_EQ(a->int32AtIndex(i), i < c.shrinkTo ? static_cast<std::int32_t>(i + 100) : 0)
          << c.start << "/" << c.shrinkTo << "/" << c.growTo << " at " << i;
    }
  }
  EXPECT_EQ(values(QVTInt32Array::arrayWithBuffer(nullptr, 6).get()), std::vector<std::int32_t>(6, 0));
  EXPECT_EQ(values(QVTInt32Array::arrayWithCount(6, 7).get()), std::vector<std::int32_t>(6, 7));
  EXPECT_EQ(values(QVTInt32Array::arrayWithValue(-9).get()), std::vector<std::int32_t>{-9});
}

TEST(Int32ArrayTest, OutOfRangeAndOversizedRequestsRaise) {
  Ref<QVTMutableInt32Array> a = QVTMutableInt32Array::arrayWithBuffer(std::vector<std::int32_t>{10, 20, 30}.data(), 3);
  Ref<QVTMutableInt32Array> empty = QVTMutableInt32Array::create();
  // `expected` is the exception as text, empty when nothing is raised. Large numbers show their
  // low 32 bits: UINT64_MAX / 4 values take 2^64 - 4 bytes, hence 4294967292, and the wrapping run
  // ends at UINT64_MAX, hence 4294967295.
  const struct {
    const char* what;
    std::function<void()> body;
    const char* expected;
  } cases[] = {
      {"at count", [&] { a->int32AtIndex(3); }, "NSRangeException: index (3) out of range (2)"},
      {"set at count", [&] { a->setInt32(1, 3); }, "NSRangeException: index (3) out of range (2)"},
      {"last of empty", [&] { empty->lastInt32(); }, "NSRangeException: index (0) out of range (4294967295)"},
      {"pop of empty", [&] { empty->popInt32(); }, "NSRangeException: index (0) out of range (4294967295)"},
      {"run past the end", [&] { a->bufferAtIndex(1, 3); }, "NSRangeException: index (3) out of range (2)"},
      {"run start at count", [&] { a->mutableBufferAtIndex(3, 0); }, "NSRangeException: index (3) out of range (2)"},
      // index + n would wrap to 0 and pass a naive check.
      {"run that wraps", [&] { a->bufferAtIndex(1, UINT64_MAX); }, "NSRangeException: index (4294967295) out of range (2)"},
      {"run fits", [&] { a->bufferAtIndex(1, 2); }, ""},
      {"empty run", [&] { a->bufferAtIndex(2, 0); }, ""},
      // 2n values of 4 bytes would wrap the size.
      {"count too large", [&] { a->setCount(UINT64_MAX / 4); }, "NSMallocException: allocation too large (4294967292)"},
      {"append too large", [&] { a->setCount(UINT64_MAX); }, "NSMallocException: allocation too large (4294967292)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raised(c.body), c.expected) << c.what;
    // A failed request changes nothing.
    EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{10, 20, 30})) << c.what;
    // Still the inline capacity, so neither oversized request switched storage before raising.
    EXPECT_EQ(a->bufferCapacity(), 4u) << c.what;
  }
  EXPECT_EQ(a->bufferAtIndex(1, 2)[1], 30);
  EXPECT_EQ(a->lastInt32(), 30);
  EXPECT_EQ(a->indexOfInt32(20), 1u);
  EXPECT_EQ(a->indexOfInt32(99), QVTInt32Array::kNotFound);
  EXPECT_EQ(empty->indexOfInt32(0), 0x7FFFFFFFFFFFFFFFull);
}

TEST(Int32ArrayTest, MutationsAndEnumeration) {
  Ref<QVTMutableInt32Array> a = QVTMutableInt32Array::create();
  a->appendInt32(1);
  a->appendInt32(2);
  a->appendInt32Array(a.get());  // itself, across the move to the heap
  // From four to eight values the storage leaves the object, so the source must be read at its new
  // address.
  a->appendInt32Array(a.get());
  EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{1, 2, 1, 2, 1, 2, 1, 2}));
  a->setInt32(-5, 0);
  EXPECT_EQ(a->popInt32(), 2);
  EXPECT_EQ(a->count(), 7u);
  // Works on {-5, 2, 1, 2, 1, 2, 1}; adding ten times the index turns the last 1 into 61.
  a->enumerateMutableBufferUsingBlock([](std::int32_t* v, std::uint64_t i) { *v += static_cast<std::int32_t>(i * 10); });
  EXPECT_EQ(values(a.get()), (std::vector<std::int32_t>{-5, 12, 21, 32, 41, 52, 61}));
  std::vector<std::pair<std::int32_t, std::uint64_t>> seen;
  a->enumerateInt32sUsingBlock([&](std::int32_t v, std::uint64_t i, bool* stop) {
    seen.push_back({v, i});
    // The value at the stopping index is still recorded, and index 3 is not reached.
    if (i == 2) *stop = true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{-5, 0}, {12, 1}, {21, 2}}));
  a->mutableBuffer()[1] = 0;
  EXPECT_EQ(a->int32AtIndex(1), 0);
  a->removeAll();
  EXPECT_EQ(a->count(), 0u);
  EXPECT_TRUE(isInline(a.get()));
}

TEST(Int32ArrayTest, NumberListsTakeTheLowBits) {
  const platform::Array numbers = {
      platform::Value(1), platform::Value(2), platform::Value(std::int64_t{4294967296}),
      platform::Value(std::int64_t{-4294967297}), platform::Value(3.9), platform::Value(-3.9),
      platform::Value(1e300), platform::Value(NAN), platform::Value(true), platform::Value(std::string("7"))};
  // 2^32 has zero low bits and -2^32 - 1 has all ones, giving 0 and -1. 1e300 saturates to the
  // largest 64-bit integer, whose low 32 bits also read as -1. The string is not parsed, so "7"
  // gives 0.
  EXPECT_EQ(values(QVTInt32Array::arrayWithArray(numbers).get()),
            (std::vector<std::int32_t>{1, 2, 0, -1, 3, -3, -1, 0, 1, 0}));
  Ref<QVTMutableInt32Array> mutableOne = QVTMutableInt32Array::arrayWithArray({platform::Value(5)});
  EXPECT_TRUE(mutableOne->isMemberOfClass(QVTMutableInt32Array::staticClassInfo()));
}

TEST(Int32ArrayTest, EqualityHashCopiesAndText) {
  const std::vector<std::int32_t> v = {3, -1, 7, 0, 9};
  Ref<QVTInt32Array> a = QVTInt32Array::arrayWithBuffer(v.data(), v.size());
  Ref<QVTMutableInt32Array> b = QVTMutableInt32Array::create();
  // Forty appends push b to the heap and setCount(0) returns it inline before the refill, so
  // leftovers from that detour would show in equality or hash.
  for (int i = 0; i < 40; ++i) b->appendInt32(i);  // a different storage history
  b->setCount(0);
  for (std::int32_t x : v) b->appendInt32(x);
  EXPECT_TRUE(a->isEqual(b.get()));
  EXPECT_TRUE(b->isEqual(a.get()));
  EXPECT_EQ(a->hash(), b->hash());
  std::uint64_t h = 0;
  // Recomputed with the same sign extension, so -1 enters as 2^64 - 1 and not as 2^32 - 1.
  for (std::int32_t x : v) h = h * 31 + static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  EXPECT_EQ(a->hash(), h);
  EXPECT_EQ(QVTInt32Array::create()->hash(), 0u);
  b->setInt32(8, 4);
  EXPECT_FALSE(a->isEqual(b.get()));
  EXPECT_FALSE(a->isEqual(QVTInt32Array::arrayWithBuffer(v.data(), 4).get()));
  EXPECT_FALSE(a->isEqual(nullptr));

  EXPECT_EQ(a->copy().get(), a.get());
  Ref<QVTMutableInt32Array> m = a->mutableCopy();
  EXPECT_NE(m.get(), a.get());
  EXPECT_TRUE(m->isEqual(a.get()));
  Ref<QVTInt32Array> frozen = m->copy();
  EXPECT_NE(frozen.get(), m.get());
  EXPECT_TRUE(frozen->isMemberOfClass(QVTInt32Array::staticClassInfo()));
  // Changing m after the copy shows that frozen has storage of its own.
  m->appendInt32(1);
  EXPECT_EQ(frozen->count(), 5u);

  EXPECT_EQ(QVTInt32Array::arrayWithInt32Array(m.get())->count(), 6u);
  EXPECT_EQ(QVTInt32Array::arrayWithInt32Array(holderOfNothing().get()), nullptr);

  EXPECT_EQ(a->stringValue(), "(3, -1, 7, 0, 9)");
  EXPECT_EQ(QVTInt32Array::create()->stringValue(), "()");
  const std::string description = a->description();
  // rfind at position 0 is a starts-with test; the rest of the address varies between runs and is
  // not compared.
  EXPECT_EQ(description.rfind("QVTInt32Array 0x", 0), 0u) << description;
  EXPECT_NE(description.find(": 5 ints (3, -1, 7, 0, 9)"), std::string::npos) << description;

  Ref<QVTInt32Array> empty = QVTInt32Array::create(), one = QVTInt32Array::arrayWithValue(1);
  EXPECT_TRUE(QVTAreInt32ArraysEqualOrBothEmpty(nullptr, empty.get()));
  EXPECT_TRUE(QVTAreInt32ArraysEqualOrBothEmpty(nullptr, nullptr));
  EXPECT_FALSE(QVTAreInt32ArraysEqualOrBothEmpty(nullptr, one.get()));
  EXPECT_TRUE(QVTAreInt32ArraysEqualOrBothEmpty(one.get(), QVTMutableInt32Array::arrayWithValue(1).get()));
  EXPECT_FALSE(QVTAreInt32ArraysEqualOrBothEmpty(one.get(), empty.get()));
}

// Writes a "Data" field of its own and reads it back as an int32 array.
class RawDataHolder : public platform::Object, public platform::Coding {
  PLATFORM_OBJECT(RawDataHolder, platform::Object)

 public:
  platform::Bytes data;
  Ref<QVTInt32Array> decoded;
  // Uses the key of the array's own encoding, so initWithCoder finds these bytes as if an array
  // had written them.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeData(data, "Data"); }
  static Ref<RawDataHolder> initWithCoder(platform::KeyedUnarchiver& coder) {
    Ref<RawDataHolder> holder(new RawDataHolder);
    holder->decoded = QVTInt32Array::initWithCoder(coder);
    return holder;
  }
};
PLATFORM_DEFINE_CLASS(RawDataHolder, platform::Object)
PLATFORM_DEFINE_CODING(RawDataHolder, true)

TEST(Int32ArrayTest, ArchivesRoundTrip) {
  std::vector<std::int32_t> many;
  // Runs from -300 to 2101, which covers both signs and needs heap storage.
  for (int i = 0; i < 50; ++i) many.push_back(i * i - 300);
  const std::vector<Ref<QVTInt32Array>> arrays = {
      QVTInt32Array::create(), QVTInt32Array::arrayWithValue(INT32_MIN),
      QVTInt32Array::arrayWithBuffer(many.data(), many.size()),
      QVTMutableInt32Array::arrayWithBuffer(many.data(), 3)};
  for (const auto& array : arrays) {
    platform::Error error;
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(array.get(), true, &error);
    ASSERT_TRUE(data) << error.description();
    // Asking for the base class also accepts the archived mutable array, and the class check below
    // shows that it comes back mutable.
    Ref<QVTInt32Array> back = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTInt32Array>(*data, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_TRUE(back->isEqual(array.get()));
    EXPECT_EQ(back->classInfo(), array->classInfo());
  }

  // A partial trailing value is dropped.
  Ref<RawDataHolder> holder(new RawDataHolder);
  // One whole value and three bytes of a second, so 7 / 4 = 1 value is kept. It reads as 1 on a
  // little-endian machine, since the bytes are taken in machine order.
  const unsigned char bytes[7] = {1, 0, 0, 0, 2, 0, 0};
  holder->data = platform::Bytes(bytes, sizeof bytes);
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(holder.get(), true);
  ASSERT_TRUE(data);
  Ref<RawDataHolder> back = platform::KeyedUnarchiver::unarchivedObjectOfClass<RawDataHolder>(*data);
  ASSERT_TRUE(back && back->decoded);
  EXPECT_EQ(values(back->decoded.get()), std::vector<std::int32_t>{1});
}

}  // namespace

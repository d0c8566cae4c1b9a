/*
 * Drives typed arrays through their public calls and checks values, capacities, class identity,
 * retain counts and exact error texts. Helper objects supply what the arrays work with: one
 * compares by text, one answers a key, and a delegate records growth notices. Calls meant to fail
 * run inside raised(), whose text is compared with the expected message; an empty text means that
 * nothing was raised. Tests share no state, but within a test the order matters, since later
 * expectations build on the counts and storage left by earlier calls.
 */
#include "protobuf/runtime/pb_array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/format.h"
#include "protobuf/runtime/pb_objects.h"
#include "testing/raised.h"

using platform::Object;
using platform::Ref;
using platform::Value;

namespace {

using testing_support::raised;

// Two of these with the same text are equal although they are different objects, which lets a test
// tell comparison by value from comparison by pointer. A null or foreign object fails the cast and
// compares unequal.
class Named : public Object {
 public:
  explicit Named(std::string text) : text_(std::move(text)) {}
  std::string description() const override { return text_; }
  bool isEqual(const Object* other) const override {
    auto* that = dynamic_cast<const Named*>(other);
    return that && that->text_ == text_;
  }

 private:
  std::string text_;
};

// Answers the single key "name". Another key reads as an empty Value and a write to it is dropped,
// so unknown keys raise nothing here, unlike with Named, which has no key-value coding at all.
class Keyed : public Object, public PBKeyValueCoding {
 public:
  Value valueForKey(const std::string& key) const override { return key == "name" ? name : Value(); }
  void setValueForKey(const Value& value, const std::string& key) override {
    if (key == "name") name = value;
  }
  Value name;
};

// Keeps the notices in arrival order. The array pointer is stored only to be compared for identity
// and is not retained.
struct RecordingDelegate : PBMutableArrayDelegate {
  void pbMutableArray(QVTx_PBMutableArray* array, std::uint64_t n) override { calls.emplace_back(array, n); }
  std::vector<std::pair<QVTx_PBMutableArray*, std::uint64_t>> calls;
};

// Descriptions and mutation errors contain the object's address, which changes from run to run, so
// the expected texts are built with it at run time.
std::string hexPointer(const void* p) { return platform::stringWithFormat("%p", p); }

TEST(PBArrayTest, GrowthIsExactFirstThenInStepsOf32AndTellsTheDelegateFirst) {
  auto array = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
  RecordingDelegate delegate;
  array->setDelegate(&delegate);
  std::vector<std::uint64_t> capacities;
  for (int i = 0; i < 33; ++i) {
    array->addInt32(i);
    capacities.push_back(array->capacity());
  }
  // Entry i is the capacity after i + 1 adds: the first add makes room for exactly 1, the second
  // jumps to 32, the 32nd fills that, and the 33rd moves on to 64.
  EXPECT_EQ(capacities[0], 1u);
  EXPECT_EQ(capacities[1], 32u);
  EXPECT_EQ(capacities[31], 32u);
  EXPECT_EQ(capacities[32], 64u);
  // Notices follow adds, not reallocations: 33 arrive although only the 1st, 2nd and 33rd add
  // changed the capacity.
  EXPECT_EQ(delegate.calls.size(), 33u);
  EXPECT_EQ(delegate.calls[0].first, array.get());
  EXPECT_EQ(array->mutationCount(), 33u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(array->int32AtIndex(i), i);

  delegate.calls.clear();
  // A request for no extra room is still announced, with 0 as the amount.
  array->ensureAdditionalCapacity(0);
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(delegate.calls[0].second, 0u);

  // Replacing and removing do not tell the delegate.
  delegate.calls.clear();
  array->replaceInt32AtIndex(0, 9);
  // Clearing gives up the storage as well as the elements, hence the zero capacity and the null
  // data pointer below.
  array->removeAllValues();
  EXPECT_TRUE(delegate.calls.empty());
  EXPECT_EQ(array->count(), 0u);
  EXPECT_EQ(array->capacity(), 0u);
  EXPECT_EQ(array->data(), nullptr);
}

TEST(PBArrayTest, FailedGrowthLeavesTheArrayAsItWas) {
  auto array = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeDouble);
  array->addDouble(1.5);
  array->addDouble(2.5);
  // Address and capacity are saved so that a failed request can be shown to have neither moved nor
  // resized the storage.
  const void* storage = array->data();
  std::uint64_t capacity = array->capacity();
  // 2^61 doubles of 8 bytes come to 2^64 bytes, which wraps to 0 in 64 bits. The message therefore
  // carries the largest 64-bit number rather than a product that looks small.
  std::string error = raised([&] { array->ensureAdditionalCapacity(std::uint64_t{1} << 61); });
  EXPECT_EQ(error, "QVTx_PBArrayAllocationFailureException: failed to allocate 18446744073709551615 bytes");
  EXPECT_EQ(array->count(), 2u);
  EXPECT_EQ(array->capacity(), capacity);
  EXPECT_EQ(array->data(), storage);
  EXPECT_EQ(array->doubleAtIndex(1), 2.5);
  // A refused request must leave the array usable, not merely readable.
  array->addDouble(3.5);
  EXPECT_EQ(array->count(), 3u);

  // Counts are 32 bits: more elements than that are refused before any
  // memory is asked for, even when the bytes would fit.
  auto flags = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeBool);
  flags->addBool(true);
  // The one element present plus UINT32_MAX more makes 2^32, one past what a 32-bit count can
  // hold.
  EXPECT_EQ(raised([&] { flags->ensureAdditionalCapacity(std::uint64_t{UINT32_MAX}); }),
            "QVTx_PBArrayAllocationFailureException: failed to allocate 18446744073709551615 bytes");
  EXPECT_EQ(flags->count(), 1u);
  EXPECT_TRUE(flags->boolAtIndex(0));
  // At creation the same limit is reported by a null result instead of an exception, so callers
  // have to test for it.
  EXPECT_EQ(QVTx_PBArray::arrayWithCount(std::uint64_t{UINT32_MAX} + 1, PBArrayValueTypeBool), nullptr);
}

TEST(PBArrayTest, ErrorsNameTheFailureAndCheckIndexAndTypeInTheRightOrder) {
  // With three elements, index 5 is out of range and index 1 is in range. Pairing either with the
  // wrong type shows which check runs first.
  auto floats = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeFloat);
  for (float f : {1.f, 2.f, 3.f}) floats->addFloat(f);
  auto objects = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject);
  auto int32s = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
  const std::string mismatchInt32 = "QVTx_PBArrayTypeMismatchException: array value type mismatch (expected 'PBArrayValueTypeInt32')";
  // In the rows below, a call that breaks both rules reveals the order: int32AtIndex(5) on the
  // floats reports the range, while replaceInt32AtIndex(5, 1) reports the type. The bodies capture
  // the arrays by reference and run only in the loop after the table, so they see the arrays as
  // they are then.
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string expected;
  } cases[] = {
      {"reader checks the index first", [&] { floats->int32AtIndex(5); }, "NSRangeException: idx (5) beyond bounds (3)"},
      {"reader then the type", [&] { floats->int32AtIndex(1); }, mismatchInt32},
      {"replacer checks the type first", [&] { floats->replaceInt32AtIndex(5, 1); }, mismatchInt32},
      {"replacer then the index", [&] { floats->replaceFloatAtIndex(5, 1); }, "NSRangeException: idx (5) beyond bounds (3)"},
      {"adder", [&] { floats->addInt32(1); }, mismatchInt32},
      {"first object", [&] { floats->firstObject(); },
       "QVTx_PBArrayTypeMismatchException: array value type mismatch (expected 'PBArrayValueTypeObject')"},
      {"retained object", [&] { QVTx_PBArrayAddRetainedObject(floats.get(), Ref<Object>(new Object)); },
       "QVTx_PBArrayTypeMismatchException: array value type mismatch (expected 'PBArrayValueTypeObject')"},
      {"int32 enumeration", [&] { floats->enumerateInt32sUsingBlock([](std::int32_t, std::uint64_t, bool*) {}); },
       mismatchInt32},
      {"append of another type", [&] { floats->appendArray(int32s.get()); }, ""},  // int32s has no storage yet
      {"append values of another type", [&] { floats->appendValues(nullptr, PBArrayValueTypeInt32, 0); },
       "QVTx_PBArrayTypeMismatchException: array value type mismatch (expected 'valueType')"},
      {"nil object", [&] { objects->addObject(nullptr); },
       "NSInvalidArgumentException: Attempting to add nil to a PBArray"},
      {"number expected", [&] { QVTx_PBArray::arrayWithArray({Value(1), Value("two")}, PBArrayValueTypeInt32); },
       "QVTx_PBArrayNumberExpectedException: NSNumber expected (got 'NSString')"},
      {"vector of another type", [&] { QVTx_MakeInt32VectorFromPBArray(floats.get()); }, mismatchInt32},
  };
  for (const Case& c : cases) EXPECT_EQ(raised(c.body), c.expected) << c.what;

  // One element gives int32s storage, so the append that passed in the table is now refused for
  // its type.
  int32s->addInt32(1);
  EXPECT_EQ(raised([&] { floats->appendArray(int32s.get()); }),
            "QVTx_PBArrayTypeMismatchException: array value type mismatch (expected 'array->_valueType')");
  EXPECT_EQ(raised([&] { floats->arrayByAppendingArray(int32s.get()); }),
            "QVTx_PBArrayTypeMismatchException: array value type mismatch (expected 'array->_valueType')");
  // None of the refused calls may have left a partial change behind.
  EXPECT_EQ(floats->count(), 3u);
}

TEST(PBArrayTest, AppendingTellsTheDelegateOnlyWhenTheOtherHasStorage) {
  auto receiver = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt64);
  RecordingDelegate delegate;
  receiver->setDelegate(&delegate);

  // Without a requested capacity there is no storage yet. Appending such an array, or null, is a
  // complete no-op: no notice and no mutation counted.
  auto never = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt64);
  receiver->appendArray(never.get());
  receiver->appendArray(nullptr);
  EXPECT_TRUE(delegate.calls.empty());
  EXPECT_EQ(receiver->mutationCount(), 0u);

  // Storage without elements is enough for the append to go ahead: the delegate hears 0 and the
  // mutation count rises, though the receiver gains nothing.
  auto roomy = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt64, 4);  // storage, no elements
  receiver->appendArray(roomy.get());
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(delegate.calls[0].second, 0u);
  EXPECT_EQ(receiver->mutationCount(), 1u);

  std::int64_t values[] = {-1, 5, INT64_MIN};
  receiver->appendValues(values, PBArrayValueTypeInt64, 3);
  // Source and destination are the same array here, so growing must not lose the values still to
  // be copied. The INT64_MIN at index 2 has to turn up again at index 5.
  receiver->appendArray(receiver.get());  // appending itself doubles it
  EXPECT_EQ(QVTx_PBArrayCount(receiver.get()), 6u);
  EXPECT_EQ(receiver->int64AtIndex(5), INT64_MIN);
  EXPECT_EQ(QVTx_PBArrayCount(nullptr), 0u);

  // Setting an array to itself must not clear the elements before they are read.
  receiver->setArray(receiver.get());
  EXPECT_EQ(receiver->count(), 6u);
  // The pointer starts at the second value and the count is 1, so only the 5 is taken.
  auto one = QVTx_PBArray::arrayWithValues(values + 1, 1, PBArrayValueTypeInt64);
  receiver->setArray(one.get());
  EXPECT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->int64AtIndex(0), 5);
}

TEST(PBArrayTest, RoomMadeAtCreationKeepsItsValuesThroughGrowthAndClearing) {
  // Small room lies in the array's own block; growing past it moves the
  // values out, and neither that nor clearing may free the array's block.
  auto numbers = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt64, 3);
  // Three values fill the requested room exactly and leave the capacity at 3, so the fourth add is
  // the one that must move them.
  for (int i = 0; i < 3; ++i) numbers->addInt64(i);
  EXPECT_EQ(numbers->capacity(), 3u);
  numbers->addInt64(3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(numbers->int64AtIndex(i), i);
  // Taken before the clearing, so its value at index 3 shows that the copy does not depend on the
  // storage of its source.
  auto copy = numbers->mutableCopy();
  numbers->removeAllValues();
  numbers->addInt64(7);
  EXPECT_EQ(numbers->count(), 1u);
  EXPECT_EQ(numbers->int64AtIndex(0), 7);
  EXPECT_EQ(copy->int64AtIndex(3), 3);

  Ref<Object> held(new Named("a"));
  {
    // Room for one element makes the second add move the first. The count of 3 is `held` plus two
    // slots: the move itself must neither retain nor release.
    auto objects = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject, 1);
    objects->addObject(held.get());
    objects->addObject(held.get());
    EXPECT_EQ(objects->objectAtIndex(1), held.get());
    EXPECT_EQ(held->retainCount(), 3);
  }
  EXPECT_EQ(held->retainCount(), 1);
  {
    // Cleared and filled again while its values still lie in its own block.
    auto objects = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject, 2);
    objects->addObject(held.get());
    // `held`, the array and its copy make 3 holders. Clearing the array drops only its own,
    // leaving 2, and the copy's element stays valid.
    auto copied = objects->mutableCopy();
    objects->removeAllValues();
    EXPECT_EQ(held->retainCount(), 2);
    objects->addObject(held.get());
    EXPECT_EQ(objects->objectAtIndex(0), held.get());
    EXPECT_EQ(copied->objectAtIndex(0), held.get());
  }
  EXPECT_EQ(held->retainCount(), 1);

  // Room too large for a small block is made the usual way.
  auto many = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeDouble, 1000);
  EXPECT_EQ(many->capacity(), 1000u);
  EXPECT_EQ(many->count(), 0u);
}

TEST(PBArrayTest, EqualityComparesScalarsByBitsAndObjectsByValue) {
  // As numbers, NaN differs from itself and 0.0 equals -0.0. Comparing bits reverses both: the two
  // NaN arrays are equal, and the zeros differ by their sign bit.
  float nan = std::numeric_limits<float>::quiet_NaN();
  float zero = 0.0f, negativeZero = -0.0f;
  auto nan1 = QVTx_PBArray::arrayWithValues(&nan, 1, PBArrayValueTypeFloat);
  // Made through the mutable class, so the comparison also shows that mutability plays no part in
  // equality.
  auto nan2 = QVTx_PBMutableArray::arrayWithValues(&nan, 1, PBArrayValueTypeFloat);
  EXPECT_TRUE(nan1->isEqual(nan2.get()));
  EXPECT_FALSE(QVTx_PBArray::arrayWithValues(&zero, 1, PBArrayValueTypeFloat)
                   ->isEqual(QVTx_PBArray::arrayWithValues(&negativeZero, 1, PBArrayValueTypeFloat).get()));
  // An int32 0 and a float 0.0 have the same four zero bytes, so only the element type can tell
  // these arrays apart.
  std::int32_t bits = 0;
  EXPECT_FALSE(QVTx_PBArray::arrayWithValues(&bits, 1, PBArrayValueTypeInt32)
                   ->isEqual(QVTx_PBArray::arrayWithValues(&zero, 1, PBArrayValueTypeFloat).get()));
  EXPECT_EQ(nan1->hash(), static_cast<std::size_t>(6 * 100000 + 1));

  // `a` and `a2` are separate objects with equal text; `left` and `right` can match only if
  // elements are asked through isEqual().
  Ref<Object> a(new Named("a")), a2(new Named("a")), b(new Named("b"));
  auto left = QVTx_PBArray::arrayWithObjects({a.get(), b.get()});
  auto right = QVTx_PBArray::arrayWithObjects({a2.get(), b.get(), nullptr, a.get()});  // ends at the null
  EXPECT_TRUE(left->isEqual(right.get()));
  right->replaceObjectAtIndex(1, a.get());
  EXPECT_FALSE(left->isEqual(right.get()));
  EXPECT_FALSE(left->isEqual(a.get()));
}

TEST(PBArrayTest, CopiesShareElementsAndKeepTheirKind) {
  Ref<Object> element(new Named("x"));
  // Later counts are given relative to this one, so they measure only what the arrays hold.
  long before = element->retainCount();
  auto immutable = QVTx_PBArray::arrayWithObject(element.get());
  EXPECT_EQ(element->retainCount(), before + 1);
  // Copying an immutable array returns the same array, so no further reference to the element is
  // taken.
  EXPECT_EQ(immutable->copy().get(), immutable.get());

  auto mutableCopy = immutable->mutableCopy();
  EXPECT_EQ(mutableCopy->classInfo(), QVTx_PBMutableArray::staticClassInfo());
  EXPECT_EQ(mutableCopy->objectAtIndex(0), element.get());
  // A mutable array cannot be shared in this way: its copy is a separate array of the immutable
  // class.
  auto frozen = mutableCopy->copy();
  EXPECT_NE(frozen.get(), mutableCopy.get());
  EXPECT_EQ(frozen->classInfo(), QVTx_PBArray::staticClassInfo());
  // `immutable`, `mutableCopy` and `frozen` each hold the element once.
  EXPECT_EQ(element->retainCount(), before + 3);

  auto appended = mutableCopy->arrayByAppendingArray(immutable.get());
  EXPECT_EQ(appended->classInfo(), QVTx_PBMutableArray::staticClassInfo());
  EXPECT_EQ(appended->count(), 2u);

  // Replacing accepts null and stores it, whereas addObject() refuses it.
  mutableCopy->replaceObjectAtIndex(0, nullptr);
  EXPECT_EQ(mutableCopy->objectAtIndex(0), nullptr);
  // Index 1 equals the current count, so this subscript assignment appends instead of replacing.
  mutableCopy->setObjectAtIndexedSubscript(element.get(), 1);
  EXPECT_EQ(mutableCopy->count(), 2u);
  // With the arrays dropped one by one, the count must return to its start; a higher one would
  // mean a leaked reference, a lower one a release too many.
  appended = nullptr;
  frozen = nullptr;
  immutable = nullptr;
  mutableCopy = nullptr;
  EXPECT_EQ(element->retainCount(), before);
}

TEST(PBArrayTest, ListsBoxingAndVectors) {
  // INT32_MAX ends the list, so the 4 after it is not read. It follows that INT32_MAX cannot be
  // passed as an element this way.
  auto ints = QVTx_PBArray::arrayWithInt32s({1, 2, INT32_MAX, 4});
  EXPECT_EQ(ints->count(), 2u);
  EXPECT_EQ(ints->array(), (platform::Array{Value(1), Value(2)}));
  EXPECT_EQ(QVTx_MakeInt32VectorFromPBArray(ints.get()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(QVTx_MakeFloatVectorFromPBArray(nullptr).empty());

  // Unboxing follows the platform's number conversions.
  auto bools = QVTx_PBArray::arrayWithArray({Value(true), Value(256), Value(3), Value(0.5)}, PBArrayValueTypeBool);
  EXPECT_EQ(bools->array(), (platform::Array{Value(true), Value(false), Value(true), Value(false)}));
  // -1 wraps to the largest unsigned value. The literal is not exactly representable: the nearest
  // double is 2^64 - 2048, which is the number expected below.
  auto u64 = QVTx_PBArray::arrayWithArray({Value(-1), Value(1.8446744073709550e19)}, PBArrayValueTypeUInt64);
  EXPECT_EQ(u64->uint64AtIndex(0), UINT64_MAX);
  EXPECT_EQ(u64->uint64AtIndex(1), 18446744073709549568u);
  // The value needs 33 bits, and only its low 32 are kept.
  auto u32 = QVTx_PBArray::arrayWithArray({Value(std::int64_t{0x1FFFFFFFF})}, PBArrayValueTypeUInt32);
  EXPECT_EQ(u32->uint32AtIndex(0), 0xFFFFFFFFu);
  EXPECT_EQ(QVTx_MakeUInt32VectorFromPBArray(u32.get()), (std::vector<std::uint32_t>{0xFFFFFFFFu}));

  // An empty Value drops the element from the result: 1 is left out and 2 becomes 4, so a single
  // entry remains.
  auto doubled = ints->arrayWithConversion([](const Value& v) -> Value {
    std::int64_t i = *v.integerValue();
    return i == 1 ? Value() : Value(i * 2);
  });
  EXPECT_EQ(doubled, (platform::Array{Value(4)}));

  Ref<Object> o(new Named("o"));
  // An object goes in as it is, with the same pointer, while the strings and bytes below are
  // wrapped in objects first.
  EXPECT_EQ(QVTx_PBArray::arrayWithArray({Value(o)}, PBArrayValueTypeObject)->objectAtIndex(0), o.get());
  auto texts = QVTx_PBArray::arrayWithArray({Value("t"), Value(platform::Bytes::fromString("b"))}, PBArrayValueTypeObject);
  // These casts are unchecked and rely on text being wrapped as PBStringObject and bytes as
  // PBDataObject.
  EXPECT_EQ(static_cast<PBStringObject*>(texts->objectAtIndex(0))->value(), "t");
  EXPECT_EQ(static_cast<PBDataObject*>(texts->objectAtIndex(1))->value(), platform::Bytes::fromString("b"));
  // A plain number is not wrapped for an object array; the call raises.
  EXPECT_FALSE(raised([] { QVTx_PBArray::arrayWithArray({Value(1)}, PBArrayValueTypeObject); }).empty());
}

TEST(PBArrayTest, Descriptions) {
  auto ints = QVTx_PBArray::arrayWithInt32s({1, 2});
  // The list factory returns the mutable class even when called on the immutable one, and the
  // description names the actual class.
  EXPECT_EQ(ints->description(), "<QVTx_PBMutableArray " + hexPointer(ints.get()) + "> { 1, 2 }");
  auto empty = QVTx_PBArray::arrayWithValueType(PBArrayValueTypeDouble);
  EXPECT_EQ(empty->description(), "<QVTx_PBArray " + hexPointer(empty.get()) + "> {  }");

  // The largest value catches a signed conversion, which would print -1.
  std::uint64_t u = UINT64_MAX;
  auto u64 = QVTx_PBArray::arrayWithValues(&u, 1, PBArrayValueTypeUInt64);
  EXPECT_EQ(u64->description(), "<QVTx_PBArray " + hexPointer(u64.get()) + "> { 18446744073709551615 }");
  bool flags[] = {true, false};
  auto boolArray = QVTx_PBArray::arrayWithValues(flags, 2, PBArrayValueTypeBool);
  EXPECT_EQ(boolArray->description(), "<QVTx_PBArray " + hexPointer(boolArray.get()) + "> { YES, NO }");
  float f = 1.5f;
  auto floatArray = QVTx_PBArray::arrayWithValues(&f, 1, PBArrayValueTypeFloat);
  EXPECT_EQ(floatArray->description(), "<QVTx_PBArray " + hexPointer(floatArray.get()) + "> { 1.500000 }");

  // The line break inside the first text is followed by a tab in the result, so a description of
  // several lines stays indented under its element.
  Ref<Object> a(new Named("a\nb")), c(new Named("c"));
  auto objects = QVTx_PBArray::arrayWithObjects({a.get(), c.get()});
  EXPECT_EQ(objects->description(),
            "<QVTx_PBMutableArray " + hexPointer(objects.get()) + "> { \n\ta\n\tb,\n\tc\n }");
}

TEST(PBArrayTest, EnumerationStopsOnRequestAndRefusesMutation) {
  auto ints = QVTx_PBArray::arrayWithInt32s({5, 6, 7});
  std::vector<std::int32_t> seen;
  // Setting the flag ends the loop after the current call: 6 is still recorded and 7 is not
  // visited.
  ints->enumerateInt32sUsingBlock([&](std::int32_t v, std::uint64_t index, bool* stop) {
    seen.push_back(v);
    if (index == 1) *stop = true;
  });
  EXPECT_EQ(seen, (std::vector<std::int32_t>{5, 6}));

  std::string expected = "NSGenericException: *** Collection <QVTx_PBMutableArray: " + hexPointer(ints.get()) +
                         "> was mutated while being enumerated.";
  // One call shows that the change is noticed right after the block that made it, before another
  // element is handed out.
  int calls = 0;
  EXPECT_EQ(raised([&] {
              ints->enumerateInt32sUsingBlock([&](std::int32_t, std::uint64_t, bool*) {
                ++calls;
                ints->addInt32(8);
              });
            }),
            expected);
  EXPECT_EQ(calls, 1);

  Ref<Object> a(new Named("a")), b(new Named("b"));
  auto objects = QVTx_PBArray::arrayWithObjects({a.get(), b.get()});
  std::vector<Object*> visited;
  for (Object* o : objects->objects()) visited.push_back(o);
  EXPECT_EQ(visited, (std::vector<Object*>{a.get(), b.get()}));
  std::uint64_t indexes = 0;
  objects->enumerateObjectsUsingBlock([&](Object* o, std::uint64_t i, bool*) {
    EXPECT_EQ(o, objects->objectAtIndex(i));
    ++indexes;
  });
  EXPECT_EQ(indexes, 2u);
  std::string objectsExpected = "NSGenericException: *** Collection <QVTx_PBMutableArray: " +
                                hexPointer(objects.get()) + "> was mutated while being enumerated.";
  // The range loop carries the same mutation check as the block form.
  EXPECT_EQ(raised([&] {
              for (Object* o : objects->objects()) objects->addObject(o);
            }),
            objectsExpected);
  // Walking objects is refused for an array of scalars.
  EXPECT_FALSE(raised([&] { ints->objects(); }).empty());
}

TEST(PBArrayTest, KeyValueCodingReachesEveryElement) {
  Ref<Keyed> first(new Keyed), second(new Keyed);
  auto array = QVTx_PBArray::arrayWithObjects({first.get(), second.get()});
  array->setValueForKey(Value("n"), "name");
  EXPECT_EQ(array->valueForKey("name"), (platform::Array{Value("n"), Value("n")}));
  // Empty answers keep their place in the result, unlike in arrayWithConversion(), so positions
  // still match the elements.
  EXPECT_EQ(array->valueForKey("other"), (platform::Array{Value(), Value()}));

  Ref<Object> plain(new Named("p"));
  auto mixed = QVTx_PBArray::arrayWithObject(plain.get());
  // Searching backwards from position 0 tests for a prefix, so the rest of the message is left
  // open.
  EXPECT_EQ(raised([&] { mixed->valueForKey("name"); }).rfind("NSUnknownKeyException: ", 0), 0u);
  // Scalars have no keys to ask for, so the call raises as well.
  EXPECT_FALSE(raised([&] { QVTx_PBArray::arrayWithInt32(1)->valueForKey("name"); }).empty());
}

}  // namespace

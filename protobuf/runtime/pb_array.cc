/*
 * Keeps a typed run of values in one raw block and picks the behaviour for each value type from a
 * table of sizes and conversion functions. The factories allocate storage and then fill it by
 * copying raw values or by unboxing platform values; reading code goes back through the same
 * table. Object slots own a reference to what they hold, so each path that fills or clears them
 * retains or releases. The mutable class makes room first, writes next, and then raises the count
 * and a mutation counter, which the enumerations compare with the value they noted at the start.
 */
#include "protobuf/runtime/pb_array.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/check.h"
#include "platform/format.h"
#include "protobuf/runtime/pb_objects.h"

PLATFORM_DEFINE_CLASS(QVTx_PBArray, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PBMutableArray, QVTx_PBArray)

using platform::Object;
using platform::Ref;
using platform::Value;

namespace {

// Scales the index by the size of T and checks no bounds, so T must match the array's value type
// and the caller must keep the index below the count.
template <class T>
const T& element(const void* storage, std::size_t index) {
  return static_cast<const T*>(storage)[index];
}

template <class T>
Value boxValue(const void* storage, std::size_t index) {
  return Value(element<T>(storage, index));
}
// Boxed integers are signed, so the bits are kept and the sign may change: 2^64 - 1 is boxed as
// -1, and unboxUInt64 casts it back to 2^64 - 1.
Value boxUInt64(const void* storage, std::size_t index) {
  return Value(static_cast<std::int64_t>(element<std::uint64_t>(storage, index)));
}
// Widening to double is exact, so unboxFloat gets the same float back for ordinary values.
Value boxFloat(const void* storage, std::size_t index) {
  return Value(static_cast<double>(element<float>(storage, index)));
}

// A value with no integer reading counts as 0 here, so callers that must refuse non-numbers test
// isNumber() first, as makeWithArray does.
std::int64_t integerOf(const Value& number) { return number.integerValue().value_or(0); }

// The number conversions of the platform: narrower integers truncate, a bool
// takes the low byte of the value.
void unboxBool(const Value& number, void* out) {
  *static_cast<bool*>(out) = (static_cast<std::uint64_t>(integerOf(number)) & 0xFF) != 0;
}
// Goes through the unsigned type to keep the low 32 bits: 4294967301 (2^32 + 5) is stored as 5,
// and 4294967295 as -1.
void unboxInt32(const Value& number, void* out) {
  *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(static_cast<std::uint32_t>(integerOf(number)));
}
void unboxUInt32(const Value& number, void* out) {
  *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(integerOf(number));
}
void unboxInt64(const Value& number, void* out) { *static_cast<std::int64_t*>(out) = integerOf(number); }
void unboxUInt64(const Value& number, void* out) {
  // Doubles in [2^63, 2^64) have an unsigned value the signed reading clamps.
  if (number.type() == Value::Type::Double) {
    double d = *number.doubleValue();
    // Both bounds matter: below 2^63 the signed reading is enough, and from 2^64 on the cast to an
    // unsigned integer would be undefined. NaN fails both comparisons and also takes the signed
    // path.
    if (d >= 9223372036854775808.0 && d < 18446744073709551616.0) {
      *static_cast<std::uint64_t*>(out) = static_cast<std::uint64_t>(d);
      return;
    }
  }
  *static_cast<std::uint64_t*>(out) = static_cast<std::uint64_t>(integerOf(number));
}
void unboxFloat(const Value& number, void* out) {
  *static_cast<float*>(out) = static_cast<float>(number.doubleValue().value_or(0));
}
void unboxDouble(const Value& number, void* out) { *static_cast<double*>(out) = number.doubleValue().value_or(0); }

// Puts a tab after each newline so that a nested description stays one level deeper than its
// parent: "a\nb" becomes "a\n\tb". The first line gets its tab from description().
std::string indented(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\t';
  }
  return out;
}

std::string describeObject(const void* storage, std::size_t index) {
  const Object* o = element<Object*>(storage, index);
  return o ? indented(o->description()) : "(null)";
}
std::string describeBool(const void* storage, std::size_t index) { return element<bool>(storage, index) ? "YES" : "NO"; }
std::string describeInt32(const void* storage, std::size_t index) {
  return platform::stringWithFormat("%d", element<std::int32_t>(storage, index));
}
std::string describeUInt32(const void* storage, std::size_t index) {
  return platform::stringWithFormat("%u", element<std::uint32_t>(storage, index));
}
std::string describeInt64(const void* storage, std::size_t index) {
  return platform::stringWithFormat("%lld", static_cast<long long>(element<std::int64_t>(storage, index)));
}
std::string describeUInt64(const void* storage, std::size_t index) {
  return platform::stringWithFormat("%llu", static_cast<unsigned long long>(element<std::uint64_t>(storage, index)));
}
std::string describeFloat(const void* storage, std::size_t index) {
  return platform::stringWithFormat("%f", static_cast<double>(element<float>(storage, index)));
}
std::string describeDouble(const void* storage, std::size_t index) {
  return platform::stringWithFormat("%lf", element<double>(storage, index));
}

// The class the platform would name for a value that is not a number.
std::string classNameOf(const Value& value) {
  // Used for the error text when a number was expected. Wrapped objects report their own class;
  // the default covers the number types.
  switch (value.type()) {
    case Value::Type::Null: return "NSNull";
    case Value::Type::String: return "NSString";
    case Value::Type::Data: return "NSData";
    case Value::Type::Date: return "NSDate";
    case Value::Type::Array: return "NSArray";
    case Value::Type::Dictionary: return "NSDictionary";
    case Value::Type::Object: return value.object()->className();
    default: return "NSNumber";
  }
}

// Raised for an element that does not implement PBKeyValueCoding at all. An element that does
// implement it decides for itself what to do with a key it does not know.
[[noreturn]] void throwUndefinedKey(const Object* object, const char* selector, const std::string& key) {
  throw platform::Exception(
      platform::kUndefinedKeyException,
      platform::stringWithFormat("[<%s %p> %s]: this class is not key value coding-compliant for the key %s.",
                                 object->className().c_str(), static_cast<const void*>(object), selector, key.c_str()));
}

}  // namespace

// Indexed directly by PBArrayValueType, so the rows must stay in the order of that enum. The
// object row has no box or unbox function; code that converts values has to branch on the object
// type before it calls through the table.
const PBValueTypeInfo PBValueTypes[8] = {
    {sizeof(Object*), nullptr, nullptr, describeObject, "PBArrayValueTypeObject"},
    {sizeof(bool), boxValue<bool>, unboxBool, describeBool, "PBArrayValueTypeBool"},
    {sizeof(std::int32_t), boxValue<std::int32_t>, unboxInt32, describeInt32, "PBArrayValueTypeInt32"},
    {sizeof(std::uint32_t), boxValue<std::uint32_t>, unboxUInt32, describeUInt32, "PBArrayValueTypeUInt32"},
    {sizeof(std::int64_t), boxValue<std::int64_t>, unboxInt64, describeInt64, "PBArrayValueTypeInt64"},
    {sizeof(std::uint64_t), boxUInt64, unboxUInt64, describeUInt64, "PBArrayValueTypeUInt64"},
    {sizeof(float), boxFloat, unboxFloat, describeFloat, "PBArrayValueTypeFloat"},
    {sizeof(double), boxValue<double>, unboxDouble, describeDouble, "PBArrayValueTypeDouble"},
};
static_assert(sizeof(bool) == 1 && sizeof(Object*) == 8, "element sizes of the value-type table");

namespace pb_detail {

// The text is either a value type's name from the table or the name of the mismatched argument,
// depending on the caller.
void throwTypeMismatch(const char* expected) {
  throw platform::Exception(QVTx_PBArrayTypeMismatchException,
                            platform::stringWithFormat("array value type mismatch (expected '%s')", expected));
}

void throwRange(std::uint64_t index, std::uint64_t count) {
  throw platform::Exception(platform::kRangeException,
                            platform::stringWithFormat("idx (%lu) beyond bounds (%lu)", static_cast<unsigned long>(index),
                                                       static_cast<unsigned long>(count)));
}

}  // namespace pb_detail

// ---- QVTx_PBArray ----

QVTx_PBArray::~QVTx_PBArray() {
  if (valueType_ == PBArrayValueTypeObject) {
    auto** objects = static_cast<Object**>(data_);
    // Null slots are normal here: allocate() sets the count before the slots are filled, so an
    // array dropped halfway through construction still has empty ones.
    for (std::uint64_t i = count_; i-- > 0;) {
      if (objects[i]) objects[i]->release();
    }
  }
  // Inline values share the object's own block and go away with it. Other storage may come from
  // malloc or calloc in allocate() or from the small-block calls in grow(), so this call has to
  // accept both kinds.
  if (!inlineStorage_) pb_detail::freeSmallBlock(data_);
}

// Gives a new array its first and exact storage, and reports failure by returning false instead of
// raising. The count becomes the full size at once, while scalar slots hold no defined value until
// they are written.
bool QVTx_PBArray::allocate(std::uint64_t count) {
  PLATFORM_CHECK(data_ == nullptr);
  // An empty array has no block, so data_ stays null; code that passes data_ to memcpy or memcmp
  // has to allow for that.
  if (count == 0) return true;
  if (count > UINT32_MAX) return false;
  std::size_t size = PBValueTypes[valueType_].size;
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return false;
  // Object slots start null so that a partly filled array can be released.
  void* storage = valueType_ == PBArrayValueTypeObject ? std::calloc(count, size) : std::malloc(bytes);
  if (!storage) return false;
  data_ = storage;
  capacity_ = count_ = static_cast<std::uint32_t>(count);
  return true;
}

// Copies values into room that already exists and takes a reference to each non-null object. It
// leaves count_ alone: the factories have it set by allocate(), and appendRaw raises it
// afterwards. With 4-byte elements, at = 2 starts writing at byte 8.
void QVTx_PBArray::placeElements(std::uint64_t at, const void* values, std::uint64_t count) {
  if (count == 0) return;
  PLATFORM_CHECK(values != nullptr && at + count <= capacity_);
  std::size_t size = PBValueTypes[valueType_].size;
  std::memcpy(static_cast<std::uint8_t*>(data_) + at * size, values, count * size);
  if (valueType_ == PBArrayValueTypeObject) {
    auto** objects = static_cast<Object**>(data_) + at;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (objects[i]) objects[i]->retain();
    }
  }
}

// Shared by the immutable and mutable factories. `values` must point to `count` elements of
// exactly the given type, or to Object pointers for an object array; it may be null when count is
// 0. The result is null if storage cannot be had.
template <class Array>
Ref<Array> QVTx_PBArray::makeWithValues(const void* values, std::uint64_t count, PBArrayValueType valueType) {
  Ref<Array> array(new Array(valueType));
  if (!array->allocate(count)) return nullptr;
  array->placeElements(0, values, count);
  return array;
}

// Converts boxed values one by one. If an element is refused, the exception drops the array, whose
// destructor releases the objects stored so far and skips the slots that are still null.
template <class Array>
Ref<Array> QVTx_PBArray::makeWithArray(const platform::Array& values, PBArrayValueType valueType) {
  Ref<Array> array(new Array(valueType));
  if (!array->allocate(values.size())) return nullptr;
  const PBValueTypeInfo& info = PBValueTypes[valueType];
  auto* bytes = static_cast<std::uint8_t*>(array->data_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    if (valueType == PBArrayValueTypeObject) {
      Ref<Object> object;
      // Strings and data are not objects in a platform value, so each gets a wrapper object that
      // the slot can own.
      if (const std::string* text = v.string()) {
        object = PBStringObject::make(*text);
      } else if (const platform::Bytes* bytes = v.data()) {
        object = PBDataObject::make(*bytes);
      } else if (v.type() == Value::Type::Object) {
        object = v.object();
      } else {
        pb_detail::throwTypeMismatch(info.name);
      }
      // leak() hands the local reference over to the slot. Retaining here as well would leave one
      // reference too many, since the destructor releases each slot once.
      static_cast<Object**>(array->data_)[i] = object.leak();
    } else {
      // Checked before unboxing because the unbox functions turn a value they cannot read into 0,
      // which would hide the error.
      if (!v.isNumber()) {
        throw platform::Exception(QVTx_PBArrayNumberExpectedException,
                                  platform::stringWithFormat("NSNumber expected (got '%s')", classNameOf(v).c_str()));
      }
      info.unbox(v, bytes + i * info.size);
    }
  }
  return array;
}

// The array already has `count` elements, with object slots starting as null. Returns null when
// the storage cannot be had.
Ref<QVTx_PBArray> QVTx_PBArray::arrayWithCount(std::uint64_t count, PBArrayValueType valueType) {
  Ref<QVTx_PBArray> array(new QVTx_PBArray(valueType));
  return array->allocate(count) ? array : nullptr;
}

Ref<QVTx_PBArray> QVTx_PBArray::arrayWithValueType(PBArrayValueType valueType) {
  return Ref<QVTx_PBArray>(new QVTx_PBArray(valueType));
}

Ref<QVTx_PBArray> QVTx_PBArray::arrayWithValues(const void* values, std::uint64_t count, PBArrayValueType valueType) {
  return makeWithValues<QVTx_PBArray>(values, count, valueType);
}

Ref<QVTx_PBArray> QVTx_PBArray::arrayWithArray(const platform::Array& array, PBArrayValueType valueType) {
  return makeWithArray<QVTx_PBArray>(array, valueType);
}

// The address of the parameter serves as a one-element list. A null object gives an array of count
// 1 with a null slot, unlike addObject, which refuses null.
Ref<QVTx_PBArray> QVTx_PBArray::arrayWithObject(Object* object) {
  return makeWithValues<QVTx_PBArray>(&object, 1, PBArrayValueTypeObject);
}

Ref<QVTx_PBArray> QVTx_PBArray::arrayWithInt32(std::int32_t value) {
  return makeWithValues<QVTx_PBArray>(&value, 1, PBArrayValueTypeInt32);
}

Ref<QVTx_PBMutableArray> QVTx_PBArray::arrayWithObjects(std::initializer_list<Object*> objects) {
  auto array = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject);
  for (Object* o : objects) {
    // Null ends the list, as in a nil-terminated argument list: {a, null, b} gives one element.
    if (!o) break;
    array->addObject(o);
  }
  return array;
}

Ref<QVTx_PBMutableArray> QVTx_PBArray::arrayWithInt32s(std::initializer_list<std::int32_t> values) {
  auto array = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
  for (std::int32_t v : values) {
    // INT32_MAX is the end marker here: {1, 2, INT32_MAX, 3} gives 1 and 2. An array that must
    // hold INT32_MAX itself has to be built another way, for example with addInt32.
    if (v == INT32_MAX) break;
    array->addInt32(v);
  }
  return array;
}

// The pointer is borrowed: the array keeps its reference and the caller gets none. Null means
// either an empty array or a null first slot.
Object* QVTx_PBArray::firstObject() const {
  checkType(PBArrayValueTypeObject);
  return count_ ? static_cast<Object**>(data_)[0] : nullptr;
}

Object* QVTx_PBArray::lastObject() const {
  checkType(PBArrayValueTypeObject);
  return count_ ? static_cast<Object**>(data_)[count_ - 1] : nullptr;
}

platform::Array QVTx_PBArray::array() const {
  platform::Array out;
  out.reserve(count_);
  if (valueType_ == PBArrayValueTypeObject) {
    for (std::uint64_t i = 0; i < count_; ++i) out.emplace_back(Ref<Object>(static_cast<Object**>(data_)[i]));
  } else {
    // The type test above must come first, since the object row of the table has no box function
    // to call.
    for (std::uint64_t i = 0; i < count_; ++i) out.push_back(PBValueTypes[valueType_].box(data_, i));
  }
  return out;
}

platform::Array QVTx_PBArray::arrayWithConversion(const std::function<Value(const Value&)>& block) const {
  platform::Array out;
  for (std::uint64_t i = 0; i < count_; ++i) {
    Value element = valueType_ == PBArrayValueTypeObject ? Value(Ref<Object>(static_cast<Object**>(data_)[i]))
                                                         : PBValueTypes[valueType_].box(data_, i);
    Value converted = block(element);
    // A null result drops the element, so the output can be shorter and its indexes can shift:
    // three elements with null returned for the second give an output of two.
    if (!converted.isNull()) out.push_back(std::move(converted));
  }
  return out;
}

Ref<QVTx_PBArray> QVTx_PBArray::makeEmpty() const { return Ref<QVTx_PBArray>(new QVTx_PBArray(valueType())); }

// Builds a new array even when `other` is null or empty. The value types must match, and null is
// returned if the total overflows or cannot be allocated.
Ref<QVTx_PBArray> QVTx_PBArray::arrayByAppendingArray(const QVTx_PBArray* other) const {
  std::uint64_t otherCount = other ? other->count_ : 0;
  if (other && other->valueType_ != valueType_) pb_detail::throwTypeMismatch("array->_valueType");
  Ref<QVTx_PBArray> out = makeEmpty();
  std::uint64_t total;
  // allocate() sizes the result for both parts, so the copies below just fill it: with 3 and 2
  // elements they take slots 0 to 2 and 3 to 4.
  if (__builtin_add_overflow(count_, otherCount, &total) || !out->allocate(total)) return nullptr;
  out->placeElements(0, data_, count_);
  if (otherCount) out->placeElements(count_, other->data_, otherCount);
  return out;
}

// Tests for any difference from the noted count, so a change that leaves the array with the same
// number of elements is caught too.
void QVTx_PBArray::checkMutations(std::uint64_t noted) const {
  if (mutations() != noted) {
    throw platform::Exception(platform::kGenericException,
                              platform::stringWithFormat("*** Collection <%s: %p> was mutated while being enumerated.",
                                                         className().c_str(), static_cast<const void*>(this)));
  }
}

void QVTx_PBArray::enumerateObjectsUsingBlock(const std::function<void(Object*, std::uint64_t, bool*)>& block) const {
  checkType(PBArrayValueTypeObject);
  std::uint64_t noted = mutations();
  bool stop = false;
  for (std::uint64_t i = 0; i < count_ && !stop; ++i) {
    block(static_cast<Object**>(data_)[i], i, &stop);
    // Runs after each call and before the next slot is read, because a mutation can move or free
    // the storage. It also runs when the block has set stop, so a block that mutates the array and
    // stops still raises.
    checkMutations(noted);
  }
}

void QVTx_PBArray::enumerateInt32sUsingBlock(const std::function<void(std::int32_t, std::uint64_t, bool*)>& block) const {
  checkType(PBArrayValueTypeInt32);
  std::uint64_t noted = mutations();
  bool stop = false;
  for (std::uint64_t i = 0; i < count_ && !stop; ++i) {
    block(static_cast<std::int32_t*>(data_)[i], i, &stop);
    checkMutations(noted);
  }
}

Object* QVTx_PBArray::ObjectIterator::operator*() const { return static_cast<Object**>(array_->data_)[index_]; }

QVTx_PBArray::ObjectIterator& QVTx_PBArray::ObjectIterator::operator++() {
  // The check sits in the increment: a loop body that changes the array raises when it moves on to
  // the next element, while one that changes it and then breaks out does not.
  array_->checkMutations(mutations_);
  ++index_;
  return *this;
}

QVTx_PBArray::ObjectRange QVTx_PBArray::objects() const {
  checkType(PBArrayValueTypeObject);
  std::uint64_t noted = mutations();
  // The end position is fixed at the current count. That holds for the whole loop because a
  // mutation makes the next increment raise before the positions are compared again.
  return {ObjectIterator(this, 0, noted), ObjectIterator(this, count_, noted)};
}

// Compares value type, count and contents but not the class, so a mutable and an immutable array
// can be equal. A null `other` fails the cast and gives false. A null slot equals only another
// null slot.
bool QVTx_PBArray::isEqual(const Object* other) const {
  if (other == this) return true;
  auto* that = dynamic_cast<const QVTx_PBArray*>(other);
  if (!that || that->valueType_ != valueType_ || that->count_ != count_) return false;
  if (valueType_ == PBArrayValueTypeObject) {
    auto** mine = static_cast<Object**>(data_);
    auto** theirs = static_cast<Object**>(that->data_);
    for (std::uint64_t i = 0; i < count_; ++i) {
      if (mine[i] == theirs[i]) continue;
      if (!mine[i] || !theirs[i] || !mine[i]->isEqual(theirs[i])) return false;
    }
    return true;
  }
  // Raw bytes on purpose: floats compare by bit pattern.
  return count_ == 0 || std::memcmp(data_, that->data_, count_ * PBValueTypes[valueType_].size) == 0;
}

// Uses just the value type and the count, so equal arrays hash alike without a visit to the
// elements; three int32 values give 200003. Arrays of one type and length all collide, and adding
// an element to a mutable array changes its hash.
std::size_t QVTx_PBArray::hash() const { return static_cast<std::size_t>(valueType_) * 100000 + count_; }

std::string QVTx_PBArray::description() const {
  std::string out = platform::stringWithFormat("<%s %p> { ", className().c_str(), static_cast<const void*>(this));
  const PBValueTypeInfo& info = PBValueTypes[valueType_];
  for (std::uint64_t i = 0; i < count_; ++i) {
    bool last = i + 1 == count_;
    if (valueType_ == PBArrayValueTypeObject) {
      // Objects go one to a line, with the break before the first one and after each; scalars stay
      // on one line, as in "{ 1, 2 }".
      out += i == 0 ? "\n\t" : "\t";
      out += info.describe(data_, i);
      out += last ? "\n" : ",\n";
    } else {
      out += info.describe(data_, i);
      if (!last) out += ", ";
    }
  }
  out += " }";
  return out;
}

// Returns this same array with another reference, which works because its slots are not replaced
// after construction. The cast is there because Ref holds a non-const pointer.
Ref<QVTx_PBArray> QVTx_PBArray::copy() const { return Ref<QVTx_PBArray>(const_cast<QVTx_PBArray*>(this)); }

// Copies the slots, not the objects: both arrays end up holding references to the same elements.
Ref<QVTx_PBMutableArray> QVTx_PBArray::mutableCopy() const {
  return makeWithValues<QVTx_PBMutableArray>(data_, count_, valueType());
}

platform::Array QVTx_PBArray::valueForKey(const std::string& key) const {
  checkType(PBArrayValueTypeObject);
  platform::Array out;
  out.reserve(count_);
  for (std::uint64_t i = 0; i < count_; ++i) {
    const Object* o = static_cast<Object**>(data_)[i];
    if (!o) {
      // A null slot yields a null value instead of being skipped, so result indexes match those of
      // the array.
      out.emplace_back();
      continue;
    }
    auto* coding = dynamic_cast<const PBKeyValueCoding*>(o);
    if (!coding) throwUndefinedKey(o, "valueForUndefinedKey:", key);
    out.push_back(coding->valueForKey(key));
  }
  return out;
}

// Const because the elements change and the slots do not. Null slots are skipped, and elements
// ahead of one that raises keep the new value.
void QVTx_PBArray::setValueForKey(const Value& value, const std::string& key) const {
  checkType(PBArrayValueTypeObject);
  for (std::uint64_t i = 0; i < count_; ++i) {
    Object* o = static_cast<Object**>(data_)[i];
    if (!o) continue;
    auto* coding = dynamic_cast<PBKeyValueCoding*>(o);
    if (!coding) throwUndefinedKey(o, "setValue:forUndefinedKey:", key);
    coding->setValueForKey(value, key);
  }
}

// ---- QVTx_PBMutableArray ----

Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithCount(std::uint64_t count, PBArrayValueType valueType) {
  Ref<QVTx_PBMutableArray> array(new QVTx_PBMutableArray(valueType));
  return array->allocate(count) ? array : nullptr;
}

Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithValueType(PBArrayValueType valueType) {
  auto* array = new QVTx_PBMutableArray(valueType);
  // retainNew supplies the first reference and adopt takes it over without adding another, so the
  // two calls belong together.
  array->retainNew();
  return Ref<QVTx_PBMutableArray>::adopt(array);
}

// Reserves room and leaves the count at 0. A small request puts the object and its values in one
// block, which saves a second allocation: four int32 values need kInlineStorageOffset + 16 bytes.
// Zero or large capacities use separate storage.
Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithValueType(PBArrayValueType valueType, std::uint64_t capacity) {
  static_assert(sizeof(QVTx_PBMutableArray) == kInlineStorageOffset, "inline storage follows the object");
  const std::size_t room = capacity * PBValueTypes[valueType].size;
  // Bounding the capacity itself also covers the product above: a huge capacity could wrap `room`
  // to a small number, but it is refused here before `room` is looked at.
  if (capacity != 0 && capacity <= pb_detail::kSmallBlockLimit &&
      room <= pb_detail::kSmallBlockLimit - kInlineStorageOffset) {
    void* block = pb_detail::allocateSmallBlock(kInlineStorageOffset + room);
    Ref<QVTx_PBMutableArray> array(::new (block) QVTx_PBMutableArray(valueType));
    array->data_ = array->inlineStorage();
    array->capacity_ = static_cast<std::uint32_t>(capacity);
    // Tells the destructor, grow() and removeAllValues() that data_ points into the object's own
    // block and must not be freed or reallocated by itself.
    array->inlineStorage_ = true;
    return array;
  }
  Ref<QVTx_PBMutableArray> array(new QVTx_PBMutableArray(valueType));
  array->ensureAdditionalCapacity(capacity);
  return array;
}

Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithValues(const void* values, std::uint64_t count,
                                                              PBArrayValueType valueType) {
  return makeWithValues<QVTx_PBMutableArray>(values, count, valueType);
}

Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithArray(const platform::Array& array, PBArrayValueType valueType) {
  return makeWithArray<QVTx_PBMutableArray>(array, valueType);
}

Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithObject(Object* object) {
  return makeWithValues<QVTx_PBMutableArray>(&object, 1, PBArrayValueTypeObject);
}

Ref<QVTx_PBMutableArray> QVTx_PBMutableArray::arrayWithInt32(std::int32_t value) {
  return makeWithValues<QVTx_PBMutableArray>(&value, 1, PBArrayValueTypeInt32);
}

Ref<QVTx_PBArray> QVTx_PBMutableArray::makeEmpty() const {
  return Ref<QVTx_PBArray>(new QVTx_PBMutableArray(valueType()));
}

// Finds room for n more elements and moves the values there, leaving the count alone. No
// references are taken, because the pointers just change place. Members are assigned after the
// allocation has succeeded.
void QVTx_PBMutableArray::grow(std::uint64_t n) {
  std::size_t size = PBValueTypes[valueType_].size;
  std::uint64_t needed = 0, capacity = 0;
  std::size_t bytes = SIZE_MAX;
  bool overflow = __builtin_add_overflow(count_, n, &needed);
  if (!overflow) {
    // Steps of 32 keep appends amortized; the first growth is exact.
    if (capacity_ == 0) {
      capacity = needed;
    } else {
      // Adding 32 and clearing the low five bits gives the next multiple of 32 above `needed`: 2
      // becomes 32, and 32 becomes 64. The result is larger than `needed`, so there is spare room
      // for the next append.
      overflow = __builtin_add_overflow(needed, 32, &capacity);
      capacity &= ~std::uint64_t{31};
    }
    // Counts are 32 bits: the rounding stops at the largest count, and more
    // elements than that are refused like memory that cannot be had.
    if (needed > UINT32_MAX) overflow = true;
    else if (capacity > UINT32_MAX) capacity = UINT32_MAX;
  }
  void* storage = nullptr;
  if (overflow || __builtin_mul_overflow(capacity, size, &bytes)) {
    // A failed multiplication leaves a wrapped product in `bytes`; this replaces it so that the
    // error reports the largest size and not a misleading small one.
    bytes = SIZE_MAX;
  } else {
    // Small blocks first; past their limit the values move to malloc, and
    // realloc grows them there. Inline values move to a block of their own.
    if (data_ && !inlineStorage_) {
      storage = pb_detail::tryReallocateSmallBlock(data_, bytes);
    } else {
      storage = pb_detail::tryAllocateSmallBlock(bytes);
      if (storage && count_) std::memcpy(storage, data_, count_ * size);
    }
  }
  if (!storage) {
    // The old block is still valid: the array stays exactly as it was.
    throw platform::Exception(QVTx_PBArrayAllocationFailureException,
                              platform::stringWithFormat("failed to allocate %lu bytes", static_cast<unsigned long>(bytes)));
  }
  data_ = storage;
  capacity_ = static_cast<std::uint32_t>(capacity);
  // The values now have their own block even if they started inline; with the flag still set, the
  // destructor would not free it.
  inlineStorage_ = false;
}

void QVTx_PBMutableArray::addObject(Object* object) {
  checkType(PBArrayValueTypeObject);
  if (!object) throw platform::Exception(platform::kInvalidArgumentException, "Attempting to add nil to a PBArray");
  // Room comes before the retain, so if growth raises, the object's reference count is unchanged.
  ensureAdditionalCapacity(1);
  object->retain();
  static_cast<Object**>(data_)[count_++] = object;
  ++mutationCount_;
}

// Unlike addObject, this accepts null and leaves an empty slot. The index must be below the count;
// the end position is refused.
void QVTx_PBMutableArray::replaceObjectAtIndex(std::uint64_t index, Object* object) {
  checkType(PBArrayValueTypeObject);
  if (index >= count_) pb_detail::throwRange(index, count_);
  Object*& slot = static_cast<Object**>(data_)[index];
  if (slot != object) {
    // The new object is retained and stored before the old one is released, because a release can
    // destroy the object and run other code, which then finds a valid slot. Storing the same
    // object again needs neither step but still counts as a mutation.
    if (object) object->retain();
    Object* old = slot;
    slot = object;
    if (old) old->release();
  }
  ++mutationCount_;
}

void QVTx_PBMutableArray::setObjectAtIndexedSubscript(Object* object, std::uint64_t index) {
  // The position just past the end appends: with 3 elements, index 3 adds one and index 4 raises
  // the range exception.
  if (index == count_) {
    addObject(object);
  } else {
    replaceObjectAtIndex(index, object);
  }
}

void QVTx_PBMutableArray::appendArray(const QVTx_PBArray* other) {
  // An array with no storage has nothing to add, so this returns before the type check; a mismatch
  // is reported just for arrays that have storage.
  if (!other || !other->data()) return;
  if (other->valueType() != valueType_) pb_detail::throwTypeMismatch("array->_valueType");
  appendRaw(other->data(), other->count());
}

void QVTx_PBMutableArray::appendValues(const void* values, PBArrayValueType valueType, std::uint64_t count) {
  // Checked even when `values` is null, so a wrong type raises whether or not there is anything to
  // append.
  if (valueType != valueType_) pb_detail::throwTypeMismatch("valueType");
  if (values) appendRaw(values, count);
}

void QVTx_PBMutableArray::appendRaw(const void* values, std::uint64_t n) {
  // `values` may be this array's own storage, which growth can move.
  bool own = values == data_;
  ensureAdditionalCapacity(n);
  // Growth may have freed the old block, so the source is read again from data_. This lets an
  // array be appended to itself: {1, 2} becomes {1, 2, 1, 2}, with n fixed by the caller before
  // the count moves.
  if (own) values = data_;
  placeElements(count_, values, n);
  count_ += static_cast<std::uint32_t>(n);
  ++mutationCount_;
}

void QVTx_PBMutableArray::setArray(const QVTx_PBArray* other) {
  // Without this test, setting an array to itself would empty it before its values could be
  // copied.
  if (other == this) return;
  removeAllValues();
  appendArray(other);
}

// Gives the storage back as well as the values, so the next growth starts from capacity 0 and is
// exact again. An array that began inline does not return to its inline room; later values go in a
// separate block.
void QVTx_PBMutableArray::removeAllValues() {
  if (valueType_ == PBArrayValueTypeObject) {
    auto** objects = static_cast<Object**>(data_);
    for (std::uint64_t i = 0; i < count_; ++i) {
      if (objects[i]) objects[i]->release();
    }
  }
  if (!inlineStorage_) pb_detail::freeSmallBlock(data_);
  data_ = nullptr;
  inlineStorage_ = false;
  count_ = capacity_ = 0;
  ++mutationCount_;
}

// Makes a separate immutable array, so later changes to this one do not show in the copy. The
// elements themselves are shared.
Ref<QVTx_PBArray> QVTx_PBMutableArray::copy() const { return makeWithValues<QVTx_PBArray>(data_, count_, valueType()); }

// ---- vector copies ----

namespace {
// T must be the C++ type that belongs to `type`, since the storage is read through it unchecked. A
// null array gives an empty vector, but an empty array of another type still raises. The vector is
// an independent copy.
template <class T>
std::vector<T> vectorFrom(const QVTx_PBArray* array, PBArrayValueType type) {
  if (!array) return {};
  if (array->valueType() != type) pb_detail::throwTypeMismatch(PBValueTypes[type].name);
  const T* values = static_cast<const T*>(array->data());
  return values ? std::vector<T>(values, values + array->count()) : std::vector<T>();
}
}  // namespace

std::vector<std::int32_t> QVTx_MakeInt32VectorFromPBArray(const QVTx_PBArray* array) {
  return vectorFrom<std::int32_t>(array, PBArrayValueTypeInt32);
}
std::vector<std::uint32_t> QVTx_MakeUInt32VectorFromPBArray(const QVTx_PBArray* array) {
  return vectorFrom<std::uint32_t>(array, PBArrayValueTypeUInt32);
}
std::vector<float> QVTx_MakeFloatVectorFromPBArray(const QVTx_PBArray* array) {
  return vectorFrom<float>(array, PBArrayValueTypeFloat);
}

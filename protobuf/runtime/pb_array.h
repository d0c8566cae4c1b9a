#pragma once

// Typed value arrays: the storage of every repeated field.
//
// A QVTx_PBArray holds elements of one value type, fixed at creation: objects
// (retained references) or one of seven scalar types stored unboxed in one
// contiguous block, so that packed fields are written and compared with
// single memory operations. Typed accessors refuse the wrong type with
// QVTx_PBArrayTypeMismatchException. QVTx_PBMutableArray adds the changers
// and tells its owning message (or a delegate) before any element is added,
// so that an array created on demand attaches itself to its parent at the
// first addition.
//
//   auto values = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeInt32);
//   values->addInt32(7);
//   int32_t first = values->int32AtIndex(0);
//   for (platform::Object* o : messages->objects()) { ... }   // object arrays
//
// Failures are platform::Exception values with the names below (and the
// platform's range, invalid-argument and generic names).
//
// Threading: none. An array belongs to one message and is used on one thread
// at a time; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/exception.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"
#include "protobuf/runtime/small_blocks.h"

enum PBArrayValueType : std::int32_t {
  PBArrayValueTypeObject = 0,
  PBArrayValueTypeBool = 1,
  PBArrayValueTypeInt32 = 2,
  PBArrayValueTypeUInt32 = 3,
  PBArrayValueTypeInt64 = 4,
  PBArrayValueTypeUInt64 = 5,
  PBArrayValueTypeFloat = 6,
  PBArrayValueTypeDouble = 7,
};

// One row per value type, indexed by the type: it replaces a switch on the
// type in every generic path. Numbers are boxed as platform::Value (a UInt64
// above INT64_MAX boxes as its bit pattern, which unboxes back unchanged).
struct PBValueTypeInfo {
  std::size_t size;
  platform::Value (*box)(const void* storage, std::size_t index);
  void (*unbox)(const platform::Value& number, void* destination);
  std::string (*describe)(const void* storage, std::size_t index);
  const char* name;
};
extern const PBValueTypeInfo PBValueTypes[8];

inline constexpr const char* QVTx_PBArrayTypeMismatchException = "QVTx_PBArrayTypeMismatchException";
inline constexpr const char* QVTx_PBArrayNumberExpectedException = "QVTx_PBArrayNumberExpectedException";
inline constexpr const char* QVTx_PBArrayAllocationFailureException = "QVTx_PBArrayAllocationFailureException";

class QVTx_PBMutableArray;
class QVTx_PBGeneratedMessage;

namespace pb_detail {
// The notice a message's array made on demand gives that message before it
// first grows (generated_message.cc): the array attaches to it.
void pendingArrayWillGrow(QVTx_PBGeneratedMessage* owner, QVTx_PBMutableArray* array);
}  // namespace pb_detail

// Told before elements are added to a mutable array (the count may be 0).
// The message that owns the array implements it.
class PBMutableArrayDelegate {
 public:
  virtual void pbMutableArray(QVTx_PBMutableArray* array, std::uint64_t willAddElements) = 0;

 protected:
  ~PBMutableArrayDelegate() = default;
};

// Key-value coding of object elements (valueForKey / setValueForKey on an
// object array). An element that does not implement it raises
// NSUnknownKeyException.
class PBKeyValueCoding {
 public:
  virtual platform::Value valueForKey(const std::string& key) const = 0;
  virtual void setValueForKey(const platform::Value& value, const std::string& key) = 0;

 protected:
  ~PBKeyValueCoding() = default;
};

namespace pb_detail {
[[noreturn]] void throwTypeMismatch(const char* expected);
[[noreturn]] void throwRange(std::uint64_t index, std::uint64_t count);
}  // namespace pb_detail

class QVTx_PBArray : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBArray, platform::Object)

 public:
  // Count and capacity both `count`, contents as allocated (the caller fills
  // them; object slots start null). Null when the storage cannot be had.
  static platform::Ref<QVTx_PBArray> arrayWithCount(std::uint64_t count, PBArrayValueType valueType);
  static platform::Ref<QVTx_PBArray> arrayWithValueType(PBArrayValueType valueType);
  // Copies `count` elements of the type from raw storage (objects retained).
  static platform::Ref<QVTx_PBArray> arrayWithValues(const void* values, std::uint64_t count, PBArrayValueType valueType);
  // From platform values: objects as they are, strings and data as
  // PBStringObject and PBDataObject (any other value is a type mismatch); a
  // scalar type needs number values.
  static platform::Ref<QVTx_PBArray> arrayWithArray(const platform::Array& array, PBArrayValueType valueType);
  static platform::Ref<QVTx_PBArray> arrayWithObject(platform::Object* object);
  static platform::Ref<QVTx_PBArray> arrayWithInt32(std::int32_t value);
  // Mutable arrays from a list; a null object, or INT32_MAX for the int32
  // form, ends the list as the terminator would.
  static platform::Ref<QVTx_PBMutableArray> arrayWithObjects(std::initializer_list<platform::Object*> objects);
  static platform::Ref<QVTx_PBMutableArray> arrayWithInt32s(std::initializer_list<std::int32_t> values);

  ~QVTx_PBArray() override;

  // Arrays are among the many small objects a parse makes.
  static void* operator new(std::size_t size) { return pb_detail::allocateSmallBlock(size); }
  static void operator delete(void* p) { pb_detail::freeSmallBlock(p); }

  PBArrayValueType valueType() const { return static_cast<PBArrayValueType>(valueType_); }
  std::uint64_t count() const { return count_; }
  std::uint64_t capacity() const { return capacity_; }
  // The raw element storage (count × element size bytes), for packed writes.
  const void* data() const { return data_; }

  // Index checked first, then the type.
  platform::Object* objectAtIndex(std::uint64_t index) const { return at<platform::Object*>(index, PBArrayValueTypeObject); }
  platform::Object* operator[](std::uint64_t index) const { return objectAtIndex(index); }
  bool boolAtIndex(std::uint64_t index) const { return at<bool>(index, PBArrayValueTypeBool); }
  std::int32_t int32AtIndex(std::uint64_t index) const { return at<std::int32_t>(index, PBArrayValueTypeInt32); }
  std::uint32_t uint32AtIndex(std::uint64_t index) const { return at<std::uint32_t>(index, PBArrayValueTypeUInt32); }
  std::int64_t int64AtIndex(std::uint64_t index) const { return at<std::int64_t>(index, PBArrayValueTypeInt64); }
  std::uint64_t uint64AtIndex(std::uint64_t index) const { return at<std::uint64_t>(index, PBArrayValueTypeUInt64); }
  float floatAtIndex(std::uint64_t index) const { return at<float>(index, PBArrayValueTypeFloat); }
  double doubleAtIndex(std::uint64_t index) const { return at<double>(index, PBArrayValueTypeDouble); }

  // Type checked; null when empty.
  platform::Object* firstObject() const;
  platform::Object* lastObject() const;

  // Objects as object values, scalars boxed as numbers.
  platform::Array array() const;
  // The block's non-null results; it gets the element (objects) or its boxed
  // number (scalars).
  platform::Array arrayWithConversion(const std::function<platform::Value(const platform::Value&)>& block) const;
  // A new array of the receiver's class: the receiver's elements, then the other's.
  platform::Ref<QVTx_PBArray> arrayByAppendingArray(const QVTx_PBArray* other) const;

  void enumerateObjectsUsingBlock(const std::function<void(platform::Object*, std::uint64_t, bool*)>& block) const;
  void enumerateInt32sUsingBlock(const std::function<void(std::int32_t, std::uint64_t, bool*)>& block) const;

  // Fast enumeration of an object array (type checked when the range is
  // made). Changing a mutable array while iterating raises NSGenericException
  // at the next step.
  class ObjectIterator {
   public:
    platform::Object* operator*() const;
    ObjectIterator& operator++();
    bool operator!=(const ObjectIterator& other) const { return index_ != other.index_; }

   private:
    friend class QVTx_PBArray;
    ObjectIterator(const QVTx_PBArray* array, std::uint64_t index, std::uint64_t mutations)
        : array_(array), index_(index), mutations_(mutations) {}
    const QVTx_PBArray* array_;
    std::uint64_t index_;
    std::uint64_t mutations_;
  };
  struct ObjectRange {
    ObjectIterator b, e;
    ObjectIterator begin() const { return b; }
    ObjectIterator end() const { return e; }
  };
  ObjectRange objects() const;

  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override;
  std::string description() const override;

  // An immutable array answers itself; a mutable one a new immutable copy.
  virtual platform::Ref<QVTx_PBArray> copy() const;
  platform::Ref<QVTx_PBMutableArray> mutableCopy() const;

  // Key-value coding of object elements (PBKeyValueCoding).
  platform::Array valueForKey(const std::string& key) const;
  void setValueForKey(const platform::Value& value, const std::string& key) const;

 protected:
  explicit QVTx_PBArray(PBArrayValueType valueType) : valueType_(static_cast<std::uint8_t>(valueType)) {}
  // Storage for `count` elements, count and capacity set; false when it
  // cannot be allocated.
  bool allocate(std::uint64_t count);
  // Copies `count` elements into the slots from `at` (within the capacity),
  // retaining objects.
  void placeElements(std::uint64_t at, const void* values, std::uint64_t count);
  // What a mutable array changes on every mutation; 0 for an immutable one.
  virtual std::uint64_t mutations() const { return 0; }
  virtual platform::Ref<QVTx_PBArray> makeEmpty() const;
  void checkType(PBArrayValueType expected) const {
    if (valueType_ != expected) pb_detail::throwTypeMismatch(PBValueTypes[expected].name);
  }
  void checkMutations(std::uint64_t noted) const;

  template <class T>
  T at(std::uint64_t index, PBArrayValueType type) const {
    if (index >= count_) pb_detail::throwRange(index, count_);
    checkType(type);
    return static_cast<const T*>(data_)[index];
  }

  template <class Array>
  static platform::Ref<Array> makeWithValues(const void* values, std::uint64_t count, PBArrayValueType valueType);
  template <class Array>
  static platform::Ref<Array> makeWithArray(const platform::Array& array, PBArrayValueType valueType);

  // The element storage sits right after the object, in its own block
  // (arrayWithValueType with a capacity); it is never freed on its own.
  bool hasInlineStorage() const { return inlineStorage_; }
  std::uint8_t* inlineStorage() { return reinterpret_cast<std::uint8_t*>(this) + kInlineStorageOffset; }
  static constexpr std::size_t kInlineStorageOffset = 56;

  // Parsed trees hold one array per repeated field, so the object is kept
  // to 56 bytes (the mutable array's members fill this one's tail): counts
  // are 32 bits, and an array refuses to grow past 2^32 - 1 elements.
  void* data_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint8_t valueType_;
  bool inlineStorage_ = false;
};

class QVTx_PBMutableArray : public QVTx_PBArray {
  PLATFORM_OBJECT(QVTx_PBMutableArray, QVTx_PBArray)

 public:
  static platform::Ref<QVTx_PBMutableArray> arrayWithCount(std::uint64_t count, PBArrayValueType valueType);
  static platform::Ref<QVTx_PBMutableArray> arrayWithValueType(PBArrayValueType valueType);
  // Empty, with room for `capacity` elements (the delegate is not yet set, so
  // nobody is told). Room that fits a small block is made in the array's own
  // block, after the object: the values of an array whose size is known when
  // it is made (a parsed one) then lie next to its count, one block and one
  // pointer step fewer for whoever walks the tree.
  static platform::Ref<QVTx_PBMutableArray> arrayWithValueType(PBArrayValueType valueType, std::uint64_t capacity);
  static platform::Ref<QVTx_PBMutableArray> arrayWithValues(const void* values, std::uint64_t count, PBArrayValueType valueType);
  static platform::Ref<QVTx_PBMutableArray> arrayWithArray(const platform::Array& array, PBArrayValueType valueType);
  static platform::Ref<QVTx_PBMutableArray> arrayWithObject(platform::Object* object);
  static platform::Ref<QVTx_PBMutableArray> arrayWithInt32(std::int32_t value);

  // Tells the delegate or the owning message (always, even for 0), then
  // makes room for n more. Growth that fails raises and leaves the array as
  // it was.
  void ensureAdditionalCapacity(std::uint64_t n) {
    if (link_) [[unlikely]]
      tellLink(n);
    if (n > capacity_ - count_) grow(n);
  }

  void addObject(platform::Object* object);
  void addBool(bool value) { add<bool>(value, PBArrayValueTypeBool); }
  void addInt32(std::int32_t value) { add<std::int32_t>(value, PBArrayValueTypeInt32); }
  void addUInt32(std::uint32_t value) { add<std::uint32_t>(value, PBArrayValueTypeUInt32); }
  void addInt64(std::int64_t value) { add<std::int64_t>(value, PBArrayValueTypeInt64); }
  void addUInt64(std::uint64_t value) { add<std::uint64_t>(value, PBArrayValueTypeUInt64); }
  void addFloat(float value) { add<float>(value, PBArrayValueTypeFloat); }
  void addDouble(double value) { add<double>(value, PBArrayValueTypeDouble); }

  // Type checked first, then the index. A null object is stored as given.
  void replaceObjectAtIndex(std::uint64_t index, platform::Object* object);
  void replaceBoolAtIndex(std::uint64_t index, bool value) { replace<bool>(index, value, PBArrayValueTypeBool); }
  void replaceInt32AtIndex(std::uint64_t index, std::int32_t value) { replace<std::int32_t>(index, value, PBArrayValueTypeInt32); }
  void replaceUInt32AtIndex(std::uint64_t index, std::uint32_t value) { replace<std::uint32_t>(index, value, PBArrayValueTypeUInt32); }
  void replaceInt64AtIndex(std::uint64_t index, std::int64_t value) { replace<std::int64_t>(index, value, PBArrayValueTypeInt64); }
  void replaceUInt64AtIndex(std::uint64_t index, std::uint64_t value) { replace<std::uint64_t>(index, value, PBArrayValueTypeUInt64); }
  void replaceFloatAtIndex(std::uint64_t index, float value) { replace<float>(index, value, PBArrayValueTypeFloat); }
  void replaceDoubleAtIndex(std::uint64_t index, double value) { replace<double>(index, value, PBArrayValueTypeDouble); }
  // An index equal to the count adds; any other replaces.
  void setObjectAtIndexedSubscript(platform::Object* object, std::uint64_t index);

  // A bulk append for readers that decode values in place (packed fields):
  // room for `n` more elements of the type (the delegate told, as for any
  // addition), answered as the first new slot. The caller fills slots and
  // then commits how many it filled; only committed slots count.
  template <class T>
  T* beginAppend(std::uint64_t n, PBArrayValueType type) {
    checkType(type);
    ensureAdditionalCapacity(n);
    return static_cast<T*>(data_) + count_;
  }
  void commitAppend(std::uint64_t filled) {
    count_ += static_cast<std::uint32_t>(filled);
    ++mutationCount_;
  }

  void appendArray(const QVTx_PBArray* other);
  void appendValues(const void* values, PBArrayValueType valueType, std::uint64_t count);
  void setArray(const QVTx_PBArray* other);
  // Releases the elements and the storage; the delegate is not told.
  void removeAllValues();

  // Not retained: its owner clears it before it lets the array go.
  PBMutableArrayDelegate* delegate() const {
    return link_ & kOwnerTag ? nullptr : reinterpret_cast<PBMutableArrayDelegate*>(link_);
  }
  void setDelegate(PBMutableArrayDelegate* delegate) { link_ = reinterpret_cast<std::uintptr_t>(delegate); }
  // The message that made this array on demand and holds it pending (told
  // through pb_detail::pendingArrayWillGrow, so that messages need not carry
  // a delegate interface); it replaces any delegate. Not retained either.
  QVTx_PBGeneratedMessage* ownerMessage() const {
    return link_ & kOwnerTag ? reinterpret_cast<QVTx_PBGeneratedMessage*>(link_ & ~kOwnerTag) : nullptr;
  }
  void setOwnerMessage(QVTx_PBGeneratedMessage* owner) {
    link_ = owner ? reinterpret_cast<std::uintptr_t>(owner) | kOwnerTag : 0;
  }

  std::uint64_t mutationCount() const { return mutationCount_; }

  platform::Ref<QVTx_PBArray> copy() const override;

 protected:
  explicit QVTx_PBMutableArray(PBArrayValueType valueType) : QVTx_PBArray(valueType) {}
  std::uint64_t mutations() const override { return mutationCount_; }
  platform::Ref<QVTx_PBArray> makeEmpty() const override;

 private:
  friend class QVTx_PBArray;
  friend void QVTx_PBArrayAddRetainedObject(QVTx_PBMutableArray* array, platform::Ref<platform::Object> object);

  void grow(std::uint64_t n);
  void appendRaw(const void* values, std::uint64_t n);

  template <class T>
  void add(T value, PBArrayValueType type) {
    checkType(type);
    ensureAdditionalCapacity(1);
    static_cast<T*>(data_)[count_++] = value;
    ++mutationCount_;
  }
  template <class T>
  void replace(std::uint64_t index, T value, PBArrayValueType type) {
    checkType(type);
    if (index >= count_) pb_detail::throwRange(index, count_);
    static_cast<T*>(data_)[index] = value;
    ++mutationCount_;
  }

  // Only compared for equality (by iterators), so wrapping is harmless.
  std::uint32_t mutationCount_ = 0;
  // A delegate, or the owning message with the low bit set (both are at
  // least 8-byte aligned); 0 for neither.
  static constexpr std::uintptr_t kOwnerTag = 1;
  std::uintptr_t link_ = 0;

  void tellLink(std::uint64_t n) {
    if (link_ & kOwnerTag) pb_detail::pendingArrayWillGrow(ownerMessage(), this);
    else reinterpret_cast<PBMutableArrayDelegate*>(link_)->pbMutableArray(this, n);
  }
};

static_assert(sizeof(QVTx_PBMutableArray) == 56, "an array is one 56-byte small block");

// 0 for a missing array.
inline std::uint64_t QVTx_PBArrayCount(const QVTx_PBArray* array) { return array ? array->count() : 0; }

// Appends an object whose reference the caller hands over (the parse path).
inline void QVTx_PBArrayAddRetainedObject(QVTx_PBMutableArray* array, platform::Ref<platform::Object> object) {
  array->checkType(PBArrayValueTypeObject);
  array->ensureAdditionalCapacity(1);
  static_cast<platform::Object**>(array->data_)[array->count_++] = object.leak();
  ++array->mutationCount_;
}

// Copies of the scalar storage for the SDKs; each checks the array's type.
std::vector<std::int32_t> QVTx_MakeInt32VectorFromPBArray(const QVTx_PBArray* array);
std::vector<std::uint32_t> QVTx_MakeUInt32VectorFromPBArray(const QVTx_PBArray* array);
std::vector<float> QVTx_MakeFloatVectorFromPBArray(const QVTx_PBArray* array);

/*
 * Keeps 32-bit integers inside the object or in one heap block, and builds, reads, compares,
 * archives and edits them for an immutable and a mutable class. The static constructors of both
 * classes go through one factory template, whose type argument picks the class. The factory calls
 * setCount before it touches buffer_, because a fresh object has none. setCount is also where
 * storage is resized or moved, for append and pop too, so a pointer into the values may not
 * outlive a count change.
 */
#include "base/int32_array.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/string_utilities.h"
#include "base/value_helpers.h"
#include "platform/class_info.h"
#include "platform/exception.h"

using platform::Ref;
using qvtcore::utils::qvtutils::QVTx_StringPrintf;

PLATFORM_DEFINE_CLASS(QVTInt32Array, platform::Object)
PLATFORM_DEFINE_CLASS(QVTMutableInt32Array, QVTInt32Array)
PLATFORM_DEFINE_CODING(QVTInt32Array, true)
PLATFORM_DEFINE_CODING(QVTMutableInt32Array, true)

template <class T>
struct Int32ArrayFactory {
  // setCount must come first: it attaches storage, zeroes the new values and rejects a count whose
  // byte size would wrap. With null `values` those zeros stay as the content.
  static Ref<T> withBuffer(const std::int32_t* values, std::uint64_t count) {
    Ref<T> array(new T);
    array->setCount(count);
    if (values != nullptr && count > 0) std::memcpy(array->buffer_, values, count * sizeof(std::int32_t));
    return array;
  }
  static Ref<T> withCount(std::uint64_t count, std::int32_t value) {
    Ref<T> array = withBuffer(nullptr, count);
    std::fill_n(array->buffer_, count, value);
    return array;
  }
  // The cast yields null for a null pointer as well as for another type, so both give a null
  // result, not an empty array.
  static Ref<T> withInt32Array(const platform::Object* other) {
    const auto* source = dynamic_cast<const QVTInt32Array*>(other);
    if (source == nullptr) return nullptr;
    return withBuffer(source->buffer(), source->count());
  }
  // A value without an integer form becomes 0, so positions still match the input. Going through
  // the unsigned type cuts modulo 2^32: 4294967301 gives 5.
  static Ref<T> withArray(const platform::Array& numbers) {
    Ref<T> array = withBuffer(nullptr, numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // The low 32 bits, as the platform's int value of a number.
      array->buffer_[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(numbers[i].integerValue().value_or(0)));
    }
    return array;
  }
  // A missing field gives an empty array, not null. The division rounds down, so bytes after the
  // last whole value are ignored.
  static Ref<T> withCoder(platform::KeyedUnarchiver& coder) {
    const std::optional<platform::Bytes> data = coder.decodeDataForKey("Data");
    if (!data) return withBuffer(nullptr, 0);
    const std::uint64_t count = data->size() / sizeof(std::int32_t);
    Ref<T> array = withBuffer(nullptr, count);
    if (count > 0) std::memcpy(array->buffer_, data->data(), count * sizeof(std::int32_t));
    return array;
  }
};

namespace {

[[noreturn]] void raiseAllocation(std::uint64_t count) {
  throw platform::Exception(platform::kMallocException,
                            QVTx_StringPrintf("allocation too large (%u)", static_cast<unsigned>(count * 4)));
}

}  // namespace

QVTInt32Array::~QVTInt32Array() {
  // buffer_ may be null, the member array or a heap block, and only the last may be passed to
  // free.
  if (buffer_ != nullptr && buffer_ != internalFixedBuffer_) std::free(buffer_);
}

// Both numbers are printed as their low 32 bits. For an empty array callers pass count_ - 1, which
// wraps, so the message says 4294967295.
void QVTInt32Array::raiseRange(std::uint64_t index, std::uint64_t last) {
  throw platform::Exception(platform::kRangeException,
                            QVTx_StringPrintf("index (%u) out of range (%u)", static_cast<unsigned>(index),
                                              static_cast<unsigned>(last)));
}

void QVTInt32Array::setCount(std::uint64_t count) {
  // A new object already has count_ 0 but no buffer; the null test lets a first setCount(0) go on
  // and attach the inline storage.
  if (buffer_ != nullptr && count_ == count) return;
  const std::uint64_t oldCount = count_;
  internalBuffer_ = internalFixedBuffer_;
  const bool onHeap = buffer_ != nullptr && buffer_ != internalFixedBuffer_;
  if (count <= internalBufferMaxCount_) {
    if (onHeap) {
      std::memcpy(internalFixedBuffer_, buffer_, std::min(oldCount, count) * sizeof(std::int32_t));
      std::free(buffer_);
    }
    buffer_ = internalFixedBuffer_;
    bufferCapacity_ = internalBufferMaxCount_;
  } else if (!(onHeap && bufferCapacity_ / 4 <= count && count <= bufferCapacity_)) {
    // Twice the count, checked before the multiplication can wrap; on any
    // failure the array keeps its storage and count.
    if (count > SIZE_MAX / (2 * sizeof(std::int32_t))) raiseAllocation(count);
    // Doubling leaves room for later appends: the fifth value gets a block for 10, the eleventh
    // one for 22.
    const std::size_t bytes = static_cast<std::size_t>(count) * 2 * sizeof(std::int32_t);
    std::int32_t* block;
    if (onHeap) {
      // A failed realloc leaves the old block valid, and buffer_ is assigned only after the check,
      // so a raise here loses nothing.
      block = static_cast<std::int32_t*>(std::realloc(buffer_, bytes));
      if (block == nullptr) raiseAllocation(count);
    } else {
      block = static_cast<std::int32_t*>(std::malloc(bytes));
      if (block == nullptr) raiseAllocation(count);
      if (buffer_ != nullptr) std::memcpy(block, buffer_, std::min(oldCount, count) * sizeof(std::int32_t));
    }
    buffer_ = block;
    bufferCapacity_ = count * 2;
  }
  // Values the new count exposes read as 0, not as what an earlier count
  // left there.
  if (count > oldCount) std::memset(buffer_ + oldCount, 0, (count - oldCount) * sizeof(std::int32_t));
  count_ = count;
}

Ref<QVTInt32Array> QVTInt32Array::create() { return Int32ArrayFactory<QVTInt32Array>::withBuffer(nullptr, 0); }
Ref<QVTInt32Array> QVTInt32Array::arrayWithBuffer(const std::int32_t* values, std::uint64_t count) {
  return Int32ArrayFactory<QVTInt32Array>::withBuffer(values, count);
}
Ref<QVTInt32Array> QVTInt32Array::arrayWithCount(std::uint64_t count) {
  return Int32ArrayFactory<QVTInt32Array>::withBuffer(nullptr, count);
}
Ref<QVTInt32Array> QVTInt32Array::arrayWithCount(std::uint64_t count, std::int32_t value) {
  return Int32ArrayFactory<QVTInt32Array>::withCount(count, value);
}
Ref<QVTInt32Array> QVTInt32Array::arrayWithValue(std::int32_t value) {
  return Int32ArrayFactory<QVTInt32Array>::withBuffer(&value, 1);
}
Ref<QVTInt32Array> QVTInt32Array::arrayWithInt32Array(const platform::Object* other) {
  return Int32ArrayFactory<QVTInt32Array>::withInt32Array(other);
}
Ref<QVTInt32Array> QVTInt32Array::arrayWithArray(const platform::Array& numbers) {
  return Int32ArrayFactory<QVTInt32Array>::withArray(numbers);
}
Ref<QVTInt32Array> QVTInt32Array::initWithCoder(platform::KeyedUnarchiver& coder) {
  return Int32ArrayFactory<QVTInt32Array>::withCoder(coder);
}

// These repeat the base class's names so that a call through this class builds a mutable object;
// the inherited versions would build an immutable one.
Ref<QVTMutableInt32Array> QVTMutableInt32Array::create() {
  return Int32ArrayFactory<QVTMutableInt32Array>::withBuffer(nullptr, 0);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::arrayWithBuffer(const std::int32_t* values, std::uint64_t count) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withBuffer(values, count);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::arrayWithCount(std::uint64_t count) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withBuffer(nullptr, count);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::arrayWithCount(std::uint64_t count, std::int32_t value) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withCount(count, value);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::arrayWithValue(std::int32_t value) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withBuffer(&value, 1);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::arrayWithInt32Array(const platform::Object* other) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withInt32Array(other);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::arrayWithArray(const platform::Array& numbers) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withArray(numbers);
}
Ref<QVTMutableInt32Array> QVTMutableInt32Array::initWithCoder(platform::KeyedUnarchiver& coder) {
  return Int32ArrayFactory<QVTMutableInt32Array>::withCoder(coder);
}

// Returns the inline storage even while the values are on the heap; compare it with buffer() to
// learn which is in use.
const std::int32_t* QVTInt32Array::internalBuffer(std::uint64_t* capacity) const {
  if (capacity != nullptr) *capacity = internalBufferMaxCount_;
  return internalFixedBuffer_;
}

std::int32_t QVTInt32Array::int32AtIndex(std::uint64_t index) const {
  if (index >= count_) raiseRange(index, count_ - 1);
  return buffer_[index];
}

std::int32_t QVTInt32Array::lastInt32() const {
  if (count_ == 0) raiseRange(0, count_ - 1);
  return buffer_[count_ - 1];
}

std::uint64_t QVTInt32Array::indexOfInt32(std::int32_t value) const {
  for (std::uint64_t i = 0; i < count_; ++i) {
    if (buffer_[i] == value) return i;
  }
  return kNotFound;
}

// A run of 0 values is allowed, but `index` must still name an existing value. With three values,
// index 1 and count 3 fail because 3 > 2, and the message reports index 3, the end of the run.
std::int32_t* QVTInt32Array::writableBufferAtIndex(std::uint64_t index, std::uint64_t count) {
  if (index >= count_) raiseRange(index, count_ - 1);
  // index < count_, so count_ - index cannot wrap where index + count could.
  if (count > count_ - index) raiseRange(index + count - 1, count_ - 1);
  return buffer_ + index;
}

const std::int32_t* QVTInt32Array::bufferAtIndex(std::uint64_t index, std::uint64_t count) const {
  return const_cast<QVTInt32Array*>(this)->writableBufferAtIndex(index, count);
}

void QVTInt32Array::enumerateInt32sUsingBlock(
    const std::function<void(std::int32_t value, std::uint64_t index, bool* stop)>& block) const {
  bool stop = false;
  // `stop` is tested before each call, so the call that sets it is the last.
  for (std::uint64_t i = 0; i < count_ && !stop; ++i) block(buffer_[i], i, &stop);
}

// Hands out this same object, so a later setCount through one reference shows through the others.
// The mutable class overrides this with a real copy.
Ref<QVTInt32Array> QVTInt32Array::copy() const { return Ref<QVTInt32Array>(const_cast<QVTInt32Array*>(this)); }

Ref<QVTMutableInt32Array> QVTInt32Array::mutableCopy() const {
  return QVTMutableInt32Array::arrayWithBuffer(buffer_, count_);
}

Ref<QVTInt32Array> QVTMutableInt32Array::copy() const { return QVTInt32Array::arrayWithBuffer(buffer_, count_); }

std::string QVTInt32Array::stringValue() const {
  std::string text = "(";
  for (std::uint64_t i = 0; i < count_; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(buffer_[i]);
  }
  return text + ")";
}

std::string QVTInt32Array::description() const {
  return QVTx_StringPrintf("%s %p: %u ints %s", className().c_str(), static_cast<const void*>(this),
                           static_cast<unsigned>(count_), stringValue().c_str());
}

bool QVTInt32Array::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  const auto* array = dynamic_cast<const QVTInt32Array*>(other);
  if (array == nullptr || array->count_ != count_) return false;
  return count_ == 0 || std::memcmp(array->buffer_, buffer_, count_ * sizeof(std::int32_t)) == 0;
}

std::size_t QVTInt32Array::hash() const {
  std::uint64_t h = 0;
  for (std::uint64_t i = 0; i < count_; ++i) {
    // Each value is sign-extended first, so {3, -1} gives 3 * 31 - 1 = 92. Class and capacity do
    // not enter, so arrays that isEqual accepts hash alike.
    h = h * 31 + static_cast<std::uint64_t>(static_cast<std::int64_t>(buffer_[i]));
  }
  return static_cast<std::size_t>(h);
}

void QVTInt32Array::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeData(platform::Bytes(reinterpret_cast<const std::uint8_t*>(buffer_), count_ * sizeof(std::int32_t)),
                   "Data");
}

void QVTMutableInt32Array::setInt32(std::int32_t value, std::uint64_t atIndex) {
  if (atIndex >= count_) raiseRange(atIndex, count_ - 1);
  buffer_[atIndex] = value;
}

void QVTMutableInt32Array::appendInt32(std::int32_t value) {
  setCount(count_ + 1);
  buffer_[count_ - 1] = value;
}

void QVTMutableInt32Array::appendInt32Array(const QVTInt32Array* other) {
  if (other == nullptr) return;
  const std::uint64_t oldCount = count_;
  // Read before setCount, which changes it when an array is appended to itself: two values must
  // add 2, not 4.
  const std::uint64_t added = other->count();
  // A wrapped sum would pass as a small count and shrink the array.
  if (added > UINT64_MAX - oldCount) raiseAllocation(UINT64_MAX);
  setCount(oldCount + added);
  // `other` may be this array, whose values the growth has moved.
  if (added > 0) std::memmove(buffer_ + oldCount, other->buffer(), added * sizeof(std::int32_t));
}

std::int32_t QVTMutableInt32Array::popInt32() {
  if (count_ == 0) raiseRange(0, count_ - 1);
  // Taken before the shrink, which may move the storage: going from five values to four frees the
  // heap block.
  const std::int32_t value = buffer_[count_ - 1];
  setCount(count_ - 1);
  return value;
}

void QVTMutableInt32Array::enumerateMutableBufferUsingBlock(
    const std::function<void(std::int32_t* element, std::uint64_t index)>& block) {
  // The element pointer holds only while the storage stays put; a block that changes the count may
  // leave it dangling.
  for (std::uint64_t i = 0; i < count_; ++i) block(buffer_ + i, i);
}

bool QVTAreInt32ArraysEqualOrBothEmpty(const QVTInt32Array* a, const QVTInt32Array* b) {
  // Settles the pairs in which null stands for empty. Past this line at least one of the arrays
  // has values.
  if ((a == nullptr || a->count() == 0) && (b == nullptr || b->count() == 0)) return true;
  return QVTAreEqualOrBothNil(a, b);
}

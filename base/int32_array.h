#pragma once

// QVTInt32Array: a compact array of signed 32-bit integers with value
// semantics (index and identifier lists of the SDKs); QVTMutableInt32Array
// adds changes in place.
//
//   auto ids = QVTMutableInt32Array::arrayWithCount(0);
//   ids->appendInt32(7);
//   ids->appendInt32(-3);
//   ids->stringValue();                       // "(7, -3)"
//   platform::Ref<QVTInt32Array> frozen = ids->copy();
//
// Up to four values live inside the object; more live in one heap block that
// grows to twice the count it must hold and shrinks only when the count falls
// below a quarter of its capacity (or to four or fewer, back inside the
// object). Values a growth exposes read as 0.
//
// Errors are exceptions, as for the platform's own collections: an index out
// of range raises platform::kRangeException with "index (i) out of range
// (count - 1)"; a count whose storage cannot be allocated raises
// platform::kMallocException "allocation too large (bytes)" and leaves the
// array as it was.
//
// Conversions from protocol-buffer arrays live with the protocol-buffer
// runtime (protobuf/runtime/int32_array_conversions.h).
//
// Threading: an immutable array may be shared; a mutable one is changed by
// one thread at a time and not read meanwhile.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/archiver.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"

class QVTMutableInt32Array;

class QVTInt32Array : public platform::Object, public platform::Coding {
  PLATFORM_OBJECT(QVTInt32Array, platform::Object)

 public:
  // What indexOfInt32 answers for a value that is absent.
  static constexpr std::uint64_t kNotFound = 0x7FFFFFFFFFFFFFFFull;
  static constexpr std::uint64_t kInternalCapacity = 4;

  // Empty.
  static platform::Ref<QVTInt32Array> create();
  // `count` values copied from `values`; with no values, `count` zeros.
  static platform::Ref<QVTInt32Array> arrayWithBuffer(const std::int32_t* values, std::uint64_t count);
  static platform::Ref<QVTInt32Array> arrayWithCount(std::uint64_t count);
  static platform::Ref<QVTInt32Array> arrayWithCount(std::uint64_t count, std::int32_t value);
  static platform::Ref<QVTInt32Array> arrayWithValue(std::int32_t value);
  // A copy of another int32 array; null for any other object.
  static platform::Ref<QVTInt32Array> arrayWithInt32Array(const platform::Object* other);
  // Each number's integer value cut to its low 32 bits (doubles truncate
  // toward zero first, saturating, NaN as 0); anything not a number as 0.
  static platform::Ref<QVTInt32Array> arrayWithArray(const platform::Array& numbers);

  ~QVTInt32Array() override;

  std::uint64_t count() const { return count_; }
  std::uint64_t bufferCapacity() const { return bufferCapacity_; }
  std::uint64_t internalCapacity() const { return internalBufferMaxCount_; }
  const std::int32_t* buffer() const { return buffer_; }
  // The inline storage; writes its capacity (4) to `capacity`.
  const std::int32_t* internalBuffer(std::uint64_t* capacity) const;

  std::int32_t int32AtIndex(std::uint64_t index) const;
  std::int32_t lastInt32() const;
  std::uint64_t indexOfInt32(std::int32_t value) const;
  // The values from `index` on, of which `count` must exist.
  const std::int32_t* bufferAtIndex(std::uint64_t index, std::uint64_t count) const;
  void enumerateInt32sUsingBlock(const std::function<void(std::int32_t value, std::uint64_t index, bool* stop)>& block) const;

  // Sets the count, growing or shrinking the storage (see the top of this
  // file). Public on both classes, as on the platform.
  void setCount(std::uint64_t count);

  // An immutable array answers itself; a mutable one a new immutable copy.
  virtual platform::Ref<QVTInt32Array> copy() const;
  platform::Ref<QVTMutableInt32Array> mutableCopy() const;

  // "(1, 2, 3)".
  std::string stringValue() const;
  // "QVTInt32Array 0x...: 3 ints (1, 2, 3)".
  std::string description() const override;
  // Another int32 array (either class) with the same values.
  bool isEqual(const platform::Object* other) const override;
  // h = h * 31 + value over the values, wrapping at 64 bits.
  std::size_t hash() const override;

  // The values' bytes in machine order under "Data".
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::Ref<QVTInt32Array> initWithCoder(platform::KeyedUnarchiver& coder);

 protected:
  QVTInt32Array() = default;
  [[noreturn]] static void raiseRange(std::uint64_t index, std::uint64_t last);
  std::int32_t* writableBufferAtIndex(std::uint64_t index, std::uint64_t count);
  void fillFrom(const std::int32_t* values, std::uint64_t count);
  template <class T>
  friend struct Int32ArrayFactory;

  std::uint64_t count_ = 0;
  std::int32_t* buffer_ = nullptr;
  std::uint64_t bufferCapacity_ = 0;
  std::int32_t* internalBuffer_ = nullptr;
  std::uint64_t internalBufferMaxCount_ = kInternalCapacity;
  std::int32_t internalFixedBuffer_[kInternalCapacity] = {0, 0, 0, 0};
};

class QVTMutableInt32Array : public QVTInt32Array {
  PLATFORM_OBJECT(QVTMutableInt32Array, QVTInt32Array)

 public:
  static platform::Ref<QVTMutableInt32Array> create();
  static platform::Ref<QVTMutableInt32Array> arrayWithBuffer(const std::int32_t* values, std::uint64_t count);
  static platform::Ref<QVTMutableInt32Array> arrayWithCount(std::uint64_t count);
  static platform::Ref<QVTMutableInt32Array> arrayWithCount(std::uint64_t count, std::int32_t value);
  static platform::Ref<QVTMutableInt32Array> arrayWithValue(std::int32_t value);
  static platform::Ref<QVTMutableInt32Array> arrayWithInt32Array(const platform::Object* other);
  static platform::Ref<QVTMutableInt32Array> arrayWithArray(const platform::Array& numbers);
  static platform::Ref<QVTMutableInt32Array> initWithCoder(platform::KeyedUnarchiver& coder);

  platform::Ref<QVTInt32Array> copy() const override;

  std::int32_t* mutableBuffer() { return buffer_; }
  std::int32_t* mutableBufferAtIndex(std::uint64_t index, std::uint64_t count) {
    return writableBufferAtIndex(index, count);
  }
  void setInt32(std::int32_t value, std::uint64_t atIndex);
  void appendInt32(std::int32_t value);
  void appendInt32Array(const QVTInt32Array* other);
  void removeAll() { setCount(0); }
  std::int32_t popInt32();
  void enumerateMutableBufferUsingBlock(const std::function<void(std::int32_t* element, std::uint64_t index)>& block);

 protected:
  QVTMutableInt32Array() = default;
  template <class T>
  friend struct Int32ArrayFactory;
};

// Both empty (a missing array counts as empty), or equal.
bool QVTAreInt32ArraysEqualOrBothEmpty(const QVTInt32Array* a, const QVTInt32Array* b);

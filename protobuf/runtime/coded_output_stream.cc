#include "protobuf/runtime/coded_output_stream.h"

#include <algorithm>

#include "platform/check.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/pb_objects.h"

PLATFORM_DEFINE_CLASS(QVTx_PBCodedOutputStream, platform::Object)

using platform::Exception;

namespace {

// Loops on short writes; a stream that accepts nothing has stopped. Answers
// how many bytes went out before it stopped.
std::size_t writeAll(platform::OutputStream* output, const std::uint8_t* bytes, std::size_t length) {
  std::size_t written = 0;
  while (written < length) {
    std::ptrdiff_t n = output->write(bytes + written, length - written);
    if (n <= 0) break;
    written += std::min(static_cast<std::size_t>(n), length - written);
  }
  return written;
}

[[noreturn]] void throwWriteFailed() { throw Exception(kPBWriteFailedException, ""); }

}  // namespace

void PBRefreshBuffer(PBOutputBufferState* state) {
  if (!state->output) throw Exception(kPBOutOfSpaceException, "");
  if (state->position == 0) return;
  std::size_t written = writeAll(state->output, state->bytes, state->position);
  if (written != state->position) {
    // Keep only what was not passed on, so that a later flush cannot send
    // the same bytes twice.
    std::memmove(state->bytes, state->bytes + written, state->position - written);
    state->position -= written;
    throwWriteFailed();
  }
  state->position = 0;
}

namespace pb_detail {

void writeVarintSpilling(PBOutputBufferState* state, std::uint64_t v) {
  while (v >= 0x80) {
    PBWriteRawByte(state, static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  PBWriteRawByte(state, static_cast<std::uint8_t>(v));
}

void writeLittleEndianSpilling(PBOutputBufferState* state, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) PBWriteRawByte(state, static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace pb_detail

platform::Ref<QVTx_PBCodedOutputStream> QVTx_PBCodedOutputStream::streamWithOutputStream(
    platform::Ref<platform::OutputStream> output, std::size_t bufferSize) {
  return platform::Ref<QVTx_PBCodedOutputStream>(new QVTx_PBCodedOutputStream(std::move(output), bufferSize));
}

platform::Ref<QVTx_PBCodedOutputStream> QVTx_PBCodedOutputStream::streamWithData(std::span<std::uint8_t> data) {
  return platform::Ref<QVTx_PBCodedOutputStream>(new QVTx_PBCodedOutputStream(data));
}

QVTx_PBCodedOutputStream::QVTx_PBCodedOutputStream(platform::Ref<platform::OutputStream> output, std::size_t bufferSize)
    // A buffer of no bytes could never take the byte that is to be written
    // after passing it on; one byte is the least that works.
    : output_(std::move(output)), buffer_(std::max<std::size_t>(bufferSize, 1)) {
  state_ = {buffer_.data(), buffer_.size(), 0, output_.get()};
  if (output_) output_->open();
}

QVTx_PBCodedOutputStream::QVTx_PBCodedOutputStream(std::span<std::uint8_t> data) {
  state_ = {data.data(), data.size(), 0, nullptr};
}

QVTx_PBCodedOutputStream::~QVTx_PBCodedOutputStream() {
  if (!output_) return;
  try {
    flush();
  } catch (...) {
    // Never from a destructor; the explicit flush reports failures.
  }
  output_->close();
}

void QVTx_PBCodedOutputStream::flush() {
  if (state_.output) PBRefreshBuffer(&state_);
}

void QVTx_PBCodedOutputStream::writeRawPtrSpilling(const std::uint8_t* p, std::size_t length) {
  std::uint64_t space = state_.size - state_.position;
  if (space) std::memcpy(state_.bytes + state_.position, p, space);
  p += space;
  length -= space;
  state_.position = state_.size;
  PBRefreshBuffer(&state_);
  if (length > state_.size) {
    if (writeAll(state_.output, p, length) != length) throwWriteFailed();
  } else {
    std::memcpy(state_.bytes, p, length);
    state_.position = length;
  }
}

void QVTx_PBCodedOutputStream::writeMessageNoTag(const PBWireMessage* value) {
  std::size_t size = value ? value->serializedSize() : 0;
  writeRawVarintSizeTAs32(size);
  if (value) value->writeToCodedOutputStreamAfterSizing(this);
}

void QVTx_PBCodedOutputStream::writeGroupNoTag(std::int32_t fieldNumber, const PBWireMessage* value) {
  if (value) value->writeToCodedOutputStream(this);
  writeTag(fieldNumber, PBWireFormatEndGroup);
}

void QVTx_PBCodedOutputStream::writeUnknownGroupNoTag(std::int32_t fieldNumber, const PBWireUnknownFieldSet* value) {
  if (value) value->writeToCodedOutputStream(this);
  writeTag(fieldNumber, PBWireFormatEndGroup);
}

template <class T>
const T* QVTx_PBCodedOutputStream::repeatedItems(const QVTx_PBArray* values, std::uint64_t* count) const {
  *count = QVTx_PBArrayCount(values);
  if (*count == 0) return nullptr;
  // The storage is read as T: an array of another element size would be
  // read past its end.
  PLATFORM_CHECK(values->valueType() != PBArrayValueTypeObject &&
                 PBValueTypes[values->valueType()].size == sizeof(T));
  return static_cast<const T*>(values->data());
}

// Every scalar type through its traits (field_types.h): the encoding and the
// size of a value come from there.
template <class K>
void QVTx_PBCodedOutputStream::writeRepeatedValues(std::int32_t fieldNumber, const QVTx_PBArray* values,
                                                   std::int32_t packedTag) {
  using T = typename K::T;
  std::uint64_t count;
  const T* items = repeatedItems<T>(values, &count);
  if (count == 0) return;
  if (packedTag == 0) {
    const std::int32_t tag = QVTx_PBWireFormatMakeTag(fieldNumber, K::kFormat);
    for (std::uint64_t i = 0; i < count; ++i) {
      PBWriteRawVarint32(&state_, tag);
      K::writeNoTag(this, K::fromBits(items[i]));
    }
    return;
  }
  std::uint64_t length = 0;
  if constexpr (K::kFormat == PBWireFormatVarint && K::kMaxBytes > 1) {
    for (std::uint64_t i = 0; i < count; ++i) length += K::size(items[i]);
  } else {
    length = count * sizeof(T);
  }
  PBWriteRawVarint32(&state_, packedTag);
  writeRawVarintSizeTAs32(length);
  if constexpr (K::kStoredAsWire) {
    // The storage already is the wire form (bools are stored as 0 or 1).
    writeRawPtr(items, 0, length);
  } else {
    if (length <= state_.size - state_.position) {
      // The whole run fits: encode it with a local pointer, no checks per value.
      std::uint8_t* const base = state_.bytes;
      std::uint8_t* p = base + state_.position;
      for (std::uint64_t i = 0; i < count; ++i) p = K::put(p, items[i]);
      state_.position = static_cast<std::uint64_t>(p - base);
      return;
    }
    for (std::uint64_t i = 0; i < count; ++i) K::writeNoTag(this, K::fromBits(items[i]));
  }
}

#define QVTX_PB_REPEATED(Name)                                                                        \
  void QVTx_PBCodedOutputStream::write##Name##s(std::int32_t fieldNumber, const QVTx_PBArray* values, \
                                                std::int32_t tag) {                                   \
    writeRepeatedValues<PBFieldTypeTraits<PBFieldType##Name>>(fieldNumber, values, tag);              \
  }
QVTX_PB_REPEATED(UInt64)
QVTX_PB_REPEATED(Int64)
QVTX_PB_REPEATED(Int32)
QVTX_PB_REPEATED(UInt32)
QVTX_PB_REPEATED(Enum)
QVTX_PB_REPEATED(SInt32)
QVTX_PB_REPEATED(SInt64)
QVTX_PB_REPEATED(Double)
QVTX_PB_REPEATED(Float)
QVTX_PB_REPEATED(Fixed64)
QVTX_PB_REPEATED(Fixed32)
QVTX_PB_REPEATED(SFixed64)
QVTX_PB_REPEATED(SFixed32)
QVTX_PB_REPEATED(Bool)
#undef QVTX_PB_REPEATED

namespace {
// Elements of object arrays are cross-cast to the interface they write with;
// a null element writes as an empty value.
template <class Interface>
const Interface* elementAs(const QVTx_PBArray* values, std::uint64_t i) {
  const platform::Object* element = values->objectAtIndex(i);
  auto* typed = dynamic_cast<const Interface*>(element);
  PLATFORM_CHECK(element == nullptr || typed != nullptr);
  return typed;
}

// String and bytes elements are exactly these classes: comparing the class
// is enough, and cheaper than a cast per element.
template <class Element>
const Element* elementOfClass(const QVTx_PBArray* values, std::uint64_t i) {
  const platform::Object* element = values->objectAtIndex(i);
  PLATFORM_CHECK(element == nullptr || element->classInfo() == Element::staticClassInfo());
  return static_cast<const Element*>(element);
}
}  // namespace

void QVTx_PBCodedOutputStream::writeStrings(std::int32_t fieldNumber, const QVTx_PBArray* values) {
  std::uint64_t count = QVTx_PBArrayCount(values);
  for (std::uint64_t i = 0; i < count; ++i) {
    const PBStringObject* s = elementOfClass<PBStringObject>(values, i);
    writeString(fieldNumber, s ? std::string_view(s->value()) : std::string_view());
  }
}

void QVTx_PBCodedOutputStream::writeDatas(std::int32_t fieldNumber, const QVTx_PBArray* values) {
  std::uint64_t count = QVTx_PBArrayCount(values);
  for (std::uint64_t i = 0; i < count; ++i) {
    const PBDataObject* d = elementOfClass<PBDataObject>(values, i);
    writeData(fieldNumber, d ? d->value() : platform::Bytes());
  }
}

void QVTx_PBCodedOutputStream::writeMessages(std::int32_t fieldNumber, const QVTx_PBArray* values) {
  std::uint64_t count = QVTx_PBArrayCount(values);
  for (std::uint64_t i = 0; i < count; ++i) writeMessage(fieldNumber, elementAs<PBWireMessage>(values, i));
}

void QVTx_PBCodedOutputStream::writeGroups(std::int32_t fieldNumber, const QVTx_PBArray* values) {
  std::uint64_t count = QVTx_PBArrayCount(values);
  for (std::uint64_t i = 0; i < count; ++i) writeGroup(fieldNumber, elementAs<PBWireMessage>(values, i));
}

void QVTx_PBCodedOutputStream::writeUnknownGroups(std::int32_t fieldNumber, const QVTx_PBArray* values) {
  std::uint64_t count = QVTx_PBArrayCount(values);
  for (std::uint64_t i = 0; i < count; ++i) {
    writeUnknownGroup(fieldNumber, elementAs<PBWireUnknownFieldSet>(values, i));
  }
}

namespace {
// Group 1 holds the type id as field 2 and the value as field 3.
constexpr std::uint8_t kMessageSetItemStart = 0x0B;
constexpr std::uint8_t kMessageSetTypeIdTag = 0x10;
constexpr std::uint8_t kMessageSetItemEnd = 0x0C;
constexpr std::int32_t kMessageSetMessageField = 3;
}  // namespace

void QVTx_PBCodedOutputStream::writeMessageSetExtension(std::int32_t typeId, const PBWireMessage* value) {
  PBWriteRawByte(&state_, kMessageSetItemStart);
  PBWriteRawByte(&state_, kMessageSetTypeIdTag);
  PBWriteRawVarint32(&state_, typeId);
  writeMessage(kMessageSetMessageField, value);
  PBWriteRawByte(&state_, kMessageSetItemEnd);
}

void QVTx_PBCodedOutputStream::writeRawMessageSetExtension(std::int32_t typeId, const platform::Bytes& value) {
  PBWriteRawByte(&state_, kMessageSetItemStart);
  PBWriteRawByte(&state_, kMessageSetTypeIdTag);
  PBWriteRawVarint32(&state_, typeId);
  writeData(kMessageSetMessageField, value);
  PBWriteRawByte(&state_, kMessageSetItemEnd);
}

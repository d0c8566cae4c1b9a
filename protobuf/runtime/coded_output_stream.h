#pragma once

// The wire writer, and the size functions that say exactly how many bytes
// each write produces.
//
// Two modes. Data mode writes straight into a caller's buffer whose length the
// caller set to the exact size of what will be written (sized with the
// QVTx_PBCompute... functions); running past its end raises "OutOfSpace".
// Stream mode collects bytes in a buffer (4,096 bytes unless a size is given)
// and passes them to a platform::OutputStream whenever it is full, on flush()
// and when the writer is destroyed; a stream that stops accepting bytes
// raises "WriteFailed" (short writes are retried with the rest).
//
//   std::vector<std::uint8_t> bytes(QVTx_PBComputeInt32Size(1, v) + QVTx_PBComputeStringSize(2, s));
//   QVTx_PBCodedOutputStream out{std::span(bytes)};
//   out.writeInt32(1, v);
//   out.writeString(2, s);
//
// Everything reaches the buffer through the inline functions on the state
// record (PBWriteRawByte and its siblings): no dispatch per byte. Enum values
// are written as unsigned 32-bit varints (a negative enum takes 5 bytes, not
// 10); a negative int32 takes 10.
//
// A writer used only within one scope may be a local variable, as long as
// nobody takes a Ref to it. Destroying a stream-mode writer flushes and closes
// its stream and never throws: call flush() first to learn of a failure.
//
// Threading: none; one writer is used by one thread at a time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/exception.h"
#include "platform/object.h"
#include "platform/output_stream.h"
#include "platform/ref.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/wire_format.h"

struct PBOutputBufferState {
  std::uint8_t* bytes;
  std::uint64_t size;
  // Bytes written into the buffer and not yet passed on.
  std::uint64_t position;
  // Null in data mode; owned by the writer.
  platform::OutputStream* output;
};

// Data mode: raises "OutOfSpace". Stream mode: passes the buffer on and
// empties it.
void PBRefreshBuffer(PBOutputBufferState* state);

inline void PBWriteRawByte(PBOutputBufferState* state, std::uint8_t value) {
  if (state->position == state->size) [[unlikely]]
    PBRefreshBuffer(state);
  state->bytes[state->position++] = value;
}

namespace pb_detail {
// Byte by byte through the refreshing path, for values that do not fit in
// what is left of the buffer. Out of line so that the inlined writers stay a
// check and a store, with the common case on the straight path.
void writeVarintSpilling(PBOutputBufferState* state, std::uint64_t v);
void writeLittleEndianSpilling(PBOutputBufferState* state, std::uint64_t v, int bytes);

// Straight into the buffer when the longest form fits.
template <class Unsigned>
inline void writeVarint(PBOutputBufferState* state, Unsigned v) {
  constexpr std::uint64_t kLongest = sizeof(Unsigned) == 4 ? 5 : 10;
  // Locals first: a byte store may alias the state, which would otherwise
  // be loaded again after every byte.
  std::uint64_t position = state->position;
  std::uint8_t* const base = state->bytes;
  if (state->size - position >= kLongest) [[likely]] {
    if (v < 0x80) {
      base[position] = static_cast<std::uint8_t>(v);
      state->position = position + 1;
      return;
    }
    std::uint8_t* p = base + position;
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    state->position = static_cast<std::uint64_t>(p - base);
    return;
  }
  writeVarintSpilling(state, v);
}

template <class Unsigned>
inline void writeLittleEndian(PBOutputBufferState* state, Unsigned v) {
  std::uint64_t position = state->position;
  if (state->size - position >= sizeof(Unsigned)) [[likely]] {
    if constexpr (std::endian::native == std::endian::big) {
      if constexpr (sizeof(Unsigned) == 4) v = __builtin_bswap32(v);
      else v = __builtin_bswap64(v);
    }
    std::memcpy(state->bytes + position, &v, sizeof(Unsigned));
    state->position = position + sizeof(Unsigned);
    return;
  }
  writeLittleEndianSpilling(state, v, sizeof(Unsigned));
}
}  // namespace pb_detail

inline void PBWriteRawVarint32(PBOutputBufferState* state, std::int32_t value) {
  pb_detail::writeVarint(state, static_cast<std::uint32_t>(value));
}
inline void PBWriteRawVarint64(PBOutputBufferState* state, std::int64_t value) {
  pb_detail::writeVarint(state, static_cast<std::uint64_t>(value));
}

inline void PBWriteRawLittleEndian32(PBOutputBufferState* state, std::int32_t value) {
  pb_detail::writeLittleEndian(state, static_cast<std::uint32_t>(value));
}

inline void PBWriteRawLittleEndian64(PBOutputBufferState* state, std::int64_t value) {
  pb_detail::writeLittleEndian(state, static_cast<std::uint64_t>(value));
}

// A negative int32 is sign-extended and written as 10 bytes.
inline void PBWriteInt32NoTag(PBOutputBufferState* state, std::int32_t value) {
  if (value >= 0) {
    PBWriteRawVarint32(state, value);
  } else {
    PBWriteRawVarint64(state, value);
  }
}

// ---- plain functions: zigzag, bit patterns, sizes ----

inline std::uint32_t QVTx_PBEncodeZigZag32(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
inline std::uint64_t QVTx_PBEncodeZigZag64(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::int32_t QVTx_PBConvertFloatToInt32(float value) { return std::bit_cast<std::int32_t>(value); }
inline std::int64_t QVTx_PBConvertDoubleToInt64(double value) { return std::bit_cast<std::int64_t>(value); }

inline std::size_t QVTx_PBComputeRawVarint32Size(std::int32_t value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  if (v < (1u << 7)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 21)) return 3;
  if (v < (1u << 28)) return 4;
  return 5;
}
// The low 32 bits of the value, as the 32-bit writer takes them.
inline std::size_t QVTx_PBComputeRawVarint32SizeForInteger(std::int64_t value) {
  return QVTx_PBComputeRawVarint32Size(static_cast<std::int32_t>(value));
}
inline std::size_t QVTx_PBComputeRawVarint64Size(std::int64_t value) {
  // Seven bits a byte: the index of the highest set bit, scaled by 9/64.
  std::uint64_t v = static_cast<std::uint64_t>(value) | 1;
  return static_cast<std::size_t>((63 - __builtin_clzll(v)) * 9 + 73) / 64;
}

inline std::size_t QVTx_PBComputeTagSize(std::int32_t number) {
  return QVTx_PBComputeRawVarint32Size(QVTx_PBWireFormatMakeTag(number, 0));
}
// The field type of a group (as the descriptors number field types).
inline constexpr std::int32_t kPBFieldTypeGroup = 16;
// Start and end tags for a group.
inline std::size_t QVTx_PBComputeWireFormatTagSize(std::int32_t number, std::int32_t fieldType) {
  std::size_t size = QVTx_PBComputeTagSize(number);
  return fieldType == kPBFieldTypeGroup ? 2 * size : size;
}

inline std::size_t QVTx_PBComputeInt32SizeNoTag(std::int32_t value) {
  return value < 0 ? 10 : QVTx_PBComputeRawVarint32Size(value);
}
inline std::size_t QVTx_PBComputeSizeTSizeAsInt32NoTag(std::size_t value) {
  return QVTx_PBComputeInt32SizeNoTag(static_cast<std::int32_t>(value));
}
inline std::size_t QVTx_PBComputeUInt32SizeNoTag(std::uint32_t value) {
  return QVTx_PBComputeRawVarint32Size(static_cast<std::int32_t>(value));
}
inline std::size_t QVTx_PBComputeEnumSizeNoTag(std::int32_t value) { return QVTx_PBComputeRawVarint32Size(value); }
inline std::size_t QVTx_PBComputeSInt32SizeNoTag(std::int32_t value) {
  return QVTx_PBComputeRawVarint32Size(static_cast<std::int32_t>(QVTx_PBEncodeZigZag32(value)));
}
inline std::size_t QVTx_PBComputeUInt64SizeNoTag(std::uint64_t value) {
  return QVTx_PBComputeRawVarint64Size(static_cast<std::int64_t>(value));
}
inline std::size_t QVTx_PBComputeInt64SizeNoTag(std::int64_t value) { return QVTx_PBComputeRawVarint64Size(value); }
inline std::size_t QVTx_PBComputeSInt64SizeNoTag(std::int64_t value) {
  return QVTx_PBComputeRawVarint64Size(static_cast<std::int64_t>(QVTx_PBEncodeZigZag64(value)));
}
inline std::size_t QVTx_PBComputeFixed32SizeNoTag(std::uint32_t) { return 4; }
inline std::size_t QVTx_PBComputeSFixed32SizeNoTag(std::int32_t) { return 4; }
inline std::size_t QVTx_PBComputeFloatSizeNoTag(float) { return 4; }
inline std::size_t QVTx_PBComputeFixed64SizeNoTag(std::uint64_t) { return 8; }
inline std::size_t QVTx_PBComputeSFixed64SizeNoTag(std::int64_t) { return 8; }
inline std::size_t QVTx_PBComputeDoubleSizeNoTag(double) { return 8; }
inline std::size_t QVTx_PBComputeBoolSizeNoTag(bool) { return 1; }
// Lengths are measured by their low 32 bits, as the writers write them.
inline std::size_t QVTx_PBComputeStringSizeNoTag(std::string_view value) {
  return value.size() + QVTx_PBComputeRawVarint32SizeForInteger(static_cast<std::int64_t>(value.size()));
}
inline std::size_t QVTx_PBComputeDataSizeNoTag(const platform::Bytes& value) {
  return value.size() + QVTx_PBComputeRawVarint32SizeForInteger(static_cast<std::int64_t>(value.size()));
}
// A missing message or set counts as empty.
inline std::size_t QVTx_PBComputeMessageSizeNoTag(const PBWireMessage* value) {
  std::size_t size = value ? value->serializedSize() : 0;
  return size + QVTx_PBComputeRawVarint32SizeForInteger(static_cast<std::int64_t>(size));
}
inline std::size_t QVTx_PBComputeGroupSizeNoTag(const PBWireMessage* value) { return value ? value->serializedSize() : 0; }
inline std::size_t QVTx_PBComputeUnknownGroupSizeNoTag(const PBWireUnknownFieldSet* value) {
  return value ? value->serializedSize() : 0;
}

#define QVTX_PB_TAGGED_SIZE(Name, Type)                                      \
  inline std::size_t QVTx_PBCompute##Name##Size(std::int32_t number, Type value) { \
    return QVTx_PBComputeTagSize(number) + QVTx_PBCompute##Name##SizeNoTag(value); \
  }
QVTX_PB_TAGGED_SIZE(Double, double)
QVTX_PB_TAGGED_SIZE(Float, float)
QVTX_PB_TAGGED_SIZE(UInt64, std::uint64_t)
QVTX_PB_TAGGED_SIZE(Int64, std::int64_t)
QVTX_PB_TAGGED_SIZE(Int32, std::int32_t)
QVTX_PB_TAGGED_SIZE(Fixed64, std::uint64_t)
QVTX_PB_TAGGED_SIZE(Fixed32, std::uint32_t)
QVTX_PB_TAGGED_SIZE(Bool, bool)
QVTX_PB_TAGGED_SIZE(String, std::string_view)
QVTX_PB_TAGGED_SIZE(Data, const platform::Bytes&)
QVTX_PB_TAGGED_SIZE(Message, const PBWireMessage*)
QVTX_PB_TAGGED_SIZE(UInt32, std::uint32_t)
QVTX_PB_TAGGED_SIZE(Enum, std::int32_t)
QVTX_PB_TAGGED_SIZE(SFixed32, std::int32_t)
QVTX_PB_TAGGED_SIZE(SFixed64, std::int64_t)
QVTX_PB_TAGGED_SIZE(SInt32, std::int32_t)
QVTX_PB_TAGGED_SIZE(SInt64, std::int64_t)
#undef QVTX_PB_TAGGED_SIZE

inline std::size_t QVTx_PBComputeGroupSize(std::int32_t number, const PBWireMessage* value) {
  return 2 * QVTx_PBComputeTagSize(number) + QVTx_PBComputeGroupSizeNoTag(value);
}
inline std::size_t QVTx_PBComputeUnknownGroupSize(std::int32_t number, const PBWireUnknownFieldSet* value) {
  return 2 * QVTx_PBComputeTagSize(number) + QVTx_PBComputeUnknownGroupSizeNoTag(value);
}
// The item's four fixed bytes (group start, type-id tag, message tag, group
// end), the type id, and the message with its length.
inline std::size_t QVTx_PBComputeMessageSetExtensionSize(std::int32_t typeId, const PBWireMessage* value) {
  return 4 + QVTx_PBComputeRawVarint32Size(typeId) + QVTx_PBComputeMessageSizeNoTag(value);
}
inline std::size_t QVTx_PBComputeRawMessageSetExtensionSize(std::int32_t typeId, const platform::Bytes& value) {
  return 4 + QVTx_PBComputeRawVarint32Size(typeId) + QVTx_PBComputeDataSizeNoTag(value);
}

// ---- the writer ----

inline constexpr const char* kPBOutOfSpaceException = "OutOfSpace";
inline constexpr const char* kPBWriteFailedException = "WriteFailed";

class QVTx_PBCodedOutputStream : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBCodedOutputStream, platform::Object)

 public:
  static constexpr std::size_t kDefaultBufferSize = 4096;

  // Stream mode; the stream is opened now and closed when the writer goes.
  static platform::Ref<QVTx_PBCodedOutputStream> streamWithOutputStream(platform::Ref<platform::OutputStream> output,
                                                                        std::size_t bufferSize = kDefaultBufferSize);
  // Data mode over `data`, which must outlive the writer; its length is the
  // capacity.
  static platform::Ref<QVTx_PBCodedOutputStream> streamWithData(std::span<std::uint8_t> data);

  explicit QVTx_PBCodedOutputStream(platform::Ref<platform::OutputStream> output,
                                    std::size_t bufferSize = kDefaultBufferSize);
  explicit QVTx_PBCodedOutputStream(std::span<std::uint8_t> data);
  ~QVTx_PBCodedOutputStream() override;

  // Stream mode: passes the buffered bytes on. Data mode: nothing.
  void flush();

  // Bytes in the buffer not yet passed on (in data mode: bytes written).
  std::uint64_t position() const { return state_.position; }
  PBOutputBufferState* state() { return &state_; }

  // ---- values with their tag ----
  void writeTag(std::int32_t fieldNumber, std::int32_t format) {
    PBWriteRawVarint32(&state_, QVTx_PBWireFormatMakeTag(fieldNumber, format));
  }
  void writeDouble(std::int32_t fieldNumber, double value) { tag(fieldNumber, PBWireFormatFixed64); writeDoubleNoTag(value); }
  void writeFloat(std::int32_t fieldNumber, float value) { tag(fieldNumber, PBWireFormatFixed32); writeFloatNoTag(value); }
  void writeUInt64(std::int32_t fieldNumber, std::uint64_t value) { tag(fieldNumber, PBWireFormatVarint); writeUInt64NoTag(value); }
  void writeInt64(std::int32_t fieldNumber, std::int64_t value) { tag(fieldNumber, PBWireFormatVarint); writeInt64NoTag(value); }
  void writeInt32(std::int32_t fieldNumber, std::int32_t value) { tag(fieldNumber, PBWireFormatVarint); writeInt32NoTag(value); }
  void writeFixed64(std::int32_t fieldNumber, std::uint64_t value) { tag(fieldNumber, PBWireFormatFixed64); writeFixed64NoTag(value); }
  void writeFixed32(std::int32_t fieldNumber, std::uint32_t value) { tag(fieldNumber, PBWireFormatFixed32); writeFixed32NoTag(value); }
  void writeBool(std::int32_t fieldNumber, bool value) { tag(fieldNumber, PBWireFormatVarint); writeBoolNoTag(value); }
  void writeString(std::int32_t fieldNumber, std::string_view value) { tag(fieldNumber, PBWireFormatLengthDelimited); writeStringNoTag(value); }
  void writeData(std::int32_t fieldNumber, const platform::Bytes& value) { tag(fieldNumber, PBWireFormatLengthDelimited); writeDataNoTag(value); }
  void writeMessage(std::int32_t fieldNumber, const PBWireMessage* value) { tag(fieldNumber, PBWireFormatLengthDelimited); writeMessageNoTag(value); }
  void writeGroup(std::int32_t fieldNumber, const PBWireMessage* value) { tag(fieldNumber, PBWireFormatStartGroup); writeGroupNoTag(fieldNumber, value); }
  void writeUnknownGroup(std::int32_t fieldNumber, const PBWireUnknownFieldSet* value) {
    tag(fieldNumber, PBWireFormatStartGroup); writeUnknownGroupNoTag(fieldNumber, value);
  }
  void writeUInt32(std::int32_t fieldNumber, std::uint32_t value) { tag(fieldNumber, PBWireFormatVarint); writeUInt32NoTag(value); }
  void writeEnum(std::int32_t fieldNumber, std::int32_t value) { tag(fieldNumber, PBWireFormatVarint); writeEnumNoTag(value); }
  void writeSFixed32(std::int32_t fieldNumber, std::int32_t value) { tag(fieldNumber, PBWireFormatFixed32); writeSFixed32NoTag(value); }
  void writeSFixed64(std::int32_t fieldNumber, std::int64_t value) { tag(fieldNumber, PBWireFormatFixed64); writeSFixed64NoTag(value); }
  void writeSInt32(std::int32_t fieldNumber, std::int32_t value) { tag(fieldNumber, PBWireFormatVarint); writeSInt32NoTag(value); }
  void writeSInt64(std::int32_t fieldNumber, std::int64_t value) { tag(fieldNumber, PBWireFormatVarint); writeSInt64NoTag(value); }

  // ---- values without their tag ----
  void writeDoubleNoTag(double value) { PBWriteRawLittleEndian64(&state_, QVTx_PBConvertDoubleToInt64(value)); }
  void writeFloatNoTag(float value) { PBWriteRawLittleEndian32(&state_, QVTx_PBConvertFloatToInt32(value)); }
  void writeUInt64NoTag(std::uint64_t value) { PBWriteRawVarint64(&state_, static_cast<std::int64_t>(value)); }
  void writeInt64NoTag(std::int64_t value) { PBWriteRawVarint64(&state_, value); }
  void writeInt32NoTag(std::int32_t value) { PBWriteInt32NoTag(&state_, value); }
  void writeFixed64NoTag(std::uint64_t value) { PBWriteRawLittleEndian64(&state_, static_cast<std::int64_t>(value)); }
  void writeFixed32NoTag(std::uint32_t value) { PBWriteRawLittleEndian32(&state_, static_cast<std::int32_t>(value)); }
  void writeBoolNoTag(bool value) { PBWriteRawByte(&state_, value ? 1 : 0); }
  void writeStringNoTag(std::string_view value) {
    PBWriteRawVarint32(&state_, static_cast<std::int32_t>(value.size()));
    writeRawPtr(value.data(), 0, value.size());
  }
  void writeDataNoTag(const platform::Bytes& value) {
    PBWriteRawVarint32(&state_, static_cast<std::int32_t>(value.size()));
    writeRawPtr(value.data(), 0, value.size());
  }
  void writeMessageNoTag(const PBWireMessage* value);
  void writeGroupNoTag(std::int32_t fieldNumber, const PBWireMessage* value);
  void writeUnknownGroupNoTag(std::int32_t fieldNumber, const PBWireUnknownFieldSet* value);
  void writeUInt32NoTag(std::uint32_t value) { PBWriteRawVarint32(&state_, static_cast<std::int32_t>(value)); }
  void writeEnumNoTag(std::int32_t value) { PBWriteRawVarint32(&state_, value); }
  void writeSFixed32NoTag(std::int32_t value) { PBWriteRawLittleEndian32(&state_, value); }
  void writeSFixed64NoTag(std::int64_t value) { PBWriteRawLittleEndian64(&state_, value); }
  void writeSInt32NoTag(std::int32_t value) {
    PBWriteRawVarint32(&state_, static_cast<std::int32_t>(QVTx_PBEncodeZigZag32(value)));
  }
  void writeSInt64NoTag(std::int64_t value) {
    PBWriteRawVarint64(&state_, static_cast<std::int64_t>(QVTx_PBEncodeZigZag64(value)));
  }

  // ---- repeated fields ----
  // Tag 0 writes each value with its own tag; any other tag (field number × 8
  // + 2) is written as given, then one packed run. An empty or missing array
  // writes nothing.
  void writeDoubles(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeFloats(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeUInt64s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeInt64s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeInt32s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeUInt32s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeFixed64s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeFixed32s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeSInt32s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeSInt64s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeSFixed64s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeSFixed32s(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeBools(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  void writeEnums(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t tag);
  // Arrays of objects: each element with its tag, never packed. Strings
  // and bytes are PBStringObject and PBDataObject elements.
  void writeStrings(std::int32_t fieldNumber, const QVTx_PBArray* values);
  void writeDatas(std::int32_t fieldNumber, const QVTx_PBArray* values);
  void writeMessages(std::int32_t fieldNumber, const QVTx_PBArray* values);
  void writeGroups(std::int32_t fieldNumber, const QVTx_PBArray* values);
  void writeUnknownGroups(std::int32_t fieldNumber, const QVTx_PBArray* values);

  // ---- message-set items ----
  void writeMessageSetExtension(std::int32_t typeId, const PBWireMessage* value);
  void writeRawMessageSetExtension(std::int32_t typeId, const platform::Bytes& value);

  // ---- raw ----
  void writeRawByte(std::uint8_t value) { PBWriteRawByte(&state_, value); }
  void writeRawData(const platform::Bytes& data) { writeRawPtr(data.data(), 0, data.size()); }
  void writeRawPtr(const void* data, std::size_t offset, std::size_t length) {
    if (!data || length == 0) return;
    std::uint64_t position = state_.position;
    if (length <= state_.size - position) {
      std::memcpy(state_.bytes + position, static_cast<const std::uint8_t*>(data) + offset, length);
      state_.position = position + length;
      return;
    }
    writeRawPtrSpilling(static_cast<const std::uint8_t*>(data) + offset, length);
  }
  void writeRawVarint32(std::int32_t value) { PBWriteRawVarint32(&state_, value); }
  // The low 32 bits of a machine word.
  void writeRawVarintSizeTAs32(std::size_t value) { PBWriteRawVarint32(&state_, static_cast<std::int32_t>(value)); }
  void writeRawVarint64(std::int64_t value) { PBWriteRawVarint64(&state_, value); }
  void writeRawLittleEndian32(std::int32_t value) { PBWriteRawLittleEndian32(&state_, value); }
  void writeRawLittleEndian64(std::int64_t value) { PBWriteRawLittleEndian64(&state_, value); }

 private:
  void tag(std::int32_t fieldNumber, std::int32_t format) { writeTag(fieldNumber, format); }
  // More bytes than the buffer has room for.
  void writeRawPtrSpilling(const std::uint8_t* p, std::size_t length);
  template <class T>
  const T* repeatedItems(const QVTx_PBArray* values, std::uint64_t* count) const;
  // K: the element type's PBFieldTypeTraits (field_types.h).
  template <class K>
  void writeRepeatedValues(std::int32_t fieldNumber, const QVTx_PBArray* values, std::int32_t packedTag);

  PBOutputBufferState state_;
  platform::Ref<platform::OutputStream> output_;
  std::vector<std::uint8_t> buffer_;
};

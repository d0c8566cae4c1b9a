#pragma once

// The wire reader: decodes the protocol-buffer binary format from one byte
// buffer held in memory.
//
// Message parsing drives it field by field; unknown-field sets and extension
// fields read their values through it. The hot paths (tags, varints, fixed
// values, strings, bytes, limits) are inline and non-virtual, so per-field
// parse code reaches them without any dispatch. Strings are copied out once;
// bytes values are slices of the input buffer (no copy).
//
//   auto in = QVTx_PBCodedInputStream::streamWithData(bytes);
//   while (std::int32_t tag = QVTx_PBReadTag(in.get())) {
//     switch (QVTx_PBWireFormatGetTagFieldNumber(tag)) {
//       case 1: id = in->readInt64(); break;
//       case 2: name = QVTx_PBReadRetainedString(in.get()); break;
//       default: if (!in->skipField(tag)) return;
//     }
//   }
//
// Malformed input raises platform::Exception (NSParseErrorException, or
// NSInvalidArgumentException for a limit that reaches past the enclosing
// one); the stream is not usable after an exception. Lengths that are
// negative as signed 32-bit values are parse errors, and a sub-message whose
// bytes stop before its declared length is one too.
//
// A stream used only within one scope may be a local variable, as long as
// nobody takes a Ref to it.
//
// Threading: none; one stream is read by one thread at a time.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/exception.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "protobuf/runtime/wire_format.h"

struct PBInputBufferState {
  const std::uint8_t* bytes;
  std::uint64_t bufferSize;
  std::uint64_t bufferPos;
  // Reading may not pass it; UINT64_MAX means no limit.
  std::uint64_t currentLimit;
};

namespace pb_detail {
[[noreturn]] void throwParseError(const char* reason = "");
[[noreturn]] void throwParseErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool isValidUTF8(const std::uint8_t* bytes, std::uint64_t length);
}  // namespace pb_detail

inline constexpr std::uint64_t kPBNoLimit = UINT64_MAX;
inline constexpr std::uint64_t kPBMaxRecursionDepth = 64;

class QVTx_PBCodedInputStream : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBCodedInputStream, platform::Object)

 public:
  static platform::Ref<QVTx_PBCodedInputStream> streamWithData(platform::Bytes data);
  explicit QVTx_PBCodedInputStream(platform::Bytes data);

  // 0 at the end of the input or at the current limit; a tag of value 0 in
  // the input is a parse error.
  std::int32_t readTag() {
    if (state_.bufferPos == state_.bufferSize || state_.bufferPos == state_.currentLimit) {
      lastTag_ = 0;
      return 0;
    }
    lastTag_ = static_cast<std::int32_t>(readRawVarint32());
    if (lastTag_ == 0) pb_detail::throwParseErrorFormat("Invalid last tag %d", 0);
    return lastTag_;
  }

  double readDouble() { return std::bit_cast<double>(readRawLittleEndian64()); }
  float readFloat() { return std::bit_cast<float>(readRawLittleEndian32()); }
  std::uint64_t readFixed64() { return readRawLittleEndian64(); }
  std::int64_t readSFixed64() { return static_cast<std::int64_t>(readRawLittleEndian64()); }
  std::uint32_t readFixed32() { return readRawLittleEndian32(); }
  std::int32_t readSFixed32() { return static_cast<std::int32_t>(readRawLittleEndian32()); }
  std::uint64_t readUInt64() { return readRawVarint64(); }
  std::int64_t readInt64() { return static_cast<std::int64_t>(readRawVarint64()); }
  std::int32_t readInt32() { return static_cast<std::int32_t>(readRawVarint32()); }
  std::uint32_t readUInt32() { return readRawVarint32(); }
  std::int32_t readEnum() { return static_cast<std::int32_t>(readRawVarint32()); }
  // Only the low 32 bits of the varint count.
  bool readBool() { return readRawVarint32() != 0; }
  std::int32_t readSInt32();
  std::int64_t readSInt64();

  // Bytes that are not valid UTF-8 give the empty string; they are consumed
  // all the same.
  std::string readString() {
    std::uint64_t length = readLength();
    if (length == 0) return {};
    require(length);
    const std::uint8_t* p = state_.bytes + state_.bufferPos;
    state_.bufferPos += length;
    if (!pb_detail::isValidUTF8(p, length)) return {};
    return std::string(reinterpret_cast<const char*>(p), length);
  }
  // A slice of the input buffer.
  platform::Bytes readData() {
    std::uint64_t length = readLength();
    if (length == 0) return {};
    require(length);
    platform::Bytes out = buffer_.slice(state_.bufferPos, length);
    state_.bufferPos += length;
    return out;
  }
  // A length prefix: a 32-bit varint; negative as a signed value is a parse
  // error. Packed runs read their byte count with it.
  std::uint64_t readLength() {
    std::int32_t length = static_cast<std::int32_t>(readRawVarint32());
    if (length < 0) pb_detail::throwParseError();
    return static_cast<std::uint64_t>(length);
  }

  // A length-delimited sub-message merged into `message`.
  void readMessage(PBWireMessage* message, QVTx_PBExtensionRegistry* registry);
  // A group of `fieldNumber` merged into `message` (or into an unknown-field
  // set); it must end on its own end-group tag.
  void readGroup(std::int32_t fieldNumber, PBWireMessage* message, QVTx_PBExtensionRegistry* registry);
  void readUnknownGroup(std::int32_t fieldNumber, PBWireUnknownFieldSet* unknownFields);

  // Throws the value of `tag` away; false only for an end-group tag.
  bool skipField(std::int32_t tag);
  // Skips fields until the end, the limit or an end-group tag.
  void skipMessage();
  void checkLastTagWas(std::int32_t value) const;

  // Limits nest like a stack held by the callers: keep the answer of
  // pushLimit and give it back to popLimit.
  std::uint64_t pushLimit(std::uint64_t byteLimit);
  void popLimit(std::uint64_t oldLimit);
  std::uint64_t bytesUntilLimit() const {
    return state_.currentLimit == kPBNoLimit ? kPBNoLimit : state_.currentLimit - state_.bufferPos;
  }
  std::uint64_t position() const { return state_.bufferPos; }
  bool isAtEnd() const { return state_.bufferPos == state_.bufferSize || state_.bufferPos == state_.currentLimit; }

  // For readers that decode a whole run in place (packed fields): the bytes
  // before both the end of the buffer and the current limit, and their
  // count; skip() then consumes what was decoded.
  const std::uint8_t* readableBytes(std::uint64_t* count) const {
    *count = readable();
    return state_.bytes + state_.bufferPos;
  }
  void skip(std::uint64_t n) { skipRaw(n); }
  // Consumes the next tag when it is `tag`, for readers of a run of one
  // field; false (and nothing consumed) otherwise, or for a tag longer than
  // two bytes, which the caller then reads the usual way.
  bool readTagIf(std::uint32_t tag) {
    const std::uint8_t* p = state_.bytes + state_.bufferPos;
    if (tag < 0x80) {
      if (readable() < 1 || p[0] != tag) return false;
      state_.bufferPos += 1;
    } else if (tag < 0x4000) {
      if (readable() < 2 || p[0] != ((tag & 0x7F) | 0x80) || p[1] != (tag >> 7)) return false;
      state_.bufferPos += 2;
    } else {
      return false;
    }
    lastTag_ = static_cast<std::int32_t>(tag);
    return true;
  }

  std::int32_t lastTag() const { return lastTag_; }
  std::uint64_t recursionDepth() const { return recursionDepth_; }
  const PBInputBufferState& state() const { return state_; }

  // The raw decoders (tags, lengths and the 32-bit readers use the first).
  std::uint32_t readRawVarint32() {
    const std::uint8_t* p = state_.bytes + state_.bufferPos;
    std::uint64_t available = readable();
    if (available >= 10) {
      // Enough bytes for the longest form: no per-byte bounds checks.
      std::uint32_t b = p[0];
      if (b < 0x80) {
        state_.bufferPos += 1;
        return b;
      }
      std::uint32_t result = b & 0x7F;
      b = p[1];
      result |= (b & 0x7F) << 7;
      if (b < 0x80) {
        state_.bufferPos += 2;
        return result;
      }
      b = p[2];
      result |= (b & 0x7F) << 14;
      if (b < 0x80) {
        state_.bufferPos += 3;
        return result;
      }
      b = p[3];
      result |= (b & 0x7F) << 21;
      if (b < 0x80) {
        state_.bufferPos += 4;
        return result;
      }
      b = p[4];
      result |= b << 28;  // only the low 4 bits stay inside 32 bits
      if (b < 0x80) {
        state_.bufferPos += 5;
        return result;
      }
      for (int i = 5; i < 10; ++i) {
        if (p[i] < 0x80) {
          state_.bufferPos += i + 1;
          return result;
        }
      }
      pb_detail::throwParseError("Unable to read varint32");
    }
    if (available > 0 && p[0] < 0x80) {
      state_.bufferPos += 1;
      return p[0];
    }
    return readRawVarint32Slow();
  }

  std::uint64_t readRawVarint64() {
    const std::uint8_t* p = state_.bytes + state_.bufferPos;
    std::uint64_t available = readable();
    if (available >= 10) {
      std::uint64_t result = 0;
      for (int i = 0; i < 10; ++i) {
        std::uint64_t b = p[i];
        result |= (b & 0x7F) << (7 * i);
        if (b < 0x80) {
          state_.bufferPos += i + 1;
          return result;
        }
      }
      pb_detail::throwParseError("Unable to read varint64");
    }
    return readRawVarint64Slow();
  }

  std::uint32_t readRawLittleEndian32() {
    require(4);
    std::uint32_t v;
    std::memcpy(&v, state_.bytes + state_.bufferPos, 4);
    state_.bufferPos += 4;
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
  }
  std::uint64_t readRawLittleEndian64() {
    require(8);
    std::uint64_t v;
    std::memcpy(&v, state_.bytes + state_.bufferPos, 8);
    state_.bufferPos += 8;
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }

 private:
  // Bytes before both the end of the buffer and the current limit.
  std::uint64_t readable() const {
    std::uint64_t end = state_.bufferSize < state_.currentLimit ? state_.bufferSize : state_.currentLimit;
    return end - state_.bufferPos;
  }
  // Written so that it cannot overflow: the position never passes either
  // bound. One test on the way through; the failure says which bound.
  void require(std::uint64_t n) {
    if (n > readable()) [[unlikely]]
      requireFailed(n);
  }
  [[noreturn]] void requireFailed(std::uint64_t n);
  void skipRaw(std::uint64_t n) {
    require(n);
    state_.bufferPos += n;
  }
  std::uint32_t readRawVarint32Slow();
  std::uint64_t readRawVarint64Slow();
  void enterNested();

  platform::Bytes buffer_;
  PBInputBufferState state_;
  std::int32_t lastTag_ = 0;
  std::uint64_t recursionDepth_ = 0;
};

inline std::int32_t QVTx_PBDecodeZigZag32(std::uint32_t n) {
  return static_cast<std::int32_t>((n >> 1) ^ (~(n & 1) + 1));
}
inline std::int64_t QVTx_PBDecodeZigZag64(std::uint64_t n) {
  return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
}
inline float QVTx_PBConvertInt32ToFloat(std::int32_t bits) { return std::bit_cast<float>(bits); }
inline double QVTx_PBConvertInt64ToDouble(std::int64_t bits) { return std::bit_cast<double>(bits); }

inline std::int32_t QVTx_PBCodedInputStream::readSInt32() { return QVTx_PBDecodeZigZag32(readRawVarint32()); }
inline std::int64_t QVTx_PBCodedInputStream::readSInt64() { return QVTx_PBDecodeZigZag64(readRawVarint64()); }

inline std::int32_t QVTx_PBReadTag(QVTx_PBCodedInputStream* stream) { return stream->readTag(); }
inline bool QVTx_PBIsAtEnd(QVTx_PBCodedInputStream* stream) { return stream->isAtEnd(); }
inline std::string QVTx_PBReadRetainedString(QVTx_PBCodedInputStream* stream) { return stream->readString(); }
inline platform::Bytes QVTx_PBReadRetainedData(QVTx_PBCodedInputStream* stream) { return stream->readData(); }
inline std::uint64_t QVTx_PBPushLimit(QVTx_PBCodedInputStream* stream, std::uint64_t byteLimit) {
  return stream->pushLimit(byteLimit);
}
inline void QVTx_PBPopLimit(QVTx_PBCodedInputStream* stream, std::uint64_t oldLimit) { stream->popLimit(oldLimit); }

/*
 * Reads the protobuf wire format from a byte buffer, keeping a position, a current limit, the last
 * tag and a nesting depth. Length-delimited messages narrow the limit for the time of the nested
 * merge and restore it afterwards; groups have no length and are closed by a matching end tag
 * instead. Both count towards one depth limit. Malformed input is reported by throwing a parse
 * exception, so callers get no error codes.
 */
#include "protobuf/runtime/coded_input_stream.h"

#include <cstdarg>

#include "platform/check.h"
#include "platform/format.h"
#include "platform/utf.h"

PLATFORM_DEFINE_CLASS(QVTx_PBCodedInputStream, platform::Object)

namespace pb_detail {

void throwParseError(const char* reason) { throw platform::Exception(platform::kParseErrorException, reason); }

void throwParseErrorFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is finished before the throw so that va_end still runs; leaving the function without
  // it would be undefined.
  std::string reason = platform::stringWithFormatV(format, args);
  va_end(args);
  throw platform::Exception(platform::kParseErrorException, std::move(reason));
}

bool isValidUTF8(const std::uint8_t* bytes, std::uint64_t length) {
  // Most strings on the wire are ASCII: skip it a word at a time.
  std::uint64_t i = 0;
  // The mask picks the top bit of each of the eight bytes. On a hit the byte loop below finds the
  // exact spot. memcpy keeps the load valid at unaligned addresses.
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < length && bytes[i] < 0x80) ++i;
  // Everything before i is ASCII and thus whole code points, so the full decoder can start at i
  // without splitting a sequence.
  if (i == length) return true;
  return platform::isValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes) + i, length - i));
}

}  // namespace pb_detail

using pb_detail::throwParseError;
using pb_detail::throwParseErrorFormat;

platform::Ref<QVTx_PBCodedInputStream> QVTx_PBCodedInputStream::streamWithData(platform::Bytes data) {
  return platform::Ref<QVTx_PBCodedInputStream>(new QVTx_PBCodedInputStream(std::move(data)));
}

QVTx_PBCodedInputStream::QVTx_PBCodedInputStream(platform::Bytes data) : buffer_(std::move(data)) {
  // state_.bytes points into buffer_, which the stream holds for as long as it reads.
  state_.bytes = buffer_.data();
  state_.bufferSize = buffer_.size();
  state_.bufferPos = 0;
  state_.currentLimit = kPBNoLimit;
}

// Does not return normally. With 10 bytes, position 4, limit 6 and n = 3, the buffer still has 6
// bytes, so the limit was the obstacle and the position becomes 6 before the throw.
void QVTx_PBCodedInputStream::requireFailed(std::uint64_t n) {
  // Past the limit but not the buffer: the position moves to the limit first.
  if (n <= state_.bufferSize - state_.bufferPos) state_.bufferPos = state_.currentLimit;
  throwParseError();
}

// Each byte carries seven bits, lowest group first, and a set top bit means more follow: AC 02
// gives 0x2C | 2 << 7 = 300.
std::uint32_t QVTx_PBCodedInputStream::readRawVarint32Slow() {
  std::uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    require(1);
    std::uint32_t b = state_.bytes[state_.bufferPos++];
    // Bits 0 to 27 are filled after four bytes, so only the low four bits of the fifth fit; the
    // shift drops the rest, including its top bit.
    result |= i < 4 ? (b & 0x7F) << (7 * i) : b << 28;
    if (b < 0x80) return result;
  }
  // A negative int32 is written as ten bytes: the last five carry nothing.
  for (int i = 0; i < 5; ++i) {
    require(1);
    if (state_.bytes[state_.bufferPos++] < 0x80) return result;
  }
  throwParseError("Unable to read varint32");
}

// The tenth byte is shifted by 63, so just its lowest bit survives. If that byte still announces
// another one, the read fails.
std::uint64_t QVTx_PBCodedInputStream::readRawVarint64Slow() {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    require(1);
    std::uint64_t b = state_.bytes[state_.bufferPos++];
    result |= (b & 0x7F) << (7 * i);
    if (b < 0x80) return result;
  }
  throwParseError("Unable to read varint64");
}

// byteLimit counts from the current position. The caller must keep the returned old limit and give
// it to popLimit when the nested part is done.
std::uint64_t QVTx_PBCodedInputStream::pushLimit(std::uint64_t byteLimit) {
  std::uint64_t oldLimit = state_.currentLimit;
  // Subtracting, rather than adding to the position, avoids wrapping on a huge length; it relies
  // on the position not being past the old limit. At position 10 with limit 50, 40 is accepted and
  // 41 throws.
  if (byteLimit > oldLimit - state_.bufferPos) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              platform::stringWithFormat("byteLimit > oldLimit: %ld > %ld",
                                                         static_cast<long>(state_.bufferPos + byteLimit),
                                                         static_cast<long>(oldLimit)));
  }
  state_.currentLimit = state_.bufferPos + byteLimit;
  return oldLimit;
}

void QVTx_PBCodedInputStream::popLimit(std::uint64_t oldLimit) {
  // Restoring a limit behind the position would make that subtraction wrap.
  PLATFORM_CHECK(oldLimit >= state_.bufferPos);
  state_.currentLimit = oldLimit;
}

void QVTx_PBCodedInputStream::checkLastTagWas(std::int32_t value) const {
  if (lastTag_ != value) throwParseErrorFormat("Last tag: %d should be %d", lastTag_, value);
}

// Each caller lowers the depth again after its nested read has succeeded. The bound keeps deeply
// nested input from exhausting the call stack.
void QVTx_PBCodedInputStream::enterNested() {
  if (recursionDepth_ >= kPBMaxRecursionDepth) {
    throwParseErrorFormat("recursionDepth(%ld) >= %ld", static_cast<long>(recursionDepth_),
                          static_cast<long>(kPBMaxRecursionDepth));
  }
  ++recursionDepth_;
}

// The length is read under the outer limit, and only then is the limit narrowed for the merge.
void QVTx_PBCodedInputStream::readMessage(PBWireMessage* message, QVTx_PBExtensionRegistry* registry) {
  std::uint64_t length = readLength();
  enterNested();
  std::uint64_t oldLimit = pushLimit(length);
  message->mergeFromCodedInputStream(this, registry);
  // Any other last tag, such as a stray end-group tag, means the merge stopped for a reason that
  // does not fit a length-delimited message.
  checkLastTagWas(0);
  // The merge also stops at the end of the buffer; a sub-message cut short
  // there is as broken as one cut short anywhere else.
  if (state_.bufferPos != state_.currentLimit) throwParseError();
  --recursionDepth_;
  popLimit(oldLimit);
}

void QVTx_PBCodedInputStream::readGroup(std::int32_t fieldNumber, PBWireMessage* message,
                                        QVTx_PBExtensionRegistry* registry) {
  enterNested();
  message->mergeFromCodedInputStream(this, registry);
  // The end tag must carry the field number that opened the group; the limit stays as it was
  // because a group states no length.
  checkLastTagWas(QVTx_PBWireFormatMakeTag(fieldNumber, PBWireFormatEndGroup));
  --recursionDepth_;
}

void QVTx_PBCodedInputStream::readUnknownGroup(std::int32_t fieldNumber, PBWireUnknownFieldSet* unknownFields) {
  enterNested();
  unknownFields->mergeFromCodedInputStream(this);
  checkLastTagWas(QVTx_PBWireFormatMakeTag(fieldNumber, PBWireFormatEndGroup));
  --recursionDepth_;
}

bool QVTx_PBCodedInputStream::skipField(std::int32_t tag) {
  switch (QVTx_PBWireFormatGetTagWireType(tag)) {
    case PBWireFormatVarint:
      // The value is dropped, so the 32-bit reader will do: it also consumes up to ten bytes.
      readRawVarint32();
      return true;
    case PBWireFormatFixed64:
      skipRaw(8);
      return true;
    case PBWireFormatLengthDelimited:
      skipRaw(readLength());
      return true;
    case PBWireFormatStartGroup:
      // Nested groups recurse; they count towards the same depth limit as
      // groups that are read.
      enterNested();
      skipMessage();
      // Clearing the low three bits removes the wire type and keeps the field number: field 2
      // starts with tag 19, and 16 | 4 = 20 must end it.
      checkLastTagWas((tag & ~7) | PBWireFormatEndGroup);
      --recursionDepth_;
      return true;
    case PBWireFormatEndGroup:
      // An end-group tag is not a field; false tells skipMessage to stop there.
      return false;
    case PBWireFormatFixed32:
      skipRaw(4);
      return true;
    default:
      throwParseErrorFormat("Invalid tag %d", tag);
  }
}

// Stops at tag 0 or at an end-group tag without telling which; skipField finds out through
// checkLastTagWas.
void QVTx_PBCodedInputStream::skipMessage() {
  while (true) {
    std::int32_t tag = readTag();
    if (tag == 0 || !skipField(tag)) return;
  }
}

#pragma once

// The protocol-buffer wire format's shared vocabulary: tags, wire types, and
// the small interfaces the wire reader and writer call on the objects they
// are handed (messages and unknown-field sets).
//
// A tag is field number × 8 | wire type, read and written as a 32-bit varint.
// The reader (coded_input_stream.h) hands a sub-message's bytes to
// PBWireMessage::mergeFromCodedInputStream with the stream limited to them;
// the writer (coded_output_stream.h) asks serializedSize() before it writes a
// length prefix and then lets the object write itself.
//
// Threading: none of its own; the objects follow their owners' rules.

#include <cstddef>
#include <cstdint>

#include "protobuf/runtime/root_object.h"

class QVTx_PBCodedInputStream;
class QVTx_PBCodedOutputStream;
class QVTx_PBExtensionRegistry;

enum PBWireFormat : std::int32_t {
  PBWireFormatVarint = 0,
  PBWireFormatFixed64 = 1,
  PBWireFormatLengthDelimited = 2,
  PBWireFormatStartGroup = 3,
  PBWireFormatEndGroup = 4,
  PBWireFormatFixed32 = 5,
};

inline constexpr std::int32_t QVTx_PBWireFormatMakeTag(std::int32_t number, std::int32_t wireType) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(number) << 3) | static_cast<std::uint32_t>(wireType));
}
inline constexpr std::int32_t QVTx_PBWireFormatGetTagWireType(std::int32_t tag) { return tag & 7; }
inline constexpr std::int32_t QVTx_PBWireFormatGetTagFieldNumber(std::int32_t tag) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(tag) >> 3);
}

// What the reader and writer need of a message. The generated message base
// class implements it. It is a root object, as messages are, so that its
// functions share the one table pointer every object has: messages are the
// most numerous objects of a parsed tree, and a second pointer would cost
// each of them 8 bytes.
class PBWireMessage : public QVTx_PBRootObject {
 public:
  // Reads fields from `input` until QVTx_PBReadTag answers 0 or a tag the
  // message does not own (an end-group tag), which stays the stream's last tag.
  virtual void mergeFromCodedInputStream(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry) = 0;
  // The exact byte count writeToCodedOutputStream produces.
  virtual std::size_t serializedSize() const = 0;
  virtual void writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const = 0;
  // Writes with the sub-message sizes the serializedSize() just run on this
  // message found, so nested messages are not sized again at every level.
  // Only valid straight after that call, with nothing changed in between.
  virtual void writeToCodedOutputStreamAfterSizing(QVTx_PBCodedOutputStream* output) const {
    writeToCodedOutputStream(output);
  }
};

// The same for an unknown-field set (groups read into unknown fields).
class PBWireUnknownFieldSet {
 public:
  virtual void mergeFromCodedInputStream(QVTx_PBCodedInputStream* input) = 0;
  virtual std::size_t serializedSize() const = 0;
  virtual void writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const = 0;

 protected:
  ~PBWireUnknownFieldSet() = default;
};

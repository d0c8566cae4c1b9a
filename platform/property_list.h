#pragma once

// The library's one binary form of property-list values, used by the user
// defaults' files and (with object records) by the keyed archives.
//
// A container is a 16-byte header followed by one encoded value:
//   magic (4 bytes: "QVTP" for a property list, "QVTA" for an archive),
//   format version (1 byte, currently 1), flags (1 byte, 0), reserved (2
//   bytes, 0), payload length (4 bytes, little-endian), CRC-32 of the payload
//   (4 bytes, little-endian, zlib's crc32).
// A value is one tag byte and its body:
//   0 null, 1 false, 2 true,
//   3 integer (8 bytes, little-endian two's complement),
//   4 double (8 bytes, little-endian IEEE 754),
//   5 string (varint byte length, UTF-8), 6 data (varint length, bytes),
//   7 date (8-byte double, seconds since 1970),
//   8 array (varint count, values),
//   9 dictionary (varint count, then key and value pairs: the key is a
//     varint length and UTF-8 text; keys strictly ascending),
//   10 object record, archives only (varint length and UTF-8 class name,
//     then the record's keyed fields in the dictionary's layout).
// Varints are unsigned LEB128 of at most 10 bytes. Readers refuse, with an
// error and without reading out of bounds, anything else: another magic, a
// newer version, a short or long payload, a CRC mismatch, invalid UTF-8,
// unordered or repeated keys, lengths beyond the data, and nesting deeper
// than kMaxPropertyListDepth.
//
// Threading: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/value.h"

namespace platform {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t kPropertyListWriteInvalidError = 3852;

inline constexpr int kPropertyListFormatVersion = 1;
inline constexpr int kMaxPropertyListDepth = 256;

// True when the value holds no objects (and so can be stored as is).
bool isPropertyList(const Value& value);

// The container bytes of a property list; nullopt (kPropertyListWriteInvalidError)
// when the value holds an object.
std::optional<Bytes> dataWithPropertyList(const Value& value, Error* error = nullptr);
// The value of a property-list container; nullopt (kPropertyListReadCorruptError)
// when the data is not one this version can read.
std::optional<Value> propertyListWithData(const Bytes& data, Error* error = nullptr);

namespace detail {

// One archived object in a value tree: the class name and its keyed fields.
class ArchivedRecord : public Object {
  PLATFORM_OBJECT(ArchivedRecord, Object)

 public:
  ArchivedRecord(std::string className, Dictionary fields)
      : className_(std::move(className)), fields_(std::move(fields)) {}
  const std::string& archivedClassName() const { return className_; }
  const Dictionary& fields() const { return fields_; }
  Dictionary& mutableFields() { return fields_; }

 private:
  std::string className_;
  Dictionary fields_;
};

// The container with `magic`; object records are written only when allowed
// (any other object, or a record when not allowed, is refused).
std::optional<Bytes> encodeContainer(std::string_view magic, const Value& value, bool allowRecords, Error* error);
std::optional<Value> decodeContainer(std::string_view magic, const Bytes& data, bool allowRecords,
                                     std::int64_t errorCode, Error* error);

}  // namespace detail

}  // namespace platform

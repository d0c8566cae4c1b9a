/*
 * Turns a value tree into a checksummed byte container and back. Encoding reserves the header,
 * lets a recursive Writer append the payload behind it, then fills the header in, since length and
 * CRC are known only at the end. Decoding checks the header, length and CRC first, and only then
 * does a recursive Reader walk the payload. Property lists and archives share this path and differ
 * in the magic, the read error code and whether object records are allowed. Both directions stop
 * at the first failure, whose reason ends up in the caller's Error.
 */
#include "platform/property_list.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "platform/utf.h"

namespace platform {

PLATFORM_DEFINE_CLASS(detail::ArchivedRecord, Object)

namespace {

// These numbers are stored in the data and shared by Writer and Reader, so changing one makes
// existing containers unreadable or misread.
enum Tag : std::uint8_t {
  kTagNull = 0,
  kTagFalse = 1,
  kTagTrue = 2,
  kTagInteger = 3,
  kTagDouble = 4,
  kTagString = 5,
  kTagData = 6,
  kTagDate = 7,
  kTagArray = 8,
  kTagDictionary = 9,
  kTagRecord = 10,
};

constexpr std::size_t kHeaderSize = 16;

Error makeError(std::int64_t code, const std::string& reason) {
  return Error(kCocoaErrorDomain, code, {{kLocalizedFailureReasonKey, reason}, {kLocalizedDescriptionKey, reason}});
}

// Appends encoded values to out_. After a false return the buffer holds a partial encoding and
// only reason() is of use.
class Writer {
 public:
  explicit Writer(bool allowRecords) : allowRecords_(allowRecords) {}

  bool write(const Value& value, int depth) {
    // The root is at depth 0 and each container adds one, so a scalar inside 256 nested arrays
    // still passes and one inside 257 is refused. The Reader counts the same way, so both agree on
    // the limit.
    if (depth > kMaxPropertyListDepth) return fail("nested too deeply");
    switch (value.type()) {
      case Value::Type::Null: out_.push_back(kTagNull); return true;
      case Value::Type::Bool: out_.push_back(*value.boolValue() ? kTagTrue : kTagFalse); return true;
      case Value::Type::Integer:
        out_.push_back(kTagInteger);
        fixed64(static_cast<std::uint64_t>(*value.integerValue()));
        return true;
      case Value::Type::Double: out_.push_back(kTagDouble); writeDouble(*value.doubleValue()); return true;
      case Value::Type::String:
        if (!isValidUTF8(*value.string())) return fail("a string is not valid UTF-8");
        out_.push_back(kTagString);
        bytes(*value.string());
        return true;
      case Value::Type::Data: out_.push_back(kTagData); bytes(value.data()->view()); return true;
      case Value::Type::Date: out_.push_back(kTagDate); writeDouble(value.date()->secondsSince1970); return true;
      case Value::Type::Array:
        out_.push_back(kTagArray);
        varint(value.array()->size());
        for (const Value& v : *value.array()) {
          if (!write(v, depth + 1)) return false;
        }
        return true;
      case Value::Type::Dictionary:
        out_.push_back(kTagDictionary);
        return fields(*value.dictionary(), depth);
      case Value::Type::Object: {
        // A null object or one of another class fails the cast and is refused, like a record in a
        // plain property list.
        auto* record = dynamic_cast<const detail::ArchivedRecord*>(value.object().get());
        if (!record || !allowRecords_) return fail("an object is not a property-list value");
        out_.push_back(kTagRecord);
        bytes(record->archivedClassName());
        return fields(record->fields(), depth);
      }
    }
    return fail("unknown value");
  }

  std::vector<std::uint8_t>& out() { return out_; }
  const std::string& reason() const { return reason_; }

 private:
  bool fields(const Dictionary& dict, int depth) {
    varint(dict.size());
    for (const auto& [key, v] : dict) {  // std::map: ascending, as readers require
      if (!isValidUTF8(key)) return fail("a key is not valid UTF-8");
      bytes(key);
      if (!write(v, depth + 1)) return false;
    }
    return true;
  }
  // Low seven bits first, with the top bit set on every byte but the last: 300 is 0x12C, so it
  // goes out as 0xAC, then 300 >> 7 = 2 as 0x02. Zero still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Copies the bit pattern, so negative zero and infinities survive unchanged.
  void writeDouble(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    fixed64(bits);
  }
  void bytes(std::string_view s) {
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  bool fail(const char* reason) {
    reason_ = reason;
    return false;
  }

  bool allowRecords_;
  std::vector<std::uint8_t> out_;
  std::string reason_;
};

// Walks the bytes from p_ to end_. Each read checks that its bytes are there before p_ moves past
// them, and a failed one answers nullopt, which its callers pass straight up.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size, bool allowRecords)
      : p_(data), end_(data + size), allowRecords_(allowRecords) {}

  std::optional<Value> read(int depth) {
    if (depth > kMaxPropertyListDepth) return fail("nested too deeply");
    if (p_ >= end_) return fail("truncated");
    std::uint8_t tag = *p_++;
    switch (tag) {
      case kTagNull: return Value();
      case kTagFalse: return Value(false);
      case kTagTrue: return Value(true);
      case kTagInteger: {
        auto v = fixed64();
        if (!v) return std::nullopt;
        return Value(static_cast<std::int64_t>(*v));
      }
      case kTagDouble: {
        auto d = readDouble();
        if (!d) return std::nullopt;
        return Value(*d);
      }
      case kTagString: {
        auto s = text();
        if (!s) return std::nullopt;
        return Value(std::move(*s));
      }
      case kTagData: {
        auto n = length();
        if (!n) return std::nullopt;
        Bytes b(p_, *n);
        p_ += *n;
        return Value(std::move(b));
      }
      case kTagDate: {
        auto d = readDouble();
        if (!d) return std::nullopt;
        return Value(Date{*d});
      }
      case kTagArray: {
        auto n = length();  // every element takes at least one byte
        if (!n) return std::nullopt;
        // No reservation from the count: nested arrays would each reserve
        // for the same remaining bytes. The array grows as values are read.
        Array array;
        for (std::size_t i = 0; i < *n; ++i) {
          auto v = read(depth + 1);
          if (!v) return std::nullopt;
          array.push_back(std::move(*v));
        }
        return Value(std::move(array));
      }
      case kTagDictionary: {
        auto dict = fields(depth);
        if (!dict) return std::nullopt;
        return Value(std::move(*dict));
      }
      case kTagRecord: {
        if (!allowRecords_) return fail("an object record in a property list");
        auto name = text();
        if (!name) return std::nullopt;
        if (name->empty()) return fail("an object record without a class name");
        auto dict = fields(depth);
        if (!dict) return std::nullopt;
        return Value(make<detail::ArchivedRecord>(std::move(*name), std::move(*dict)));
      }
      default: return fail("unknown tag");
    }
  }

  bool atEnd() const { return p_ == end_; }
  const std::string& reason() const { return reason_; }

 private:
  // Serves dictionaries and records alike. Strictly ascending keys rule out duplicates, whose
  // later values the map would otherwise drop silently.
  std::optional<Dictionary> fields(int depth) {
    auto n = length();  // every pair takes at least two bytes
    if (!n) return std::nullopt;
    Dictionary dict;
    const std::string* previous = nullptr;
    for (std::size_t i = 0; i < *n; ++i) {
      auto key = text();
      if (!key) return std::nullopt;
      if (previous && !(*previous < *key)) {
        fail("keys out of order or repeated");
        return std::nullopt;
      }
      auto v = read(depth + 1);
      if (!v) return std::nullopt;
      // The hint is right because each key is greater than those before it. previous must point at
      // the key in the map, as the local one has been moved from; map nodes stay put while more
      // are added.
      auto it = dict.emplace_hint(dict.end(), std::move(*key), std::move(*v));
      previous = &it->first;
    }
    return dict;
  }
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return fail("truncated");
      std::uint8_t b = *p_++;
      // The tenth byte has room for bit 63 alone, so a value above 1 would overflow; this also
      // refuses a tenth byte that asks for another. Read back, 0xAC 0x02 gives 0x2C | 2 << 7 =
      // 300.
      if (shift == 63 && b > 1) return fail("varint too long");
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return fail("varint too long");
  }
  // A count or byte length, which can never exceed the bytes that are left.
  std::optional<std::size_t> length() {
    auto n = varint();
    if (!n) return std::nullopt;
    // Comparing with the count of bytes left, not with p_ + n, keeps a huge n from overflowing the
    // pointer.
    if (*n > static_cast<std::uint64_t>(end_ - p_)) return fail("length beyond the data");
    return static_cast<std::size_t>(*n);
  }
  std::optional<std::string> text() {
    auto n = length();
    if (!n) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(p_), *n);
    p_ += *n;
    if (!isValidUTF8(s)) return fail("text is not valid UTF-8");
    return s;
  }
  std::optional<std::uint64_t> fixed64() {
    if (end_ - p_ < 8) return fail("truncated");
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += 8;
    return v;
  }
  std::optional<double> readDouble() {
    auto bits = fixed64();
    if (!bits) return std::nullopt;
    double d;
    std::memcpy(&d, &*bits, sizeof d);
    return d;
  }
  // Keeps the first reason, the one nearest the bad byte. nullopt_t converts to whichever optional
  // the caller returns.
  std::nullopt_t fail(const char* reason) {
    if (reason_.empty()) reason_ = reason;
    return std::nullopt;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool allowRecords_;
  std::string reason_;
};

// 0x01020304 becomes 04 03 02 01 on any host, whatever its byte order.
void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getLE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// zlib takes the length as a uInt, so larger data is fed in pieces of at most 2^30 bytes, each
// continuing the running value: 2.5 GiB goes as 1, 1 and 0.5 GiB.
std::uint32_t crc(const std::uint8_t* data, std::size_t size) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    c = crc32(c, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace

// Looks for objects only, at any depth. Text validity and the nesting limit are left to the
// Writer.
bool isPropertyList(const Value& value) {
  switch (value.type()) {
    case Value::Type::Object: return false;
    case Value::Type::Array:
      for (const Value& v : *value.array()) {
        if (!isPropertyList(v)) return false;
      }
      return true;
    case Value::Type::Dictionary:
      for (const auto& [k, v] : *value.dictionary()) {
        if (!isPropertyList(v)) return false;
      }
      return true;
    default: return true;
  }
}

std::optional<Bytes> dataWithPropertyList(const Value& value, Error* error) {
  return detail::encodeContainer("QVTP", value, false, error);
}

std::optional<Value> propertyListWithData(const Bytes& data, Error* error) {
  return detail::decodeContainer("QVTP", data, false, kPropertyListReadCorruptError, error);
}

namespace detail {

// magic must hold at least four bytes, as exactly four are copied. A lone null makes 17 bytes: the
// 16-byte header with payload length 1, then tag 0.
std::optional<Bytes> encodeContainer(std::string_view magic, const Value& value, bool allowRecords, Error* error) {
  Writer writer(allowRecords);
  writer.out().resize(kHeaderSize);
  if (!writer.write(value, 0)) {
    setError(error, makeError(kPropertyListWriteInvalidError, "Cannot encode the value: " + writer.reason() + "."));
    return std::nullopt;
  }
  std::vector<std::uint8_t>& out = writer.out();
  std::size_t payload = out.size() - kHeaderSize;
  // The header's length field has 32 bits, so a larger payload could not be described there.
  if (payload > 0xffffffffu) {
    setError(error, makeError(kPropertyListWriteInvalidError, "Cannot encode the value: it is too large."));
    return std::nullopt;
  }
  std::memcpy(out.data(), magic.data(), 4);
  out[4] = kPropertyListFormatVersion;
  out[5] = 0;
  out[6] = out[7] = 0;
  putLE32(&out[8], static_cast<std::uint32_t>(payload));
  putLE32(&out[12], crc(out.data() + kHeaderSize, payload));
  return Bytes(std::move(out));
}

std::optional<Value> decodeContainer(std::string_view magic, const Bytes& data, bool allowRecords,
                                     std::int64_t errorCode, Error* error) {
  auto refuse = [&](const std::string& reason) -> std::optional<Value> {
    setError(error, makeError(errorCode, "The data couldn't be read: " + reason + "."));
    return std::nullopt;
  };
  // The size test comes first, so the magic compare and the header reads below stay inside the
  // data.
  if (data.size() < kHeaderSize || std::memcmp(data.data(), magic.data(), 4) != 0) {
    return refuse("it is not in the expected format");
  }
  const std::uint8_t* h = data.data();
  if (h[4] == 0 || h[4] > kPropertyListFormatVersion) {
    return refuse("it was written in format version " + std::to_string(h[4]));
  }
  if (h[5] != 0 || h[6] != 0 || h[7] != 0) return refuse("its header is damaged");
  std::uint32_t payload = getLE32(h + 8);
  // The subtraction cannot wrap, as the data holds at least the header. The match must be exact,
  // so cut-off and padded data are both refused before the CRC is worked out.
  if (payload != data.size() - kHeaderSize) return refuse("its length is wrong");
  if (getLE32(h + 12) != crc(h + kHeaderSize, payload)) return refuse("its checksum does not match");
  Reader reader(h + kHeaderSize, payload, allowRecords);
  std::optional<Value> value;
  try {
    value = reader.read(0);
  } catch (const std::bad_alloc&) {  // a reader answers with an error, never an exception
    return refuse("it is too large to read");
  }
  if (!value) return refuse(reader.reason());
  // The payload is exactly one value: two null tags in a row would decode the first and be refused
  // here.
  if (!reader.atEnd()) return refuse("there are bytes after the value");
  return value;
}

}  // namespace detail

}  // namespace platform

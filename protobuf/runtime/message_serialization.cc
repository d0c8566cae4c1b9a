// Writing generated messages to the wire, and their exact sizes.
//
// Every pass walks the descriptor's wire rows (one compact row per field, in
// ascending number) with one switch per field, and encodes straight into a
// buffer through a local pointer.
//
// Two writers produce the same bytes:
//
// - Forwards, for a writer (QVTx_PBCodedOutputStream): sizing first records
//   each message's size on it, then the write reads those sizes back for the
//   length prefixes. Before each field (or each element of a string or bytes
//   array) it checks once that the field's longest encoding fits in what is
//   left of the writer's buffer; a field that does not fit goes through the
//   writer's checked functions instead, which pass full buffers on in stream
//   mode and raise "OutOfSpace" in data mode, exactly as before. So a size
//   gone stale can give wrong bytes, but never a write past the buffer.
//   Extensions go in among the fields by number.
//
// - Backwards, for data() and delimitedData(): fields from the last to the
//   first, each value ending where the next one starts. A sub-message's
//   length is known once its fields are written, so nothing is sized first;
//   that pass is most of the cost of a message made of small sub-messages.
//   The buffer starts at the size of the last write (exact when the message
//   has not changed, and then handed out as it is) and doubles when full; the
//   bytes are copied into one of their size when it was not exact. A message
//   with extensions or unknown fields, whose writers write forwards, is sized
//   and written forwards into room made for it.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "platform/check.h"
#include "platform/output_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using Message = QVTx_PBGeneratedMessage;
using Field = QVTx_PBFieldDescriptor;
using Row = PBWireField;

// ---- reading the storage ----

template <class V>
V scalarAt(const Message* m, std::uint64_t offset) {
  return pb_detail::loadSlot<V>(m, offset);
}
platform::Object* objectAt(const Message* m, std::uint64_t offset) { return *pb_detail::objectSlot(m, offset); }
// Arrays may be filled in on demand by concurrent readers.
const QVTx_PBArray* arrayAt(const Message* m, std::uint64_t offset) {
  return static_cast<const QVTx_PBArray*>(pb_detail::loadObjectSlot(m, offset));
}

// A field's array is read as raw T storage: one of another element size
// (a caller may set any array on a field) would be read past its end.
template <class T>
const T* itemsOf(const QVTx_PBArray* a) {
  PLATFORM_CHECK(a->valueType() != PBArrayValueTypeObject && PBValueTypes[a->valueType()].size == sizeof(T));
  return static_cast<const T*>(a->data());
}
std::span<platform::Object* const> elements(const QVTx_PBArray* a) {
  PLATFORM_CHECK(a->valueType() == PBArrayValueTypeObject);
  return {static_cast<platform::Object* const*>(a->data()), static_cast<std::size_t>(a->count())};
}

// The string and bytes values as the wire has them (same encoding).
std::string_view stringAt(const platform::Object* o) { return static_cast<const PBStringObject*>(o)->value(); }
std::string_view bytesAt(const platform::Object* o) { return static_cast<const PBDataObject*>(o)->value().view(); }

// No generated class overrides sizing; the qualified call skips the virtual
// dispatch. A missing message counts as empty.
std::size_t sizeOf(const platform::Object* o) {
  return o ? static_cast<const Message*>(o)->QVTx_PBGeneratedMessage::serializedSize() : 0;
}

// ---- sizes ----

using pb_encode::kMaxVarint32Bytes;
using pb_encode::putVarint;
using pb_encode::varint32Size;

// Lengths are written by their low 32 bits; most take one byte.
inline std::uint32_t lengthSize(std::size_t length) {
  return length < 0x80 ? 1 : varint32Size(static_cast<std::uint32_t>(length));
}
// Most fields are numbered below 16 (a one-byte tag) or 2048 (two bytes).
inline std::uint32_t tagSize(std::uint32_t number) {
  return number < 16 ? 1 : number < 2048 ? 2 : varint32Size(number << 3);
}
inline std::uint32_t makeTag(std::uint32_t number, PBWireFormat format) {
  return (number << 3) | static_cast<std::uint32_t>(format);
}

// ---- encoding forwards at a pointer the caller has made room behind ----

inline std::uint8_t* putBytes(std::uint8_t* p, std::string_view value) {
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return p + value.size();
}

// The values' sizes without tags. Partial sums in 32 bits keep four values
// to a vector register; a chunk of 2^26 values of at most 10 bytes cannot
// overflow one.
template <class K>
std::size_t payloadOf(const typename K::T* values, std::uint64_t count) {
  if constexpr (K::kFormat != PBWireFormatVarint || K::kMaxBytes == 1) {
    return count * K::kMaxBytes;
  } else {
    std::size_t total = 0;
    while (count) {
      const std::uint64_t chunk = std::min<std::uint64_t>(count, std::uint64_t{1} << 26);
      std::uint32_t part = 0;
      for (std::uint64_t i = 0; i < chunk; ++i) part += K::sizeInRun(values[i]);
      total += part;
      values += chunk;
      count -= chunk;
    }
    return total;
  }
}

// ---- forward sizing ----

std::size_t singularSize(const Message* m, const Row& row) {
  const std::size_t t = tagSize(row.number);
  return QVTx_PBWithFieldType(row.type, [&](auto type) -> std::size_t {
    constexpr std::int32_t kType = decltype(type)::value;
    const platform::Object* o = kPBScalarType<kType> ? nullptr : objectAt(m, row.offset);
    if constexpr (kType == PBFieldTypeGroup) {
      return 2 * t + sizeOf(o);
    } else if constexpr (!kPBScalarType<kType>) {
      const std::size_t n = kType == PBFieldTypeString ? stringAt(o).size()
                            : kType == PBFieldTypeData ? bytesAt(o).size()
                                                       : sizeOf(o);
      return t + lengthSize(n) + n;
    } else {
      using K = PBFieldTypeTraits<kType>;
      return t + K::size(scalarAt<typename K::T>(m, row.offset));
    }
  });
}

std::size_t repeatedSize(const Row& row, const QVTx_PBArray* a) {
  const std::uint64_t count = a->count();
  const std::size_t t = tagSize(row.number);
  std::size_t payload = 0;
  switch (row.type) {
    case PBFieldTypeData:
    case PBFieldTypeString:
      for (const platform::Object* o : elements(a)) {
        const std::size_t n = row.type == PBFieldTypeString ? stringAt(o).size() : bytesAt(o).size();
        payload += lengthSize(n) + n;
      }
      return payload + count * t;
    case PBFieldTypeMessage:
      for (const platform::Object* o : elements(a)) {
        const std::size_t n = sizeOf(o);
        payload += lengthSize(n) + n;
      }
      return payload + count * t;
    case PBFieldTypeGroup:
      for (const platform::Object* o : elements(a)) payload += sizeOf(o);
      return payload + count * 2 * t;
    default:
      payload = QVTx_PBWithScalarType(row.type, [&](auto k) -> std::size_t {
        using K = decltype(k);
        return payloadOf<K>(itemsOf<typename K::T>(a), count);
      });
      if (row.packed) return t + QVTx_PBComputeSizeTSizeAsInt32NoTag(payload) + payload;
      return payload + count * t;
  }
}

std::size_t rowSize(const Message* m, const Row& row) {
  if (!row.repeated) return pb_detail::hasBit(m, row.hasIndex) ? singularSize(m, row) : 0;
  // A field never touched has no array and writes nothing; it is not made
  // here, so sizing and writing leave the message as it was.
  const QVTx_PBArray* a = arrayAt(m, row.offset);
  return QVTx_PBArrayCount(a) ? repeatedSize(row, a) : 0;
}

// ---- forward writing ----

// The writer's buffer seen through a local pointer. The writer's own
// functions see the position only after store(), as checked() does.
struct Cursor {
  explicit Cursor(QVTx_PBCodedOutputStream* output) : out(output) { load(); }
  bool fits(std::size_t n) const { return static_cast<std::size_t>(end - p) >= n; }
  template <class F>
  void checked(F&& write) {
    store();
    write();
    load();
  }
  void store() {
    PBOutputBufferState* s = out->state();
    s->position = static_cast<std::uint64_t>(p - s->bytes);
  }
  void load() {
    PBOutputBufferState* s = out->state();
    p = s->bytes + s->position;
    end = s->bytes + s->size;
  }

  QVTx_PBCodedOutputStream* out;
  std::uint8_t* p;
  std::uint8_t* end;
};

// A tagged string or bytes value when its longest encoding fits.
bool encodeLengthDelimited(std::uint32_t number, std::string_view value, Cursor& c) {
  if (!c.fits(2 * kMaxVarint32Bytes + value.size())) return false;
  std::uint8_t* p = putVarint(c.p, makeTag(number, PBWireFormatLengthDelimited));
  c.p = putBytes(putVarint(p, static_cast<std::uint32_t>(value.size())), value);
  return true;
}

// A set singular scalar, string or bytes field; false when its longest
// encoding does not fit (nothing written then).
bool encodeSingular(const Message* m, const Row& row, Cursor& c) {
  return QVTx_PBWithFieldType(row.type, [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kType == PBFieldTypeString) {
      return encodeLengthDelimited(row.number, stringAt(objectAt(m, row.offset)), c);
    } else if constexpr (kType == PBFieldTypeData) {
      return encodeLengthDelimited(row.number, bytesAt(objectAt(m, row.offset)), c);
    } else if constexpr (kPBMessageType<kType>) {
      return false;
    } else {
      using K = PBFieldTypeTraits<kType>;
      if (!c.fits(kMaxVarint32Bytes + K::kMaxBytes)) return false;
      c.p = K::put(putVarint(c.p, makeTag(row.number, K::kFormat)), scalarAt<typename K::T>(m, row.offset));
      return true;
    }
  });
}

template <class K>
bool encodeScalars(const Row& row, const QVTx_PBArray* a, Cursor& c) {
  const std::uint64_t count = a->count();
  const typename K::T* values = itemsOf<typename K::T>(a);
  if (!row.packed) {
    const std::uint32_t tag = makeTag(row.number, K::kFormat);
    if (!c.fits(count * (varint32Size(tag) + K::kMaxBytes))) return false;
    std::uint8_t* p = c.p;
    for (std::uint64_t i = 0; i < count; ++i) p = K::put(putVarint(p, tag), values[i]);
    c.p = p;
    return true;
  }
  const std::size_t payload = payloadOf<K>(values, count);
  if (!c.fits(2 * kMaxVarint32Bytes + payload)) return false;
  std::uint8_t* p = putVarint(c.p, makeTag(row.number, PBWireFormatLengthDelimited));
  p = putVarint(p, static_cast<std::uint32_t>(payload));
  if constexpr (K::kStoredAsWire) {
    std::memcpy(p, values, payload);
    p += payload;
  } else {
    for (std::uint64_t i = 0; i < count; ++i) p = K::put(p, values[i]);
  }
  c.p = p;
  return true;
}

// A non-empty repeated scalar, string or bytes field; false when it is left
// to the checked path (nothing written then). Strings and bytes go element
// by element: each that does not fit goes through the writer's function.
bool encodeRepeated(const Row& row, const QVTx_PBArray* a, Cursor& c) {
  if (row.type == PBFieldTypeString || row.type == PBFieldTypeData) {
    for (const platform::Object* o : elements(a)) {
      const std::string_view value = row.type == PBFieldTypeString ? stringAt(o) : bytesAt(o);
      if (!encodeLengthDelimited(row.number, value, c)) {
        c.checked([&] { c.out->writeString(static_cast<std::int32_t>(row.number), value); });
      }
    }
    return true;
  }
  return QVTx_PBWithScalarType(row.type, [&](auto k) { return encodeScalars<decltype(k)>(row, a, c); });
}

// ---- the checked path, field by field through the descriptor ----

const QVTx_PBArray* arrayOf(const Message* m, const Field* f) { return arrayAt(m, f->offset()); }

void writeRepeated(const Field* f, const QVTx_PBArray* a, QVTx_PBCodedOutputStream* out) {
  const std::int32_t n = static_cast<std::int32_t>(f->number());
  const std::int32_t tag = f->isPackable() ? QVTx_PBWireFormatMakeTag(n, PBWireFormatLengthDelimited) : 0;
  QVTx_PBWithFieldType(f->type(), [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      PBFieldTypeTraits<kType>::writeArray(out, n, a, tag);
    } else if constexpr (kType == PBFieldTypeData) {
      for (platform::Object* o : elements(a)) out->writeData(n, static_cast<PBDataObject*>(o)->value());
    } else if constexpr (kType == PBFieldTypeString) {
      for (platform::Object* o : elements(a)) out->writeString(n, static_cast<PBStringObject*>(o)->value());
    }
    // Message and group elements: writeFieldAfterSizing.
  });
}

// ---- backward writing ----

// A buffer filled from its end towards its start. It begins in memory the
// caller provides (possibly none) and moves to a buffer of its own, twice as
// large, whenever the bytes in front run out.
class BackwardBuffer {
 public:
  BackwardBuffer(std::uint8_t* first, std::size_t size) : base_(first), end_(first + size) {}

  std::uint8_t* base() const { return base_; }
  std::uint8_t* end() const { return end_; }
  bool grew() const { return owned_ != nullptr; }
  // Bytes written at and after p.
  std::size_t written(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }

  // Room for n more bytes in front of p; answers where p is now.
  std::uint8_t* reserve(std::uint8_t* p, std::size_t n) {
    return static_cast<std::size_t>(p - base_) >= n ? p : grow(p, n);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 256;

  std::uint8_t* grow(std::uint8_t* p, std::size_t n) {
    const std::size_t kept = written(p);
    const std::size_t capacity =
        std::max({2 * static_cast<std::size_t>(end_ - base_), kept + n + kFirstCapacity, kFirstCapacity});
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::uint8_t* const newEnd = bigger.get() + capacity;
    if (kept) std::memcpy(newEnd - kept, p, kept);
    owned_ = std::move(bigger);
    base_ = owned_.get();
    end_ = newEnd;
    return newEnd - kept;
  }

  std::uint8_t* base_;
  std::uint8_t* end_;
  std::unique_ptr<std::uint8_t[]> owned_;
};

// Each writes in front of p (which has the room) and answers the new start.
template <class U>
inline std::uint8_t* putVarintBefore(std::uint8_t* p, U v, std::uint32_t size) {
  putVarint(p - size, v);
  return p - size;
}
// Tags of fields numbered up to 15 take one byte.
inline std::uint8_t* putTagBefore(std::uint8_t* p, std::uint32_t tag, std::uint32_t size) {
  if (size == 1) {
    *--p = static_cast<std::uint8_t>(tag);
    return p;
  }
  return putVarintBefore(p, tag, size);
}
inline std::uint8_t* putBytesBefore(std::uint8_t* p, std::string_view value) {
  p -= value.size();
  putBytes(p, value);
  return p;
}

// A tagged string or bytes value.
std::uint8_t* lengthDelimitedBefore(std::uint32_t number, std::string_view value, BackwardBuffer& b,
                                    std::uint8_t* p) {
  const std::uint32_t t = tagSize(number);
  const std::uint32_t l = lengthSize(value.size());
  p = b.reserve(p, t + l + value.size());
  p = putVarintBefore(putBytesBefore(p, value), static_cast<std::uint32_t>(value.size()), l);
  return putTagBefore(p, makeTag(number, PBWireFormatLengthDelimited), t);
}

// One tagged value.
template <class K>
inline std::uint8_t* scalarBefore(std::uint32_t number, typename K::T v, BackwardBuffer& b, std::uint8_t* p) {
  const std::uint32_t t = tagSize(number);
  if (static_cast<std::size_t>(p - b.base()) >= t + K::kMaxBytes) {
    p = K::before(p, v);
  } else {
    // Near the start of a buffer of the exact size: room for no more than
    // the value needs.
    const std::uint32_t n = K::size(v);
    p = b.reserve(p, t + n) - n;
    K::put(p, v);
  }
  return putTagBefore(p, makeTag(number, K::kFormat), t);
}

// Values from the last to the first, each with its tag unless packed.
template <class K, bool Packed>
std::uint8_t* scalarsBefore(std::uint32_t number, const QVTx_PBArray* a, BackwardBuffer& b, std::uint8_t* p) {
  const typename K::T* values = itemsOf<typename K::T>(a);
  std::uint64_t i = a->count();
  if constexpr (Packed && K::kStoredAsWire) {
    const std::size_t n = i * sizeof(typename K::T);
    p = b.reserve(p, n) - n;
    std::memcpy(p, values, n);
    return p;
  } else {
    const std::uint32_t tag = makeTag(number, K::kFormat);
    const std::uint32_t t = Packed ? 0 : tagSize(number);
    // When the longest encodings of all the values fit, they are written
    // with no check each; otherwise (near the start of a buffer of the
    // exact size) room is made value by value, for no more than each needs.
    if (i * (t + K::kMaxBytes) <= static_cast<std::uint64_t>(p - b.base())) {
      while (i) {
        p = K::before(p, values[--i]);
        if constexpr (!Packed) p = putTagBefore(p, tag, t);
      }
      return p;
    }
    while (i) {
      const typename K::T v = values[--i];
      const std::uint32_t n = K::size(v);
      p = b.reserve(p, t + n) - n;
      K::put(p, v);
      if constexpr (!Packed) p = putTagBefore(p, tag, t);
    }
    return p;
  }
}

}  // namespace

// What needs the messages' private state: sub-message sizes, extensions and
// unknown fields (a friend of QVTx_PBGeneratedMessage).
class PBMessageWireWriter {
 public:
  static std::uint8_t* writeMessageBefore(const Message* m, BackwardBuffer& b, std::uint8_t* p);
  static platform::Bytes bytes(const Message* m, bool delimited);

  // The elements of a message array lie anywhere on the heap, and a large
  // set of messages is written at the pace of fetching each one; asking for
  // the next element's header and storage while this one is written
  // overlaps the two.
  static void prefetchMessage(const platform::Object* o) {
    if (!o) return;
    const Message* m = static_cast<const Message*>(o);
    // The header (its table pointer leads to the descriptor) and the
    // storage right after it.
    __builtin_prefetch(m);
    __builtin_prefetch(pb_detail::storage(m));
  }

  static bool hasExtensionValues(const Message* m) {
    const auto* values = m->extensionValues();
    return values && !values->empty();
  }

  static std::size_t sizeFromLastSizing(const Message* m) {
    return m->sizeFromLastSizing_.load(std::memory_order_relaxed);
  }

 private:
  // The fields of a message in descending number.
  static std::uint8_t* fieldsBefore(const Message* m, BackwardBuffer& b, std::uint8_t* p);
  // A message with its tag and length, a group between its tags. Inlined,
  // like singularBefore(), so that each message costs one call.
  [[gnu::always_inline]] static inline std::uint8_t* subMessageBefore(std::uint32_t number, const platform::Object* o, BackwardBuffer& b,
                                        std::uint8_t* p);
  static std::uint8_t* groupBefore(std::uint32_t number, const platform::Object* o, BackwardBuffer& b,
                                   std::uint8_t* p);
  [[gnu::always_inline]] static inline std::uint8_t* singularBefore(const Message* m, const Row& row, BackwardBuffer& b, std::uint8_t* p);
  static std::uint8_t* repeatedBefore(const Row& row, const QVTx_PBArray* a, BackwardBuffer& b, std::uint8_t* p);
};

std::uint8_t* PBMessageWireWriter::writeMessageBefore(const Message* m, BackwardBuffer& b, std::uint8_t* p) {
  if (m->unknownFields() || hasExtensionValues(m)) {
    const std::size_t size = m->serializedSize();
    p = b.reserve(p, size) - size;
    QVTx_PBCodedOutputStream output(std::span<std::uint8_t>(p, size));
    m->writeToCodedOutputStreamAfterSizing(&output);
    // Never short with sizes just taken; should it be, no stale memory shows.
    const std::size_t wrote = static_cast<std::size_t>(output.position());
    if (wrote < size) std::memset(p + wrote, 0, size - wrote);
    return p;
  }
  return fieldsBefore(m, b, p);
}

std::uint8_t* PBMessageWireWriter::fieldsBefore(const Message* m, BackwardBuffer& b, std::uint8_t* p) {
  // A class without fields has no storage (and no rows).
  if (!m->hasStorage_) return p;
  const std::vector<Row>& rows = m->messageDescriptor()->wireFields();
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (!row->repeated) {
      if (pb_detail::hasBit(m, row->hasIndex)) p = singularBefore(m, *row, b, p);
    } else if (const QVTx_PBArray* a = arrayAt(m, row->offset); QVTx_PBArrayCount(a)) {
      p = repeatedBefore(*row, a, b, p);
    }
  }
  return p;
}

std::uint8_t* PBMessageWireWriter::subMessageBefore(std::uint32_t number, const platform::Object* o,
                                                    BackwardBuffer& b, std::uint8_t* p) {
  const std::size_t after = b.written(p);
  if (o) p = writeMessageBefore(static_cast<const Message*>(o), b, p);
  const std::size_t size = b.written(p) - after;
  const std::uint32_t t = tagSize(number);
  const std::uint32_t l = lengthSize(size);
  p = putVarintBefore(b.reserve(p, t + l), static_cast<std::uint32_t>(size), l);
  return putTagBefore(p, makeTag(number, PBWireFormatLengthDelimited), t);
}

std::uint8_t* PBMessageWireWriter::groupBefore(std::uint32_t number, const platform::Object* o, BackwardBuffer& b,
                                               std::uint8_t* p) {
  const std::uint32_t t = tagSize(number);
  p = putTagBefore(b.reserve(p, t), makeTag(number, PBWireFormatEndGroup), t);
  if (o) p = writeMessageBefore(static_cast<const Message*>(o), b, p);
  return putTagBefore(b.reserve(p, t), makeTag(number, PBWireFormatStartGroup), t);
}

std::uint8_t* PBMessageWireWriter::singularBefore(const Message* m, const Row& row, BackwardBuffer& b,
                                                  std::uint8_t* p) {
  std::uint8_t* const written = QVTx_PBWithFieldType(row.type, [&](auto type) -> std::uint8_t* {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kType == PBFieldTypeString) {
      return lengthDelimitedBefore(row.number, stringAt(objectAt(m, row.offset)), b, p);
    } else if constexpr (kType == PBFieldTypeData) {
      return lengthDelimitedBefore(row.number, bytesAt(objectAt(m, row.offset)), b, p);
    } else if constexpr (kType == PBFieldTypeMessage) {
      return subMessageBefore(row.number, objectAt(m, row.offset), b, p);
    } else if constexpr (kType == PBFieldTypeGroup) {
      return groupBefore(row.number, objectAt(m, row.offset), b, p);
    } else {
      using K = PBFieldTypeTraits<kType>;
      return scalarBefore<K>(row.number, scalarAt<typename K::T>(m, row.offset), b, p);
    }
  });
  return written ? written : p;
}

std::uint8_t* PBMessageWireWriter::repeatedBefore(const Row& row, const QVTx_PBArray* a, BackwardBuffer& b,
                                                  std::uint8_t* p) {
  const std::span<platform::Object* const> objects =
      QVTx_PBTypeIsObject(row.type) ? elements(a) : std::span<platform::Object* const>();
  switch (row.type) {
    case PBFieldTypeString:
      for (auto o = objects.rbegin(); o != objects.rend(); ++o) p = lengthDelimitedBefore(row.number, stringAt(*o), b, p);
      return p;
    case PBFieldTypeData:
      for (auto o = objects.rbegin(); o != objects.rend(); ++o) p = lengthDelimitedBefore(row.number, bytesAt(*o), b, p);
      return p;
    case PBFieldTypeMessage:
      for (std::size_t i = objects.size(); i--;) {
        if (i) prefetchMessage(objects[i - 1]);
        p = subMessageBefore(row.number, objects[i], b, p);
      }
      return p;
    case PBFieldTypeGroup:
      for (auto o = objects.rbegin(); o != objects.rend(); ++o) p = groupBefore(row.number, *o, b, p);
      return p;
    default: {
      if (!row.packed) {
        std::uint8_t* const written = QVTx_PBWithScalarType(
            row.type, [&](auto k) { return scalarsBefore<decltype(k), false>(row.number, a, b, p); });
        return written ? written : p;
      }
      const std::size_t after = b.written(p);
      std::uint8_t* q = QVTx_PBWithScalarType(
          row.type, [&](auto k) { return scalarsBefore<decltype(k), true>(row.number, a, b, p); });
      if (!q) return p;
      const std::size_t payload = b.written(q) - after;
      const std::uint32_t t = tagSize(row.number);
      const std::uint32_t l = lengthSize(payload);
      q = putVarintBefore(b.reserve(q, t + l), static_cast<std::uint32_t>(payload), l);
      return putTagBefore(q, makeTag(row.number, PBWireFormatLengthDelimited), t);
    }
  }
}

platform::Bytes PBMessageWireWriter::bytes(const Message* m, bool delimited) {
  const std::size_t last = sizeFromLastSizing(m);
  const std::size_t guess = delimited ? last + lengthSize(last) : last;
  std::optional<BackwardBuffer> buffer;
  std::uint8_t* p = nullptr;
  auto write = [&](std::uint8_t* first, std::size_t capacity) {
    buffer.emplace(first, capacity);
    p = writeMessageBefore(m, *buffer, buffer->end());
    const std::size_t size = buffer->written(p);
    // The next write's guess.
    m->sizeFromLastSizing_.store(static_cast<std::uint32_t>(size), std::memory_order_relaxed);
    if (delimited) {
      const std::uint32_t l = lengthSize(size);
      p = putVarintBefore(buffer->reserve(p, l), static_cast<std::uint32_t>(size), l);
    }
  };
  platform::Bytes guessed = platform::Bytes::filledBy(guess, [&](std::uint8_t* first) { write(first, guess); });
  if (!buffer) write(nullptr, 0);
  // The guess held: the bytes fill the buffer exactly.
  if (!buffer->grew() && p == buffer->base()) return guessed;
  return platform::Bytes(p, buffer->written(p));
}

void QVTx_PBGeneratedMessage::writeSizedMessage(std::int32_t n, const Message* m, QVTx_PBCodedOutputStream* out) {
  out->writeTag(n, PBWireFormatLengthDelimited);
  if (!m) return out->writeRawVarintSizeTAs32(0);
  out->writeRawVarintSizeTAs32(m->sizeFromLastSizing_.load(std::memory_order_relaxed));
  m->QVTx_PBGeneratedMessage::writeToCodedOutputStreamAfterSizing(out);
}

void QVTx_PBGeneratedMessage::writeSizedGroup(std::int32_t n, const Message* m, QVTx_PBCodedOutputStream* out) {
  out->writeTag(n, PBWireFormatStartGroup);
  if (m) m->QVTx_PBGeneratedMessage::writeToCodedOutputStreamAfterSizing(out);
  out->writeTag(n, PBWireFormatEndGroup);
}

void QVTx_PBGeneratedMessage::writeField(const QVTx_PBFieldDescriptor* f, QVTx_PBCodedOutputStream* out) const {
  // Called on its own, the field's sub-messages have no sizes from this
  // write yet.
  if (QVTx_PBTypeIsMessage(f->type())) {
    if (f->isRepeated()) {
      if (const QVTx_PBArray* a = arrayOf(this, f)) {
        for (const platform::Object* o : elements(a)) sizeOf(o);
      }
    } else if (QVTx_PBGetHasIvar(this, f->hasIndex())) {
      sizeOf(objectAt(this, f->offset()));
    }
  }
  writeFieldAfterSizing(f, out);
}

void QVTx_PBGeneratedMessage::writeFieldAfterSizing(const QVTx_PBFieldDescriptor* f,
                                                    QVTx_PBCodedOutputStream* out) const {
  if (f->isRepeated()) {
    const QVTx_PBArray* a = arrayOf(this, f);
    if (!QVTx_PBArrayCount(a)) return;
    const std::int32_t n = static_cast<std::int32_t>(f->number());
    if (f->type() == PBFieldTypeMessage) {
      for (platform::Object* o : elements(a)) writeSizedMessage(n, static_cast<Message*>(o), out);
    } else if (f->type() == PBFieldTypeGroup) {
      for (platform::Object* o : elements(a)) writeSizedGroup(n, static_cast<Message*>(o), out);
    } else {
      writeRepeated(f, a, out);
    }
    return;
  }
  if (!QVTx_PBGetHasIvar(this, f->hasIndex())) return;
  const std::int32_t n = static_cast<std::int32_t>(f->number());
  const std::uint64_t offset = f->offset();
  QVTx_PBWithFieldType(f->type(), [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      K::write(out, n, QVTx_PBGetScalarSlot<typename K::Value>(this, offset));
    } else if constexpr (kType == PBFieldTypeData) {
      out->writeData(n, static_cast<PBDataObject*>(objectAt(this, offset))->value());
    } else if constexpr (kType == PBFieldTypeString) {
      out->writeString(n, static_cast<PBStringObject*>(objectAt(this, offset))->value());
    } else if constexpr (kType == PBFieldTypeMessage) {
      writeSizedMessage(n, static_cast<Message*>(objectAt(this, offset)), out);
    } else {
      writeSizedGroup(n, static_cast<Message*>(objectAt(this, offset)), out);
    }
  });
}

std::size_t QVTx_PBGeneratedMessage::serializedSize() const {
  std::size_t size = 0;
  // A class without fields has no storage (and no rows).
  if (hasStorage_) {
    for (const Row& row : messageDescriptor()->wireFields()) size += rowSize(this, row);
  }
  if (QVTx_PBUnknownFieldSet* unknown = unknownFields()) {
    size += messageDescriptor()->isWireFormat() ? unknown->serializedSizeAsMessageSet() : unknown->serializedSize();
  }
  if (extensionValues()) size += extensionsSerializedSize();
  // Sizes are written as 32-bit varints.
  sizeFromLastSizing_.store(static_cast<std::uint32_t>(size), std::memory_order_relaxed);
  return size;
}

void QVTx_PBGeneratedMessage::writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const {
  serializedSize();
  writeToCodedOutputStreamAfterSizing(output);
}

void QVTx_PBGeneratedMessage::writeToCodedOutputStreamAfterSizing(QVTx_PBCodedOutputStream* output) const {
  Cursor c(output);
  // Extensions go in among the fields by number, which puts those of a range
  // at the range. One whose number is in no range of the class is written
  // the same way: sizing counts every extension, so the bytes must too.
  const bool extensions = PBMessageWireWriter::hasExtensionValues(this);
  const std::vector<const QVTx_PBExtensionField*> pending =
      extensions ? sortedExtensionsInUse() : std::vector<const QVTx_PBExtensionField*>();
  std::size_t nextExtension = 0;
  auto writeExtensionsBelow = [&](std::uint64_t number) {
    for (; nextExtension < pending.size(); ++nextExtension) {
      const QVTx_PBExtensionField* extension = pending[nextExtension];
      if (static_cast<std::uint32_t>(extension->fieldNumber()) >= number) break;
      c.checked([&] { extension->writeValue(extensionValues()->at(extension), output); });
    }
  };
  // A sub-message's tag and length, then the sub-message itself.
  auto writeSubMessage = [&](std::uint32_t number, const platform::Object* o) {
    const Message* sub = static_cast<const Message*>(o);
    if (!sub || !c.fits(2 * kMaxVarint32Bytes)) return c.checked([&] { writeSizedMessage(number, sub, output); });
    const std::uint32_t size = static_cast<std::uint32_t>(sub->sizeFromLastSizing_.load(std::memory_order_relaxed));
    c.p = putVarint(putVarint(c.p, makeTag(number, PBWireFormatLengthDelimited)), size);
    c.checked([&] { sub->QVTx_PBGeneratedMessage::writeToCodedOutputStreamAfterSizing(output); });
  };
  if (hasStorage_) {
    for (const Row& row : messageDescriptor()->wireFields()) {
      if (extensions) writeExtensionsBelow(row.number);
      const std::int32_t n = static_cast<std::int32_t>(row.number);
      if (!row.repeated) {
        if (!pb_detail::hasBit(this, row.hasIndex)) continue;
        if (row.type == PBFieldTypeMessage) {
          writeSubMessage(row.number, objectAt(this, row.offset));
        } else if (row.type == PBFieldTypeGroup) {
          c.checked([&] { writeSizedGroup(n, static_cast<const Message*>(objectAt(this, row.offset)), output); });
        } else if (!encodeSingular(this, row, c)) {
          c.checked([&] { writeFieldAfterSizing(row.field, output); });
        }
        continue;
      }
      const QVTx_PBArray* a = arrayAt(this, row.offset);
      if (!QVTx_PBArrayCount(a)) continue;
      if (row.type == PBFieldTypeMessage) {
        for (const platform::Object* o : elements(a)) writeSubMessage(row.number, o);
      } else if (row.type == PBFieldTypeGroup) {
        c.checked([&] {
          for (const platform::Object* o : elements(a)) writeSizedGroup(n, static_cast<const Message*>(o), output);
        });
      } else if (!encodeRepeated(row, a, c)) {
        c.checked([&] { writeFieldAfterSizing(row.field, output); });
      }
    }
  }
  if (extensions) writeExtensionsBelow(UINT64_MAX);
  if (QVTx_PBUnknownFieldSet* unknown = unknownFields()) {
    c.checked([&] {
      if (messageDescriptor()->isWireFormat()) unknown->writeAsMessageSetTo(output);
      else unknown->writeToCodedOutputStream(output);
    });
  }
  c.store();
}

platform::Bytes QVTx_PBGeneratedMessage::data() const { return PBMessageWireWriter::bytes(this, false); }

platform::Bytes QVTx_PBGeneratedMessage::delimitedData() const { return PBMessageWireWriter::bytes(this, true); }

void QVTx_PBGeneratedMessage::writeDelimitedToCodedOutputStream(QVTx_PBCodedOutputStream* output) const {
  output->writeRawVarintSizeTAs32(serializedSize());
  writeToCodedOutputStreamAfterSizing(output);
}

void QVTx_PBGeneratedMessage::writeToOutputStream(platform::Ref<platform::OutputStream> stream) const {
  QVTx_PBCodedOutputStream output(std::move(stream));
  writeToCodedOutputStream(&output);
  output.flush();
}

void QVTx_PBGeneratedMessage::writeDelimitedToOutputStream(platform::Ref<platform::OutputStream> stream) const {
  QVTx_PBCodedOutputStream output(std::move(stream));
  writeDelimitedToCodedOutputStream(&output);
  output.flush();
}

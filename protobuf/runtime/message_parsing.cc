// Reading generated messages from the wire, and the message's unknown-field
// set.

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/exception.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using Message = QVTx_PBGeneratedMessage;
using Row = PBWireField;

// The field's array, made on demand the first time (it attaches to the
// message when its first element arrives).
inline QVTx_PBMutableArray* arrayOf(Message* m, const Row& r) {
  if (platform::Object* o = pb_detail::loadObjectSlot(m, r.offset)) return static_cast<QVTx_PBMutableArray*>(o);
  return QVTx_PBGetArrayIvarWithField(m, r.field);
}

// An array for `count` values about to go in: attached and set at once, as an
// array made on demand would be at its first element, without the detour.
// Made with room for them, which a small run gets inside the array's block.
platform::Ref<QVTx_PBMutableArray> newArray(const Row& r, std::uint64_t count) {
  return QVTx_PBMutableArray::arrayWithValueType(QVTx_PBFieldTypeInfo(r.type).arrayValueType, count);
}
QVTx_PBMutableArray* attachArray(Message* m, const Row& r, platform::Ref<QVTx_PBMutableArray> fresh) {
  QVTx_PBMutableArray* array = fresh.leak();
  *pb_detail::objectSlot(m, r.offset) = array;
  pb_detail::setHasBit(m, r.hasIndex, true);
  if (m->mayHaveAutocreator()) QVTx_PBBecomeVisibleToAutocreator(m);
  return array;
}
QVTx_PBMutableArray* newAttachedArray(Message* m, const Row& r, std::uint64_t count) {
  return attachArray(m, r, newArray(r, count));
}

// The field's array, asked for only once `count` values are read or counted
// and about to go in.
struct ArrayForValues {
  Message* m;
  const Row& r;
  QVTx_PBMutableArray* operator()(std::uint64_t count) const {
    if (platform::Object* o = pb_detail::loadObjectSlot(m, r.offset)) return static_cast<QVTx_PBMutableArray*>(o);
    return newAttachedArray(m, r, count);
  }
};

void readEnumValue(Message* m, const Row& r, QVTx_PBCodedInputStream* in, QVTx_PBMutableArray* array) {
  const std::int32_t v = in->readEnum();
  if (!r.field->isValidEnumValue(v)) {
    // Kept where a writer that knows the value will find it again.
    m->mutableUnknownFields()->mergeVarintField(static_cast<std::int32_t>(r.number), v);
    return;
  }
  if (array) array->addInt32(v);
  else QVTx_PBSetScalarIvar<std::int32_t>(m, r.hasIndex, r.offset, v);
}

// One value of a scalar or enum field; `array` is null for a singular field.
void readScalar(Message* m, const Row& r, QVTx_PBCodedInputStream* in, QVTx_PBMutableArray* array) {
  QVTx_PBWithFieldType(r.type, [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kType == PBFieldTypeEnum) {
      readEnumValue(m, r, in, array);
    } else if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      const typename K::Value v = K::read(in);
      if (array) QVTx_PBArrayAppend<K>(array, v);
      else QVTx_PBSetScalarIvar<typename K::Value>(m, r.hasIndex, r.offset, v);
    }
  });
}

// One varint from bytes known to hold a final byte (high bit clear) ahead,
// so no bounds checks are needed; null when it runs past ten bytes.
inline const std::uint8_t* decodeVarint(const std::uint8_t* p, std::uint64_t* out) {
  std::uint64_t b = *p++;
  if (b < 0x80) {
    *out = b;
    return p;
  }
  std::uint64_t result = b & 0x7F;
  for (int shift = 7; shift < 70; shift += 7) {
    b = *p++;
    result |= (b & 0x7F) << shift;
    if (b < 0x80) {
      *out = result;
      return p;
    }
  }
  return nullptr;
}

// A packed run of varints, decoded straight into the array. The run's values
// are counted first (one final byte each), so the array grows once. Values
// before a fault stay read, as they would one at a time.
template <class V, V (*Convert)(std::uint64_t)>
void readPackedVarints(ArrayForValues arrayFor, PBArrayValueType valueType, QVTx_PBCodedInputStream* in,
                       const char* overlong) {
  std::uint64_t available = 0;
  const std::uint8_t* begin = in->readableBytes(&available);
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < available; ++i) count += begin[i] < 0x80;
  if (count == 0) {
    if (in->bytesUntilLimit() != 0) pb_detail::throwParseError();
    return;
  }
  QVTx_PBMutableArray* array = arrayFor(count);
  V* out = array->beginAppend<V>(count, valueType);
  const std::uint8_t* p = begin;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t v;
    const std::uint8_t* next = decodeVarint(p, &v);
    if (!next) {
      array->commitAppend(i);
      in->skip(static_cast<std::uint64_t>(p - begin));
      pb_detail::throwParseError(overlong);
    }
    out[i] = Convert(v);
    p = next;
  }
  array->commitAppend(count);
  in->skip(static_cast<std::uint64_t>(p - begin));
  // Bytes left in the run are a value cut short, by the run's end or the
  // input's.
  if (in->bytesUntilLimit() != 0) pb_detail::throwParseError();
}

// A packed run of fixed-width values: one copy.
template <class V>
void readPackedFixed(ArrayForValues arrayFor, PBArrayValueType valueType, QVTx_PBCodedInputStream* in) {
  std::uint64_t available = 0;
  const std::uint8_t* begin = in->readableBytes(&available);
  const std::uint64_t count = available / sizeof(V);
  if (count != 0) {
    QVTx_PBMutableArray* array = arrayFor(count);
    V* out = array->beginAppend<V>(count, valueType);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, begin, count * sizeof(V));
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        using Bits = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
        Bits bits;
        std::memcpy(&bits, begin + i * sizeof(V), sizeof(V));
        bits = sizeof(V) == 4 ? __builtin_bswap32(bits) : __builtin_bswap64(bits);
        std::memcpy(out + i, &bits, sizeof(V));
      }
    }
    array->commitAppend(count);
    in->skip(count * sizeof(V));
  }
  if (in->bytesUntilLimit() != 0) pb_detail::throwParseError();
}

void readPackedRun(Message* m, const Row& r, QVTx_PBCodedInputStream* in) {
  const std::uint64_t length = in->readLength();
  // An empty run makes the array, which stays pending as one made on demand.
  if (length == 0) {
    arrayOf(m, r);
    return;
  }
  const ArrayForValues array{m, r};
  const std::uint64_t oldLimit = in->pushLimit(length);
  QVTx_PBWithFieldType(r.type, [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kType == PBFieldTypeEnum || !kPBScalarType<kType>) {
      // Enums: each value is checked, and unknown ones kept aside.
      while (in->bytesUntilLimit() != 0) readScalar(m, r, in, arrayOf(m, r));
    } else {
      using K = PBFieldTypeTraits<kType>;
      using V = typename K::Value;
      if constexpr (K::kFixedWidth != 0) {
        readPackedFixed<V>(array, K::kArrayValueType, in);
      } else {
        readPackedVarints<V, K::fromWire>(array, K::kArrayValueType, in,
                                          sizeof(V) == 8 ? "Unable to read varint64" : "Unable to read varint32");
      }
    }
  });
  in->popLimit(oldLimit);
}

// A little-endian value of `width` bytes (4 or 8).
inline std::uint64_t loadLittle(const std::uint8_t* p, std::size_t width) {
  if (width == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
  }
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// A tag as the bytes that encode it; length 0 for tags longer than two
// bytes, whose runs are not looked ahead into.
struct TagBytes {
  std::uint8_t bytes[2];
  std::size_t length;
};
inline TagBytes encodedTag(std::uint32_t tag) {
  if (tag < 0x80) return {{static_cast<std::uint8_t>(tag), 0}, 1};
  if (tag < 0x4000) return {{static_cast<std::uint8_t>((tag & 0x7F) | 0x80), static_cast<std::uint8_t>(tag >> 7)}, 2};
  return {{0, 0}, 0};
}

// How many whole tag-and-value pairs of a run of one unpacked field lie in
// [p, end): values of `width` bytes, or varints of at most ten bytes for 0.
std::uint64_t pairsAhead(const std::uint8_t* p, const std::uint8_t* end, TagBytes tag, std::size_t width) {
  if (tag.length == 0) return 0;
  std::uint64_t count = 0;
  while (static_cast<std::size_t>(end - p) > tag.length && p[0] == tag.bytes[0] &&
         (tag.length == 1 || p[1] == tag.bytes[1])) {
    p += tag.length;
    if (width) {
      if (static_cast<std::size_t>(end - p) < width) break;
      p += width;
    } else {
      const std::uint8_t* stop = end - p > 10 ? p + 10 : end;
      while (p != stop && *p >= 0x80) ++p;
      if (p == stop) break;
      ++p;
    }
    ++count;
  }
  return count;
}

// A run of one unpacked repeated scalar field. The first value is read the
// usual way; the whole pairs that follow it are counted, the array grows
// once for all of them, and they are decoded without the stream's checks
// (the count found them whole). Whatever follows goes the usual way.
template <class V, std::size_t Width, V (*FromBits)(std::uint64_t), class Read>
void readUnpackedValues(ArrayForValues arrayFor, PBArrayValueType valueType, QVTx_PBCodedInputStream* in,
                        std::uint32_t tag, Read read) {
  const V first = read();
  std::uint64_t available = 0;
  const std::uint8_t* const begin = in->readableBytes(&available);
  const TagBytes t = encodedTag(tag);
  const std::uint64_t pairs = pairsAhead(begin, begin + available, t, Width);
  QVTx_PBMutableArray* array = arrayFor(1 + pairs);
  V* out = array->beginAppend<V>(1 + pairs, valueType);
  out[0] = first;
  const std::uint8_t* p = begin;
  for (std::uint64_t i = 1; i <= pairs; ++i) {
    p += t.length;
    std::uint64_t bits = 0;
    if constexpr (Width != 0) {
      bits = loadLittle(p, Width);
      p += Width;
    } else {
      p = decodeVarint(p, &bits);
    }
    out[i] = FromBits(bits);
  }
  array->commitAppend(1 + pairs);
  in->skip(static_cast<std::uint64_t>(p - begin));
  while (in->readTagIf(tag)) {
    V* slot = array->beginAppend<V>(1, valueType);
    *slot = read();
    array->commitAppend(1);
  }
}

void readUnpackedRun(Message* m, const Row& r, std::uint32_t tag, QVTx_PBCodedInputStream* in) {
  const ArrayForValues array{m, r};
  QVTx_PBWithFieldType(r.type, [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kType == PBFieldTypeEnum || !kPBScalarType<kType>) {
      // Enums: each value is checked, and unknown ones kept aside.
      do readScalar(m, r, in, arrayOf(m, r));
      while (in->readTagIf(tag));
    } else {
      using K = PBFieldTypeTraits<kType>;
      readUnpackedValues<typename K::Value, K::kFixedWidth, K::fromWire>(array, K::kArrayValueType, in, tag,
                                                                         [in] { return K::read(in); });
    }
  });
}

// How many more elements of a run of one repeated length-delimited field
// follow the current position, found by hopping over their lengths; with
// `atLength`, the position is the current element's length (its tag just
// read), and that element counts too. Only a guide for the array's room.
std::uint64_t lengthDelimitedAhead(QVTx_PBCodedInputStream* in, std::uint32_t tag, bool atLength = false) {
  const TagBytes t = encodedTag(tag);
  if (t.length == 0) return 0;
  std::uint64_t available = 0;
  const std::uint8_t* p = in->readableBytes(&available);
  const std::uint8_t* const end = p + available;
  std::uint64_t count = 0;
  for (;; atLength = false) {
    if (!atLength) {
      if (static_cast<std::size_t>(end - p) <= t.length || p[0] != t.bytes[0] ||
          (t.length != 1 && p[1] != t.bytes[1])) {
        break;
      }
      p += t.length;
    }
    std::uint64_t length = 0;
    int shift = 0;
    while (p != end && shift < 35 && *p >= 0x80) {
      length |= static_cast<std::uint64_t>(*p++ & 0x7F) << shift;
      shift += 7;
    }
    if (p == end || shift >= 35) break;
    length |= static_cast<std::uint64_t>(*p++) << shift;
    if (length > static_cast<std::uint64_t>(end - p)) break;
    p += length;
    ++count;
  }
  return count;
}

// The array an element just read goes into. When it is full, it makes room
// for the rest of the run at once: a long run would otherwise grow it in
// steps of 32 elements, copying everything each time.
QVTx_PBMutableArray* arrayForElement(Message* m, const Row& r, QVTx_PBCodedInputStream* in, std::int32_t tag) {
  auto* array = static_cast<QVTx_PBMutableArray*>(pb_detail::loadObjectSlot(m, r.offset));
  if (array->count() == array->capacity()) {
    array->ensureAdditionalCapacity(1 + lengthDelimitedAhead(in, static_cast<std::uint32_t>(tag)));
  }
  return array;
}

// A run's first element goes into an array made before the element, with
// room for the whole run: blocks are then made in the reverse of the order
// a tree frees them in, and a tree read again after one is dropped takes the
// same blocks in the same order. It is attached once the element is read,
// so an element that fails to read leaves the message as it was.
template <class ReadElement>
void addElement(Message* m, const Row& r, QVTx_PBCodedInputStream* in, std::int32_t tag, ReadElement readElement) {
  if (pb_detail::loadObjectSlot(m, r.offset)) {
    platform::Ref<platform::Object> element = readElement();
    QVTx_PBArrayAddRetainedObject(arrayForElement(m, r, in, tag), std::move(element));
    return;
  }
  platform::Ref<QVTx_PBMutableArray> run =
      newArray(r, std::max<std::uint64_t>(1, lengthDelimitedAhead(in, static_cast<std::uint32_t>(tag), true)));
  platform::Ref<platform::Object> element = readElement();
  QVTx_PBArrayAddRetainedObject(attachArray(m, r, std::move(run)), std::move(element));
}

void readSubMessage(const Row& r, QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry, Message* into) {
  if (r.type == PBFieldTypeGroup) in->readGroup(static_cast<std::int32_t>(r.number), into, registry);
  else in->readMessage(into, registry);
}

void readMessageField(Message* m, const Row& r, std::int32_t tag, QVTx_PBCodedInputStream* in,
                      QVTx_PBExtensionRegistry* registry) {
  const QVTx_PBMessageClass* cls = r.msgClass;
  if (!cls) throw platform::Exception(platform::kInternalInconsistencyException, "Unresolved message class of field " + r.field->name());
  if (r.repeated) {
    auto readElement = [&] {
      platform::Ref<Message> element = platform::Ref<Message>::adopt(cls->allocMessage());
      readSubMessage(r, in, registry, element.get());
      return platform::Ref<platform::Object>(std::move(element));
    };
    if (r.type == PBFieldTypeGroup) {
      platform::Ref<platform::Object> element = readElement();
      QVTx_PBArrayAddRetainedObject(arrayOf(m, r), std::move(element));
    } else {
      addElement(m, r, in, tag, readElement);
    }
    return;
  }
  platform::Object* current = pb_detail::loadObjectSlot(m, r.offset);
  const bool set = current && pb_detail::hasBit(m, r.hasIndex);
  if (set && current->retainCount() == 1) {
    // Nobody else holds the current value, so merging into it in place is
    // the same as merging into a copy, and a field repeated many times in
    // one input stays linear.
    readSubMessage(r, in, registry, static_cast<Message*>(current));
    return;
  }
  platform::Ref<Message> fresh = platform::Ref<Message>::adopt(cls->allocMessage());
  if (set) fresh->mergeFrom(static_cast<Message*>(current));
  readSubMessage(r, in, registry, fresh.get());
  QVTx_PBSetRetainedObjectIvarWithField(m, r.field, fresh.leak());
}

void readField(Message* m, const Row& r, std::int32_t tag, QVTx_PBCodedInputStream* in,
               QVTx_PBExtensionRegistry* registry) {
  switch (r.type) {
    case PBFieldTypeString:
      if (r.repeated) {
        return addElement(m, r, in, tag,
                          [&] { return platform::Ref<platform::Object>(PBStringObject::make(in->readString())); });
      }
      QVTx_PBSetRetainedLeafObjectIvar(m, r.hasIndex, r.offset, PBStringObject::make(in->readString()).leak());
      return;
    case PBFieldTypeData:
      if (r.repeated) {
        return addElement(m, r, in, tag,
                          [&] { return platform::Ref<platform::Object>(PBDataObject::make(in->readData())); });
      }
      QVTx_PBSetRetainedLeafObjectIvar(m, r.hasIndex, r.offset, PBDataObject::make(in->readData()).leak());
      return;
    case PBFieldTypeMessage:
    case PBFieldTypeGroup:
      return readMessageField(m, r, tag, in, registry);
    default:
      if (!r.repeated) return readScalar(m, r, in, nullptr);
      // Every reader must take both encodings of a repeated scalar field,
      // whatever the field declares: a peer may send either.
      if (QVTx_PBWireFormatGetTagWireType(tag) == PBWireFormatLengthDelimited) return readPackedRun(m, r, in);
      return readUnpackedRun(m, r, static_cast<std::uint32_t>(tag), in);
  }
}

platform::Error parseError(const platform::Exception& e) {
  return platform::Error(kPBGeneratedMessageErrorDomain, kPBGeneratedMessageParseErrorCode,
                         platform::Dictionary{{kPBErrorReasonKey, platform::Value(e.reason())}});
}

template <class Parse>
platform::Ref<Message> catching(platform::Error* error, Parse parse) {
  try {
    return parse();
  } catch (const platform::Exception& e) {
    platform::setError(error, parseError(e));
    return nullptr;
  }
}

constexpr std::int32_t kMessageSetItemTag = QVTx_PBWireFormatMakeTag(1, PBWireFormatStartGroup);
constexpr std::int32_t kMessageSetItemEndTag = QVTx_PBWireFormatMakeTag(1, PBWireFormatEndGroup);
constexpr std::int32_t kMessageSetTypeIdTag = QVTx_PBWireFormatMakeTag(2, PBWireFormatVarint);
constexpr std::int32_t kMessageSetMessageTag = QVTx_PBWireFormatMakeTag(3, PBWireFormatLengthDelimited);

}  // namespace

void QVTx_PBGeneratedMessage::mergeFromCodedInputStream(QVTx_PBCodedInputStream* input,
                                                        QVTx_PBExtensionRegistry* registry) {
  const QVTx_PBDescriptor* const descriptor = messageDescriptor();
  const std::vector<Row>& rows = descriptor->wireFields();
  const Row* const first = rows.data();
  const Row* const last = first + rows.size();
  // Where the next field is expected: fields arrive in number order, and a
  // run of one unpacked repeated field repeats the row just read.
  const Row* next = first;
  while (true) {
    const std::int32_t tag = QVTx_PBReadTag(input);
    if (tag == 0) return;
    const std::uint32_t utag = static_cast<std::uint32_t>(tag);
    const Row* r = nullptr;
    if (next != last && next->tag == utag) r = next;
    else if (next != first && next[-1].tag == utag) r = next - 1;
    else r = descriptor->wireFieldWithNumber(utag >> 3);
    if (r && (r->tag == utag || r->otherTag == utag)) {
      readField(this, *r, tag, input, registry);
      next = r + 1;
      continue;
    }
    if (!parseUnknownField(input, registry, tag)) return;
  }
}

void QVTx_PBGeneratedMessage::mergeFromData(const platform::Bytes& data, QVTx_PBExtensionRegistry* registry) {
  QVTx_PBCodedInputStream input(data);
  mergeFromCodedInputStream(&input, registry);
  input.checkLastTagWas(0);
}

void QVTx_PBGeneratedMessage::mergeDelimitedFromCodedInputStream(QVTx_PBCodedInputStream* input,
                                                                 QVTx_PBExtensionRegistry* registry) {
  if (input->isAtEnd()) return;
  mergeFromData(input->readData(), registry);
}

bool QVTx_PBGeneratedMessage::parseUnknownField(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry,
                                                std::int32_t tag) {
  const std::int32_t number = QVTx_PBWireFormatGetTagFieldNumber(tag);
  const QVTx_PBExtensionField* extension = registry ? registry->getExtension(messageDescriptor(), number) : nullptr;
  if (extension && extension->wireType() == static_cast<std::uint32_t>(QVTx_PBWireFormatGetTagWireType(tag))) {
    extension->mergeFromCodedInputStream(input, registry, this);
    return true;
  }
  if (!extension && messageDescriptor()->isWireFormat() && tag == kMessageSetItemTag) {
    parseMessageSet(input, registry);
    return true;
  }
  if (!QVTx_PBUnknownFieldSet::isFieldTag(tag)) return false;
  return mutableUnknownFields()->mergeFieldFrom(tag, input);
}

void QVTx_PBGeneratedMessage::parseMessageSet(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry) {
  std::uint32_t typeId = 0;
  const QVTx_PBExtensionField* extension = nullptr;
  platform::Bytes bytes;
  bool haveBytes = false;
  while (true) {
    const std::int32_t tag = QVTx_PBReadTag(input);
    if (tag == 0) break;
    if (tag == kMessageSetMessageTag) {
      bytes = input->readData();
      haveBytes = true;
    } else if (tag == kMessageSetTypeIdTag) {
      typeId = input->readUInt32();
      if (typeId != 0 && registry)
        extension = registry->getExtension(messageDescriptor(), static_cast<std::int32_t>(typeId));
    } else if (!input->skipField(tag)) {
      break;
    }
  }
  input->checkLastTagWas(kMessageSetItemEndTag);
  if (!haveBytes || typeId == 0) return;
  if (!extension) {
    mutableUnknownFields()->mergeMessageSetMessage(static_cast<std::int32_t>(typeId), bytes);
    return;
  }
  QVTx_PBCodedInputStream itemInput(bytes);
  const QVTx_PBMessageClass* cls = extension->descriptor()->msgClass();
  if (extension->isRepeated() || !extension->descriptor()->isMessage() || !cls) {
    extension->mergeFromCodedInputStream(&itemInput, registry, this);
    return;
  }
  // The item's bytes are the message itself, without a length prefix.
  Message* existing = dynamic_cast<Message*>(getExistingExtension(extension).object().get());
  platform::Ref<Message> value = existing ? existing->copyMessage() : platform::Ref<Message>::adopt(cls->allocMessage());
  value->mergeFromCodedInputStream(&itemInput, registry);
  itemInput.checkLastTagWas(0);
  setExtension(extension, platform::Value(std::move(value)));
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::parseFromData(const QVTx_PBMessageClass* cls,
                                                                            const platform::Bytes& data,
                                                                            QVTx_PBExtensionRegistry* registry) {
  auto m = platform::Ref<Message>::adopt(cls->allocMessage());
  m->mergeFromData(data, registry);
  return m;
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::parseFromData(const QVTx_PBMessageClass* cls,
                                                                            const platform::Bytes& data,
                                                                            QVTx_PBExtensionRegistry* registry,
                                                                            platform::Error* error) {
  return catching(error, [&] { return parseFromData(cls, data, registry); });
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::parseFromCodedInputStream(
    const QVTx_PBMessageClass* cls, QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry) {
  auto m = platform::Ref<Message>::adopt(cls->allocMessage());
  m->mergeFromCodedInputStream(input, registry);
  return m;
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::parseFromCodedInputStream(
    const QVTx_PBMessageClass* cls, QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry,
    platform::Error* error) {
  return catching(error, [&] { return parseFromCodedInputStream(cls, input, registry); });
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::parseDelimitedFromCodedInputStream(
    const QVTx_PBMessageClass* cls, QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry) {
  auto m = platform::Ref<Message>::adopt(cls->allocMessage());
  m->mergeDelimitedFromCodedInputStream(input, registry);
  return m;
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::parseDelimitedFromCodedInputStream(
    const QVTx_PBMessageClass* cls, QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry,
    platform::Error* error) {
  return catching(error, [&] { return parseDelimitedFromCodedInputStream(cls, input, registry); });
}

// ---------------------------------------------------------------- unknown fields

void QVTx_PBGeneratedMessage::setUnknownFields(const QVTx_PBUnknownFieldSet* fields) {
  QVTx_PBUnknownFieldSet* old = unknownFields();
  if (fields == old) return;
  ensureSideState().unknownFields = fields ? fields->copy().leak() : nullptr;
  if (old) old->release();
  QVTx_PBBecomeVisibleToAutocreator(this);
}

QVTx_PBUnknownFieldSet* QVTx_PBGeneratedMessage::mutableUnknownFields() {
  SideState& side = ensureSideState();
  if (!side.unknownFields) side.unknownFields = QVTx_PBUnknownFieldSet::make().leak();
  QVTx_PBBecomeVisibleToAutocreator(this);
  return side.unknownFields;
}

void QVTx_PBGeneratedMessage::mergeUnknownFields(const QVTx_PBUnknownFieldSet* fields) {
  if (QVTx_PBUnknownFieldSet* unknown = unknownFields()) unknown->mergeUnknownFields(fields);
  else setUnknownFields(fields);
  QVTx_PBBecomeVisibleToAutocreator(this);
}

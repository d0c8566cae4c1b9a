#pragma once

// What the runtime knows about each field type, in one place.
//
// Two forms of the same knowledge:
//
// - `QVTx_PBFieldTypeInfo(type)`: a constexpr row per type (name, kind, wire
//   type, slot width, array value type) for the paths that look a fact up
//   at run time (descriptors, accessors by name, the wire type of an
//   extension).
// - `PBFieldTypeTraits<type>`: per scalar type, the C++ value, how it is
//   read from a stream, encoded into a buffer (forwards and backwards),
//   sized, written through a writer, taken from a typed array and boxed as a
//   platform::Value. `QVTx_PBWithFieldType(type, f)` calls f once with the
//   type as a compile-time constant, so each user writes its work once as a
//   template and the compiler turns the dispatch into one jump table: the
//   parse and serialize loops stay a switch, and every case takes its facts
//   from here.
//
// Adding or changing a type is an edit of this file (and of PBFieldType).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/value.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/wire_format.h"

// ---------------------------------------------------------------- facts

enum class PBFieldKind : std::uint8_t { Scalar, String, Data, Message, Group, None };

struct PBFieldTypeInfo {
  const char* name;  // as the by-name accessors spell it ("SFixed32")
  PBFieldKind kind;
  PBWireFormat wireFormat;  // one value, not packed
  std::uint8_t slotWidth;   // bytes of a singular scalar's slot; 0 for objects (a pointer slot)
  PBArrayValueType arrayValueType;
};

inline constexpr std::int32_t kPBFieldTypeCount = PBFieldTypeEnum + 1;

// Indexed by PBFieldType; the last row answers for a number that is no type.
inline constexpr PBFieldTypeInfo kPBFieldTypes[kPBFieldTypeCount + 1] = {
    {"Bool", PBFieldKind::Scalar, PBWireFormatVarint, 1, PBArrayValueTypeBool},
    {"Fixed32", PBFieldKind::Scalar, PBWireFormatFixed32, 4, PBArrayValueTypeUInt32},
    {"SFixed32", PBFieldKind::Scalar, PBWireFormatFixed32, 4, PBArrayValueTypeInt32},
    {"Float", PBFieldKind::Scalar, PBWireFormatFixed32, 4, PBArrayValueTypeFloat},
    {"Fixed64", PBFieldKind::Scalar, PBWireFormatFixed64, 8, PBArrayValueTypeUInt64},
    {"SFixed64", PBFieldKind::Scalar, PBWireFormatFixed64, 8, PBArrayValueTypeInt64},
    {"Double", PBFieldKind::Scalar, PBWireFormatFixed64, 8, PBArrayValueTypeDouble},
    {"Int32", PBFieldKind::Scalar, PBWireFormatVarint, 4, PBArrayValueTypeInt32},
    {"Int64", PBFieldKind::Scalar, PBWireFormatVarint, 8, PBArrayValueTypeInt64},
    {"SInt32", PBFieldKind::Scalar, PBWireFormatVarint, 4, PBArrayValueTypeInt32},
    {"SInt64", PBFieldKind::Scalar, PBWireFormatVarint, 8, PBArrayValueTypeInt64},
    {"UInt32", PBFieldKind::Scalar, PBWireFormatVarint, 4, PBArrayValueTypeUInt32},
    {"UInt64", PBFieldKind::Scalar, PBWireFormatVarint, 8, PBArrayValueTypeUInt64},
    {"Data", PBFieldKind::Data, PBWireFormatLengthDelimited, 0, PBArrayValueTypeObject},
    {"String", PBFieldKind::String, PBWireFormatLengthDelimited, 0, PBArrayValueTypeObject},
    {"Message", PBFieldKind::Message, PBWireFormatLengthDelimited, 0, PBArrayValueTypeObject},
    {"Group", PBFieldKind::Group, PBWireFormatStartGroup, 0, PBArrayValueTypeObject},
    {"Enum", PBFieldKind::Scalar, PBWireFormatVarint, 4, PBArrayValueTypeInt32},
    {"", PBFieldKind::None, PBWireFormatVarint, 0, PBArrayValueTypeObject},
};

constexpr const PBFieldTypeInfo& QVTx_PBFieldTypeInfo(std::int32_t type) {
  return kPBFieldTypes[static_cast<std::uint32_t>(type) < static_cast<std::uint32_t>(kPBFieldTypeCount)
                           ? type
                           : kPBFieldTypeCount];
}

// ---------------------------------------------------------------- encoding primitives

namespace pb_encode {

inline constexpr std::size_t kMaxVarint32Bytes = 5;
inline constexpr std::size_t kMaxVarint64Bytes = 10;

// Seven bits a byte: the index of the highest set bit, scaled by 9/64.
inline std::uint32_t varint32Size(std::uint32_t v) {
  return static_cast<std::uint32_t>((31 - __builtin_clz(v | 1)) * 9 + 73) >> 6;
}
// The same without a bit scan, so that loops over whole arrays vectorise.
inline std::uint32_t varint32SizeInRun(std::uint32_t v) {
  return 1 + (v > 0x7Fu) + (v > 0x3FFFu) + (v > 0x1FFFFFu) + (v > 0xFFFFFFFu);
}
inline std::uint32_t varint64Size(std::uint64_t v) {
  return static_cast<std::uint32_t>(QVTx_PBComputeRawVarint64Size(static_cast<std::int64_t>(v)));
}

// Each writes from p on (the caller has made the room) and answers the end.
template <class U>
inline std::uint8_t* putVarint(std::uint8_t* p, U v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}
template <class U>
inline std::uint8_t* putFixed(std::uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    else v = __builtin_bswap64(v);
  }
  std::memcpy(p, &v, sizeof(U));
  return p + sizeof(U);
}

inline std::uint32_t asUInt32(std::uint32_t v) { return v; }
inline std::uint32_t enumToWire(std::int32_t v) { return static_cast<std::uint32_t>(v); }
inline std::uint64_t asUInt64(std::uint64_t v) { return v; }
inline std::uint64_t int64ToWire(std::int64_t v) { return static_cast<std::uint64_t>(v); }

}  // namespace pb_encode

// ---------------------------------------------------------------- per scalar type

// For each scalar type:
//   Value        the C++ type accessors, arrays and readers use (bool, float, ...)
//   T            the same as the encoders see the bits (bool as a byte, floats
//                as unsigned integers of their width)
//   kFormat      the wire type of one value; kMaxBytes its longest encoding
//   kFixedWidth  4 or 8 for fixed-width values, 0 for varints
//   kStoredAsWire  the storage is the wire form here (packed runs are one copy)
//   size / sizeInRun / put / before   the encoding of T (sizeInRun vectorises;
//                before writes the value to end at p and answers its start)
//   read(in)     one value from a reader; fromWire(bits) one value from a
//                decoded varint or little-endian fixed value
//   bits(v) / fromBits(t)   between the two
//   write(out, n, v) / writeNoTag / writeArray   through a writer
//   atIndex      the typed array's getter; kArrayValueType that array's value type
//   box(v)       as a platform::Value (unsigned 64-bit as its bit pattern,
//                floats as doubles); fromValue(value) back, 0 when it is no
//                number
template <std::int32_t Type>
struct PBFieldTypeTraits;

namespace pb_detail {

template <class ValueT, class Bits, PBWireFormat Format, std::size_t Max, bool Raw>
struct ScalarBase {
  using Value = ValueT;
  using T = Bits;
  static constexpr PBWireFormat kFormat = Format;
  static constexpr std::size_t kMaxBytes = Max;
  static constexpr std::size_t kFixedWidth = Format == PBWireFormatVarint ? 0 : sizeof(Bits);
  // The storage is the wire form on a little-endian machine (bools are
  // stored as 0 or 1): packed runs are one copy.
  static constexpr bool kStoredAsWire = Raw && std::endian::native == std::endian::little;
  // The typed array that holds a repeated field of the type.
  static constexpr PBArrayValueType kArrayValueType = std::is_same_v<ValueT, bool>            ? PBArrayValueTypeBool
                                                      : std::is_same_v<ValueT, std::int32_t>  ? PBArrayValueTypeInt32
                                                      : std::is_same_v<ValueT, std::uint32_t> ? PBArrayValueTypeUInt32
                                                      : std::is_same_v<ValueT, std::int64_t>  ? PBArrayValueTypeInt64
                                                      : std::is_same_v<ValueT, std::uint64_t> ? PBArrayValueTypeUInt64
                                                      : std::is_same_v<ValueT, float>         ? PBArrayValueTypeFloat
                                                                                              : PBArrayValueTypeDouble;

  static T bits(Value v) {
    if constexpr (std::is_same_v<Value, bool>) return v ? 1 : 0;
    else return std::bit_cast<T>(v);
  }
  static Value fromBits(T b) {
    if constexpr (std::is_same_v<Value, bool>) return b != 0;
    else return std::bit_cast<Value>(b);
  }
  static platform::Value box(Value v) {
    if constexpr (std::is_same_v<Value, float>) return platform::Value(static_cast<double>(v));
    else if constexpr (std::is_same_v<Value, std::uint64_t>) return platform::Value(static_cast<std::int64_t>(v));
    else return platform::Value(v);
  }
  static Value fromValue(const platform::Value& v) {
    if constexpr (std::is_same_v<Value, bool>) return v.boolValue().value_or(false);
    else if constexpr (std::is_floating_point_v<Value>) return static_cast<Value>(v.doubleValue().value_or(0));
    else return static_cast<Value>(v.integerValue().value_or(0));
  }
};

template <class ValueT, class Bits, PBWireFormat Format>
struct FixedScalar : ScalarBase<ValueT, Bits, Format, sizeof(Bits), true> {
  static std::uint32_t size(Bits) { return sizeof(Bits); }
  static std::uint32_t sizeInRun(Bits) { return sizeof(Bits); }
  static std::uint8_t* put(std::uint8_t* p, Bits v) { return pb_encode::putFixed(p, v); }
  static std::uint8_t* before(std::uint8_t* p, Bits v) {
    pb_encode::putFixed(p - sizeof(Bits), v);
    return p - sizeof(Bits);
  }
  static ValueT fromWire(std::uint64_t bits) { return std::bit_cast<ValueT>(static_cast<Bits>(bits)); }
};

// Varint kinds differ only in how a value becomes the unsigned number that
// is written (sign extension, zigzag, or none).
template <class Stored, class Wire, Wire (*ToWire)(Stored)>
struct VarintScalar
    : ScalarBase<Stored, Stored, PBWireFormatVarint,
                 sizeof(Wire) == 4 ? pb_encode::kMaxVarint32Bytes : pb_encode::kMaxVarint64Bytes, false> {
  static std::uint32_t size(Stored v) {
    if constexpr (sizeof(Wire) == 4) return pb_encode::varint32Size(ToWire(v));
    else return pb_encode::varint64Size(ToWire(v));
  }
  static std::uint32_t sizeInRun(Stored v) {
    if constexpr (sizeof(Wire) == 4) return pb_encode::varint32SizeInRun(ToWire(v));
    else return pb_encode::varint64Size(ToWire(v));
  }
  static std::uint8_t* put(std::uint8_t* p, Stored v) { return pb_encode::putVarint(p, ToWire(v)); }
  // Most values of most arrays take one byte: those skip the size.
  static std::uint8_t* before(std::uint8_t* p, Stored v) {
    const Wire w = ToWire(v);
    if (w < 0x80) {
      *--p = static_cast<std::uint8_t>(w);
      return p;
    }
    p -= size(v);
    pb_encode::putVarint(p, w);
    return p;
  }
};

}  // namespace pb_detail

#define QVT_PB_SCALAR_IO(Name, AtIndexName)                                                                        \
  static Value read(QVTx_PBCodedInputStream* in) { return in->read##Name(); }                                      \
  static void write(QVTx_PBCodedOutputStream* out, std::int32_t n, Value v) { out->write##Name(n, v); }            \
  static void writeNoTag(QVTx_PBCodedOutputStream* out, Value v) { out->write##Name##NoTag(v); }                   \
  static void writeArray(QVTx_PBCodedOutputStream* out, std::int32_t n, const QVTx_PBArray* a, std::int32_t tag) { \
    out->write##Name##s(n, a, tag);                                                                                \
  }                                                                                                                \
  static Value atIndex(const QVTx_PBArray* a, std::uint64_t i) { return a->AtIndexName##AtIndex(i); }

template <>
struct PBFieldTypeTraits<PBFieldTypeBool> : pb_detail::ScalarBase<bool, std::uint8_t, PBWireFormatVarint, 1, true> {
  static std::uint32_t size(std::uint8_t) { return 1; }
  static std::uint32_t sizeInRun(std::uint8_t) { return 1; }
  static std::uint8_t* put(std::uint8_t* p, std::uint8_t v) {
    *p = v != 0;
    return p + 1;
  }
  static std::uint8_t* before(std::uint8_t* p, std::uint8_t v) {
    *--p = v != 0;
    return p;
  }
  // Read as a 32-bit varint.
  static bool fromWire(std::uint64_t v) { return static_cast<std::uint32_t>(v) != 0; }
  QVT_PB_SCALAR_IO(Bool, bool)
};

template <>
struct PBFieldTypeTraits<PBFieldTypeFixed32>
    : pb_detail::FixedScalar<std::uint32_t, std::uint32_t, PBWireFormatFixed32> {
  QVT_PB_SCALAR_IO(Fixed32, uint32)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeSFixed32>
    : pb_detail::FixedScalar<std::int32_t, std::uint32_t, PBWireFormatFixed32> {
  QVT_PB_SCALAR_IO(SFixed32, int32)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeFloat> : pb_detail::FixedScalar<float, std::uint32_t, PBWireFormatFixed32> {
  QVT_PB_SCALAR_IO(Float, float)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeFixed64>
    : pb_detail::FixedScalar<std::uint64_t, std::uint64_t, PBWireFormatFixed64> {
  QVT_PB_SCALAR_IO(Fixed64, uint64)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeSFixed64>
    : pb_detail::FixedScalar<std::int64_t, std::uint64_t, PBWireFormatFixed64> {
  QVT_PB_SCALAR_IO(SFixed64, int64)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeDouble> : pb_detail::FixedScalar<double, std::uint64_t, PBWireFormatFixed64> {
  QVT_PB_SCALAR_IO(Double, double)
};

template <>
struct PBFieldTypeTraits<PBFieldTypeUInt32>
    : pb_detail::VarintScalar<std::uint32_t, std::uint32_t, pb_encode::asUInt32> {
  static std::uint32_t fromWire(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
  QVT_PB_SCALAR_IO(UInt32, uint32)
};
// Written as unsigned 32-bit: a negative enum takes 5 bytes.
template <>
struct PBFieldTypeTraits<PBFieldTypeEnum>
    : pb_detail::VarintScalar<std::int32_t, std::uint32_t, pb_encode::enumToWire> {
  static std::int32_t fromWire(std::uint64_t v) { return static_cast<std::int32_t>(v); }
  QVT_PB_SCALAR_IO(Enum, int32)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeSInt32>
    : pb_detail::VarintScalar<std::int32_t, std::uint32_t, QVTx_PBEncodeZigZag32> {
  static std::int32_t fromWire(std::uint64_t v) { return QVTx_PBDecodeZigZag32(static_cast<std::uint32_t>(v)); }
  QVT_PB_SCALAR_IO(SInt32, int32)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeUInt64>
    : pb_detail::VarintScalar<std::uint64_t, std::uint64_t, pb_encode::asUInt64> {
  static std::uint64_t fromWire(std::uint64_t v) { return v; }
  QVT_PB_SCALAR_IO(UInt64, uint64)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeInt64>
    : pb_detail::VarintScalar<std::int64_t, std::uint64_t, pb_encode::int64ToWire> {
  static std::int64_t fromWire(std::uint64_t v) { return static_cast<std::int64_t>(v); }
  QVT_PB_SCALAR_IO(Int64, int64)
};
template <>
struct PBFieldTypeTraits<PBFieldTypeSInt64>
    : pb_detail::VarintScalar<std::int64_t, std::uint64_t, QVTx_PBEncodeZigZag64> {
  static std::int64_t fromWire(std::uint64_t v) { return QVTx_PBDecodeZigZag64(v); }
  QVT_PB_SCALAR_IO(SInt64, int64)
};

// A negative int32 is sign-extended to ten bytes; the rest take the shorter
// 32-bit loop.
template <>
struct PBFieldTypeTraits<PBFieldTypeInt32>
    : pb_detail::ScalarBase<std::int32_t, std::int32_t, PBWireFormatVarint, pb_encode::kMaxVarint64Bytes, false> {
  static std::uint32_t size(std::int32_t v) {
    return v < 0 ? 10 : pb_encode::varint32Size(static_cast<std::uint32_t>(v));
  }
  static std::uint32_t sizeInRun(std::int32_t v) {
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    return pb_encode::varint32SizeInRun(u) + 5 * (u >> 31);
  }
  static std::uint8_t* put(std::uint8_t* p, std::int32_t v) {
    if (v >= 0) return pb_encode::putVarint(p, static_cast<std::uint32_t>(v));
    // Sign-extended, the ten bytes are fixed but for the value's own 32
    // bits: four groups of seven, then its top four under three one bits,
    // four bytes of ones and the last bit.
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    const std::uint8_t bytes[10] = {static_cast<std::uint8_t>(u | 0x80),
                                    static_cast<std::uint8_t>((u >> 7) | 0x80),
                                    static_cast<std::uint8_t>((u >> 14) | 0x80),
                                    static_cast<std::uint8_t>((u >> 21) | 0x80),
                                    static_cast<std::uint8_t>((u >> 28) | 0xF0),
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0x01};
    std::memcpy(p, bytes, sizeof bytes);
    return p + sizeof bytes;
  }
  static std::uint8_t* before(std::uint8_t* p, std::int32_t v) {
    if (static_cast<std::uint32_t>(v) < 0x80) {
      *--p = static_cast<std::uint8_t>(v);
      return p;
    }
    p -= size(v);
    put(p, v);
    return p;
  }
  static std::int32_t fromWire(std::uint64_t v) { return static_cast<std::int32_t>(v); }
  QVT_PB_SCALAR_IO(Int32, int32)
};

#undef QVT_PB_SCALAR_IO

// The object types carry only their kind.
template <>
struct PBFieldTypeTraits<PBFieldTypeData> {};
template <>
struct PBFieldTypeTraits<PBFieldTypeString> {};
template <>
struct PBFieldTypeTraits<PBFieldTypeMessage> {};
template <>
struct PBFieldTypeTraits<PBFieldTypeGroup> {};

template <std::int32_t Type>
inline constexpr PBFieldKind kPBFieldKind = kPBFieldTypes[Type].kind;
template <std::int32_t Type>
inline constexpr bool kPBScalarType = kPBFieldKind<Type> == PBFieldKind::Scalar;
template <std::int32_t Type>
inline constexpr bool kPBMessageType =
    kPBFieldKind<Type> == PBFieldKind::Message || kPBFieldKind<Type> == PBFieldKind::Group;

// The two forms must agree.
template <std::int32_t Type>
constexpr bool QVTx_PBTraitsMatchTable() {
  if constexpr (kPBScalarType<Type>) {
    using K = PBFieldTypeTraits<Type>;
    constexpr PBFieldTypeInfo row = kPBFieldTypes[Type];
    return row.wireFormat == K::kFormat && row.arrayValueType == K::kArrayValueType &&
           row.slotWidth == sizeof(typename K::Value) && sizeof(typename K::T) == sizeof(typename K::Value);
  } else {
    return kPBFieldTypes[Type].slotWidth == 0 && kPBFieldTypes[Type].arrayValueType == PBArrayValueTypeObject;
  }
}
template <std::int32_t... Types>
constexpr bool QVTx_PBAllTraitsMatchTable(std::integer_sequence<std::int32_t, Types...>) {
  return (QVTx_PBTraitsMatchTable<Types>() && ...);
}
static_assert(QVTx_PBAllTraitsMatchTable(std::make_integer_sequence<std::int32_t, kPBFieldTypeCount>()),
              "PBFieldTypeTraits and kPBFieldTypes disagree");

// The writer's sizes know the group type by number.
static_assert(kPBFieldTypeGroup == PBFieldTypeGroup);

// Appends one value to a typed array (its delegate told first).
template <class K>
inline void QVTx_PBArrayAppend(QVTx_PBMutableArray* array, typename K::Value v) {
  *array->beginAppend<typename K::Value>(1, K::kArrayValueType) = v;
  array->commitAppend(1);
}

template <std::int32_t Type>
using PBFieldTypeConstant = std::integral_constant<std::int32_t, Type>;

// Calls f(PBFieldTypeConstant<type>{}), so that each case is compiled for its
// type: one jump per call. Answers a value-initialised result for a number
// that is no field type. Always inlined, so that it is that one jump.
template <class F>
[[gnu::always_inline]] inline auto QVTx_PBWithFieldType(std::int32_t type, F&& f)
    -> decltype(f(PBFieldTypeConstant<PBFieldTypeBool>{})) {
  switch (type) {
    case PBFieldTypeBool:
      return f(PBFieldTypeConstant<PBFieldTypeBool>{});
    case PBFieldTypeFixed32:
      return f(PBFieldTypeConstant<PBFieldTypeFixed32>{});
    case PBFieldTypeSFixed32:
      return f(PBFieldTypeConstant<PBFieldTypeSFixed32>{});
    case PBFieldTypeFloat:
      return f(PBFieldTypeConstant<PBFieldTypeFloat>{});
    case PBFieldTypeFixed64:
      return f(PBFieldTypeConstant<PBFieldTypeFixed64>{});
    case PBFieldTypeSFixed64:
      return f(PBFieldTypeConstant<PBFieldTypeSFixed64>{});
    case PBFieldTypeDouble:
      return f(PBFieldTypeConstant<PBFieldTypeDouble>{});
    case PBFieldTypeInt32:
      return f(PBFieldTypeConstant<PBFieldTypeInt32>{});
    case PBFieldTypeInt64:
      return f(PBFieldTypeConstant<PBFieldTypeInt64>{});
    case PBFieldTypeSInt32:
      return f(PBFieldTypeConstant<PBFieldTypeSInt32>{});
    case PBFieldTypeSInt64:
      return f(PBFieldTypeConstant<PBFieldTypeSInt64>{});
    case PBFieldTypeUInt32:
      return f(PBFieldTypeConstant<PBFieldTypeUInt32>{});
    case PBFieldTypeUInt64:
      return f(PBFieldTypeConstant<PBFieldTypeUInt64>{});
    case PBFieldTypeData:
      return f(PBFieldTypeConstant<PBFieldTypeData>{});
    case PBFieldTypeString:
      return f(PBFieldTypeConstant<PBFieldTypeString>{});
    case PBFieldTypeMessage:
      return f(PBFieldTypeConstant<PBFieldTypeMessage>{});
    case PBFieldTypeGroup:
      return f(PBFieldTypeConstant<PBFieldTypeGroup>{});
    case PBFieldTypeEnum:
      return f(PBFieldTypeConstant<PBFieldTypeEnum>{});
    default:
      return decltype(f(PBFieldTypeConstant<PBFieldTypeBool>{}))();
  }
}

// Calls f(PBFieldTypeTraits<type>{}) for a scalar type (enums included); for
// the others answers a value-initialised result.
template <class F>
[[gnu::always_inline]] inline auto QVTx_PBWithScalarType(std::int32_t type, F&& f)
    -> decltype(f(PBFieldTypeTraits<PBFieldTypeBool>{})) {
  using Result = decltype(f(PBFieldTypeTraits<PBFieldTypeBool>{}));
  return QVTx_PBWithFieldType(type, [&](auto t) -> Result {
    if constexpr (kPBScalarType<decltype(t)::value>) return f(PBFieldTypeTraits<decltype(t)::value>{});
    else return Result();
  });
}

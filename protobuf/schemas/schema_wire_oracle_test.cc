// The product schemas on the wire against Debian's protocol-buffer library
// (schema_wire_oracle.py): random messages of every class, made by a seeded
// script, are read by us field by field and written back for the reference
// to read; then the wire forms the schemas single out, by hand.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/pb_objects.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "protobuf/schemas/clientanalytics.pb.h"
#include "protobuf/schemas/vdwclientparameters.pb.h"
#include "protobuf/schemas/vdwclientproperties.pb.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "protobuf/schemas/vdwuserevent3.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "testing/codec_oracle.h"

namespace {

using platform::Bytes;

// Random messages made per class; with the 229 classes expected below that is 916 samples.
constexpr int kSeeds = 4;
constexpr const char* kScript = "../protobuf/schemas/schema_wire_oracle.py";

// Both conversions pass the length along, because serialized messages may contain zero bytes that
// would end a C string.
Bytes asBytes(const std::string& s) { return Bytes(s.data(), s.size()); }
std::string asString(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The buffer holds two digits and the terminating zero snprintf writes. Reading through unsigned
// char keeps 0xff as "ff" where a signed char would be widened to eight digits.
std::string hex(const void* data, std::size_t size) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += buf;
  }
  return out;
}

// Floating-point values are compared by bit pattern, so a negative zero or a change in the last
// bit shows up; 1.0f becomes "3f800000". Bits must be as wide as F, since memcpy fills exactly
// sizeof bits.
template <typename Bits, typename F>
std::string bitsText(F value) {
  Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::ostringstream s;
  s << std::hex << static_cast<unsigned long long>(bits);
  return s.str();
}

// One value in the script's canonical form; `array` null for a singular field.
std::string valueText(const QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f, const QVTx_PBArray* array,
                      std::uint64_t i) {
  // Types are grouped by the value held in memory, not by their wire form: SInt32, SFixed32 and
  // Enum all read through the Int32 accessors. Signed and unsigned kinds stay apart, because the
  // same bits print differently, -1 against 4294967295.
  switch (f->type()) {
    case PBFieldTypeBool:
      return (array ? array->boolAtIndex(i) : QVTx_PBGetBoolIvarWithField(m, f)) ? "1" : "0";
    case PBFieldTypeFixed32:
    case PBFieldTypeUInt32:
      return std::to_string(array ? array->uint32AtIndex(i) : QVTx_PBGetUInt32IvarWithField(m, f));
    case PBFieldTypeSFixed32:
    case PBFieldTypeInt32:
    case PBFieldTypeSInt32:
    case PBFieldTypeEnum:
      return std::to_string(array ? array->int32AtIndex(i) : QVTx_PBGetInt32IvarWithField(m, f));
    case PBFieldTypeFixed64:
    case PBFieldTypeUInt64:
      return std::to_string(array ? array->uint64AtIndex(i) : QVTx_PBGetUInt64IvarWithField(m, f));
    case PBFieldTypeSFixed64:
    case PBFieldTypeInt64:
    case PBFieldTypeSInt64:
      return std::to_string(array ? array->int64AtIndex(i) : QVTx_PBGetInt64IvarWithField(m, f));
    case PBFieldTypeFloat:
      return bitsText<std::uint32_t>(array ? array->floatAtIndex(i) : QVTx_PBGetFloatIvarWithField(m, f));
    case PBFieldTypeDouble:
      return bitsText<std::uint64_t>(array ? array->doubleAtIndex(i) : QVTx_PBGetDoubleIvarWithField(m, f));
    case PBFieldTypeString: {
      const std::string& v = array ? static_cast<PBStringObject*>(array->objectAtIndex(i))->value()
                                   : QVTx_PBGetStringIvarWithField(m, f)->value();
      return hex(v.data(), v.size());
    }
    case PBFieldTypeData: {
      const Bytes& v = array ? static_cast<PBDataObject*>(array->objectAtIndex(i))->value()
                             : QVTx_PBGetDataIvarWithField(m, f)->value();
      return hex(v.data(), v.size());
    }
    // Message fields do not get here, since canonical descends into them before it would call
    // this.
    default:
      return "?";
  }
}

// The script's canonical lines of a message, read through the descriptor.
void canonical(const QVTx_PBGeneratedMessage* m, const std::string& prefix, std::string& out) {
  // Fields come out in descriptor order, each with its full path: field 1 inside the second
  // element of repeated field 3 is written as "3[1].1=" and its value.
  for (const auto& field : m->messageDescriptor()->fields()) {
    const QVTx_PBFieldDescriptor* f = field.get();
    const std::string path = prefix + std::to_string(f->number());
    auto line = [&](const std::string& p, const QVTx_PBArray* array, std::uint64_t i) {
      if (f->isMessage()) {
        auto* sub = array ? static_cast<QVTx_PBGeneratedMessage*>(array->objectAtIndex(i))
                          : QVTx_PBGetMessageIvarWithField(m, f);
        // The opening line is written even when the submessage has no fields set, so an empty
        // submessage differs from an absent one. No closing line follows; the path prefix shows
        // the nesting.
        out += p + "={\n";
        canonical(sub, p + ".", out);
      } else {
        out += p + "=" + valueText(m, f, array, i) + "\n";
      }
    };
    if (f->isRepeated()) {
      // Reading must not create the array as a side effect. An unset repeated field gives null
      // here, which the loop condition below accepts as no elements.
      auto* array = static_cast<QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(m, f));
      for (std::uint64_t i = 0; array && i < array->count(); ++i) line(path + "[" + std::to_string(i) + "]", array, i);
    } else if (QVTx_PBGetHasIvar(m, f->hasIndex())) {
      // Singular fields get a line only when their has-bit is set, so a default is not mistaken
      // for a value that came from the wire.
      line(path, nullptr, 0);
    }
  }
}

// check is the index of this sample's request in the last oracle run; it is 0 until that request
// has been added.
struct Sample {
  std::string fullName, className;
  int seed;
  std::size_t check;
};

// The oracle works in batches: add queues a request and returns its index, run executes the batch,
// and output is then read by index. The first batch lists the classes, the second makes bytes and
// canonical lines for each sample, and the third has the reference judge the bytes we wrote back.
TEST(SchemaWireOracleTest, RandomMessagesOfEveryClassCrossTheReferenceBothWays) {
  testing_support::CodecOracle listing(kScript);
  listing.add("classes", "");
  ASSERT_TRUE(listing.run());
  ASSERT_FALSE(listing.failed(0));

  testing_support::CodecOracle made(kScript);
  std::vector<Sample> samples;
  std::vector<std::pair<std::size_t, std::size_t>> madeIndex;  // bytes, lines
  std::istringstream classes(listing.output(0));
  for (std::string full, cls; classes >> full >> cls;) {
    for (int seed = 0; seed < kSeeds; ++seed) {
      samples.push_back({full, cls, seed, 0});
      // Both requests carry the same seed, so the bytes and the lines describe the same message.
      // The two add calls may be evaluated in either order, which is harmless because the pair
      // stores each returned index in its own place.
      madeIndex.emplace_back(made.add("random", full, seed), made.add("lines", full, seed));
    }
  }
  // Every class of the 65 product schema files.
  ASSERT_EQ(samples.size(), 229u * kSeeds);
  ASSERT_TRUE(made.run());

  testing_support::CodecOracle checked(kScript);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    Sample& s = samples[k];
    SCOPED_TRACE(s.className + " seed " + std::to_string(s.seed));
    ASSERT_FALSE(made.failed(madeIndex[k].first));
    ASSERT_FALSE(made.failed(madeIndex[k].second));
    const QVTx_PBMessageClass* cls = QVTx_PBMessageClass::forName(s.className);
    ASSERT_NE(cls, nullptr);
    platform::Error error;
    // No extension registry is passed, so the check for unknown fields below also requires that
    // the sample carries no extension.
    auto ours = QVTx_PBGeneratedMessage::parseFromData(cls, asBytes(made.output(madeIndex[k].first)), nullptr, &error);
    ASSERT_TRUE(ours) << error.description();
    // Every field is known and reads the value the reference set.
    EXPECT_EQ(ours->unknownFields(), nullptr);
    std::string lines;
    canonical(ours.get(), "", lines);
    std::string expected = made.output(madeIndex[k].second);
    // canonical ends each line with a newline, while the script's output comes without the last
    // one. An empty message gives empty text on both sides and must not gain a newline.
    if (!expected.empty()) expected += "\n";
    EXPECT_EQ(lines, expected);
    // The size is computed separately from the writing, and a disagreement would misplace whatever
    // follows a length prefix.
    EXPECT_EQ(ours->serializedSize(), ours->data().size());
    // The payload is the full name, a newline and then the raw bytes. The bytes may contain
    // newlines themselves, so only the first one separates.
    s.check = checked.add("check", s.fullName + "\n" + asString(ours->data()), s.seed);
  }
  ASSERT_TRUE(checked.run());
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.className + " seed " + std::to_string(s.seed));
    ASSERT_FALSE(checked.failed(s.check)) << "the reference refused our bytes";
    const std::string& answer = checked.output(s.check);
    EXPECT_NE(answer.find("equal=1"), std::string::npos) << answer;
    // Byte for byte the reference's, except our 5-byte negative enum values.
    if (answer.find("negative_enum=0") != std::string::npos) {
      // As a 32-bit varint -1 takes five bytes, sign-extended to 64 bits it takes ten. A sample
      // with a negative enumeration value can therefore be equal in content without having the
      // same bytes.
      EXPECT_NE(answer.find("same_bytes=1"), std::string::npos) << answer;
    }
  }
}

// Wire forms the schemas single out; `check` runs on the parsed message.
struct WireCase {
  const char* name;
  const QVTx_PBMessageClass* cls;
  // Built with an explicit length in the table, since several cases contain zero bytes.
  std::string bytes;
  std::int32_t unknownNumber;  // kept among the unknown fields; 0: none
  // May be empty; the loop then checks only the unknown fields and the bytes written back.
  std::function<void(QVTx_PBGeneratedMessage*)> check;
};

// An unchecked downcast: T has to be the class named in the same case's cls.
template <typename T>
T* as(QVTx_PBGeneratedMessage* m) {
  return static_cast<T*>(m);
}

TEST(SchemaWireOracleTest, SingledOutWireFormsParseAndWriteBackUnchanged) {
  const std::vector<WireCase> cases = {
      {"parameter group type 85 is no enumeration value", QVTx_VDWParameterGroupProto::messageClass(),
       std::string("\x08\x55", 2), 1,
       [](QVTx_PBGeneratedMessage* m) {
         // Tag 0x08 is field 1 as a varint and 0x55 is 85. The number goes to the unknown fields
         // under 1, so the has-test stays NO and the getter answers the default.
         EXPECT_FALSE(as<QVTx_VDWParameterGroupProto>(m)->hasType());
         EXPECT_EQ(as<QVTx_VDWParameterGroupProto>(m)->type(), 0);
       }},
      {"parameter group hash is eight little-endian bytes", QVTx_VDWParameterGroupProto::messageClass(),
       std::string("\x11\x08\x07\x06\x05\x04\x03\x02\x01", 9), 0,
       [](QVTx_PBGeneratedMessage* m) {
         // Tag 0x11 is field 2 with wire type 1, a fixed 64-bit value. The lowest byte comes
         // first, so the leading 08 ends up as the last digits.
         EXPECT_EQ(as<QVTx_VDWParameterGroupProto>(m)->hash_p(), 0x0102030405060708ULL);
       }},
      {"pixel density 0 is no enumeration value", QVTx_VDWClientPropertiesRequestProto::messageClass(),
       std::string("\xb0\x01\x00", 3), 22,
       [](QVTx_PBGeneratedMessage* m) {
         // The tag bytes b0 01 are 0x30 + 128 = 176, which is 22 * 8 with wire type 0, so field 22
         // carries a 0. The getter still reads the default 1.
         EXPECT_EQ(as<QVTx_VDWClientPropertiesRequestProto>(m)->screenPixelDensity(), 1);
       }},
      {"negative country code takes ten bytes", QVTx_VDWClientPropertiesRequestProto::messageClass(),
       std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), 0,
       [](QVTx_PBGeneratedMessage* m) {
         // Tag 0x18 is field 3. A negative Int32 is sign-extended to 64 bits, which takes nine ff
         // bytes and a final 01.
         EXPECT_EQ(as<QVTx_VDWClientPropertiesRequestProto>(m)->mobileCountryCode(), -1);
       }},
      {"log source 258 is no enumeration value", QVTx_LogRequest::messageClass(), std::string("\x10\x82\x02", 3), 2,
       [](QVTx_PBGeneratedMessage* m) { EXPECT_EQ(as<QVTx_LogRequest>(m)->logSource(), -1); }},
      {"user event keeps extension-range numbers", QVTx_VDWUserEvent3::messageClass(),
       std::string("\x10\x05\xb0\x09\x07", 5), 150,
       [](QVTx_PBGeneratedMessage* m) { EXPECT_EQ(as<QVTx_VDWUserEvent3>(m)->rawClientTimestampMs(), 5); }},
      {"empty reply", QVTx_VDWUserEvent3ResponseProto::messageClass(), std::string(), 0, nullptr},
      {"any bytes of a reply stay unknown", QVTx_VDWUserEvent3ResponseProto::messageClass(),
       std::string("\x08\x01\x12\x01x", 5), 2, nullptr},
      {"resource responses are groups", QVTx_VDWResourceResponseProto::messageClass(),
       std::string("\x0b\x12\x01u\x18\x01\x21\x02\0\0\0\0\0\0\0\x3a\x01t\x0c", 19), 0,
       [](QVTx_PBGeneratedMessage* m) {
         // 0x0b opens the group of field 1 and 0x0c closes it, with no length in front. Between
         // them lie field 2 "u", field 3 with 1, field 4 as eight bytes holding 2, and field 7
         // "t".
         auto* array = as<QVTx_VDWResourceResponseProto>(m)->responseArray();
         // Leaves only this lambda on failure, not the test; it guards the element access that
         // follows.
         ASSERT_EQ(array->count(), 1u);
         auto* r = static_cast<QVTx_VDWResourceResponseProto_Response*>(array->objectAtIndex(0));
         EXPECT_EQ(r->url(), "u");
         EXPECT_EQ(r->responseCode(), 1);
         EXPECT_EQ(r->hash_p(), 2u);
         EXPECT_EQ(r->contentType(), "t");
       }},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    auto m = QVTx_PBGeneratedMessage::parseFromData(c.cls, asBytes(c.bytes), nullptr, &error);
    ASSERT_TRUE(m) << error.description();
    if (c.check) c.check(m.get());
    if (c.unknownNumber) {
      ASSERT_NE(m->unknownFields(), nullptr);
      // In the user event case b0 09 is 48 + 9 * 128 = 1200, or 150 * 8, so the varint 7 is kept
      // under number 150.
      EXPECT_TRUE(m->unknownFields()->hasField(c.unknownNumber));
    } else {
      EXPECT_EQ(m->unknownFields(), nullptr);
    }
    // Covers known and unknown fields together, so a rejected enumeration value must be written
    // back exactly as it came in. Hex keeps a mismatch readable.
    EXPECT_EQ(hex(m->data().data(), m->data().size()), hex(c.bytes.data(), c.bytes.size()));
  }
}

}  // namespace

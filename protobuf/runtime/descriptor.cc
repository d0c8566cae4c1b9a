/*
 * Builds runtime descriptors for protobuf messages, fields and enums from static description
 * tables, and keeps a process-wide map from class name to message class. Creating a message
 * descriptor first creates its field descriptors, then resolves its enums by name, then derives
 * lookup tables from the fields: object slots, non-zero scalar defaults and wire rows sorted by
 * field number. A field finds its message class in the map and a by-name enum through a registered
 * class method, so whatever is not registered at that moment stays null in the field. Descriptors
 * keep pointers into the description tables instead of copying them, so those tables must outlive
 * them. Accessor tables are the late part: each is built on first request and published
 * atomically.
 */
#include "protobuf/runtime/descriptor.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/error.h"
#include "platform/exception.h"
#include "platform/thread_annotations.h"
#include "protobuf/runtime/descriptor_schema/pbdescriptor.pb.h"
#include "protobuf/runtime/field_accessors.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/message_archiving.h"
#include "protobuf/runtime/pb_objects.h"

PLATFORM_DEFINE_CLASS(QVTx_PBEnumValueDescriptor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PBEnumDescriptor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PBGeneratedEnumDescriptor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PBExtensionRange, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PBFieldDescriptor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PBDescriptor, platform::Object)

namespace {

// Maps a class name to its message class. The mutex covers both registration and lookup, which may
// happen on different threads.
struct MessageClassTable {
  platform::Mutex mutex;
  std::unordered_map<std::string, const QVTx_PBMessageClass*> byName PLATFORM_GUARDED_BY(mutex);
};

// The table is created on first use and never deleted. Message classes constructed during static
// initialization can therefore register in whatever order they run, and lookups still work during
// static destruction.
MessageClassTable& messageClasses() {
  static MessageClassTable* const table = new MessageClassTable;
  return *table;
}

// Changes an ASCII lowercase first letter, independent of locale: "fooBar" gives "FooBar", while
// "_x" and "" come back unchanged. The name must not be null.
std::string capitalized(const char* name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Widening each high byte before its shift keeps the arithmetic unsigned; a byte of 0x80 or more
// shifted by 24 as an int would reach the sign bit. Bytes 00 00 01 02 give 258.
std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads a varint of at most 10 bytes as a 32-bit value (the high bits are
// dropped, as the wire reader does for int32).
std::int32_t readVarint32(const std::uint8_t*& p) {
  // Accumulates in 64 bits because the tenth byte is shifted by 63. Each byte adds seven bits,
  // lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The pointer is passed by reference and
  // ends just past the last byte read. There is no end pointer, so the input has to be a
  // well-formed table.
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t b = *p++;
    result |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return static_cast<std::int32_t>(result);
  }
  // Reached when ten bytes in a row have the continuation bit set.
  throw platform::Exception("NSParseErrorException", "Unable to read varint32");
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Runs the class info function at once but just stores the descriptor function, so registering a
// class does not build its descriptor.
QVTx_PBMessageClass::QVTx_PBMessageClass(ClassInfoFunction classInfo, DescriptorFunction descriptor,
                                         AllocFunction alloc, PBMadeOnDemand madeOnDemand)
    : classInfo_(classInfo()), descriptor_(descriptor), alloc_(alloc), madeOnDemand_(madeOnDemand) {
  auto& table = messageClasses();
  platform::MutexLock lock(table.mutex);
  // emplace leaves an existing entry alone, so the first class registered under a name keeps it.
  table.byName.emplace(classInfo_->name(), this);
  QVTx_PBRegisterMessageArchiving(this);
}

// Returns null for an unregistered name. The lock is needed only for the search, since entries are
// never erased here and the pointer found does not depend on the map node.
const QVTx_PBMessageClass* QVTx_PBMessageClass::forName(std::string_view name) {
  auto& table = messageClasses();
  platform::MutexLock lock(table.mutex);
  auto it = table.byName.find(std::string(name));
  return it == table.byName.end() ? nullptr : it->second;
}

// Packing overrides the element type: a packed field is one length-delimited block whatever it
// holds, so the type table is consulted only for unpacked fields.
std::uint32_t QVTx_PBWireFormatForType(std::int32_t type, bool packed) {
  return packed ? PBWireFormatLengthDelimited : QVTx_PBFieldTypeInfo(type).wireFormat;
}

PBDataObject* QVTx_PBEmptyNSData() { return PBDataObject::empty(); }

// Looks up a key in a compact name table and rebuilds the name by running one-byte operations over
// inputName. The table starts with a varint count; each entry has a varint key followed by
// operations ending in a zero byte. For "fooBar", operations 03 A3 00 copy "foo", then add an
// underscore and "bar" with its first letter lowered, giving "foo_bar". A null table, null input
// or absent key gives nullopt.
std::optional<std::string> QVTx_PBDecodeTextFormatName(const std::uint8_t* blob, std::int32_t key,
                                                       const char* inputName) {
  if (!blob || !inputName) return std::nullopt;
  const std::uint8_t* p = blob;
  std::int32_t count = readVarint32(p);
  for (std::int32_t entry = 0; entry < count; ++entry) {
    std::int32_t entryKey = readVarint32(p);
    if (entryKey != key) {
      while (*p) ++p;
      ++p;
      continue;
    }
    // An entry whose first operation byte is zero holds a literal, zero-terminated name instead,
    // returned without using inputName.
    if (*p == 0) return std::string(reinterpret_cast<const char*>(p + 1));
    std::string out;
    const char* in = inputName;
    const char* inEnd = inputName + std::strlen(inputName);
    // Counts never reach past the input name: a short input ends the name.
    for (; *p; ++p) {
      std::uint8_t op = *p;
      // The top bit puts an underscore before the segment, whatever the case rule for the segment
      // is.
      if (op & 0x80) out.push_back('_');
      // The low five bits hold the segment length, so one operation covers at most 31 characters
      // and longer runs need several.
      int n = op & 0x1F;
      // The two middle bits choose the case rule: copy as is, lower the first letter, raise the
      // first letter, or raise the whole segment.
      switch (op & 0x60) {
        case 0x00:
          for (; n > 0 && in < inEnd; --n) out.push_back(*in++);
          break;
        case 0x20:
          // The comma operator keeps the decrement under the if, so n drops here only when a
          // character was really consumed.
          if (in < inEnd) out.push_back(lower(*in++)), --n;
          for (; n > 0 && in < inEnd; --n) out.push_back(*in++);
          break;
        case 0x40:
          if (in < inEnd) out.push_back(upper(*in++)), --n;
          for (; n > 0 && in < inEnd; --n) out.push_back(*in++);
          break;
        default:
          for (; n > 0 && in < inEnd; --n) out.push_back(upper(*in++));
          break;
      }
    }
    return out;
  }
  return std::nullopt;
}

// Enumerations.

QVTx_PBEnumValueDescriptor::QVTx_PBEnumValueDescriptor(const PBMessageEnumValueDescription* description,
                                                       const std::string& enumName)
    : description_(description) {
  // The parts are joined with no separator: enum "Color" and value "Red" give "ColorRed". A value
  // without a name leaves name_ unset, and searches by name pass over it.
  if (description->name) name_ = enumName + description->name;
}

// Each value descriptor keeps a pointer into values, so that array must stay alive as long as they
// do. A null name is treated as empty.
platform::Ref<QVTx_PBEnumDescriptor> QVTx_PBEnumDescriptor::allocDescriptorForName(
    const char* name, const PBMessageEnumValueDescription* values, std::size_t valueCount, PBEnumVerifier verifier,
    const std::uint8_t* extraTextFormatInfo) {
  std::string enumName = name ? name : "";
  std::vector<platform::Ref<QVTx_PBEnumValueDescriptor>> list;
  list.reserve(valueCount);
  for (std::size_t i = 0; i < valueCount; ++i) list.push_back(platform::make<QVTx_PBEnumValueDescriptor>(&values[i], enumName));
  // The name can be moved only now, because the loop above needed it for each value's full name.
  platform::Ref<QVTx_PBEnumDescriptor> d(new QVTx_PBEnumDescriptor(std::move(enumName), std::move(list), verifier));
  d->extraTextFormatInfo_ = extraTextFormatInfo;
  return d;
}

QVTx_PBEnumDescriptor::QVTx_PBEnumDescriptor(std::string name,
                                             std::vector<platform::Ref<QVTx_PBEnumValueDescriptor>> values,
                                             PBEnumVerifier verifier)
    : name_(std::move(name)), values_(std::move(values)), enumVerifier_(verifier) {}

// Finds an enum descriptor through the class registry. "Foo" is tried as "QVTx_FooEnumDescriptor"
// and then as "FooEnumDescriptor"; null means neither class exists. The class method called at the
// end is the one that registerEnumDescriptorClass installs.
QVTx_PBEnumDescriptor* QVTx_PBEnumDescriptor::descriptorForName(const char* name) {
  if (!name) return nullptr;
  auto& registry = platform::ClassRegistry::shared();
  std::string className = std::string(name) + "EnumDescriptor";
  const platform::ClassInfo* cls = registry.getClass("QVTx_" + className);
  if (!cls) cls = registry.getClass(className);
  if (!cls) return nullptr;
  // Enum descriptors are kept for the life of the process, so a raw pointer
  // outlives the value that carried it here.
  return cls->callClassMethod("enumDescriptor").objectAs<QVTx_PBEnumDescriptor>().get();
}

// When several values share a number, the first in table order is returned.
QVTx_PBEnumValueDescriptor* QVTx_PBEnumDescriptor::enumValueWithNumber(std::int32_t number) const {
  for (const auto& v : values_)
    if (v->number() == number) return v.get();
  return nullptr;
}

// Expects the full name, including the enum name in front, as the value's constructor composed it.
QVTx_PBEnumValueDescriptor* QVTx_PBEnumDescriptor::enumValueWithName(std::string_view fullName) const {
  for (const auto& v : values_)
    if (v->name() && *v->name() == fullName) return v.get();
  return nullptr;
}

// Prefers the name from the extra text format table and otherwise derives one from the value's
// name. An unknown number or a nameless value gives nullopt.
std::optional<std::string> QVTx_PBEnumDescriptor::textFormatNameForEnumValue(std::int32_t number) const {
  // The table is keyed by the value's position in values_, not by its number, so the loop has to
  // keep the index.
  std::size_t position = 0;
  const QVTx_PBEnumValueDescriptor* found = nullptr;
  for (; position < values_.size(); ++position) {
    if (values_[position]->number() == number) {
      found = values_[position].get();
      break;
    }
  }
  if (!found || !found->name()) return std::nullopt;
  // Drops the enum name from the front. The min keeps the start within the string, since substr
  // throws when it lies past the end.
  std::string shortName = found->name()->substr(std::min(name_.size(), found->name()->size()));
  if (extraTextFormatInfo_) {
    auto decoded = QVTx_PBDecodeTextFormatName(extraTextFormatInfo_, static_cast<std::int32_t>(position),
                                               shortName.c_str());
    if (decoded) return decoded;
  }
  // Fallback when the table is absent or has no entry: an underscore goes before each capital
  // except a leading one, and letters are raised, so "FooBar" becomes "FOO_BAR".
  std::string out;
  for (std::size_t i = 0; i < shortName.size(); ++i) {
    char c = shortName[i];
    if (i > 0 && c >= 'A' && c <= 'Z') out.push_back('_');
    out.push_back(upper(c));
  }
  return out;
}

// Gives an empty descriptor without name, values or verifier. It is built once, and its reference
// is leaked so that the raw pointer stays valid for the whole process.
QVTx_PBEnumDescriptor* QVTx_PBGeneratedEnumDescriptor::enumDescriptor() {
  static QVTx_PBEnumDescriptor* const shared =
      QVTx_PBEnumDescriptor::allocDescriptorForName(nullptr, nullptr, 0, nullptr).leak();
  return shared;
}

// Installs the class method that descriptorForName calls. The function runs at lookup, not here,
// so registration does not build the descriptor. The constant true result lets the call initialize
// a static variable.
bool QVTx_PBGeneratedEnumDescriptor::registerEnumDescriptorClass(const platform::ClassInfo* cls,
                                                                 QVTx_PBEnumDescriptor* (*function)()) {
  const_cast<platform::ClassInfo*>(cls)->addClassMethod(
      "enumDescriptor", [function](const std::vector<platform::Value>&) {
        return platform::Value(platform::Ref<platform::Object>(function()));
      });
  return true;
}

// Fields.

QVTx_PBFieldDescriptor::QVTx_PBFieldDescriptor(const PBMessageFieldDescription* description,
                                               const platform::ClassInfo* /*rootClass*/)
    : description_(description) {
  // The accessor names follow from the field name: "fooBar" gives "fooBar", "setFooBar:",
  // "hasFooBar" and "setHasFooBar:".
  std::string cap = capitalized(description->name);
  getSel_ = description->name;
  setSel_ = "set" + cap + ":";
  hasSel_ = "has" + cap;
  setHasSel_ = "setHas" + cap + ":";

  const std::int32_t type = description->type;
  const bool hasDefault = description->flags & PBFieldFlagHasDefaultValue;
  if (QVTx_PBTypeIsMessage(type)) {
    if (description->classOrEnum.name) msgClass_ = QVTx_PBMessageClass::forName(description->classOrEnum.name);
  } else if (!(description->flags & PBFieldFlagRepeated)) {
    if (type == PBFieldTypeString) {
      if (hasDefault && description->defaultValue.string) {
        // leak hands the reference to defaultValue_, and the destructor releases it.
        defaultValue_.valueObject = PBStringObject::make(description->defaultValue.string).leak();
      }
    } else if (type == PBFieldTypeData) {
      if (hasDefault && description->defaultValue.data) {
        // The data default is stored with a four-byte big-endian length in front, so zero bytes
        // can occur inside it: 00 00 00 02 61 62 is the two bytes "ab".
        const std::uint8_t* blob = description->defaultValue.data;
        defaultValue_.valueObject = PBDataObject::make(platform::Bytes(blob + 4, readBigEndian32(blob))).leak();
      }
    } else if (hasDefault) {
      defaultValue_.bits = description->defaultValue.bits;
    }
  }
  if (type == PBFieldTypeEnum) {
    // The flag tells which member of classOrEnum is filled in: a name to resolve or a verifier
    // function. Reading the other one would misinterpret the value.
    if (description->flags & PBFieldFlagEnumByName) {
      enumDescriptor_ = QVTx_PBEnumDescriptor::descriptorForName(description->classOrEnum.name);
      // Takes the field's own reference, which the destructor gives back.
      if (enumDescriptor_) enumDescriptor_->retain();
    } else {
      enumVerifier_ = description->classOrEnum.verifier;
    }
  }
  if (const std::uint8_t* blob = description->options) {
    // Options use the same length prefix as data defaults. A zero length means there is nothing to
    // parse, and fieldOptions_ is not assigned.
    if (std::uint32_t length = readBigEndian32(blob)) {
      // The options message's own fields carry no options, so this never
      // re-enters the descriptor being built.
      platform::Error ignored;
      platform::Ref<QVTx_PBFieldOptions> options =
          QVTx_PBFieldOptions::parseFromData(platform::Bytes(blob + 4, length), &ignored);
      fieldOptions_ = options.leak();
    }
  }
}

QVTx_PBFieldDescriptor::~QVTx_PBFieldDescriptor() {
  const std::int32_t type = description_->type;
  // The type is tested before valueObject is touched because, for scalars, the same storage holds
  // the number's bits; releasing those would treat a number as a pointer.
  if ((type == PBFieldTypeString || type == PBFieldTypeData) && defaultValue_.valueObject)
    defaultValue_.valueObject->release();
  if (enumDescriptor_) enumDescriptor_->release();
  if (fieldOptions_) fieldOptions_->release();
}

// Places the field number above the three wire type bits. Packed field 4 gives (4 << 3) | 2 = 34.
std::uint32_t QVTx_PBFieldDescriptor::tag() const {
  return (description_->number << 3) |
         QVTx_PBWireFormatForType(description_->type, description_->flags & PBFieldFlagPacked);
}

PBGenericValue QVTx_PBFieldDescriptor::defaultValue() const {
  // Must come before the message check, so that a repeated message field returns its stored value
  // instead of throwing.
  if (isRepeated()) return defaultValue_;
  const std::int32_t type = description_->type;
  if (QVTx_PBTypeIsMessage(type)) {
    throw platform::Exception(platform::kInternalInconsistencyException, "-defaultValue called for a message field");
  }
  // Zero bits mean a zero scalar or no stored object. String and data fields then get the shared
  // empty object below, so their callers need no null check.
  if (defaultValue_.bits != 0) return defaultValue_;
  PBGenericValue v{0};
  if (type == PBFieldTypeData) v.valueObject = PBDataObject::empty();
  if (type == PBFieldTypeString) v.valueObject = PBStringObject::empty();
  return v;
}

// Returns the empty string for fields of other types as well, instead of reading a scalar's bits
// as a pointer. No reference is added for the caller.
PBStringObject* QVTx_PBFieldDescriptor::defaultString() const {
  if (description_->type == PBFieldTypeString && defaultValue_.valueObject)
    return static_cast<PBStringObject*>(defaultValue_.valueObject);
  return PBStringObject::empty();
}

PBDataObject* QVTx_PBFieldDescriptor::defaultData() const {
  if (description_->type == PBFieldTypeData && defaultValue_.valueObject)
    return static_cast<PBDataObject*>(defaultValue_.valueObject);
  return PBDataObject::empty();
}

// An enum descriptor takes precedence over the field's own verifier. With no verifier to ask,
// every value is rejected.
bool QVTx_PBFieldDescriptor::isValidEnumValue(std::int32_t value) const {
  if (enumDescriptor_) return enumDescriptor_->enumVerifier() && enumDescriptor_->enumVerifier()(value);
  return enumVerifier_ && enumVerifier_(value);
}

// A field flagged as custom takes its name from the table, keyed by field number, and gets nullopt
// if there is no entry. Other names are derived: a repeated "fooBarArray" loses "Array" and
// becomes "foo_bar".
std::optional<std::string> QVTx_PBFieldDescriptor::textFormatName() const {
  if (description_->flags & PBFieldFlagTextFormatNameCustom) {
    return QVTx_PBDecodeTextFormatName(textFormatInfo_, static_cast<std::int32_t>(description_->number),
                                       description_->name);
  }
  std::string name = description_->name;
  if (isRepeated() && endsWith(name, "Array")) name.resize(name.size() - 5);
  if (endsWith(name, "_p")) name.resize(name.size() - 2);
  // Groups keep their capitals and get no underscores: "fooBar" becomes "FooBar".
  if (description_->type == PBFieldTypeGroup) {
    if (!name.empty()) name[0] = upper(name[0]);
    return name;
  }
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A capital in first position is copied unchanged, so the result never gains a leading
    // underscore here.
    if (i > 0 && c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(lower(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Messages.

platform::Ref<QVTx_PBDescriptor> QVTx_PBDescriptor::allocDescriptorForClass(
    const QVTx_PBMessageClass* messageClass, const platform::ClassInfo* rootClass,
    const PBMessageFieldDescription* fields, std::size_t fieldCount, const char* const* enums, std::size_t enumCount,
    const PBMessageExtensionRangeDescription* ranges, std::size_t rangeCount, std::uint64_t storageSize,
    bool wireFormat, const std::uint8_t* extraTextFormatInfo) {
  std::vector<platform::Ref<QVTx_PBFieldDescriptor>> fieldList;
  fieldList.reserve(fieldCount);
  // Each field descriptor points at its element of fields, so the array must remain valid for as
  // long as the descriptor does.
  for (std::size_t i = 0; i < fieldCount; ++i) {
    fieldList.push_back(platform::make<QVTx_PBFieldDescriptor>(&fields[i], rootClass));
  }
  std::vector<platform::Ref<QVTx_PBEnumDescriptor>> enumList;
  for (std::size_t i = 0; i < enumCount; ++i) {
    // Names that do not resolve are left out, so the list can be shorter than enumCount.
    if (QVTx_PBEnumDescriptor* e = QVTx_PBEnumDescriptor::descriptorForName(enums[i])) enumList.emplace_back(e);
  }
  std::vector<platform::Ref<QVTx_PBExtensionRange>> rangeList;
  for (std::size_t i = 0; i < rangeCount; ++i) rangeList.push_back(platform::make<QVTx_PBExtensionRange>(&ranges[i]));
  if (extraTextFormatInfo) {
    for (auto& f : fieldList)
      if (f->flags() & PBFieldFlagTextFormatNameCustom) f->setTextFormatInfo(extraTextFormatInfo);
  }
  return platform::Ref<QVTx_PBDescriptor>(new QVTx_PBDescriptor(messageClass, std::move(fieldList),
                                                                std::move(enumList), std::move(rangeList),
                                                                storageSize, wireFormat));
}

// The derived tables hold raw pointers to the field descriptors; these stay valid because fields_
// owns references to them.
QVTx_PBDescriptor::QVTx_PBDescriptor(const QVTx_PBMessageClass* messageClass,
                                     std::vector<platform::Ref<QVTx_PBFieldDescriptor>> fields,
                                     std::vector<platform::Ref<QVTx_PBEnumDescriptor>> enums,
                                     std::vector<platform::Ref<QVTx_PBExtensionRange>> extensionRanges,
                                     std::uint64_t storageSize, bool wireFormat)
    : messageClass_(messageClass),
      fields_(std::move(fields)),
      enums_(std::move(enums)),
      extensionRanges_(std::move(extensionRanges)),
      storageSize_(storageSize),
      wireFormat_(wireFormat) {
  // True when there is room for a 32-bit word and no field claims bit 31 or above: indexes 0 to 30
  // pass, while a single 31 makes it false. A message without fields passes on size alone.
  parentBitFree_ = storageSize_ >= 4 &&
                   std::all_of(fields_.begin(), fields_.end(), [](const auto& f) { return f->hasIndex() < 31; });
  for (const auto& f : fields_) {
    // Repetition is tested first because a repeated message field stores an array; it must not be
    // listed in messageSlots_ as a single message.
    if (f->isRepeated()) {
      objectSlots_.push_back({f->offset(), PBObjectSlot::Array});
    } else if (f->isMessage()) {
      objectSlots_.push_back({f->offset(), PBObjectSlot::Message});
      messageSlots_.push_back({f->offset(), f.get()});
    } else if (QVTx_PBTypeIsObject(f->type())) {
      objectSlots_.push_back({f->offset(), PBObjectSlot::Leaf});
    }
  }
  // Collects defaults for singular scalars whose bytes are not all zero. A scalar missing from
  // scalarDefaults_ thus has a default that zero-filled storage already represents.
  for (const auto& f : fields_) {
    const std::int32_t type = f->type();
    if (f->isRepeated() || QVTx_PBTypeIsObject(type)) continue;
    const std::uint64_t bits = f->fieldDescription()->defaultValue.bits;
    ScalarDefault d{f->offset(), {}, QVTx_PBFieldTypeInfo(type).slotWidth};
    // The slot's bytes as a setter would store them.
    if (d.width == 1) {
      d.bytes[0] = bits & 1;
    } else if (d.width == 4) {
      // Narrowing by value picks the low 32 bits on hosts of either byte order; copying four bytes
      // straight from the 64-bit value would pick the high half on a big-endian one.
      const auto low = static_cast<std::uint32_t>(bits);
      std::memcpy(d.bytes, &low, 4);
    } else {
      std::memcpy(d.bytes, &bits, d.width);
    }
    static constexpr std::uint8_t kZero[8] = {};
    // Compares bytes, not numbers, so a floating-point default of -0.0 counts as non-zero and is
    // kept.
    if (std::memcmp(d.bytes, kZero, d.width) != 0) scalarDefaults_.push_back(d);
  }
  std::uint32_t highest = 0;
  for (const auto& f : fields_) {
    const std::int32_t type = f->type();
    const bool repeated = f->isRepeated();
    const bool packed = f->isPackable();
    const bool scalar = !QVTx_PBTypeIsObject(type);
    const std::uint32_t number = f->number();
    // Repeated scalars may arrive packed or unpacked, so the row also carries the tag of the
    // opposite form. For a packed int32 field 4, the tag is 34 and otherTag is 32. Zero means
    // there is no second form; it cannot clash with a real tag, as field numbers start at 1.
    std::uint32_t otherTag = 0;
    if (repeated && scalar) otherTag = (number << 3) | QVTx_PBWireFormatForType(type, !packed);
    wireFields_.push_back({f->tag(), otherTag, number, f->hasIndex(), f->offset(), type, repeated, packed && scalar,
                           f.get(), f->msgClass()});
    if (number > highest) highest = number;
  }
  // Sorting has to precede the index below, which records row positions, and searchWireField needs
  // this order for its binary search.
  std::sort(wireFields_.begin(), wireFields_.end(),
            [](const PBWireField& a, const PBWireField& b) { return a.number < b.number; });
  // A direct table while it stays small next to the rows themselves.
  if (!wireFields_.empty() && highest < 64 + 4 * wireFields_.size() && wireFields_.size() < UINT16_MAX) {
    // Entries hold the row position plus one, leaving zero for unused numbers: fields 1, 2 and 5
    // give 0, 1, 2, 0, 0, 3. The row limit keeps position plus one within 16 bits. With ten rows
    // the table is built up to number 103, since the bound is 64 + 40.
    wireIndexByNumber_.assign(highest + 1, 0);
    for (std::size_t i = 0; i < wireFields_.size(); ++i)
      wireIndexByNumber_[wireFields_[i].number] = static_cast<std::uint16_t>(i + 1);
  }
}

// Works whether or not the direct table was built. lower_bound stops at the first row not below
// the number, so the equality test is what tells a gap from a hit.
const PBWireField* QVTx_PBDescriptor::searchWireField(std::uint32_t number) const {
  auto it = std::lower_bound(wireFields_.begin(), wireFields_.end(), number,
                             [](const PBWireField& row, std::uint32_t n) { return row.number < n; });
  return it != wireFields_.end() && it->number == number ? &*it : nullptr;
}

QVTx_PBDescriptor::~QVTx_PBDescriptor() { delete accessorTable_.load(std::memory_order_acquire); }

const std::string& QVTx_PBDescriptor::name() const {
  // The function returns a reference, so the fallback for a descriptor without a message class
  // needs static storage.
  static const std::string empty;
  return messageClass_ ? messageClass_->name() : empty;
}

QVTx_PBFieldDescriptor* QVTx_PBDescriptor::fieldWithNumber(std::uint32_t number) const {
  for (const auto& f : fields_)
    if (f->number() == number) return f.get();
  return nullptr;
}

QVTx_PBFieldDescriptor* QVTx_PBDescriptor::fieldWithName(std::string_view getterName) const {
  for (const auto& f : fields_)
    if (getterName == f->nameC()) return f.get();
  return nullptr;
}

QVTx_PBEnumDescriptor* QVTx_PBDescriptor::enumWithName(std::string_view name) const {
  for (const auto& e : enums_)
    if (e->name() == name) return e.get();
  return nullptr;
}

// Builds the table on first use without a lock. Threads that race may each build one, but only one
// is published, and later calls take the fast path. The acquire load makes the finished contents
// visible along with the pointer.
const PBAccessorTable& QVTx_PBDescriptor::accessorTable() const {
  const PBAccessorTable* table = accessorTable_.load(std::memory_order_acquire);
  if (table) return *table;
  auto* fresh = new PBAccessorTable(*this);
  // Succeeds only while the stored pointer is still null. On failure the exchange writes the
  // winner's pointer into table, which is why table can be dereferenced at the end.
  if (accessorTable_.compare_exchange_strong(table, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread built it first; use that one
  return *table;
}

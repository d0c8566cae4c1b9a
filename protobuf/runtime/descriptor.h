#pragma once

// Descriptors: the run-time description of generated message classes and
// enumerations, built from static, read-only tables that the schema generator
// emits (protobuf/generator/generate.py).
//
// Each generated message class has one QVTx_PBDescriptor, made on the first
// call of its static descriptor() and kept for the life of the process; it
// wraps every static field record in a QVTx_PBFieldDescriptor without copying
// the record. Enumerations are described by QVTx_PBEnumDescriptor, made once by
// each enumeration's generated "<Enum>EnumDescriptor" class. Everything else in
// the runtime (storage, accessors, parsing, writing, merging, text format) works
// from these objects.
//
// The record formats below are what the generator lays out; field records,
// enum value records and extension ranges are plain aggregates so that the
// tables are constant-initialised.
//
// Threading: descriptors are read-only after construction and may be used from
// any thread. The generated descriptor() functions build under a function-local
// static, so concurrent first calls see one descriptor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"

class QVTx_PBDescriptor;
class QVTx_PBEnumDescriptor;
class QVTx_PBFieldOptions;
class QVTx_PBGeneratedMessage;
class PBAccessorTable;
class PBDataObject;
class PBStringObject;

// Field types, as the `type` of a field record holds them.
enum PBFieldType : std::int32_t {
  PBFieldTypeBool = 0,
  PBFieldTypeFixed32 = 1,
  PBFieldTypeSFixed32 = 2,
  PBFieldTypeFloat = 3,
  PBFieldTypeFixed64 = 4,
  PBFieldTypeSFixed64 = 5,
  PBFieldTypeDouble = 6,
  PBFieldTypeInt32 = 7,
  PBFieldTypeInt64 = 8,
  PBFieldTypeSInt32 = 9,
  PBFieldTypeSInt64 = 10,
  PBFieldTypeUInt32 = 11,
  PBFieldTypeUInt64 = 12,
  PBFieldTypeData = 13,
  PBFieldTypeString = 14,
  PBFieldTypeMessage = 15,
  PBFieldTypeGroup = 16,
  PBFieldTypeEnum = 17,
};

// Flags of a field record.
inline constexpr std::uint32_t PBFieldFlagRequired = 0x2;
inline constexpr std::uint32_t PBFieldFlagRepeated = 0x4;
inline constexpr std::uint32_t PBFieldFlagPacked = 0x8;
inline constexpr std::uint32_t PBFieldFlagOptional = 0x10;
inline constexpr std::uint32_t PBFieldFlagHasDefaultValue = 0x100000;
inline constexpr std::uint32_t PBFieldFlagTextFormatNameCustom = 0x200000;
inline constexpr std::uint32_t PBFieldFlagEnumByName = 0x400000;

using PBEnumVerifier = bool (*)(std::int32_t value);

// The 64-bit default of a field record: scalars as their bit pattern in
// `bits`, a String default as a NUL-terminated UTF-8 text, a Data default as
// a big-endian 32-bit length followed by the bytes.
union PBFieldDefault {
  std::uint64_t bits;
  const char* string;
  const std::uint8_t* data;
};

// A field value of any type, as defaults and generic paths pass them: the
// member of the field's type is the one in use (objects for String and Data).
union PBGenericValue {
  std::uint64_t bits;
  bool valueBool;
  std::int32_t valueInt32;
  std::uint32_t valueUInt32;
  std::int64_t valueInt64;
  std::uint64_t valueUInt64;
  float valueFloat;
  double valueDouble;
  platform::Object* valueObject;
};

// For Message and Group the class name, for a named Enum the enum's name
// (without prefix), otherwise the enum's verifier.
union PBFieldClassOrEnum {
  const char* name;
  PBEnumVerifier verifier;
};

// One static field record.
struct PBMessageFieldDescription {
  const char* name;             // the getter name ("parameterGroupArray", "hash_p")
  std::uint32_t number;
  std::uint32_t hasIndex;       // bit hasIndex % 32 of has-bit word hasIndex / 32
  std::uint32_t flags;
  std::int32_t type;            // PBFieldType
  std::uint64_t offset;         // the value's byte offset inside the storage block
  const std::uint8_t* options;  // big-endian 32-bit length + serialized field options, or null
  PBFieldDefault defaultValue;  // meaningful only with PBFieldFlagHasDefaultValue
  PBFieldClassOrEnum classOrEnum;
};

// One static enumeration value record; `name` is the part after the enum's
// name, or null (product schemas keep numbers only).
struct PBMessageEnumValueDescription {
  const char* name;
  std::int32_t number;
};

// One static extension range: [start, end).
struct PBMessageExtensionRangeDescription {
  std::uint32_t start;
  std::uint32_t end;
};

// Whether a read of a parent can make messages of a class on demand (see
// generated_message.h). The generator sees every schema at once and marks the
// classes that no singular message field or extension has as its type: their
// instances never have a parent to tell, so their setters test for none.
enum class PBMadeOnDemand : std::uint8_t { Possible, Never };

// A generated message class as the runtime sees it: its class information
// (name, registry entry), its descriptor and a way to make an empty instance.
// Each generated class has exactly one, registered by name at static
// initialisation, which is how field records that name a message class are
// resolved.
class QVTx_PBMessageClass {
 public:
  using ClassInfoFunction = const platform::ClassInfo* (*)();
  using DescriptorFunction = QVTx_PBDescriptor* (*)();
  // A new, empty message carrying one reference that the caller owns.
  using AllocFunction = QVTx_PBGeneratedMessage* (*)();

  QVTx_PBMessageClass(ClassInfoFunction classInfo, DescriptorFunction descriptor, AllocFunction alloc,
                      PBMadeOnDemand madeOnDemand = PBMadeOnDemand::Possible);
  QVTx_PBMessageClass(const QVTx_PBMessageClass&) = delete;
  QVTx_PBMessageClass& operator=(const QVTx_PBMessageClass&) = delete;

  const platform::ClassInfo* classInfo() const { return classInfo_; }
  const std::string& name() const { return classInfo_->name(); }
  QVTx_PBDescriptor* descriptor() const { return descriptor_(); }
  QVTx_PBGeneratedMessage* allocMessage() const { return alloc_(); }
  PBMadeOnDemand madeOnDemand() const { return madeOnDemand_; }

  // The registered class of that name, or nullptr.
  static const QVTx_PBMessageClass* forName(std::string_view name);

 private:
  const platform::ClassInfo* classInfo_;
  DescriptorFunction descriptor_;
  AllocFunction alloc_;
  PBMadeOnDemand madeOnDemand_;
};

// The wire type a field of that type uses (2 when packed).
std::uint32_t QVTx_PBWireFormatForType(std::int32_t type, bool packed);
inline bool QVTx_PBTypeIsMessage(std::int32_t type) { return type == PBFieldTypeMessage || type == PBFieldTypeGroup; }
inline bool QVTx_PBTypeIsEnum(std::int32_t type) { return type == PBFieldTypeEnum; }
inline bool QVTx_PBTypeIsObject(std::int32_t type) { return type >= PBFieldTypeData && type <= PBFieldTypeGroup; }

// The one shared empty byte buffer.
PBDataObject* QVTx_PBEmptyNSData();

// Decodes the text-format name stored under `key` in a name blob, applied to
// `inputName`; nullopt for a null blob, a null input or a missing key. A key
// varint longer than 10 bytes raises "NSParseErrorException".
std::optional<std::string> QVTx_PBDecodeTextFormatName(const std::uint8_t* blob, std::int32_t key,
                                                       const char* inputName);

class QVTx_PBEnumValueDescriptor : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBEnumValueDescriptor, platform::Object)
 public:
  QVTx_PBEnumValueDescriptor(const PBMessageEnumValueDescription* description, const std::string& enumName);

  const PBMessageEnumValueDescription* valueDescription() const { return description_; }
  std::int32_t number() const { return description_->number; }
  // The enum's name followed by the value's name; nullopt without a name.
  const std::optional<std::string>& name() const { return name_; }

 private:
  const PBMessageEnumValueDescription* description_;
  std::optional<std::string> name_;
};

class QVTx_PBEnumDescriptor : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBEnumDescriptor, platform::Object)
 public:
  // The caller keeps the result for the life of the process.
  static platform::Ref<QVTx_PBEnumDescriptor> allocDescriptorForName(const char* name,
                                                                    const PBMessageEnumValueDescription* values,
                                                                    std::size_t valueCount, PBEnumVerifier verifier,
                                                                    const std::uint8_t* extraTextFormatInfo = nullptr);
  // The enum descriptor of the generated class named `name` + "EnumDescriptor",
  // trying "QVTx_" + that first; nullptr when neither exists.
  static QVTx_PBEnumDescriptor* descriptorForName(const char* name);

  QVTx_PBEnumDescriptor(std::string name, std::vector<platform::Ref<QVTx_PBEnumValueDescriptor>> values,
                        PBEnumVerifier verifier);

  const std::string& name() const { return name_; }
  const std::vector<platform::Ref<QVTx_PBEnumValueDescriptor>>& values() const { return values_; }
  PBEnumVerifier enumVerifier() const { return enumVerifier_; }
  const std::uint8_t* extraTextFormatInfo() const { return extraTextFormatInfo_; }

  QVTx_PBEnumValueDescriptor* enumValueWithNumber(std::int32_t number) const;
  QVTx_PBEnumValueDescriptor* enumValueWithName(std::string_view fullName) const;
  std::optional<std::string> textFormatNameForEnumValue(std::int32_t number) const;
  std::optional<std::string> textFormatNameForValue(std::int32_t number) const {
    return textFormatNameForEnumValue(number);
  }

 private:
  std::string name_;
  std::vector<platform::Ref<QVTx_PBEnumValueDescriptor>> values_;
  PBEnumVerifier enumVerifier_;
  const std::uint8_t* extraTextFormatInfo_ = nullptr;
};

// Base of every generated enum descriptor class ("<Enum>EnumDescriptor"). A
// generated subclass hides enumDescriptor() with its own and registers it as
// the class method "enumDescriptor" of its class, which is how
// descriptorForName() finds it.
class QVTx_PBGeneratedEnumDescriptor : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBGeneratedEnumDescriptor, platform::Object)
 public:
  // One shared empty descriptor (no name, no values, no verifier).
  static QVTx_PBEnumDescriptor* enumDescriptor();
  // Registers `function` as the class method "enumDescriptor" of `cls`.
  static bool registerEnumDescriptorClass(const platform::ClassInfo* cls, QVTx_PBEnumDescriptor* (*function)());
};

class QVTx_PBExtensionRange : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBExtensionRange, platform::Object)
 public:
  explicit QVTx_PBExtensionRange(const PBMessageExtensionRangeDescription* description) : description_(description) {}
  std::uint32_t start() const { return description_->start; }
  std::uint32_t end() const { return description_->end; }

 private:
  const PBMessageExtensionRangeDescription* description_;
};

class QVTx_PBFieldDescriptor : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBFieldDescriptor, platform::Object)
 public:
  QVTx_PBFieldDescriptor(const PBMessageFieldDescription* description, const platform::ClassInfo* rootClass);
  ~QVTx_PBFieldDescriptor() override;

  const PBMessageFieldDescription* fieldDescription() const { return description_; }
  std::string name() const { return description_->name; }
  const char* nameC() const { return description_->name; }
  std::uint32_t number() const { return description_->number; }
  std::int32_t type() const { return description_->type; }
  std::uint32_t hasIndex() const { return description_->hasIndex; }
  std::uint64_t offset() const { return description_->offset; }
  std::uint32_t flags() const { return description_->flags; }
  std::uint32_t tag() const;
  bool isRequired() const { return description_->flags & PBFieldFlagRequired; }
  bool isOptional() const { return description_->flags & PBFieldFlagOptional; }
  bool isRepeated() const { return description_->flags & PBFieldFlagRepeated; }
  bool isPackable() const { return description_->flags & PBFieldFlagPacked; }
  bool isMessage() const { return QVTx_PBTypeIsMessage(description_->type); }
  bool hasDefaultValue() const { return description_->flags & PBFieldFlagHasDefaultValue; }

  // The field's default: raw bits for scalars (0 without a default), the
  // default string or byte buffer object (the shared empty ones without a
  // default). Raises "NSInternalInconsistencyException" for a message field.
  PBGenericValue defaultValue() const;
  // The default string and byte buffer as objects (never null).
  PBStringObject* defaultString() const;
  PBDataObject* defaultData() const;

  const std::string& getSel() const { return getSel_; }
  const std::string& setSel() const { return setSel_; }
  const std::string& hasSel() const { return hasSel_; }
  const std::string& setHasSel() const { return setHasSel_; }

  // The serialized field-options blob (length-prefixed), or null.
  const std::uint8_t* fieldOptionsBlob() const { return description_->options; }
  // The blob parsed once, when the descriptor is made; null without a blob
  // or when it does not parse.
  QVTx_PBFieldOptions* fieldOptions() const { return fieldOptions_; }
  // The message class of a Message or Group field, or nullptr.
  const QVTx_PBMessageClass* msgClass() const { return msgClass_; }
  // The enum descriptor of a named Enum field, or nullptr.
  QVTx_PBEnumDescriptor* enumDescriptor() const { return enumDescriptor_; }
  bool isValidEnumValue(std::int32_t value) const;
  std::optional<std::string> textFormatName() const;

  // Attaches the message's text-format name blob (descriptor construction).
  void setTextFormatInfo(const std::uint8_t* blob) { textFormatInfo_ = blob; }

 private:
  const PBMessageFieldDescription* description_;
  std::string getSel_, setSel_, hasSel_, setHasSel_;
  PBGenericValue defaultValue_{0};  // for String and Data a retained object
  const QVTx_PBMessageClass* msgClass_ = nullptr;
  QVTx_PBEnumDescriptor* enumDescriptor_ = nullptr;  // retained
  QVTx_PBFieldOptions* fieldOptions_ = nullptr;      // retained
  PBEnumVerifier enumVerifier_ = nullptr;
  const std::uint8_t* textFormatInfo_ = nullptr;
};

// An object slot of a message's storage, for the walks that release them.
struct PBObjectSlot {
  enum Kind : std::uint8_t { Leaf, Message, Array };  // string or bytes; singular message or group; repeated
  std::uint64_t offset;
  Kind kind;
};

// A singular message or group field's slot, for finding the field that
// holds a given sub-message.
struct PBMessageSlot {
  std::uint64_t offset;
  const QVTx_PBFieldDescriptor* field;
};

// One field as the wire paths see it: what parsing, sizing and writing read
// of a field, packed into one table row per field so that those loops touch
// one contiguous table instead of each field's descriptor and record.
struct PBWireField {
  std::uint32_t tag;       // the tag of the encoding the field declares
  std::uint32_t otherTag;  // a repeated scalar's other encoding (readers take both), else 0
  std::uint32_t number;
  std::uint32_t hasIndex;
  std::uint64_t offset;
  std::int32_t type;  // PBFieldType
  bool repeated;
  bool packed;
  const QVTx_PBFieldDescriptor* field;
  const QVTx_PBMessageClass* msgClass;  // Message and Group fields
};

// The record's values, for the per-field hot paths.
inline std::uint32_t QVTx_PBFieldNumber(const QVTx_PBFieldDescriptor* field) { return field->number(); }
inline std::int32_t QVTx_PBFieldType(const QVTx_PBFieldDescriptor* field) { return field->type(); }
inline std::uint32_t QVTx_PBFieldHasIndex(const QVTx_PBFieldDescriptor* field) { return field->hasIndex(); }
inline std::uint32_t QVTx_PBFieldTag(const QVTx_PBFieldDescriptor* field) { return field->tag(); }

class QVTx_PBDescriptor : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBDescriptor, platform::Object)
 public:
  // The caller keeps the result for the life of the process.
  static platform::Ref<QVTx_PBDescriptor> allocDescriptorForClass(
      const QVTx_PBMessageClass* messageClass, const platform::ClassInfo* rootClass,
      const PBMessageFieldDescription* fields, std::size_t fieldCount, const char* const* enums, std::size_t enumCount,
      const PBMessageExtensionRangeDescription* ranges, std::size_t rangeCount, std::uint64_t storageSize,
      bool wireFormat, const std::uint8_t* extraTextFormatInfo = nullptr);

  QVTx_PBDescriptor(const QVTx_PBMessageClass* messageClass,
                    std::vector<platform::Ref<QVTx_PBFieldDescriptor>> fields,
                    std::vector<platform::Ref<QVTx_PBEnumDescriptor>> enums,
                    std::vector<platform::Ref<QVTx_PBExtensionRange>> extensionRanges, std::uint64_t storageSize,
                    bool wireFormat);
  ~QVTx_PBDescriptor() override;

  // The message class's name.
  const std::string& name() const;
  const QVTx_PBMessageClass* messageClass() const { return messageClass_; }
  // In record order; the raw pointers live as long as the descriptor.
  const std::vector<platform::Ref<QVTx_PBFieldDescriptor>>& fields() const { return fields_; }
  const std::vector<platform::Ref<QVTx_PBEnumDescriptor>>& enums() const { return enums_; }
  const std::vector<platform::Ref<QVTx_PBExtensionRange>>& extensionRanges() const { return extensionRanges_; }
  // No message declares extensions inside its own descriptor.
  const std::vector<platform::Ref<platform::Object>>& extensions() const { return extensions_; }
  std::uint64_t storageSize() const { return storageSize_; }
  bool isWireFormat() const { return wireFormat_; }
  // The slots that hold references, in field order.
  const std::vector<PBObjectSlot>& objectSlots() const { return objectSlots_; }
  // The singular message and group fields' slots, in field order.
  const std::vector<PBMessageSlot>& messageSlots() const { return messageSlots_; }
  // No field's has-bit is bit 31 of the first has-bit word (at most 31
  // fields), so messages keep their parent bit there (generated_message.h).
  bool parentBitFree() const { return parentBitFree_; }
  // Fills a new or cleared storage block: zeros, then the default of every
  // singular scalar whose default is not 0. An unset scalar's slot always
  // holds its default (clearing a field puts it back), so generated getters
  // read the slot without testing the has-bit.
  void initializeStorage(std::uint8_t* storage) const {
    std::memset(storage, 0, storageSize_);
    for (const ScalarDefault& d : scalarDefaults_) std::memcpy(storage + d.offset, d.bytes, d.width);
  }

  QVTx_PBFieldDescriptor* fieldWithNumber(std::uint32_t number) const;
  // One row per field, in field order (ascending number).
  const std::vector<PBWireField>& wireFields() const { return wireFields_; }
  // The row of the field with that number, or null.
  const PBWireField* wireFieldWithNumber(std::uint32_t number) const {
    if (number < wireIndexByNumber_.size()) {
      const std::uint16_t i = wireIndexByNumber_[number];
      return i ? &wireFields_[i - 1] : nullptr;
    }
    return wireIndexByNumber_.empty() && !wireFields_.empty() ? searchWireField(number) : nullptr;
  }
  QVTx_PBFieldDescriptor* fieldWithName(std::string_view getterName) const;
  QVTx_PBEnumDescriptor* enumWithName(std::string_view name) const;
  platform::Object* extensionWithNumber(std::uint32_t) const { return nullptr; }
  platform::Object* extensionWithName(std::string_view) const { return nullptr; }

  // The by-name accessor table of the class (field_accessors.h), built once
  // on first use.
  const PBAccessorTable& accessorTable() const;

 private:
  const QVTx_PBMessageClass* messageClass_;
  std::vector<platform::Ref<QVTx_PBFieldDescriptor>> fields_;
  std::vector<platform::Ref<QVTx_PBEnumDescriptor>> enums_;
  std::vector<platform::Ref<platform::Object>> extensions_;
  std::vector<platform::Ref<QVTx_PBExtensionRange>> extensionRanges_;
  std::vector<PBObjectSlot> objectSlots_;
  std::vector<PBMessageSlot> messageSlots_;
  // The slot's bytes of a default, as a setter would store them.
  struct ScalarDefault {
    std::uint64_t offset;
    std::uint8_t bytes[8];
    std::uint32_t width;
  };
  std::vector<ScalarDefault> scalarDefaults_;
  std::vector<PBWireField> wireFields_;
  // Row index + 1 by field number, when the numbers are dense enough for a
  // direct table; empty otherwise (then a binary search).
  std::vector<std::uint16_t> wireIndexByNumber_;
  const PBWireField* searchWireField(std::uint32_t number) const;
  std::uint64_t storageSize_;
  bool wireFormat_;
  bool parentBitFree_ = false;
  mutable std::atomic<const PBAccessorTable*> accessorTable_{nullptr};
  friend class PBAccessorTable;
};

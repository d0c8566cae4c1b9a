#pragma once

// Extensions: fields numbered inside another message's extension range and
// defined by a different schema file, and the registries a parse consults to
// recognise them.
//
// Each schema file's root describes its extensions in a static table of
// PBExtensionDescription records; its generated extensionRegistry() turns
// them into QVTx_PBExtensionField objects (kept for the process), files them
// in a registry together with the registries of the roots it lists, and
// registers each one by its singleton name ("<Root>_<accessor>"), which is
// how QVTx_PBRootObject::extensionNamed() and the root's generated accessor
// class functions reach them.
//
//   auto* registry = QVTx_HXRCClientVectorTileExtensionsRoot::extensionRegistry();
//   auto op = QVTx_HXRCLabelRenderOp::parseFromData(bytes, registry);
//   platform::Value ad = op->getExtension(QVTx_HXRCClientVectorTileExtensionsRoot::adMetadata());
//
// Values travel as platform::Value: integers (UInt64 above INT64_MAX as its
// bit pattern), doubles (Float and Double), bools, std::string, Bytes, a
// message object, or for a repeated extension an Array of those.
//
// Threading: extension fields are immutable. Registries are filled once
// (the roots build theirs at load time) and only read afterwards: look-ups
// never change a registry, so concurrent parses may share one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/class_info.h"
#include "platform/ref.h"
#include "platform/value.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/root_object.h"

class QVTx_PBCodedInputStream;
class QVTx_PBCodedOutputStream;
class QVTx_PBGeneratedMessage;
class QVTx_PBExtensionRegistry;

inline constexpr std::uint32_t PBExtensionOptionRepeated = 0x4;
inline constexpr std::uint32_t PBExtensionOptionPacked = 0x8;
inline constexpr std::uint32_t PBExtensionOptionSetWireFormat = 0x10;

// One static extension record, as the generator lays it out.
struct PBExtensionDescription {
  const char* singletonName;        // "<Root>_<accessor>"
  std::int32_t type;                // PBFieldType
  const char* extendedClass;        // the class name of the extended message
  std::int32_t fieldNumber;
  PBFieldDefault defaultValue;      // as in field records; 0 for messages
  const char* messageOrGroupClass;  // Message and Group extensions, else null
  std::uint32_t options;            // PBExtensionOption*
  const char* enumName;             // Enum extensions, else null
};

class QVTx_PBExtensionDescriptor : public QVTx_PBRootObject {
  PLATFORM_OBJECT(QVTx_PBExtensionDescriptor, QVTx_PBRootObject)
 public:
  explicit QVTx_PBExtensionDescriptor(const PBExtensionDescription* description) : description_(description) {}

  const PBExtensionDescription* extensionDescription() const { return description_; }
  std::string singletonName() const { return description_->singletonName; }
  const char* singletonNameC() const { return description_->singletonName; }
  std::int32_t fieldNumber() const { return description_->fieldNumber; }
  std::int32_t type() const { return description_->type; }
  bool isRepeated() const { return description_->options & PBExtensionOptionRepeated; }
  bool isPackable() const { return description_->options & PBExtensionOptionPacked; }
  bool isMessage() const { return QVTx_PBTypeIsMessage(description_->type); }
  // Null when the class is not (yet) registered.
  const QVTx_PBMessageClass* msgClass() const;
  QVTx_PBEnumDescriptor* enumDescriptor() const;

 private:
  const PBExtensionDescription* description_;
};

class QVTx_PBExtensionField : public QVTx_PBRootObject {
  PLATFORM_OBJECT(QVTx_PBExtensionField, QVTx_PBRootObject)
 public:
  static platform::Ref<QVTx_PBExtensionField> initWithDescription(const PBExtensionDescription* description);

  QVTx_PBExtensionDescriptor* descriptor() const { return descriptor_.get(); }
  // The extended class's descriptor; null while that class is unknown.
  QVTx_PBDescriptor* containingType() const;
  const QVTx_PBMessageClass* containingMessageClass() const;
  const char* containingClassName() const { return descriptor_->extensionDescription()->extendedClass; }
  std::string singletonName() const { return descriptor_->singletonName(); }
  std::int32_t fieldNumber() const { return descriptor_->fieldNumber(); }
  bool isRepeated() const { return descriptor_->isRepeated(); }
  std::int32_t type() const { return descriptor_->type(); }
  // 2 when packed, else the type's wire type.
  std::uint32_t wireType() const;
  std::string description() const override;
  // -1, 0 or 1 by ascending field number.
  int compareByFieldNumber(const QVTx_PBExtensionField* other) const;

  // Repeated: null (no record carries a repeated default). Scalars: their
  // default (0 without one); String and Data: the default text or bytes;
  // messages raise NSInternalInconsistencyException.
  platform::Value defaultValue() const;

  void writeValue(const platform::Value& value, QVTx_PBCodedOutputStream* output) const;
  std::size_t computeSerializedSizeIncludingTag(const platform::Value& value) const;
  // One value without its tag.
  std::size_t computeSerializedSizeNoTag(const platform::Value& value) const;

  // Reads the value (or packed run) after the tag into `message`.
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry,
                                 QVTx_PBGeneratedMessage* message) const;
  platform::Value readSingleValue(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry,
                                  const platform::Value& existing) const;

 private:
  explicit QVTx_PBExtensionField(const PBExtensionDescription* description);
  void writeSingle(const platform::Value& value, QVTx_PBCodedOutputStream* output) const;
  void writeSingleNoTag(const platform::Value& value, QVTx_PBCodedOutputStream* output) const;
  std::size_t sizeSingle(const platform::Value& value) const;

  platform::Ref<QVTx_PBExtensionDescriptor> descriptor_;
  mutable std::atomic<QVTx_PBDescriptor*> containingType_{nullptr};
};

class QVTx_PBExtensionRegistry : public QVTx_PBRootObject {
  PLATFORM_OBJECT(QVTx_PBExtensionRegistry, QVTx_PBRootObject)
 public:
  using NumberMap = std::map<std::int32_t, platform::Ref<QVTx_PBExtensionField>>;

  static platform::Ref<QVTx_PBExtensionRegistry> make();

  // Filed under its extended class and number, replacing one of that number.
  void addExtension(QVTx_PBExtensionField* extension);
  void addExtensions(const QVTx_PBExtensionRegistry* other);
  QVTx_PBExtensionField* getExtension(const QVTx_PBDescriptor* containingType, std::int32_t fieldNumber) const;
  QVTx_PBExtensionField* extensionForDescriptor(const QVTx_PBDescriptor* containingType,
                                                std::int32_t fieldNumber) const {
    return getExtension(containingType, fieldNumber);
  }
  NumberMap& extensionMapForContainingType(const QVTx_PBDescriptor* containingType);
  // Every extension held, by extended class name.
  const std::unordered_map<std::string, NumberMap>& classMap() const { return classMap_; }

 private:
  QVTx_PBExtensionRegistry() = default;
  // Keyed by the extended class's name rather than its descriptor, so that
  // registries built during static initialisation need no descriptor yet.
  std::unordered_map<std::string, NumberMap> classMap_;
};

// The process-wide dictionary of extensions by singleton name.
namespace pb_extensions {
// Bob Jenkins' one-at-a-time hash of the name, bytes taken as signed.
std::uint32_t singletonNameHash(const char* name);
void globallyRegisterExtension(QVTx_PBExtensionField* extension);
// The extension registered as "<rootClassName>_<name>", or null.
QVTx_PBExtensionField* extensionNamed(const std::string& rootClassName, const std::string& name);
// What each generated root's extensionRegistry() makes once: a registry of
// the file's records (each also registered by its singleton name), then the
// registries of the roots the file lists, in order (null ones skipped).
QVTx_PBExtensionRegistry* buildRootRegistry(const PBExtensionDescription* records, std::size_t count,
                                            std::initializer_list<QVTx_PBExtensionRegistry*> listed);
// Every extension registered so far (the roots register theirs at load).
std::vector<platform::Ref<QVTx_PBExtensionField>> allRegisteredExtensions();
}  // namespace pb_extensions

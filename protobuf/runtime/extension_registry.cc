#include "protobuf/runtime/extension_registry.h"

#include <cstring>

#include "platform/exception.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/generated_message.h"

PLATFORM_DEFINE_CLASS(QVTx_PBExtensionDescriptor, QVTx_PBRootObject)
PLATFORM_DEFINE_CLASS(QVTx_PBExtensionField, QVTx_PBRootObject)
PLATFORM_DEFINE_CLASS(QVTx_PBExtensionRegistry, QVTx_PBRootObject)

namespace {

using platform::Value;
using Message = QVTx_PBGeneratedMessage;

std::int64_t asInteger(const Value& v) { return v.integerValue().value_or(0); }
double asDouble(const Value& v) { return v.doubleValue().value_or(0); }
bool asBool(const Value& v) { return v.boolValue().value_or(false); }
const std::string& asString(const Value& v) {
  static const std::string empty;
  const std::string* s = v.string();
  return s ? *s : empty;
}
platform::Bytes asBytes(const Value& v) {
  const platform::Bytes* b = v.data();
  return b ? *b : platform::Bytes();
}
Message* asMessage(const Value& v) { return dynamic_cast<Message*>(v.object().get()); }

std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

const Value::Array& asArray(const Value& v) {
  static const Value::Array empty;
  const Value::Array* a = v.array();
  return a ? *a : empty;
}

struct SingletonNameHash {
  std::size_t operator()(const char* name) const { return pb_extensions::singletonNameHash(name); }
};
struct SingletonNameEqual {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

struct Singletons {
  platform::Mutex mutex;
  // Keys are the records' static strings, never copied.
  std::unordered_map<const char*, platform::Ref<QVTx_PBExtensionField>, SingletonNameHash, SingletonNameEqual> byName
      PLATFORM_GUARDED_BY(mutex);
};
Singletons& singletons() {
  static Singletons* s = new Singletons();  // lives for the process
  return *s;
}

}  // namespace

// ---------------------------------------------------------------- descriptor

const QVTx_PBMessageClass* QVTx_PBExtensionDescriptor::msgClass() const {
  const char* name = description_->messageOrGroupClass;
  return name ? QVTx_PBMessageClass::forName(name) : nullptr;
}

QVTx_PBEnumDescriptor* QVTx_PBExtensionDescriptor::enumDescriptor() const {
  if (description_->type != PBFieldTypeEnum || !description_->enumName) return nullptr;
  return QVTx_PBEnumDescriptor::descriptorForName(description_->enumName);
}

// ---------------------------------------------------------------- field

QVTx_PBExtensionField::QVTx_PBExtensionField(const PBExtensionDescription* description)
    : descriptor_(platform::Ref<QVTx_PBExtensionDescriptor>(new QVTx_PBExtensionDescriptor(description))) {}

platform::Ref<QVTx_PBExtensionField> QVTx_PBExtensionField::initWithDescription(const PBExtensionDescription* d) {
  return platform::Ref<QVTx_PBExtensionField>(new QVTx_PBExtensionField(d));
}

QVTx_PBDescriptor* QVTx_PBExtensionField::containingType() const {
  QVTx_PBDescriptor* d = containingType_.load(std::memory_order_acquire);
  if (d) return d;
  const QVTx_PBMessageClass* cls = containingMessageClass();
  if (!cls) return nullptr;
  d = cls->descriptor();
  containingType_.store(d, std::memory_order_release);
  return d;
}

const QVTx_PBMessageClass* QVTx_PBExtensionField::containingMessageClass() const {
  return QVTx_PBMessageClass::forName(containingClassName());
}

std::uint32_t QVTx_PBExtensionField::wireType() const {
  return QVTx_PBWireFormatForType(type(), descriptor_->isPackable());
}

std::string QVTx_PBExtensionField::description() const {
  QVTx_PBDescriptor* containing = containingType();
  return platform::stringWithFormat("<%s %p> FieldNumber:%d ContainingType:%s", className().c_str(),
                                    static_cast<const void*>(this), fieldNumber(),
                                    containing ? containing->description().c_str() : "(null)");
}

int QVTx_PBExtensionField::compareByFieldNumber(const QVTx_PBExtensionField* other) const {
  const std::int32_t a = fieldNumber(), b = other->fieldNumber();
  return a < b ? -1 : (a > b ? 1 : 0);
}

Value QVTx_PBExtensionField::defaultValue() const {
  const PBExtensionDescription* d = descriptor_->extensionDescription();
  if (isRepeated()) return Value();
  const std::uint64_t bits = d->defaultValue.bits;
  switch (d->type) {
    case PBFieldTypeBool:
      return Value(bits != 0);
    case PBFieldTypeFixed32:
    case PBFieldTypeUInt32:
      return Value(static_cast<std::uint32_t>(bits));
    case PBFieldTypeSFixed32:
    case PBFieldTypeInt32:
    case PBFieldTypeSInt32:
    case PBFieldTypeEnum:
      return Value(static_cast<std::int32_t>(bits));
    case PBFieldTypeFloat:
      return Value(static_cast<double>(pb_detail::scalarDefault<float>(bits)));
    case PBFieldTypeDouble:
      return Value(pb_detail::scalarDefault<double>(bits));
    case PBFieldTypeString:
      return d->defaultValue.string ? Value(d->defaultValue.string) : Value();
    case PBFieldTypeData:
      if (!d->defaultValue.data) return Value();
      return Value(platform::Bytes(d->defaultValue.data + 4, readBigEndian32(d->defaultValue.data)));
    case PBFieldTypeMessage:
    case PBFieldTypeGroup:
      throw platform::Exception(platform::kInternalInconsistencyException,
                                "-defaultValue called for a message extension");
    default:
      return Value(static_cast<std::int64_t>(bits));
  }
}

void QVTx_PBExtensionField::writeSingle(const Value& v, QVTx_PBCodedOutputStream* out) const {
  const std::int32_t n = fieldNumber();
  switch (type()) {
    case PBFieldTypeBool: return out->writeBool(n, asBool(v));
    case PBFieldTypeFixed32: return out->writeFixed32(n, static_cast<std::uint32_t>(asInteger(v)));
    case PBFieldTypeSFixed32: return out->writeSFixed32(n, static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeFloat: return out->writeFloat(n, static_cast<float>(asDouble(v)));
    case PBFieldTypeFixed64: return out->writeFixed64(n, static_cast<std::uint64_t>(asInteger(v)));
    case PBFieldTypeSFixed64: return out->writeSFixed64(n, asInteger(v));
    case PBFieldTypeDouble: return out->writeDouble(n, asDouble(v));
    case PBFieldTypeInt32: return out->writeInt32(n, static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeInt64: return out->writeInt64(n, asInteger(v));
    case PBFieldTypeSInt32: return out->writeSInt32(n, static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeSInt64: return out->writeSInt64(n, asInteger(v));
    case PBFieldTypeUInt32: return out->writeUInt32(n, static_cast<std::uint32_t>(asInteger(v)));
    case PBFieldTypeUInt64: return out->writeUInt64(n, static_cast<std::uint64_t>(asInteger(v)));
    case PBFieldTypeEnum: return out->writeEnum(n, static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeData: return out->writeData(n, asBytes(v));
    case PBFieldTypeString: return out->writeString(n, asString(v));
    case PBFieldTypeGroup: return out->writeGroup(n, asMessage(v));
    case PBFieldTypeMessage:
      if (descriptor_->extensionDescription()->options & PBExtensionOptionSetWireFormat) {
        return out->writeMessageSetExtension(n, asMessage(v));
      }
      return out->writeMessage(n, asMessage(v));
    default: return;
  }
}

void QVTx_PBExtensionField::writeSingleNoTag(const Value& v, QVTx_PBCodedOutputStream* out) const {
  switch (type()) {
    case PBFieldTypeBool: return out->writeBoolNoTag(asBool(v));
    case PBFieldTypeFixed32: return out->writeFixed32NoTag(static_cast<std::uint32_t>(asInteger(v)));
    case PBFieldTypeSFixed32: return out->writeSFixed32NoTag(static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeFloat: return out->writeFloatNoTag(static_cast<float>(asDouble(v)));
    case PBFieldTypeFixed64: return out->writeFixed64NoTag(static_cast<std::uint64_t>(asInteger(v)));
    case PBFieldTypeSFixed64: return out->writeSFixed64NoTag(asInteger(v));
    case PBFieldTypeDouble: return out->writeDoubleNoTag(asDouble(v));
    case PBFieldTypeInt32: return out->writeInt32NoTag(static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeInt64: return out->writeInt64NoTag(asInteger(v));
    case PBFieldTypeSInt32: return out->writeSInt32NoTag(static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeSInt64: return out->writeSInt64NoTag(asInteger(v));
    case PBFieldTypeUInt32: return out->writeUInt32NoTag(static_cast<std::uint32_t>(asInteger(v)));
    case PBFieldTypeUInt64: return out->writeUInt64NoTag(static_cast<std::uint64_t>(asInteger(v)));
    case PBFieldTypeEnum: return out->writeEnumNoTag(static_cast<std::int32_t>(asInteger(v)));
    default: return;  // packed runs hold scalars only
  }
}

std::size_t QVTx_PBExtensionField::computeSerializedSizeNoTag(const Value& v) const {
  switch (type()) {
    case PBFieldTypeBool: return 1;
    case PBFieldTypeFixed32:
    case PBFieldTypeSFixed32:
    case PBFieldTypeFloat: return 4;
    case PBFieldTypeFixed64:
    case PBFieldTypeSFixed64:
    case PBFieldTypeDouble: return 8;
    case PBFieldTypeInt32: return QVTx_PBComputeInt32SizeNoTag(static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeInt64: return QVTx_PBComputeInt64SizeNoTag(asInteger(v));
    case PBFieldTypeSInt32: return QVTx_PBComputeSInt32SizeNoTag(static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeSInt64: return QVTx_PBComputeSInt64SizeNoTag(asInteger(v));
    case PBFieldTypeUInt32: return QVTx_PBComputeUInt32SizeNoTag(static_cast<std::uint32_t>(asInteger(v)));
    case PBFieldTypeUInt64: return QVTx_PBComputeUInt64SizeNoTag(static_cast<std::uint64_t>(asInteger(v)));
    case PBFieldTypeEnum: return QVTx_PBComputeEnumSizeNoTag(static_cast<std::int32_t>(asInteger(v)));
    case PBFieldTypeData: return QVTx_PBComputeDataSizeNoTag(asBytes(v));
    case PBFieldTypeString: return QVTx_PBComputeStringSizeNoTag(asString(v));
    case PBFieldTypeMessage: return QVTx_PBComputeMessageSizeNoTag(asMessage(v));
    case PBFieldTypeGroup: return QVTx_PBComputeGroupSizeNoTag(asMessage(v));
    default: return 0;
  }
}

std::size_t QVTx_PBExtensionField::sizeSingle(const Value& v) const {
  const std::int32_t n = fieldNumber();
  if (type() == PBFieldTypeGroup) return QVTx_PBComputeGroupSize(n, asMessage(v));
  if (type() == PBFieldTypeMessage &&
      (descriptor_->extensionDescription()->options & PBExtensionOptionSetWireFormat)) {
    return QVTx_PBComputeMessageSetExtensionSize(n, asMessage(v));
  }
  return QVTx_PBComputeTagSize(n) + computeSerializedSizeNoTag(v);
}

void QVTx_PBExtensionField::writeValue(const Value& value, QVTx_PBCodedOutputStream* out) const {
  if (!isRepeated()) return writeSingle(value, out);
  const Value::Array& values = asArray(value);
  if (descriptor_->isPackable()) {
    // The tag and length are written even for no values.
    std::size_t payload = 0;
    for (const Value& v : values) payload += computeSerializedSizeNoTag(v);
    out->writeTag(fieldNumber(), PBWireFormatLengthDelimited);
    out->writeRawVarintSizeTAs32(payload);
    for (const Value& v : values) writeSingleNoTag(v, out);
    return;
  }
  for (const Value& v : values) writeSingle(v, out);
}

std::size_t QVTx_PBExtensionField::computeSerializedSizeIncludingTag(const Value& value) const {
  if (!isRepeated()) return sizeSingle(value);
  const Value::Array& values = asArray(value);
  std::size_t total = 0;
  if (descriptor_->isPackable()) {
    for (const Value& v : values) total += computeSerializedSizeNoTag(v);
    return QVTx_PBComputeTagSize(fieldNumber()) + total + QVTx_PBComputeSizeTSizeAsInt32NoTag(total);
  }
  for (const Value& v : values) total += sizeSingle(v);
  return total;
}

Value QVTx_PBExtensionField::readSingleValue(QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry,
                                             const Value& existing) const {
  switch (type()) {
    case PBFieldTypeBool: return Value(in->readBool());
    case PBFieldTypeFixed32: return Value(in->readFixed32());
    case PBFieldTypeSFixed32: return Value(in->readSFixed32());
    case PBFieldTypeFloat: return Value(static_cast<double>(in->readFloat()));
    case PBFieldTypeFixed64: return Value(static_cast<std::int64_t>(in->readFixed64()));
    case PBFieldTypeSFixed64: return Value(in->readSFixed64());
    case PBFieldTypeDouble: return Value(in->readDouble());
    case PBFieldTypeInt32: return Value(in->readInt32());
    case PBFieldTypeInt64: return Value(in->readInt64());
    case PBFieldTypeSInt32: return Value(in->readSInt32());
    case PBFieldTypeSInt64: return Value(in->readSInt64());
    case PBFieldTypeUInt32: return Value(in->readUInt32());
    case PBFieldTypeUInt64: return Value(static_cast<std::int64_t>(in->readUInt64()));
    case PBFieldTypeEnum: return Value(in->readEnum());
    case PBFieldTypeData: return Value(in->readData());
    case PBFieldTypeString: return Value(in->readString());
    case PBFieldTypeMessage:
    case PBFieldTypeGroup: {
      const QVTx_PBMessageClass* cls = descriptor_->msgClass();
      if (!cls) {
        throw platform::Exception(platform::kInternalInconsistencyException,
                                  "Unresolved message class of extension " + singletonName());
      }
      platform::Ref<Message> value;
      if (Message* old = asMessage(existing)) value = old->copyMessage();
      else value = platform::Ref<Message>::adopt(cls->allocMessage());
      // A message-set extension met outside a message-set item is an
      // ordinary length-prefixed message on the wire.
      if (type() == PBFieldTypeGroup) in->readGroup(fieldNumber(), value.get(), registry);
      else in->readMessage(value.get(), registry);
      return Value(std::move(value));
    }
    default: return Value();
  }
}

void QVTx_PBExtensionField::mergeFromCodedInputStream(QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry,
                                                      Message* message) const {
  if (descriptor_->isPackable()) {
    const std::uint64_t oldLimit = in->pushLimit(in->readLength());
    while (in->bytesUntilLimit() != 0) message->addExtension(this, readSingleValue(in, registry, Value()));
    in->popLimit(oldLimit);
    return;
  }
  Value existing = (!isRepeated() && descriptor_->isMessage()) ? message->getExistingExtension(this) : Value();
  Value value = readSingleValue(in, registry, existing);
  if (isRepeated()) message->addExtension(this, std::move(value));
  else message->setExtension(this, std::move(value));
}

// ---------------------------------------------------------------- registry

platform::Ref<QVTx_PBExtensionRegistry> QVTx_PBExtensionRegistry::make() {
  return platform::Ref<QVTx_PBExtensionRegistry>(new QVTx_PBExtensionRegistry());
}

void QVTx_PBExtensionRegistry::addExtension(QVTx_PBExtensionField* extension) {
  if (!extension) return;
  classMap_[extension->containingClassName()][extension->fieldNumber()] = extension;
}

void QVTx_PBExtensionRegistry::addExtensions(const QVTx_PBExtensionRegistry* other) {
  if (!other || other == this) return;
  for (const auto& [name, numbers] : other->classMap_) {
    NumberMap& mine = classMap_[name];
    for (const auto& [number, extension] : numbers) mine[number] = extension;
  }
}

QVTx_PBExtensionField* QVTx_PBExtensionRegistry::getExtension(const QVTx_PBDescriptor* containingType,
                                                              std::int32_t fieldNumber) const {
  if (!containingType) return nullptr;
  auto it = classMap_.find(containingType->name());
  if (it == classMap_.end()) return nullptr;
  auto e = it->second.find(fieldNumber);
  return e == it->second.end() ? nullptr : e->second.get();
}

QVTx_PBExtensionRegistry::NumberMap& QVTx_PBExtensionRegistry::extensionMapForContainingType(
    const QVTx_PBDescriptor* containingType) {
  return classMap_[containingType->name()];
}

// ---------------------------------------------------------------- singletons

std::uint32_t pb_extensions::singletonNameHash(const char* name) {
  std::uint32_t h = 0;
  for (const char* p = name; *p; ++p) {
    h += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    h *= 1025;
    h ^= h >> 6;
  }
  if (!*name) return 0;
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  return h;
}

void pb_extensions::globallyRegisterExtension(QVTx_PBExtensionField* extension) {
  Singletons& s = singletons();
  platform::MutexLock lock(s.mutex);
  s.byName[extension->descriptor()->singletonNameC()] = extension;
}

QVTx_PBExtensionField* pb_extensions::extensionNamed(const std::string& rootClassName, const std::string& name) {
  const std::string key = rootClassName + "_" + name;
  Singletons& s = singletons();
  platform::MutexLock lock(s.mutex);
  auto it = s.byName.find(key.c_str());
  return it == s.byName.end() ? nullptr : it->second.get();
}

std::vector<platform::Ref<QVTx_PBExtensionField>> pb_extensions::allRegisteredExtensions() {
  Singletons& s = singletons();
  platform::MutexLock lock(s.mutex);
  std::vector<platform::Ref<QVTx_PBExtensionField>> out;
  for (const auto& entry : s.byName) out.push_back(entry.second);
  return out;
}

QVTx_PBExtensionRegistry* pb_extensions::buildRootRegistry(const PBExtensionDescription* records, std::size_t count,
                                                           std::initializer_list<QVTx_PBExtensionRegistry*> listed) {
  QVTx_PBExtensionRegistry* registry = QVTx_PBExtensionRegistry::make().leak();  // kept for the process
  for (std::size_t i = 0; i < count; ++i) {
    platform::Ref<QVTx_PBExtensionField> extension = QVTx_PBExtensionField::initWithDescription(&records[i]);
    registry->addExtension(extension.get());
    globallyRegisterExtension(extension.get());
  }
  for (QVTx_PBExtensionRegistry* other : listed) registry->addExtensions(other);
  return registry;
}

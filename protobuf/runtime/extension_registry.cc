/*
 * Turns static extension records into live field objects that can read, write and measure
 * extension values, and keeps the tables in which those objects are found. A parse asks a registry
 * for the extension of a class and number, then hands the stream to that field, which decodes a
 * value and stores it in the message. Serialization runs the other way: a size pass and a write
 * pass choose the wire layout from the same record, and the two must agree to the byte. Besides
 * the registries there is one process-wide, mutex-guarded table of fields by singleton name,
 * filled as each root's registry is built.
 */
#include "protobuf/runtime/extension_registry.h"

#include <cstring>

#include "platform/exception.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/generated_message.h"

PLATFORM_DEFINE_CLASS(QVTx_PBExtensionDescriptor, QVTx_PBRootObject)
PLATFORM_DEFINE_CLASS(QVTx_PBExtensionField, QVTx_PBRootObject)
PLATFORM_DEFINE_CLASS(QVTx_PBExtensionRegistry, QVTx_PBRootObject)

namespace {

using platform::Value;
using Message = QVTx_PBGeneratedMessage;

// A value that holds no string reads as empty text. The fallback is static because a reference to
// it is returned.
const std::string& asString(const Value& v) {
  static const std::string empty;
  const std::string* s = v.string();
  return s ? *s : empty;
}
// Returns by value, so the fallback can be a temporary here, unlike in asString.
platform::Bytes asBytes(const Value& v) {
  const platform::Bytes* b = v.data();
  return b ? *b : platform::Bytes();
}
// Gives null for a value that holds no object or an object of another kind. The pointer is
// borrowed, so the Value must outlive its use.
Message* asMessage(const Value& v) { return dynamic_cast<Message*>(v.object().get()); }

// Each high byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by
// 24 would overflow an int. Bytes 0, 0, 1, 2 give 258.
std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// An unset repeated value becomes an empty array, so callers can loop without a null check.
const Value::Array& asArray(const Value& v) {
  static const Value::Array empty;
  const Value::Array* a = v.array();
  return a ? *a : empty;
}

// Hashes the text of the name. The standard hash for const char* would use the address, and a
// look-up with a freshly built key would then miss.
struct SingletonNameHash {
  std::size_t operator()(const char* name) const { return pb_extensions::singletonNameHash(name); }
};
// Compares text for the same reason, and must stay consistent with the hash: equal strings give
// equal hashes.
struct SingletonNameEqual {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

struct Singletons {
  platform::Mutex mutex;
  // Keys are the records' static strings, never copied.
  std::unordered_map<const char*, platform::Ref<QVTx_PBExtensionField>, SingletonNameHash, SingletonNameEqual> byName
      PLATFORM_GUARDED_BY(mutex);
};
// Created on first use, so fields can be registered during static initialization whatever the
// order of the files, and not destroyed, so look-ups at exit still work.
Singletons& singletons() {
  static Singletons* s = new Singletons();  // lives for the process
  return *s;
}

}  // namespace

// ---------------------------------------------------------------- descriptor

const QVTx_PBMessageClass* QVTx_PBExtensionDescriptor::msgClass() const {
  // Looked up anew on each call, so a class registered after this extension is found as soon as it
  // exists.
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

// The record is kept by pointer and not copied, so it must outlive the field.
platform::Ref<QVTx_PBExtensionField> QVTx_PBExtensionField::initWithDescription(const PBExtensionDescription* d) {
  return platform::Ref<QVTx_PBExtensionField>(new QVTx_PBExtensionField(d));
}

// Caches the descriptor without a lock. Threads that meet an empty cache may each do the look-up
// and store the result. The release store pairs with the acquire load, so a thread that sees the
// pointer also sees the descriptor's contents.
QVTx_PBDescriptor* QVTx_PBExtensionField::containingType() const {
  QVTx_PBDescriptor* d = containingType_.load(std::memory_order_acquire);
  if (d) return d;
  const QVTx_PBMessageClass* cls = containingMessageClass();
  // A failed look-up is not cached, so a later call can still succeed once the class is
  // registered.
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
  // The string returned by containing->description() is a temporary that lives until the end of
  // this full expression, which keeps its c_str() valid during formatting.
  return platform::stringWithFormat("<%s %p> FieldNumber:%d ContainingType:%s", className().c_str(),
                                    static_cast<const void*>(this), fieldNumber(),
                                    containing ? containing->description().c_str() : "(null)");
}

int QVTx_PBExtensionField::compareByFieldNumber(const QVTx_PBExtensionField* other) const {
  const std::int32_t a = fieldNumber(), b = other->fieldNumber();
  // Compares instead of subtracting, which could overflow for numbers far apart.
  return a < b ? -1 : (a > b ? 1 : 0);
}

Value QVTx_PBExtensionField::defaultValue() const {
  const PBExtensionDescription* d = descriptor_->extensionDescription();
  // This comes before the type dispatch, so a repeated message extension returns null instead of
  // raising.
  if (isRepeated()) return Value();
  const std::uint64_t bits = d->defaultValue.bits;
  // The helper passes the field type as a compile-time constant, so each if constexpr branch is
  // compiled just for the types it suits.
  return QVTx_PBWithFieldType(d->type, [&](auto type) -> Value {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kType == PBFieldTypeBool) {
      return Value(bits != 0);
    } else if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      return K::box(pb_detail::scalarDefault<typename K::Value>(bits));
    } else if constexpr (kType == PBFieldTypeString) {
      // A record without default text gives a null Value, not an empty string.
      return d->defaultValue.string ? Value(d->defaultValue.string) : Value();
    } else if constexpr (kType == PBFieldTypeData) {
      if (!d->defaultValue.data) return Value();
      // The default is stored as a four-byte big-endian length followed by the bytes, so it may
      // contain zeros. A prefix of 0, 0, 0, 3 yields the three bytes starting at offset 4.
      return Value(platform::Bytes(d->defaultValue.data + 4, readBigEndian32(d->defaultValue.data)));
    } else {
      throw platform::Exception(platform::kInternalInconsistencyException,
                                "-defaultValue called for a message extension");
    }
  });
}

// Writes one value with its tag. The choice of layout here must match sizeSingle, or enclosing
// lengths come out wrong.
void QVTx_PBExtensionField::writeSingle(const Value& v, QVTx_PBCodedOutputStream* out) const {
  const std::int32_t n = fieldNumber();
  QVTx_PBWithFieldType(type(), [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      K::write(out, n, K::fromValue(v));
    } else if constexpr (kType == PBFieldTypeData) {
      out->writeData(n, asBytes(v));
    } else if constexpr (kType == PBFieldTypeString) {
      out->writeString(n, asString(v));
    } else if constexpr (kType == PBFieldTypeGroup) {
      out->writeGroup(n, asMessage(v));
    } else if (descriptor_->extensionDescription()->options & PBExtensionOptionSetWireFormat) {
      // Message-set layout wraps the payload in an item that carries the extension number as data,
      // instead of using the number as the field's tag.
      out->writeMessageSetExtension(n, asMessage(v));
    } else {
      out->writeMessage(n, asMessage(v));
    }
  });
}

// Writes one element of a packed run; the tag and the total length come from writeValue.
void QVTx_PBExtensionField::writeSingleNoTag(const Value& v, QVTx_PBCodedOutputStream* out) const {
  // Packed runs hold scalars only.
  QVTx_PBWithScalarType(type(), [&](auto k) { k.writeNoTag(out, k.fromValue(v)); });
}

// Each branch has to count any length prefix the value carries, because sizeSingle adds nothing
// but the tag.
std::size_t QVTx_PBExtensionField::computeSerializedSizeNoTag(const Value& v) const {
  return QVTx_PBWithFieldType(type(), [&](auto type) -> std::size_t {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      return K::size(K::bits(K::fromValue(v)));
    } else if constexpr (kType == PBFieldTypeData) {
      return QVTx_PBComputeDataSizeNoTag(asBytes(v));
    } else if constexpr (kType == PBFieldTypeString) {
      return QVTx_PBComputeStringSizeNoTag(asString(v));
    } else if constexpr (kType == PBFieldTypeMessage) {
      return QVTx_PBComputeMessageSizeNoTag(asMessage(v));
    } else {
      return QVTx_PBComputeGroupSizeNoTag(asMessage(v));
    }
  });
}

std::size_t QVTx_PBExtensionField::sizeSingle(const Value& v) const {
  const std::int32_t n = fieldNumber();
  // Groups and message-set items are handled first because they are more than a tag plus a value;
  // a group, for one, also has an end tag.
  if (type() == PBFieldTypeGroup) return QVTx_PBComputeGroupSize(n, asMessage(v));
  if (type() == PBFieldTypeMessage &&
      (descriptor_->extensionDescription()->options & PBExtensionOptionSetWireFormat)) {
    return QVTx_PBComputeMessageSetExtensionSize(n, asMessage(v));
  }
  // For field number 100 the tag, 100 << 3 = 800 or a little more, takes two bytes, so an int32
  // value of 5 comes to three bytes.
  return QVTx_PBComputeTagSize(n) + computeSerializedSizeNoTag(v);
}

// Writes a whole extension. A singular value or an unpacked element goes out with its own tag,
// while a packed array shares one tag and one length.
void QVTx_PBExtensionField::writeValue(const Value& value, QVTx_PBCodedOutputStream* out) const {
  if (!isRepeated()) return writeSingle(value, out);
  const Value::Array& values = asArray(value);
  if (descriptor_->isPackable()) {
    // The tag and length are written even for no values.
    std::size_t payload = 0;
    // The length precedes the elements on the wire, so they are measured in a first pass. Int32
    // values 1, 2 and 300 take 1 + 1 + 2 = 4 bytes.
    for (const Value& v : values) payload += computeSerializedSizeNoTag(v);
    out->writeTag(fieldNumber(), PBWireFormatLengthDelimited);
    out->writeRawVarintSizeTAs32(payload);
    for (const Value& v : values) writeSingleNoTag(v, out);
    return;
  }
  for (const Value& v : values) writeSingle(v, out);
}

// Must return exactly the number of bytes that writeValue produces for the same value. An empty
// array counts as 0 when unpacked, but as a tag and a zero length when packed.
std::size_t QVTx_PBExtensionField::computeSerializedSizeIncludingTag(const Value& value) const {
  if (!isRepeated()) return sizeSingle(value);
  const Value::Array& values = asArray(value);
  std::size_t total = 0;
  if (descriptor_->isPackable()) {
    for (const Value& v : values) total += computeSerializedSizeNoTag(v);
    // A 4-byte payload in field 100 gives 2 for the tag, 4 for the values and 1 for the length, 7
    // in all.
    return QVTx_PBComputeTagSize(fieldNumber()) + total + QVTx_PBComputeSizeTSizeAsInt32NoTag(total);
  }
  for (const Value& v : values) total += sizeSingle(v);
  return total;
}

// Expects the stream to stand just after the tag. The existing value matters only for messages and
// groups; other types are decoded afresh.
Value QVTx_PBExtensionField::readSingleValue(QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry,
                                             const Value& existing) const {
  return QVTx_PBWithFieldType(type(), [&](auto type) -> Value {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      return K::box(K::read(in));
    } else if constexpr (kType == PBFieldTypeData) {
      return Value(in->readData());
    } else if constexpr (kType == PBFieldTypeString) {
      return Value(in->readString());
    } else {
      const QVTx_PBMessageClass* cls = descriptor_->msgClass();
      // Without the class no message can be allocated to receive the bytes, so the parse stops
      // with an exception.
      if (!cls) {
        throw platform::Exception(platform::kInternalInconsistencyException,
                                  "Unresolved message class of extension " + singletonName());
      }
      platform::Ref<Message> value;
      // New bytes are merged into a copy, so fields set earlier are kept and other holders of the
      // old object see no change.
      if (Message* old = asMessage(existing)) value = old->copyMessage();
      else value = platform::Ref<Message>::adopt(cls->allocMessage());
      // A message-set extension met outside a message-set item is an
      // ordinary length-prefixed message on the wire.
      if constexpr (kType == PBFieldTypeGroup) in->readGroup(fieldNumber(), value.get(), registry);
      else in->readMessage(value.get(), registry);
      return Value(std::move(value));
    }
  });
}

// Reads what follows the tag. The record decides between a packed run and a single value, so the
// caller must already have matched the tag against wireType().
void QVTx_PBExtensionField::mergeFromCodedInputStream(QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry,
                                                      Message* message) const {
  if (descriptor_->isPackable()) {
    // The limit confines the loop to the packed run. A length of zero adds no elements.
    const std::uint64_t oldLimit = in->pushLimit(in->readLength());
    while (in->bytesUntilLimit() != 0) message->addExtension(this, readSingleValue(in, registry, Value()));
    // Restores the limit of the enclosing message, without which the fields after the run would
    // seem to lie past the end.
    in->popLimit(oldLimit);
    return;
  }
  // A singular message met again is merged with what the message already holds; for other singular
  // types the last value read replaces the earlier one.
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
  // The map holds its own reference, so the extension stays alive after the caller drops its own.
  classMap_[extension->containingClassName()][extension->fieldNumber()] = extension;
}

// Shares the field objects rather than copying them. Where both registries have the same class and
// number, the entry from other wins.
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
  // The descriptor's name has to equal the record's extendedClass text. Using find instead of
  // operator[] keeps a miss from inserting an entry.
  auto it = classMap_.find(containingType->name());
  if (it == classMap_.end()) return nullptr;
  auto e = it->second.find(fieldNumber);
  return e == it->second.end() ? nullptr : e->second.get();
}

// Unlike getExtension, this inserts an empty map for an unseen class, so it counts as a write and
// must not run alongside look-ups. The descriptor must not be null.
QVTx_PBExtensionRegistry::NumberMap& QVTx_PBExtensionRegistry::extensionMapForContainingType(
    const QVTx_PBDescriptor* containingType) {
  return classMap_[containingType->name()];
}

// ---------------------------------------------------------------- singletons

std::uint32_t pb_extensions::singletonNameHash(const char* name) {
  std::uint32_t h = 0;
  for (const char* p = name; *p; ++p) {
    // The cast through signed char fixes the result on platforms where plain char is unsigned:
    // byte 0xE9 adds -23, not 233.
    h += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    // Multiplying by 1025 equals adding h << 10. For the name "a", 97 * 1025 = 99425, and the next
    // step gives 99425 ^ 1553 = 98928.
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
  // Registering a name again replaces the field but leaves the first key pointer in the map, so
  // the name strings of replaced records must stay alive too.
  s.byName[extension->descriptor()->singletonNameC()] = extension;
}

QVTx_PBExtensionField* pb_extensions::extensionNamed(const std::string& rootClassName, const std::string& name) {
  const std::string key = rootClassName + "_" + name;
  Singletons& s = singletons();
  platform::MutexLock lock(s.mutex);
  // The temporary key serves the search alone and is not stored. The returned pointer stays valid
  // after the lock is released because the table keeps its reference.
  auto it = s.byName.find(key.c_str());
  return it == s.byName.end() ? nullptr : it->second.get();
}

// Copies the references under the lock, so the caller can iterate without holding it. The order is
// that of the hash table, not of registration.
std::vector<platform::Ref<QVTx_PBExtensionField>> pb_extensions::allRegisteredExtensions() {
  Singletons& s = singletons();
  platform::MutexLock lock(s.mutex);
  std::vector<platform::Ref<QVTx_PBExtensionField>> out;
  for (const auto& entry : s.byName) out.push_back(entry.second);
  return out;
}

// Each call builds a new registry that is not freed, so a root should call this once and keep the
// result.
QVTx_PBExtensionRegistry* pb_extensions::buildRootRegistry(const PBExtensionDescription* records, std::size_t count,
                                                           std::initializer_list<QVTx_PBExtensionRegistry*> listed) {
  QVTx_PBExtensionRegistry* registry = QVTx_PBExtensionRegistry::make().leak();  // kept for the process
  for (std::size_t i = 0; i < count; ++i) {
    platform::Ref<QVTx_PBExtensionField> extension = QVTx_PBExtensionField::initWithDescription(&records[i]);
    // Both tables take their reference before the local one ends with this iteration.
    registry->addExtension(extension.get());
    globallyRegisterExtension(extension.get());
  }
  // The listed registries are copied as they stand now, so they must already be filled. They come
  // after the file's own records and override them on the same class and number.
  for (QVTx_PBExtensionRegistry* other : listed) registry->addExtensions(other);
  return registry;
}

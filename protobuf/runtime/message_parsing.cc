// Reading generated messages from the wire, and the message's unknown-field
// set.

#include <utility>

#include "platform/error.h"
#include "platform/exception.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using Message = QVTx_PBGeneratedMessage;
using Field = QVTx_PBFieldDescriptor;

bool isPackableType(std::int32_t type) { return !QVTx_PBTypeIsObject(type); }

// The tag a field's record declares, from the record itself: the merge loop
// compares it for every tag it reads.
constexpr std::uint8_t kWireTypes[] = {0, 5, 5, 5, 1, 1, 1, 0, 0, 0, 0, 0, 0, 2, 2, 2, 3, 0};
inline std::int32_t expectedTag(const Field* f) {
  const PBMessageFieldDescription* d = f->fieldDescription();
  const std::uint32_t wireType = (d->flags & PBFieldFlagPacked) ? 2u : kWireTypes[static_cast<std::uint32_t>(d->type) % 18];
  return static_cast<std::int32_t>((d->number << 3) | wireType);
}

// One scalar value of the field's type: appended to `array` when given,
// otherwise stored in the singular field.
template <class V, class Read, class Add>
inline void scalarValue(Message* m, const Field* f, QVTx_PBMutableArray* array, Read read, Add add) {
  V v = read();
  if (array) add(array, v);
  else QVTx_PBSetScalarIvar<V>(m, f->hasIndex(), f->offset(), v);
}

void readEnumValue(Message* m, const Field* f, QVTx_PBCodedInputStream* in, QVTx_PBMutableArray* array) {
  const std::int32_t v = in->readEnum();
  if (!f->isValidEnumValue(v)) {
    // Kept where a writer that knows the value will find it again.
    m->mutableUnknownFields()->mergeVarintField(static_cast<std::int32_t>(f->number()), v);
    return;
  }
  if (array) array->addInt32(v);
  else QVTx_PBSetScalarIvar<std::int32_t>(m, f->hasIndex(), f->offset(), v);
}

// One value of a scalar or enum field; `array` is null for a singular field.
void readScalar(Message* m, const Field* f, QVTx_PBCodedInputStream* in, QVTx_PBMutableArray* array) {
  switch (f->type()) {
    case PBFieldTypeBool:
      return scalarValue<bool>(m, f, array, [in] { return in->readBool(); },
                               [](QVTx_PBMutableArray* a, bool v) { a->addBool(v); });
    case PBFieldTypeFixed32:
      return scalarValue<std::uint32_t>(m, f, array, [in] { return in->readFixed32(); },
                                        [](QVTx_PBMutableArray* a, std::uint32_t v) { a->addUInt32(v); });
    case PBFieldTypeSFixed32:
      return scalarValue<std::int32_t>(m, f, array, [in] { return in->readSFixed32(); },
                                       [](QVTx_PBMutableArray* a, std::int32_t v) { a->addInt32(v); });
    case PBFieldTypeFloat:
      return scalarValue<float>(m, f, array, [in] { return in->readFloat(); },
                                [](QVTx_PBMutableArray* a, float v) { a->addFloat(v); });
    case PBFieldTypeFixed64:
      return scalarValue<std::uint64_t>(m, f, array, [in] { return in->readFixed64(); },
                                        [](QVTx_PBMutableArray* a, std::uint64_t v) { a->addUInt64(v); });
    case PBFieldTypeSFixed64:
      return scalarValue<std::int64_t>(m, f, array, [in] { return in->readSFixed64(); },
                                       [](QVTx_PBMutableArray* a, std::int64_t v) { a->addInt64(v); });
    case PBFieldTypeDouble:
      return scalarValue<double>(m, f, array, [in] { return in->readDouble(); },
                                 [](QVTx_PBMutableArray* a, double v) { a->addDouble(v); });
    case PBFieldTypeInt32:
      return scalarValue<std::int32_t>(m, f, array, [in] { return in->readInt32(); },
                                       [](QVTx_PBMutableArray* a, std::int32_t v) { a->addInt32(v); });
    case PBFieldTypeInt64:
      return scalarValue<std::int64_t>(m, f, array, [in] { return in->readInt64(); },
                                       [](QVTx_PBMutableArray* a, std::int64_t v) { a->addInt64(v); });
    case PBFieldTypeSInt32:
      return scalarValue<std::int32_t>(m, f, array, [in] { return in->readSInt32(); },
                                       [](QVTx_PBMutableArray* a, std::int32_t v) { a->addInt32(v); });
    case PBFieldTypeSInt64:
      return scalarValue<std::int64_t>(m, f, array, [in] { return in->readSInt64(); },
                                       [](QVTx_PBMutableArray* a, std::int64_t v) { a->addInt64(v); });
    case PBFieldTypeUInt32:
      return scalarValue<std::uint32_t>(m, f, array, [in] { return in->readUInt32(); },
                                        [](QVTx_PBMutableArray* a, std::uint32_t v) { a->addUInt32(v); });
    case PBFieldTypeUInt64:
      return scalarValue<std::uint64_t>(m, f, array, [in] { return in->readUInt64(); },
                                        [](QVTx_PBMutableArray* a, std::uint64_t v) { a->addUInt64(v); });
    case PBFieldTypeEnum:
      return readEnumValue(m, f, in, array);
    default:
      return;
  }
}

void readPackedRun(Message* m, const Field* f, QVTx_PBCodedInputStream* in) {
  QVTx_PBMutableArray* array = QVTx_PBGetArrayIvarWithField(m, f);
  const std::uint64_t length = in->readLength();
  const std::uint64_t oldLimit = in->pushLimit(length);
  while (in->bytesUntilLimit() != 0) readScalar(m, f, in, array);
  in->popLimit(oldLimit);
}

void readSubMessage(const Field* f, QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry, Message* into) {
  if (f->type() == PBFieldTypeGroup) in->readGroup(static_cast<std::int32_t>(f->number()), into, registry);
  else in->readMessage(into, registry);
}

void readMessageField(Message* m, const Field* f, QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry) {
  const QVTx_PBMessageClass* cls = f->msgClass();
  if (!cls) throw platform::Exception(platform::kInternalInconsistencyException, "Unresolved message class of field " + f->name());
  if (f->isRepeated()) {
    platform::Ref<Message> element = platform::Ref<Message>::adopt(cls->allocMessage());
    readSubMessage(f, in, registry, element.get());
    QVTx_PBArrayAddRetainedObject(QVTx_PBGetArrayIvarWithField(m, f), std::move(element));
    return;
  }
  platform::Object* current = QVTx_PBGetObjectIvarWithFieldNoAutocreate(m, f);
  if (current && QVTx_PBGetHasIvar(m, f->hasIndex()) && current->retainCount() == 1) {
    // Nobody else holds the current value, so merging into it in place is
    // the same as merging into a copy, and a field repeated many times in
    // one input stays linear.
    readSubMessage(f, in, registry, static_cast<Message*>(current));
    return;
  }
  platform::Ref<Message> fresh = platform::Ref<Message>::adopt(cls->allocMessage());
  if (current && QVTx_PBGetHasIvar(m, f->hasIndex())) fresh->mergeFrom(static_cast<Message*>(current));
  readSubMessage(f, in, registry, fresh.get());
  QVTx_PBSetRetainedObjectIvarWithField(m, f, fresh.leak());
}

void readField(Message* m, const Field* f, QVTx_PBCodedInputStream* in, QVTx_PBExtensionRegistry* registry) {
  switch (f->type()) {
    case PBFieldTypeString: {
      auto value = PBStringObject::make(in->readString());
      if (f->isRepeated()) QVTx_PBArrayAddRetainedObject(QVTx_PBGetArrayIvarWithField(m, f), std::move(value));
      else QVTx_PBSetRetainedObjectIvarWithField(m, f, value.leak());
      return;
    }
    case PBFieldTypeData: {
      auto value = PBDataObject::make(in->readData());
      if (f->isRepeated()) QVTx_PBArrayAddRetainedObject(QVTx_PBGetArrayIvarWithField(m, f), std::move(value));
      else QVTx_PBSetRetainedObjectIvarWithField(m, f, value.leak());
      return;
    }
    case PBFieldTypeMessage:
    case PBFieldTypeGroup:
      return readMessageField(m, f, in, registry);
    default:
      if (f->isRepeated()) {
        if (f->isPackable()) return readPackedRun(m, f, in);
        return readScalar(m, f, in, QVTx_PBGetArrayIvarWithField(m, f));
      }
      return readScalar(m, f, in, nullptr);
  }
}

// Every reader must take both encodings of a repeated scalar field, whatever
// the field declares: a peer may send either.
bool readOtherEncoding(Message* m, std::int32_t tag, QVTx_PBCodedInputStream* in) {
  const Field* f = m->messageDescriptor()->fieldWithNumber(static_cast<std::uint32_t>(QVTx_PBWireFormatGetTagFieldNumber(tag)));
  if (!f || !f->isRepeated() || !isPackableType(f->type())) return false;
  const std::int32_t wireType = QVTx_PBWireFormatGetTagWireType(tag);
  if (wireType == PBWireFormatLengthDelimited) {
    readPackedRun(m, f, in);
    return true;
  }
  if (static_cast<std::uint32_t>(wireType) == QVTx_PBWireFormatForType(f->type(), false)) {
    readScalar(m, f, in, QVTx_PBGetArrayIvarWithField(m, f));
    return true;
  }
  return false;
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
  const auto& fields = descriptor_->fields();
  const std::size_t n = fields.size();
  std::size_t start = 0;
  while (true) {
    const std::int32_t tag = QVTx_PBReadTag(input);
    if (tag == 0) return;
    bool matched = false;
    // Begin with the field matched last: fields written in number order
    // match within two comparisons, a run of one repeated field at once.
    for (std::size_t k = 0, i = start; k < n; ++k, i = (i + 1 == n ? 0 : i + 1)) {
      const Field* f = fields[i].get();
      if (expectedTag(f) != tag) continue;
      start = i;
      readField(this, f, input, registry);
      matched = true;
      break;
    }
    if (matched || readOtherEncoding(this, tag, input)) continue;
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
  const QVTx_PBExtensionField* extension = registry ? registry->getExtension(descriptor_, number) : nullptr;
  if (extension && extension->wireType() == static_cast<std::uint32_t>(QVTx_PBWireFormatGetTagWireType(tag))) {
    extension->mergeFromCodedInputStream(input, registry, this);
    return true;
  }
  if (!extension && descriptor_->isWireFormat() && tag == kMessageSetItemTag) {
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
      if (typeId != 0 && registry) extension = registry->getExtension(descriptor_, static_cast<std::int32_t>(typeId));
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
  if (fields == unknownFields_) return;
  QVTx_PBUnknownFieldSet* old = unknownFields_;
  unknownFields_ = fields ? fields->copy().leak() : nullptr;
  if (old) old->release();
  QVTx_PBBecomeVisibleToAutocreator(this);
}

QVTx_PBUnknownFieldSet* QVTx_PBGeneratedMessage::mutableUnknownFields() {
  if (!unknownFields_) unknownFields_ = QVTx_PBUnknownFieldSet::make().leak();
  QVTx_PBBecomeVisibleToAutocreator(this);
  return unknownFields_;
}

void QVTx_PBGeneratedMessage::mergeUnknownFields(const QVTx_PBUnknownFieldSet* fields) {
  if (unknownFields_) unknownFields_->mergeUnknownFields(fields);
  else setUnknownFields(fields);
  QVTx_PBBecomeVisibleToAutocreator(this);
}

// Writing generated messages to the wire, and their exact sizes.

#include <span>
#include <vector>

#include "platform/output_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/serialized_bytes.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using Message = QVTx_PBGeneratedMessage;
using Field = QVTx_PBFieldDescriptor;

const QVTx_PBArray* arrayOf(const Message* m, const Field* f) {
  return static_cast<const QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(m, f));
}

template <class V>
V slot(const Message* m, const Field* f) {
  return pb_detail::loadSlot<V>(m, f->offset());
}

platform::Object* objectSlot(const Message* m, const Field* f) { return *pb_detail::objectSlot(m, f->offset()); }

template <class T, class Size>
std::size_t sumOf(const QVTx_PBArray* a, Size size) {
  const T* values = static_cast<const T*>(a->data());
  std::size_t total = 0;
  for (std::uint64_t i = 0; i < a->count(); ++i) total += size(values[i]);
  return total;
}

// The elements' sizes without tags.
std::size_t repeatedPayload(std::int32_t type, const QVTx_PBArray* a) {
  const std::uint64_t n = a->count();
  switch (type) {
    case PBFieldTypeBool:
      return n;
    case PBFieldTypeFixed32:
    case PBFieldTypeSFixed32:
    case PBFieldTypeFloat:
      return n * 4;
    case PBFieldTypeFixed64:
    case PBFieldTypeSFixed64:
    case PBFieldTypeDouble:
      return n * 8;
    case PBFieldTypeInt32:
      return sumOf<std::int32_t>(a, QVTx_PBComputeInt32SizeNoTag);
    case PBFieldTypeInt64:
      return sumOf<std::int64_t>(a, QVTx_PBComputeInt64SizeNoTag);
    case PBFieldTypeUInt64:
      return sumOf<std::uint64_t>(a, QVTx_PBComputeUInt64SizeNoTag);
    case PBFieldTypeSInt32:
      return sumOf<std::int32_t>(a, QVTx_PBComputeSInt32SizeNoTag);
    case PBFieldTypeSInt64:
      return sumOf<std::int64_t>(a, QVTx_PBComputeSInt64SizeNoTag);
    case PBFieldTypeUInt32:
      return sumOf<std::uint32_t>(a, QVTx_PBComputeUInt32SizeNoTag);
    case PBFieldTypeEnum:
      return sumOf<std::int32_t>(a, QVTx_PBComputeEnumSizeNoTag);
    case PBFieldTypeData:
      return sumOf<platform::Object*>(
          a, [](platform::Object* o) { return QVTx_PBComputeDataSizeNoTag(static_cast<PBDataObject*>(o)->value()); });
    case PBFieldTypeString:
      return sumOf<platform::Object*>(
          a, [](platform::Object* o) { return QVTx_PBComputeStringSizeNoTag(static_cast<PBStringObject*>(o)->value()); });
    case PBFieldTypeMessage:
      return sumOf<platform::Object*>(
          a, [](platform::Object* o) { return QVTx_PBComputeMessageSizeNoTag(static_cast<Message*>(o)); });
    case PBFieldTypeGroup:
      return sumOf<platform::Object*>(a, [](platform::Object* o) { return static_cast<Message*>(o)->serializedSize(); });
    default:
      return 0;
  }
}

std::size_t singularSize(const Message* m, const Field* f) {
  const std::int32_t n = static_cast<std::int32_t>(f->number());
  switch (f->type()) {
    case PBFieldTypeBool:
      return QVTx_PBComputeBoolSize(n, slot<std::uint8_t>(m, f) != 0);
    case PBFieldTypeFixed32:
    case PBFieldTypeSFixed32:
    case PBFieldTypeFloat:
      return QVTx_PBComputeTagSize(n) + 4;
    case PBFieldTypeFixed64:
    case PBFieldTypeSFixed64:
    case PBFieldTypeDouble:
      return QVTx_PBComputeTagSize(n) + 8;
    case PBFieldTypeInt32:
      return QVTx_PBComputeInt32Size(n, slot<std::int32_t>(m, f));
    case PBFieldTypeInt64:
      return QVTx_PBComputeInt64Size(n, slot<std::int64_t>(m, f));
    case PBFieldTypeSInt32:
      return QVTx_PBComputeSInt32Size(n, slot<std::int32_t>(m, f));
    case PBFieldTypeSInt64:
      return QVTx_PBComputeSInt64Size(n, slot<std::int64_t>(m, f));
    case PBFieldTypeUInt32:
      return QVTx_PBComputeUInt32Size(n, slot<std::uint32_t>(m, f));
    case PBFieldTypeUInt64:
      return QVTx_PBComputeUInt64Size(n, slot<std::uint64_t>(m, f));
    case PBFieldTypeEnum:
      return QVTx_PBComputeEnumSize(n, slot<std::int32_t>(m, f));
    case PBFieldTypeData:
      return QVTx_PBComputeDataSize(n, static_cast<PBDataObject*>(objectSlot(m, f))->value());
    case PBFieldTypeString:
      return QVTx_PBComputeStringSize(n, static_cast<PBStringObject*>(objectSlot(m, f))->value());
    case PBFieldTypeMessage:
      return QVTx_PBComputeMessageSize(n, static_cast<Message*>(objectSlot(m, f)));
    case PBFieldTypeGroup:
      return QVTx_PBComputeGroupSize(n, static_cast<Message*>(objectSlot(m, f)));
    default:
      return 0;
  }
}

std::size_t fieldSize(const Message* m, const Field* f) {
  if (!f->isRepeated()) return QVTx_PBGetHasIvar(m, f->hasIndex()) ? singularSize(m, f) : 0;
  // A field never touched has no array and writes nothing; it is not made
  // here, so sizing and writing leave the message as it was.
  const QVTx_PBArray* a = arrayOf(m, f);
  const std::uint64_t count = QVTx_PBArrayCount(a);
  if (count == 0) return 0;
  const std::size_t t = QVTx_PBComputeTagSize(static_cast<std::int32_t>(f->number()));
  const std::size_t payload = repeatedPayload(f->type(), a);
  if (f->type() == PBFieldTypeGroup) return payload + count * 2 * t;
  if (f->isPackable() && !QVTx_PBTypeIsObject(f->type())) {
    return payload + t + QVTx_PBComputeSizeTSizeAsInt32NoTag(payload);
  }
  return payload + count * t;
}

std::span<platform::Object* const> elements(const QVTx_PBArray* a) {
  return {static_cast<platform::Object* const*>(a->data()), static_cast<std::size_t>(a->count())};
}

void writeRepeated(const Field* f, const QVTx_PBArray* a, QVTx_PBCodedOutputStream* out) {
  const std::int32_t n = static_cast<std::int32_t>(f->number());
  const std::int32_t tag = f->isPackable() ? QVTx_PBWireFormatMakeTag(n, PBWireFormatLengthDelimited) : 0;
  switch (f->type()) {
    case PBFieldTypeBool: return out->writeBools(n, a, tag);
    case PBFieldTypeFixed32: return out->writeFixed32s(n, a, tag);
    case PBFieldTypeSFixed32: return out->writeSFixed32s(n, a, tag);
    case PBFieldTypeFloat: return out->writeFloats(n, a, tag);
    case PBFieldTypeFixed64: return out->writeFixed64s(n, a, tag);
    case PBFieldTypeSFixed64: return out->writeSFixed64s(n, a, tag);
    case PBFieldTypeDouble: return out->writeDoubles(n, a, tag);
    case PBFieldTypeInt32: return out->writeInt32s(n, a, tag);
    case PBFieldTypeInt64: return out->writeInt64s(n, a, tag);
    case PBFieldTypeSInt32: return out->writeSInt32s(n, a, tag);
    case PBFieldTypeSInt64: return out->writeSInt64s(n, a, tag);
    case PBFieldTypeUInt32: return out->writeUInt32s(n, a, tag);
    case PBFieldTypeUInt64: return out->writeUInt64s(n, a, tag);
    case PBFieldTypeEnum: return out->writeEnums(n, a, tag);
    // The message's own arrays hold exactly these element types, so the
    // elements need no checked casts on this path.
    case PBFieldTypeData:
      for (platform::Object* o : elements(a)) out->writeData(n, static_cast<PBDataObject*>(o)->value());
      return;
    case PBFieldTypeString:
      for (platform::Object* o : elements(a)) out->writeString(n, static_cast<PBStringObject*>(o)->value());
      return;
    default: return;  // message and group elements: writeFieldAfterSizing
  }
}

}  // namespace

void QVTx_PBGeneratedMessage::writeSizedMessage(std::int32_t n, const Message* m, QVTx_PBCodedOutputStream* out) {
  out->writeTag(n, PBWireFormatLengthDelimited);
  if (!m) return out->writeRawVarintSizeTAs32(0);
  out->writeRawVarintSizeTAs32(m->sizeFromLastSizing_.load(std::memory_order_relaxed));
  m->writeToCodedOutputStreamAfterSizing(out);
}

void QVTx_PBGeneratedMessage::writeSizedGroup(std::int32_t n, const Message* m, QVTx_PBCodedOutputStream* out) {
  out->writeTag(n, PBWireFormatStartGroup);
  if (m) m->writeToCodedOutputStreamAfterSizing(out);
  out->writeTag(n, PBWireFormatEndGroup);
}

void QVTx_PBGeneratedMessage::writeField(const QVTx_PBFieldDescriptor* f, QVTx_PBCodedOutputStream* out) const {
  // Called on its own, the field's sub-messages have no sizes from this
  // write yet.
  if (f->type() == PBFieldTypeMessage || f->type() == PBFieldTypeGroup) fieldSize(this, f);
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
  switch (f->type()) {
    case PBFieldTypeBool: return out->writeBool(n, slot<std::uint8_t>(this, f) != 0);
    case PBFieldTypeFixed32: return out->writeFixed32(n, slot<std::uint32_t>(this, f));
    case PBFieldTypeSFixed32: return out->writeSFixed32(n, slot<std::int32_t>(this, f));
    case PBFieldTypeFloat: return out->writeFloat(n, slot<float>(this, f));
    case PBFieldTypeFixed64: return out->writeFixed64(n, slot<std::uint64_t>(this, f));
    case PBFieldTypeSFixed64: return out->writeSFixed64(n, slot<std::int64_t>(this, f));
    case PBFieldTypeDouble: return out->writeDouble(n, slot<double>(this, f));
    case PBFieldTypeInt32: return out->writeInt32(n, slot<std::int32_t>(this, f));
    case PBFieldTypeInt64: return out->writeInt64(n, slot<std::int64_t>(this, f));
    case PBFieldTypeSInt32: return out->writeSInt32(n, slot<std::int32_t>(this, f));
    case PBFieldTypeSInt64: return out->writeSInt64(n, slot<std::int64_t>(this, f));
    case PBFieldTypeUInt32: return out->writeUInt32(n, slot<std::uint32_t>(this, f));
    case PBFieldTypeUInt64: return out->writeUInt64(n, slot<std::uint64_t>(this, f));
    case PBFieldTypeEnum: return out->writeEnum(n, slot<std::int32_t>(this, f));
    case PBFieldTypeData: return out->writeData(n, static_cast<PBDataObject*>(objectSlot(this, f))->value());
    case PBFieldTypeString: return out->writeString(n, static_cast<PBStringObject*>(objectSlot(this, f))->value());
    case PBFieldTypeMessage: return writeSizedMessage(n, static_cast<Message*>(objectSlot(this, f)), out);
    case PBFieldTypeGroup: return writeSizedGroup(n, static_cast<Message*>(objectSlot(this, f)), out);
    default: return;
  }
}

std::size_t QVTx_PBGeneratedMessage::serializedSize() const {
  std::size_t size = 0;
  for (const auto& f : descriptor_->fields()) size += fieldSize(this, f.get());
  if (unknownFields_) {
    size += descriptor_->isWireFormat() ? unknownFields_->serializedSizeAsMessageSet() : unknownFields_->serializedSize();
  }
  size += extensionsSerializedSize();
  sizeFromLastSizing_.store(size, std::memory_order_relaxed);
  return size;
}

void QVTx_PBGeneratedMessage::writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const {
  serializedSize();
  writeToCodedOutputStreamAfterSizing(output);
}

void QVTx_PBGeneratedMessage::writeToCodedOutputStreamAfterSizing(QVTx_PBCodedOutputStream* output) const {
  const auto& fields = descriptor_->fields();
  const auto& ranges = descriptor_->extensionRanges();
  std::size_t i = 0, j = 0;
  while (i < fields.size() || j < ranges.size()) {
    if (j < ranges.size() && (i == fields.size() || fields[i]->number() >= ranges[j]->start())) {
      writeExtensionsToCodedOutputStream(output, ranges[j].get());
      ++j;
    } else {
      writeFieldAfterSizing(fields[i].get(), output);
      ++i;
    }
  }
  if (unknownFields_) {
    if (descriptor_->isWireFormat()) unknownFields_->writeAsMessageSetTo(output);
    else unknownFields_->writeToCodedOutputStream(output);
  }
}

platform::Bytes QVTx_PBGeneratedMessage::data() const {
  return pb_detail::serializedBytes(serializedSize(), [this](QVTx_PBCodedOutputStream* output) {
    writeToCodedOutputStreamAfterSizing(output);
  });
}

platform::Bytes QVTx_PBGeneratedMessage::delimitedData() const {
  const std::size_t size = serializedSize();
  std::vector<std::uint8_t> buffer(size + QVTx_PBComputeSizeTSizeAsInt32NoTag(size));
  {
    QVTx_PBCodedOutputStream output(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    output.writeRawVarintSizeTAs32(size);
    writeToCodedOutputStreamAfterSizing(&output);
  }
  return platform::Bytes(std::move(buffer));
}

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

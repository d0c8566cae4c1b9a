/*
 * Stores, merges and writes back field values that were read without a descriptor. Parsing splits
 * each tag into a field number and wire type, finds or creates the field for that number, and
 * appends the value to the list for its type; a group is parsed into a set of its own, so sets and
 * fields nest. Writing and size counting walk the same map and lists in parallel and must agree
 * byte for byte. Lists are created on first use, so a null list means no value of that kind.
 * Entries of the map are downcast to the mutable field class when merged into, so they must be of
 * that class.
 */
#include "protobuf/runtime/unknown_field_set.h"

#include <cinttypes>

#include "platform/exception.h"
#include "platform/format.h"
#include "protobuf/runtime/coded_input_stream.h"
#include "protobuf/runtime/coded_output_stream.h"
#include "protobuf/runtime/serialized_bytes.h"
#include "protobuf/runtime/pb_objects.h"
#include "protobuf/runtime/text_format.h"

PLATFORM_DEFINE_CLASS(QVTx_PBField, QVTx_PBRootObject)
PLATFORM_DEFINE_CLASS(QVTx_PBMutableField, QVTx_PBField)
PLATFORM_DEFINE_CLASS(QVTx_PBUnknownFieldSet, QVTx_PBRootObject)

namespace {

// Rejects only zero; negative numbers pass.
void checkNumber(std::int32_t number) {
  if (number == 0) throw platform::Exception(platform::kInvalidArgumentException, "Zero is not a valid field number.");
}

// Takes the member by reference, so a list created here stays in the field. `type` matters only at
// creation and must be the same for each call on one member.
platform::Ref<QVTx_PBMutableArray>& listFor(platform::Ref<QVTx_PBMutableArray>& list, PBArrayValueType type) {
  if (!list) list = QVTx_PBMutableArray::arrayWithValueType(type);
  return list;
}

// Handles missing and empty lists by count first, so `a` is dereferenced only when both lists hold
// values.
bool listsEqual(const QVTx_PBArray* a, const QVTx_PBArray* b) {
  if (QVTx_PBArrayCount(a) == 0 || QVTx_PBArrayCount(b) == 0) return QVTx_PBArrayCount(a) == QVTx_PBArrayCount(b);
  return a->isEqual(b);
}

std::size_t listHash(const QVTx_PBArray* a) { return a ? a->hash() : 0; }

// A missing list stays missing in the copy.
platform::Ref<QVTx_PBMutableArray> copyOf(const QVTx_PBMutableArray* list) {
  return list ? list->mutableCopy() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- field

void QVTx_PBField::writeToOutput(QVTx_PBCodedOutputStream* output) const {
  // The order of these five steps fixes the order of the bytes. A kind added or dropped here needs
  // the same change in serializedSize.
  if (QVTx_PBArrayCount(varints_.get())) output->writeUInt64s(number_, varints_.get(), 0);
  if (QVTx_PBArrayCount(fixed32s_.get())) output->writeFixed32s(number_, fixed32s_.get(), 0);
  if (QVTx_PBArrayCount(fixed64s_.get())) output->writeFixed64s(number_, fixed64s_.get(), 0);
  if (QVTx_PBArrayCount(lengthDelimited_.get())) output->writeDatas(number_, lengthDelimited_.get());
  if (QVTx_PBArrayCount(groups_.get())) output->writeUnknownGroups(number_, groups_.get());
}

// Each value carries its own tag. Field 1 with the varint 150 counts 1 byte for the tag and 2 for
// the value, matching 08 96 01.
std::size_t QVTx_PBField::serializedSize() const {
  const std::size_t t = QVTx_PBComputeTagSize(number_);
  std::size_t size = 0;
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(varints_.get()); ++i) {
    size += t + QVTx_PBComputeUInt64SizeNoTag(varints_->uint64AtIndex(i));
  }
  // Fixed values have one width, so no loop is needed: two fixed 32s in field 2 take 2 * (1 + 4) =
  // 10 bytes.
  size += QVTx_PBArrayCount(fixed32s_.get()) * (t + 4);
  size += QVTx_PBArrayCount(fixed64s_.get()) * (t + 8);
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(lengthDelimited_.get()); ++i) {
    size += t + QVTx_PBComputeDataSizeNoTag(static_cast<PBDataObject*>(lengthDelimited_->objectAtIndex(i))->value());
  }
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(groups_.get()); ++i) {
    // A group has a start and an end tag but no length. Field 5 holding 6: 1 takes 2 * 1 + 2 = 4
    // bytes: 2b 30 01 2c.
    size += 2 * t + static_cast<QVTx_PBUnknownFieldSet*>(groups_->objectAtIndex(i))->serializedSize();
  }
  return size;
}

// In this format each length-delimited value becomes one item with the field number as its type
// id. The other four kinds have no place in it and are left out.
void QVTx_PBField::writeAsMessageSetExtensionToOutput(QVTx_PBCodedOutputStream* output) const {
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(lengthDelimited_.get()); ++i) {
    output->writeRawMessageSetExtension(number_, static_cast<PBDataObject*>(lengthDelimited_->objectAtIndex(i))->value());
  }
}

// Counts the same values as writeAsMessageSetExtensionToOutput, and likewise skips the other
// kinds.
std::size_t QVTx_PBField::serializedSizeAsMessageSetExtension() const {
  std::size_t size = 0;
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(lengthDelimited_.get()); ++i) {
    size += QVTx_PBComputeRawMessageSetExtensionSize(
        number_, static_cast<PBDataObject*>(lengthDelimited_->objectAtIndex(i))->value());
  }
  return size;
}

platform::Ref<QVTx_PBMutableField> QVTx_PBField::deepCopy() const {
  auto field = QVTx_PBMutableField::initWithNumber(number_);
  field->varints_ = copyOf(varints_.get());
  field->fixed32s_ = copyOf(fixed32s_.get());
  field->fixed64s_ = copyOf(fixed64s_.get());
  field->lengthDelimited_ = copyOf(lengthDelimited_.get());
  // Copying the list alone would leave both fields pointing at the same group sets, so each set is
  // copied. That copy calls deepCopy on its own fields, and the recursion ends where a field has
  // no groups.
  if (groups_) {
    field->groups_ = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject);
    for (platform::Object* g : groups_->objects()) {
      field->groups_->addObject(static_cast<QVTx_PBUnknownFieldSet*>(g)->copy().get());
    }
  }
  return field;
}

bool QVTx_PBField::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  // The cast gives null for a null or unrelated object, and accepts a mutable field against a
  // plain one.
  auto* o = dynamic_cast<const QVTx_PBField*>(other);
  if (!o) return false;
  return listsEqual(varints_.get(), o->varints_.get()) && listsEqual(fixed32s_.get(), o->fixed32s_.get()) &&
         listsEqual(fixed64s_.get(), o->fixed64s_.get()) &&
         listsEqual(lengthDelimited_.get(), o->lengthDelimited_.get()) && listsEqual(groups_.get(), o->groups_.get());
}

// Folds the five lists in a fixed order, so the same list hash in another kind gives another
// result: varints alone, with hash H, end as H * 31^4, wrapping at 64 bits. The number is left out
// because isEqual ignores it too.
std::size_t QVTx_PBField::hash() const {
  std::uint64_t h = listHash(varints_.get());
  for (const QVTx_PBArray* list : {fixed32s_.get(), fixed64s_.get(), lengthDelimited_.get(), groups_.get()}) {
    h = h * 31 + listHash(list);
  }
  return static_cast<std::size_t>(h);
}

// Prints one value per tab-indented line in the order they are written out. Fixed values appear in
// decimal here, unlike the hex of the text form.
std::string QVTx_PBField::description() const {
  std::string out = platform::stringWithFormat("<%s %p>: Field: %d {\n", className().c_str(),
                                               static_cast<const void*>(this), number_);
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(varints_.get()); ++i) {
    out += platform::stringWithFormat("\t%" PRIu64 "\n", varints_->uint64AtIndex(i));
  }
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(fixed32s_.get()); ++i) {
    out += platform::stringWithFormat("\t%u\n", fixed32s_->uint32AtIndex(i));
  }
  for (std::uint64_t i = 0; i < QVTx_PBArrayCount(fixed64s_.get()); ++i) {
    out += platform::stringWithFormat("\t%" PRIu64 "\n", fixed64s_->uint64AtIndex(i));
  }
  for (const QVTx_PBArray* list : {lengthDelimited_.get(), groups_.get()}) {
    for (std::uint64_t i = 0; i < QVTx_PBArrayCount(list); ++i) out += "\t" + list->objectAtIndex(i)->description() + "\n";
  }
  return out + "}";
}

// Does not check the number; the set does that before it stores a field.
platform::Ref<QVTx_PBMutableField> QVTx_PBMutableField::initWithNumber(std::int32_t number) {
  return platform::Ref<QVTx_PBMutableField>(new QVTx_PBMutableField(number));
}

void QVTx_PBMutableField::addVarint(std::uint64_t value) { listFor(varints_, PBArrayValueTypeUInt64)->addUInt64(value); }
void QVTx_PBMutableField::addFixed32(std::uint32_t value) { listFor(fixed32s_, PBArrayValueTypeUInt32)->addUInt32(value); }
void QVTx_PBMutableField::addFixed64(std::uint64_t value) { listFor(fixed64s_, PBArrayValueTypeUInt64)->addUInt64(value); }
// Wraps the bytes in a PBDataObject, the type that the size and message-set loops cast the
// elements to.
void QVTx_PBMutableField::addLengthDelimited(const platform::Bytes& value) {
  QVTx_PBArrayAddRetainedObject(listFor(lengthDelimited_, PBArrayValueTypeObject).get(), PBDataObject::make(value));
}
// Makes no copy here, so a caller that must not share the set copies it first, as mergeFromField
// does.
void QVTx_PBMutableField::addGroup(QVTx_PBUnknownFieldSet* value) {
  listFor(groups_, PBArrayValueTypeObject)->addObject(value);
}

void QVTx_PBMutableField::mergeFromField(const QVTx_PBField* other) {
  // An empty source leaves the receiver's list as it was, even null. With no list of its own, the
  // receiver takes a copy, never the source's list.
  auto merge = [](platform::Ref<QVTx_PBMutableArray>& mine, const QVTx_PBMutableArray* theirs) {
    if (QVTx_PBArrayCount(theirs) == 0) return;
    if (mine) mine->appendArray(theirs);
    else mine = theirs->mutableCopy();
  };
  merge(varints_, other->varintList());
  merge(fixed32s_, other->fixed32List());
  merge(fixed64s_, other->fixed64List());
  merge(lengthDelimited_, other->lengthDelimitedList());
  if (QVTx_PBArrayCount(other->groupList())) {
    // Groups are sets that can change; the receiver gets its own.
    for (platform::Object* g : other->groupList()->objects()) addGroup(static_cast<QVTx_PBUnknownFieldSet*>(g)->copy().get());
  }
}

// ---------------------------------------------------------------- set

platform::Ref<QVTx_PBUnknownFieldSet> QVTx_PBUnknownFieldSet::make() {
  return platform::Ref<QVTx_PBUnknownFieldSet>(new QVTx_PBUnknownFieldSet());
}

// Since deepCopy returns mutable fields, the entries of the new set meet the class requirement of
// getFieldBuilder and mergeField.
platform::Ref<QVTx_PBUnknownFieldSet> QVTx_PBUnknownFieldSet::initWithFields(
    const std::map<std::int32_t, platform::Ref<QVTx_PBField>>& fields) {
  auto set = make();
  for (const auto& [number, field] : fields) set->fields_.emplace(number, field->deepCopy());
  return set;
}

platform::Ref<QVTx_PBUnknownFieldSet> QVTx_PBUnknownFieldSet::copy() const { return initWithFields(fields_); }

QVTx_PBField* QVTx_PBUnknownFieldSet::getField(std::int32_t number) const {
  auto it = fields_.find(number);
  return it == fields_.end() ? nullptr : it->second.get();
}

// Writes plain field numbers, not wire tags with a type in the low bits. They come out ascending
// because the map is ordered.
void QVTx_PBUnknownFieldSet::getTags(std::uint32_t* tags) const {
  for (const auto& entry : fields_) *tags++ = static_cast<std::uint32_t>(entry.first);
}

// The vector is new but the fields in it are the set's own, so a change to one shows in the set.
std::vector<platform::Ref<QVTx_PBField>> QVTx_PBUnknownFieldSet::sortedFields() const {
  std::vector<platform::Ref<QVTx_PBField>> out;
  out.reserve(fields_.size());
  for (const auto& entry : fields_) out.push_back(entry.second);
  return out;
}

// Replaces a field already held under that number instead of merging, and holds the given object
// itself. Use mergeField to keep the old values or to avoid sharing.
void QVTx_PBUnknownFieldSet::addField(QVTx_PBField* field) {
  checkNumber(field->number());
  fields_[field->number()] = field;
}

// The returned pointer belongs to the set and is not an extra reference. Zero is rejected only on
// the way to creating a field; with `create` false it simply gives null.
QVTx_PBMutableField* QVTx_PBUnknownFieldSet::getFieldBuilder(std::int32_t number, bool create) {
  auto it = fields_.find(number);
  if (it != fields_.end()) return static_cast<QVTx_PBMutableField*>(it->second.get());
  if (!create) return nullptr;
  checkNumber(number);
  auto field = QVTx_PBMutableField::initWithNumber(number);
  // Taken before the move below, which empties `field`.
  QVTx_PBMutableField* raw = field.get();
  fields_.emplace(number, std::move(field));
  return raw;
}

void QVTx_PBUnknownFieldSet::mergeField(const QVTx_PBField* field) {
  checkNumber(field->number());
  auto it = fields_.find(field->number());
  if (it == fields_.end()) {
    fields_.emplace(field->number(), field->deepCopy());
  } else {
    static_cast<QVTx_PBMutableField*>(it->second.get())->mergeFromField(field);
  }
}

void QVTx_PBUnknownFieldSet::mergeUnknownFields(const QVTx_PBUnknownFieldSet* other) {
  if (!other || other == this) {
    // Merging a set into itself would append to lists while reading them, so it goes through a
    // copy. The values double: a varint list of 150 becomes 150, 150.
    if (other == this && !fields_.empty()) mergeUnknownFields(copy().get());
    return;
  }
  for (const auto& entry : other->fields_) mergeField(entry.second.get());
}

void QVTx_PBUnknownFieldSet::mergeVarintField(std::int32_t number, std::int32_t value) {
  // The step through int64 makes the sign fill the upper half: -1 is stored as 0xFFFFFFFFFFFFFFFF,
  // which a varint writes in ten bytes. Going through uint32 would store 4294967295 instead.
  getFieldBuilder(number, true)->addVarint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void QVTx_PBUnknownFieldSet::mergeMessageSetMessage(std::int32_t typeId, const platform::Bytes& data) {
  getFieldBuilder(typeId, true)->addLengthDelimited(data);
}

// A tag is the field number shifted left by three with the wire type in the low bits, so 0x2b is
// number 5, type 3. The field is looked up before its value is read, so a tag with number 0 and a
// value type raises without reading the value.
bool QVTx_PBUnknownFieldSet::mergeFieldFrom(std::int32_t tag, QVTx_PBCodedInputStream* input) {
  const std::int32_t number = QVTx_PBWireFormatGetTagFieldNumber(tag);
  switch (QVTx_PBWireFormatGetTagWireType(tag)) {
    case PBWireFormatVarint:
      getFieldBuilder(number, true)->addVarint(static_cast<std::uint64_t>(input->readInt64()));
      return true;
    case PBWireFormatFixed64:
      getFieldBuilder(number, true)->addFixed64(input->readFixed64());
      return true;
    case PBWireFormatLengthDelimited: {
      QVTx_PBMutableField* field = getFieldBuilder(number, true);
      field->addLengthDelimited(input->readData());
      return true;
    }
    case PBWireFormatStartGroup: {
      QVTx_PBMutableField* field = getFieldBuilder(number, true);
      // The group's fields go into a fresh set, keeping their numbers apart from this set's. The
      // number is passed along because a group closes with an end tag of the same number.
      auto group = make();
      input->readUnknownGroup(number, group.get());
      field->addGroup(group.get());
      return true;
    }
    case PBWireFormatFixed32:
      getFieldBuilder(number, true)->addFixed32(input->readFixed32());
      return true;
    default:
      return false;
  }
}

void QVTx_PBUnknownFieldSet::mergeFromCodedInputStream(QVTx_PBCodedInputStream* input) {
  while (true) {
    const std::int32_t tag = QVTx_PBReadTag(input);
    // Stops at tag 0, the end of input, or at a tag that starts no value, such as the end of an
    // enclosing group. The caller has to check which it was.
    if (tag == 0 || !mergeFieldFrom(tag, input)) return;
  }
}

void QVTx_PBUnknownFieldSet::mergeFromData(const platform::Bytes& data) {
  QVTx_PBCodedInputStream input(data);
  mergeFromCodedInputStream(&input);
  // The loop also returns quietly on a stray end-group tag; this check is what turns that into an
  // error.
  input.checkLastTagWas(0);
}

void QVTx_PBUnknownFieldSet::writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const {
  for (const auto& entry : fields_) entry.second->writeToOutput(output);
}

// A field without length-delimited values adds nothing here.
void QVTx_PBUnknownFieldSet::writeAsMessageSetTo(QVTx_PBCodedOutputStream* output) const {
  for (const auto& entry : fields_) entry.second->writeAsMessageSetExtensionToOutput(output);
}

std::size_t QVTx_PBUnknownFieldSet::serializedSize() const {
  std::size_t size = 0;
  for (const auto& entry : fields_) size += entry.second->serializedSize();
  return size;
}

std::size_t QVTx_PBUnknownFieldSet::serializedSizeAsMessageSet() const {
  std::size_t size = 0;
  for (const auto& entry : fields_) size += entry.second->serializedSizeAsMessageSetExtension();
  return size;
}

platform::Bytes QVTx_PBUnknownFieldSet::data() const { return pb_detail::serializedBytes(*this); }

// Equal counts plus a match for each of our numbers mean that both sets hold the same numbers. The
// lookup by key is needed because fields don't compare their numbers. A field that is held but has
// no values still counts, so such a set differs from an empty one.
bool QVTx_PBUnknownFieldSet::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  auto* o = dynamic_cast<const QVTx_PBUnknownFieldSet*>(other);
  if (!o || fields_.size() != o->fields_.size()) return false;
  for (const auto& [number, field] : fields_) {
    QVTx_PBField* theirs = o->getField(number);
    if (!theirs || !field->isEqual(theirs)) return false;
  }
  return true;
}

std::size_t QVTx_PBUnknownFieldSet::hash() const {
  // Like a dictionary's: cheap and consistent with isEqual.
  return fields_.size();
}

std::string QVTx_PBUnknownFieldSet::description() const {
  // `this` is never null, so the optional always holds text and can be unwrapped directly.
  return platform::stringWithFormat("<%s %p>: TextFormat: {\n", className().c_str(), static_cast<const void*>(this)) +
         *QVTx_PBTextFormatForUnknownFieldSet(this, "  ") + "}";
}

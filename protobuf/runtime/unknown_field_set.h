#pragma once

// Unknown fields: what a message read from a newer peer carries that its
// descriptor does not know (and invalid enum values), kept by field number
// and wire type so that writing the message out again loses nothing.
//
// A set maps field numbers to QVTx_PBField; a field keeps one list per kind
// of wire value (varint, fixed 32, fixed 64, length-delimited, group). Values
// keep their arrival order within a list; the order between lists is not
// kept: a field writes its varints, then fixed 32s, fixed 64s, bytes and
// groups, and a set writes its fields in ascending number.
//
//   auto set = QVTx_PBUnknownFieldSet::make();
//   set->mergeFromData(bytes);            // 08 96 01 → field 1, varint 150
//   set->getField(1)->varintList()->uint64AtIndex(0);
//
// Copies (copy(), and a message's setUnknownFields) copy the field objects
// and their lists, so a later change to a copy never shows in the original.
//
// Threading: none; a set belongs to its message and one thread at a time.

#include <cstdint>
#include <map>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/ref.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/root_object.h"
#include "protobuf/runtime/wire_format.h"

class QVTx_PBCodedInputStream;
class QVTx_PBCodedOutputStream;
class QVTx_PBMutableField;
class QVTx_PBUnknownFieldSet;

class QVTx_PBField : public QVTx_PBRootObject {
  PLATFORM_OBJECT(QVTx_PBField, QVTx_PBRootObject)
 public:
  std::int32_t number() const { return number_; }
  // The lists as they are; null until a value of that kind was added.
  QVTx_PBMutableArray* varintList() const { return varints_.get(); }
  QVTx_PBMutableArray* fixed32List() const { return fixed32s_.get(); }
  QVTx_PBMutableArray* fixed64List() const { return fixed64s_.get(); }
  // PBDataObject elements.
  QVTx_PBMutableArray* lengthDelimitedList() const { return lengthDelimited_.get(); }
  // QVTx_PBUnknownFieldSet elements.
  QVTx_PBMutableArray* groupList() const { return groups_.get(); }

  void writeToOutput(QVTx_PBCodedOutputStream* output) const;
  std::size_t serializedSize() const;
  void writeAsMessageSetExtensionToOutput(QVTx_PBCodedOutputStream* output) const;
  std::size_t serializedSizeAsMessageSetExtension() const;

  // A mutable field with copies of this field's lists (groups copied too).
  platform::Ref<QVTx_PBMutableField> deepCopy() const;

  // The numbers are not compared; a missing list equals an empty one.
  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override;
  std::string description() const override;

 protected:
  explicit QVTx_PBField(std::int32_t number) : number_(number) {}

  std::int32_t number_;
  platform::Ref<QVTx_PBMutableArray> varints_;
  platform::Ref<QVTx_PBMutableArray> fixed32s_;
  platform::Ref<QVTx_PBMutableArray> fixed64s_;
  platform::Ref<QVTx_PBMutableArray> lengthDelimited_;
  platform::Ref<QVTx_PBMutableArray> groups_;
};

class QVTx_PBMutableField : public QVTx_PBField {
  PLATFORM_OBJECT(QVTx_PBMutableField, QVTx_PBField)
 public:
  static platform::Ref<QVTx_PBMutableField> initWithNumber(std::int32_t number);

  void addVarint(std::uint64_t value);
  void addFixed32(std::uint32_t value);
  void addFixed64(std::uint64_t value);
  void addLengthDelimited(const platform::Bytes& value);
  void addGroup(QVTx_PBUnknownFieldSet* value);
  // Appends each non-empty list of `other` (its values, not its objects).
  void mergeFromField(const QVTx_PBField* other);

 private:
  explicit QVTx_PBMutableField(std::int32_t number) : QVTx_PBField(number) {}
};

class QVTx_PBUnknownFieldSet : public QVTx_PBRootObject, public PBWireUnknownFieldSet {
  PLATFORM_OBJECT(QVTx_PBUnknownFieldSet, QVTx_PBRootObject)
 public:
  static platform::Ref<QVTx_PBUnknownFieldSet> make();
  // A set holding copies of the given fields.
  static platform::Ref<QVTx_PBUnknownFieldSet> initWithFields(const std::map<std::int32_t, platform::Ref<QVTx_PBField>>& fields);

  // A new set with copies of every field object (see the header comment).
  platform::Ref<QVTx_PBUnknownFieldSet> copy() const;

  bool hasField(std::int32_t number) const { return fields_.count(number) != 0; }
  QVTx_PBField* getField(std::int32_t number) const;
  std::uint32_t countOfFields() const { return static_cast<std::uint32_t>(fields_.size()); }
  // Every held field number; `tags` holds countOfFields() entries.
  void getTags(std::uint32_t* tags) const;
  // Ascending field number; empty for an empty set.
  std::vector<platform::Ref<QVTx_PBField>> sortedFields() const;
  const std::map<std::int32_t, platform::Ref<QVTx_PBField>>& fields() const { return fields_; }

  // Number 0 raises NSInvalidArgumentException "Zero is not a valid field number.".
  void addField(QVTx_PBField* field);
  QVTx_PBMutableField* getFieldBuilder(std::int32_t number, bool create);
  // Appends to the held field of that number, or adds a copy of `field`.
  void mergeField(const QVTx_PBField* field);
  void mergeUnknownFields(const QVTx_PBUnknownFieldSet* other);
  // The value sign-extended to 64 bits.
  void mergeVarintField(std::int32_t number, std::int32_t value);
  void mergeMessageSetMessage(std::int32_t typeId, const platform::Bytes& data);

  // One value of the tag's wire type; false (nothing read) for an end-group
  // tag or an invalid wire type.
  bool mergeFieldFrom(std::int32_t tag, QVTx_PBCodedInputStream* input);
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream* input) override;
  // The bytes must end exactly at the end of the set.
  void mergeFromData(const platform::Bytes& data);
  static bool isFieldTag(std::int32_t tag) { return QVTx_PBWireFormatGetTagWireType(tag) != PBWireFormatEndGroup; }

  void writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const override;
  void writeAsMessageSetTo(QVTx_PBCodedOutputStream* output) const;
  std::size_t serializedSize() const override;
  std::size_t serializedSizeAsMessageSet() const;
  platform::Bytes data() const;

  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override;
  std::string description() const override;

 private:
  QVTx_PBUnknownFieldSet() = default;

  std::map<std::int32_t, platform::Ref<QVTx_PBField>> fields_;
};

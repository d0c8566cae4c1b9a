#pragma once

// The reference types that hold a string or a byte buffer where the runtime
// needs an object: the 8-byte slots of string and bytes fields, and the
// elements of repeated string and bytes fields (arrays of objects).
//
// Both are immutable once shared, so a copied message may share them with its
// original; a setter reuses the object only while the slot is its one holder.
//
//   platform::Ref<PBStringObject> s = PBStringObject::make("text");
//   array->addObject(s.get());
//
// Threading: immutable; share across threads freely.

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/class_info.h"
#include "protobuf/runtime/small_blocks.h"

class PBStringObject : public platform::Object {
  PLATFORM_OBJECT(PBStringObject, platform::Object)
 public:
  static void* operator new(std::size_t size) { return pb_detail::allocateSmallBlock(size); }
  static void operator delete(void* p) { pb_detail::freeSmallBlock(p); }
  static platform::Ref<PBStringObject> make(std::string value) {
    auto* object = new PBStringObject(std::move(value));
    object->retainNew();
    return platform::Ref<PBStringObject>::adopt(object);
  }
  // The one shared empty string, never freed.
  static PBStringObject* empty();

  const std::string& value() const { return value_; }
  // Only for the one holder of the object (retainCount() == 1), which may
  // reuse it instead of making a new one: nobody else can see the change.
  void replaceValueOfUnsharedObject(std::string value) { value_ = std::move(value); }

  // The text itself, as the platform's strings describe themselves.
  std::string description() const override { return value_; }
  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override;

 private:
  explicit PBStringObject(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

class PBDataObject : public platform::Object {
  PLATFORM_OBJECT(PBDataObject, platform::Object)
 public:
  static void* operator new(std::size_t size) { return pb_detail::allocateSmallBlock(size); }
  static void operator delete(void* p) { pb_detail::freeSmallBlock(p); }
  static platform::Ref<PBDataObject> make(platform::Bytes value) {
    auto* object = new PBDataObject(std::move(value));
    object->retainNew();
    return platform::Ref<PBDataObject>::adopt(object);
  }
  // The one shared empty byte buffer, never freed.
  static PBDataObject* empty();

  const platform::Bytes& value() const { return value_; }
  void replaceValueOfUnsharedObject(platform::Bytes value) { value_ = std::move(value); }

  std::string description() const override { return value_.description(); }
  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override { return value_.hash(); }

 private:
  explicit PBDataObject(platform::Bytes value) : value_(std::move(value)) {}
  platform::Bytes value_;
};

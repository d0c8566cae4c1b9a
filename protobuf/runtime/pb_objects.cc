/*
 * Compares boxed strings and byte buffers by content, so that separate objects with equal values
 * count as equal, and provides one lasting empty instance of each.
 */
#include "protobuf/runtime/pb_objects.h"

#include <functional>

PLATFORM_DEFINE_CLASS(PBStringObject, platform::Object)
PLATFORM_DEFINE_CLASS(PBDataObject, platform::Object)

PBStringObject* PBStringObject::empty() {
  // Leaked on purpose: field defaults point at it for the life of the process.
  static PBStringObject* const shared = make(std::string()).leak();
  return shared;
}

bool PBStringObject::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  auto* s = dynamic_cast<const PBStringObject*>(other);
  return s && s->value_ == value_;
}

std::size_t PBStringObject::hash() const { return std::hash<std::string>()(value_); }

PBDataObject* PBDataObject::empty() {
  // The leaked reference still counts as a holder, so a slot that retains this object is not its
  // sole holder and must not reuse it.
  static PBDataObject* const shared = make(platform::Bytes()).leak();
  return shared;
}

bool PBDataObject::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  auto* d = dynamic_cast<const PBDataObject*>(other);
  return d && d->value_ == value_;
}

/*
 * Stores a copy of raw bytes beside a type encoding and gives them back only for a matching size.
 * Equality looks at both parts, while hashing and printing use the bytes alone.
 */
#include "platform/value_box.h"

#include <cstdio>
#include <cstring>

#include "platform/class_info.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(ValueBox, Object, "NSValue")

Ref<ValueBox> ValueBox::valueWithBytes(const void* bytes, std::size_t size, std::string objCType) {
  Ref<ValueBox> box(new ValueBox);
  box->objCType_ = std::move(objCType);
  // With size 0 the pointer is not used, which is why it may be null.
  if (size > 0) {
    const auto* begin = static_cast<const unsigned char*>(bytes);
    box->bytes_.assign(begin, begin + size);
  }
  return box;
}

bool ValueBox::getValue(void* out, std::size_t size) const {
  if (size != bytes_.size()) return false;
  // An empty vector's data() may be null, and memcpy must not receive null even for zero bytes.
  if (size > 0) std::memcpy(out, bytes_.data(), size);
  return true;
}

bool ValueBox::isEqual(const Object* other) const {
  if (other == this) return true;
  // The cast yields null for a null pointer as well as for another class, so both compare unequal.
  const auto* box = dynamic_cast<const ValueBox*>(other);
  return box != nullptr && box->objCType_ == objCType_ && box->bytes_ == bytes_;
}

// The type encoding is left out: boxes that differ only there collide, which is allowed, and
// isEqual tells them apart.
std::size_t ValueBox::hash() const {
  // FNV-1a over the bytes: equal boxes hash alike.
  std::size_t h = 1469598103934665603ull;
  for (unsigned char b : bytes_) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string ValueBox::description() const {
  std::string text = "<";
  char hex[3];
  // Two digits and the terminator fill hex exactly; 0x0a prints as "0a".
  for (unsigned char b : bytes_) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  return text + ">";
}

}  // namespace platform

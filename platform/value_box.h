#pragma once

// platform::ValueBox: a few bytes of a plain value wrapped in an object,
// together with the type encoding that says what they hold, so that a plain
// value can travel where objects do (arrays, dictionaries, user info).
//
//   Point p{1, 2};
//   auto box = ValueBox::valueWithBytes(&p, sizeof p, "{Point=dd}");
//   Point back;
//   if (box->objCType() == "{Point=dd}" && box->getValue(&back, sizeof back)) ...
//
// A reader checks the type encoding before it takes the bytes out; getValue
// refuses a size that is not the stored one, so a box of another type is
// never read past its end.
//
// Threading: immutable; share freely.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

class ValueBox : public Object {
  PLATFORM_OBJECT(ValueBox, Object)

 public:
  // Copies `size` bytes from `bytes` (which may be null only when size is 0).
  static Ref<ValueBox> valueWithBytes(const void* bytes, std::size_t size, std::string objCType);

  const std::string& objCType() const { return objCType_; }
  std::size_t size() const { return bytes_.size(); }
  // Copies the bytes into `out` when `size` is the stored size; otherwise
  // copies nothing and answers false.
  bool getValue(void* out, std::size_t size) const;

  // Same type encoding and same bytes.
  bool isEqual(const Object* other) const override;
  std::size_t hash() const override;
  std::string description() const override;

 private:
  ValueBox() = default;
  std::string objCType_;
  std::vector<unsigned char> bytes_;
};

}  // namespace platform

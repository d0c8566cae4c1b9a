/*
 * Memory streams append each write to one growing buffer and accept it whole, so no write comes
 * back short.
 */
#include "platform/output_stream.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(OutputStream, Object, "NSOutputStream")
PLATFORM_DEFINE_CLASS(MemoryOutputStream, OutputStream)

std::ptrdiff_t MemoryOutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  bytes_.insert(bytes_.end(), bytes, bytes + length);
  return static_cast<std::ptrdiff_t>(length);
}

}  // namespace platform

/*
 * Implements an immutable byte buffer whose slices share one allocation through a common owner,
 * each carrying its own offset and size.
 */
#include "platform/bytes.h"

#include <cstring>
#include <functional>

namespace platform {

Bytes::Bytes(const void* data, std::size_t size) {
  if (size == 0) return;
  *this = filledBy(size, [&](std::uint8_t* first) { std::memcpy(first, data, size); });
}

// The size is read before the move, which leaves the source vector empty.
Bytes::Bytes(std::vector<std::uint8_t>&& data) {
  if (data.empty()) return;
  size_ = data.size();
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  // The aliasing constructor points at the first byte while sharing ownership of the vector, so
  // any slice keeps the whole vector alive.
  storage_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  Bytes out;
  if (offset >= size_) return out;
  out.storage_ = storage_;
  out.offset_ = offset_ + offset;
  // Subtracting first avoids the overflow that offset + length could cause: with size 10, offset 8
  // and length 5, the result has 2 bytes.
  out.size_ = std::min(length, size_ - offset);
  return out;
}

std::string Bytes::description() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < size_; ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += kHex[data()[i] >> 4];
    out += kHex[data()[i] & 15];
  }
  out += '>';
  return out;
}

std::size_t Bytes::hash() const { return std::hash<std::string_view>()(view()); }

}  // namespace platform

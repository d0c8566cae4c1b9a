#pragma once

// platform::DispatchData: an immutable byte sequence made of several
// regions, so that a body built from many buffers can be handed on without
// concatenating them, and a reader can walk it region by region.
//
//   platform::DispatchData data;
//   data.append(platform::Bytes::fromString("head"));
//   data.append(body);
//   for (const platform::Bytes& region : data.regions()) ...
//   platform::Bytes middle = data.subrange(2, 6);  // copies only across regions
//
// Empty buffers are not kept as regions. Regions share the bytes they were
// given (Bytes are immutable, so sharing is as good as copying).
//
// Threading: a value type; share a finished value across threads freely.

#include <cstddef>
#include <vector>

#include "platform/bytes.h"

namespace platform {

class DispatchData {
 public:
  DispatchData() = default;
  DispatchData(Bytes bytes) { append(std::move(bytes)); }  // NOLINT: one region
  explicit DispatchData(std::vector<Bytes> regions) {
    for (Bytes& region : regions) append(std::move(region));
  }

  void append(Bytes region);
  void append(const DispatchData& other);

  const std::vector<Bytes>& regions() const { return regions_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // [offset, offset + length) clamped to the end: a slice when it lies in one
  // region, else a copy.
  Bytes subrange(std::size_t offset, std::size_t length) const;
  // All bytes in one buffer.
  Bytes contiguous() const { return subrange(0, size_); }

  friend bool operator==(const DispatchData& a, const DispatchData& b);

 private:
  std::vector<Bytes> regions_;
  std::size_t size_ = 0;
};

}  // namespace platform

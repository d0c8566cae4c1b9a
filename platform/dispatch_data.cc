/*
 * Joins and slices a list of byte regions, relying on a running total that matches their summed
 * sizes.
 */
#include "platform/dispatch_data.h"

#include <algorithm>
#include <cstring>

namespace platform {

void DispatchData::append(Bytes region) {
  if (region.empty()) return;
  // Counted before the move, which may leave region empty.
  size_ += region.size();
  regions_.push_back(std::move(region));
}

void DispatchData::append(const DispatchData& other) {
  for (const Bytes& region : other.regions_) append(region);
}

Bytes DispatchData::subrange(std::size_t offset, std::size_t length) const {
  // Also catches empty data, so the walk below always finds a region holding offset.
  if (offset >= size_) return Bytes();
  // Subtracting cannot wrap here; offset + length could.
  length = std::min(length, size_ - offset);
  auto region = regions_.begin();
  std::size_t start = 0;
  while (offset >= start + region->size()) start += (region++)->size();
  if (offset - start + length <= region->size()) return region->slice(offset - start, length);
  // Across regions: one buffer of the exact size, each byte copied once.
  return Bytes::filledBy(length, [&](std::uint8_t* out) {
    std::size_t from = offset - start, left = length;
    // Only the first region is entered midway: (2, 2) over abc|defg takes c, then d.
    for (; left > 0; ++region, from = 0) {
      const std::size_t take = std::min(region->size() - from, left);
      std::memcpy(out, region->data() + from, take);
      out += take;
      left -= take;
    }
  });
}

bool operator==(const DispatchData& a, const DispatchData& b) {
  // Different sizes settle it without joining; where the regions split does not matter.
  return a.size() == b.size() && a.contiguous() == b.contiguous();
}

}  // namespace platform

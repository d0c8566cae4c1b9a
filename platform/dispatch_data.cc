#include "platform/dispatch_data.h"

#include <algorithm>
#include <cstring>

namespace platform {

void DispatchData::append(Bytes region) {
  if (region.empty()) return;
  size_ += region.size();
  regions_.push_back(std::move(region));
}

void DispatchData::append(const DispatchData& other) {
  for (const Bytes& region : other.regions_) append(region);
}

Bytes DispatchData::subrange(std::size_t offset, std::size_t length) const {
  if (offset >= size_) return Bytes();
  length = std::min(length, size_ - offset);
  std::size_t start = 0;
  std::vector<std::uint8_t> copy;
  for (const Bytes& region : regions_) {
    const std::size_t end = start + region.size();
    if (offset < end) {
      const std::size_t from = offset - start;
      const std::size_t take = std::min(region.size() - from, length);
      if (copy.empty() && take == length) return region.slice(from, take);
      copy.insert(copy.end(), region.data() + from, region.data() + from + take);
      offset += take;
      length -= take;
      if (length == 0) break;
    }
    start = end;
  }
  return Bytes(std::move(copy));
}

bool operator==(const DispatchData& a, const DispatchData& b) {
  return a.size() == b.size() && a.contiguous() == b.contiguous();
}

}  // namespace platform

#pragma once

// The heap a benchmark's parsed result holds, for the "held_bytes" counters
// that the ratio table compares.

#include <malloc.h>

#include <cstddef>

#include "protobuf/runtime/small_blocks.h"

namespace bench {

// What malloc has handed out and not had back, counted at its block sizes
// (the arenas' blocks in use and the blocks mapped on their own, such as
// large arrays), and the blocks in use in our runtime's own chunks, which
// malloc does not see, at theirs.
inline std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + pb_detail::smallBlockBytesInUse();
}

// The bytes `make()` leaves allocated while its result lives.
template <class Make>
double heldBy(Make make) {
  const std::size_t before = heapInUse();
  auto held = make();
  return static_cast<double>(heapInUse() - before);
}

}  // namespace bench

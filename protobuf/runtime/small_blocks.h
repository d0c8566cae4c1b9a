#pragma once

// The allocator of the small heap blocks that messages and their arrays are
// made of.
//
// Parsing makes thousands of such objects in the order a later walk visits
// them, and a walk of a parsed tree is bound by memory latency: what it costs
// follows where the tree lies. So blocks are cut in order from 64 KiB chunks,
// each chunk serving one size (in 8-byte steps, with no size word in front
// of a block), and a chunk whose blocks are all free is started again from
// its front. A tree parsed after earlier work was dropped is then laid out in
// the order it was made, whatever that work left behind; malloc (or a cache
// of freed blocks) would hand it the earlier work's blocks in the order they
// were freed.
//
// Each thread cuts from chunks of its own. A block may be freed on any
// thread: the thread that owns its chunk takes it back the next time it
// needs a chunk (once that thread has ended, the next thread that takes its
// chunks over or needs a new chunk does). Until then the block stays held:
// a thread that made a large tree and then stops allocating keeps that
// tree's chunks while another thread frees it. A
// thread keeps at most kSmallBlockKeptBytes of empty chunks for reuse; the
// rest go back to the system. Builds under AddressSanitizer (or
// MemorySanitizer) take every block from malloc, so that every use after
// free is still seen.
//
//   void* p = pb_detail::allocateSmallBlock(size);
//   pb_detail::freeSmallBlock(p);

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QVT_PB_CACHE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QVT_PB_CACHE_BLOCKS 0
#endif
#endif
#ifndef QVT_PB_CACHE_BLOCKS
#define QVT_PB_CACHE_BLOCKS 1
#endif

namespace pb_detail {

inline constexpr bool kSmallBlocksCached = QVT_PB_CACHE_BLOCKS;

// Larger requests go to malloc.
inline constexpr std::size_t kSmallBlockLimit = 520;
// What a block is aligned to (objects made in one need no more).
inline constexpr std::size_t kSmallBlockAlignment = 8;
inline constexpr std::size_t kSmallBlockKeptBytes = std::size_t{8} << 20;

// Null when no memory can be had.
void* tryAllocateSmallBlock(std::size_t size);
// Raises std::bad_alloc instead.
void* allocateSmallBlock(std::size_t size);
// A block of ours or any block from malloc, or null (ignored).
void freeSmallBlock(void* block);
// `block` (ours, from malloc, or null) moved to a block of `size` bytes,
// which comes from malloc when it is larger than kSmallBlockLimit. Null when
// no memory can be had, and `block` is then unchanged.
void* tryReallocateSmallBlock(void* block, std::size_t size);

// The bytes of the blocks in use, counted at their block sizes, on every
// thread: the chunks' counterpart of the heap in use that malloc's
// statistics report, which do not see them.
std::size_t smallBlockBytesInUse();
// The empty chunks' bytes kept for reuse on every thread (in no statistics
// of malloc's either).
std::size_t smallBlockBytesKept();

}  // namespace pb_detail

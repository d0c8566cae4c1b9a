#pragma once

// A per-thread cache of the small heap blocks that messages, their strings
// and their arrays are made of.
//
// Parsing makes thousands of such objects and dropping a message tree frees
// them all at once. The general allocator files most of those blocks away,
// merges neighbours and sorts them again at the next parse; keeping freed
// blocks on per-size free lists of the thread that freed them lets the next
// parse take them back with a pop instead.
//
// Blocks come from malloc and go back to it, so a block may be freed on any
// thread. Each thread keeps at most kSmallBlockCacheBytes in its lists: a
// block that would pass that gives the whole cache back to malloc first, so
// the cache follows the current work. A thread gives its cache back when it
// ends. Builds under a
// sanitizer cache nothing, so that every use after free is still seen.
//
//   void* p = pb_detail::allocateSmallBlock(size);
//   pb_detail::freeSmallBlock(p);

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVT_PB_CACHE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QVT_PB_CACHE_BLOCKS 0
#endif
#endif
#ifndef QVT_PB_CACHE_BLOCKS
#define QVT_PB_CACHE_BLOCKS 1
#endif

namespace pb_detail {

inline constexpr bool kSmallBlocksCached = QVT_PB_CACHE_BLOCKS;

// Larger blocks are not cached.
inline constexpr std::size_t kSmallBlockLimit = 520;
inline constexpr std::size_t kSmallBlockCacheBytes = std::size_t{8} << 20;

// Null when no memory can be had.
void* tryAllocateSmallBlock(std::size_t size);
// Raises std::bad_alloc instead.
void* allocateSmallBlock(std::size_t size);
// Any block from malloc, or null (ignored).
void freeSmallBlock(void* block);
// What the calling thread's lists hold, in bytes as the allocator's
// statistics count them (each block with its size word): memory that counts
// as in use there but holds no object.
std::size_t cachedSmallBlockBytes();

}  // namespace pb_detail

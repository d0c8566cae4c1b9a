#include "protobuf/runtime/small_blocks.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace pb_detail {
namespace {

// Size classes follow the allocator's own: its blocks step by 16 bytes and
// each gives 8 bytes less than its step to the caller (24, 40, 56, ...), so
// a class asks for exactly what a block of its step holds and wastes none.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kClasses = (kSmallBlockLimit - kSmallest) / kGranule + 1;

constexpr std::size_t classSize(std::size_t cls) { return kSmallest + cls * kGranule; }
// What a block of the class takes from the allocator: its usable bytes and
// the size word in front of them. The cache counts blocks at this size, the
// one the allocator's statistics count them at, so that subtracting what
// the cache holds from those statistics leaves exactly what is in use.
constexpr std::size_t kBlockHeader = sizeof(std::size_t);
constexpr std::size_t blockBytes(std::size_t cls) { return classSize(cls) + kBlockHeader; }
// The class that holds `size` bytes (kClasses when none does).
constexpr std::size_t classFor(std::size_t size) {
  return size <= kSmallest ? 0 : (size - kSmallest + kGranule - 1) / kGranule;
}
// The class a block of that usable size serves (kClasses when none).
constexpr std::size_t classServedBy(std::size_t usable) {
  return usable < kSmallest ? kClasses : (usable - kSmallest) / kGranule;
}

// A freed block's first word links it to the next one of its list.
struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* lists[kClasses] = {};
  std::size_t bytes = 0;

  void giveBack() {
    for (FreeBlock*& head : lists) {
      while (FreeBlock* b = head) {
        head = b->next;
        std::free(b);
      }
    }
    bytes = 0;
  }
  ~Cache() { giveBack(); }
};

#if QVT_PB_CACHE_BLOCKS
// The pointer is plain thread-local data (no guard on each use); the owner
// below frees the cache when the thread ends and clears the pointer, so
// blocks freed later in the thread's teardown go straight back to malloc.
// Initial-exec: these are read on every allocation, and a general TLS
// look-up there costs a call.
__attribute__((tls_model("initial-exec"))) thread_local Cache* tlsCache = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool tlsCacheGone = false;

struct CacheOwner {
  Cache cache;
  CacheOwner() { tlsCache = &cache; }
  ~CacheOwner() {
    tlsCache = nullptr;
    tlsCacheGone = true;
  }
};

Cache* cache() {
  if (Cache* c = tlsCache) return c;
  if (tlsCacheGone) return nullptr;
  thread_local CacheOwner owner;
  return tlsCache;
}
#endif

}  // namespace

void* tryAllocateSmallBlock(std::size_t size) {
#if QVT_PB_CACHE_BLOCKS
  const std::size_t cls = classFor(size);
  if (cls < kClasses) {
    if (Cache* c = cache()) {
      if (FreeBlock* b = c->lists[cls]) {
        c->lists[cls] = b->next;
        c->bytes -= blockBytes(cls);
        return b;
      }
    }
    size = classSize(cls);
  }
#endif
  return std::malloc(size ? size : 1);
}

void* allocateSmallBlock(std::size_t size) {
  void* p = tryAllocateSmallBlock(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void freeSmallBlock(void* block) {
  if (!block) return;
#if QVT_PB_CACHE_BLOCKS
  // The block serves any request its usable size covers.
  const std::size_t cls = classServedBy(malloc_usable_size(block));
  if (cls < kClasses) {
    Cache* c = tlsCache;
    if (!c && !tlsCacheGone) c = cache();
    if (c) {
      // A full cache goes back whole: what it holds is the shape of earlier
      // work, and keeping it would send all of the current work to malloc.
      if (c->bytes + blockBytes(cls) > kSmallBlockCacheBytes) c->giveBack();
      auto* b = static_cast<FreeBlock*>(block);
      b->next = c->lists[cls];
      c->lists[cls] = b;
      c->bytes += blockBytes(cls);
      return;
    }
  }
#endif
  std::free(block);
}

std::size_t cachedSmallBlockBytes() {
#if QVT_PB_CACHE_BLOCKS
  if (Cache* c = tlsCache) return c->bytes;
#endif
  return 0;
}

}  // namespace pb_detail

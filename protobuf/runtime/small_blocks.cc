#include "protobuf/runtime/small_blocks.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace pb_detail {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kSmallBlockLimit / kGranule + 1;

// A freed block's first word links it to the next one of its list.
struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* lists[kClasses] = {};
  std::size_t bytes = 0;

  ~Cache() {
    for (FreeBlock*& head : lists) {
      while (FreeBlock* b = head) {
        head = b->next;
        std::free(b);
      }
    }
    bytes = 0;
  }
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
  const std::size_t cls = (size + kGranule - 1) / kGranule;
  if (cls < kClasses && cls != 0) {
    if (Cache* c = cache()) {
      if (FreeBlock* b = c->lists[cls]) {
        c->lists[cls] = b->next;
        c->bytes -= cls * kGranule;
        return b;
      }
    }
    size = cls * kGranule;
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
  const std::size_t cls = malloc_usable_size(block) / kGranule;
  if (cls < kClasses && cls != 0) {
    Cache* c = tlsCache;
    if (!c && !tlsCacheGone) c = cache();
    if (c && c->bytes + cls * kGranule <= kSmallBlockCacheBytes) {
      auto* b = static_cast<FreeBlock*>(block);
      b->next = c->lists[cls];
      c->lists[cls] = b;
      c->bytes += cls * kGranule;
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

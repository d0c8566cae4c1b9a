#include "protobuf/runtime/small_blocks.h"

#include <malloc.h>

#include <bit>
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

// The lists are kept in generations, each holding at most an eighth of the
// bound. When the newest is full, the oldest goes back to malloc and starts
// over as the newest. So a full cache gives back what was freed longest ago
// and keeps what was freed last. Giving back everything instead would, when
// a tree is dropped into a cache already holding earlier work, send most of
// that tree to malloc, and the next parse would get its blocks back in
// malloc's order, scattered over the heap, for good. Requests take the
// newest generation's blocks first, so a tree read again after being dropped
// gets its own blocks back in the order it made them.
struct Cache {
  static constexpr std::size_t kGenerations = 8;
  static constexpr std::size_t kGenerationBytes = kSmallBlockCacheBytes / kGenerations;

  FreeBlock* lists[kGenerations][kClasses] = {};
  // Per class, bit g set when lists[g] of that class holds a block: a
  // request finds its generation without looking at the empty ones.
  std::uint8_t filled[kClasses] = {};
  static_assert(kGenerations == 8, "one bit per generation in a byte");
  std::size_t generationBytes[kGenerations] = {};
  std::size_t newest = 0;

  // Where the last request was served, and how many requests in a row were
  // served far from the one before.
  static constexpr std::uintptr_t kNear = std::uintptr_t{64} << 10;
  static constexpr unsigned kFarRun = 64;
  std::uintptr_t lastServed = 0;
  unsigned farRun = 0;

  // True when the requests are being served all over the heap: the lists
  // hold blocks of work shaped unlike the current one.
  bool scattered(const void* served) {
    const auto at = reinterpret_cast<std::uintptr_t>(served);
    const bool far = at - lastServed + kNear > 2 * kNear;
    lastServed = at;
    farRun = far ? farRun + 1 : 0;
    return farRun >= kFarRun;
  }

  static void release(FreeBlock*& head) {
    while (FreeBlock* b = head) {
      head = b->next;
      std::free(b);
    }
  }
  FreeBlock* take(std::size_t cls) {
    const unsigned mask = filled[cls];
    if (!mask) return nullptr;
    std::size_t g = newest;
    if (!(mask & 1u << newest)) {
      // Turned so that the newest generation is the top bit, the one before
      // it the next, and so on: the highest bit set is the newest that
      // holds a block.
      const unsigned shift = static_cast<unsigned>(newest + 1) % kGenerations;
      const unsigned turned = ((mask >> shift) | (mask << (kGenerations - shift))) & 0xFFu;
      g = (static_cast<std::size_t>(std::bit_width(turned)) + newest) % kGenerations;
    }
    FreeBlock* b = lists[g][cls];
    lists[g][cls] = b->next;
    if (!b->next) filled[cls] = static_cast<std::uint8_t>(mask & ~(1u << g));
    generationBytes[g] -= blockBytes(cls);
    return b;
  }
  void keep(FreeBlock* b, std::size_t cls) {
    if (generationBytes[newest] + blockBytes(cls) > kGenerationBytes) {
      newest = (newest + 1) % kGenerations;
      for (std::size_t c = 0; c < kClasses; ++c) {
        release(lists[newest][c]);
        filled[c] = static_cast<std::uint8_t>(filled[c] & ~(1u << newest));
      }
      generationBytes[newest] = 0;
    }
    b->next = lists[newest][cls];
    lists[newest][cls] = b;
    filled[cls] = static_cast<std::uint8_t>(filled[cls] | 1u << newest);
    generationBytes[newest] += blockBytes(cls);
  }
  void giveBack() {
    for (auto& generation : lists) {
      for (FreeBlock*& head : generation) release(head);
    }
    for (std::uint8_t& f : filled) f = 0;
    for (std::size_t& n : generationBytes) n = 0;
  }
  // Out of line: the rare case, kept off the request's path.
  [[gnu::noinline, gnu::cold]] void giveBackAll() {
    giveBack();
    farRun = 0;
  }
  std::size_t bytes() const {
    std::size_t total = 0;
    for (std::size_t n : generationBytes) total += n;
    return total;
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
      void* p = c->take(cls);
      if (!p) p = std::malloc(classSize(cls));
      // What the lists hold would lay the current work out all over the
      // heap; malloc, which merges freed neighbours, lays it out closer.
      if (c->scattered(p)) [[unlikely]]
        c->giveBackAll();
      return p;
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
      c->keep(static_cast<FreeBlock*>(block), cls);
      return;
    }
  }
#endif
  std::free(block);
}

std::size_t cachedSmallBlockBytes() {
#if QVT_PB_CACHE_BLOCKS
  if (Cache* c = tlsCache) return c->bytes();
#endif
  return 0;
}

}  // namespace pb_detail

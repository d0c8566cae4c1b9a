#include "protobuf/runtime/small_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/thread_annotations.h"

namespace pb_detail {
#if QVT_PB_CACHE_BLOCKS
namespace {

// Class c holds blocks of (c + 1) * 8 bytes.
constexpr std::size_t kStep = kSmallBlockAlignment;
constexpr std::size_t kClasses = kSmallBlockLimit / kStep;
static_assert(kSmallBlockLimit % kStep == 0);
constexpr std::size_t classFor(std::size_t size) { return size ? (size - 1) / kStep : 0; }

constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
// Address space only: a chunk's pages are made usable when it is first cut.
// Every chunk lies in one reservation, so that telling our blocks from
// malloc's is a subtraction and a compare.
constexpr std::size_t kRegionBytes = std::size_t{64} << 30;
constexpr std::size_t kKeptChunks = kSmallBlockKeptBytes / kChunkBytes;

struct FreeBlock {
  FreeBlock* next;
};

struct Heap;

// kCurrent: the one its heap cuts its class from. kPartial: on its class's
// list of chunks with room. kFull: no room, on no list. kEmpty: no block in
// use, kept by a heap or the region.
enum class ChunkState : std::uint8_t { kCurrent, kPartial, kFull, kEmpty };

// At the front of each chunk. Only the thread that owns the chunk's heap
// reads or writes it, except `heap` and `blockSize`, which other threads read
// while they hold a block of the chunk: neither changes while one is in use.
struct alignas(64) Chunk {
  Heap* heap;
  std::uint32_t blockSize;
  std::uint32_t used;  // blocks handed out and not yet taken back
  // Offsets: the first block never handed out since the chunk was started,
  // and the end of the last whole block.
  std::uint32_t bump;
  std::uint32_t end;
  std::uint8_t cls;
  ChunkState state;
  FreeBlock* free;   // taken back and put in address order: handed out first
  FreeBlock* freed;  // taken back since, in the order they came
  Chunk* prev;       // the partial list, or (next only) an empty list
  Chunk* next;

  bool hasRoom() const { return free || freed || bump != end; }
  void sortFreed();
};
static_assert(sizeof(Chunk) == 64);

// The blocks freed in a chunk come back in whatever order their objects
// died; handing them out so would scatter the next tree over the chunk.
// Called with `free` empty.
void Chunk::sortFreed() {
  constexpr std::size_t kWordBlocks = 64 * kStep;
  auto offset = [this](const FreeBlock* b) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(b) - reinterpret_cast<const char*>(this));
  };
  // Only the words the freed blocks fall in are cleared and scanned: a
  // block freed and wanted again right after costs little.
  std::size_t low = kChunkBytes, high = 0;
  for (FreeBlock* b = freed; b; b = b->next) {
    low = std::min(low, offset(b) / kWordBlocks);
    high = std::max(high, offset(b) / kWordBlocks);
  }
  std::uint64_t slots[kChunkBytes / kWordBlocks];
  std::fill(slots + low, slots + high + 1, 0);
  for (FreeBlock* b = freed; b; b = b->next)
    slots[offset(b) / kWordBlocks] |= std::uint64_t{1} << (offset(b) / kStep % 64);
  freed = nullptr;
  for (std::size_t w = high + 1; w-- > low;) {
    for (std::uint64_t bits = slots[w]; bits;) {
      const int top = 63 - __builtin_clzll(bits);
      bits &= ~(std::uint64_t{1} << top);
      auto* b = reinterpret_cast<FreeBlock*>(reinterpret_cast<char*>(this) + w * kWordBlocks + top * kStep);
      b->next = free;
      free = b;
    }
  }
}

std::atomic<std::uintptr_t> regionBase{0};
// Set when the address space could not be had: every block then comes from
// malloc, without a lock taken for each in vain.
std::atomic<bool> regionUnavailable{false};

// The chunk of one of our blocks, or null for a block from malloc. A thread
// holding one of our blocks got it after the region was reserved, so it sees
// the base.
Chunk* chunkOf(const void* block) {
  const std::uintptr_t base = regionBase.load(std::memory_order_relaxed);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block) - base;
  if (!base || at >= kRegionBytes) return nullptr;
  return reinterpret_cast<Chunk*>(base + (at & ~(kChunkBytes - 1)));
}

// A thread's chunks. Only its owner touches it, except `remote` (pushed to
// by any thread) and the counters (read by any thread). A heap outlives its
// thread: its chunks may still hold blocks in use, so it waits on the
// region's list of orphans until a new thread takes it over.
struct Heap {
  Chunk* current[kClasses] = {};
  Chunk* partial[kClasses] = {};
  Chunk* empty = nullptr;
  std::size_t emptyCount = 0;
  std::atomic<FreeBlock*> remote{nullptr};  // freed on other threads, not yet taken back
  std::atomic<std::size_t> inUse{0};        // bytes; written by the owner only
  std::atomic<std::size_t> kept{0};
  Heap* nextHeap = nullptr;  // every heap ever made
  Heap* nextOrphan = nullptr;

  static void add(std::atomic<std::size_t>& counter, std::size_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static void subtract(std::atomic<std::size_t>& counter, std::size_t n) {
    counter.store(counter.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  }

  // Freed blocks first, in address order, then the chunk's untouched rest:
  // a tree dropped and made again takes back its own blocks in its order.
  // Null when `c` has nothing ready to hand out (see refill()).
  void* take(Chunk* c) {
    void* b;
    if (FreeBlock* f = c->free) {
      c->free = f->next;
      b = f;
    } else if (!c->freed && c->bump != c->end) {
      b = reinterpret_cast<char*>(c) + c->bump;
      c->bump += c->blockSize;
    } else {
      return nullptr;
    }
    ++c->used;
    add(inUse, c->blockSize);
    return b;
  }

  void* refill(std::size_t cls);
  Chunk* startChunk(std::size_t cls);
  void takeBack(Chunk* c, void* block);
  void keepEmpty(Chunk* c);
  void drainRemote();
  void giveBackEmpty();
  void retire();

  void linkPartial(Chunk* c) {
    c->state = ChunkState::kPartial;
    c->prev = nullptr;
    c->next = partial[c->cls];
    if (c->next) c->next->prev = c;
    partial[c->cls] = c;
  }
  void unlinkPartial(Chunk* c) {
    if (c->prev) c->prev->next = c->next;
    else partial[c->cls] = c->next;
    if (c->next) c->next->prev = c->prev;
  }
};

// Never destroyed: blocks may be freed by other objects' static destructors.
struct Region {
  platform::Mutex mutex;
  bool reserved PLATFORM_GUARDED_BY(mutex) = false;
  std::size_t cut PLATFORM_GUARDED_BY(mutex) = 0;
  // Empty chunks whose pages went back to the system (all but the first).
  Chunk* released PLATFORM_GUARDED_BY(mutex) = nullptr;
  Heap* heaps PLATFORM_GUARDED_BY(mutex) = nullptr;
  Heap* orphans PLATFORM_GUARDED_BY(mutex) = nullptr;

  Chunk* takeChunk();
  void giveBack(Chunk* c) PLATFORM_REQUIRES(mutex);
};

Region& region() {
  static Region* const r = new Region;
  return *r;
}

Chunk* Region::takeChunk() {
  platform::MutexLock lock(mutex);
  if (Chunk* c = released) {
    released = c->next;
    return c;
  }
  if (!reserved) {
    reserved = true;
    void* at = mmap(nullptr, kRegionBytes + kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED) {
      const std::uintptr_t base = (reinterpret_cast<std::uintptr_t>(at) + kChunkBytes - 1) & ~(kChunkBytes - 1);
      regionBase.store(base, std::memory_order_relaxed);
    }
  }
  const std::uintptr_t base = regionBase.load(std::memory_order_relaxed);
  if (!base) regionUnavailable.store(true, std::memory_order_relaxed);
  if (!base || cut == kRegionBytes) return nullptr;
  void* c = reinterpret_cast<void*>(base + cut);
  if (mprotect(c, kChunkBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
  cut += kChunkBytes;
  return static_cast<Chunk*>(c);
}

void Region::giveBack(Chunk* c) {
  // The first page stays, to hold the link.
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (page < kChunkBytes) madvise(reinterpret_cast<char*>(c) + page, kChunkBytes - page, MADV_DONTNEED);
  c->state = ChunkState::kEmpty;
  c->heap = nullptr;
  c->next = released;
  released = c;
}

void drainOrphans();

Chunk* Heap::startChunk(std::size_t cls) {
  Chunk* c = empty;
  if (c) {
    empty = c->next;
    --emptyCount;
    subtract(kept, kChunkBytes);
  } else if (regionUnavailable.load(std::memory_order_relaxed)) {
    return nullptr;
  } else {
    // Before the work grows, what other threads freed into ended threads'
    // chunks comes back, so that the memory held follows the work.
    drainOrphans();
    if (!(c = region().takeChunk())) return nullptr;
  }
  c->heap = this;
  c->blockSize = static_cast<std::uint32_t>((cls + 1) * kStep);
  c->used = 0;
  c->cls = static_cast<std::uint8_t>(cls);
  c->state = ChunkState::kCurrent;
  c->bump = sizeof(Chunk);
  c->end = static_cast<std::uint32_t>(sizeof(Chunk) + (kChunkBytes - sizeof(Chunk)) / c->blockSize * c->blockSize);
  c->free = c->freed = nullptr;
  c->prev = c->next = nullptr;
  return c;
}

void* Heap::refill(std::size_t cls) {
  drainRemote();
  Chunk* c = current[cls];
  if (c && !c->hasRoom()) {
    c->state = ChunkState::kFull;
    c = nullptr;
  }
  if (!c && (c = partial[cls])) {
    unlinkPartial(c);
    c->state = ChunkState::kCurrent;
  }
  if (!c) c = startChunk(cls);
  current[cls] = c;
  if (!c) return nullptr;
  if (!c->free && c->freed) c->sortFreed();
  return take(c);
}

void Heap::takeBack(Chunk* c, void* block) {
  subtract(inUse, c->blockSize);
  if (--c->used == 0) {
    if (c->state == ChunkState::kCurrent) {
      // Cut again from the front, in order, rather than from its freed blocks.
      c->free = c->freed = nullptr;
      c->bump = sizeof(Chunk);
      return;
    }
    if (c->state == ChunkState::kPartial) unlinkPartial(c);
    keepEmpty(c);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = c->freed;
  c->freed = b;
  if (c->state == ChunkState::kFull) linkPartial(c);
}

void Heap::keepEmpty(Chunk* c) {
  if (emptyCount == kKeptChunks) {
    Region& r = region();
    platform::MutexLock lock(r.mutex);
    r.giveBack(c);
    return;
  }
  c->state = ChunkState::kEmpty;
  c->next = empty;
  empty = c;
  ++emptyCount;
  add(kept, kChunkBytes);
}

void Heap::drainRemote() {
  if (!remote.load(std::memory_order_relaxed)) return;
  FreeBlock* b = remote.exchange(nullptr, std::memory_order_acquire);
  while (b) {
    FreeBlock* next = b->next;
    takeBack(chunkOf(b), b);
    b = next;
  }
}

void Heap::giveBackEmpty() {
  if (!empty) return;
  Region& r = region();
  platform::MutexLock lock(r.mutex);
  while (Chunk* c = empty) {
    empty = c->next;
    r.giveBack(c);
  }
  emptyCount = 0;
  kept.store(0, std::memory_order_relaxed);
}

// The thread is ending: what is free goes back, and the heap waits for a
// new owner with the chunks still in use.
void Heap::retire() {
  drainRemote();
  for (Chunk*& c : current) {
    if (!c) continue;
    if (c->used == 0) keepEmpty(c);
    else if (c->hasRoom()) linkPartial(c);
    else c->state = ChunkState::kFull;
    c = nullptr;
  }
  giveBackEmpty();
  Region& r = region();
  platform::MutexLock lock(r.mutex);
  nextOrphan = r.orphans;
  r.orphans = this;
}

Heap* adoptHeap() {
  Region& r = region();
  {
    platform::MutexLock lock(r.mutex);
    if (Heap* h = r.orphans) {
      r.orphans = h->nextOrphan;
      h->nextOrphan = nullptr;
      return h;
    }
  }
  Heap* h = new (std::nothrow) Heap;
  if (!h) return nullptr;
  platform::MutexLock lock(r.mutex);
  h->nextHeap = r.heaps;
  r.heaps = h;
  return h;
}

// Takes back what other threads freed into the orphans' chunks; each is
// taken off the list meanwhile, so nobody adopts it halfway.
void drainOrphans() {
  Region& r = region();
  Heap* list;
  {
    platform::MutexLock lock(r.mutex);
    list = r.orphans;
    r.orphans = nullptr;
  }
  if (!list) return;
  Heap* last = nullptr;
  for (Heap* h = list; h; h = h->nextOrphan) {
    h->drainRemote();
    h->giveBackEmpty();
    last = h;
  }
  platform::MutexLock lock(r.mutex);
  last->nextOrphan = r.orphans;
  r.orphans = list;
}

// Plain thread-local data (no guard on each use); the owner below gives the
// heap up when the thread ends and clears the pointer, so blocks freed later
// in the thread's teardown are taken back as another thread's frees are.
// Initial-exec: these are read on every allocation, and a general TLS
// look-up there costs a call.
__attribute__((tls_model("initial-exec"))) thread_local Heap* tlsHeap = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool tlsHeapGone = false;

struct HeapOwner {
  Heap* heap;
  HeapOwner() : heap(adoptHeap()) { tlsHeap = heap; }
  ~HeapOwner() {
    tlsHeap = nullptr;
    tlsHeapGone = true;
    if (heap) heap->retire();
  }
};

Heap* heap() {
  if (Heap* h = tlsHeap) return h;
  if (tlsHeapGone) return nullptr;
  thread_local HeapOwner owner;
  return tlsHeap;
}

// One of the heaps' counts, summed over every heap, live or ended.
std::size_t sumOverHeaps(std::atomic<std::size_t> Heap::*count) {
  Region& r = region();
  platform::MutexLock lock(r.mutex);
  std::size_t bytes = 0;
  for (const Heap* h = r.heaps; h; h = h->nextHeap) bytes += (h->*count).load(std::memory_order_relaxed);
  return bytes;
}

}  // namespace
#endif

void* tryAllocateSmallBlock(std::size_t size) {
#if QVT_PB_CACHE_BLOCKS
  if (size <= kSmallBlockLimit) {
    Heap* h = tlsHeap;
    if (!h && !tlsHeapGone) h = heap();
    if (h) {
      const std::size_t cls = classFor(size);
      if (Chunk* c = h->current[cls]) {
        if (void* b = h->take(c)) return b;
      }
      if (void* b = h->refill(cls)) return b;
    }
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
  if (Chunk* c = chunkOf(block)) {
    Heap* owner = c->heap;
    if (owner == tlsHeap) {
      owner->takeBack(c, block);
      return;
    }
    auto* b = static_cast<FreeBlock*>(block);
    FreeBlock* head = owner->remote.load(std::memory_order_relaxed);
    do {
      b->next = head;
    } while (!owner->remote.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
    return;
  }
#endif
  std::free(block);
}

void* tryReallocateSmallBlock(void* block, std::size_t size) {
#if QVT_PB_CACHE_BLOCKS
  if (const Chunk* c = chunkOf(block)) {
    const std::size_t had = c->blockSize;
    if (size <= had) return block;
    void* moved = size <= kSmallBlockLimit ? tryAllocateSmallBlock(size) : std::malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, had);
    freeSmallBlock(block);
    return moved;
  }
#endif
  return std::realloc(block, size ? size : 1);
}

std::size_t smallBlockBytesInUse() {
#if QVT_PB_CACHE_BLOCKS
  if (Heap* h = tlsHeap) h->drainRemote();
  drainOrphans();
  return sumOverHeaps(&Heap::inUse);
#else
  return 0;
#endif
}

std::size_t smallBlockBytesKept() {
#if QVT_PB_CACHE_BLOCKS
  return sumOverHeaps(&Heap::kept);
#else
  return 0;
#endif
}

}  // namespace pb_detail

#include "base/reference_counted.h"

namespace qvtcore::base {

ReferenceCounted::~ReferenceCounted() = default;

// A new owner is made from an existing one, which keeps the object alive, so
// the increment needs no ordering.
void ReferenceCounted::Ref() { count_.fetch_add(1, std::memory_order_relaxed); }

bool ReferenceCounted::Unref() {
  const std::int32_t count = count_.load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The caller holds the one reference: nobody else can be counting.
  if (count == 1 || count_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    count_.store(0, std::memory_order_relaxed);
    delete this;
    return true;
  }
  return false;
}

bool ReferenceCounted::RefIsUnique() const {
  const std::int32_t count = count_.load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return count == 1;
}

}  // namespace qvtcore::base

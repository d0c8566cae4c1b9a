#pragma once

// qvtcore::base::ReferenceCounted: an intrusive, thread-safe reference count
// for objects of the namespaced code that several owners share.
//
// A new object has one reference, its creator's. Every further owner calls
// Ref(); every owner, when done, calls Unref(), and the call that gives up
// the last reference deletes the object (so objects are made with new).
//
//   auto* shared = new Tile();   // count 1
//   shared->Ref();               // a second owner
//   shared->Unref();             // false: still owned
//   shared->Unref();             // true: deleted
//
// Threading: Ref and Unref may be called from any thread by owners of a
// reference; exactly one Unref destroys.

#include <atomic>
#include <cstdint>

namespace qvtcore::base {

class ReferenceCounted {
 public:
  ReferenceCounted() = default;
  ReferenceCounted(const ReferenceCounted&) = delete;
  ReferenceCounted& operator=(const ReferenceCounted&) = delete;
  virtual ~ReferenceCounted();

  void Ref();
  // True when this call destroyed the object.
  bool Unref();
  bool RefIsUnique() const;

 private:
  std::atomic<std::int32_t> count_{1};
};

}  // namespace qvtcore::base

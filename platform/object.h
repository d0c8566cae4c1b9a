#pragma once

// The root of every reference type in the library.
//
// An Object carries an intrusive, atomic reference count, a zeroing weak
// reference block that is created on first use, and the class information the
// design relies on (class names in text, kind-of tests, lookup by name).
// Ownership is expressed with platform::Ref<T> (strong) and platform::WeakRef<T>
// (zeroing weak); never delete an Object by hand.
//
//   class Fetcher : public platform::Object {
//     PLATFORM_OBJECT(Fetcher, platform::Object)
//    public:
//     static platform::Ref<Fetcher> fetcherWithURL(std::string url);
//   };
//   // in the .cc file:
//   PLATFORM_DEFINE_CLASS(Fetcher, platform::Object)
//
// Threading: retain and release may be called from any thread; a WeakRef may
// be locked from any thread while another drops the last strong reference.
// Everything else is the subclass's business.

#include <atomic>
#include <cstddef>
#include <string>

namespace platform {

class ClassInfo;

namespace detail {
class WeakControl;
}  // namespace detail

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The class information of the root class, named "NSObject" so that class
  // names printed and looked up read as the design gives them.
  static const ClassInfo* staticClassInfo();
  virtual const ClassInfo* classInfo() const;
  const std::string& className() const;

  // "<ClassName: 0x...>" unless a subclass says more.
  virtual std::string description() const;
  // Identity unless a subclass compares values; equal objects must hash alike.
  virtual bool isEqual(const Object* other) const;
  virtual std::size_t hash() const;

  // Same class or a subclass of `cls`.
  bool isKindOfClass(const ClassInfo* cls) const;
  bool isMemberOfClass(const ClassInfo* cls) const;

  // Inline: every object made, stored or dropped passes here.
  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long retainCount() const { return refs_.load(std::memory_order_relaxed); }
  // The first reference to an object its maker has just constructed and
  // shown nobody: a plain store where retain() would be an atomic add.
  // Factories that make many small objects use it; Ref::adopt takes it.
  void retainNew() const {
    if (refs_.load(std::memory_order_relaxed) == 0) refs_.store(1, std::memory_order_relaxed);
    else retain();
  }

 private:
  friend class detail::WeakControl;
  template <class T>
  friend class WeakRef;

  // Takes a reference only while the object is still alive; used by weak refs.
  bool tryRetain() const;
  detail::WeakControl* weakControl() const;

  mutable std::atomic<long> refs_{0};
  mutable std::atomic<detail::WeakControl*> weak_{nullptr};
};

}  // namespace platform

// In the class body of an Object subclass; the .cc file adds
// PLATFORM_DEFINE_CLASS from platform/class_info.h.
#define PLATFORM_OBJECT(Type, Super)                                                 \
 public:                                                                            \
  static const ::platform::ClassInfo* staticClassInfo();                            \
  const ::platform::ClassInfo* classInfo() const override { return staticClassInfo(); } \
                                                                                    \
 private:


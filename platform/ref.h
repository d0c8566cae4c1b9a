#pragma once

// Owning and zeroing-weak handles for platform::Object.
//
// Ref<T> is a nullable, cheap-to-copy strong handle: constructing one from a
// raw pointer takes a reference, so `Ref<Foo> foo(new Foo(...))` is the usual
// way a factory hands out a new object. WeakRef<T> does not keep its object
// alive; lock() answers a strong handle while the object lives and nullptr
// once the last strong handle is gone. Use WeakRef for what the design holds
// weakly: delegates, observers, the targets of timers.
//
// Threading: a single Ref or WeakRef variable is not synchronised (like
// std::shared_ptr); distinct handles to one object may be used from any thread.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/object.h"
#include "platform/thread_annotations.h"

namespace platform {

template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}  // NOLINT: nullptr stands for nil
  Ref(T* ptr) noexcept : ptr_(ptr) {  // NOLINT: implicit by design
    if (ptr_) ptr_->retain();
  }
  Ref(const Ref& other) noexcept : Ref(other.ptr_) {}
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& other) noexcept : Ref(other.get()) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& other) noexcept : ptr_(other.leak()) {}  // NOLINT
  ~Ref() {
    if (ptr_) ptr_->release();
  }

  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // Wraps a pointer that already carries the reference this handle will own.
  static Ref adopt(T* ptr) noexcept {
    Ref r;
    r.ptr_ = ptr;
    return r;
  }
  // Gives up ownership without releasing; the caller now owns the reference.
  T* leak() noexcept { return std::exchange(ptr_, nullptr); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) { return a.ptr_ == b.ptr_; }
  friend bool operator==(const Ref& a, std::nullptr_t) { return a.ptr_ == nullptr; }

 private:
  T* ptr_ = nullptr;
};

// Allocates a T and hands out the first strong reference.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

// dynamic_cast for handles: nullptr when `from` is not a T.
template <class T, class U>
Ref<T> dynamicCast(const Ref<U>& from) {
  return Ref<T>(dynamic_cast<T*>(from.get()));
}

// Equality and hash by the objects' own isEqual/hash, for containers keyed by
// value-like objects (as a dictionary keyed by objects compares its keys).
struct ObjectEqual {
  template <class T>
  bool operator()(const Ref<T>& a, const Ref<T>& b) const {
    if (a.get() == b.get()) return true;
    return a && b && a->isEqual(b.get());
  }
};
struct ObjectHash {
  template <class T>
  std::size_t operator()(const Ref<T>& a) const {
    return a ? a->hash() : 0;
  }
};

namespace detail {

// Shared between an object and its weak handles; outlives the object.
class WeakControl {
 public:
  explicit WeakControl(const Object* object) : object_(object) {}

  void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // A strong reference to the object, or nullptr once it has begun to die.
  const Object* lockObject() {
    platform::MutexLock lock(mutex_);
    if (object_ && object_->tryRetain()) return object_;
    return nullptr;
  }
  void objectDestroyed() {
    platform::MutexLock lock(mutex_);
    object_ = nullptr;
  }

 private:
  std::atomic<long> count_{1};
  platform::Mutex mutex_;
  const Object* object_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace detail

template <class T>
class WeakRef {
 public:
  WeakRef() noexcept = default;
  WeakRef(std::nullptr_t) noexcept {}  // NOLINT
  WeakRef(T* object) { reset(object); }  // NOLINT
  WeakRef(const Ref<T>& object) { reset(object.get()); }  // NOLINT
  WeakRef(const WeakRef& other) : control_(other.control_), raw_(other.raw_) {
    if (control_) control_->retain();
  }
  WeakRef(WeakRef&& other) noexcept
      : control_(std::exchange(other.control_, nullptr)), raw_(std::exchange(other.raw_, nullptr)) {}
  ~WeakRef() {
    if (control_) control_->release();
  }
  WeakRef& operator=(WeakRef other) noexcept {
    std::swap(control_, other.control_);
    std::swap(raw_, other.raw_);
    return *this;
  }

  // The object while it lives, else nullptr.
  Ref<T> lock() const {
    if (!control_) return nullptr;
    if (!control_->lockObject()) return nullptr;
    return Ref<T>::adopt(raw_);
  }
  // True when the handle was never set or its object has gone.
  bool expired() const { return !lock(); }
  // Identity comparison without taking a reference (the pointer may dangle).
  bool refersTo(const T* object) const { return object && raw_ == object && !expired(); }

 private:
  void reset(T* object) {
    if (!object) return;
    control_ = object->weakControl();
    control_->retain();
    raw_ = object;
  }

  detail::WeakControl* control_ = nullptr;
  T* raw_ = nullptr;
};

}  // namespace platform

template <class T>
struct std::hash<platform::Ref<T>> {
  std::size_t operator()(const platform::Ref<T>& r) const noexcept { return std::hash<T*>()(r.get()); }
};

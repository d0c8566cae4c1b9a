/*
 * Supplies the root behaviour of objects: class lookup, equality and hashing by identity, and the
 * atomic steps behind retaining and weak references. An object gets one weak control block, made
 * when first asked for and told of the object's end by the destructor.
 */
#include "platform/object.h"

#include <cstdio>

#include "platform/class_info.h"
#include "platform/ref.h"

namespace platform {

Object::~Object() {
  if (detail::WeakControl* control = weak_.load(std::memory_order_acquire)) {
    control->objectDestroyed();
    control->release();
  }
}

const ClassInfo* Object::staticClassInfo() {
  static const ClassInfo* info = ClassRegistry::shared().defineClass("NSObject", nullptr);
  return info;
}
// Registers the root class during static initialisation, even if nothing asks for it.
[[maybe_unused]] static const ClassInfo* const kRootRegistered = Object::staticClassInfo();

const ClassInfo* Object::classInfo() const { return staticClassInfo(); }

const std::string& Object::className() const { return classInfo()->name(); }

std::string Object::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + ">";
}

bool Object::isEqual(const Object* other) const { return this == other; }

std::size_t Object::hash() const { return reinterpret_cast<std::size_t>(this); }

bool Object::isKindOfClass(const ClassInfo* cls) const { return cls && classInfo()->isSubclassOf(cls); }

bool Object::isMemberOfClass(const ClassInfo* cls) const { return classInfo() == cls; }

bool Object::tryRetain() const {
  long count = refs_.load(std::memory_order_relaxed);
  // A count of zero is final, so an object being destroyed cannot be revived. A failed exchange
  // reloads count, and the test runs again.
  while (count > 0) {
    if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

detail::WeakControl* Object::weakControl() const {
  detail::WeakControl* control = weak_.load(std::memory_order_acquire);
  if (control) return control;
  auto* fresh = new detail::WeakControl(this);
  // If another thread installs its block first, control receives that one and the fresh block is
  // released, so all callers share one.
  if (weak_.compare_exchange_strong(control, fresh, std::memory_order_acq_rel)) return fresh;
  fresh->release();
  return control;
}

}  // namespace platform

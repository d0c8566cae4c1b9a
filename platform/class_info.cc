#include "platform/class_info.h"

#include "platform/check.h"

namespace platform {

bool ClassInfo::isSubclassOf(const ClassInfo* other) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    if (c == other) return true;
  }
  return false;
}

void ClassInfo::addClassMethod(const std::string& selector, ClassMethod method) {
  std::lock_guard<std::mutex> lock(mutex_);
  methods_[selector] = std::move(method);
}

const ClassMethod* ClassInfo::findClassMethod(std::string_view selector) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    std::lock_guard<std::mutex> lock(c->mutex_);
    auto it = c->methods_.find(std::string(selector));
    // Methods are never removed, so the pointer outlives the lock.
    if (it != c->methods_.end()) return &it->second;
  }
  return nullptr;
}

bool ClassInfo::respondsToClassMethod(std::string_view selector) const { return findClassMethod(selector) != nullptr; }

Value ClassInfo::callClassMethod(std::string_view selector, const std::vector<Value>& arguments) const {
  const ClassMethod* method = findClassMethod(selector);
  return method ? (*method)(arguments) : Value();
}

void ClassInfo::setInstanceFactory(InstanceFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = std::move(factory);
}

Ref<Object> ClassInfo::createInstance() const {
  InstanceFactory factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    factory = factory_;
  }
  return factory ? factory() : nullptr;
}

ClassRegistry& ClassRegistry::shared() {
  static ClassRegistry* registry = new ClassRegistry();  // never destroyed: used by static destructors
  return *registry;
}

const ClassInfo* ClassRegistry::defineClass(const std::string& name, const ClassInfo* superclass) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = classes_[name];
  if (slot) {
    // Two classes of one name would make look-ups ambiguous.
    PLATFORM_CHECK(slot->superclass() == superclass);
    return slot.get();
  }
  slot = std::make_unique<ClassInfo>(name, superclass);
  return slot.get();
}

const ProtocolInfo* ClassRegistry::defineProtocol(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = protocols_[name];
  if (!slot) slot = std::make_unique<ProtocolInfo>(ProtocolInfo{name});
  return slot.get();
}

const ClassInfo* ClassRegistry::lookUpClass(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = classes_.find(std::string(name));
  return it == classes_.end() ? nullptr : it->second.get();
}

const ProtocolInfo* ClassRegistry::getProtocol(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = protocols_.find(std::string(name));
  return it == protocols_.end() ? nullptr : it->second.get();
}

}  // namespace platform

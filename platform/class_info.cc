/*
 * Holds the run-time class tables and the calls that go through them. Classes enter the registry
 * by name, then gain methods, properties and a factory; look-ups walk from a class to its
 * superclasses, so the nearest definition wins. Key-value coding builds on this: a key finds a
 * property, the property yields a selector, and the selector finds the method to call. The
 * registry and each class have their own mutex, a walk locks one class at a time, and
 * implementations run with none of these locks held.
 */
#include "platform/class_info.h"

#include <cctype>

#include "platform/check.h"
#include "platform/exception.h"
#include "platform/format.h"

namespace platform {

// Compares addresses, which works because the registry keeps a single ClassInfo per name. A class
// counts as a subclass of itself, and a null argument gives false.
bool ClassInfo::isSubclassOf(const ClassInfo* other) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    if (c == other) return true;
  }
  return false;
}

void ClassInfo::addClassMethod(const std::string& selector, ClassMethod method) {
  platform::MutexLock lock(mutex_);
  methods_[selector] = std::move(method);
}

const ClassMethod* ClassInfo::findClassMethod(std::string_view selector) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    // Scoped to one pass of the loop, so a class's lock is released before its superclass is
    // locked and no two are held together. Rehashing an unordered_map does not move its elements,
    // so later additions leave the returned address valid.
    platform::MutexLock lock(c->mutex_);
    auto it = c->methods_.find(std::string(selector));
    // Methods are never removed, so the pointer outlives the lock.
    if (it != c->methods_.end()) return &it->second;
  }
  return nullptr;
}

bool ClassInfo::respondsToClassMethod(std::string_view selector) const { return findClassMethod(selector) != nullptr; }

Value ClassInfo::callClassMethod(std::string_view selector, const std::vector<Value>& arguments) const {
  const ClassMethod* method = findClassMethod(selector);
  // Runs after the look-up has released its lock, so the method may itself use this class's
  // tables.
  return method ? (*method)(arguments) : Value();
}

void ClassInfo::setInstanceFactory(InstanceFactory factory) {
  platform::MutexLock lock(mutex_);
  factory_ = std::move(factory);
}

Ref<Object> ClassInfo::createInstance() const {
  // The factory is copied under the lock and called outside it, so creating an instance can call
  // back into this class without deadlock. Without a factory the result is null.
  InstanceFactory factory;
  {
    platform::MutexLock lock(mutex_);
    factory = factory_;
  }
  return factory ? factory() : nullptr;
}

PropertyInfo::PropertyInfo(std::string name, std::string attributes)
    : name_(std::move(name)), attributes_(std::move(attributes)) {
  std::size_t start = 0;
  while (start < attributes_.size()) {
    std::size_t end = attributes_.find(',', start);
    if (end == std::string::npos) end = attributes_.size();
    // The first character is the letter and the rest its value: "Ti,N,GisOn" gives ("T", "i"),
    // ("N", "") and ("G", "isOn"). Empty pieces, as from a doubled comma, are skipped. Every comma
    // separates, so a value cannot contain one.
    if (end > start) list_.emplace_back(attributes_.substr(start, 1), attributes_.substr(start + 1, end - start - 1));
    start = end + 1;
  }
}

// An entry without a value, such as "N", gives an empty string, which is distinct from the nullopt
// of a missing entry.
std::optional<std::string> PropertyInfo::attributeValue(std::string_view letter) const {
  for (const auto& [name, value] : list_) {
    if (name == letter) return value;
  }
  return std::nullopt;
}

const PropertyInfo* ClassInfo::addProperty(const std::string& name, const std::string& attributes) const {
  platform::MutexLock lock(mutex_);
  for (const auto& property : properties_) {
    if (property->name() == name) return property.get();
  }
  // Each property has its own allocation, so pointers handed out earlier stay valid when the
  // vector grows.
  properties_.push_back(std::make_unique<PropertyInfo>(name, attributes));
  return properties_.back().get();
}

// Returns a snapshot of the pointers; properties added later do not appear in it.
std::vector<const PropertyInfo*> ClassInfo::properties() const {
  platform::MutexLock lock(mutex_);
  std::vector<const PropertyInfo*> list;
  list.reserve(properties_.size());
  for (const auto& property : properties_) list.push_back(property.get());
  return list;
}

const PropertyInfo* ClassInfo::propertyNamed(std::string_view name) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    platform::MutexLock lock(c->mutex_);
    // Properties are never removed, so the pointer outlives the lock.
    for (const auto& property : c->properties_) {
      if (property->name() == name) return property.get();
    }
  }
  return nullptr;
}

bool ClassInfo::addMethod(const std::string& selector, const std::string& types, InstanceMethod implementation) const {
  platform::MutexLock lock(mutex_);
  // Indexing creates a null slot for a new selector, so a non-null slot means this class already
  // has the method. Superclasses are not consulted, which is what permits overriding.
  auto& slot = instanceMethods_[selector];
  if (slot) return false;
  slot = std::make_unique<MethodInfo>(MethodInfo{selector, types, std::move(implementation)});
  return true;
}

const MethodInfo* ClassInfo::instanceMethod(std::string_view selector) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    platform::MutexLock lock(c->mutex_);
    auto it = c->instanceMethods_.find(std::string(selector));
    if (it != c->instanceMethods_.end()) return it->second.get();
  }
  return nullptr;
}

Value performSelector(Object& self, std::string_view selector, const std::vector<Value>& arguments) {
  const MethodInfo* method = self.classInfo()->instanceMethod(selector);
  if (!method) {
    throw Exception(kInvalidArgumentException,
                    stringWithFormat("-[%s %.*s]: unrecognized selector sent to instance %p", self.className().c_str(),
                                     static_cast<int>(selector.size()), selector.data(), static_cast<void*>(&self)));
  }
  return method->implementation(self, arguments);
}

namespace {

// Shared by reading and writing; `method` is the selector text to show in the message, not
// something that gets called.
[[noreturn]] void undefinedKey(const Object& object, const char* method, std::string_view key) {
  throw Exception(kUndefinedKeyException,
                  stringWithFormat("[<%s %p> %s]: this class is not key value coding-compliant for the key %.*s.",
                                   object.className().c_str(), static_cast<const void*>(&object), method,
                                   static_cast<int>(key.size()), key.data()));
}

}  // namespace

Value valueForKey(Object& object, std::string_view key) {
  const PropertyInfo* property = object.classInfo()->propertyNamed(key);
  if (!property) undefinedKey(object, "valueForUndefinedKey:", key);
  // For the key "on", an attribute "GisOn" selects "isOn"; without a G entry the getter is "on"
  // itself.
  const std::string getter = property->attributeValue("G").value_or(std::string(key));
  const MethodInfo* method = object.classInfo()->instanceMethod(getter);
  // A declared property whose getter has no implementation is reported just like an unknown key.
  if (!method) undefinedKey(object, "valueForUndefinedKey:", key);
  return method->implementation(object, {});
}

void setValueForKey(Object& object, const Value& value, std::string_view key) {
  const PropertyInfo* property = object.classInfo()->propertyNamed(key);
  // An empty key is refused even if a property has that name, as there would be no letter to
  // capitalize.
  if (!property || key.empty()) undefinedKey(object, "setValue:forUndefinedKey:", key);
  std::string setter;
  if (auto named = property->attributeValue("S")) {
    setter = *named;
  } else {
    setter = "set" + std::string(key) + ":";
    // Index 3 is the first letter after "set", so "on" becomes "setOn:". The cast to unsigned char
    // is needed because toupper is undefined for negative char values.
    setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
  }
  const MethodInfo* method = object.classInfo()->instanceMethod(setter);
  if (!method) undefinedKey(object, "setValue:forUndefinedKey:", key);
  method->implementation(object, {value});
}

ClassRegistry& ClassRegistry::shared() {
  // Created on first use, so static initialisers in any source file can register classes whatever
  // order they run in.
  static ClassRegistry* registry = new ClassRegistry();  // never destroyed: used by static destructors
  return *registry;
}

const ClassInfo* ClassRegistry::defineClass(const std::string& name, const ClassInfo* superclass) {
  platform::MutexLock lock(mutex_);
  // A new name gets a null slot here, filled below under the same lock, so concurrent definitions
  // of one name end up with the same ClassInfo.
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
  platform::MutexLock lock(mutex_);
  auto& slot = protocols_[name];
  if (!slot) slot = std::make_unique<ProtocolInfo>(ProtocolInfo{name});
  // Repeated definitions return the same object, whose address stays stable because the map holds
  // it by pointer.
  return slot.get();
}

const ClassInfo* ClassRegistry::lookUpClass(std::string_view name) const {
  platform::MutexLock lock(mutex_);
  // The map is keyed by std::string and has no string_view look-up, hence the temporary. Using
  // find rather than indexing keeps unknown names from being added.
  auto it = classes_.find(std::string(name));
  return it == classes_.end() ? nullptr : it->second.get();
}

const ProtocolInfo* ClassRegistry::getProtocol(std::string_view name) const {
  platform::MutexLock lock(mutex_);
  auto it = protocols_.find(std::string(name));
  return it == protocols_.end() ? nullptr : it->second.get();
}

}  // namespace platform

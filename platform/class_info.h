#pragma once

// Class information and the class registry: what the design gets from the
// object run time of its platform.
//
// Every Object subclass that the library names, prints or looks up by name
// declares itself with PLATFORM_OBJECT in its class body and
// PLATFORM_DEFINE_CLASS in its .cc file. The definition registers the class at
// static-initialisation time, so ClassRegistry::lookUpClass("QVTx_Foo") finds it
// without anyone having referenced it (the layer libraries are linked whole for
// this reason). Classes may carry class methods that callers find by selector
// ("isTesting" on a probe class) and a factory for instances made by name.
// Protocols are names only: a protocol looked up by name exists or does not.
//
// Classes also declare properties (a name and the attribute text the run
// time publishes, such as "Ti,N,GisOn") and carry instance methods by
// selector, each with its type signature and an implementation over
// platform::Value. Key-value coding (valueForKey, setValueForKey) reads and
// writes a property only through the getter and setter methods its
// declaration names; there is no direct access to fields.
//
//   // in the .cc file, beside PLATFORM_DEFINE_CLASS(Switch, platform::Object):
//   PLATFORM_DEFINE_PROPERTY(Switch, "on", "TB,N,GisOn")
//   PLATFORM_DEFINE_INSTANCE_METHOD(Switch, "isOn", "B@:", platform::getterMethod(&Switch::isOn))
//   PLATFORM_DEFINE_INSTANCE_METHOD(Switch, "setOn:", "v@:B", platform::setterMethod(&Switch::setOn))
//
// Threading: registration and lookup may happen from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"

namespace platform {

using ClassMethod = std::function<Value(const std::vector<Value>& arguments)>;
using InstanceFactory = std::function<Ref<Object>()>;
// An instance method's implementation: the receiver and the arguments in,
// the result out (the null value for methods that return nothing).
using InstanceMethod = std::function<Value(Object& self, const std::vector<Value>& arguments)>;

struct MethodInfo {
  std::string selector;
  std::string types;  // the type signature, such as "v@:i"
  InstanceMethod implementation;
};

// A declared property: its name and its attribute text, a comma-separated
// list of entries, each a letter and a value ("T" + the type encoding first).
class PropertyInfo {
 public:
  PropertyInfo(std::string name, std::string attributes);

  const std::string& name() const { return name_; }
  const std::string& attributes() const { return attributes_; }
  // The entries as (letter, value) pairs, in order.
  const std::vector<std::pair<std::string, std::string>>& attributeList() const { return list_; }
  // The value of the first entry with that letter, nullopt when there is none.
  std::optional<std::string> attributeValue(std::string_view letter) const;

 private:
  std::string name_;
  std::string attributes_;
  std::vector<std::pair<std::string, std::string>> list_;
};

class ClassInfo {
 public:
  ClassInfo(std::string name, const ClassInfo* superclass) : name_(std::move(name)), superclass_(superclass) {}
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

  const std::string& name() const { return name_; }
  const ClassInfo* superclass() const { return superclass_; }

  // True when this is `other` or inherits from it.
  bool isSubclassOf(const ClassInfo* other) const;

  // Class methods by selector, inherited along the superclass chain.
  void addClassMethod(const std::string& selector, ClassMethod method);
  bool respondsToClassMethod(std::string_view selector) const;
  // The method's result, or the null value when the class does not respond.
  Value callClassMethod(std::string_view selector, const std::vector<Value>& arguments = {}) const;

  // Instances made by name (the design's alloc/init of a looked-up class).
  void setInstanceFactory(InstanceFactory factory);
  Ref<Object> createInstance() const;

  // Declared properties. The class's tables grow at run time (a registered
  // class is shared and const), so these adders are const; entries are never
  // removed. Declaring a name twice keeps the first declaration.
  const PropertyInfo* addProperty(const std::string& name, const std::string& attributes) const;
  // What this class itself declares (not its superclasses), in declaration order.
  std::vector<const PropertyInfo*> properties() const;
  // A property declared by this class or, failing that, a superclass.
  const PropertyInfo* propertyNamed(std::string_view name) const;

  // Instance methods. Adding fails (answers false, changes nothing) when
  // this class already has a method of that selector; one of a superclass is
  // overridden.
  bool addMethod(const std::string& selector, const std::string& types, InstanceMethod implementation) const;
  // The method along the superclass chain, or nullptr.
  const MethodInfo* instanceMethod(std::string_view selector) const;
  bool instancesRespondToSelector(std::string_view selector) const { return instanceMethod(selector) != nullptr; }

 private:
  const ClassMethod* findClassMethod(std::string_view selector) const;

  const std::string name_;
  const ClassInfo* const superclass_;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, ClassMethod> methods_ PLATFORM_GUARDED_BY(mutex_);
  InstanceFactory factory_ PLATFORM_GUARDED_BY(mutex_);
  mutable std::vector<std::unique_ptr<PropertyInfo>> properties_ PLATFORM_GUARDED_BY(mutex_);
  mutable std::unordered_map<std::string, std::unique_ptr<MethodInfo>> instanceMethods_ PLATFORM_GUARDED_BY(mutex_);
};

// Calls the receiver's instance method; an unknown selector throws the
// platform's unrecognized-selector exception.
Value performSelector(Object& self, std::string_view selector, const std::vector<Value>& arguments = {});

// Key-value coding through declared properties. The getter is the method
// the declaration names ("G") or the property's name; the setter the one
// it names ("S") or "set" + the capitalized name + ":". A key that names no
// declared property with such a method throws kUndefinedKeyException.
Value valueForKey(Object& object, std::string_view key);
void setValueForKey(Object& object, const Value& value, std::string_view key);

namespace detail {
template <class U>
struct RefTarget;
template <class X>
struct RefTarget<Ref<X>> {
  using type = X;
};

template <class T>
T fromValue(const Value& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value.boolValue().value_or(false);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<U>(value.integerValue().value_or(0));
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<U>(value.doubleValue().value_or(0));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return value.string() ? *value.string() : std::string();
  } else if constexpr (std::is_same_v<U, std::optional<std::string>>) {
    return value.string() ? std::optional<std::string>(*value.string()) : std::nullopt;
  } else if constexpr (std::is_same_v<U, Value>) {
    return value;
  } else if constexpr (std::is_same_v<U, Value::Dictionary>) {
    return value.dictionary() ? *value.dictionary() : U();
  } else if constexpr (std::is_same_v<U, Value::Array>) {
    return value.array() ? *value.array() : U();
  } else {
    // Ref<X>: the object when it is an X, else nullptr.
    return value.objectAs<typename RefTarget<U>::type>();
  }
}
}  // namespace detail

// Method implementations over member functions, for PLATFORM_DEFINE_INSTANCE_METHOD.
template <class T, class R>
InstanceMethod getterMethod(R (T::*getter)() const) {
  return [getter](Object& self, const std::vector<Value>&) -> Value {
    return Value((static_cast<T&>(self).*getter)());
  };
}
template <class T, class A>
InstanceMethod setterMethod(void (T::*setter)(A)) {
  return [setter](Object& self, const std::vector<Value>& arguments) -> Value {
    (static_cast<T&>(self).*setter)(detail::fromValue<A>(arguments.empty() ? Value() : arguments[0]));
    return Value();
  };
}

struct ProtocolInfo {
  std::string name;
};

class ClassRegistry {
 public:
  static ClassRegistry& shared();

  // Registers (or returns the already registered) class of that name.
  const ClassInfo* defineClass(const std::string& name, const ClassInfo* superclass);
  const ProtocolInfo* defineProtocol(const std::string& name);

  // The run-time's look-ups; each answers nullptr for an unknown name.
  // lookUpClass does not "initialise" anything here, so the three class
  // look-ups answer alike; they are kept apart to mirror their callers.
  const ClassInfo* lookUpClass(std::string_view name) const;
  const ClassInfo* getClass(std::string_view name) const { return lookUpClass(name); }
  const ClassInfo* classFromString(std::string_view name) const { return lookUpClass(name); }
  const ProtocolInfo* getProtocol(std::string_view name) const;

 private:
  ClassRegistry() = default;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<ClassInfo>> classes_ PLATFORM_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::unique_ptr<ProtocolInfo>> protocols_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace platform

#define PLATFORM_DETAIL_CONCAT2(a, b) a##b
#define PLATFORM_DETAIL_CONCAT(a, b) PLATFORM_DETAIL_CONCAT2(a, b)

// PLATFORM_OBJECT (the class-body half) lives in platform/object.h.

// In the .cc file, at namespace scope where `Type` is visible; the class is
// registered under `Name` (a string), which is what class names print and
// look-ups find.
#define PLATFORM_DEFINE_CLASS_NAMED(Type, Super, Name)                                   \
  const ::platform::ClassInfo* Type::staticClassInfo() {                                 \
    static const ::platform::ClassInfo* info =                                           \
        ::platform::ClassRegistry::shared().defineClass(Name, Super::staticClassInfo());  \
    return info;                                                                         \
  }                                                                                      \
  [[maybe_unused]] static const ::platform::ClassInfo* const PLATFORM_DETAIL_CONCAT(     \
      kPlatformRegisteredClass_, __LINE__) = Type::staticClassInfo();

#define PLATFORM_DEFINE_CLASS(Type, Super) PLATFORM_DEFINE_CLASS_NAMED(Type, Super, #Type)

// Beside PLATFORM_DEFINE_CLASS: a declared property (name and attribute
// text, both strings) and an instance method (selector, type signature and
// an InstanceMethod).
#define PLATFORM_DEFINE_PROPERTY(Type, Name, Attributes)                                   \
  [[maybe_unused]] static const ::platform::PropertyInfo* const PLATFORM_DETAIL_CONCAT(    \
      kPlatformDeclaredProperty_, __LINE__) = Type::staticClassInfo()->addProperty(Name, Attributes);
#define PLATFORM_DEFINE_INSTANCE_METHOD(Type, Selector, Types, Implementation)             \
  [[maybe_unused]] static const bool PLATFORM_DETAIL_CONCAT(kPlatformInstanceMethod_, __LINE__) = \
      Type::staticClassInfo()->addMethod(Selector, Types, Implementation);

// Registers a protocol name at static-initialisation time.
#define PLATFORM_DEFINE_PROTOCOL(Name)                                                   \
  [[maybe_unused]] static const ::platform::ProtocolInfo* const PLATFORM_DETAIL_CONCAT(  \
      kPlatformRegisteredProtocol_, __LINE__) = ::platform::ClassRegistry::shared().defineProtocol(#Name);

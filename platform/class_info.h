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
// Threading: registration and lookup may happen from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"

namespace platform {

using ClassMethod = std::function<Value(const std::vector<Value>& arguments)>;
using InstanceFactory = std::function<Ref<Object>()>;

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

 private:
  const ClassMethod* findClassMethod(std::string_view selector) const;

  const std::string name_;
  const ClassInfo* const superclass_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ClassMethod> methods_;
  InstanceFactory factory_;
};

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
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<ClassInfo>> classes_;
  std::unordered_map<std::string, std::unique_ptr<ProtocolInfo>> protocols_;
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

// Registers a protocol name at static-initialisation time.
#define PLATFORM_DEFINE_PROTOCOL(Name)                                                   \
  [[maybe_unused]] static const ::platform::ProtocolInfo* const PLATFORM_DETAIL_CONCAT(  \
      kPlatformRegisteredProtocol_, __LINE__) = ::platform::ClassRegistry::shared().defineProtocol(#Name);

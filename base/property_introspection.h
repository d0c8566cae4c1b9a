#pragma once

// Declared properties of a class, worked on through the class registry:
// reading a property's attributes into a record, installing getter and
// setter implementations for a declared property at run time, visiting the
// properties a class declares, and writing an object's declared properties
// to a keyed archive and reading them back.
//
// Properties and methods are declared beside the class's definition
// (PLATFORM_DEFINE_PROPERTY and PLATFORM_DEFINE_INSTANCE_METHOD in
// platform/class_info.h); values pass through key-value coding, that is
// through the declared getter and setter methods.
//
//   QVTx_WBLQEncodeProperties(*settings, Settings::staticClassInfo(), archiver, {"cachedTotal"});
//
// Decoding sets a property only from a value of its declared type: a number
// for the scalar types, an object of exactly the declared class (or a
// subclass) for object types, looked up by the class's exact name. Other
// types (structures, selectors, pointers, the bare object type) are skipped.
//
// Threading: nothing here has state of its own; install methods before other
// threads use the class.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/archiver.h"
#include "platform/class_info.h"
#include "platform/object.h"

// What a property's attribute text says. Made by QVTAttributesForObjcProperty
// and owned by the caller until QVTFreeAttributesForObjcProperty.
struct QVTPropertyAttributes {
  // The property's own name (points into the class registry, not owned).
  const char* name = nullptr;
  // The type encoding ("i", "B", "@\"QVTFoo\""), and the getter's and
  // setter's signatures built from it ("%s@:", "v@:%s"); nullopt without a
  // type entry.
  std::optional<std::string> type;
  std::optional<std::string> getterTypes;
  std::optional<std::string> setterTypes;
  // Method names; no setter for a read-only property (or an unnamed one).
  std::string getter;
  std::optional<std::string> setter;
  bool readOnly = false;
  bool copy = false;
  bool nonatomic = false;
  bool dynamic = false;
  bool weak = false;
};

// The attributes of `property`. A property without attributes (or none at
// all) is a programming error: it is reported and the process stops.
QVTPropertyAttributes* QVTAttributesForObjcProperty(const platform::PropertyInfo* property);
void QVTFreeAttributesForObjcProperty(QVTPropertyAttributes* attributes);

// Adds `getterImplementation` under the property's getter and, unless the
// property is read-only, `setterImplementation` under its setter. A method
// the class already has stays. A name the class does not declare is
// reported and answers false.
bool QVTSynthesizeObjcProperty(const platform::ClassInfo* cls, const std::string& propertyName,
                               platform::InstanceMethod getterImplementation,
                               platform::InstanceMethod setterImplementation);

namespace qvtbase {
// Once for each property `cls` itself declares (not its superclasses), in
// declaration order.
void IterateClassPropertiesWithBlock(const platform::ClassInfo* cls,
                                     const std::function<void(const platform::PropertyInfo& property)>& block);
}  // namespace qvtbase

using QVTPropertySkipSet = std::set<std::string>;

// Writes each declared, not skipped, non-nil property of `object` (read by
// key-value coding) under its name. Skipped: "superclass", "description",
// "debugDescription", "hash", the names in `skipSet`, and properties whose
// getter instances of `cls` do not implement.
void QVTx_WBLQEncodeProperties(platform::Object& object, const platform::ClassInfo* cls,
                               platform::KeyedArchiver& coder, const QVTPropertySkipSet& skipSet);
// Reads them back; a property with nothing stored keeps its value.
void QVTx_WBLQDecodeProperties(platform::Object& object, const platform::ClassInfo* cls,
                               platform::KeyedUnarchiver& coder, const QVTPropertySkipSet& skipSet);

// Exported for hosts that restore classes by name; it checks nothing.
void QVTx_VerifyClassRestorable(const platform::ClassInfo* cls);

// A base class for objects whose properties are written once.
class QVTWriteOncePropertiesObject : public platform::Object {
  PLATFORM_OBJECT(QVTWriteOncePropertiesObject, platform::Object)

 public:
  // The names of properties with default behaviour: none.
  static std::set<std::string> defaultBehaviorProperties() { return {}; }
};

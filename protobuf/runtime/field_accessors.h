#pragma once

// Field accessors: the checks every generated accessor makes, and the by-name
// table that reaches the same typed functions by selector text.
//
// Generated classes carry typed inline accessors with the fields' names
// (`fooArray()`, `setFoo(v)`, `hasFoo()`, `setHasFoo(false)`). Code that only
// knows a selector ("setLoggingParams:", "hasHash_p") goes through the by-name
// table of the class, built once from its descriptor:
//
//   QVTx_PBSetValueForSelector(message, "setValue:", platform::Value(3));
//   platform::Value v = QVTx_PBValueForSelector(message, "value");
//
// Values cross the by-name path as platform::Value: bool, integers (64-bit
// unsigned values by their bit pattern), doubles, strings, data, and objects
// for messages and arrays; the null value is nil.
//
// Threading: the table is built once per class (safe under concurrent first
// use) and read-only afterwards; the accessors follow the message's rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/value.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/generated_message.h"

enum class PBAccessorKind { Getter, Setter, Has, SetHas };

// The value kind an accessor passes (its signature).
enum class PBAccessorValueKind { Bool, UInt32, Int32, Float, UInt64, Int64, Double, Object };

struct PBAccessor {
  const QVTx_PBFieldDescriptor* field;
  PBAccessorKind kind;
  PBAccessorValueKind valueKind;
};

class PBAccessorTable {
 public:
  explicit PBAccessorTable(const QVTx_PBDescriptor& descriptor);
  // The accessor that owns `selector`, or nullptr.
  const PBAccessor* find(std::string_view selector) const;

 private:
  std::unordered_map<std::string, PBAccessor> bySelector_;
};

// The value kind of a signature method: "get" or "set" with a type name
// ("getBool", "setEnum:"), the indexed getters ("getInt32AtIndex:"), and
// "getArray", "setArray:", "setClassBuilder:", "mergeClass:" (instance) and
// "getClassValue" (class method); nullopt for any other name.
std::optional<PBAccessorValueKind> QVTx_PBMessageEncodingForSelector(std::string_view selector, bool instanceMethod);

// True when a field of the class owns `selector` (the first field, in the
// descriptor's order, whose getter, setter, has or setHas name it is).
bool QVTx_PBResolveInstanceMethod(const QVTx_PBDescriptor* descriptor, std::string_view selector);

// Calls a getter or has accessor by name. Raises "NSInvalidArgumentException"
// for a selector no field owns or one that takes a value.
platform::Value QVTx_PBValueForSelector(QVTx_PBGeneratedMessage* message, std::string_view selector);
// Calls a setter or setHas accessor by name, with the accessor's checks.
void QVTx_PBSetValueForSelector(QVTx_PBGeneratedMessage* message, std::string_view selector,
                                const platform::Value& value);

// The two checks of the accessor layer, raising "NSInvalidArgumentException"
// before anything changes: setHas accessors take only false; array setters
// take only mutable arrays (null clears the field).
[[noreturn]] void QVTx_PBRaiseSetHasYes();
void QVTx_PBSetArrayWithCheck(QVTx_PBGeneratedMessage* message, const QVTx_PBFieldDescriptor* field,
                              QVTx_PBArray* value);

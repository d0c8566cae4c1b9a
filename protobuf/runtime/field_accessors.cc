/*
 * Turns selector text into a field and an accessor kind, then dispatches on the field's type to
 * the typed functions that read or write the message. The table is filled in its constructor and
 * just searched afterwards; the by-name getter and setter both start from that search and raise
 * for an unknown selector. Arguments are checked before the typed write, so a refused value leaves
 * the field as it was. The value kinds of signature methods are worked out from the type names and
 * need no descriptor.
 */
#include "protobuf/runtime/field_accessors.h"

#include "platform/exception.h"
#include "platform/format.h"
#include "protobuf/runtime/field_types.h"

namespace {

// Accessors pass values as the typed arrays hold them.
PBAccessorValueKind valueKindForType(std::int32_t type) {
  // Indexed by the field type's arrayValueType, so the entries must stay in the order of that
  // enumeration. Types that share an array share a kind: an enum field gives Int32, and a string
  // gives Object.
  constexpr PBAccessorValueKind kByArrayValueType[] = {
      PBAccessorValueKind::Object, PBAccessorValueKind::Bool,   PBAccessorValueKind::Int32, PBAccessorValueKind::UInt32,
      PBAccessorValueKind::Int64,  PBAccessorValueKind::UInt64, PBAccessorValueKind::Float, PBAccessorValueKind::Double,
  };
  return kByArrayValueType[QVTx_PBFieldTypeInfo(type).arrayValueType];
}

// Being noreturn, it lets callers use a checked value straight after the call, as
// integerArgument() does with its optional.
[[noreturn]] void raiseInvalid(const std::string& reason) {
  throw platform::Exception(platform::kInvalidArgumentException, reason);
}

// The returned reference points into the descriptor's table and is valid as long as that table.
// The selector is printed with an explicit length because a string_view need not end in a zero
// byte.
const PBAccessor& accessorFor(QVTx_PBGeneratedMessage* message, std::string_view selector) {
  const PBAccessor* accessor = message->messageDescriptor()->accessorTable().find(selector);
  if (!accessor) {
    raiseInvalid(platform::stringWithFormat("-[%s %.*s]: unrecognized selector sent to instance",
                                            message->className().c_str(), static_cast<int>(selector.size()),
                                            selector.data()));
  }
  return *accessor;
}

// Booleans pass as integers too, which is how a bool field receives its value. A value with no
// integer reading, such as a string, raises before the optional is dereferenced.
std::int64_t integerArgument(const platform::Value& value) {
  auto i = value.integerValue();
  if (!i) raiseInvalid("number expected, got " + value.description());
  return *i;
}

double doubleArgument(const platform::Value& value) {
  auto d = value.doubleValue();
  if (!d) raiseInvalid("number expected, got " + value.description());
  return *d;
}

}  // namespace

// The entries hold raw pointers to the descriptor's fields, so the table must not outlive the
// descriptor.
PBAccessorTable::PBAccessorTable(const QVTx_PBDescriptor& descriptor) {
  // The first field that owns a selector decides; later owners do not
  // replace it (emplace keeps the first).
  for (const auto& f : descriptor.fields()) {
    // A repeated field passes its whole array, so its kind is Object whatever the element type; a
    // repeated float gives Object, a singular one Float.
    PBAccessorValueKind kind = f->isRepeated() ? PBAccessorValueKind::Object : valueKindForType(f->type());
    auto add = [&](const std::string& selector, PBAccessorKind accessorKind, PBAccessorValueKind valueKind) {
      bySelector_.emplace(selector, PBAccessor{f.get(), accessorKind, valueKind});
    };
    // The order of the calls counts within a field too: if two of its selectors were the same
    // text, the one added first would stay.
    if (f->isRepeated()) {
      add(f->getSel(), PBAccessorKind::Getter, kind);
      add(f->setSel(), PBAccessorKind::Setter, kind);
      add(f->hasSel(), PBAccessorKind::Has, PBAccessorValueKind::Bool);
      add(f->setHasSel(), PBAccessorKind::SetHas, PBAccessorValueKind::Bool);
    } else {
      add(f->getSel(), PBAccessorKind::Getter, kind);
      add(f->hasSel(), PBAccessorKind::Has, PBAccessorValueKind::Bool);
      add(f->setHasSel(), PBAccessorKind::SetHas, PBAccessorValueKind::Bool);
      add(f->setSel(), PBAccessorKind::Setter, kind);
    }
  }
}

// The map is keyed by std::string, so the view is copied for the lookup. The returned pointer
// stays valid because nothing is added to the map after construction.
const PBAccessor* PBAccessorTable::find(std::string_view selector) const {
  auto it = bySelector_.find(std::string(selector));
  return it == bySelector_.end() ? nullptr : &it->second;
}

std::optional<PBAccessorValueKind> QVTx_PBMessageEncodingForSelector(std::string_view selector,
                                                                     bool instanceMethod) {
  // Class methods and instance methods are separate sets: "getClassValue" as an instance method
  // falls through to the loop, matches no type name and gives nullopt.
  if (!instanceMethod) {
    if (selector == "getClassValue") return PBAccessorValueKind::Object;
    return std::nullopt;
  }
  if (selector == "getArray" || selector == "setArray:" || selector == "setClassBuilder:" ||
      selector == "mergeClass:")
    return PBAccessorValueKind::Object;
  // Builds the three possible names for each type and compares them whole. "setFixed32:" matches
  // and gives UInt32, while "setBool" without its colon matches nothing.
  for (std::int32_t t = 0; t < kPBFieldTypeCount; ++t) {
    const std::string type = QVTx_PBFieldTypeInfo(t).name;
    if (selector == "get" + type || selector == "set" + type + ":" || selector == "get" + type + "AtIndex:")
      return valueKindForType(t);
  }
  return std::nullopt;
}

bool QVTx_PBResolveInstanceMethod(const QVTx_PBDescriptor* descriptor, std::string_view selector) {
  return descriptor && descriptor->accessorTable().find(selector) != nullptr;
}

void QVTx_PBRaiseSetHasYes() { raiseInvalid("has fields can only be set to NO"); }

// Null skips the check and clears the field. A mutable array is stored itself, not as a copy, so
// the caller and the message share it afterwards.
void QVTx_PBSetArrayWithCheck(QVTx_PBGeneratedMessage* message, const QVTx_PBFieldDescriptor* field,
                              QVTx_PBArray* value) {
  if (value && !dynamic_cast<QVTx_PBMutableArray*>(value)) {
    raiseInvalid(platform::stringWithObjectFormat("Trying to set array %@ to non mutable array",
                                                  field->setSel().c_str()));
  }
  QVTx_PBSetObjectIvarWithField(message, field, value);
}

platform::Value QVTx_PBValueForSelector(QVTx_PBGeneratedMessage* message, std::string_view selector) {
  const PBAccessor& a = accessorFor(message, selector);
  const QVTx_PBFieldDescriptor* f = a.field;
  // Has accessors are answered before the dispatch because they need just the has index, not the
  // field's type.
  if (a.kind == PBAccessorKind::Has) return QVTx_PBGetHasIvar(message, f->hasIndex());
  if (a.kind != PBAccessorKind::Getter) raiseInvalid(std::string(selector) + " takes a value");
  if (f->isRepeated()) return platform::Ref<platform::Object>(QVTx_PBGetArrayIvarWithField(message, f));
  // The callback gets the field type as a compile-time constant, so each type compiles just its
  // own branch. The explicit return type is needed because the branches yield different types that
  // all convert to Value.
  return QVTx_PBWithFieldType(f->type(), [&](auto type) -> platform::Value {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      using K = PBFieldTypeTraits<kType>;
      return K::box(
          QVTx_PBGetScalarIvar<typename K::Value>(message, f->hasIndex(), f->offset(), f->defaultValue().bits));
    } else if constexpr (kType == PBFieldTypeString) {
      // String and data fields hold wrapper objects; value() takes out the plain content that
      // crosses the by-name path.
      return QVTx_PBGetStringIvarWithField(message, f)->value();
    } else if constexpr (kType == PBFieldTypeData) {
      return QVTx_PBGetDataIvarWithField(message, f)->value();
    } else {
      // Reading an unset message field creates a pending message, the same object the typed getter
      // returns.
      return platform::Ref<platform::Object>(QVTx_PBGetMessageIvarWithField(message, f));
    }
  });
}

void QVTx_PBSetValueForSelector(QVTx_PBGeneratedMessage* message, std::string_view selector,
                                const platform::Value& value) {
  const PBAccessor& a = accessorFor(message, selector);
  const QVTx_PBFieldDescriptor* f = a.field;
  if (a.kind == PBAccessorKind::SetHas) {
    // A value with no boolean reading, null included, counts as false and so clears the field.
    if (value.boolValue().value_or(false)) QVTx_PBRaiseSetHasYes();
    if (f->isRepeated() || QVTx_PBTypeIsObject(f->type())) {
      QVTx_PBSetHasObjectIvarWithField(message, f);
    } else {
      // The scalar's own width decides which default bits go back.
      QVTx_PBWithScalarType(f->type(), [&](auto k) {
        QVTx_PBClearScalarIvar<typename decltype(k)::Value>(message, f->hasIndex(), f->offset(),
                                                            f->defaultValue().bits);
      });
    }
    return;
  }
  if (a.kind != PBAccessorKind::Setter) raiseInvalid(std::string(selector) + " takes no value");
  if (f->isRepeated()) {
    // This reference keeps the object alive while the raw pointer taken from it below is checked
    // and stored.
    platform::Ref<platform::Object> object = value.object();
    // Three kinds of wrong value end in the same text. A number such as 3 has no object and stops
    // here, an object that is no array stops at the next check, and an immutable array is refused
    // by QVTx_PBSetArrayWithCheck(). Null passes through all three and clears the field.
    if (!value.isNull() && !object) {
      raiseInvalid(platform::stringWithObjectFormat("Trying to set array %@ to non mutable array",
                                                    f->setSel().c_str()));
    }
    auto* array = dynamic_cast<QVTx_PBArray*>(object.get());
    if (object && !array) {
      raiseInvalid(platform::stringWithObjectFormat("Trying to set array %@ to non mutable array",
                                                    f->setSel().c_str()));
    }
    QVTx_PBSetArrayWithCheck(message, f, array);
    return;
  }
  QVTx_PBWithFieldType(f->type(), [&](auto type) {
    constexpr std::int32_t kType = decltype(type)::value;
    if constexpr (kPBScalarType<kType>) {
      using V = typename PBFieldTypeTraits<kType>::Value;
      // Integers are cast to the field's own type, so -1 for a uint64 field is stored as
      // UINT64_MAX, and a bool field takes a nonzero integer as true.
      const V v =
          std::is_floating_point_v<V> ? static_cast<V>(doubleArgument(value)) : static_cast<V>(integerArgument(value));
      QVTx_PBSetScalarIvar<V>(message, f->hasIndex(), f->offset(), v);
    } else if constexpr (kType == PBFieldTypeString) {
      if (value.isNull()) return QVTx_PBSetObjectIvarWithField(message, f, nullptr);
      if (!value.string()) raiseInvalid("string expected, got " + value.description());
      // leak() gives up the new object's reference and the retained setter takes it over. The
      // plain setter used for messages below gets a pointer that the local Ref still owns.
      return QVTx_PBSetRetainedObjectIvarWithField(message, f, PBStringObject::make(*value.string()).leak());
    } else if constexpr (kType == PBFieldTypeData) {
      if (value.isNull()) return QVTx_PBSetObjectIvarWithField(message, f, nullptr);
      if (!value.data()) raiseInvalid("data expected, got " + value.description());
      return QVTx_PBSetRetainedObjectIvarWithField(message, f, PBDataObject::make(*value.data()).leak());
    } else {
      platform::Ref<platform::Object> object = value.object();
      auto* sub = dynamic_cast<QVTx_PBGeneratedMessage*>(object.get());
      // The class test accepts subclasses as well. A field without a message class refuses every
      // non-null value and prints "?" as the class name; null leaves sub null and clears the
      // field.
      if (!value.isNull() && (!sub || !f->msgClass() || !sub->isKindOfClass(f->msgClass()->classInfo())))
        raiseInvalid("message of class " + (f->msgClass() ? f->msgClass()->name() : std::string("?")) + " expected");
      QVTx_PBSetObjectIvarWithField(message, f, sub);
    }
  });
}

#include "protobuf/runtime/field_accessors.h"

#include "platform/exception.h"
#include "platform/format.h"

namespace {

PBAccessorValueKind valueKindForType(std::int32_t type) {
  switch (type) {
    case PBFieldTypeBool:
      return PBAccessorValueKind::Bool;
    case PBFieldTypeFixed32:
    case PBFieldTypeUInt32:
      return PBAccessorValueKind::UInt32;
    case PBFieldTypeSFixed32:
    case PBFieldTypeInt32:
    case PBFieldTypeSInt32:
    case PBFieldTypeEnum:
      return PBAccessorValueKind::Int32;
    case PBFieldTypeFloat:
      return PBAccessorValueKind::Float;
    case PBFieldTypeFixed64:
    case PBFieldTypeUInt64:
      return PBAccessorValueKind::UInt64;
    case PBFieldTypeSFixed64:
    case PBFieldTypeInt64:
    case PBFieldTypeSInt64:
      return PBAccessorValueKind::Int64;
    case PBFieldTypeDouble:
      return PBAccessorValueKind::Double;
    default:
      return PBAccessorValueKind::Object;
  }
}

[[noreturn]] void raiseInvalid(const std::string& reason) {
  throw platform::Exception(platform::kInvalidArgumentException, reason);
}

const PBAccessor& accessorFor(QVTx_PBGeneratedMessage* message, std::string_view selector) {
  const PBAccessor* accessor = message->messageDescriptor()->accessorTable().find(selector);
  if (!accessor) {
    raiseInvalid(platform::stringWithFormat("-[%s %.*s]: unrecognized selector sent to instance",
                                            message->className().c_str(), static_cast<int>(selector.size()),
                                            selector.data()));
  }
  return *accessor;
}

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

PBAccessorTable::PBAccessorTable(const QVTx_PBDescriptor& descriptor) {
  // The first field that owns a selector decides; later owners do not
  // replace it (emplace keeps the first).
  for (const auto& f : descriptor.fields()) {
    PBAccessorValueKind kind = f->isRepeated() ? PBAccessorValueKind::Object : valueKindForType(f->type());
    auto add = [&](const std::string& selector, PBAccessorKind accessorKind, PBAccessorValueKind valueKind) {
      bySelector_.emplace(selector, PBAccessor{f.get(), accessorKind, valueKind});
    };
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

const PBAccessor* PBAccessorTable::find(std::string_view selector) const {
  auto it = bySelector_.find(std::string(selector));
  return it == bySelector_.end() ? nullptr : &it->second;
}

std::optional<PBAccessorValueKind> QVTx_PBMessageEncodingForSelector(std::string_view selector,
                                                                     bool instanceMethod) {
  if (!instanceMethod) {
    if (selector == "getClassValue") return PBAccessorValueKind::Object;
    return std::nullopt;
  }
  if (selector == "getArray" || selector == "setArray:" || selector == "setClassBuilder:" ||
      selector == "mergeClass:")
    return PBAccessorValueKind::Object;
  static const std::pair<const char*, PBAccessorValueKind> kTypes[] = {
      {"Bool", PBAccessorValueKind::Bool},       {"Fixed32", PBAccessorValueKind::UInt32},
      {"SFixed32", PBAccessorValueKind::Int32},  {"Float", PBAccessorValueKind::Float},
      {"Fixed64", PBAccessorValueKind::UInt64},  {"SFixed64", PBAccessorValueKind::Int64},
      {"Double", PBAccessorValueKind::Double},   {"Int32", PBAccessorValueKind::Int32},
      {"Int64", PBAccessorValueKind::Int64},     {"SInt32", PBAccessorValueKind::Int32},
      {"SInt64", PBAccessorValueKind::Int64},    {"UInt32", PBAccessorValueKind::UInt32},
      {"UInt64", PBAccessorValueKind::UInt64},   {"Data", PBAccessorValueKind::Object},
      {"String", PBAccessorValueKind::Object},   {"Message", PBAccessorValueKind::Object},
      {"Group", PBAccessorValueKind::Object},    {"Enum", PBAccessorValueKind::Int32},
  };
  for (const auto& [name, kind] : kTypes) {
    const std::string type = name;
    if (selector == "get" + type || selector == "set" + type + ":" || selector == "get" + type + "AtIndex:")
      return kind;
  }
  return std::nullopt;
}

bool QVTx_PBResolveInstanceMethod(const QVTx_PBDescriptor* descriptor, std::string_view selector) {
  return descriptor && descriptor->accessorTable().find(selector) != nullptr;
}

void QVTx_PBRaiseSetHasYes() { raiseInvalid("has fields can only be set to NO"); }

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
  if (a.kind == PBAccessorKind::Has) return QVTx_PBGetHasIvar(message, f->hasIndex());
  if (a.kind != PBAccessorKind::Getter) raiseInvalid(std::string(selector) + " takes a value");
  if (f->isRepeated()) return platform::Ref<platform::Object>(QVTx_PBGetArrayIvarWithField(message, f));
  switch (f->type()) {
    case PBFieldTypeBool:
      return QVTx_PBGetBoolIvarWithField(message, f);
    case PBFieldTypeFixed32:
    case PBFieldTypeUInt32:
      return QVTx_PBGetUInt32IvarWithField(message, f);
    case PBFieldTypeSFixed32:
    case PBFieldTypeInt32:
    case PBFieldTypeSInt32:
    case PBFieldTypeEnum:
      return QVTx_PBGetInt32IvarWithField(message, f);
    case PBFieldTypeFloat:
      return static_cast<double>(QVTx_PBGetFloatIvarWithField(message, f));
    case PBFieldTypeFixed64:
    case PBFieldTypeUInt64:
      return static_cast<std::int64_t>(QVTx_PBGetUInt64IvarWithField(message, f));
    case PBFieldTypeSFixed64:
    case PBFieldTypeInt64:
    case PBFieldTypeSInt64:
      return QVTx_PBGetInt64IvarWithField(message, f);
    case PBFieldTypeDouble:
      return QVTx_PBGetDoubleIvarWithField(message, f);
    case PBFieldTypeString:
      return QVTx_PBGetStringIvarWithField(message, f)->value();
    case PBFieldTypeData:
      return QVTx_PBGetDataIvarWithField(message, f)->value();
    default:
      return platform::Ref<platform::Object>(QVTx_PBGetMessageIvarWithField(message, f));
  }
}

void QVTx_PBSetValueForSelector(QVTx_PBGeneratedMessage* message, std::string_view selector,
                                const platform::Value& value) {
  const PBAccessor& a = accessorFor(message, selector);
  const QVTx_PBFieldDescriptor* f = a.field;
  if (a.kind == PBAccessorKind::SetHas) {
    if (value.boolValue().value_or(false)) QVTx_PBRaiseSetHasYes();
    if (f->isRepeated() || QVTx_PBTypeIsObject(f->type())) {
      QVTx_PBSetHasObjectIvarWithField(message, f);
    } else {
      // The scalar's own width decides which default bits go back.
      switch (valueKindForType(f->type())) {
        case PBAccessorValueKind::Bool:
          QVTx_PBSetHasBoolIvarWithField(message, f);
          break;
        case PBAccessorValueKind::UInt32:
        case PBAccessorValueKind::Int32:
        case PBAccessorValueKind::Float:
          QVTx_PBSetHasUInt32IvarWithField(message, f);
          break;
        default:
          QVTx_PBSetHasUInt64IvarWithField(message, f);
          break;
      }
    }
    return;
  }
  if (a.kind != PBAccessorKind::Setter) raiseInvalid(std::string(selector) + " takes no value");
  if (f->isRepeated()) {
    platform::Ref<platform::Object> object = value.object();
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
  switch (f->type()) {
    case PBFieldTypeBool:
      QVTx_PBSetBoolIvarWithField(message, f, integerArgument(value) != 0);
      return;
    case PBFieldTypeFixed32:
    case PBFieldTypeUInt32:
      QVTx_PBSetUInt32IvarWithField(message, f, static_cast<std::uint32_t>(integerArgument(value)));
      return;
    case PBFieldTypeSFixed32:
    case PBFieldTypeInt32:
    case PBFieldTypeSInt32:
    case PBFieldTypeEnum:
      QVTx_PBSetInt32IvarWithField(message, f, static_cast<std::int32_t>(integerArgument(value)));
      return;
    case PBFieldTypeFloat:
      QVTx_PBSetFloatIvarWithField(message, f, static_cast<float>(doubleArgument(value)));
      return;
    case PBFieldTypeFixed64:
    case PBFieldTypeUInt64:
      QVTx_PBSetUInt64IvarWithField(message, f, static_cast<std::uint64_t>(integerArgument(value)));
      return;
    case PBFieldTypeSFixed64:
    case PBFieldTypeInt64:
    case PBFieldTypeSInt64:
      QVTx_PBSetInt64IvarWithField(message, f, integerArgument(value));
      return;
    case PBFieldTypeDouble:
      QVTx_PBSetDoubleIvarWithField(message, f, doubleArgument(value));
      return;
    case PBFieldTypeString:
      if (value.isNull()) return QVTx_PBSetObjectIvarWithField(message, f, nullptr);
      if (!value.string()) raiseInvalid("string expected, got " + value.description());
      return QVTx_PBSetRetainedObjectIvarWithField(message, f, PBStringObject::make(*value.string()).leak());
    case PBFieldTypeData:
      if (value.isNull()) return QVTx_PBSetObjectIvarWithField(message, f, nullptr);
      if (!value.data()) raiseInvalid("data expected, got " + value.description());
      return QVTx_PBSetRetainedObjectIvarWithField(message, f, PBDataObject::make(*value.data()).leak());
    default: {
      platform::Ref<platform::Object> object = value.object();
      auto* sub = dynamic_cast<QVTx_PBGeneratedMessage*>(object.get());
      if (!value.isNull() && (!sub || !f->msgClass() || !sub->isKindOfClass(f->msgClass()->classInfo())))
        raiseInvalid("message of class " + (f->msgClass() ? f->msgClass()->name() : std::string("?")) + " expected");
      QVTx_PBSetObjectIvarWithField(message, f, sub);
      return;
    }
  }
}

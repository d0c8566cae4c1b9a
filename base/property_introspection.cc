#include "base/property_introspection.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "base/diagnostics.h"
#include "platform/value.h"

PLATFORM_DEFINE_CLASS(QVTWriteOncePropertiesObject, platform::Object)

QVTPropertyAttributes* QVTAttributesForObjcProperty(const platform::PropertyInfo* property) {
  auto* attributes = new QVTPropertyAttributes();
  attributes->name = property ? property->name().c_str() : nullptr;
  if (!property || property->attributeList().empty()) {
    QVTReportErrorInternal(false, nullptr, nullptr, 0, "attributes != NULL", "property named %@ not found.",
                           attributes->name);
    QVTCrashInternal();
  }
  bool namedGetter = false;
  bool namedSetter = false;
  for (const auto& [letter, value] : property->attributeList()) {
    if (letter == "T") {
      attributes->type = value;
      attributes->getterTypes = value + "@:";
      attributes->setterTypes = "v@:" + value;
    } else if (letter == "G") {
      attributes->getter = value;
      namedGetter = true;
    } else if (letter == "S") {
      attributes->setter = value;
      namedSetter = true;
    } else if (letter == "R") {
      attributes->readOnly = true;
    } else if (letter == "C") {
      attributes->copy = true;
    } else if (letter == "W") {
      attributes->weak = true;
    } else if (letter == "D") {
      attributes->dynamic = true;
    } else if (letter == "N") {
      attributes->nonatomic = true;
    }
  }
  const std::string& name = property->name();
  if (!namedGetter) attributes->getter = name;
  if (!namedSetter && !attributes->readOnly && !name.empty()) {
    std::string setter = "set" + name + ":";
    setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
    attributes->setter = std::move(setter);
  }
  return attributes;
}

void QVTFreeAttributesForObjcProperty(QVTPropertyAttributes* attributes) { delete attributes; }

bool QVTSynthesizeObjcProperty(const platform::ClassInfo* cls, const std::string& propertyName,
                               platform::InstanceMethod getterImplementation,
                               platform::InstanceMethod setterImplementation) {
  const platform::PropertyInfo* property = cls ? cls->propertyNamed(propertyName) : nullptr;
  if (!property) {
    // Asking for a property that is not declared is the caller's mistake, but
    // not one worth stopping the host for.
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "property named %@ not found.", propertyName.c_str());
    return false;
  }
  QVTPropertyAttributes* attributes = QVTAttributesForObjcProperty(property);
  cls->addMethod(attributes->getter, attributes->getterTypes.value_or(""), std::move(getterImplementation));
  if (!attributes->readOnly && attributes->setter) {
    cls->addMethod(*attributes->setter, attributes->setterTypes.value_or(""), std::move(setterImplementation));
  }
  QVTFreeAttributesForObjcProperty(attributes);
  return true;
}

namespace qvtbase {

void IterateClassPropertiesWithBlock(const platform::ClassInfo* cls,
                                     const std::function<void(const platform::PropertyInfo& property)>& block) {
  if (!cls) return;
  for (const platform::PropertyInfo* property : cls->properties()) block(*property);
}

}  // namespace qvtbase

namespace {

bool ShouldSkipProperty(const std::string& name, const platform::PropertyInfo& property, const platform::ClassInfo* cls,
                        const QVTPropertySkipSet& skipSet) {
  if (name == "superclass" || name == "description" || name == "debugDescription" || name == "hash") return true;
  if (skipSet.count(name)) return true;
  const std::string getter = property.attributeValue("G").value_or(name);
  return !cls->instancesRespondToSelector(getter);
}

// The type letters read back as numbers: bool, unsigned char, unsigned int,
// unsigned long, unsigned long long, unsigned short, char, double, float,
// int, long, long long, short.
bool isScalarTypeLetter(char letter) { return letter != '\0' && std::strchr("BCILQScdfilqs", letter) != nullptr; }

// The class named by an object type `@"Name"` (or `@"Name<Protocol>"`);
// nullopt for the bare object type, blocks and protocol-only types.
std::optional<std::string> objectClassName(std::string_view type) {
  if (type.size() < 3 || type[0] != '@' || type[1] != '"') return std::nullopt;
  const std::string_view rest = type.substr(2);
  const std::size_t end = rest.find_first_of("\"<");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace

void QVTx_WBLQEncodeProperties(platform::Object& object, const platform::ClassInfo* cls,
                               platform::KeyedArchiver& coder, const QVTPropertySkipSet& skipSet) {
  qvtbase::IterateClassPropertiesWithBlock(cls, [&](const platform::PropertyInfo& property) {
    const std::string& name = property.name();
    if (ShouldSkipProperty(name, property, cls, skipSet)) return;
    const platform::Value value = platform::valueForKey(object, name);
    if (!value.isNull()) coder.encodeValue(value, name);
  });
}

void QVTx_WBLQDecodeProperties(platform::Object& object, const platform::ClassInfo* cls,
                               platform::KeyedUnarchiver& coder, const QVTPropertySkipSet& skipSet) {
  qvtbase::IterateClassPropertiesWithBlock(cls, [&](const platform::PropertyInfo& property) {
    const std::string& name = property.name();
    if (ShouldSkipProperty(name, property, cls, skipSet)) return;
    const std::string type = property.attributeValue("T").value_or("");
    // Nothing stored leaves the property as it was (and asks the coder
    // nothing, which a secure coder would refuse for a plain class).
    if (type.empty() || !coder.containsValueForKey(name)) return;
    if (isScalarTypeLetter(type[0])) {
      const platform::Value value = coder.decodeValueForKey(name);
      if (value.isNumber()) {
        platform::setValueForKey(object, value, name);
      } else if (!value.isNull()) {
        // A value of another kind fails the archive, as a class-checked read
        // of a number does; the coder's own number read reports it.
        coder.decodeDoubleForKey(name);
      }
      return;
    }
    const std::optional<std::string> className = objectClassName(type);
    if (!className) return;
    // Exactly the declared name: the prefix rule of class lookup could swap
    // in a different class than the one the property declares.
    const platform::ClassInfo* propertyClass = platform::ClassRegistry::shared().lookUpClass(*className);
    if (!propertyClass) return;
    platform::Ref<platform::Object> decoded;
    switch (platform::codingSupportOfClass(propertyClass)) {
      case platform::CodingSupport::Secure:
        decoded = coder.decodeObjectOfClass(propertyClass, name);
        break;
      case platform::CodingSupport::Plain:
        decoded = coder.decodeObjectForKey(name);
        // A crafted archive may hold any registered class under the key.
        if (decoded && !decoded->isKindOfClass(propertyClass)) decoded = nullptr;
        break;
      case platform::CodingSupport::None:
        return;
    }
    if (decoded) platform::setValueForKey(object, platform::Value(decoded), name);
  });
}

void QVTx_VerifyClassRestorable(const platform::ClassInfo*) {}

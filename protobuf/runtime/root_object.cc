/*
 * Passes extension registration and lookup on to the extension machinery; lookup takes only the
 * root's class name, so no root object is needed.
 */
#include "protobuf/runtime/root_object.h"

#include "protobuf/runtime/extension_registry.h"

PLATFORM_DEFINE_CLASS(QVTx_PBRootObject, platform::Object)

void QVTx_PBRootObject::globallyRegisterExtension(QVTx_PBExtensionField* extension) {
  pb_extensions::globallyRegisterExtension(extension);
}

QVTx_PBExtensionField* QVTx_PBRootObject::resolveExtension(const platform::ClassInfo* root, const std::string& name) {
  return pb_extensions::extensionNamed(root->name(), name);
}

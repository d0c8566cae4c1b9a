#pragma once

// QVTx_PBRootObject: the base of every schema file's root class and of the
// generated message base. A root names its schema file; the extension
// registries that roots build belong with the extension machinery.
//
// Threading: no state of its own.

#include <string>

#include "platform/class_info.h"
#include "platform/object.h"

class QVTx_PBExtensionField;
class QVTx_PBExtensionRegistry;

class QVTx_PBRootObject : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBRootObject, platform::Object)
 public:
  // A root without a registry of its own answers none; the generated roots
  // that have one hide this with theirs (extension_registry.h).
  static QVTx_PBExtensionRegistry* extensionRegistry() { return nullptr; }
  // Files the extension under its singleton name, replacing an earlier one.
  static void globallyRegisterExtension(QVTx_PBExtensionField* extension);
  // The extension registered as "<root's class name>_<name>", or null: the
  // run-time path to the accessors each root also offers as functions.
  static QVTx_PBExtensionField* resolveExtension(const platform::ClassInfo* root, const std::string& name);
};

#pragma once

// QVTx_PBRootObject: the base of every schema file's root class and of the
// generated message base. A root names its schema file; the extension
// registries that roots build belong with the extension machinery.
//
// Threading: no state of its own.

#include "platform/class_info.h"
#include "platform/object.h"

class QVTx_PBRootObject : public platform::Object {
  PLATFORM_OBJECT(QVTx_PBRootObject, platform::Object)
};

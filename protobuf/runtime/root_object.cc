#include "protobuf/runtime/root_object.h"

PLATFORM_DEFINE_CLASS(QVTx_PBRootObject, platform::Object)

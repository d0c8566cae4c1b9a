#include "server/host_protocols.h"

#include "platform/class_info.h"

// Registered by name, so that look-ups of protocols by name find them.
PLATFORM_DEFINE_PROTOCOL(QVTZOMAClientStateHamselMonitor)
PLATFORM_DEFINE_PROTOCOL(QVTOfflineResourceLoader)

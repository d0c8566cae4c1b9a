#include "telemetry/host_protocols.h"

#include "platform/class_info.h"

// Registered by name, so that look-ups of protocols by name find them.
PLATFORM_DEFINE_PROTOCOL(QVTLoggerDefaults)
PLATFORM_DEFINE_PROTOCOL(QVTUserEvent3Retrier)
PLATFORM_DEFINE_PROTOCOL(WBLQClientVisualElement)
PLATFORM_DEFINE_PROTOCOL(QVTServerVisualElement)
PLATFORM_DEFINE_PROTOCOL(QVTVisualElementContainer)
PLATFORM_DEFINE_PROTOCOL(QVTAnalyticsLogger)
PLATFORM_DEFINE_PROTOCOL(RZNTrellowDecorator)
PLATFORM_DEFINE_PROTOCOL(RZNTrellowLoggerDelegate)

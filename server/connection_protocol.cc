/*
 * Defines the connection protocol's runtime identity and its shared error domain string.
 */
#include "server/connection_protocol.h"

#include "platform/class_info.h"

PLATFORM_DEFINE_PROTOCOL(QVTZOMAConnection)

const char* const QVTZOMAConnectionErrorDomain = "com.quenlo.Vusk.QVTZOMAConnection";

#pragma once

// The visual-element type that usage telemetry logs with an event, and the
// test every logging path applies before it records one: 0 (unset) and -1
// (none) are never logged as a type.
//
//   if (QVTx_WBLQIsTypeValidForLogging(veType)) leaf->setUiType(veType);
//
// Threading: no state; any thread.

#include <cstdint>

// The type meaning "no visual-element type".
inline constexpr std::int32_t QVTx_kWBLQTypeForLoggingNone = -1;

// True unless `type` is 0 or QVTx_kWBLQTypeForLoggingNone.
bool QVTx_WBLQIsTypeValidForLogging(std::int32_t type);

/*
 * Tests a type for logging; negatives other than -1 pass.
 */
#include "base/logging_type.h"

bool QVTx_WBLQIsTypeValidForLogging(std::int32_t type) { return type != 0 && type != QVTx_kWBLQTypeForLoggingNone; }

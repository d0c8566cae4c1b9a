#pragma once

// Small string utilities shared by the library and exported for the SDKs.
//
//   std::string name = qvtcore::utils::qvtutils::QVTx_StringPrintf("%s_%d", prefix, 7);
//
// Threading: the functions keep no state; call them from any thread.

#include <string>

namespace qvtcore::utils::qvtutils {

// The text that the C library's printf-style formatting gives for `format`
// and the arguments, of any length; an empty text when formatting fails.
std::string QVTx_StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvtcore::utils::qvtutils
